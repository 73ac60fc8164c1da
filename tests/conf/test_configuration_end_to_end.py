"""A configuration class of the feature library at work: a loaded testbed converted into configuration
objects, the interfaces in use chosen, and their configuration built, applied and removed."""

import logging

import pytest

from kavex.topology.loader import load
from quarl.conf.base.cli import CliConfigBuilder
from quarl.conf.base.interface import BaseInterface
from quarl.conf.utils.converter import Converter

pytestmark = pytest.mark.usefixtures("quiet")  # the library has an interface class, not a testbed class


class LibraryInterface(BaseInterface):
    """What a feature library's interface class looks like: it builds its own configuration."""

    description = None

    def build_config(self, apply=True, unconfig=False, **kwargs):
        cfg = CliConfigBuilder(unconfig=unconfig, device=self.device)
        with cfg.submode_context("interface %s" % self.name):
            cfg.append_line(self.description and "description %s" % self.description)
            cfg.append_line("ip address %s" % self.ipv4, unconfig_cmd="no ip address")
            with cfg.submode_context("ipv6", cancel_empty=True):
                if not getattr(self, "ipv6", None):
                    cfg.submode_cancel()
                cfg.append_line("address %s" % self.ipv6)
            cfg.append_line("shutdown" if unconfig else "no shutdown", unconfig_cmd="shutdown")
        if apply:
            self.device.configure(str(cfg))
        return str(cfg)

    def build_unconfig(self, apply=True, **kwargs):
        return self.build_config(apply=apply, unconfig=True, **kwargs)


@pytest.fixture
def lab(example_testbed, feature_library):
    feature_library("interface", Interface=LibraryInterface)
    loaded = load(example_testbed)
    loaded.devices["R1"].interfaces["GigabitEthernet0/0/0"].ipv4 = "10.0.0.1/30"
    loaded.devices["R2"].interfaces["Ethernet1/1"].ipv4 = "10.0.0.2/30"
    loaded.devices["R2"].interfaces["Ethernet1/1"].ipv6 = "2001:db8::2/64"
    testbed = Converter.convert_tb(loaded)
    yield testbed
    for device in testbed.devices.values():
        device.disconnect()


def test_configure_and_unconfigure_the_interfaces_of_a_link(lab):
    (link,) = lab.links
    lab.set_active_interfaces({"r1-r2": link})
    interfaces = lab.find_interfaces(cls=LibraryInterface)
    assert [(i.device.name, i.name) for i in interfaces] == [("R1", "GigabitEthernet0/0/0"), ("R2", "Ethernet1/1")]
    assert lab.find_devices(type="switch") == [lab.devices["R2"]]

    applied = []
    handler = logging.Handler()
    handler.emit = lambda record: applied.append(record.getMessage())
    for device in lab.find_devices():
        device.connect(log_stdout=False)
        device.log.addHandler(handler)
    try:
        texts = [i.build_config() for i in interfaces] + [i.build_unconfig() for i in interfaces]
    finally:
        for device in lab.devices.values():
            device.log.removeHandler(handler)

    assert texts == [
        "interface GigabitEthernet0/0/0\n ip address 10.0.0.1/30\n no shutdown\n exit",
        "interface Ethernet1/1\n ip address 10.0.0.2/30\n ipv6\n  address 2001:db8::2/64\n  exit\n no shutdown\n exit",
        "interface GigabitEthernet0/0/0\n no ip address\n shutdown\n exit",
        "interface Ethernet1/1\n no ip address\n ipv6\n  no address 2001:db8::2/64\n  exit\n shutdown\n exit",
    ]
    assert any(line.endswith("(config)#  ip address 10.0.0.2/30") for line in applied)
    assert any(line.endswith("(config)#  no ip address") for line in applied)

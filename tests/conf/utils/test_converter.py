"""Converter: framework topologies into configuration objects."""

import inspect
import weakref

import pytest

import quarl.conf.utils.converter as converter_module
from kavex.datastructures import AttrDict
from kavex.topology.credentials import Credentials
from kavex.topology.device import Device as FrameworkDevice
from kavex.topology.interface import Interface as FrameworkInterface
from kavex.topology.link import Link as FrameworkLink
from kavex.topology.loader import load
from kavex.topology.testbed import Testbed as FrameworkTestbed
from quarl.conf.base.device import Device
from quarl.conf.base.interface import BaseInterface
from quarl.conf.base.link import Link
from quarl.conf.base.testbed import Testbed as ConfigTestbed
from quarl.conf.utils.converter import Converter

pytestmark = pytest.mark.usefixtures("quiet")


def framework(device_class=FrameworkDevice, link_names=("L1",), **device_attributes):
    """R1 (Gi1, Gi2) and R2 (Gi1); each named link joins R1 Gi1 and R2 Gi1 (the first) or R1 Gi2."""
    tb = FrameworkTestbed(name="lab")
    r1 = device_class("R1", os="lumo", alias="uut", **device_attributes)
    r2 = FrameworkDevice("R2")
    for device in (r1, r2):
        tb.add_device(device)
    for device, name in ((r1, "Gi1"), (r1, "Gi2"), (r2, "Gi1")):
        device.add_interface(FrameworkInterface(name, "ethernet", alias=name.lower()))
    ends = [(r1.interfaces["Gi1"], r2.interfaces["Gi1"]), (r1.interfaces["Gi2"],)]
    for name, joined in zip(link_names, ends):
        link = FrameworkLink(name, alias=name.lower())
        tb.add_link(link)
        for interface in joined:
            link.connect_interface(interface)
    return tb


def test_class_surface():
    for name, params in [("convert_tb", "(kavex_testbed)"), ("convert_device", "(kavex_device, testbed)"),
                         ("convert_interface", "(kavex_interface, device)"),
                         ("convert_link", "(kavex_link, testbed)"),
                         ("reparent_credentials", "(obj_with_credentials, new_parent)")]:
        assert isinstance(vars(Converter)[name], classmethod)
        assert str(inspect.signature(getattr(Converter, name))) == params
    assert Converter.__bases__ == (object,)


def test_example_testbed_end_to_end(example_testbed):
    loaded = load(example_testbed)
    tb = Converter.convert_tb(loaded)
    assert type(tb) is ConfigTestbed and tb.name == "mock-lab" and list(tb.devices) == ["R1", "R2", "R3"]
    r1, r2 = tb.devices["R1"], tb.devices["R2"]
    assert type(r1) is Device and r1.testbed is tb and (r1.os, r1.aliases, r1.platform) == ("lumo", ["uut"], "lx9000")
    uplink = r1.interfaces["GigabitEthernet0/0/0"]
    assert type(uplink) is BaseInterface and uplink.device is r1
    assert (uplink.aliases, uplink.alias, uplink.type) == (["uplink"], "uplink", "ethernet")
    (link,) = tb.links
    assert type(link) is Link and (link.name, link.aliases) == ("r1-r2", ["core"])
    assert link.interfaces == [uplink, r2.interfaces["Ethernet1/1"]] and uplink.link is link
    # Framework objects stay as they were; the servers' credentials are the testbed's own copies.
    assert loaded.devices["R1"].interfaces["GigabitEthernet0/0/0"].device is loaded.devices["R1"]
    assert tb.credentials is loaded.credentials and tb.credentials.parent is loaded
    assert tb.servers["tftp"] == loaded.servers["tftp"] and tb.servers["tftp"]["credentials"].parent is tb
    assert loaded.servers["tftp"]["credentials"].parent is not tb
    assert r1.custom.abstraction == {"order": ["os"]} and r2.custom.abstraction == {"order": ["os"]}
    # The converted topology works: searches, object states and the devices' connections.
    tb.set_active_interfaces({"uplink": uplink})
    assert tb.find_devices() == [r1] and tb.find_links() == []
    r1.connect(log_stdout=False)
    assert "LX9000" in r1.execute("show version")
    assert r1.connectionmgr.device is r1 and loaded.devices["R1"].connectionmgr.device is loaded.devices["R1"]


@pytest.mark.parametrize("link_names, converted", [
    (("L1", "L2"), ["L1", "L2"]),
    (("netboot", "L2"), ["L2"]),
])
def test_links_are_rebuilt_except_netboot(link_names, converted):
    fw = framework(link_names=link_names)
    tb = Converter.convert_tb(fw)
    # Only converted links: a skipped framework link does not join them.
    assert [(type(link), link.name) for link in tb.links] == [(Link, name) for name in converted]
    gi1 = tb.devices["R1"].interfaces["Gi1"]
    if "netboot" in link_names:
        assert gi1.link is fw.links["netboot"]  # the framework link, carried over, never replaced
    else:
        assert gi1.link is tb.links["L1"] and tb.links["L1"].interfaces == [gi1, tb.devices["R2"].interfaces["Gi1"]]


def test_a_link_the_testbed_already_holds_is_skipped():
    class Prelinked(Converter):
        @classmethod
        def convert_device(cls, kavex_device, testbed):
            device = super().convert_device(kavex_device, testbed)
            if "L1" not in testbed.links:
                Link("L1", testbed=testbed)
            return device

    tb = Prelinked.convert_tb(framework())
    assert tb.links["L1"].interfaces == [] and tb.links["L1"].aliases == [None]


def test_foreign_devices_are_kept():
    class VendorDevice(FrameworkDevice):
        pass

    VendorDevice.__module__ = "vendorlib.devices"
    fw = framework(VendorDevice)
    vendor = fw.devices["R1"]
    tb = Converter.convert_tb(fw)
    assert tb.devices["R1"] is vendor and vendor.testbed is tb
    assert type(vendor.interfaces["Gi1"]) is FrameworkInterface
    assert tb.links["L1"].interfaces == [vendor.interfaces["Gi1"], tb.devices["R2"].interfaces["Gi1"]]
    assert "abstraction" not in vendor.custom


def test_device_without_a_readable_os():
    class Broken(FrameworkDevice):
        @property
        def os(self):
            raise RuntimeError("unreadable")

    Broken.__module__ = "kavex.topology.device"  # a framework device, not a foreign one
    tb = ConfigTestbed("lab")
    device = Converter.convert_device(Broken("R9"), tb)
    assert "os" not in vars(device) and device.os == Device.os and tb.devices["R9"] is device


@pytest.mark.parametrize("default, has_cli", [("connection", True), (None, False), ("", False)])
def test_connection_manager_is_carried_over(default, has_cli):
    fw = framework()
    source = fw.devices["R1"]
    if default is not None:
        source.connectionmgr.connections["default"] = default
    source.connectionmgr.note = "kept"
    device = Converter.convert_device(source, ConfigTestbed("lab"))
    manager = device.connectionmgr
    assert manager.note == "kept" and vars(manager) is not vars(source.connectionmgr)
    assert isinstance(vars(manager)["__device__"], weakref.ref) and manager.device is device
    assert source.connectionmgr.device is source
    assert ("cli" in manager.connections) is has_cli
    if has_cli:
        assert manager.connections["cli"] is manager.connections["default"] is default


@pytest.mark.parametrize("custom, expected", [
    ({"abstraction": {"order": ["os", "platform"]}}, {"order": ["os", "platform"]}),
    ({"abstraction": {"context": "cli"}}, {"context": "cli", "order": ["os"]}),
    ({"abstraction": {}}, {"order": ["os"]}),
    ({}, {"order": ["os"]}),
])
def test_abstraction_order(custom, expected):
    fw = framework(custom=custom)
    device = Converter.convert_device(fw.devices["R1"], ConfigTestbed("lab"))
    assert device.custom["abstraction"] == expected


def test_attribute_copy_merges_or_shares():
    fw = framework(custom={"site": "a"}, credentials=Credentials({"default": {"username": "u"}}))
    source = fw.devices["R1"]
    source.extra = {"k": 1}
    source.note = ["x"]
    tb = ConfigTestbed("lab")
    device = Converter.convert_device(source, tb)
    assert device.custom is not source.custom and device.custom["site"] == "a"
    assert device.extra is source.extra and device.note is source.note
    assert device.credentials == source.credentials and device.credentials is not source.credentials
    assert device.credentials.parent is tb and source.credentials.parent is None
    assert "interfaces" not in vars(device) or device.interfaces is not source.interfaces
    assert list(device.interfaces) == ["Gi1", "Gi2"] and device.testbed is tb


def test_addresses_replace_what_the_interface_was_built_with(monkeypatch):
    class Prefilled(BaseInterface):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.ipv4 = {"preset": 1}
            self.extras = {"preset": 1}

    monkeypatch.setattr(converter_module, "BaseInterface", Prefilled)
    source = FrameworkInterface("Gi1", "ethernet", ipv4={"10.0.0.1": 24}, extras={"given": 2})
    device = Device("R1")
    made = Converter.convert_interface(source, device)
    assert type(made) is Prefilled and made.device is device and device.interfaces["Gi1"] is made
    assert made.ipv4 is source.ipv4
    assert made.extras == {"preset": 1, "given": 2} and made.extras is not source.extras


def test_connection_credentials_are_reparented_to_the_device():
    credentials = Credentials({"default": {"username": "u"}})
    fw = framework(connections={"cli": AttrDict(credentials=credentials)})
    device = Converter.convert_device(fw.devices["R1"], ConfigTestbed("lab"))
    assert device.connections.cli.credentials == credentials and device.connections.cli.credentials.parent is device


def framework_state(fw):
    """What conversion could change on framework objects: the entries (values by identity) of every mapping
    reachable from their instance dictionaries, and the parent of every Credentials among them."""
    seen = {}

    def walk(mapping):
        if id(mapping) in seen:
            return
        parent = mapping.parent if isinstance(mapping, Credentials) else None
        seen[id(mapping)] = (mapping, [(key, id(value)) for key, value in mapping.items()], id(parent))
        for value in mapping.values():
            if isinstance(value, dict):
                walk(value)

    devices = list(fw.devices.values())
    interfaces = [interface for device in devices for interface in device.interfaces.values()]
    for obj in [fw, *devices, *(device.connectionmgr for device in devices), *interfaces, *fw.links]:
        walk(vars(obj))
    return {key: entries for key, (_, *entries) in seen.items()}


def test_conversion_leaves_the_framework_topology_as_it_was():
    fw = framework(credentials=Credentials({"default": {"username": "u"}}),
                   connections={"cli": AttrDict(protocol="ssh", credentials=Credentials())})
    fw.servers = AttrDict(tftp=AttrDict(address="192.0.2.1", credentials=Credentials()))
    fw.devices["R1"].connectionmgr.connections["default"] = "connection"
    before = framework_state(fw)
    first, second = Converter.convert_tb(fw), Converter.convert_tb(fw)
    assert framework_state(fw) == before and "cli" not in fw.devices["R1"].connectionmgr.connections
    for tb in (first, second):
        r1 = tb.devices["R1"]
        assert r1.connectionmgr.connections == {"default": "connection", "cli": "connection"}
        assert r1.credentials.parent is tb and r1.connections.cli.credentials.parent is r1
        assert tb.servers.tftp.credentials.parent is tb


def test_reparent_credentials():
    top, inner, deeper = (Credentials() for _ in range(3))
    holder = AttrDict(credentials=top, a={"credentials": inner, "b": {"c": AttrDict(credentials=deeper)}})
    parent = object()
    assert Converter.reparent_credentials(holder, parent) is None
    assert top.parent is parent and deeper.parent is parent
    # A plain dict's key does not read as an attribute: credentials held under it are not re-parented.
    assert inner.parent is None

    class Plain:
        credentials = Credentials()

    Converter.reparent_credentials(Plain(), parent)
    assert Plain.credentials.parent is parent
    Converter.reparent_credentials(42, parent)
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        Converter.reparent_credentials(looped, parent)


def test_steps_are_called_through_the_class():
    seen = []

    class Tracing(Converter):
        @classmethod
        def convert_interface(cls, kavex_interface, device):
            seen.append((device.name, kavex_interface.name))
            return super().convert_interface(kavex_interface, device)

    Tracing.convert_tb(framework())
    assert seen == [("R1", "Gi1"), ("R1", "Gi2"), ("R2", "Gi1")]


def test_errors_reach_the_caller():
    fw = framework()
    stray = FrameworkInterface("Gi9", "ethernet")
    stray.device = FrameworkDevice("R9")
    fw.links["L1"].interfaces.append(stray)
    with pytest.raises(KeyError):
        Converter.convert_tb(fw)
    broken = framework()
    broken.devices = None
    with pytest.raises(AttributeError):
        Converter.convert_tb(broken)

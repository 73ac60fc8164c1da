"""Build the configuration of a feature with configuration objects, and apply and remove it on the lab.

    python examples/guide/build_config.py
"""
import pathlib

from quarl.conf import Quarl
from quarl.conf.base.attributes import (AttributesHelper, DeviceSubAttributes, InterfaceSubAttributes,
                                        SubAttributesDict)
from quarl.conf.base.base import ConfigurableBase
from quarl.conf.base.cli import CliConfigBuilder
from quarl.decorator import managedattribute

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent


class Ospf(ConfigurableBase):
    """OSPF on the devices of a testbed: values set on the feature are inherited by every device and
    interface below it, unless one of them sets its own."""

    process_id = managedattribute(name="process_id", type=int)
    area = managedattribute(name="area", default="0", type=str)
    cost = managedattribute(name="cost", default=None, type=(None, int))

    class DeviceAttributes(DeviceSubAttributes):
        router_id = managedattribute(name="router_id", default=None, type=(None, str))

        class InterfaceAttributes(InterfaceSubAttributes):
            pass

        def __init__(self, parent, key):
            self.interface_attr = SubAttributesDict(self.InterfaceAttributes, parent=self)
            super().__init__(parent, key)

    def __init__(self, testbed, **kwargs):
        self.testbed = testbed  # where the device entries find their devices
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)

    def build_config(self, apply=True, attributes=None, unconfig=False):
        """The configuration text of each device (name -> text); applied to the devices unless apply=False.
        `attributes` selects what is built, as {"device_attr": {"*": ...}}; None builds everything."""
        attributes = AttributesHelper(self, attributes)
        configs = {}
        for name, sub, sub_attributes in attributes.mapping_items("device_attr", sort=True):
            cfg = CliConfigBuilder(unconfig=unconfig)
            with cfg.submode_context(sub_attributes.format("router ospf {process_id}", force=True),
                                     cancel_empty=True):
                if unconfig and attributes.iswildcard:
                    cfg.submode_unconfig()
                cfg.append_line(sub_attributes.format("router-id {router_id}"))
            for interface, _, intf_attributes in sub_attributes.mapping_items("interface_attr", sort=True):
                with cfg.submode_context(intf_attributes.format("interface {}", interface), cancel_empty=True):
                    cfg.append_line(intf_attributes.format("ip ospf {process_id} area {area}"))
                    cfg.append_line(intf_attributes.format("ip ospf cost {cost}"))
            configs[name] = str(cfg)
            if apply:
                sub.device.configure(configs[name])
        return configs

    def build_unconfig(self, apply=True, attributes=None):
        return self.build_config(apply=apply, attributes=attributes, unconfig=True)


def show(title, configs):
    print(f"--- {title}")
    for device, text in configs.items():
        print(f"{device}:\n{text}" if text else f"{device}: nothing")


def main():
    testbed = Quarl.init(str(EXAMPLES / "testbed.yaml"))
    r1 = testbed.devices["R1"]

    ospf = Ospf(testbed, process_id=1)
    ospf.device_attr[r1].router_id = "10.255.0.1"       # a device object or its name: the same entry
    ospf.device_attr["R2"].router_id = "10.255.0.2"
    ospf.device_attr["R1"].interface_attr["GigabitEthernet0/0/0"].cost = 10
    ospf.device_attr["R1"].interface_attr["Loopback0"].area = "1"
    ospf.device_attr["R2"].interface_attr["Ethernet1/1"]  # an entry of its own, with inherited values only
    loopback = ospf.device_attr["R1"].interface_attr["Loopback0"]
    uplink = ospf.device_attr["R1"].interface_attr["GigabitEthernet0/0/0"]
    print("areas:", loopback.area, uplink.area, "| inherited:", loopback.isinherited("area"),
          uplink.isinherited("area"))

    show("configuration", ospf.build_config(apply=False))
    show("only the costs", ospf.build_config(apply=False, attributes={
        "device_attr": {"*": {"interface_attr": {"*": "cost"}}}}))
    show("removal", ospf.build_unconfig(apply=False))
    show("removal of the costs", ospf.build_unconfig(apply=False, attributes={
        "device_attr": {"*": {"interface_attr": {"*": "cost"}}}}))

    # Applying sends each device its text through its default connection.
    for name in ("R1", "R2"):
        testbed.devices[name].connect(log_stdout=False)
    ospf.build_config()
    print("applied on", ", ".join(sorted(ospf.device_attr)))

    try:
        ospf.process_id = "one"
    except ValueError as error:
        print("ValueError:", error)


if __name__ == "__main__":
    main()

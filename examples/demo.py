"""A short tour of what quarl offers today: a configuration class declared with managed attributes,
and a testbed of mock devices answering show commands.

    python examples/demo.py
"""
import pathlib

from quarl.conf import Quarl
from quarl.decorator import managedattribute, mixedmethod


class Interface:
    """A configuration object as feature libraries write them."""

    name = managedattribute(name="name", read_only=True)
    mtu = managedattribute(name="mtu", default=1500, type=(None, managedattribute.test_istype(int)))
    vlans = managedattribute(name="vlans", finit=set, type=managedattribute.test_set_of(int), gettype=frozenset)

    def __init__(self, name):
        self._name = name

    @mixedmethod
    def describe(inst, cls):
        return cls.__name__ if inst is None else f"{cls.__name__} {inst.name} mtu {inst.mtu}"


def main():
    intf = Interface("Ethernet1/1")
    print(intf.describe(), "| vlans", sorted(intf.vlans))
    intf.mtu = 9000
    intf.vlans = ["10", 20]
    print(intf.describe(), "| vlans", sorted(intf.vlans))
    try:
        intf.mtu = "big"
    except ValueError as exc:
        print("refused:", exc)

    testbed = Quarl.init(str(pathlib.Path(__file__).with_name("testbed.yaml")))
    for name, device in testbed.devices.items():
        try:
            device.connect(log_stdout=False)
        except Exception as exc:  # the example testbed holds one unreachable device
            print(f"{name}: {type(exc).__name__}: {exc}")
            continue
        print(f"{name} ({device.os}) answers 'show version':")
        print("    " + device.execute("show version").splitlines()[0])


if __name__ == "__main__":
    main()

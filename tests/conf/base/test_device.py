"""The package's device is a configuration object: keyed sub-attributes address it by name, the testbed finds
it among its configuration objects, and its constructor is cooperative."""
import os

import pytest

from kavex.topology.device import Device as FrameworkDevice
from kavex.topology.loader import load
from quarl.conf.base.attributes import DeviceSubAttributes, SubAttributesDict
from quarl.conf.base.base import Base, ConfigurableBase
from quarl.conf.base.device import Device
from quarl.conf.base.testbed import Testbed as ConfigTestbed  # a name pytest does not collect
from quarl.conf.utils.converter import Converter

# The example testbed has no feature library configuration classes; the converter says so once per class.
pytestmark = pytest.mark.filterwarnings("ignore::quarl.conf.base.warnings.QuarlLibsConfNotAvailableWarning")

EXAMPLE_TESTBED = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, "examples",
                               "testbed.yaml")


class Feature(ConfigurableBase):
    def __init__(self, testbed):
        self.testbed = testbed
        super().__init__()


@pytest.fixture
def testbed():
    return Converter.convert_tb(load(EXAMPLE_TESTBED))


def test_a_device_and_its_name_address_the_same_sub_attributes(testbed):
    r1 = testbed.devices["R1"]
    assert type(r1) is Device and isinstance(r1, ConfigurableBase) and isinstance(r1, FrameworkDevice)
    per_device = SubAttributesDict(DeviceSubAttributes, parent=Feature(testbed))
    assert per_device[r1] is per_device["R1"]
    assert per_device["R1"].device is r1 and per_device["R1"].device_name == "R1"
    assert r1 in per_device and list(per_device) == ["R1"]
    with pytest.raises(KeyError, match="Only string keys allowed"):
        per_device[5]


def test_the_testbed_finds_its_devices_among_its_configuration_objects(testbed):
    devices = [testbed.devices[name] for name in ("R1", "R2", "R3")]
    assert testbed.object_instances(Device) == devices
    assert [obj for obj in testbed.object_instances(Base) if isinstance(obj, Device)] == devices
    assert ConfigTestbed("other").object_instances(Device) == []


def test_the_constructor_hands_what_it_does_not_take_to_the_framework_device():
    device = Device("R9", aliases=["uut", "dut"], os="lumo", type="router", platform="lx9000")
    assert (device.name, device.alias, device.aliases, device.os, device.type, device.platform) == (
        "R9", "uut", ["uut", "dut"], "lumo", "router", "lx9000")
    assert Device(name="R8", alias="helper").aliases == ["helper"]
    assert device in Device._Base_instances()

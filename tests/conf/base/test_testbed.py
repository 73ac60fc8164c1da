"""The configuration testbed: factory step, construction, derived collections, find methods, object
states and instance lookup."""

import inspect
import warnings

import pytest

from kavex.topology.testbed import Testbed as FrameworkTestbed
from quarl.conf.base.base import Base, ConfigurableBase, FeatureBase, InterfaceFeature
from quarl.conf.base.device import Device
from quarl.conf.base.interface import BaseInterface, PhysicalInterface
from quarl.conf.base.link import Link
from quarl.conf.base.testbed import Testbed as ConfigTestbed  # a name pytest does not collect
from quarl.conf.base.utils import IPv4InterfaceCache, IPv6InterfaceCache, MACCache
from quarl.conf.base.warnings import QuarlLibsConfNotAvailableWarning

pytestmark = pytest.mark.usefixtures("quiet")


class Recorded(ConfigTestbed):
    """A testbed whose filter returns what it was given."""

    def _find_objects(self, *rs, **kwargs):
        return rs, kwargs


def build(cls=ConfigTestbed):
    """D1 (I1, I3) and D2 (I2) joined by L12 between I1 and I2; D3 (I4) alone."""
    tb = cls(name="lab")
    d1, d2, d3 = (Device(name, testbed=tb) for name in ("D1", "D2", "D3"))
    i1, i3 = PhysicalInterface("I1", device=d1), PhysicalInterface("I3", device=d1)
    i2, i4 = PhysicalInterface("I2", device=d2), PhysicalInterface("I4", device=d3)
    link = Link("L12", testbed=tb)
    link.connect_interface(i1)
    link.connect_interface(i2)
    return tb, dict(D1=d1, D2=d2, D3=d3, I1=i1, I2=i2, I3=i3, I4=i4, L12=link)


def states(objs):
    return {name: obj.obj_state for name, obj in objs.items()}


def test_class_surface():
    assert ConfigTestbed.__bases__ == (ConfigurableBase, FrameworkTestbed)
    assert str(inspect.signature(ConfigTestbed.__init__)) == "(self, name=None, links=None, devices=None, **kwargs)"
    defaults = {name: inspect.signature(getattr(ConfigTestbed, name)).parameters["cls"].default
                for name in ("find_devices", "find_links", "find_interfaces", "find_features")}
    assert defaults == {"find_devices": Device, "find_links": Link, "find_interfaces": BaseInterface,
                        "find_features": FeatureBase}
    assert "obj_state" not in inspect.signature(ConfigTestbed.find_features).parameters
    assert str(inspect.signature(ConfigTestbed.object_instances)) == "(self, cls=Base, subclasses=True)".replace(
        "Base", repr(Base))


def test_construction():
    plain = ConfigTestbed()
    assert plain.name is None and plain.devices == {} and plain.testbed is plain
    caches = (plain.ipv4_cache, plain.ipv6_cache, plain.mac_cache)
    assert tuple(map(type, caches)) == (IPv4InterfaceCache, IPv6InterfaceCache, MACCache)
    assert ConfigTestbed().ipv4_cache is not plain.ipv4_cache
    d1, d2 = Device("D1"), Device("D2")
    tb = ConfigTestbed("lab", ["ignored"], [d1, d2], alias="main")
    assert tb.name == "lab" and list(tb.devices.values()) == [d1, d2] and d1.testbed is tb and tb.alias == "main"
    assert ConfigTestbed("x", devices=[]).devices == {}


def test_derived_collections():
    empty = ConfigTestbed()
    assert empty.interfaces == () and empty.features == set()
    tb, objs = build()
    assert tb.interfaces == (objs["I1"], objs["I3"], objs["I2"], objs["I4"])
    fd, fl, fi = FeatureBase(), FeatureBase(), InterfaceFeature()
    objs["D2"].features.add(fd)
    objs["L12"].features.add(fl)
    objs["I4"].add_feature(fi)
    objs["D1"].features.add(fi)
    assert tb.features == {fd, fl, fi}


@pytest.mark.parametrize("method, iterable, expected", [
    # A mapping's values reach the filter in the mapping's order, each once.
    ("find_devices", None, lambda tb, objs: [objs["D1"], objs["D2"], objs["D3"]]),
    ("find_devices", lambda objs: {"x": objs["D3"], "y": objs["D1"], "z": objs["D3"]},
     lambda tb, objs: [objs["D3"], objs["D1"]]),
    ("find_interfaces", None, lambda tb, objs: tb.interfaces),
    ("find_interfaces", lambda objs: {"x": objs["I4"], "y": objs["I1"], "z": objs["I4"]},
     lambda tb, objs: [objs["I4"], objs["I1"]]),
    ("find_links", None, lambda tb, objs: tb.links),
    ("find_links", lambda objs: {"x": objs["L12"]}, lambda tb, objs: {"x": objs["L12"]}),
    ("find_features", None, lambda tb, objs: set()),
    ("find_features", lambda objs: {"x": 1}, lambda tb, objs: {"x": 1}),
])
def test_find_collections(method, iterable, expected):
    tb, objs = build(Recorded)
    kwargs = {} if iterable is None else {"iterable": iterable(objs)}
    rs, passed = getattr(tb, method)(**kwargs)
    assert rs == () and passed["iterable"] == expected(tb, objs)
    assert type(passed["iterable"]) is type(expected(tb, objs))


def test_find_arguments():
    tb, objs = build(Recorded)
    given = [objs["D3"], objs["D1"]]
    rs, passed = tb.find_devices("r1", "r2", iterable=given, count=1, type="tgn")
    assert rs == ("r1", "r2") and passed["iterable"] is given
    assert passed == {"iterable": given, "count": 1, "cls": Device, "obj_state": "active", "type": "tgn"}
    assert "obj_state" not in tb.find_features()[1]
    assert tb.find_features(obj_state="inactive")[1]["obj_state"] == "inactive"
    assert tb.find_links(obj_state=None)[1]["obj_state"] is None


def test_find_with_the_real_filter():
    tb, objs = build()
    objs["D3"].type = "tgn"
    objs["D1"].aliases = ["uut"]
    assert tb.find_devices(type="tgn") == [objs["D3"]]
    assert tb.find_devices(aliases=["uut"]) == [objs["D1"]]
    assert tb.find_interfaces(device__name="D1") == [objs["I1"], objs["I3"]]
    assert tb.find_devices() == [objs["D1"], objs["D2"], objs["D3"]] and tb.find_devices(count=1) == [objs["D1"]]
    assert tb.find_links() == [objs["L12"]]
    tb.set_active_interfaces({"a": objs["I4"]})
    assert tb.find_devices() == [objs["D3"]] and tb.find_links() == []
    assert len(tb.find_devices(obj_state="inactive")) == 2


ALL = ("D1", "D2", "D3", "I1", "I2", "I3", "I4", "L12")


@pytest.mark.parametrize("given, active", [
    ((), ()),
    (("I1",), ("I1", "D1")),
    (("I1", "I2"), ("I1", "I2", "D1", "D2", "L12")),
    (("L12",), ("L12", "I1", "I2", "D1", "D2")),
    (("D2",), ("D2",)),
])
def test_set_active_interfaces(given, active):
    tb, objs = build()
    assert tb.set_active_interfaces({name: objs[name] for name in given}) is None
    assert states(objs) == {name: "active" if name in active else "inactive" for name in ALL}


def test_set_active_interfaces_recomputes_and_checks_first():
    tb, objs = build()
    tb.set_active_interfaces({})
    tb.set_active_interfaces({"a": objs["I3"]})
    assert states(objs)["D1"] == "active" and states(objs)["D2"] == "inactive"
    with pytest.raises(AttributeError):
        tb.set_active_interfaces([objs["I1"]])
    assert states(objs)["D2"] == "inactive"
    with pytest.raises(TypeError):
        tb.set_active_interfaces()


def test_object_instances():
    tb, objs = build()
    other, _ = build()
    found = tb.object_instances()
    assert objs["I1"] in found and objs["L12"] in found and not any(o.testbed is other for o in found)
    assert tb.object_instances(PhysicalInterface, subclasses=False) == [objs[n] for n in ("I1", "I3", "I2", "I4")]
    assert tb.object_instances(BaseInterface, False) == []
    for bad in (int, "text"):
        with pytest.raises(ValueError) as info:
            tb.object_instances(bad)
        assert str(info.value) == "%r is not a subclass of Base" % (bad,)
    with pytest.raises(TypeError):
        tb.object_instances(Base, True, "extra")


def test_errors_of_the_base_constructors_and_add_device_pass():
    first = Device("D1")
    with pytest.raises(ValueError, match="already has a device named D1"):
        ConfigTestbed("lab", devices=[first, Device("D1")])
    assert first.testbed.devices == {"D1": first}
    with pytest.raises(TypeError):
        ConfigTestbed("a", None, None, "too many")


# ---- factory step ---------------------------------------------------------------------------------

MISSING = "Community-based Quarl version not available; Extended Testbed functionality will not be available: "


def test_factory_without_and_with_the_library(feature_library):
    with pytest.warns(QuarlLibsConfNotAvailableWarning) as caught:
        assert type(ConfigTestbed("lab")) is ConfigTestbed
    assert str(caught[0].message) == MISSING + "No module named 'quarl.libs.conf.testbed'"

    class Richer(ConfigTestbed):
        pass

    feature_library("testbed", Testbed=Richer)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        made = ConfigTestbed("lab", devices=[Device("D1")])
    assert type(made) is Richer and list(made.devices) == ["D1"]


def test_factory_library_without_the_class_and_subclasses(feature_library):
    looked = []
    library = feature_library("testbed")
    with pytest.warns(QuarlLibsConfNotAvailableWarning) as caught:
        ConfigTestbed()
    assert str(caught[0].message) == MISSING + "module 'quarl.libs.conf.testbed' has no attribute 'Testbed'"
    library.__getattr__ = lambda name: looked.append(name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(Recorded()) is Recorded
    assert looked == []


def test_factory_never_catches_allocator_errors(monkeypatch):
    import abc

    monkeypatch.delattr(Base, "__new__")

    class Abstract(ConfigTestbed, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def plan(self):
            ...

    with pytest.raises(TypeError, match="abstract"):
        Abstract()

"""A small feature written the way configuration classes use this package: managed attributes, a
container of device sub-attributes that nest interface sub-attributes, on a tiny stand-in topology."""

import pytest

from quarl.conf.base.attributes import (
    AttributesHelper,
    DeviceSubAttributes,
    InterfaceSubAttributes,
    SubAttributesDict,
)
from quarl.conf.base.base import ConfigurableBase
from quarl.decorator import managedattribute


class FakeDevice:
    def __init__(self, name, os):
        self.name = name
        self.os = os
        self.interfaces = {}


class FakeInterface:
    def __init__(self, name, device):
        self.name = name
        self.device = device
        device.interfaces[name] = self


class FakeTestbed:
    def __init__(self, *devices):
        self.devices = {d.name: d for d in devices}


class Vlan(ConfigurableBase):
    """A feature: configuration on devices, per interface below each device."""

    vlan_id = managedattribute(name="vlan_id", default=None, type=(None, int))
    description = managedattribute(name="description", default=None, type=(None, str))
    shutdown = managedattribute(name="shutdown", default=False, type=bool)

    class DeviceAttributes(DeviceSubAttributes):
        mtu = managedattribute(name="mtu", default=None, type=(None, int))

        class InterfaceAttributes(InterfaceSubAttributes):
            pass

        def __init__(self, parent, key):
            self.interface_attr = SubAttributesDict(self.InterfaceAttributes, parent=self)
            super().__init__(parent, key)

    def __init__(self, testbed, interfaces, **kwargs):
        self.testbed = testbed
        self.interfaces = list(interfaces)
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)

    def build_config(self, attributes=None):
        """Configuration lines of every allowed device, as a feature class writes them."""
        attributes = AttributesHelper(self, attributes)
        lines = []
        for _, sub, sub_attributes in attributes.mapping_items("device_attr", sort=True):
            lines.append(sub_attributes.format("vlan {vlan_id}", force=True))
            lines.append(sub_attributes.format(" name {description}"))
            lines.append(sub_attributes.format(" mtu {mtu}"))
            lines.append(sub_attributes.format(" {shutdown}", transform={True: "shutdown", False: None}))
            for name, _, intf_attributes in sub_attributes.mapping_items("interface_attr", sort=True):
                lines.append(intf_attributes.format(" interface {}", name))
                lines.append(intf_attributes.format("  description {description}", inherited=False))
        return [line for line in lines if line]


@pytest.fixture
def topology():
    r1, r2 = FakeDevice("R1", "lumo"), FakeDevice("R2", "dravo")
    interfaces = [FakeInterface("eth0", r1), FakeInterface("eth1", r1), FakeInterface("eth0", r2)]
    return FakeTestbed(r1, r2), interfaces


@pytest.fixture
def vlan(topology):
    testbed, interfaces = topology
    return Vlan(testbed, interfaces, vlan_id=100, description="users")


# ---- inheritance --------------------------------------------------------------------------------

import logging
import os
import subprocess
import sys
import warnings

from quarl.conf.base import attributes as attributes_module
from quarl.conf.base.attributes import (
    AttributesHelper2,
    AttributesInheriter,
    KeyedSubAttributes,
    SanitizedDict,
    SubAttributes,
    UnsupportedAttributeWarning,
    _PyType_Lookup,
)
from quarl.conf.base.base import Base


class Plain:
    a = 1

    def method(self):
        return "parent's"


class Child(AttributesInheriter):
    pass


class Typed(AttributesInheriter):
    m = managedattribute(name="m", type=int)
    slotted = managedattribute(name="slotted", attr="_custom", type=int)


def test_documented_example_and_deletion():
    x = Plain()
    y = Child(parent=x)
    assert y.a == 1
    x.a = 2
    assert y.a == 2 and y.isinherited("a")
    y.a = 3
    assert (x.a, y.a) == (2, 3) and not y.isinherited("a")
    del y.a
    assert y.a == 2
    with pytest.raises(AttributeError) as info:
        del y.a
    assert info.value.args == ("a",)


def test_without_parent():
    y = Child(None)
    assert "parent" not in y.__dict__ and y.parent is None
    assert repr(y).endswith(" w/ parent None>")
    with pytest.raises(AttributeError, match=r"^'Child' object has no attribute 'nope'$"):
        y.nope
    assert getattr(y, "nope", 42) == 42 and y.isinherited("nope") is False


def test_local_names_methods_and_own_class_attributes_are_not_inherited():
    x = Plain()
    x._private = 1
    x.func = len
    y = Child(parent=x)
    with pytest.raises(AttributeError):
        y._private
    with pytest.raises(AttributeError, match="'Child' object has no attribute 'method'"):
        y.method
    assert y.func is len and y.isinherited("func") is True
    assert y.isinherited("_private") is False and y.isinherited("method") is False
    assert y.isinherited("isinherited") is False

    class Own(AttributesInheriter):
        a = "own"

    z = Own(parent=x)
    assert z.a == "own" and z.isinherited("a") is False


def test_managed_attribute_rules_inherited_three_levels():
    top = Typed(None)
    top.m = 5
    middle = Child(parent=top)
    child = Child(parent=middle)
    assert child.m == 5 and child.isinherited("m") is True
    with pytest.raises(ValueError):
        child.m = "not a number"
    assert "_m" not in child.__dict__
    middle.m = "7"  # the parent's set transform converts
    assert middle.__dict__["_m"] == 7 and child.m == 7 and top.m == 5
    child.m = 9
    assert child.isinherited("m") is False and child.m == 9
    top.m = 1
    assert child.m == 9
    del child.m
    assert child.m == 7


def test_isinherited_follows_a_declared_storage_slot():
    top = Typed(None)
    top.slotted = 1
    child = Child(parent=top)
    assert child.isinherited("slotted") is True
    child.slotted = 2
    assert child.__dict__["_custom"] == 2 and child.isinherited("slotted") is False


def test_inheritmanagedattribute_and_type_lookup():
    x = Plain()
    y = Child(parent=x)
    assert y.__inheritmanagedattribute__("_a") is None
    assert y.__inheritmanagedattribute__("a") is None
    assert Child(None).__inheritmanagedattribute__("m") is None
    assert isinstance(Child(parent=Typed(None)).__inheritmanagedattribute__("m"), managedattribute)

    class Base1:
        v = "first"
        n = None

    class Base2(Base1):
        v = "second"

    assert _PyType_Lookup(Base2, "v") == "second"
    assert _PyType_Lookup(Base2, "n") is None and _PyType_Lookup(Base2, "absent") is None
    assert _PyType_Lookup(object(), "v") is None


def test_setattr_without_instance_dict_and_long_class_names():
    class Slotted(AttributesInheriter):
        __slots__ = ()

    name = "N" * 60
    cls = type(name, (AttributesInheriter,), {})
    with pytest.raises(AttributeError, match="^'%s' object has no attribute 'x'$" % ("N" * 50)):
        cls(None).x
    obj = Slotted(None)
    assert obj.__dict__ == {}  # AttributesInheriter itself keeps an instance dict


def test_dir_merges_public_parent_names_and_survives_a_broken_parent():
    x = Plain()
    x.extra = 1
    y = Child(parent=x)
    names = dir(y)
    assert {"extra", "method", "a", "isinherited", "parent"} <= set(names)
    assert len(names) == len(set(names)) and "_private" not in names

    class Broken:
        def __dir__(self):
            raise RuntimeError("no listing")

    assert "isinherited" in Child(parent=Broken()).__dir__()


def looping_child():
    child = Child(None)
    child.parent = child
    return child


def chain_of_children(depth):
    child = Plain()
    for _ in range(depth):
        child = Child(parent=child)
    return child


@pytest.mark.parametrize("operation", [
    lambda c: c.zz,
    lambda c: c.isinherited("zz"),
    lambda c: setattr(c, "zz", 1),
    lambda c: delattr(c, "zz"),
    lambda c: c.__inheritmanagedattribute__("zz"),
    repr,
    lambda c: AttributesHelper(c).format("{zz}"),
], ids=["read", "isinherited", "assign", "delete", "inheritmanagedattribute", "repr", "helper-format"])
@pytest.mark.parametrize("chain", [looping_child, lambda: chain_of_children(50_000)], ids=["loop", "deep"])
def test_a_looping_or_deep_parent_chain_raises_recursion_error(under_any_recursion_limit, chain, operation):
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        under_any_recursion_limit(operation, chain())


def test_dir_of_a_looping_or_deep_parent_chain_lists_what_it_reached(under_any_recursion_limit):
    # dir() passes over a parent it cannot list, so the levels below the one refused still answer.
    assert "isinherited" in under_any_recursion_limit(dir, looping_child())
    assert {"a", "method"} & set(under_any_recursion_limit(dir, chain_of_children(50_000))) == set()
    assert {"a", "method"} <= set(dir(chain_of_children(50)))


class SetProbeRaises:
    """A non-data descriptor whose test for __set__ raises the error type it holds."""

    def __init__(self, error):
        self.error = error

    def __getattribute__(self, name):
        if name == "__set__":
            raise object.__getattribute__(self, "error")("set probe")
        return object.__getattribute__(self, name)

    def __get__(self, obj, cls):
        return "descriptor's"


def test_an_error_testing_for_set_counts_as_absent_but_an_interrupt_propagates():
    class Holder(AttributesInheriter):
        x = SetProbeRaises(RuntimeError)

    holder = Holder(None)
    holder.__dict__["x"] = "own"
    assert holder.x == "own"
    Holder.x = SetProbeRaises(KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt, match="^set probe$"):
        holder.x


def test_subclass_overrides_take_part():
    calls = []

    class Tracing(AttributesInheriter):
        def __getattribute_inherit__(self, name, test_inherit):
            calls.append((name, test_inherit))
            return super().__getattribute_inherit__(name, test_inherit)

    class WithGetattr(AttributesInheriter):
        def __getattr__(self, name):
            return "fallback:" + name

    t = Tracing(parent=Plain())
    assert t.a == 1 and t.isinherited("a") is True
    # reading the method isinherited is itself a public read
    assert calls == [("a", False), ("isinherited", False), ("a", True)]
    w = WithGetattr(None)
    assert w.missing == "fallback:missing"
    WithGetattr.__getattr__ = lambda self, name: "patched"
    assert w.missing == "patched"
    del WithGetattr.__getattr__
    with pytest.raises(AttributeError):
        w.missing


# ---- sub-attribute objects ----------------------------------------------------------------------


def test_keyed_sub_attributes_must_consume_the_key(vlan):
    assert KeyedSubAttributes(parent=vlan).parent is vlan
    with pytest.raises(TypeError, match=r'^KeyedSubAttributes.__init__ must consume the "key" argument!$'):
        KeyedSubAttributes(parent=vlan, key=None)

    class Forgetful(KeyedSubAttributes):
        pass

    container = SubAttributesDict(Forgetful, parent=vlan)
    with pytest.raises(TypeError, match=r'^Forgetful.__init__'):
        container["x"]
    assert "x" not in container


def test_device_and_interface_sub_attributes(vlan, topology):
    testbed, interfaces = topology
    device = vlan.device_attr["R1"]
    assert isinstance(device, SubAttributes) and device.testbed is testbed
    assert device.device_name == "R1" and device.device is testbed.devices["R1"] and device.os == "lumo"
    assert list(device.interfaces) == interfaces[:2]
    with pytest.raises(AttributeError, match="can't set attribute"):
        device.device_name = "R2"
    device._device_name = "R2"
    assert device.device_name == "R2" and list(device.interfaces) == interfaces[2:]
    device._device_name = "R9"
    with pytest.raises(AttributeError, match="^'DeviceAttributes' object has no attribute 'device'$") as info:
        device.os
    assert isinstance(info.value.__context__, KeyError) and getattr(device, "device", None) is None
    lazy = device.interfaces  # fails only when iterated
    with pytest.raises(AttributeError):
        next(lazy)

    intf = vlan.device_attr["R2"].interface_attr["eth0"]
    assert intf.interface is interfaces[2] and intf.interface_name == "eth0"
    assert repr(intf).startswith("<InterfaceAttributes object at 0x") and " for interface 'eth0' w/ parent <DeviceAttributes" in repr(intf)
    with pytest.raises(AttributeError, match="'InterfaceAttributes' object has no attribute 'interface'"):
        vlan.device_attr["R2"].interface_attr["eth9"].interface
    with pytest.raises(AttributeError, match="'InterfaceSubAttributes' object has no attribute 'device'"):
        InterfaceSubAttributes(parent=None, key="eth0").interface
    assert DeviceSubAttributes(parent=None, key="R1").device_name == "R1"


@pytest.mark.parametrize("key", ["eth0", type("S", (str,), {})("x")])
def test_string_keys_allowed(key):
    assert DeviceSubAttributes._assert_key_allowed(key) is None


@pytest.mark.parametrize("key", [5, None])
def test_non_string_keys_refused(key):
    with pytest.raises(KeyError, match="Only string keys allowed"):
        InterfaceSubAttributes._assert_key_allowed(key)


# ---- containers ---------------------------------------------------------------------------------


class Named(Base):
    def __init__(self, name):
        self.name = name


class Item(SubAttributes):
    pass


class Owner:
    def __init__(self, keys=None):
        self.keys = keys


def test_sanitized_dict_pipeline():
    class Lower(SanitizedDict):
        def _sanitize_key(self, key):
            return key.lower()

        def _assert_item_allowed(self, item):
            if item is None:
                raise ValueError("no None")

    d = Lower(A=1)
    assert d.data == {"a": 1} and "A" in d and d["A"] == 1 and d.get("Z", 5) == 5
    with pytest.raises(ValueError):
        d["B"] = None
    assert "b" not in d
    assert d.setdefault("B", 2) == 2 and d.pop("A") == 1 and d.pop("A", None) is None
    with pytest.raises(KeyError) as info:
        d.pop("Q")
    assert info.value.args == ("q",)


def test_setdefault_of_a_present_key_returns_the_stored_item_and_writes_nothing():
    class Recording(SanitizedDict):
        def _sanitize_key(self, key):
            return key.lower()

        def _sanitize_item(self, item):
            self.calls.append(("sanitize item", item))
            return item

        def _assert_key_allowed(self, key):
            self.calls.append(("check key", key))

        def _assert_item_allowed(self, item):
            self.calls.append(("check item", item))

    stored = object()
    d = Recording()
    d.calls = []
    d["A"] = stored
    d.calls.clear()
    assert d.setdefault("a", "other") is stored and d.setdefault("A") is stored
    assert d.data == {"a": stored} and d.calls == []

    owner = Owner(["x"])
    sub = SubAttributesDict(Item, owner, "keys")
    item = sub["x"]
    owner.keys = []  # a write of "x" is refused from now on; a read of the stored item is not
    assert sub.setdefault("x", "other") is item and sub.setdefault(Named("x")) is item
    assert sub.data == {"x": item}


def test_sub_attributes_dict_creates_on_first_read(vlan):
    d = SubAttributesDict(Item, parent=vlan)
    assert "x" not in d and len(d) == 0
    item = d["x"]
    assert item.parent is vlan and d["x"] is item and "x" in d
    assert d.get("y") is d["y"]
    named = Named("R1")
    assert d[named] is d["R1"] and list(d) == ["x", "y", "R1"]
    nameless = Named.__new__(Named)
    assert d._sanitize_key(nameless) is nameless
    plain = type("P", (), {"name": "n"})()
    assert d._sanitize_key(plain) is plain
    made = []
    factory = SubAttributesDict(lambda **kw: made.append(kw) or kw, parent=vlan)
    factory["k"]
    assert made == [{"parent": vlan}]
    assert d.setdefault("z") is None and d.pop("none", None) is None and "none" not in d


def test_parent_key_list_drives_iteration_length_and_checks():
    owner = Owner(["a", "b"])
    d = SubAttributesDict(Item, owner, "keys")
    assert len(d) == 2 and bool(d) and list(d) == ["a", "b"] and "a" not in d
    with pytest.raises(KeyError) as info:
        d["c"]
    assert info.value.args == ("Item's parent only accepts ['a', 'b'], not 'c'",)
    d["b"]
    owner.keys = ["a", "b", "z"]
    d["z"]
    owner.keys = ["a", "b"]
    assert d.popitem()[0] == "b"
    with pytest.raises(KeyError) as info:
        d.popitem()
    assert info.value.args == ()
    d.clear()
    assert d.data == {}
    owner.keys = (k for k in ["a", "a"])
    assert len(d) == 2
    owner.keys = [Named("R1")]
    assert d["R1"].parent is owner and list(d) == ["R1"]


def test_key_checks_order_and_item_class_override():
    class Limited(SubAttributes):
        allowed_keys = ("a",)

    owner = Owner(["a", "b"])
    d = SubAttributesDict(Limited, owner, "keys")
    with pytest.raises(KeyError, match="Limited only accepts"):
        d["b"]
    with pytest.raises(KeyError, match="Limited's parent only accepts"):
        d["q"]
    owner = Owner(["a"])
    devices = SubAttributesDict(DeviceSubAttributes, owner, "keys")
    assert devices["b"].device_name == "b" and list(devices) == ["a"] and len(devices) == 1
    with pytest.raises(KeyError, match="Only string keys allowed"):
        devices[5]


def test_initial_contents_pass_the_item_class_hooks():
    with pytest.raises(KeyError, match="Only string keys allowed"):
        SubAttributesDict(DeviceSubAttributes, None, None, {1: "x"})


# ---- selection ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "spec, parsed",
    [
        (None, None),
        ("a1", {"a1": None}),
        ("b__b1", {"b": "b1"}),
        ("a__b__c", {"a": "b__c"}),
        ("", {"": None}),
        ([], {}),
        (["a"], {"a": None}),
        (["a", "b", "c"], {"a": ["b", "c"]}),
        ([["a", "b"], "c"], {"a": ["c"], "b": ["c"]}),
        ({"a__b": 1}, {"a__b": 1}),
        (5, {5: None}),
    ],
)
def test_selection_forms(spec, parsed):
    helper = AttributesHelper(object(), spec)
    assert helper.attributes == parsed
    assert helper.iswildcard is (parsed is None)


def test_selection_star_copy_equality_and_repr():
    obj = object()
    star = AttributesHelper(obj, {"*": "x", "a": None}).attributes
    assert "*" not in star and star["other"] == "x" and dict(star) == {"a": None, "other": "x"}
    spec = {"a": None}
    assert AttributesHelper(obj, spec).attributes is not spec
    assert AttributesHelper(obj, AttributesHelper(obj)).iswildcard
    assert AttributesHelper(obj, AttributesHelper(None, "a")).attributes == {"a": None}
    with pytest.raises(ValueError, match="^Instantiating AttributesHelper for a different object!$"):
        AttributesHelper(obj, AttributesHelper(object(), "a"))
    assert AttributesHelper2(obj, AttributesHelper(object(), "a")).attributes == {"a": None}
    assert AttributesHelper(obj, "a1") == AttributesHelper(obj, ["a1"])
    assert AttributesHelper([], "a") != AttributesHelper([], "a")
    assert AttributesHelper(obj) != "x"
    with pytest.raises(TypeError):
        hash(AttributesHelper(obj))
    assert repr(AttributesHelper(None)) == "AttributesHelper(obj=None, attributes=None)"


# ---- values and formatting -----------------------------------------------------------------------


class Source(AttributesInheriter):
    pass


@pytest.fixture
def recorded_warnings(monkeypatch):
    import kavex.log.warnings

    calls = []
    monkeypatch.setattr(kavex.log.warnings, "warn", lambda *args: calls.append(args))
    return calls


def test_format_selection_force_and_defaults():
    obj = Source(None)
    obj.name, obj.description, obj.number, obj.flag = "x", "d", 123, False
    h = AttributesHelper(obj, "description")
    assert h.format("name {name}") == "" and h.format("name {name}", force=True) == "name x"
    assert h.format("{description}") == "d" and h.format("{n:08x}", n=123) == "0000007b"
    assert h.format("{name} {description}", force_name=True) == "x d"
    assert h.format("{missing}", force=True) == "" and h.format("{missing}", force=True, default=None) == "None"
    assert h.format("{missing}-{x}", force=True, default_missing="m", default="g") == "m-g"
    assert h.format("plain {{text}}") == "plain {text}"
    assert h.format("{0}-{description}", "p") == "p-d"
    obj.description = None
    assert h.format("{description}") == ""
    assert AttributesHelper(obj).format("{flag}") == "False"
    assert h.value("description", default="dd") == "dd" and h.value("name") is None


def test_format_transforms_and_warnings(recorded_warnings):
    obj = Source(None)
    obj.a, obj.b = 1, 2
    h = AttributesHelper(obj)
    assert h.format("{a} {b}", transform=lambda v: v * 10, transform_b=None) == "10 2"
    assert h.format("{a}", transform={1: "one"}) == "one"
    assert recorded_warnings == []
    assert h.format("{a} {b}", transform={1: "one"}) == ""
    (text, category), = recorded_warnings
    assert text == "b = 2: 2" and category is UnsupportedAttributeWarning
    assert h.format("{a}", transform=int.__index__) == "1"
    assert h.format("{a}", transform=lambda v: None) == "" and len(recorded_warnings) == 1

    def bad(value):
        raise TypeError("no good")

    assert h.format("{a}", transform=bad) == ""
    assert recorded_warnings[-1][0] == "a = 1: no good"
    with pytest.raises(ZeroDivisionError):
        h.format("{a}", transform=lambda v: 1 / 0)


def test_format_dict_and_list_are_all_or_nothing():
    obj = Source(None)
    obj.a = "A"
    h = AttributesHelper(obj)
    assert h.format_dict({"k{a}": "v{a}", "x": "y"}) == {"kA": "vA", "x": "y"}
    assert h.format_dict({"k{a}": "v{a}", "x": "{missing}"}) == {}
    assert h.format_list(["{a}", "b"]) == ["A", "b"] and h.format_list(["{a}", "{missing}"]) == []
    assert h.format_list([]) == [] and h.format_dict({}) == {}


def test_inherited_filter(vlan):
    device = vlan.device_attr["R1"]
    device.mtu = 1500
    h = AttributesHelper(device)
    assert h.format("{description}", inherited=True) == "users"
    assert h.format("{description}", inherited=False) == ""
    assert h.format("{mtu}", inherited=False) == "1500" and h.format("{mtu}", inherited=True) == ""
    assert h.format("{nothing}", inherited=True, default="d") == "d"


# ---- walking sub-objects, sequences and mappings ------------------------------------------------


def test_namespace_and_sequence_values():
    obj = Source(None)
    obj.sub, obj.seq, obj.number = Source(None), ["a", "b", "c", "b", 1], 5
    h = AttributesHelper(obj, {"sub": "x", "seq": {"b": "y", "c": None}, "number": None})
    value, child = h.namespace("sub")
    assert value is obj.sub and child.attributes == {"x": None}
    assert h.namespace("nope") == (None, None) and h.namespace("seq2", force=True) == (None, None)
    assert [(v, c.attributes) for v, c in h.sequence_values("seq")] == [("b", {"y": None}), ("c", None), ("b", {"y": None})]
    assert [v for v, _ in h.sequence_values("seq", values=["c", "zz"])] == ["c"]
    assert [v for v, _ in AttributesHelper(obj).sequence_values("seq", sort=True)] == ["a", "b", "c", "b", 1]
    assert [v for v, _ in AttributesHelper(obj, {"seq": ["a", "c"]}).sequence_values("seq", sort=None)] == ["a"]
    assert [v for v, _ in AttributesHelper(obj).sequence_values("seq", values="abc", sort=None)] == ["a", "b", "b", "c"]
    cmp = lambda element, key: element == 1 and key == "c"
    assert [v for v, _ in h.sequence_values("seq", cmp=cmp)] == ["b", "c", "b", 1]
    with pytest.raises(ValueError, match=r"^attribute number is not iterable: 5$"):
        list(h.sequence_values("number"))
    assert list(AttributesHelper(obj, {"number": None}).sequence_values("seq")) == []


def test_mapping_items_selection_keys_sort_and_cmp():
    obj = Source(None)
    obj.m = {"a": 1, "b": 2, "c": 3}
    items = lambda h, **kw: [(k, v, c.attributes) for k, v, c in h.mapping_items("m", **kw)]
    assert items(AttributesHelper(obj), sort=True) == [("a", 1, None), ("b", 2, None), ("c", 3, None)]
    assert items(AttributesHelper(obj, {"m": "a"})) == [("a", 1, None)]
    star = items(AttributesHelper(obj, {"m": {"*": "x", "a": None}}), sort=True)
    assert star == [("a", 1, None), ("b", 2, {"x": None}), ("c", 3, {"x": None})]
    assert items(AttributesHelper(obj, {"m": []}), cmp=lambda v, k: True) == []
    assert items(AttributesHelper(obj), keys=["b", "zz"]) == [("b", 2, None)]
    assert [k for k, _ in AttributesHelper(obj).mapping_keys("m", None, None, False, None, True)] == ["a", "b", "c"]
    assert [v for v, _ in AttributesHelper(obj).mapping_values("m", sort=lambda k: -ord(k))] == [3, 2, 1]
    matched = items(AttributesHelper(obj, {"m": {"k": "s"}}), cmp=lambda v, k: v == 2 and k == "k")
    assert [(v, a) for _, v, a in matched] == [(2, {"s": None})]
    obj.mixed = {1: "x", "a": "y"}
    assert {k for k, _, _ in AttributesHelper(obj).mapping_items("mixed", sort=True)} == {1, "a"}
    obj.notmap = [1]
    with pytest.raises(ValueError, match=r"^attribute notmap is not a mapping: \[1\]$"):
        next(AttributesHelper(obj).mapping_items("notmap"))


def test_mapping_items_on_a_container_sanitises_keys(vlan):
    r1 = Named("R1")
    h = AttributesHelper(vlan, {"device_attr": {r1: None}})
    assert [k for k, _, _ in h.mapping_items("device_attr", keys=[r1])] == ["R1"]
    assert "R1" in vlan.device_attr


def test_keys_asked_for_come_in_the_mappings_order_then_as_given(vlan):
    vlan.device_attr["R2"], vlan.device_attr["R1"]
    h = AttributesHelper(vlan)
    assert [k for k, _, _ in h.mapping_items("device_attr")] == ["R2", "R1"]
    asked = [k for k, _ in h.mapping_keys("device_attr", keys=["R4", "R1", "R3", "R2", "R1"])]
    assert asked == ["R2", "R1", "R4", "R3"] and list(vlan.device_attr) == asked  # R4 and R3 made as read


def raising(error):
    def read(self):
        raise error("broken read")

    return property(read)


def sanitize_a_key_whose_name_raises(error):
    key = type("Broken", (Named,), {"name": raising(error)})
    return SubAttributesDict(Item, parent=None)._sanitize_key(key.__new__(key))


def check_a_key_with_allowed_keys_that_raise(error):
    class Factory:
        __name__ = "Factory"
        allowed_keys = raising(error)

        def __call__(self, parent):
            return object()

    return SubAttributesDict(Factory(), parent=None)["k"]


def walk_a_mapping_whose(attribute, **options):
    def walk(error):
        obj = Source(None)
        obj.m = type("Mapping", (dict,), {attribute: raising(error)})(b=1, a=2)
        return [key for key, _, _ in AttributesHelper(obj).mapping_items("m", **options)]

    walk.__name__ = "walk_a_mapping_whose" + attribute
    return walk


# Only a missing attribute stands for an absent one: any other error of the read propagates, and the sort
# step, which swallows ordinary errors, lets an interrupt through.
@pytest.mark.parametrize(
    "step, error",
    [(step, error) for step in (sanitize_a_key_whose_name_raises, check_a_key_with_allowed_keys_that_raise,
                                walk_a_mapping_whose("_sanitize_key")) for error in (RuntimeError, KeyboardInterrupt)]
    + [(walk_a_mapping_whose("_sort_key", sort=True), KeyboardInterrupt)],
    ids=lambda value: value.__name__)
def test_errors_reading_optional_attributes_propagate(step, error):
    with pytest.raises(error, match="^broken read$"):
        step(error)


def test_an_ordinary_error_reading_the_sort_key_leaves_the_keys_unsorted():
    assert sorted(walk_a_mapping_whose("_sort_key", sort=True)(RuntimeError)) == ["a", "b"]


# ---- logging ------------------------------------------------------------------------------------


class Lines(logging.Handler):
    """Keeps each record's text as it read when logged (arguments can change afterwards)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        assert record.levelno == logging.DEBUG
        self.lines.append(record.getMessage())


@pytest.fixture
def debug_lines():
    logger = logging.getLogger("quarl.conf.base.attributes")
    handler, level = Lines(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler.lines
    logger.removeHandler(handler)
    logger.setLevel(level)


def test_generators_are_lazy_and_log_exact_texts(debug_lines):
    obj = Source(None)
    obj.seq = ["a"]
    h = AttributesHelper(obj)
    generator = h.sequence_values("seq")
    h.value_generator("seq")
    h.mapping_items("seq")
    assert debug_lines == []
    assert len(list(generator)) == 1
    child = "AttributesHelper(obj='a', attributes=None)"
    assert debug_lines == [
        "sequence_values(name='seq', values=None, force=False,                   inherited=None, sort=False)",
        "namespace_generator(name='seq', force=False, inherited=None)",
        "value_generator(name='seq', force=False, default=%r,                   inherited=None)" % attributes_module._marker,
        "  yield: ['a']",
        "  yield: ['a'], AttributesHelper(obj=['a'], attributes=None)",
        "  values = ['a']",
        "  allowed_sub_attributes = defaultdict(<class 'NoneType'>, {})",
        "  yield: 'a', " + child,
    ]
    debug_lines.clear()
    obj.m = {"k": 1}
    assert AttributesHelper(obj, "m").namespace("m")[0] == {"k": 1}
    assert debug_lines[0] == "namespace(name='m', force=False, inherited=None)"
    debug_lines.clear()
    list(AttributesHelper(obj).mapping_items("m", keys=["k"]))
    assert debug_lines[0] == "mapping_items(name='m', keys=['k'], force=False,                   inherited=None, sort=False)"
    assert debug_lines[5:] == [
        "  keys = {'k'}",
        "  allowed_sub_attributes = defaultdict(<class 'NoneType'>, {})",
        "  yield: 'k', 1, AttributesHelper(obj=1, attributes=None)",
    ]


# A device's interfaces and BGP neighbours, entered out of sorted order, built with mapping_items' default
# (no sorting).  The script also prints the order a set gives the neighbours, which the hash seed changes.
DEVICE_CONFIG = r"""
from quarl.conf.base.attributes import (AttributesHelper, DeviceSubAttributes, InterfaceSubAttributes,
                                        KeyedSubAttributes, SubAttributesDict)
from quarl.conf.base.base import ConfigurableBase
from quarl.conf.base.cli import CliConfigBuilder
from quarl.decorator import managedattribute


class Bgp(ConfigurableBase):
    asn = managedattribute(name="asn", type=int)

    class DeviceAttributes(DeviceSubAttributes):
        class InterfaceAttributes(InterfaceSubAttributes):
            description = managedattribute(name="description", default=None, type=(None, str))

        class NeighborAttributes(KeyedSubAttributes):
            remote_as = managedattribute(name="remote_as", default=65000, type=int)

            def __init__(self, parent, key):
                super().__init__(parent)

        def __init__(self, parent, key):
            self.interface_attr = SubAttributesDict(self.InterfaceAttributes, parent=self)
            self.neighbor_attr = SubAttributesDict(self.NeighborAttributes, parent=self)
            super().__init__(parent, key)

    def __init__(self, **kwargs):
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)

    def build_config(self, neighbors=None):
        texts = []
        for name, _, device in AttributesHelper(self).mapping_items("device_attr"):
            cfg = CliConfigBuilder()
            for interface, _, attributes in device.mapping_items("interface_attr"):
                with cfg.submode_context(attributes.format("interface {}", interface)):
                    cfg.append_line(attributes.format("description {description}"))
            with cfg.submode_context(device.format("router bgp {asn}", force=True)):
                for address, neighbor in device.mapping_keys("neighbor_attr", keys=(neighbors or {}).get(name)):
                    cfg.append_line(neighbor.format("neighbor {} remote-as {remote_as}", address))
            texts.append(name + ":\n" + str(cfg))
        return "\n".join(texts)


bgp = Bgp(asn=65001)
for device, interfaces, neighbors in [("R2", ["Vlan100", "Ethernet1/2", "Loopback0"], ["10.0.12.1", "192.168.0.9"]),
                                      ("R1", ["Loopback0", "GigabitEthernet0/0/1", "GigabitEthernet0/0/0"],
                                       ["10.0.13.3", "10.0.12.2", "172.16.0.1", "2001:db8::2"])]:
    for interface in interfaces:
        bgp.device_attr[device].interface_attr[interface].description = "to " + interface
    for n, address in enumerate(neighbors):
        bgp.device_attr[device].neighbor_attr[address].remote_as = 65100 + n
print(bgp.build_config())
print(bgp.build_config(neighbors={"R1": {"2001:db8::2", "172.16.0.1", "10.0.12.2"}}))
print(list({"10.0.13.3", "10.0.12.2", "172.16.0.1", "2001:db8::2"}))
"""


def test_mapping_items_without_sorting_follow_the_mapping_whatever_the_hash_seed():
    seeds = [1, 2, 3, 4, 5, 6]
    runs = [subprocess.Popen([sys.executable, "-c", DEVICE_CONFIG], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONHASHSEED=str(seed))) for seed in seeds]
    outputs, set_orders = [], set()
    for run in runs:
        stdout, stderr = run.communicate(timeout=120)
        assert run.returncode == 0, stderr
        *built, set_order = stdout.splitlines()
        outputs.append("\n".join(built))
        set_orders.add(set_order)
    assert len(set_orders) > 1, "the seeds give a set of the neighbours one order"
    interfaces = lambda *names: "".join("interface %s\n description to %s\n exit\n" % (n, n) for n in names)
    r2 = "R2:\n" + interfaces("Vlan100", "Ethernet1/2", "Loopback0") + "router bgp 65001\n"
    r1 = "R1:\n" + interfaces("Loopback0", "GigabitEthernet0/0/1", "GigabitEthernet0/0/0") + "router bgp 65001\n"
    whole = (r2 + " neighbor 10.0.12.1 remote-as 65100\n neighbor 192.168.0.9 remote-as 65101\n exit\n" + r1 +
             " neighbor 10.0.13.3 remote-as 65100\n neighbor 10.0.12.2 remote-as 65101\n"
             " neighbor 172.16.0.1 remote-as 65102\n neighbor 2001:db8::2 remote-as 65103\n exit")
    # Neighbours asked for by a set: in the device's order.
    asked = (r2 + " neighbor 10.0.12.1 remote-as 65100\n neighbor 192.168.0.9 remote-as 65101\n exit\n" + r1 +
             " neighbor 10.0.12.2 remote-as 65101\n neighbor 172.16.0.1 remote-as 65102\n"
             " neighbor 2001:db8::2 remote-as 65103\n exit")
    assert outputs == [whole + "\n" + asked] * len(seeds)


# ---- end to end ---------------------------------------------------------------------------------


def test_feature_configuration_end_to_end(vlan):
    vlan.device_attr["R1"].mtu = 9000
    vlan.device_attr["R1"].interface_attr["eth0"].description = "uplink"
    vlan.device_attr["R2"].interface_attr["eth0"]
    vlan.device_attr["R2"].shutdown = True
    assert vlan.build_config() == [
        "vlan 100", " name users", " mtu 9000", " interface eth0", "  description uplink",
        "vlan 100", " name users", " shutdown", " interface eth0",
    ]
    only_r2 = vlan.build_config({"device_attr": {"R2": ["vlan_id"]}})
    assert only_r2 == ["vlan 100"]
    names = vlan.build_config({"device_attr": {"*": ["description"]}})
    assert names == ["vlan 100", " name users", "vlan 100", " name users"]


def test_selection_keys_sanitised_by_code_that_empties_the_lists_holding_them(run_emptying):
    # A mapping's own _sanitize_key may empty, through gc.get_referrers, the lists holding the key it is
    # given: every key of the selection is still sanitised, and the process lives on.
    done = run_emptying("""
from quarl.conf.base.attributes import AttributesHelper


class Key:
    def __init__(self, name):
        self.name = name


class Mapping(dict):
    def _sanitize_key(self, key):
        empty_lists_holding(key)
        return key.name if isinstance(key, Key) else key


class Source:
    pass


obj = Source()
obj.m = Mapping(alpha=1, beta=2, gamma=3)
h = AttributesHelper(obj, {"m": {Key("alpha"): None, Key("beta"): None, Key("gamma"): None}})
print([(k, v) for k, v, _ in h.mapping_items("m", keys=["alpha", "beta", "gamma"], sort=True)])
""")
    assert (done.returncode, done.stdout) == (0, "[('alpha', 1), ('beta', 2), ('gamma', 3)]\n"), done.stderr[-2000:]

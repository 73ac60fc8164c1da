"""The configuration base stand-in: cooperative constructor, object filter, instance lookup."""

import pytest

from quarl.conf.base.base import Base, ConfigurableBase, FeatureBase, InterfaceFeature


class Thing(ConfigurableBase):
    pass


class Framework:
    def __init__(self, name=None, **kwargs):
        self.framework_name = name
        self.framework_kwargs = kwargs


class Combined(ConfigurableBase, Framework):
    pass


def test_constructor_assigns_or_hands_on_keywords():
    thing = Thing(colour="red", size=3)
    assert (thing.colour, thing.size) == ("red", 3)
    combined = Combined(name="tb", extra=1)
    assert combined.framework_name == "tb" and combined.framework_kwargs == {"extra": 1}
    assert not hasattr(combined, "extra")


def test_find_objects_filters():
    a, b, c = Thing(obj_state="active", kind="x"), Thing(obj_state="inactive", kind="y"), Framework()
    a.inner = Thing(level=1)
    b.inner = Thing(level=2)
    objs = [a, b, c]
    find = a._find_objects
    assert find(iterable=objs, cls=Thing) == [a, b]
    assert find(iterable=objs, cls=Thing, obj_state="active") == [a]
    assert find(iterable=objs, cls=Thing, obj_state=lambda s: s != "active") == [b]
    assert find(iterable=objs, cls=Thing, inner__level=2) == [b]
    assert find(iterable=objs, cls=Thing, kind=lambda k: k in "xy", count=1) == [a]
    assert find(lambda o: o.kind == "y", iterable=objs, cls=Thing) == [b]
    assert find(iterable=objs, missing=1) == []


def test_instances_and_interface_features():
    testbed = object()
    mine = Thing(testbed=testbed)
    other = FeatureBase(testbed=object())
    assert Base._Base_instances(testbed=testbed) == [mine]
    assert mine in Thing._Base_instances() and other not in Thing._Base_instances()
    assert Thing._Base_instances(testbed=testbed, subclasses=False) == [mine]
    assert ConfigurableBase._Base_instances(testbed=testbed, subclasses=False) == []
    feature, interface = InterfaceFeature(), object()
    feature._on_added_from_interface(interface)
    feature._on_added_from_interface(interface)
    assert feature.interfaces == [interface]
    feature._on_removed_from_interface(interface)
    assert feature.interfaces == []

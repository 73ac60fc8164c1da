"""Base classes of configuration objects.

`Base` is the common base of every configuration object (devices, interfaces, links, features,
testbeds and their sub-objects); `ConfigurableBase` is the base of objects that build configuration;
`FeatureBase` and `InterfaceFeature` are the bases of features.  `Base` also provides the object
filter `_find_objects` that the testbed and the interfaces search with, and `_Base_instances`, which
finds the live configuration objects of a class.
"""

import weakref

import quarl.base

__all__ = ("Base", "ConfigurableBase", "FeatureBase", "InterfaceFeature")


class Base(quarl.base.Base):
    """Base class of configuration objects: objects of the package's base class.

    The constructor is cooperative: it hands its keyword arguments on to the next class of the method
    resolution order (for a testbed, the framework's testbed class), and when no further class takes
    arguments it assigns them as attributes of the object.
    """

    # id() -> object, for every live configuration object (see _Base_instances).
    _instances = weakref.WeakValueDictionary()

    def __new__(cls, *args, **kwargs):
        following = super().__new__
        if following is object.__new__:
            self = following(cls)
        else:
            self = following(cls, *args, **kwargs)
        Base._instances[id(self)] = self
        return self

    def __init__(self, **kwargs):
        mro = type(self).__mro__
        following = mro[mro.index(Base) + 1]
        if following is object:
            for name, value in kwargs.items():
                setattr(self, name, value)
            super().__init__()
        else:
            super().__init__(**kwargs)

    @classmethod
    def _Base_instances(cls, testbed=None, subclasses=True):
        """The live instances of `cls` (of its subclasses too, unless `subclasses` is false) whose
        `testbed` is `testbed` (any testbed when it is None), oldest first."""
        found = []
        for obj in list(Base._instances.values()):
            if not (isinstance(obj, cls) if subclasses else type(obj) is cls):
                continue
            if testbed is not None and getattr(obj, "testbed", None) is not testbed:
                continue
            found.append(obj)
        return found

    def _find_objects(self, *rs, iterable, count=None, cls=object, obj_state=None, **kwargs):
        """Objects of `iterable`, in its order, that are instances of `cls`, whose `obj_state`
        matches `obj_state` (a value, a callable test, or None for any state), that satisfy every
        requirement of `rs` (callables answering for one object) and whose attributes match every
        keyword filter; at most `count` of them (None: all).

        A filter name of the form ``a__b`` reaches attribute ``b`` of attribute ``a``, to any depth; its
        value is compared for equality, or called with the attribute's value when it is a callable
        that is not a class.  An object that lacks a filtered attribute does not match.
        """
        found = []
        for obj in iterable:
            if count is not None and len(found) >= count:
                break
            if not isinstance(obj, cls):
                continue
            if obj_state is not None and not _matches(getattr(obj, "obj_state", None), obj_state):
                continue
            if not all(r(obj) for r in rs):
                continue
            if all(_attribute_matches(obj, name, expected) for name, expected in kwargs.items()):
                found.append(obj)
        return found


def _matches(value, expected):
    if callable(expected) and not isinstance(expected, type):
        return bool(expected(value))
    return value == expected


_missing = object()


def _attribute_matches(obj, name, expected):
    value = obj
    for part in name.split("__"):
        value = getattr(value, part, _missing)
        if value is _missing:
            return False
    return _matches(value, expected)


class ConfigurableBase(Base):
    """Base class of configuration objects that build configuration text."""


class FeatureBase(ConfigurableBase):
    """Base class of features (configuration objects that devices, interfaces and links take part
    in)."""


class InterfaceFeature(FeatureBase):
    """A feature that interfaces take part in.

    `interfaces` lists the interfaces the feature was added to, in the order they were added.
    """

    def __init__(self, **kwargs):
        self.interfaces = []
        super().__init__(**kwargs)

    def _on_added_from_interface(self, interface):
        if not any(i is interface for i in self.interfaces):
            self.interfaces.append(interface)

    def _on_removed_from_interface(self, interface):
        self.interfaces = [i for i in self.interfaces if i is not interface]

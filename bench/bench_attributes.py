"""Attribute inheritance and configuration-line formatting against plain-Python equivalents.

- inherited reads three levels deep (child -> parent -> grandparent holding the value), of a plain
  value and of a managed attribute declared on the grandparent's class;
- own reads (a value in the child's instance dictionary, a managed attribute of the child's class);
- formatting 10,000 configuration lines through AttributesHelper.format;
- filling a SubAttributesDict whose parent lists its keys (10^3, 10^4 keys).

Each is compared with the same logic written in plain Python (the baseline) and, for reads, with a
collections.ChainMap of per-level dictionaries.  Prints nanoseconds per operation and ratios.

    python bench/bench_attributes.py
"""
import collections
import inspect
import logging
import string
import timeit

from quarl.conf.base.attributes import AttributesHelper, AttributesInheriter, SubAttributes, SubAttributesDict
from quarl.decorator import managedattribute

log = logging.getLogger("bench.attributes")
_marker = object()


# ---- the baseline: the same logic in plain Python ----------------------------------------------------


def _py_type_lookup(cls, name):
    try:
        mro = cls.__mro__
    except AttributeError:
        return None
    for klass in mro:
        try:
            return klass.__dict__[name]
        except KeyError:
            pass
    return None


class PyInheriter(object):
    parent = None

    def __init__(self, parent, **kwargs):
        if parent is not None:
            self.parent = parent
        super().__init__(**kwargs)

    def __inheritmanagedattribute__(self, name):
        if name.startswith("_") or name == "parent":
            return None
        try:
            parent = self.parent
        except AttributeError:
            return None
        if parent is None:
            return None
        try:
            descr = getattr(type(parent), name)
        except AttributeError:
            descr = None
        if descr is not None and isinstance(descr, managedattribute):
            descr = descr._inherit(parent)
            if descr is None:
                return None
        else:
            ask = getattr(parent, "__inheritmanagedattribute__", None)
            if not ask:
                return None
            descr = ask(name)
            if descr is None:
                return None
        return descr._inherit(self)

    def __getattribute__(self, name):
        if name.startswith("_") or name == "parent":
            return super().__getattribute__(name)
        return self.__getattribute_inherit__(name, test_inherit=False)

    def __getattribute_inherit__(self, name, test_inherit):
        if name.startswith("_") or name == "parent":
            return False if test_inherit else super().__getattribute__(name)
        cls = type(self)
        descr = _py_type_lookup(cls, name)
        f = None
        if descr is not None:
            f = getattr(descr, "__get__", None)
            if f is not None:
                try:
                    has_set = hasattr(descr, "__set__")
                except Exception:
                    has_set = False
                if has_set:
                    return False if test_inherit else f(self, cls)
        try:
            dct = self.__dict__
        except AttributeError:
            dct = None
        if dct is not None:
            try:
                value = dct[name]
            except KeyError:
                pass
            else:
                return False if test_inherit else value
        if descr is None:
            descr = self.__inheritmanagedattribute__(name)
            if descr is not None:
                f = descr.__get__
            if f is not None:
                if test_inherit:
                    return "_" + name not in self.__dict__
                return f(self, cls)
            try:
                value = getattr(self.parent, name)
            except AttributeError:
                pass
            else:
                if not inspect.ismethod(value):
                    return True if test_inherit else value
        if f is not None:
            return False if test_inherit else f(self, cls)
        if descr is not None:
            return False if test_inherit else descr
        if test_inherit:
            return False
        raise AttributeError("'%.50s' object has no attribute '%s'" % (cls.__name__, name))


class PyHelper:
    """AttributesHelper's value and format path in plain Python (wildcard selection only)."""

    def __init__(self, obj, attributes=None):
        self.obj = obj
        self.attributes = attributes

    def value_generator(self, name, force=False, default=_marker, inherited=None):
        log.debug("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)",
                  name, force, default, inherited)
        if not force and self.attributes is not None and name not in self.attributes:
            return
        try:
            value = getattr(self.obj, name)
        except AttributeError:
            value = None
        else:
            if inherited is not None and self.obj.isinherited(name) is not inherited:
                return
        if value is None:
            if default is _marker:
                return
            value = default
        log.debug("  yield: %r", value)
        yield value

    class Formatter(string.Formatter):
        class ValueNotAllowed(Exception):
            pass

        def __init__(self, attributes):
            self.attributes = attributes

        def get_value(self, key, args, kwargs):
            if isinstance(key, int):
                return args[key]
            if key in kwargs:
                return kwargs[key]
            options = {}
            for option in ("force", "default", "inherited"):
                specific = option + "_" + key
                if specific in kwargs:
                    options[option] = kwargs[specific]
                elif option in kwargs:
                    options[option] = kwargs[option]
            for value in self.attributes.value_generator(key, **options):
                break
            else:
                raise self.ValueNotAllowed(key)
            transform = kwargs.get("transform_" + key, kwargs.get("transform"))
            if transform is None:
                return value
            value = transform(value)
            if value is None:
                raise self.ValueNotAllowed(key)
            return value

    def format(self, format_string, *args, **kwargs):
        formatter = self.Formatter(self)
        try:
            return formatter.format(format_string, *args, **kwargs)
        except formatter.ValueNotAllowed:
            return ""


def py_assert_key_allowed(container, key):
    """The key check as first written: the sanitised key list is rebuilt at every check."""
    allowed = [container._sanitize_key(k) for k in getattr(container._parent, container._parent_keys_attribute)]
    if key not in allowed:
        raise KeyError(key)


# ---- fixtures -----------------------------------------------------------------------------------------


class Top:
    value = None
    managed = managedattribute(name="managed", type=int)

    def __init__(self):
        self.value = "from the top"
        self.managed = 5


class QChild(AttributesInheriter):
    own_managed = managedattribute(name="own_managed", default=1)


class PyChild(PyInheriter):
    own_managed = managedattribute(name="own_managed", default=1)


def chain(cls):
    top = Top()
    middle = cls(parent=top)
    child = cls(parent=middle)
    child.own = "own value"
    return child


class Owner:
    def __init__(self, n):
        self.keys = ["k%d" % i for i in range(n)]


def fill(n, slow):
    owner = Owner(n)
    d = SubAttributesDict(SubAttributes, owner, "keys")
    if slow:
        d._assert_key_allowed = lambda key: py_assert_key_allowed(d, key)
    for key in owner.keys:
        d[key]
    return d


def per_call(stmt, number, repeat=5, **names):
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=repeat)) / number * 1e9


def row(label, ns, base):
    print("  %-46s %10.0f ns   %6.2fx" % (label, ns, base / ns))


def main():
    logging.getLogger("quarl.conf.base.attributes").setLevel(logging.INFO)
    log.setLevel(logging.INFO)
    q, p = chain(QChild), chain(PyChild)
    cm = collections.ChainMap({"own": "own value"}, {}, {"value": "from the top"})
    assert q.value == p.value == cm["value"] and q.managed == p.managed == 5

    print("Attribute reads (ns per read; ratio = plain-Python baseline / this)")
    for label, attr in (("inherited plain value, 3 levels", "value"), ("inherited managed attribute, 3 levels", "managed"),
                        ("own value (instance dict)", "own"), ("own managed attribute", "own_managed")):
        number = 20000 if attr != "managed" else 5000
        base = per_call("o.%s" % attr, number, o=p)
        print(" %s" % label)
        row("plain Python (same logic)", base, base)
        row("quarl AttributesInheriter", per_call("o.%s" % attr, number, o=q), base)
        if attr in ("value", "own"):
            row("collections.ChainMap lookup", per_call("c[%r]" % attr, number, c=cm), base)
    row("plain object attribute (reference)", per_call("o.value", 20000, o=Top()), base)

    print("\nFormatting 10,000 configuration lines (ms; ratio = baseline / this)")
    lines = 10000
    qh, ph = AttributesHelper(q), PyHelper(p)
    assert qh.format("description {value}") == ph.format("description {value}")
    for label, helper in (("plain Python (same logic)", ph), ("quarl AttributesHelper", qh)):
        ms = per_call("for _ in r: h.format('description {value}')", 1, repeat=5, h=helper, r=range(lines)) / 1e6
        if helper is ph:
            base_ms = ms
        print("  %-46s %10.1f ms   %6.2fx" % (label, ms, base_ms / ms))

    print("\nFilling a SubAttributesDict whose parent lists the keys (ms)")
    for n in (1000, 3000, 10000):
        quarl_ms = per_call("fill(n, False)", 1, repeat=3, fill=fill, n=n) / 1e6
        text = "  n=%-6d quarl %9.1f ms" % (n, quarl_ms)
        if n <= 3000:
            slow_ms = per_call("fill(n, True)", 1, repeat=1, fill=fill, n=n) / 1e6
            text += "   rebuilt key list per check %9.1f ms   %6.1fx" % (slow_ms, slow_ms / quarl_ms)
        print(text)


if __name__ == "__main__":
    main()

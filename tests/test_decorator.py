"""managedattribute and mixedmethod, as configuration classes use them."""
import abc
import copy
import ctypes
import gc
import inspect
import pickle
import sys
import weakref

import pytest

import quarl.decorator
from quarl.decorator import managedattribute, mixedmethod

NS = managedattribute.not_specified
STATE = [
    "_managedattribute__get", "_managedattribute__set", "_managedattribute__del", "_managedattribute__def",
    "_managedattribute__def_action", "__name__", "_managedattribute__attr", "_managedattribute__getter_doc",
    "__doc__", "_managedattribute__type", "_managedattribute__gettype",
]


def state(descriptor):
    return {k.replace("_managedattribute__", ""): v for k, v in vars(descriptor).items()}


class Obj:
    pass


def owner(**declarations):
    """A class owning the given managed attributes, each named after its key."""
    return type("Owner", (), {name: managedattribute(name=name, **kw) for name, kw in declarations.items()})


# ---- module and class -------------------------------------------------------------------------

def test_module_surface():
    assert quarl.decorator.__all__ == ("mixedmethod", "managedattribute")
    assert managedattribute.__bases__ == (object,)
    assert NS is managedattribute.Constants.not_specified and NS.value == 1
    assert managedattribute.DefaultActions("init") is managedattribute.DefaultActions.value_set_init
    assert [(m.name, m.value) for m in managedattribute.DefaultActions] == [
        ("function_return_default", "fdef"), ("function_set_init", "finit"),
        ("method_return_default", "fdef_method"), ("method_set_init", "finit_method"),
        ("value_return_default", "default"), ("value_set_init", "init"),
    ]
    assert managedattribute.Constants.__qualname__ == "managedattribute.Constants"
    params = list(inspect.signature(managedattribute).parameters)
    assert params == ["fget", "fset", "fdel", "fdef", "fdef_method", "default", "finit", "finit_method", "init",
                      "name", "attr", "type", "gettype", "read_only", "doc"]


# ---- constructor --------------------------------------------------------------------------------

def test_name_only_declaration_state():
    d = managedattribute(name="mtu")
    assert list(vars(d)) == STATE
    assert state(d) == {"get": NS, "set": NS, "del": NS, "def": None, "def_action": None, "__name__": "mtu",
                        "attr": None, "getter_doc": False, "__doc__": None, "type": None, "gettype": None}


def test_decorator_form_takes_name_and_doc():
    def speed(self):
        """Link speed."""
    def bare(self):
        pass
    assert (state(managedattribute(speed))["__doc__"], state(managedattribute(speed))["getter_doc"]) == ("Link speed.", True)
    assert (state(managedattribute(speed, doc="x"))["__doc__"], state(managedattribute(speed, doc="x"))["getter_doc"]) == ("x", False)
    assert (managedattribute(bare).__doc__, state(managedattribute(bare))["getter_doc"]) == (None, False)
    assert managedattribute(speed).__name__ == "speed"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "name argument missing"),
        ({"default": 1, "init": 2}, "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive"),
        ({"fdef": None, "default": 1, "name": "x"}, "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive"),
        ({"fdef": 5, "name": "x"}, "fdef argument not callable"),
        ({"finit_method": "no", "name": "x"}, "finit_method argument not callable"),
        ({"fget": 5, "name": "x"}, "fget argument not callable"),
        ({"fset": 5, "name": "x"}, "fset argument not callable"),
        ({"fdel": 5, "name": "x"}, "fdel argument not callable"),
        ({"read_only": True, "fset": len, "name": "x"}, "read-only attributes cannot have a setter"),
        ({"read_only": True, "fset": 5, "name": "x"}, "read-only attributes cannot have a setter"),
        ({"read_only": True, "fdel": len, "name": "x"}, "read-only attributes cannot have a deleter"),
        ({"read_only": True, "type": int, "name": "x"}, "read-only attributes cannot have a type"),
        ({"name": b"x"}, "name argument not a str"),
        ({"name": type("S", (str,), {})("x")}, "name argument not a str"),
        ({"name": "x", "doc": b"d"}, "doc argument not a str"),
        ({"name": "x", "type": [int]}, "type argument not callable"),
        ({"name": "x", "type": (None, 3)}, "type argument not callable"),
        ({"name": "x", "gettype": 3}, "gettype argument not callable"),
    ],
)
def test_constructor_refusals_in_order(kwargs, message):
    with pytest.raises(TypeError) as info:
        managedattribute(**kwargs)
    assert info.value.args == (message,)


def test_getter_without_name_fails_on_its_missing_name():
    with pytest.raises(AttributeError):
        managedattribute(5)


@pytest.mark.parametrize(
    "kwargs, source, action",
    [
        ({"fdef": None}, None, None),
        ({"default": None}, None, managedattribute.DefaultActions.value_return_default),
        ({"finit": dict}, dict, managedattribute.DefaultActions.function_set_init),
        ({"init": 0}, 0, managedattribute.DefaultActions.value_set_init),
    ],
)
def test_default_kind_selection(kwargs, source, action):
    s = state(managedattribute(name="x", **kwargs))
    assert (s["def"], s["def_action"]) == (source, action)


def test_normalisation_of_accessors_and_transforms():
    ro = managedattribute(name="x", read_only=True, fset=None, fdel=None, gettype=int)
    assert (state(ro)["set"], state(ro)["del"], state(ro)["gettype"]) == (None, None, (int,))
    assert state(managedattribute(name="x", type=int))["type"] == (int,)
    assert state(managedattribute(name="x", type=(None, int)))["type"] == (None, int)
    assert state(managedattribute(name="x", type=()))["type"] == ()
    blank = owner(x={"attr": ""})()
    blank.x = 1
    assert vars(blank) == {"_x": 1}


# ---- reading, writing, deleting -----------------------------------------------------------------

def test_default_kinds_on_read():
    shared = []
    C = owner(
        d={"default": None}, i={"init": shared}, f={"finit": list}, s={"finit": set, "gettype": frozenset},
        fd={"fdef": lambda: "fresh"}, m={"fdef_method": lambda inst: type(inst).__name__},
        fm={"finit_method": lambda inst: [id(inst)]},
    )
    a, b = C(), C()
    assert C.d is vars(C)["d"]
    assert a.d is None and "_d" not in vars(a)
    assert a.i is shared and b.i is shared and vars(a)["_i"] is shared
    assert a.f == [] and a.f is not b.f
    assert a.s == frozenset() and type(vars(a)["_s"]) is set
    assert (a.fd, a.m) == ("fresh", "Owner") and "_fd" not in vars(a) and "_m" not in vars(a)
    assert a.fm == [id(a)] and vars(a)["_fm"] == [id(a)]


def test_access_errors_and_their_texts():
    C = owner(plain={}, ro={"read_only": True, "default": 1}, unreadable={"fget": None},
              t={"type": ()}, g={"gettype": ()}, gd={"gettype": (), "default": 7})
    c = C()
    with pytest.raises(AttributeError) as missing:
        c.plain
    assert missing.value.args == ("plain",)
    assert isinstance(missing.value.__context__, AttributeError)  # the failed read of the slot
    for action, text in [(lambda: setattr(c, "ro", 2), "can't set attribute"),
                         (lambda: delattr(c, "ro"), "can't delete attribute"),
                         (lambda: c.unreadable, "unreadable attribute"),
                         (lambda: setattr(c, "t", 1), "can't set attribute")]:
        with pytest.raises(AttributeError) as info:
            action()
        assert str(info.value) == text
    c._g = 1
    with pytest.raises(AttributeError, match="can't set attribute"):
        c.g
    assert c.gd == 7


def test_refused_values():
    C = owner(t={"type": (None, int)}, g={"gettype": managedattribute.test_isinstance(str)})
    c = C()
    c.t = None
    assert c.t is None
    c.t = "7"
    assert c.t == 7
    with pytest.raises(ValueError) as info:
        c.t = "x"
    assert str(info.value) == "x: Not None. invalid literal for int() with base 10: 'x'."
    assert c.t == 7
    c._g = 5
    with pytest.raises(AttributeError) as refused:
        c.g
    assert refused.value.args == ("g",) and isinstance(refused.value.__context__, ValueError)


def test_delete_twice_names_the_attribute():
    C = owner(x={"default": 3})
    c = C()
    c.x = 1
    del c.x
    assert c.x == 3
    with pytest.raises(AttributeError) as info:
        del c.x
    assert info.value.args == ("x",)


def test_custom_accessors_and_naming_rule():
    def bare(inst):
        raise AttributeError
    def worded(inst):
        raise AttributeError("own text")
    log = []
    C = owner(b={"fget": bare}, w={"fget": worded},
              s={"fget": lambda i: "got", "fset": lambda i, v: log.append(v), "fdel": lambda i: log.append("del")})
    c = C()
    with pytest.raises(AttributeError) as b:
        c.b
    assert b.value.args == ("b",)
    with pytest.raises(AttributeError, match="own text"):
        c.w
    c.s = 5
    del c.s
    assert (c.s, log) == ("got", [5, "del"])


@pytest.mark.parametrize(
    "transforms, value, outcome",
    [
        (None, 5, 5),
        ((), 5, AttributeError("can't set attribute")),
        ((None, int), None, None),
        ((None, int), "3", 3),
        ((None, managedattribute.test_is(1)), 5, ValueError("5: Not None. Not 1.")),
        ((lambda v: (_ for _ in ()).throw(ValueError("")),), 5, ValueError("5: .")),
        ([int, str], "x", "x"),  # any iterable is accepted
    ],
)
def test_transform_chain(transforms, value, outcome):
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as info:
            managedattribute._transform(value, transforms)
        assert str(info.value) == str(outcome)
    else:
        assert managedattribute._transform(value, transforms) == outcome


def test_a_transform_raising_type_error_refuses_the_value():
    class NotASequence(TypeError):
        pass

    def sequence(value):
        if not isinstance(value, (list, tuple)):
            raise NotASequence("no sequence")
        return list(value)

    C = owner(n={"type": len}, alt={"type": (len, str)}, sub={"type": sequence}, g={"gettype": len})
    c = C()
    c.n = [1, 2]
    assert c.n == 2
    with pytest.raises(ValueError) as refused:
        c.n = 5
    assert str(refused.value) == "5: object of type 'int' has no len()."
    assert c.n == 2  # the refused value was not stored
    c.alt = 5  # refused by len, taken by the next alternative
    assert c.alt == "5"
    with pytest.raises(ValueError, match=r"^x: no sequence\.$"):
        c.sub = "x"
    c._g = 5
    with pytest.raises(AttributeError) as unreadable:
        c.g
    assert unreadable.value.args == ("g",) and isinstance(unreadable.value.__context__, ValueError)


def test_refusals_whose_text_empties_the_lists_holding_them_are_all_reported(run_emptying):
    # Code a refusal runs for its text may empty, through gc.get_referrers, the lists holding it: every
    # refusal is still reported, and the process lives on.
    done = run_emptying("""
from quarl.decorator import managedattribute


class Refusal(ValueError):
    def __str__(self):
        empty_lists_holding(self)
        return self.args[0]


def refuse(text):
    def transform(value):
        raise Refusal(text)
    return transform


try:
    managedattribute._transform(5, (refuse("not a"), refuse("not b"), refuse("not c")))
except ValueError as error:
    print(error)
""")
    assert (done.returncode, done.stdout) == (0, "5: not a. not b. not c.\n"), done.stderr[-2000:]


def test_transform_stops_at_other_exceptions():
    def boom(v):
        raise KeyError(v)
    with pytest.raises(KeyError):
        managedattribute._transform(1, (boom, int))


# ---- factories -----------------------------------------------------------------------------------

class Base:
    pass


@pytest.mark.parametrize(
    "factory, argument, accepted, refused, message",
    [
        ("test_is", True, True, 1, "Not True."),
        ("test_is", None, None, 0, "Not None."),
        ("test_in", range(10), 5, 10, "Not in range(0, 10)."),
        ("test_isinstance", int, True, "1", "Not an instance of int."),
        ("test_isinstance", (int,), 1, "1", "Not an instance of int."),
        ("test_isinstance", (int, str), "1", 1.5, "Not an instance of int or str."),
        ("test_isinstance", (int, str, float), 1.5, 1j, "Not an instance of int, str or float."),
        ("test_istype", int, 1, True, "Not of type int."),
        ("test_istype", (int, str), "a", 1.5, "Not of type int or str."),
        ("test_issubclass", Exception, ValueError, int, "Not a subclass of Exception."),
        ("test_issubclass", Exception, ValueError, 5, "Not a subclass of Exception."),
    ],
)
def test_testing_factories(factory, argument, accepted, refused, message):
    transformation = getattr(managedattribute, factory)(argument)
    assert transformation(accepted) is accepted
    assert transformation(value=accepted) is accepted
    with pytest.raises(ValueError) as info:
        transformation(refused)
    assert info.value.args == (message,)
    assert list(inspect.signature(transformation).parameters) == ["value"]


def test_test_in_sees_later_changes_but_keeps_its_message():
    members = [1]
    t = managedattribute.test_in(members)
    members.append(2)
    assert t(2) == 2
    with pytest.raises(ValueError, match=r"^Not in \[1\]\.$"):
        t(3)
    with pytest.raises(TypeError):
        managedattribute.test_in({1})([1])


@pytest.mark.parametrize(
    "factory, argument, error",
    [
        ("test_isinstance", (), ValueError),
        ("test_istype", None, ValueError),
        ("test_issubclass", (), ValueError),
        ("test_isinstance", 5, TypeError),
        ("test_isinstance", type("T", (tuple,), {})((int,)), AttributeError),
        ("test_isinstance", (int, (str,)), AttributeError),
        ("test_set_of", (), ValueError),
        ("test_list_of", (), ValueError),
        ("test_tuple_of", (), ValueError),
        ("test_auto_ref", (), ValueError),
    ],
)
def test_factory_refusals(factory, argument, error):
    with pytest.raises(error) as info:
        getattr(managedattribute, factory)(argument)
    if factory.startswith("test_") and error is ValueError and argument != ():
        assert info.value.args == (argument,)
    if factory in ("test_set_of", "test_list_of", "test_tuple_of", "test_auto_ref"):
        assert str(info.value) == "Empty tuple of transformations."


def test_collection_factories():
    assert managedattribute.test_set_of(int)([1.5, 1, 2.0]) == {1, 2}
    assert managedattribute.test_list_of(int)("123") == [1, 2, 3]
    assert managedattribute.test_tuple_of(int)([]) == ()
    assert managedattribute.test_set_of(None)([None, None]) == {None}
    with pytest.raises(TypeError):
        managedattribute.test_tuple_of(int)(5)
    with pytest.raises(ValueError) as info:
        managedattribute.test_tuple_of(int)(["word"])
    assert str(info.value) == "Not cast to tuple (word: invalid literal for int() with base 10: 'word'.)."
    with pytest.raises(TypeError):
        managedattribute.test_set_of(list)([(1,)])
    source = [1]
    assert managedattribute.test_list_of(int)(source) is not source


def test_weak_references():
    assert managedattribute.test_auto_ref(None) is managedattribute.auto_ref
    for value in (None, 5):
        assert managedattribute.auto_ref(value) is value
    target = Base()
    ref = managedattribute.auto_ref(target)
    assert isinstance(ref, weakref.ReferenceType) and ref() is target
    assert managedattribute.auto_ref(ref) is ref
    chain = managedattribute.test_auto_ref((None, managedattribute.test_isinstance(Base)))
    assert chain(None) is None and chain(target)() is target
    with pytest.raises(ValueError):
        chain(5)

    C = owner(peer={"type": managedattribute.auto_ref, "gettype": managedattribute.auto_unref})
    c = C()
    c.peer = target
    assert c.peer is target and isinstance(vars(c)["_peer"], weakref.ref)
    del target, ref
    gc.collect()
    assert c.peer is None
    assert managedattribute.auto_unref("plain") == "plain"


# ---- copies, decorators, inheritance, abstractness ------------------------------------------------

def test_accessor_decorators_copy():
    class C:
        @managedattribute
        def speed(self):
            """Speed."""
            return self._speed * 2
        speed_default = managedattribute(name="speed_default", default=5)
        kept = speed_default.getter(lambda self: 1)
        cached = managedattribute(name="cached", finit=dict)

        @cached.defaulter
        def cached(self):
            return "computed"

        @speed.setter
        def speed(self, value):
            self._speed = value + 1

    c = C()
    c.speed = 1
    assert c.speed == 4 and C.speed.__doc__ == "Speed."
    assert state(C.kept)["def"] == 5
    assert c.cached == "computed" and "_cached" not in vars(c)
    assert state(C.cached)["def_action"] is managedattribute.DefaultActions.method_return_default
    with pytest.raises(TypeError, match="^setter argument not callable$"):
        C.speed.setter(5)


def test_copy_rules():
    class Sub(managedattribute):
        pass
    ro = managedattribute(name="ro", read_only=True)
    assert type(Sub(name="x").copy()) is Sub
    assert type(copy.copy(Sub(name="x"))) is Sub and copy.copy(ro) is not ro
    C = owner()
    C.ro = ro.copy()
    C.rw = ro.copy(fset=lambda inst, v: setattr(inst, "_rw", v))
    C.renamed = managedattribute(name="a").copy(name="b")
    c = C()
    with pytest.raises(AttributeError, match="can't set attribute"):
        c.ro = 1
    c.rw = 2
    c.renamed = 3
    assert vars(c) == {"_rw": 2, "_b": 3}
    assert managedattribute(name="x", doc="text").copy().__doc__ == "text"
    with pytest.raises(TypeError):
        managedattribute(name="x", default=1).copy(init=2, finit=list)
    with pytest.raises(TypeError):
        managedattribute(name="x").copy(unknown=1)


def test_inherit():
    unreadable = managedattribute(name="x", fget=None)
    assert unreadable._inherit(Obj()) is unreadable

    parent = Obj()
    assert state(managedattribute(name="x", default=5)._inherit(parent))["def"] == 5
    no_default = managedattribute(name="x")._inherit(parent)
    assert state(no_default)["def_action"] is None

    shared = managedattribute(name="x", finit=list)
    copied = shared._inherit(parent)
    assert state(copied)["def"] is vars(parent)["_x"]

    parent._x = 9
    child = Obj()
    assert managedattribute(name="x", default=1)._inherit(parent).__get__(child) == 9
    child._x = 2
    assert managedattribute(name="x")._inherit(parent).__get__(child) == 2


def test_isabstractmethod():
    @abc.abstractmethod
    def abstract(self):
        pass
    marked_value = type("V", (), {"__isabstractmethod__": True})()
    assert managedattribute(abstract).__isabstractmethod__ is True
    assert managedattribute(name="x", fdef_method=abstract).__isabstractmethod__ is True
    assert managedattribute(name="x", default=marked_value).__isabstractmethod__ is False
    assert managedattribute(name="x").__isabstractmethod__ is False

    class Interface(abc.ABC):
        speed = managedattribute(abstract)
    with pytest.raises(TypeError):
        Interface()


def test_subclass_overrides_default_accessors():
    class Logged(managedattribute):
        def _default_getter(self, inst):
            return ("logged", super()._default_getter(inst))
    C = type("C", (), {"x": Logged(name="x", default=1)})
    assert C().x == ("logged", 1)


def test_instances_of_owning_classes_pickle():
    c = Configured()
    c.mtu = 9000
    assert pickle.loads(pickle.dumps(c)).mtu == 9000


class Configured:
    mtu = managedattribute(name="mtu", default=1500, type=int)


# ---- mixedmethod ------------------------------------------------------------------------------------

def test_mixedmethod():
    class C:
        @mixedmethod
        def who(inst, cls, *args, **kwargs):
            """Tell who called."""
            return inst, cls, args, kwargs

    class D(C):
        pass

    d = D()
    assert C.who(1, k=2) == (None, C, (1,), {"k": 2})
    assert d.who() == (d, D, (), {})
    assert vars(C)["who"].__doc__ == "Tell who called."
    assert d.who is not d.who
    d.who = "hidden"
    assert d.who == "hidden" and D().who()[0] is not None
    with pytest.raises(TypeError):
        vars(C)["who"].__get__(d)


@pytest.mark.parametrize("flag, expected", [(True, True), ("yes", True), (None, False)])
def test_mixedmethod_abstractness(flag, expected):
    def f(inst, cls):
        pass
    if flag is not None:
        f.__isabstractmethod__ = flag
    assert mixedmethod(f).__isabstractmethod__ is expected


def test_declaration_is_read_afresh_from_the_descriptor_dict():
    # Reads of many descriptors in turn, then changes made straight in a descriptor's dict:
    # every access must see the dict as it is now.
    classes = [owner(x={"default": i}) for i in range(2000)]
    assert [C().x for C in classes] == list(range(2000))
    C = classes[7]
    c = C()
    c.x = 5
    vars(C.x)["_managedattribute__gettype"] = (str,)
    assert c.x == "5"
    vars(C.x)["_managedattribute__attr"] = "other"
    c.other = 6
    assert c.x == "6"
    del vars(C.x)["_managedattribute__gettype"]
    with pytest.raises(AttributeError, match="_managedattribute__gettype"):
        c.x
    del classes, C, c
    gc.collect()
    assert [owner(y={"default": i})().y for i in range(100)] == list(range(100))


class OwnReader(managedattribute):
    """A subclass that reads through its own default getter."""

    def _default_getter(self, inst):
        return super()._default_getter(inst)


class DictSubclass(dict):
    pass


def write_then_read(o):
    o.x = 5
    return o.x


# How a declaration may change after use, and what the next access of o.x then gives.  The old field is
# held by the descriptor's dict alone, so a read that still used it would read freed memory.
@pytest.mark.parametrize(
    "change, access, outcome",
    [
        (lambda d, o: setattr(d, "_managedattribute__def", "new"), None, "new"),
        (lambda d, o: object.__setattr__(d, "_managedattribute__def", "new"), None, "new"),
        (lambda d, o: vars(d).update(_managedattribute__def="new"), None, "new"),
        (lambda d, o: setattr(d, "__dict__", dict(vars(d), _managedattribute__def="new")), None, "new"),
        (lambda d, o: setattr(d, "__dict__", DictSubclass(vars(d), _managedattribute__def="new")), None, "new"),
        (lambda d, o: delattr(d, "_managedattribute__def"), None, AttributeError("_managedattribute__def")),
        (lambda d, o: setattr(d, "_managedattribute__get", lambda inst: "got"), None, "got"),
        (lambda d, o: (setattr(d, "_managedattribute__attr", "_other"), setattr(o, "_other", "elsewhere")),
         None, "elsewhere"),
        (lambda d, o: setattr(d, "_managedattribute__attr", 7), None, TypeError("attribute name must be string")),
        (lambda d, o: setattr(d, "_managedattribute__type", (str,)), write_then_read, "5"),
        (lambda d, o: setattr(d, "_managedattribute__set", None), write_then_read,
         AttributeError("can't set attribute")),
    ],
    ids=["setattr", "object.__setattr__", "dict item", "new dict", "new dict subclass", "delattr", "getter", "storage slot",
         "storage slot no text", "set transform", "setter"],
)
@pytest.mark.parametrize("kind", [managedattribute, OwnReader])
def test_a_changed_declaration_is_seen_by_the_next_access(kind, change, access, outcome):
    Owner = type("Owner", (), {"x": kind(name="x", default=[0] * 3000, type=(int,))})
    o = Owner()
    assert o.x == [0] * 3000
    change(vars(Owner)["x"], o)
    gc.collect()
    others = [list(range(5000)) for _ in range(50)]  # reuse what the change freed
    access = access or (lambda o: o.x)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=str(outcome)):
            access(o)
    else:
        assert access(o) == outcome
    del others


GETTYPE = "_managedattribute__gettype"


class Colliding:
    """A key of a descriptor's dict that the lookup of the get transforms compares with, first."""

    effect = None

    def __hash__(self):
        return hash(GETTYPE)

    def __eq__(self, other):
        effect, self.effect = self.effect, None
        if effect:
            effect()
        return False


class SameText(str):
    """The field's own key, as a str subclass whose comparison runs code."""

    __hash__ = str.__hash__
    effect = None

    def __eq__(self, other):
        effect, self.effect = self.effect, None
        if effect:
            effect()
        return str.__eq__(self, other)


def with_colliding_key(d, effect):
    ns = vars(d)
    gettype = ns.pop(GETTYPE)
    key = Colliding()
    ns[key] = None  # takes the place the lookup probes first
    ns[GETTYPE] = gettype
    key.effect = effect


def with_same_text_key(d, effect):
    ns = vars(d)
    key = SameText(GETTYPE)
    ns[key] = ns.pop(GETTYPE)
    key.effect = effect


class Boom(Exception):
    pass


def boom():
    raise Boom("from a key's __eq__")


# A key whose comparison runs while a read looks up the get transforms, after the default was read.  A
# change it makes is heard by the next read; the read under way keeps the default it took (held by the
# instance it was stored in), and an error it raises ends the read.
@pytest.mark.parametrize("add_key", [with_colliding_key, with_same_text_key], ids=["colliding", "str subclass"])
@pytest.mark.parametrize("kind", [managedattribute, OwnReader])
def test_a_declaration_changed_while_it_is_read(kind, add_key):
    Owner = type("Owner", (), {"x": kind(name="x", init=[0] * 3000)})
    d = vars(Owner)["x"]
    add_key(d, lambda: vars(d).update(_managedattribute__def="new"))
    o = Owner()
    assert o.x == [0] * 3000
    gc.collect()
    others = [list(range(5000)) for _ in range(50)]  # reuse what the change freed
    assert o.x == [0] * 3000 and Owner().x == "new"
    add_key(d, boom)
    with pytest.raises(Boom):
        Owner().x
    del others


def test_names_seen_long_ago_are_let_go():
    # The storage slot names of names that are no longer declared are not kept for good, and a declaration
    # still in use keeps its storage slot while they go.
    gone, kept = "".join(["a_name", "_of_its_own"]), "".join(["another", "_name"])
    held = sys.getrefcount(gone)
    assert type("Owner", (), {"x": managedattribute(name=gone, default=1)})().x == 1
    C = type("Owner", (), {"y": managedattribute(name=kept, default=1)})
    c = C()
    assert c.y == 1
    o = Obj()
    for i in range(20_000):
        managedattribute(name=f"name_{i}", default=i).__get__(o)
    gc.collect()
    others = ["".join(["_x", str(i)]) for i in range(1000)]  # reuse what was freed
    assert sys.getrefcount(gone) == held
    c.y = 6
    assert vars(c) == {"_" + kept: 6} and c.y == 6 and C().y == 1
    del others


def test_a_declaration_in_use_keeps_its_storage_slot_while_the_slot_names_go():
    # One descriptor renamed and read again and again fills the cache of storage slot names until it is
    # emptied.  A declaration read before and unchanged since holds its slot name from there, and only
    # there (it was never written): it must not read that name once the cache let it go.
    kept = "".join(["kept", "_name"])
    C = type("Owner", (), {"y": managedattribute(name=kept, default=1)})
    assert C().y == 1
    renamed, o = managedattribute(name="renamed", default=2), Obj()
    for i in range(5000):
        vars(renamed)["__name__"] = f"renamed_{i}"
        assert renamed.__get__(o) == 2
    c = C()
    # Many attributes named by texts of the slot name's size: their lookups push the slot name out of the
    # interpreter's own caches, and one of them takes the memory it held.
    for i in range(20000):
        setattr(c, f"_k{i:08}", "wrong")
    assert c.y == 1


TYPE_VERSION_OFFSET = 48 * ctypes.sizeof(ctypes.c_void_p)  # tp_version_tag in a type object


def type_version(cls):
    return ctypes.c_uint.from_address(id(cls) + TYPE_VERSION_OFFSET).value


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="the numbering of type versions restarts only on 3.10")
def test_marker_is_not_taken_from_a_reused_type_version(monkeypatch):
    C = owner(x={"default": 1}, y={"default": 2})
    sys._clear_type_cache()
    for _ in range(200):  # a version number the loop below reaches again after the next clearing
        type("Probe", (), {"probe": 1}).probe
    assert C().x == 1
    used = type_version(managedattribute)
    sys._clear_type_cache()  # every type loses its version; numbering starts again from 1
    replacement = object()
    monkeypatch.setattr(managedattribute, "not_specified", replacement)
    for _ in range(used):
        if type_version(managedattribute) >= used:
            break
        managedattribute.not_specified = replacement  # a changed class has no version
        managedattribute.not_specified  # until a lookup gives it the next number
    assert type_version(managedattribute) == used
    vars(C)["y"]._managedattribute__get = replacement
    assert C().y == 2
    with pytest.raises(TypeError, match="not callable"):  # the old marker is now an ordinary getter
        C().x


def test_marker_is_the_class_attribute_as_it_is_now(monkeypatch):
    C = owner(x={"default": 1})
    c = C()
    assert c.x == 1
    replacement = object()
    monkeypatch.setattr(managedattribute, "not_specified", replacement)
    # The old marker is now an ordinary (uncallable) getter; the new one selects the default getter.
    with pytest.raises(TypeError, match="not callable"):
        c.x
    vars(C.x)["_managedattribute__get"] = replacement
    assert c.x == 1
    monkeypatch.undo()
    with pytest.raises(TypeError, match="not callable"):
        c.x

"""managedattribute with generated transform chains: a value stored through the attribute reads back as
the first transform that accepts it gives it, and a value no transform accepts is refused with every
refusal in the message."""
from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.decorator import managedattribute


def refusing(text):
    def refuse(value):
        raise ValueError(text)
    return refuse


transforms = st.sampled_from([
    None, int, str, float, managedattribute.test_istype(int), managedattribute.test_in(range(5)),
    managedattribute.test_isinstance((int, str)), managedattribute.test_list_of(int),
    managedattribute.test_tuple_of((None, str)), managedattribute.test_is(True),
]) | st.text(st.characters(blacklist_categories=()), max_size=8).map(refusing)  # NUL, lone surrogates...
values = (st.none() | st.booleans() | st.integers(-10, 10) | st.text(max_size=4)
          | st.lists(st.integers(0, 3), max_size=3))


def expected_outcome(value, chain):
    """What storing `value` through `chain` must give: ("value", v) or ("refused", message)."""
    refusals = []
    for transform in chain:
        if transform is None:
            if value is None:
                return "value", None
            refusals.append("Not None")
            continue
        try:
            return "value", transform(value)
        except (ValueError, TypeError) as exc:
            refusals.append(str(exc))
    text = " ".join(r if r.endswith(".") else r + "." for r in refusals)
    return "refused", "{}: {}".format(format(value), text)


@settings(max_examples=300, deadline=None)
@given(st.lists(transforms, min_size=1, max_size=4), values)
def test_a_stored_value_reads_back_as_the_transforms_give_it(chain, value):
    class Owner:
        x = managedattribute(name="x", type=tuple(chain))

    owner = Owner()
    kind, outcome = expected_outcome(value, chain)
    try:
        owner.x = value
    except ValueError as refused:
        assert (kind, str(refused)) == ("refused", outcome)
    else:
        assert kind == "value" and owner.x == outcome and type(owner.x) is type(outcome)


# ---- declarations changed between accesses ------------------------------------------------------------

class OddKey:
    """A key that is no str: a dict holding one is read field by field, as the attribute protocol reads it."""


def expected_read(descriptor, obj):
    """A read of the attribute, worked out from the descriptor's dict as it is now."""
    ns = vars(descriptor)
    slot = ns["_managedattribute__attr"] or "_" + ns["__name__"]
    if slot not in vars(obj):
        return ns["_managedattribute__def"]
    value, gettype = vars(obj)[slot], ns["_managedattribute__gettype"]
    return value if gettype is None else gettype[0](value)


def read_many_names(count=5000):
    obj = type("Other", (), {})()
    for i in range(count):
        managedattribute(name=f"passing_{i}", default=i).__get__(obj)


ATTRIBUTES = ["a", "b", "c"]
which = st.sampled_from(ATTRIBUTES)
field_changes = st.one_of(
    st.tuples(st.just("_managedattribute__def"), st.integers(-3, 3)),
    st.tuples(st.just("_managedattribute__attr"), st.sampled_from([None, "", "_p", "_q"])),
    st.tuples(st.just("_managedattribute__gettype"), st.sampled_from([None, (str,), (abs,)])),
    st.tuples(st.just("__name__"), st.sampled_from(["x", "y", "w"])),
)
operations = st.lists(st.one_of(
    st.tuples(st.just("read"), which),
    st.tuples(st.just("write"), which, st.integers(-3, 3)),
    st.tuples(st.just("change"), which, field_changes),
    st.tuples(st.just("odd key"), which),
    st.tuples(st.just("new dict"), which),
    st.tuples(st.just("many names")),
), max_size=25)


@settings(max_examples=150, deadline=None)
@given(operations)
def test_every_read_sees_the_declaration_as_it_is_now(program):
    Owner = type("Owner", (), {name: managedattribute(name=name, default=0) for name in ATTRIBUTES})
    obj = Owner()
    for op, *args in program:
        descriptor = vars(Owner)[args[0]] if args else None
        if op == "write":
            setattr(obj, args[0], args[1])
        elif op == "change":
            field, value = args[1]
            vars(descriptor)[field] = value
        elif op == "odd key":
            key = next((k for k in vars(descriptor) if isinstance(k, OddKey)), None)
            if key is None:
                vars(descriptor)[OddKey()] = None
            else:
                del vars(descriptor)[key]
        elif op == "new dict":
            descriptor.__dict__ = dict(vars(descriptor))
        elif op == "many names":
            read_many_names()
        for name in ATTRIBUTES:
            assert getattr(obj, name) == expected_read(vars(Owner)[name], obj)

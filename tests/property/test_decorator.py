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

"""Sift over generated nested dictionaries: its entries rebuild the dictionary, a containment filter keeps
exactly the entries that hold the value, and any query text gives an answer or an ordinary exception."""
from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.utils import Sift

keys = st.sampled_from(["a", "b", "up", "mtu", "Ethernet1"]) | st.integers(0, 3)
leaves = st.sampled_from(["up", "down", "a", 1, 2, 1500, None, True])
trees = st.recursive(
    leaves,
    lambda kids: st.dictionaries(keys, kids, min_size=1, max_size=3) | st.lists(kids, min_size=1, max_size=3),
    max_leaves=15,
)
dicts = st.dictionaries(keys, trees, max_size=4)


@settings(max_examples=150, deadline=None)
@given(dicts)
def test_the_entries_rebuild_the_dictionary(d):
    assert Sift(d).reconstruct() == d


@settings(max_examples=150, deadline=None)
@given(dicts, keys | leaves)
def test_contains_keeps_exactly_the_entries_that_hold_the_value(d, value):
    source = Sift(d)
    kept = source.contains(value)
    expected = [entry for entry in source if value in entry.path or entry.value == value]
    assert list(kept) == expected


query_text = st.text(st.sampled_from("contains get_values raw()[]'\";.,=0123 abxyz_\\"), max_size=40)


@settings(max_examples=200, deadline=None)
@given(query_text)
def test_any_query_text_is_answered_or_refused_with_an_ordinary_exception(text):
    assert Sift.query_validator(text) in (True, False)
    try:
        Sift.str_to_sift_query({"a": {"b": "up"}, "x": [1, 2]}, text)
    except Exception:
        pass

"""Sift over generated nested dictionaries: its entries rebuild the dictionary, a containment filter keeps
exactly the entries that hold the value, and any query text gives an answer or an ordinary exception (a
fair share of generated queries are answered, and only well-formed ones)."""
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


OUTPUT = {"a": {"b": "up", "c": [1, 2]}, "x": [{"y": 5}, {"y": 7}]}
# Steps: calls of the filters and of value retrieval with arguments they take (most of these answer),
# calls of any name with any literal, and loose text.
texts = st.sampled_from(["'a'", "'b'", "'up'", "'y'", "'c'", "'x'", "'u.*'", "1", "5"])
filters = (st.builds("contains({})".format, texts) | st.builds("not_contains({})".format, texts)
           | st.builds("contains({}, regex=True)".format, texts)
           | st.builds("contains_key_value({}, {})".format, texts, texts)
           | st.builds("value_operator({}, {}, {})".format, texts, st.sampled_from(["'>'", "'<='", "'=='"]),
                       st.sampled_from(["0", "5", "'6'"])))
ends = (st.builds("get_values({})".format, texts) | st.builds("get_values({}, index=0)".format, texts)
        | st.builds("raw({})".format, st.sampled_from(["'[a][b]'", "'[a][c][1]'", "'[x]'", "'[z]'"])))
calls = st.builds("{}({})".format, st.sampled_from(["contains", "raw", "_subdict", "reconstruct", "nothing"]),
                  st.sampled_from(["x", "'unclosed", "[1, 2]", "None, 1", "1, 2, 3, 4, 5, 6"]))
loose = st.text(st.sampled_from("contains get_values raw()[]'\";.,=0123 abxyz_\\"), max_size=12)
chains = st.tuples(st.lists(filters, max_size=2), ends | filters).map(lambda chain: chain[0] + [chain[1]])
queries = st.tuples(chains | st.lists(filters | calls | loose, min_size=1, max_size=3), st.sampled_from([".", ";"])).map(
    lambda parts: parts[1].join(parts[0]))

answered = []


@settings(max_examples=300, deadline=None)
@given(queries)
def answer_or_refuse(text):
    valid = Sift.query_validator(text)
    assert valid in (True, False)
    try:
        result = Sift.str_to_sift_query(OUTPUT, text)
    except SystemError:  # an error left pending by the C++ code: never an answer
        raise
    except Exception:
        answered.append(False)
        return
    answered.append(True)
    assert valid, text  # a query that is answered is well formed
    assert not isinstance(result, Sift)


def test_any_query_text_is_answered_or_refused_with_an_ordinary_exception():
    answered.clear()
    answer_or_refuse()
    assert sum(answered) >= len(answered) // 5, "too few generated queries are answered: %d of %d" % (
        sum(answered), len(answered))

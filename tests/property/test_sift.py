"""Sift over generated nested dictionaries: its entries rebuild the dictionary, a containment filter keeps
exactly the entries that hold the value, any query text gives an answer or an ordinary exception (a fair
share of generated queries are answered, and only well-formed ones), and a chain of filters answers on a
filter's result as on a Sift of the dictionary that result rebuilds."""
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from kavex.datastructures.listdict import Entry, IndexMarker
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


# Chains of filters over structures with lists: lists of records (each holding a list under "v"), and lists
# and dictionaries nested in one another at random.  A filter that drops some elements of a list, followed by
# a step that walks down to a list (the list rule, get_values), must read the list's elements at their
# places among the kept ones.
class Step:
    """One call of a chain, shown as it is written."""

    def __init__(self, name, *args, **kwargs):
        self.name, self.args, self.kwargs = name, args, kwargs

    def __call__(self, s):
        return getattr(s, self.name)(*self.args, **self.kwargs)

    def __repr__(self):
        return "%s(%s)" % (self.name, ", ".join([repr(a) for a in self.args] +
                                                ["%s=%r" % item for item in self.kwargs.items()]))


list_keys = st.sampled_from(["a", "v", 1])
list_leaves = st.sampled_from([1, 2, 3, "up"])
leaf_lists = st.lists(list_leaves, min_size=1, max_size=2)
records = st.fixed_dictionaries({"v": leaf_lists}, optional={"a": list_leaves | leaf_lists, 1: list_leaves})
list_trees = st.lists(records, min_size=2, max_size=4) | st.recursive(
    list_leaves,
    lambda kids: st.dictionaries(list_keys, kids, min_size=1, max_size=3) | st.lists(kids, min_size=1, max_size=4),
    max_leaves=12,
)
list_dicts = st.dictionaries(list_keys, list_trees, min_size=1, max_size=3)
values = list_keys | list_leaves | leaf_lists
steps = st.one_of(
    st.builds(Step, st.sampled_from(["contains", "not_contains"]), values),
    st.builds(Step, st.sampled_from(["contains_key_value", "not_contains_key_value"]), list_keys, values),
)
# Steps that drop some elements of a list more often than all or none.
thinning = st.builds(Step, st.sampled_from(["contains", "contains", "not_contains"]), list_leaves) | st.builds(
    Step, st.just("contains_key_value"), list_keys, list_leaves)
# Steps that walk down to a list of the rebuilt dictionary.
walks = st.one_of(
    st.builds(Step, st.just("get_values"), list_keys),
    st.builds(Step, st.just("get_values"), list_keys, st.just(0)),
    st.builds(Step, st.just("contains"), leaf_lists),
    st.builds(Step, st.just("contains_key_value"), list_keys, leaf_lists),
)
widenings = st.builds(Step, st.sampled_from(["contains", "not_contains"]), values, level=st.sampled_from([1, 2, 3, -1]))
last_steps = walks | steps | widenings | st.builds(Step, st.just("value_operator"), list_keys, st.just(">"),
                                                  st.integers(0, 3))


def read(d):
    """Sift(d) whose entry list has been read, so that the entry-by-entry filters answer."""
    s = Sift(d)
    len(s.paths)
    return s


def answer(call):
    """What a call answers: a Sift by the dictionary it rebuilds (its entries' markers keep the positions of
    the structure they came from, which a Sift of the rebuilt dictionary numbers anew)."""
    try:
        result = call()
    except Exception as e:
        return ("error", type(e), str(e))
    return ("sift", result.reconstruct()) if isinstance(result, Sift) else ("value", result)


def level_keys_are_keys(s, widening):
    """Whether no match of a widening takes a list-position marker as its level key."""
    value, = widening.args
    level = widening.kwargs["level"]
    matches = s.contains(value) if widening.name == "contains" else s.not_contains(value)
    return not any(isinstance((m.path[:level] or m.path)[-1], IndexMarker) for m in matches)


@pytest.mark.parametrize("make", [Sift, read], ids=["native", "entry by entry"])
@settings(max_examples=300, deadline=None)
@given(d=list_dicts, first=thinning, rest=st.lists(steps, max_size=1), last=last_steps)
def test_a_chain_on_a_filtered_sift_answers_as_on_a_sift_of_its_rebuilt_dictionary(make, d, first, rest, last):
    filtered = first(make(d))
    rebuilt = make(filtered.reconstruct())
    for step in rest:
        filtered, rebuilt = step(filtered), step(rebuilt)
    if "level" in last.kwargs:  # widening reorders entries, so it can only end a chain
        assume(level_keys_are_keys(filtered, last))
    for step in [last] + [Step("get_values", key) for key in ("a", "v", 1)]:
        assert answer(lambda: step(filtered)) == answer(lambda: step(rebuilt)), step


# Widening by level, against its definition entry by entry: for each match in turn, every candidate (every
# entry, or the matches when negated) that holds, or lacks, the match's level key, unless an equal entry is
# kept already.  Level keys are list positions, texts that are patterns of their own (dotted, escaped,
# grouped, broken), numbers equal across their types, and a key of a class of its own; leaves add empty
# containers and texts with a line break where a pattern has a wildcard.
class Loose:
    """A key equal to the text "a" by its own code."""

    def __eq__(self, other):
        return other == "a" or isinstance(other, Loose)

    def __hash__(self):
        return hash("a")

    def __repr__(self):
        return "Loose()"


def reference_widening(s, value, sense, level, regex):
    matches = [e for e in s if s._contains(value, e, sense, regex)]
    widened = []
    for match in matches:
        key = (match.path[:level] or match.path)[-1]
        for candidate in (list(s) if sense else matches):
            if s._contains(key, candidate, sense, regex) and candidate not in widened:
                widened.append(candidate)
    return widened


level_texts = ["a", "ab", "a.b", "a\nb", "a\\.b", "(a)b", "a|b", "b(", "10.1", "10a1", "1", "IndexMarker0", "up"]
level_keys = st.sampled_from(level_texts) | st.sampled_from([1, 1.0, True, 2, None, Loose()])
level_leaves = st.sampled_from(level_texts + [1, 2.0, False, None, (), "a", "up"]) | st.builds(list) | st.builds(dict)
level_trees = st.recursive(
    level_leaves,
    lambda kids: st.dictionaries(level_keys, kids, min_size=1, max_size=3) | st.lists(kids, min_size=1, max_size=3),
    max_leaves=14,
)
level_dicts = st.dictionaries(level_keys, level_trees, min_size=1, max_size=3)
searched = st.sampled_from(level_texts + [1, "a.*", ".*b", "1.*", "up|a", "[0-9]+", "IndexMarker.*"])


@settings(max_examples=300, deadline=None)
@given(d=level_dicts, value=searched, sense=st.booleans(), regex=st.booleans(),
       level=st.sampled_from([1, 2, 3, -1, -2, 10]), repeated=st.integers(0, 2))
def test_widening_by_level_keeps_what_its_definition_keeps(d, value, sense, regex, level, repeated):
    s = Sift(d)
    # Entries equal to some already there (not the same objects), as a list changed by hand may hold; without
    # them the entry list has not been read, and the widening answers from the flattened structure.
    if repeated:
        s.paths.extend(Entry(entry.path, entry.value) for entry in list(s)[:repeated])
    widen = s.contains if sense else s.not_contains
    assert entries_or_error(lambda: widen(value, regex=regex, level=level)) == entries_or_error(
        lambda: reference_widening(s, value, sense, level, regex))


def entries_or_error(call):
    try:
        return ("entries", list(call()))
    except Exception as e:
        return ("error", type(e), str(e))

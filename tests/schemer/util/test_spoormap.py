"""SpoorMap: a dict whose reads record the key paths of the leaves read."""
import copy
import json
import pickle

import pytest

from quarl.schemer.util.spoormap import SpoorMap


@pytest.fixture(autouse=True)
def record(monkeypatch):
    """An empty usage record with one set under the name "n"."""
    tracer = {"n": set()}
    monkeypatch.setattr(SpoorMap, "tracer", tracer)
    return tracer["n"]


def test_nested_levels_record_leaf_reads_only(record):
    m = SpoorMap.convert({"a": {"aa": "xxx"}}, "n")
    assert isinstance(m, dict) and isinstance(m["a"], SpoorMap)
    assert m.key_map == {"a": ("a",)} and m["a"].key_map == {"aa": ("a", "aa")}
    assert m.dictname == m["a"].dictname == "n"
    assert record == set()  # reaching a nested level is not a use
    assert m["a"]["aa"] == "xxx"
    assert m["a"]["aa"] == "xxx"
    assert record == {("a", "aa")}
    assert m.get("a") is m["a"] and record == {("a", "aa")}


@pytest.mark.parametrize("read, expected", [
    (lambda m: list(m.keys()), {("a",), ("b",)}),
    (lambda m: list(m.values()), {("a",), ("b",)}),
    (lambda m: list(m["a"].items()), {("a", "aa")}),
    (lambda m: (list(m), "a" in m, len(m), m == {"a": {"aa": 1}, "b": 2}, str(m)), set()),
    (lambda m: m.setdefault("b", 0), set()),
    (lambda m: m.pop("a"), {("a",)}),
    (lambda m: m.get("b"), {("b",)}),
    (lambda m: m.get("zz"), set()),
])
def test_what_each_read_records(record, read, expected):
    read(SpoorMap.convert({"a": {"aa": 1}, "b": 2}, "n"))
    assert record == expected


def test_views_record_when_called_not_when_iterated(record):
    m = SpoorMap.convert({"a": 1}, "n")
    view = m.items()
    assert record == {("a",)}
    record.clear()
    assert list(view) == [("a", 1)]
    assert record == set()


def test_subclass_keys_takes_part_in_values_and_items(record):
    seen = []

    class Watched(SpoorMap):
        def keys(self):
            seen.append("keys")
            return super().keys()

    m = Watched({"a": 1})
    m.key_map, m.dictname = {"a": ("a",)}, "n"
    m.values()
    m.items()
    assert m["a"] == 1
    assert seen == ["keys", "keys"] and record == {("a",)}


def test_lists_keep_the_input_objects_and_are_not_traced(record):
    inner = {"x": 1}
    data = {"l": [inner], 1: {2: "x"}, ("t", 1): {"u": 0}}
    m = SpoorMap.convert(data, "n")
    assert m["l"] is data["l"] and m["l"][0] is inner
    assert m["l"][0]["x"] == 1
    assert m[1][2] == "x" and m[("t", 1)]["u"] == 0
    assert record == {("l",), (1, 2), (("t", 1), "u")}
    assert data == {"l": [inner], 1: {2: "x"}, ("t", 1): {"u": 0}}


def test_parent_key_starts_the_paths_and_is_not_changed(record):
    parent = ["top"]
    m = SpoorMap.convert({"a": {"b": 1}}, "n", parent_key=parent)
    assert m["a"].key_map == {"b": ("top", "a", "b")}
    assert parent == ["top"]


def test_empty_dict_converts_and_records_nothing(monkeypatch):
    monkeypatch.setattr(SpoorMap, "tracer", {})  # no entry: a level without keys touches no record
    m = SpoorMap.convert({}, "n")
    assert m == {} and m.dictname == "n"
    assert list(m.keys()) == []


@pytest.mark.parametrize("duplicate", [
    lambda m: SpoorMap.convert(m, "n"),
    lambda m: m.copy(),
    lambda m: copy.copy(m),
    lambda m: copy.deepcopy(m),
    lambda m: pickle.loads(pickle.dumps(m)),
])
def test_copies_record_nothing_and_keep_the_paths(record, duplicate):
    m = SpoorMap.convert({"a": {"aa": [1]}, "b": 2}, "n")
    dup = duplicate(m)
    assert record == set()
    assert type(dup) is SpoorMap and dup == m
    assert dup.key_map == m.key_map and dup["a"].key_map == m["a"].key_map
    assert dup.dictname == dup["a"].dictname == "n"
    assert dup["a"]["aa"] == [1]
    assert record == {("a", "aa")}


def test_copy_shares_leaves_and_rebuilds_levels():
    m = SpoorMap.convert({"a": {"aa": [1]}}, "n")
    dup = m.copy()
    assert dup["a"] is not m["a"] and dup["a"]["aa"] is m["a"]["aa"]


def test_pop_records_then_removes_and_keeps_the_path(record):
    m = SpoorMap.convert({"k": {"x": 1}, "v": 2}, "n")
    assert m.pop("k") == {"x": 1}
    assert record == {("k",)} and m.key_map["k"] == ("k",)
    with pytest.raises(KeyError):
        m.pop("k")
    assert m.pop("k", None) is None
    assert m.pop("v", 0) == 2
    assert record == {("k",), ("v",)}
    with pytest.raises(TypeError):
        m.pop("v", 1, 2)


def test_get_and_pop_take_a_default_like_dict(record):
    m = SpoorMap.convert({"a": 1}, "n")
    assert m.get("zz", "dflt") == "dflt" and m.get("zz") is None
    assert m.pop("zz", "dflt") == "dflt"
    assert record == set()


def test_entries_added_after_conversion_read_without_recording(record):
    m = SpoorMap.convert({"a": 1}, "n")
    m["_exclude"] = ["a"]
    assert m["_exclude"] == ["a"] and m.get("_exclude") == ["a"]
    assert json.loads(json.dumps(m)) == {"a": 1, "_exclude": ["a"]}
    assert record == {("a",)}


def test_missing_record_entry_fails_on_the_first_leaf_read(monkeypatch):
    monkeypatch.setattr(SpoorMap, "tracer", {})
    m = SpoorMap.convert({"a": {"b": 1}}, "lost")
    assert isinstance(m["a"], SpoorMap)
    with pytest.raises(KeyError, match="lost"):
        m["a"]["b"]
    with pytest.raises(KeyError):
        m["missing"]


def test_constructor_is_dicts_and_its_maps_have_no_paths():
    m = SpoorMap([("a", 1)], b=2)
    assert m == {"a": 1, "b": 2} and m.key_map == {} and m.dictname is None
    with pytest.raises(KeyError):
        m["a"]  # no record under the name None


def test_convert_errors():
    with pytest.raises(AttributeError):
        SpoorMap.convert([1], "n")
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        SpoorMap.convert(looped, "n")


def test_keys_whose_hash_takes_a_key_out_records_the_keys_it_read(run_emptying):
    # A key's hash, run while keys() records the keys, may take the key out of the map and empty the lists
    # holding it, freeing it: keys() records what it had read, and the process lives on.
    done = run_emptying("""
from quarl.schemer.util.spoormap import SpoorMap

SpoorMap.tracer = {"n": set()}


class Key:
    \"\"\"Keys that hash alike; the armed one, hashed, takes itself out of the map and empties the lists
    holding it.\"\"\"

    armed = None

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        if Key.armed is self:
            Key.armed = None
            del m[self]
            del m.key_map[self]
            empty_lists_holding(self)
        return 1

    def __repr__(self):
        return self.name


m = SpoorMap.convert({Key("a"): 1, Key("b"): 2}, "n")
Key.armed = next(iter(m))
print(list(m.keys()), SpoorMap.tracer["n"])
""")
    assert (done.returncode, done.stdout) == (0, "[b] {(b,)}\n"), done.stderr[-2000:]

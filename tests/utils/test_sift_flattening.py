"""Sift(d) of a plain structure flattens it natively: its entry list holds exactly ListDict(d)'s entries once
read, and the filters over it give what the entry-by-entry filters give."""
import copy
import gc
import os
import pickle
import random
import subprocess
import sys
import textwrap
import weakref
from collections import OrderedDict

import pytest

from kavex.datastructures.listdict import Entry, IndexMarker, ListDict
from quarl.utils import Sift
from quarl.utils import sift as sift_module


class Loose:
    """A key or leaf of a class of its own, equal to the text "a" as well as to its like."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return other == "a" or (isinstance(other, Loose) and other.n == self.n)

    def __hash__(self):
        return hash("a")

    def __repr__(self):
        return "Loose(%r)" % self.n


# Markers as keys or leaves are list positions to the entry-by-entry filters, whatever holds them.
KEYS = ["a", "b", "state", "idle", "up", 1, 2, 0, True, 2.5, None, (1, 2), "10.1", Loose(1), IndexMarker(0)]
LEAVES = ["a", "idle", "up", "state", 0, 1, 7, 1500, "1500", "12", 2.5, True, False, None, [], {}, (1, 2), "a.b",
          Loose(2), frozenset({1}), IndexMarker(1)]
PATTERNS = ["a", "a.*", ".*", "1.*", "st.*", "(", "[0-9]+", "True", "None", "Index.*"]
LEVELS = [1, 2, 3, -1, -2, 10, -10, True, 2**70]
# Few keys and leaves, so that a path often holds one text or number twice (and leaves equal to its keys).
FEW_KEYS = ["a", "b", 1, True, 2.0]
FEW_LEAVES = ["a", "b", 1, 2, 1.0, [], True]


def structure(rng, depth=0, keys=KEYS, leaves=LEAVES):
    if depth >= 4 or rng.random() < 0.2 * depth:
        return rng.choice(leaves)
    if rng.random() < 0.3:
        return [structure(rng, depth + 1, keys, leaves) for _ in range(rng.randint(1, 3))]
    return {rng.choice(keys): structure(rng, depth + 1, keys, leaves) for _ in range(rng.randint(1, 3))}


def top_structure(seed, keys=KEYS, leaves=LEAVES):
    rng = random.Random(seed)
    d = {}
    while not d:
        d = structure(rng, 0, keys, leaves)
        d = d if isinstance(d, dict) else {"top": d}
    return d


def outcome(call):
    try:
        result = call()
    except IndexError:  # no query misses an element of a valid structure (the first key of an empty dict)
        raise
    except Exception as e:  # the two filters must fail alike
        return ("error", type(e), str(e))
    if isinstance(result, Sift):
        assert type(result) is Sift and result.var == {}
        return ("sift", list(result))
    return ("value", result)


def filled(d):
    s = Sift(d)
    len(s.paths)  # reading the list fills it: the filters then work entry by entry
    assert type(s.paths) is ListDict
    return s


def queries(rng, keys=KEYS, leaves=LEAVES):
    values = keys + leaves
    for _ in range(12):
        value = rng.choice(values)
        yield lambda s, v=value, sense=rng.random() < 0.7: s.contains(v, _contains=sense)
        yield lambda s, p=rng.choice(PATTERNS + values), sense=rng.random() < 0.7: s.contains(p, True, sense)
        key = rng.choice(keys)
        yield lambda s, k=key, v=value, kr=rng.random() < 0.3, vr=rng.random() < 0.3, sense=rng.random() < 0.7: \
            s.contains_key_value(k, v, kr, vr, sense)
        yield lambda s, k=rng.choice(PATTERNS), v=rng.choice(PATTERNS): s.contains_key_value(k, v, True, True)
        yield lambda s, k=key, op=rng.choice([">", "<=", "==", "!="]), v=rng.choice([0, 1, 7, "12"]): \
            s.value_operator(k, op, v)
        yield lambda s, k=key: s.get_values(k)
        yield lambda s, k="[%d]" % rng.randint(0, 4): s.get_values(k)
        yield lambda s, k=key, k2=rng.choice(keys), v=value: s.contains(k).contains_key_value(k2, v).get_values(k2)
        level = rng.choice(LEVELS)
        yield lambda s, v=value, sense=rng.random() < 0.5, level=level: s.contains(v, _contains=sense, level=level)
        yield lambda s, p=rng.choice(PATTERNS + values), sense=rng.random() < 0.5, level=level: \
            s.contains(p, True, sense, level)
        # A negated widening lists its entries out of the structure's order: the queries after it read them so.
        yield lambda s, v=value, k=key, level=level: s.not_contains(v, level=level).get_values(k)
        yield lambda s, v=value, v2=rng.choice(values), level=level, level2=rng.choice(LEVELS): \
            s.not_contains(v, level=level).contains(v2, level=level2)


@pytest.mark.parametrize("seed", range(40))
def test_entries_are_those_of_listdict(seed):
    d = top_structure(seed)
    paths = Sift(d).paths
    assert isinstance(paths, ListDict)
    assert list(paths) == list(ListDict(d))
    assert type(paths) is ListDict and paths == ListDict(d)
    assert all(type(e) is Entry and type(e.path) is tuple for e in paths)
    assert [[type(k) for k in e.path] for e in paths] == [[type(k) for k in e.path] for e in ListDict(d)]


def test_list_markers_and_empty_containers():
    d = {"a": [10, [20, {"b": []}], {}], "c": {}, "e": {"f": [()]}}
    paths = Sift(d).paths
    assert paths == [
        (("a", IndexMarker(0)), 10), (("a", IndexMarker(1), IndexMarker(0)), 20),
        (("a", IndexMarker(1), IndexMarker(1), "b"), []), (("a", IndexMarker(2)), {}), (("c",), {}),
        (("e", "f", IndexMarker(0)), ())]
    assert paths[2].value is d["a"][1][1]["b"] and paths[1].path[1] is paths[2].path[1]
    assert paths.reconstruct() == d


@pytest.mark.parametrize("seed", range(40))
def test_filters_agree_with_the_entry_by_entry_filters(seed):
    d = top_structure(seed)
    rng = random.Random(seed)
    for query in queries(rng):
        assert outcome(lambda: query(Sift(d))) == outcome(lambda: query(filled(d)))


@pytest.mark.parametrize("seed", range(40))
def test_filters_agree_where_paths_repeat_their_keys(seed):
    d = top_structure(seed, FEW_KEYS, FEW_LEAVES)
    rng = random.Random(seed)
    for query in queries(rng, FEW_KEYS, FEW_LEAVES):
        assert outcome(lambda: query(Sift(d))) == outcome(lambda: query(filled(d)))


def record_table(seed):
    """A parsed table: a key holding a list of records whose fields, the first one included, may hold an empty
    list or dictionary, beside a key of the same name as a field."""
    rng = random.Random(seed)

    def field():
        return rng.choice([[], {}, [rng.choice(FEW_LEAVES)], rng.choice(FEW_LEAVES)])

    rows = [{name: field() for name in rng.sample(["a", "b", 1], rng.randint(1, 3))} for _ in range(rng.randint(1, 4))]
    return {"rows": rows, "b": field()}


@pytest.mark.parametrize("seed", range(20))
def test_filters_agree_over_lists_of_records(seed):
    d = record_table(seed)
    rng = random.Random(seed)
    for query in [*queries(rng, FEW_KEYS + ["rows"], FEW_LEAVES), lambda s: s.get_values("rows")]:
        assert outcome(lambda: query(Sift(d))) == outcome(lambda: query(filled(d)))
    assert Sift(d).get_values("rows") == d["rows"]


def test_filters_over_a_bench_shaped_structure():
    neighbors = {f"10.0.0.{i}": {"state": "idle" if i % 3 else "up", "prefixes": i * 7, "uptime": "1:00"}
                 for i in range(30)}
    d = {"vrf": {"default": {"neighbor": neighbors}, "red": {"neighbor": {"10.0.1.1": {"state": "idle"}}}}}
    for query in [lambda s: s.contains_key_value("state", "idle"), lambda s: s.get_values("state"),
                  lambda s: s.value_operator("prefixes", ">", 100), lambda s: s.contains("10.0.0.3"),
                  lambda s: s.get_values("neighbor"), lambda s: s.get_values("[3]", index=-1),
                  lambda s: s.contains("idle").get_values("neighbor"), lambda s: s.contains("^1.*", regex=True),
                  lambda s: s.contains("up", level=-1), lambda s: s.not_contains("idle", level=-1),
                  lambda s: s.contains("1:.*", regex=True, level=-1),
                  lambda s: s.not_contains("i.le", regex=True, level=3),
                  lambda s: s.contains("idle", level=4).get_values("neighbor")]:
        assert outcome(lambda: query(Sift(d))) == outcome(lambda: query(filled(d)))


def test_filter_results_hold_the_source_entries():
    d = {"intf": {"Eth1": {"state": "up"}, "Eth2": {"state": "down"}}, "vlans": [10, 20]}
    s = Sift(d)
    up = s.contains("up")
    vlans = s.contains(20)
    assert len(up) == 1 and type(up.paths) is not ListDict  # nothing has read the result yet
    assert up[0] is s[0] and vlans[0] is s[3]
    widened = Sift(d).contains("up", level=1)
    assert type(widened.paths) is not ListDict and [e.path for e in widened] == [e.path for e in s][:2]
    assert s.contains("up")[0] is s[0]  # filters over a read list keep its entries
    assert len(s) == s.count() == 4 and bool(s.contains("zz")) is False


@pytest.mark.parametrize("operation", [
    len, list, tuple, bool, repr, lambda p: list(reversed(p)), copy.copy, copy.deepcopy,
    lambda p: pickle.loads(pickle.dumps(p)),
    lambda p: p[1], lambda p: p[-1], lambda p: p[1:3], lambda p: p.reconstruct(), lambda p: p.copy(),
    lambda p: p == ListDict({"a": 1}), lambda p: ListDict({"a": 1}) != p, lambda p: p == Sift({"a": 1}).paths,
    lambda p: p + [1], lambda p: [1] + p, lambda p: p * 2, lambda p: 2 * p,
    lambda p: (("a",), 1) in p, lambda p: p.index((("b", IndexMarker(1)), 3)), lambda p: p.count((("a",), 1)),
    lambda p: (p.append(5), p)[1], lambda p: (p.insert(0, 5), p)[1], lambda p: (p.extend([5]), p)[1],
    lambda p: (p.pop(), p)[1], lambda p: (p.reverse(), p)[1], lambda p: (p.clear(), p)[1],
    lambda p: p.__iadd__([5]), lambda p: p.__imul__(2), lambda p: (p.__setitem__(0, 5), p)[1],
    lambda p: (p.__delitem__(0), p)[1], lambda p: (p.remove((("a",), 1)), p)[1], lambda p: (p.__init__({"z": 1}), p)[1],
    lambda p: [*p], lambda p: sorted(p, key=repr), lambda p: "".join(map(repr, p)),
])
def test_entry_list_is_a_listdict_to_every_operation(operation):
    d = {"a": 1, "b": [2, 3]}
    paths = Sift(d).paths
    assert operation(paths) == operation(ListDict(d))
    assert type(paths) is ListDict and vars(paths) == {}


class Reversed(list):
    """A list that iterates its elements backwards."""

    def __iter__(self):
        return reversed(list(super().__iter__()))


class Renamed(dict):
    """A dictionary whose items carry other keys than it stores."""

    def items(self):
        return [("renamed_" + key, value) for key, value in super().items()]


@pytest.mark.parametrize("d", [{"a": Reversed([1, 2, {"b": 3}])}, {"a": {"b": Renamed(c=1, d=2)}},
                               {"a": [Reversed([1, 2])]}])
def test_derived_lists_and_dicts_are_flattened_as_listdict_flattens_them(d):
    s = Sift(d)
    assert list(s.paths) == list(ListDict(d))
    assert s.contains(1) == filled(d).contains(1) and s.get_values("a") == filled(d).get_values("a")


def outcomes(s):
    """What a Sift answers to its length, its entries and some filters."""
    return [len(s), s.count(), bool(s)] + [outcome(lambda q=q: q(s)) for q in (
        list, lambda s: s.contains(2), lambda s: s.contains("z"), lambda s: s.contains("[az]", regex=True),
        lambda s: s.contains_key_value("z", 2), lambda s: s.value_operator("z", ">", 1), lambda s: s.get_values("z"),
        lambda s: s.reconstruct())]


@pytest.mark.parametrize("put", [
    lambda paths, e: list.append(paths, e), lambda paths, e: list.extend(paths, [e]),
    lambda paths, e: list.__iadd__(paths, [e]), lambda paths, e: list.__setitem__(paths, slice(0, 0), [e]),
])
def test_entries_put_past_the_entry_lists_methods_are_seen(put):
    d = {"a": 1, "b": [2]}
    entry = Entry(("z",), 2)
    unread = Sift(d)
    put(unread.paths, entry)
    read = filled(d)
    list.append(read.paths, entry)
    assert outcomes(unread) == outcomes(read)
    assert len(unread) == 3 and unread.contains("z")[0] is entry


def test_derived_dicts_and_lists_are_flattened_by_listdict(monkeypatch):
    d = {"a": OrderedDict(b=1), "c": 2}
    assert type(Sift(d).paths) is ListDict and Sift(d).paths == ListDict(d)
    assert type(Sift(OrderedDict(a=1)).paths) is ListDict

    class Flattening(ListDict):
        pass

    monkeypatch.setattr(sift_module, "ListDict", Flattening)
    s = Sift({"a": 1})
    assert type(s.paths) is Flattening and s.contains(1) == Sift({"a": 1})


class Position(IndexMarker):
    """A list-position marker of a class derived from the framework's."""


@pytest.mark.parametrize("d", [{Position(0): "x"}, {"a": {"b": Position(0)}}, {"a": [{Position(1): 2}]}],
                         ids=["key", "leaf", "key below a list"])
def test_markers_of_a_derived_class_are_list_positions_wherever_they_stand(d):
    s = Sift(d)
    assert type(s.paths) is ListDict  # flattened by ListDict, so the entry-by-entry filters answer
    assert not s.contains("IndexMarker.*", regex=True)  # a list position is never matched by pattern
    assert s.not_contains("IndexMarker.*", regex=True) == s


def test_shared_containers_are_flattened_at_each_place():
    d = {"a": [{"b": 1}] * 3, "c": {"d": {"b": 1}}}
    d["e"] = d["c"]
    assert Sift(d).paths == ListDict(d)


def nested(depth, inner):
    d = inner
    for i in range(depth):
        d = {"k": d} if i % 2 else {"l": [d]}
    return d


@pytest.mark.parametrize("make", [
    lambda: nested(100_000, 1),
    lambda: (lambda d: (d["a"].__setitem__("b", d), d)[1])({"a": {}}),
    lambda: (lambda d: (d["a"].append(d["a"]), d)[1])({"a": [1]}),
])
def test_deep_or_self_containing_structures_raise_recursion_error(make):
    d = make()
    with pytest.raises(RecursionError):
        Sift(d)


def test_structures_below_the_recursion_limit_are_answered():
    d = nested(300, "leaf")
    for query in [lambda s: s.contains("leaf"), lambda s: s.get_values("k"), lambda s: s.value_operator("k", ">", 1),
                  lambda s: s.contains_key_value("k", "l")]:
        assert outcome(lambda: query(Sift(d))) == outcome(lambda: query(filled(d)))
    assert list(Sift(d).paths) == list(ListDict(d))


def test_a_leaf_that_holds_the_sift_does_not_keep_it_alive():
    holder = {}
    s = Sift({"a": {"b": holder, "c": 1}})
    result = s.contains(1)
    holder["sift"], holder["result"] = s, result
    gone = weakref.ref(s)
    del s, result, holder
    gc.collect()
    assert gone() is None


# The entry list's private record of its leaves, overwritten from Python with values that name leaves a
# tree does not have; the answers must be those of the list as it reads, and nothing may be read
# outside the tree (in a separate process: an out-of-bounds read may end the process).
PRIVATE_STATE_PROGRAM = textwrap.dedent("""
    import gc, struct, sys
    from quarl.utils import Sift

    def tree_of(paths):
        return next(o for o in gc.get_referents(paths._leaves) if type(o).__name__ == "_Tree")

    big = Sift({"k%d" % i: i for i in range(100)})
    s = Sift({"a": 1, "b": [2, 3]})
    tree = tree_of(s.paths)
    s.paths._leaves = eval(sys.argv[1])
    entries = list(s.paths)
    assert len(s) == len(entries) and list(s) == entries
    for kept in (s.contains(2), s.contains("b"), s.contains_key_value("b", 2), s.value_operator("a", ">", 0)):
        assert all(entry in entries for entry in kept)
    print("answered", len(entries))
""")


@pytest.mark.parametrize("leaves", [
    "(tree, struct.pack('I', 2**32 - 1))", "(tree, struct.pack('II', 0, 3))", "(tree, b'\\x01')",
    "(tree, struct.pack('I', 99))",
    "big.contains(99).paths._leaves", "(tree, None)", "tree", "None", "(1, 2)",
])
def test_private_leaf_records_written_from_python_read_nothing_outside_the_tree(leaves):
    done = subprocess.run([sys.executable, "-c", PRIVATE_STATE_PROGRAM, leaves], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("answered")


# Entries and full paths given as lists that a comparison empties while the filter reads them.
SHRINKING_PATH_PROGRAM = textwrap.dedent("""
    import sys
    from kavex.datastructures.listdict import Entry, IndexMarker, ListDict
    from quarl.utils import Sift

    path = ["k%d" % i for i in range(2000)]

    class Emptying:
        def __eq__(self, other):
            path.clear()
            return False

        __hash__ = object.__hash__

    path.insert(0, Emptying())
    s = Sift()
    s.paths = ListDict()
    list.append(s.paths, Entry(path, 1))
    try:
        print(eval(sys.argv[1]))
    except Exception as error:  # an ordinary error is an answer too
        print(type(error).__name__)
""")


@pytest.mark.parametrize("call", [
    "s.contains('zz')", "s.contains_key_value('zz', 1)", "s.get_values('zz')", "s.contains('k1', level=1)",
    "s._contains_value_is_list([1], s.paths[0], [IndexMarker(0)] * 3 + [Emptying()] + [IndexMarker(1)] * 2000, "
    "False, True)",
    "s._index_collector('zz', [Emptying()] + path)",
])
def test_lists_changed_by_a_comparison_while_read_are_read_as_they_were(call):
    done = subprocess.run([sys.executable, "-c", SHRINKING_PATH_PROGRAM, call], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]


# ---- the memory of trees and widenings -------------------------------------------------------------------

# A table of records keyed by their address, widened from a value each holds: the tree of a large Sift and the
# widening's own lists, beside what the interpreter makes for the query.
RECORDS_PROGRAM = """
import gc, os, resource, sys, tracemalloc
from quarl.utils import Sift

def table(records, listed=False):
    addresses = [f"10.{i // 65536}.{i // 256 % 256}.{i % 256}" for i in range(records)]
    keyed = {address: {"address": address, "state": "established", "prefixes": i % 2000,
                       "uptime": f"{i % 24:02d}:00:00", "family": "ipv4"} for i, address in enumerate(addresses)}
    return {"neighbor": list(keyed.values()) if listed else keyed}

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
"""


def run_records_program(program):
    # A sanitizer's allocator holds freed memory back for a while, to catch its reuse; here it may reuse it at once.
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    done = subprocess.run([sys.executable, "-c", RECORDS_PROGRAM + textwrap.dedent(program)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return [float(word) for word in done.stdout.split()]


@pytest.mark.parametrize("listed, query", [
    (False, 'contains("ipv4", level=-1)'),
    (True, 'contains("ipv.", regex=True, level=-1)'),
], ids=["keyed", "listed, by pattern"])
def test_a_large_sift_made_again_faults_its_memory_in_once(listed, query):
    # The C library hands large freed blocks back to the system, and each call faulted them in again: the tree's
    # (about 4,000 pages a call here), and, past its own thresholds, the widening's.  The blocks are kept, so a
    # call after the first faults in next to none.  By pattern, each record's list position is read by its text:
    # a marker made for each, and its text, took 2,000 pages a call of the interpreter's own.  A block given
    # again no longer counts as kept: the calls from the fifth on, once more than 64 MiB had been kept and given
    # again, each faulted their memory in again where that was still counted.
    first, again, later = run_records_program(f"""
        d = table(64_000, {listed})
        before = faults()
        Sift(d).{query}
        first = faults() - before
        again = []
        for _ in range(8):
            before = faults()
            Sift(d).{query}
            again.append(faults() - before)
        print(first, min(again[:3]), min(again[4:]))
    """)
    assert first > 500 and again < first / 10 and later < first / 10


def test_tracemalloc_counts_a_sift_tree_while_it_lives_from_kept_memory_too():
    # 16,000 records of five leaves: a tree of 80,000 leaves, 24 bytes each.  The first Sift leaves its blocks
    # kept; the second is made from them, counted as it lives and no longer once it is gone.
    held, after = run_records_program("""
        d = table(16_000)
        Sift(d)
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        s = Sift(d)
        held = tracemalloc.get_traced_memory()[0] - before
        del s
        gc.collect()
        print(held, tracemalloc.get_traced_memory()[0] - before)
    """)
    assert held > 80_000 * 24 and after < 80_000 * 24 / 10


def resident_megabytes_program(body):
    return """
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    """ + body


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_the_memory_kept_once_a_large_sift_is_gone_is_bounded():
    # A list of 6,000,000 leaves: a tree of 144 MB.  At most 64 MiB of its blocks are kept (48 MB of them used,
    # all 64 MiB where the system backs them with huge pages), the rest given back.
    grown, kept = run_records_program(resident_megabytes_program("""
        d = {"a": [0] * 6_000_000}
        before = resident()
        s = Sift(d)
        grown = resident() - before
        del s
        gc.collect()
        print(grown, resident() - before)
    """))
    assert grown > 130 and kept < 90

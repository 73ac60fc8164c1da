import inspect
import re
import logging
import pickle
import subprocess
import sys
import textwrap

import pytest

from kavex.datastructures.listdict import Entry, IndexMarker, ListDict
from quarl.utils import Sift
from quarl.utils import sift as sift_module

# E1..E5 of the containment examples.
D = {"intf": {"Ethernet1": {"status": "up", "mtu": 1500}, "Ethernet2": {"status": "down"}}, "vlans": [10, 20]}
# The key-value examples: (intf, Eth1, state, up), (intf, Eth1, mtu, 1500), (intf, Eth2, state, down).
K = {"intf": {"Eth1": {"state": "up", "mtu": 1500}, "Eth2": {"state": "down"}}}
# The retrieval examples.
R = {"interfaces": {"Ethernet1": {"status": "up", "mtu": 1500}, "Ethernet2": {"status": "up", "mtu": 9000}}}


def labels(source, result):
    """The positions (1-based, as E1..En) in `source` of the entries that `result` holds, in order."""
    entries = list(source.paths)
    return [entries.index(entry) + 1 for entry in result]


@pytest.fixture
def d():
    return Sift(D)


# ---- the query object --------------------------------------------------------------------------------

@pytest.mark.parametrize("arg", [None, {}, 0, ""])
def test_empty_sift(arg):
    s = Sift() if arg is None else Sift(arg)
    assert (len(s), s.count(), bool(s)) == (0, 0, False)
    assert s.var == {} and s.var is not arg
    assert repr(s) == "Sift(paths={})".format(ListDict())
    assert s.reconstruct() == {}


def test_sift_keeps_its_dict_and_its_entries(d):
    assert Sift(D).var is D
    assert len(d) == d.count() == 5 and bool(d)
    assert d[0] == (("intf", "Ethernet1", "status"), "up")
    assert d[-1].path == ("vlans", IndexMarker(1)) and d[-1].value == 20
    assert list(d[1:3]) == [d[1], d[2]]
    assert list(d) == list(d) == list(d.paths)
    assert repr(d) == "Sift(paths={})".format(d.paths)
    assert d.reconstruct() == D
    with pytest.raises(IndexError):
        d[5]
    with pytest.raises(TypeError):
        d["x"]


def test_equality_is_that_of_the_entry_lists(d):
    assert Sift(D) == d and not (Sift(D) != d)
    assert d.contains("up") == Sift({"intf": {"Ethernet1": {"status": "up"}}})
    assert d != Sift()
    for other in (1, None):
        with pytest.raises(AttributeError):
            d == other
    with pytest.raises(TypeError):
        hash(d)


def test_filters_return_plain_sifts_holding_the_source_entries(d):
    class MySift(Sift):
        pass

    mine = MySift(D)
    result = mine.contains("up")
    assert type(result) is Sift and result.var == {}
    assert result[0] is mine[0]
    assert result.reconstruct() == {"intf": {"Ethernet1": {"status": "up"}}}
    assert len(mine) == 5


def test_a_top_level_list_is_refused_with_the_advice_to_wrap_it():
    arp = [{"interface": "Ethernet1", "mac": "00:1c:73:00:00:01", "ip": "10.0.12.2", "age": 0.0},
           {"interface": "Ethernet2", "mac": "00:1c:73:00:00:02", "ip": "10.0.13.3", "age": 12.0}]
    with pytest.raises(TypeError) as refused:
        Sift(arp)
    assert str(refused.value) == ("ListDict flattens a dict, not list: wrap it in a dictionary, for example "
                                  "{'items': value}")
    wrapped = Sift({"items": arp})
    assert wrapped.contains("Ethernet2", level=-1).get_values("ip") == ["10.0.13.3"]


def test_members_behave_like_python_functions():
    sig = inspect.signature(Sift.contains)
    assert str(sig) == "(self, value, regex=False, _contains=True, level=None, escape_special_chars=None)"
    assert str(inspect.signature(Sift.not_contains)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(Sift.str_to_sift_query)) == "(output, query)"
    assert isinstance(inspect.getattr_static(Sift, "query_validator"), staticmethod)
    assert Sift.get_values.__qualname__ == "Sift.get_values"
    assert pickle.loads(pickle.dumps(Sift.contains_key_value)) is Sift.contains_key_value
    names = [n for n in vars(Sift) if not n.startswith("__") or n in
             ("__init__", "__iter__", "__repr__", "__getitem__", "__len__", "__eq__")]
    assert names == [
        "__init__", "__iter__", "__repr__", "__getitem__", "__len__", "__eq__", "contains", "not_contains",
        "_contains", "_item_in_full_path_regex", "contains_key_value", "_contains_value_is_list",
        "not_contains_key_value", "_item_matched_full_path", "_index_collector", "_contains_key_value",
        "value_operator", "_evaluate_operator", "get_values", "_subdict", "count", "raw", "reconstruct",
        "_find_item_value", "query_validator", "str_to_sift_query", "_splitted_query_list",
        "_escape_special_chars"]


def test_subdict_walks_the_rebuilt_dictionary(d):
    assert d._subdict(d[3], -1) == D
    assert d._subdict(d[3], 0) == [10, 20]
    assert d._subdict(d[0], 1) == D["intf"]["Ethernet1"]
    assert d._subdict(d[4], 1) == 20
    assert d._subdict(d[0], 10) == "up"


# ---- containment ------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, kept", [
    (lambda s: s.contains("up"), [1]),
    (lambda s: s.contains("status"), [1, 3]),
    (lambda s: s.contains("Ethernet1"), [1, 2]),
    (lambda s: s.not_contains("up"), [2, 3, 4, 5]),
    (lambda s: s.contains(1500), [2]),
    (lambda s: s.contains(1500.0), [2]),
    (lambda s: s.contains("1500"), []),
    (lambda s: s.contains("1500", regex=True), [2]),
    (lambda s: s.contains(1500, True), [2]),
    (lambda s: s.contains("Ether", regex=True), []),
    (lambda s: s.contains("Ether.*", regex=True), [1, 2, 3]),
    (lambda s: s.contains("0", regex=True), []),  # markers are never matched by pattern
    (lambda s: s.contains([10, 20]), [4, 5]),
    (lambda s: s.contains([20, 10]), []),
    (lambda s: s.contains([10]), []),
    (lambda s: s.contains((10, 20)), []),
    (lambda s: s.contains([10, 20], regex=True), []),
    (lambda s: s.not_contains([10, 20]), [1, 2, 3]),
    (lambda s: s.not_contains([10, 20], regex=True), [1, 2, 3, 4, 5]),  # a list never matches as a pattern
    (lambda s: s.contains("up", level=2), [1, 2]),
    (lambda s: s.contains("up", level=1), [1, 2, 3]),
    (lambda s: s.contains("up", level=10), [1, 3]),
    (lambda s: s.contains("up", level=-1), [1, 2]),
    (lambda s: s.contains("up", level=0), [1]),
    (lambda s: s.contains(10, level=1), [4, 5]),
    (lambda s: s.not_contains("up", level=1), [4, 5, 2, 3]),
    (lambda s: s.contains("Ethernet.", regex=True, level=2), [1, 2, 3]),
])
def test_containment(d, call, kept):
    assert labels(d, call(d)) == kept


def test_level_key_is_found_at_any_depth():
    s = Sift({"intf": {"E1": {"status": "up"}}, "x": {"y": "intf"}, "z": 1})
    assert [e.value for e in s.contains("up", level=1)] == ["up", "intf"]


# Code that a key, an index's text or the module's `re` runs may empty, through gc.get_referrers, the lists
# holding what it is given, or give back a sequence of any kind: the query goes on with what it had read.
# Each case runs in a process of its own, which must live on.
SIFT_CODE = """
import re
import quarl.utils.sift as sift
from quarl.utils import Sift


class Key:
    \"\"\"A key whose comparison with the key c empties the lists holding it (or the paths and entries that
    hold it).\"\"\"

    armed = False

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        if Key.armed and other.name == "c":
            empty_lists_holding(self)
        return self is other

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return self.name


class Text(str):
    \"\"\"An index text whose split gives a tuple.\"\"\"

    def strip(self, chars=None):
        return Text(str.strip(self, chars))

    def split(self, separator=None):
        return tuple(str.split(self, separator))


class Index:
    def __str__(self):
        return Text("[0:2]")


class Matching:
    \"\"\"The module's `re`, whose match empties the lists holding the text it is given.\"\"\"

    def __getattr__(self, name):
        return getattr(re, name)

    @staticmethod
    def match(pattern, text, *args):
        empty_lists_holding(text)
        return re.match(pattern, text, *args)
"""


@pytest.mark.parametrize("program, printed", [
    # Entries with no hash (their value is an empty list) are kept apart and compared, by their keys.
    ('s = Sift({"intf": {Key("a"): [], Key("b"): [], Key("c"): []}})\n'
     "Key.armed = True\n"
     'print([e.path for e in s.contains("intf", level=1)])', "[('intf', a), ('intf', b), ('intf', c)]"),
    ('print(Sift({"a": {"k": 1}, "b": {"k": 2}, "c": {"k": 3}}).get_values("k", index=Index()))', "[1, 2]"),
    ("sift.re = Matching()\n"
     "print(Sift.query_validator(\"contains('a').get_values('b').contains('c')\"))\n"
     'print(Sift.str_to_sift_query({"x": {"a": {"k": 1}}}, "contains(\'a\').get_values(\'k\')"))', "True\n[1]"),
], ids=["unhashable entries", "index text", "query steps"])
def test_code_that_empties_the_lists_holding_what_it_is_given_mid_query(run_emptying, program, printed):
    done = run_emptying(SIFT_CODE + program)
    assert (done.returncode, done.stdout) == (0, printed + "\n"), done.stderr[-2000:]


def test_containment_uses_the_interpreters_equality():
    s = Sift({"flags": {"on": True, "off": False}})
    assert [e.value for e in s.contains(1)] == [True]


@pytest.mark.parametrize("leaf, escape, regex, kept", [
    ("10.1.1.1", None, True, ["10.1.1.1", "10a1b1c1"]),
    ("10.1.1.1", ["."], True, ["10.1.1.1"]),
    ("10.1.1.1", ".", True, ["10.1.1.1"]),
    ("10.1.1.1", ["."], False, []),
    ("10.1.1.1", [], False, ["10.1.1.1"]),
])
def test_escaping_special_characters(leaf, escape, regex, kept):
    s = Sift({"a": "10.1.1.1", "b": "10a1b1c1"})
    assert [e.value for e in s.contains(leaf, regex=regex, escape_special_chars=escape)] == kept


@pytest.mark.parametrize("text, chars, escaped", [
    ("(a)", "()", r"\(a\)"),
    ("a.b", [".", "\\"], r"a\\.b"),
    ("a+b+", ["b+"], r"a+\b+"),
    (5, [], 5),
])
def test_escape_special_chars(d, text, chars, escaped):
    assert d._escape_special_chars(text, chars) == escaped


def test_escape_errors(d):
    with pytest.raises(AttributeError) as caught:
        d.contains(5, escape_special_chars=["."])
    assert str(caught.value) == ("Special characters cannot be skipped when the input is not a string. "
                                 "'int' object has no attribute 'replace'")
    with pytest.raises(TypeError):
        d._escape_special_chars("a", [1])
    with pytest.raises(TypeError):
        d.contains("a", escape_special_chars=True)


def test_containment_errors(d):
    import re

    with pytest.raises(re.error):
        d.contains("(", regex=True)
    with pytest.raises(TypeError):
        d.contains("up", level="1")
    with pytest.raises(TypeError):
        d.contains()
    with pytest.raises(TypeError, match="_contains"):
        d.not_contains("up", _contains=True)
    with pytest.raises(TypeError, match="_contains"):
        d.not_contains("up", False, True)
    empty = Sift()
    assert not empty.contains("(", regex=True) and not empty.not_contains("up", level="x")
    nothing = Sift(D).contains("zz")  # no entries, in an unread list of the structure's
    assert not nothing.contains("(", regex=True, level=1) and not nothing.not_contains("(", regex=True, level=-1)


def test_private_entry_tests(d):
    assert d._contains("up", d[0]) is False  # the default sense is False
    assert d._contains("up", d[0], True) is True
    assert d._item_in_full_path_regex("u.", ("a", IndexMarker(0), "up"), True) is True
    assert d._item_in_full_path_regex("0", ("a", IndexMarker(0)), False) is True
    full = d[3].path + (d[3].value,)
    assert d._contains_value_is_list([10, 20], d[3], full, False, True) is True
    assert d._contains_value_is_list([10, 20], d[3], full, False, True, key_indices=[5]) is False
    assert d._contains_value_is_list([10, 20], d[3], full, True, False) is True
    assert d._contains_value_is_list([10, 20], d[3], full, True, True) is False


def test_list_inside_a_list_is_not_a_held_list():
    s = Sift({"m": [[1, 2], [3]]})
    assert not s.contains([1, 2])
    assert labels(s, s.contains([[1, 2], [3]])) == [1, 2, 3]


# A filter's result rebuilds a list from the elements it keeps, so a step that walks down the rebuilt
# dictionary takes an element at its place among them, not at its position in the source.
V = {"intf": [{"vlans": [10]}, {"vlans": [20, 30]}]}


@pytest.mark.parametrize("data, chain, answer", [
    (V, lambda s: s.not_contains(10).get_values("vlans"), [20, 30]),
    (V, lambda s: s.contains(20).contains([20, 30]).reconstruct(), {}),
    (V, lambda s: s.contains(20).contains([20]).reconstruct(), {"intf": [{"vlans": [20]}]}),
    (V, lambda s: s.contains(20).contains_key_value("vlans", [20]).get_values("vlans"), [20]),
    ({"l": [{"v": [1]}, {"v": [2, 3]}, 7]}, lambda s: s.not_contains(1).get_values("v"), [2, 3]),
    (V, lambda s: s.contains(30)._subdict(s.contains(30)[0], 2), [30]),
    # The level key (1, 2) is tested by the list rule, which walks down to the list under k of each entry.
    ({"a": {(1, 2): "x"}, "b": [0, {"k": [6, 7]}]},
     lambda s: s.not_contains(0).contains("x", level=2).reconstruct(), {}),
], ids=["values", "list rule: longer list", "list rule: kept list", "key-value list rule", "leaf at the source position",
        "_subdict", "widening by a tuple key"])
def test_a_chain_reads_each_list_as_its_filtered_result_rebuilds_it(data, chain, answer):
    s = Sift(data)
    assert chain(s) == answer
    read = Sift(data)
    len(read.paths)  # read as a list: the entry-by-entry filters answer
    assert chain(read) == answer


def test_subdict_of_a_marker_that_holds_no_kept_element_is_out_of_range():
    s = Sift(V)
    with pytest.raises(IndexError):
        s.contains(30)._subdict(s[0], 1)


class Broken(Exception):
    pass


def counting_text():
    """A str subclass whose hash counts its calls and raises `error` at call number `fail_at` only: an
    interrupt that arrives while one hash runs, or a hash that breaks once."""
    class Text(str):
        calls = 0
        fail_at = error = None

        def __hash__(self):
            cls = type(self)
            cls.calls += 1
            if cls.calls == cls.fail_at:
                raise cls.error
            return str.__hash__(self)

        __eq__ = str.__eq__
    return Text


@pytest.mark.parametrize("error", [KeyboardInterrupt, Broken])
@pytest.mark.parametrize("make, query", [
    (lambda t: {t("vlans"): [10, 20], "e": 1}, lambda s: s.contains([10, 20])),
    (lambda t: {"a": {"b": t("x"), "c": 2}}, lambda s: s.contains("b", level=1)),
    (lambda t: {"a": {t("b"): 1, "c": 2}}, lambda s: s.contains("c", level=1)),
], ids=["list rule", "widening by a value", "widening by a key"])
def test_an_error_of_any_hash_during_a_filter_reaches_the_caller(make, query, error):
    # Only an unhashable value (TypeError) counts as one; whatever else a hash raises is raised.
    Text = counting_text()
    sift = Sift(make(Text))
    expected = list(query(sift))
    Text.calls = 0
    query(sift)
    hashes = Text.calls
    assert hashes
    for fail_at in range(1, hashes + 1):
        Text.calls, Text.fail_at, Text.error = 0, fail_at, error
        with pytest.raises(error):
            query(sift)
    Text.fail_at = None
    assert list(query(sift)) == expected


# ---- key-value filters -----------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, kept, negated", [
    (("state", "up"), {}, [1], [2, 3]),
    (("intf", "Eth1"), {}, [1, 2], [3]),
    (("intf", "up"), {}, [], [1, 2, 3]),
    (("mtu", "1500"), {}, [], [1, 2, 3]),
    (("mtu", "1500"), {"value_regex": True}, [2], [1, 3]),
    (("Eth", "state"), {"key_regex": True}, [], [1, 2, 3]),
    (("Eth.*", "state"), {"key_regex": True}, [1, 3], [2]),
    (("Eth.*", "up"), {"key_regex": True}, [], [1, 2, 3]),
    (("state", "u."), {"value_regex": True}, [1], [2, 3]),
])
def test_key_value(args, kwargs, kept, negated):
    s = Sift(K)
    assert labels(s, s.contains_key_value(*args, **kwargs)) == kept
    assert labels(s, s.not_contains_key_value(*args, **kwargs)) == negated


@pytest.mark.parametrize("data, key, value, kept, negated", [
    ({"a": {"x": {"a": {"y": 1}}}}, "a", "y", [1], []),
    ({"p": {"q": "p"}}, "p", "q", [1], []),
    ({"p": {"q": "p"}}, "p", "zz", [], [1]),
    ({"vlans": [10, 20]}, "vlans", [10, 20], [1, 2], []),
    ({"vlans": [10, 20]}, "vlans", [10], [], [1, 2]),
    ({"k": {"v": []}}, "v", [], [1], []),
])
def test_key_value_positions(data, key, value, kept, negated):
    s = Sift(data)
    assert labels(s, s.contains_key_value(key, value)) == kept
    assert labels(s, s.not_contains_key_value(key, value)) == negated


def test_key_value_escaping_and_errors():
    import re

    s = Sift({"a.b": {"k": 1}, "axb": {"k": 2}})
    assert [e.value for e in s.contains_key_value("a.b", "k", key_regex=True)] == [1, 2]
    assert [e.value for e in s.contains_key_value("a.b", "k", key_regex=True, escape_special_chars_key=["."])] == [1]
    assert not s.contains_key_value("a.b", "k", escape_special_chars_key=["."])
    with pytest.raises(re.error):
        s.contains_key_value("(", "k", key_regex=True)
    with pytest.raises(re.error):
        s.contains_key_value("k", "(", value_regex=True)
    assert not s.contains_key_value("zz", "(", value_regex=True)  # no entry holds the key
    assert not Sift().contains_key_value("(", "(", True, True)
    with pytest.raises(AttributeError, match="Special characters"):
        s.contains_key_value(1, "k", escape_special_chars_key=["."])
    with pytest.raises(TypeError, match="_contains"):
        s.not_contains_key_value("k", 1, _contains=False)
    with pytest.raises(TypeError):
        s.not_contains_key_value("k", 1, False, False, True)
    with pytest.raises(TypeError):
        s.contains_key_value("k")


def test_position_helpers(d):
    full = ("a", "x", "a", "y")
    assert sorted(d._index_collector("a", full)) == [0, 2]
    assert d._item_matched_full_path("a", full, False) == [0, 2, 0, 2]
    assert d._item_matched_full_path("[ay]", full, True) == [0, 2, 0, 2, 3]
    assert d._item_matched_full_path("0", ("a", IndexMarker(0)), True) == []
    assert d._contains_key_value("y", full, [0, 2], False, True) is True
    assert d._contains_key_value("y", full, [0], False, True) is False
    assert d._contains_key_value("y", full, [0], False, False) is True


# ---- integer comparison ---------------------------------------------------------------------------

O = {"intf": {"Eth1": {"mtu": 1500}, "Eth2": {"mtu": "9000"}, "Eth3": {"speed": 100}}}


@pytest.mark.parametrize("key, op, value, kept", [
    ("mtu", ">", 2000, [2]),
    ("mtu", ">=", "1500", [1, 2]),
    ("mtu", "==", 1500.7, [1]),
    ("mtu", "!=", True, [1, 2]),
    ("mtu", "<", " 9_000 ", [1]),
    ("mtu", "<=", 1500, [1]),
    ("absent", "=>", "1", []),
])
def test_value_operator(key, op, value, kept):
    s = Sift(O)
    assert labels(s, s.value_operator(key, op, value)) == kept


def test_value_operator_on_text_keys_and_booleans():
    s = Sift({"vlan": {"100": {"name": "a"}, "200": {"name": "b"}}, "flag": {"on": True}})
    assert [e.value for e in s.value_operator("vlan", ">", 150)] == ["b"]
    assert [e.value for e in s.value_operator("on", "==", 1)] == [True]


def test_value_operator_refusals(caplog):
    s = Sift(O)
    with pytest.raises(Exception) as caught:
        s.value_operator("mtu", "==", "1500.7")
    assert type(caught.value) is Exception and str(caught.value) == "1500.7 must be of type int"
    with pytest.raises(Exception, match="^abc must be of type int$"):
        Sift().value_operator("mtu", ">", "abc")
    with pytest.raises(TypeError):
        s.value_operator("mtu", ">", None)
    with caplog.at_level(logging.DEBUG, logger="quarl.utils.sift"):
        with pytest.raises(Exception, match="^Eth1 must be of type int$"):
            s.value_operator("intf", ">", 1)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("quarl.utils.sift", "DEBUG", "Eth1 is not of type int")]
    with pytest.raises(Exception, match="^Operator => is not supported$"):
        s.value_operator("mtu", "=>", 1)


@pytest.mark.parametrize("data, kept", [
    ({"l": {"v": [5]}}, [("l", "v", 0)]),
    ({"l": {"v": [5, 0]}, "w": {"v": [7]}}, [("l", "v", 0), ("w", "v", 0)]),
    ({"l": {"v": ["9", True]}}, [("l", "v", 0)]),
])
def test_value_operator_compares_the_element_a_list_holds(data, kept):
    s = Sift(data)
    result = s.value_operator("v", ">", 1)
    assert [tuple(k.index if isinstance(k, IndexMarker) else k for k in e.path) for e in result] == kept
    with pytest.raises(TypeError):  # a list of dictionaries holds no integers
        Sift({"v": [{"a": 9}]}).value_operator("v", ">", 1)


def test_evaluate_operator_and_find_item_value():
    s = Sift({"a": {"b": {"c": 1}}, "l": [1, 2], "e": {}, "k": {"x": {"q": 1}}})
    assert s._evaluate_operator(3, 2, ">") is True
    with pytest.raises(Exception, match="^Operator ~ is not supported$"):
        s._evaluate_operator(1, 2, "~")
    assert s._find_item_value(s[0], "a") == "b"
    assert s._find_item_value(s[0], "c") == 1
    assert s._find_item_value(s[1], "l") == []
    with pytest.raises(ValueError):
        s._find_item_value(s[0], "zz")
    assert s._find_item_value(s[3], "e") == {}  # an empty dict leaf has no first key: it stands for itself
    s2 = Sift({"a": {"x": {"a": 5}}})
    assert s2._find_item_value(s2[0], "a") == "x"


# ---- retrieval ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("key, index, values", [
    ("interfaces", None, ["Ethernet1", "Ethernet2"]),
    ("status", None, ["up", "up"]),
    ("mtu", None, [1500, 9000]),
    ("ipv4", None, []),
    ("[0]", None, ["interfaces"]),
    ("[1]", None, ["Ethernet1", "Ethernet2"]),
    ("[2]", None, ["status", "mtu", "status", "mtu"]),
    ("[3]", None, []),
    ("[2]", 0, "status"),
    ("[2]", -1, "mtu"),
    ("[2]", "1:3", ["mtu", "status"]),
    ("[2]", "[::2]", ["status", "status"]),
    ("[2]", "[1]", "mtu"),
    ("[2]", "[[1:]]", ["mtu", "status", "mtu"]),
    ("[2]", 9, []),
    ("[2]", "::-1", ["mtu", "status", "mtu", "status"]),
])
def test_get_values(key, index, values):
    assert Sift(R).get_values(key, index) == values


def test_get_values_shapes():
    s = Sift({"top": {"a": {"x": {"p": 1, "q": 2}, "y": 3}, "b": {"vl": [7, 8], "n": 1}, "c": "a"}})
    assert s.get_values("top") == ["a", "b", "c"]
    assert s.get_values("a") == ["x", "y"]
    assert s.get_values("y") == [3]
    assert s.get_values("vl") == [7, 8]
    assert s.get_values("[3]") == ["p", "q", IndexMarker(0), IndexMarker(1)]
    m = Sift({"l": [1, 2]})
    assert m.get_values("[1]") == [IndexMarker(0), IndexMarker(1)]


@pytest.mark.parametrize("key, index, error", [
    ("", None, IndexError),
    (5, None, TypeError),
    ("[2]", "a", ValueError),
    ("[2]", "1.5", ValueError),
    ("[2]", "[]", ValueError),
    ("[2]", "1:2:3:4", TypeError),
    ("[2]", "::0", ValueError),
])
def test_get_values_errors(key, index, error):
    with pytest.raises(error):
        Sift(R).get_values(key, index)


def test_get_values_on_an_empty_sift():
    assert Sift().get_values("") == [] and Sift().get_values(5, "1:") == []
    with pytest.raises(ValueError):
        Sift().get_values("k", "a")


# Outputs whose paths hold one text or number twice: a sensor named after its reading, hop and probe numbers
# that coincide (and round-trip times equal to them), a key that recurs below a sibling of the list it holds,
# and a neighbour record in a list that holds lists of its own.
SENSORS = {"temperature": {"Intake-1": {"is_alert": False, "temperature": 28.0, "is_critical": False},
                           "Exhaust-1": {"is_alert": False, "temperature": 41.5, "is_critical": True}},
           "fans": {"Fan-1": {"status": True}}}
PROBES = {"success": {hop: {"probes": {probe: {"rtt": rtt, "ip_address": "10.0.%d.2" % hop, "host_name": "r%d" % hop}
                                       for probe, rtt in zip((1, 2, 3), rtts)}}
                      for hop, rtts in ((1, (1.0, 1.2, 1.4)), (2, (2.0, 2.5, 2.7)))}}
ALLOWED = {"vlan": {"allowed": [10, 20], "voice": {"allowed": [30]}}}
NEIGHBORS = {"Ethernet1": [{"remote_port": "Ethernet2", "remote_system_capab": ["bridge", "router"],
                            "remote_system_enable_capab": ["router"]}]}
BOTH = ["bridge", "router"]


@pytest.mark.parametrize("data, call, answer", [
    (SENSORS, lambda s: s.get_values("Intake-1"), ["is_alert", "temperature", "is_critical"]),
    (SENSORS, lambda s: s.get_values("[2]"), ["is_alert", "temperature", "is_critical"] * 2 + ["status"]),
    (PROBES, lambda s: s.get_values("probes"), [1, 2, 3, 1, 2, 3]),
    (PROBES, lambda s: s.get_values("rtt"), [1.0, 1.2, 1.4, 2.0, 2.5, 2.7]),
    (PROBES, lambda s: s.get_values("[3]"), [1, 2, 3, 1, 2, 3]),
    (PROBES, lambda s: s.contains_key_value("host_name", "r2").get_values("probes"), [1, 2, 3]),
    (ALLOWED, lambda s: s.get_values("allowed"), [10, 20, 30]),
    (NEIGHBORS, lambda s: s.contains(BOTH).reconstruct(), {"Ethernet1": [{"remote_system_capab": BOTH}]}),
    (NEIGHBORS, lambda s: s.contains_key_value("remote_system_capab", BOTH).get_values("remote_system_capab"), BOTH),
    (NEIGHBORS, lambda s: s.not_contains(BOTH).get_values("[2]"), ["remote_port", "remote_system_enable_capab"]),
], ids=["sensor keys", "sensor key positions", "probes", "round-trip times", "probe positions",
        "probes of a filtered hop", "key below a sibling", "list rule", "key-value list rule", "negated list rule"])
def test_every_value_under_a_match_is_found_whatever_texts_repeat_in_the_path(data, call, answer):
    assert call(Sift(data)) == answer
    read = Sift(data)
    len(read.paths)  # read as a list: the entry-by-entry filters answer
    assert call(read) == answer


# A parsed output that lists its records under a key: a record's first field may hold an empty list (a VLAN
# without ports), and a list may hold an empty list first.
VLANS = {"parsed_sample": [{"interfaces": [], "name": "default", "vlan_id": "1"},
                           {"interfaces": ["Gi0/1", "Gi0/2"], "name": "users", "vlan_id": "10"},
                           {"interfaces": [], "name": "voice", "vlan_id": "20"}]}
RECORDS = VLANS["parsed_sample"]


@pytest.mark.parametrize("data, call, answer", [
    (VLANS, lambda s: s.get_values("parsed_sample"), RECORDS),
    (VLANS, lambda s: s.get_values("parsed_sample", 0), RECORDS[0]),
    (VLANS, lambda s: s.get_values("parsed_sample", "1:"), RECORDS[1:]),
    (VLANS, lambda s: s.contains("voice", level=-1).get_values("parsed_sample", 0), RECORDS[2]),
    (VLANS, lambda s: s.get_values("interfaces"), [[], "Gi0/1", "Gi0/2", []]),
    (VLANS, lambda s: Sift.str_to_sift_query(s.reconstruct(), "get_values('parsed_sample', 0)"), RECORDS[0]),
    ({"ports": [[], ["Gi0/1"]]}, lambda s: s.get_values("ports"), [[], ["Gi0/1"]]),
    ({"ports": [[]]}, lambda s: s.get_values("ports"), [[]]),
], ids=["records", "first record", "a slice of records", "record of a widened match", "empty lists as leaves",
        "query text", "an empty list first in a list", "a list of one empty list"])
def test_a_key_holding_a_list_lists_its_elements_whatever_the_first_leaf_holds(data, call, answer):
    assert call(Sift(data)) == answer
    read = Sift(data)
    len(read.paths)  # read as a list: the entry-by-entry filters answer
    assert call(read) == answer


# A parsed routing table, keyed by prefix or listed, in which a static route has no next hops and no metric: the
# parser gives an empty dictionary for each.
HOP = {"10.1.1.1": {"interface": "Gi0/1"}}
ROUTES = {"routes": {"10.0.0.0/24": {"source": "ospf", "metric": 20, "next_hops": HOP},
                     "10.0.1.0/24": {"source": "static", "metric": {}, "next_hops": {}}}}
ROUTE_LIST = {"routes": [{"prefix": "10.0.0.0/24", "source": "ospf", "metric": 20, "next_hops": HOP},
                         {"prefix": "10.0.1.0/24", "source": "static", "metric": {}, "next_hops": {}}]}


@pytest.mark.parametrize("data, call, answer", [
    ({"a": {"k": {}}}, lambda s: s.get_values("k"), [{}]),
    ({"a": {"k": []}}, lambda s: s.get_values("k"), [[]]),
    (ROUTES, lambda s: s.get_values("next_hops"), ["10.1.1.1", {}]),
    (ROUTE_LIST, lambda s: s.get_values("next_hops", -1), {}),
    (ROUTES, lambda s: s.contains("10.0.1.0/24").get_values("next_hops"), [{}]),
    (ROUTES, lambda s: s.contains("static", level=-1).get_values("next_hops"), [{}]),
    (ROUTE_LIST, lambda s: s.contains("static", level=-1).get_values("next_hops"), [{}]),
    (ROUTE_LIST, lambda s: s.not_contains("ospf", level=-1).get_values("metric"), [{}, 20]),
    (ROUTES, lambda s: s.value_operator("metric", ">", 10).reconstruct(), {"routes": {"10.0.0.0/24": {"metric": 20}}}),
    (ROUTE_LIST, lambda s: s.value_operator("metric", "<", 100).get_values("metric"), [20]),
    ({"m": {"v": [{}, 5]}}, lambda s: s.value_operator("v", ">", 1).get_values("v"), [5]),
    (ROUTES, lambda s: s._find_item_value(s.contains("static", level=-1)[2], "next_hops"), {}),
], ids=["empty dictionary", "empty list", "next hops", "last record's next hops", "after contains",
        "after a widened contains", "after a widened contains over records", "after a widened not_contains",
        "value_operator", "value_operator over records", "value_operator over a list", "find_item_value"])
def test_a_key_holding_an_empty_dictionary_gives_it_as_its_value(data, call, answer):
    assert call(Sift(data)) == answer
    read = Sift(data)
    len(read.paths)  # read as a list: the entry-by-entry filters answer
    assert call(read) == answer


@pytest.mark.parametrize("data, path, value", [
    (R, "[interfaces][Ethernet1][mtu]", 1500),
    (R, "[interfaces][Ethernet1]", {"status": "up", "mtu": 1500}),
    (R, "[interfaces][Ethernet1][status][0]", "u"),
    (R, "", R),
    ({"vlan": {100: {"n": 1}}}, "[vlan][100]", {"n": 1}),
    ({"vlan": {"100": {"n": 1}}}, "[vlan][100]", {"n": 1}),
    ({"l": [{"a": 1}, {"a": 2}]}, "[l][1][a]", 2),
])
def test_raw(data, path, value):
    assert Sift(data).raw(path) == value


@pytest.mark.parametrize("path, error, message", [
    ("[interfaces][Ethernet3]", KeyError, "'Ethernet3 does not exists in the dictionary"),
    ("[interfaces][5]", KeyError, "'5 does not exists in the dictionary"),
    ("[interfaces][Ethernet1][mtu][0]", TypeError, None),
])
def test_raw_errors(path, error, message):
    with pytest.raises(error) as caught:
        Sift(R).raw(path)
    if message:
        assert caught.value.args == (message,)
    with pytest.raises(IndexError):
        Sift({"l": [1]}).raw("[l][3]")


def test_raw_reads_str_to_list_at_call_time(monkeypatch):
    monkeypatch.setattr(sift_module, "str_to_list", lambda text: ["interfaces"])
    assert Sift(R).raw("whatever") == R["interfaces"]


# ---- end to end ----------------------------------------------------------------------------------------

def test_end_to_end_parsed_output_queries():
    parsed = {"vrf": {"default": {"neighbor": {
        "10.1.1.1": {"state": "established", "uptime": "01:00:00", "prefixes": 1200},
        "10.1.1.2": {"state": "idle", "prefixes": 0},
        "10.1.1.3": {"state": "established", "prefixes": "40"},
    }}}}
    s = Sift(parsed)
    up = s.contains_key_value("state", "established")
    assert up.get_values("neighbor") == ["10.1.1.1", "10.1.1.3"]
    busy = s.value_operator("prefixes", ">", 100)
    assert busy.get_values("neighbor") == ["10.1.1.1"]
    assert s.contains("10\\.1\\.1\\.[23]", regex=True, level=4).reconstruct() == {
        "vrf": {"default": {"neighbor": {k: parsed["vrf"]["default"]["neighbor"][k]
                                         for k in ("10.1.1.2", "10.1.1.3")}}}}
    assert s.raw("[vrf][default][neighbor][10.1.1.2][state]") == "idle"
    assert bool(s.contains("config")) is False


def reference_widen(s, value, sense, level, regex=False):
    """Widening by `level` written out entry by entry, as the filter defines it."""
    matches = [e for e in s if s._contains(value, e, sense, regex)]
    widened = []
    for match in matches:
        selection = match.path[:level]
        key = selection[-1] if selection else match.path[-1]
        for candidate in (list(s) if sense else matches):
            if s._contains(key, candidate, sense, regex) and candidate not in widened:
                widened.append(candidate)
    return widened


@pytest.mark.parametrize("seed", range(6))
def test_widening_agrees_with_the_entry_by_entry_definition(seed):
    import random

    rnd = random.Random(seed)
    words = ["up", "down", "e1", "e2", "x", 1, 2, 1.0, True, None]

    def node(depth):
        if depth == 0 or rnd.random() < 0.25:
            return rnd.choice(words + [[], (1, 2)])
        if rnd.random() < 0.2:
            return [node(depth - 1) for _ in range(rnd.randint(1, 3))]
        return {rnd.choice(words[:5] + [1, 2, (1, "x")]): node(depth - 1) for _ in range(rnd.randint(1, 4))}

    data = {f"k{i}": node(3) for i in range(8)}
    s = Sift(data)
    for value in ("up", "e1", 1, None):
        for level in (1, 2, -1, 10):
            for sense in (True, False):
                got = (s.contains if sense else s.not_contains)(value, level=level)
                assert list(got) == reference_widen(s, value, sense, level), (value, level, sense)


class Refusing:
    """A key that cannot be compared with the text "b"."""

    def __eq__(self, other):
        if isinstance(other, str) and other == "b":
            raise Broken("compared with b")
        return NotImplemented

    __hash__ = object.__hash__


@pytest.mark.parametrize("data, call, error", [
    # The level key "b(" is no pattern; both entries are kept by the level key "a" before it.
    ({"a": {"b(": "up"}, "b(": {"a": "up"}}, lambda s: s.contains("up", regex=True, level=1), re.error),
    ({"a": {"x": {Refusing(): "up"}}, "b": {"y": "up"}}, lambda s: s.contains("up", level=1), Broken),
    ({"a": {"x": {Refusing(): 1}}, "c": {"y": 2}, "b": {"z": 3}}, lambda s: s.not_contains("up", level=1), Broken),
], ids=["pattern", "comparison", "comparison, negated"])
def test_each_level_key_is_tested_on_every_candidate_those_kept_already_included(data, call, error):
    with pytest.raises(error):
        call(Sift(data))


# A level key read as a pattern (the pattern rule of a widening with regex) finds the texts the pattern matches
# in full, as the regular-expression module matches them: a wildcard stands for any one character but a line
# break, an escaped one for itself, a group for what it holds.
@pytest.mark.parametrize("key, texts, found", [
    ("a.b", ["axb", "a\nb", "ab", "a.b"], ["axb", "a.b"]),
    ("a\\.b", ["a.b", "axb"], ["a.b"]),
    ("(a)b", ["ab", "(a)b"], ["ab"]),
    ("(a.)(b)", ["axb", "ab"], ["axb"]),
    ("a|b", ["a", "b", "a|b"], ["a", "b"]),
    ("a+", ["a", "aa", "a+"], ["a", "aa"]),
    ("a*b?", ["", "b", "aab", "a*b?"], ["", "b", "aab"]),
    ("[ab]", ["a", "b", "[ab]"], ["a", "b"]),
    ("a{2}", ["aa", "a{2}"], ["aa"]),
    ("^a$", ["a", "^a$"], ["a"]),
    ("a\\w", ["ab", "a\\w"], ["ab"]),
    ("(?i)A", ["a", "A", "b"], ["a", "A"]),
    ("10.1", ["10.1", "10a1", "101", "10.10"], ["10.1", "10a1"]),
    ("Gi0/1", ["Gi0/1", "gi0/1", "Gi0/10"], ["Gi0/1"]),
    ("a b", ["a b", "ab"], ["a b"]),
    ("é.", ["éa", "ea"], ["éa"]),
], ids=repr)
def test_a_level_key_read_as_a_pattern_finds_the_texts_it_matches(key, texts, found):
    s = Sift({key: {"x": "up"}, "texts": {text: 1 for text in texts}})
    widened = s.contains("up", regex=True, level=1)
    assert list(widened) == reference_widen(s, "up", True, 1, regex=True)
    assert [e.path[1] for e in widened if e.path[0] == "texts"] == found
    lacking = s.not_contains("up", regex=True, level=1)
    assert list(lacking) == reference_widen(s, "up", False, 1, regex=True)


def test_level_keys_read_as_patterns_of_one_width_find_the_texts_of_their_own_wildcards():
    # "a." and ".b" hold their wildcards at other places: what the first finds says nothing of the second.
    s = Sift({"a.": {"x": "up"}, ".b": {"x": "up"}, "texts": {"ax": 1, "xb": 2, "ab": 3, "xy": 4}})
    widened = s.contains("up", regex=True, level=1)
    assert list(widened) == reference_widen(s, "up", True, 1, regex=True)
    assert [e.path[1] for e in widened if e.path[0] == "texts"] == ["ax", "ab", "xb"]


def test_a_list_position_read_as_a_pattern_finds_the_texts_it_matches():
    s = Sift({"rows": [{"name": "up"}], "texts": {"IndexMarker0": 1, "IndexMarker(0)": 2}})
    assert [e.value for e in s.contains("up", regex=True, level=-1)] == [1]


@pytest.mark.parametrize("listed, kept", [(False, (600, 300)), (True, (0, 300))], ids=["keyed by address", "listed"])
def test_a_level_key_written_out_character_by_character_is_not_compiled(monkeypatch, listed, kept):
    # Each record's address (keyed) or list position ("IndexMarker(12)", listed: a text no element holds) is a
    # level key that finds its texts by their width and literals; compiling each took more than ten times what the
    # rest of a record's widening takes.  Only the pattern filtered by is compiled.
    records = [{"address": f"10.0.{i // 256}.{i % 256}", "family": "ipv4"} for i in range(300)]
    data = {"neighbor": records if listed else {record["address"]: record for record in records}}
    compiled = []
    compile_uncounted = re._compile  # what re.compile calls, found in re's globals as it is called
    monkeypatch.setattr(re, "_compile", lambda *args: compiled.append(args[0]) or compile_uncounted(*args))
    widened = Sift(data).contains("ipv.", regex=True, level=-1), Sift(data).not_contains("ipv.", regex=True, level=-1)
    assert tuple(map(len, widened)) == kept
    assert compiled == ["ipv.", "ipv."]


@pytest.mark.parametrize("method, replacement, found", [
    (None, None, [1]),
    ("__repr__", lambda self: f"row{self.index}", [2]),
    ("__str__", lambda self: f"row{self.index}", [2]),
    ("__init__", lambda self, index: setattr(self, "index", index + 1), [3]),
], ids=["as written at import", "__repr__", "__str__", "__init__ of another index"])
def test_a_list_position_read_as_a_pattern_is_read_by_its_markers_text_as_its_class_writes_it(monkeypatch, method,
                                                                                             replacement, found):
    # The first row's position reads as "IndexMarker(0)", "row0" or "IndexMarker(1)", each found once.
    if method:
        monkeypatch.setattr(IndexMarker, method, replacement)
    s = Sift({"rows": [{"name": "up"}], "texts": {"IndexMarker0": 1, "row0": 2, "IndexMarker1": 3}})
    assert [e.value for e in s.contains("up", regex=True, level=-1)] == found


@pytest.mark.parametrize("key", ["b(", "a)", "(a))(", "*a", "(" * 1000 + "a" + ")" * 1000],
                         ids=["open", "closed", "closed first", "a repeat", "groups nested too deep"])
def test_a_level_key_that_is_no_pattern_raises_the_pattern_error(key):
    with pytest.raises(Exception) as compiling:  # re.error, or RecursionError where the groups nest too deep
        re.compile(key)
    s = Sift({"a": {"x": "up"}, key: {"y": "up"}})
    with pytest.raises(type(compiling.value)):
        s.contains("up", regex=True, level=1)
    with pytest.raises(type(compiling.value)):
        s.not_contains("down", regex=True, level=1)


# The regular-expression module's compile as imported, which the stand-ins below make their patterns with while
# a test has replaced it.
compile_pattern = re.compile


class Compiling:
    """A stand-in for the module's `re` whose compile makes patterns its own way."""

    def __init__(self, make):
        self.make = make

    def compile(self, text):
        return self.make(text)


class OwnPattern:
    """A pattern of a class of its own that says it is made from its text, and ignores case."""

    def __init__(self, text):
        self.pattern, self.flags = text, re.UNICODE
        self.fullmatch = compile_pattern(text, re.IGNORECASE).fullmatch


@pytest.mark.parametrize("make, widened", [
    (lambda text: compile_pattern(text, re.IGNORECASE), ["Gi0/1", "gi0/1", "GI0/2"]),
    (OwnPattern, ["Gi0/1", "gi0/1", "GI0/2"]),
    (lambda text: compile_pattern(text.lower()), ["gi0/1"]),
], ids=["with a flag", "of its own class", "of another text"])
@pytest.mark.parametrize("replaced", ["re", "re.compile"])
def test_the_patterns_of_a_stand_in_for_re_are_asked(monkeypatch, make, widened, replaced):
    # A program may replace the module's `re`, or the compile of the regular-expression module itself; the
    # level keys' patterns are then made by it, however plain their texts.
    data = {"Gi0/1": {"state": "up"}, "gi0/1": {"state": "down"}, "GI0/2": {"state": "up"}}
    if replaced == "re":
        monkeypatch.setattr(sift_module, "re", Compiling(make))
    else:
        monkeypatch.setattr(re, "compile", lambda text, flags=0: make(text))
    for sense in (True, False):
        s = Sift(data)
        got = (s.contains if sense else s.not_contains)("UP", regex=True, level=1)
        assert list(got) == reference_widen(s, "UP", sense, 1, regex=True)
    assert [e.path[0] for e in Sift(data).contains("UP", regex=True, level=1)] == widened


def test_a_stand_in_for_re_in_place_before_the_import_is_asked(tmp_path):
    program = textwrap.dedent("""
        import re, sys

        class Pattern:  # a pattern like the real one, but for its full match, which ignores case

            def __init__(self, text, flags):
                self.real = re.compile(text, flags)
                self.fullmatch = re.compile(text, flags | re.IGNORECASE).fullmatch

            def __getattr__(self, name):
                return getattr(self.real, name)

        class CaseBlind:
            def __getattr__(self, name):
                return getattr(re, name)

            def compile(self, text, flags=0):
                return Pattern(text, flags)

        sys.modules["re"] = CaseBlind()
        from quarl.utils import Sift
        data = {"Gi0/1": {"state": "up"}, "gi0/1": {"state": "down"}}
        print([e.path[0] for e in Sift(data).contains("up", regex=True, level=1)])
    """)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "['Gi0/1', 'gi0/1']\n"), done.stderr[-2000:]


class Unprintable:
    """A leaf whose text form cannot be made."""

    def __repr__(self):
        raise Broken("no text")


class OnlyTrue:
    """A leaf equal to True alone."""

    def __eq__(self, other):
        return other is True

    __hash__ = object.__hash__


NAN = float("nan")


def hand_made(*entries):
    """A Sift of the given (path, value) entries."""
    s = Sift()
    s.paths.extend(Entry(path, value) for path, value in entries)
    return s


@pytest.mark.parametrize("s, call, kept", [
    # Level keys equal as numbers are one key by equality, but two patterns by their texts.
    (Sift({"a": {0.0: "up"}, "b": {-0.0: "up"}}), lambda s: s.contains("up", regex=True, level=2), [0, 1]),
    (Sift({"a": {1: "up"}, "b": {"1": "up"}, "c": {1.0: "x"}}), lambda s: s.contains("up", level=2), [0, 2, 1]),
    # Level keys equal but of other types are two keys: a leaf's comparison may tell them apart.
    (Sift({"a": {1: "up"}, "b": {True: "up"}, "c": {"y": OnlyTrue()}}), lambda s: s.contains("up", level=2),
     [0, 1, 2]),
    # A level key that does not hash (a list in a path made by hand) is searched for, by the list rule.
    (hand_made(((["a"], "x"), 1), (("b", "x"), 2)), lambda s: s.contains("x", level=1), [1]),
    # An element whose text cannot be made is not read where an element before it answers.
    (Sift({"a": {"x": (Unprintable(),)}}), lambda s: s.contains("x", regex=True, level=1), [0]),
    # Keys are told apart as a dict tells them: -1 and -2 hash alike, and a nan equals only itself.
    (Sift({"a": {-1: "up"}, "b": {-2: "x"}, "c": {"y": -1}}), lambda s: s.contains("up", level=2), [0, 2]),
    (Sift({"a": {NAN: "up"}, "b": {"x": NAN}, "c": {"y": float("nan")}}), lambda s: s.contains("up", level=2),
     [0, 1]),
    # A pattern finds an empty list by its text (and not the text of itself, which holds backslashes).
    (Sift({"\\[\\]": {"x": "up"}, "ports": {"gi1": [], "gi2": "[]", "gi3": "up"}}),
     lambda s: s.contains("up", regex=True, level=1), [1, 2, 3]),
], ids=["texts of equal numbers", "equal numbers", "equal keys of other types", "a key without a hash",
        "a text that cannot be made", "numbers of one hash", "the same nan", "the text of an empty list"])
def test_each_level_key_finds_what_it_finds_by_the_rule_of_the_widening(s, call, kept):
    widened = call(s)
    assert [next(i for i, e in enumerate(s) if e is entry) for entry in widened] == kept


def test_an_element_whose_text_cannot_be_made_raises_where_it_is_read():
    # The level key "b" reads every element of the first entry, its leaf's text too.
    s = Sift({"a": {"x": (Unprintable(),)}, "b": {"x": 1}})
    with pytest.raises(Broken):
        s.contains("x", regex=True, level=1)


class Anything:
    """A leaf equal to anything."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class Twin:
    """A key equal to the text "a", with a hash of its own."""

    def __eq__(self, other):
        return other == "a" or isinstance(other, Twin)

    __hash__ = object.__hash__


class Leaf:
    """An entry of its own class, without a hash, equal to another of its class by its value alone."""

    def __init__(self, path, value):
        self.path, self.value = path, value

    def __eq__(self, other):
        return isinstance(other, Leaf) and other.value == self.value


class Route(tuple):
    """A path equal to another of its class by its first key alone."""

    def __eq__(self, other):
        return isinstance(other, Route) and other[0] == self[0]

    __hash__ = tuple.__hash__


@pytest.mark.parametrize("entries, kept", [
    ([(("a", "x"), []), (("a", "x"), [])], [0]),
    ([(("a", "x"), []), (("a", "x"), Anything())], [0]),
    ([((Twin(), "x"), []), (("a", "x"), [])], [0]),
    ([(["a", "x"], []), (["a", "x"], [])], [0]),
    ([(Route(("a", "x")), []), (Route(("a", "y", "x")), [])], [0]),
    ([(("a", "x"), []), (("a", "y"), []), (("a", "x"), [])], [0, 1]),
    ([Leaf(("a", "x"), []), Leaf(("a", "y", "x"), [])], [0]),
], ids=["equal entries without a hash", "an entry with a hash equal to one without",
        "paths equal by a key of their own", "paths that are lists", "paths of a class of their own",
        "entries of other paths",
        "entries of their own class"])
def test_a_widening_keeps_each_entry_once_by_equality(entries, kept):
    s = Sift()
    s.paths.extend(entry if isinstance(entry, Leaf) else Entry(*entry) for entry in entries)
    widened = s.contains("a", level=1)
    assert [next(i for i, e in enumerate(s) if e is entry) for entry in widened] == kept


def vlan_table(vlans, ports=()):
    """A parsed VLAN table: one record per VLAN, listed, with its ports."""
    return {"vlans": [{"interfaces": list(ports), "name": f"vlan{i}", "vlan_id": str(i), "status": "active"}
                      for i in range(vlans)]}


@pytest.mark.parametrize("ports, query", [
    ((), lambda s: s.contains("active", level=-1)),
    ((), lambda s: s.not_contains("active", level=-1)),
    ((), lambda s: s.not_contains("act.*", regex=True, level=-1)),
    ((), lambda s: s.contains("active", level=1)),
    (("Gi0/1",), lambda s: s.contains("Gi0/1", level=4)),
], ids=["contains", "not_contains", "not_contains regex", "one level key", "the same list position"])
def test_widening_a_table_to_its_records_compares_list_positions_as_often_as_the_table_grows(monkeypatch, ports,
                                                                                            query):
    # The records' list positions are the level keys (or, above them, the one key "vlans"; or the first port's
    # position, the same in every record); every comparison or hash of one runs the marker's own code, which
    # counts them: four times the records may cost four times the calls, not sixteen.
    calls = []
    equal, hashed = IndexMarker.__eq__, IndexMarker.__hash__
    monkeypatch.setattr(IndexMarker, "__eq__", lambda self, other: calls.append(1) or equal(self, other))
    monkeypatch.setattr(IndexMarker, "__hash__", lambda self: calls.append(1) or hashed(self))

    def cost(vlans):
        s = Sift(vlan_table(vlans, ports))
        len(s.paths)
        calls.clear()
        records = {entry.path[1].index for entry in query(s)}
        assert records == set(range(vlans))
        return len(calls)

    assert cost(200) <= 5 * cost(50)

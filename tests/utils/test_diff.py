"""The structure diff: result lists and value expansion, items and their text, the Diff object with
its modes and exclusions, keys and paths by kind of object, the positional list comparison and the
recursive comparison, ending with a feature and configuration text compared as a user does."""

import copy
import os
import pickle
import pathlib
import re
import subprocess
import sys
from collections import OrderedDict, namedtuple

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quarl.utils.diff as diff_module
from quarl.base import Base
from quarl.conf.base.attributes import (
    DeviceSubAttributes,
    InterfaceSubAttributes,
    SubAttributes,
    SubAttributesDict,
)
from quarl.conf.base.base import ConfigurableBase, FeatureBase
from quarl.decorator import managedattribute
from quarl.utils.config import Block, Config
from quarl.utils.diff import (
    AddedItem,
    BaseItem,
    Diff,
    DiffList,
    ExcludeList,
    ModifiedItem,
    RemovedItem,
    UnchangedItem,
    expand,
)


GOLDEN = pathlib.Path(__file__).parent / "golden"


def diff_of(obj1, obj2, cls=Diff, **kwargs):
    d = cls(obj1, obj2, **kwargs)
    d.findDiff()
    return d


def flat(items):
    """(class name, path, item, value) of every signed item, groups opened, in list order."""
    out = []
    for element in items:
        if isinstance(element, ModifiedItem):
            out.extend(flat(element.items))
        else:
            out.append((type(element).__name__, element.path, element.item, element.value))
    return out


# ---- DiffList and expand ---------------------------------------------------------------------------


def mixed_diff_list():
    return DiffList(
        [
            AddedItem(value={"port": 161, "location": "lab"}, path="", item="snmp", config=False),
            RemovedItem(value="hello", path="", item="banner", config=False),
            ModifiedItem(
                [
                    RemovedItem(value=1500, path="interfaces\neth0", item="mtu", config=False),
                    AddedItem(value=9000, path="interfaces\neth0", item="mtu", config=False),
                ]
            ),
        ]
    )


def test_diff_list_text_and_one_side_text():
    items = mixed_diff_list()
    assert str(items) == (
        "+snmp: \n+ location: lab\n+ port: 161\n-banner: hello\n"
        " interfaces:\n  eth0:\n-  mtu: 1500\n+  mtu: 9000"
    )
    assert items.diff_string("+") == "snmp \n location lab\n port 161"
    assert items.diff_string("-") == "banner hello"
    assert len(items) == 3 and isinstance(items, list)
    one = DiffList([items[1]])
    assert str(one) == "-banner: hello"


@pytest.mark.parametrize("diff_type", [None, "", " ", "x", "+-"])
def test_diff_string_rejects_other_types_even_when_empty(diff_type):
    for items in (DiffList(), mixed_diff_list()):
        with pytest.raises(ValueError, match=re.escape("diff_type must be either '+' or '-'.")):
            items.diff_string(diff_type)
    assert DiffList().diff_string("+") == "" and str(DiffList()) == ""


def test_diff_string_passes_over_elements_without_a_readable_sign():
    class Broken:
        @property
        def sign(self):
            raise RuntimeError("no sign")

    unchanged = UnchangedItem(value=1, path="", item="u", config=False)
    items = DiffList([object(), Broken(), unchanged, AddedItem(value=1, path="", item="a", config=False)])
    assert items.diff_string("+") == "a 1"


@pytest.mark.parametrize(
    "value, text",
    [
        ({}, ""),
        ([], ""),
        ((), ""),
        ("plain", "plain"),
        (None, "None"),
        ({10: "x", 9: "y"}, "\n+ 10: x\n+ 9: y"),
        ({1: "n", "b": "t"}, "\n+ b: t\n+ 1: n"),
        ({"a": 1, "a b": 2}, "\n+ a b: 2\n+ a: 1"),
        (OrderedDict([("z", 1), ("a", 2)]), "\n+ a: 2\n+ z: 1"),
        (("x", ["y"]), "\n+ index[0]: x\n+ index[1]: \n+  index[0]: y"),
        ({"e": {}, "f": []}, "\n+ e: \n+ f: "),
        ({"k": "two\nlines"}, "\n+ k: two\nlines"),
    ],
)
def test_expand_values(value, text):
    assert expand(value, 1, "+") == text


def test_expand_nested_values_with_and_without_colons_and_at_indent_zero():
    value = {"b": [1, {"c": 2}], "a": "x"}
    assert expand(value, 1, "+", True) == "\n+ a: x\n+ b: \n+  index[0]: 1\n+  index[1]: \n+   c: 2"
    assert expand(d=value, indent=1, sign="", colon=False) == "\n a x\n b \n  index[0] 1\n  index[1] \n   c 2"
    assert expand({"a": 1}, 0) == "\na: 1"


def test_expand_of_a_value_that_contains_itself_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        expand(loop, 0)


def test_objects_held_as_values_print_the_attributes_they_hold():
    class Node(Base):
        name = None

    # _mtu is public through the topmost object's class, _name through its own; _secret stays private and
    # the parent link is left out.  An object met again inside itself prints its text form.
    node = Node(_name="n1", _mtu=1500, _secret=1, parent=Top())
    node.peer = Node(_name="n2", buddy=node)
    assert expand(node, 1, "+") == f"\n+ mtu: 1500\n+ name: n1\n+ peer: \n+  buddy: {node}\n+  name: n2"
    assert expand({"n": node}, 0, "", False) == f"\nn \n mtu 1500\n name n1\n peer \n  buddy {node}\n  name n2"
    # A container prints the entries it holds, and printing creates none of those it stands for.
    container = SubAttributesDict(Item, Owner(["a", "b"]), "keys")
    container["a"].x = 1
    assert expand({"c": container}, 0, "-") == "\n-c: \n- a: \n-  x: 1" and list(container.data) == ["a"]
    assert expand(Base(_hidden=1), 0) == ""


# ---- items ---------------------------------------------------------------------------------------


def test_modified_item_groups_nested_items_under_their_common_path():
    inner = ModifiedItem(
        [RemovedItem(1, "a", "b", False), AddedItem(2, "a", "b", False)]
    )
    third = AddedItem(value={"f": 4}, path="a\nd", item="e", config=False)
    group = ModifiedItem([AddedItem(3, "a", "c", False), inner, third])
    assert group.path == "a" and group.item == ""
    assert str(group) == " a:\n- b: 1\n+ b: 2\n+ c: 3\n+ d:\n+  e: \n+   f: 4"
    assert third.diff_string() == "a\n d\n  e \n   f 4"


def test_signed_item_lines():
    item = UnchangedItem(value={"k": 1}, path="x\ny\nz", item="i", config=False)
    assert str(item) == " x:\n  y:\n   z:\n    i: \n     k: 1"
    assert item.sign == " " and item.exclude == []
    config = AddedItem(value={}, path="interface eth0", item="mtu 1500", config=True)
    assert str(config) == "+interface eth0\n+ mtu 1500 "
    assert config.diff_string() == "interface eth0\n mtu 1500 "
    assert str(RemovedItem(value=5, path="", item="e", config=False)) == "-e: 5"
    with pytest.raises(AttributeError):
        str(BaseItem(1, "", "x", False))


def test_item_fields_and_exclusion_lists():
    shared = ["keep"]
    item = AddedItem(1, "p", "i", False, shared)
    assert (item.sign, item.value, item.path, item.item, item.config) == ("+", 1, "p", "i", False)
    assert item.exclude is shared
    a, b = RemovedItem(1, "", "x", False, None), RemovedItem(1, "", "x", False, [])
    assert a.exclude == [] and b.exclude == [] and a.exclude is not b.exclude
    group = ModifiedItem([], exclude=shared)
    assert group.exclude is shared and group.path == "" and str(group) == ""
    assert not hasattr(group, "sign")


@pytest.mark.parametrize("keep_order", [False, True])
def test_modified_item_ordering(keep_order):
    pair = ModifiedItem([RemovedItem(1, "", "b", False), AddedItem(2, "", "b", False)], keep_order=keep_order)
    assert str(pair) == "-b: 1\n+b: 2"
    positions = ModifiedItem(
        [AddedItem(1, "l", "index[2]", False), AddedItem(2, "l", "index[10]", False)], keep_order=keep_order
    )
    expected = ["+ index[2]: 1", "+ index[10]: 2"] if keep_order else ["+ index[10]: 2", "+ index[2]: 1"]
    assert str(positions) == "\n".join([" l:"] + expected)


def test_modified_item_shared_path_is_the_first_childs_parent():
    group = ModifiedItem([AddedItem(1, "a\nb", "x", False), AddedItem(2, "a\nb\nc", "y", False)])
    assert group.path == "a"
    assert str(group) == " a:\n+ b:\n+  x: 1\n+ b:\n+  c:\n+   y: 2"
    # A child with no lines below the shared path contributes an empty line.
    with_empty = ModifiedItem([AddedItem(1, "a", "x", False), ModifiedItem([AddedItem(2, "a", "y", False)])])
    with_empty.items[1].items.clear()
    assert with_empty.path == "a" and str(with_empty) == " a:\n\n+ x: 1"


def test_modified_item_whose_children_part_above_the_first_ones_parent_shares_their_common_lines():
    # The first child's parent path (a, b) is not the path of the second child, whose own line c would be
    # dropped as the first's b is printed: the group shares a alone.
    group = ModifiedItem([AddedItem(1, "a\nb\nx", "k", False), AddedItem(2, "a\nc", "k", False)])
    assert group.path == "a" and str(group) == " a:\n+ b:\n+  x:\n+   k: 1\n+ c:\n+  k: 2"
    apart = ModifiedItem([AddedItem(1, "sub", "x", False), AddedItem(2, "", "y", False)])
    assert apart.path == "" and str(apart) == "+sub:\n+ x: 1\n+y: 2"
    # A child whose path is the lines all paths begin with: the group shares those whole.
    at_shared = ModifiedItem([AddedItem(1, "a\nb\nx", "k", False), AddedItem(2, "a", "j", False)])
    assert at_shared.path == "a" and str(at_shared) == " a:\n+ j: 2\n+ b:\n+  x:\n+   k: 1"
    # As a comparison builds them: a change under L is no change under G.
    assert str(diff_of({"info": {"G": {"c": {"x": 1}}, "L": {"e": 1}}},
                       {"info": {"G": {"c": {"x": 2}}, "L": {"e": 2}}})) == (
        " info:\n  G:\n   c:\n-   x: 1\n+   x: 2\n  L:\n-  e: 1\n+  e: 2")


@pytest.mark.parametrize("boundary", ["\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028",
                                      "\u2029"])
def test_modified_item_splits_its_childrens_texts_only_at_line_feeds(boundary):
    # The lines of a diff are joined by line feeds: another line boundary is part of the key or value
    # that holds it, and inside a group stays where it is, in the key of a path line too.
    item = AddedItem(value="one%stwo" % boundary, path="interface a%sb" % boundary, item="k", config=False)
    assert str(item) == "+interface a%sb:\n+ k: one%stwo" % (boundary, boundary)
    group = ModifiedItem([item, RemovedItem(1, "interface a%sb" % boundary, "j", False)])
    assert str(group) == " interface a%sb:\n- j: 1\n+ k: one%stwo" % (boundary, boundary)
    assert str(ModifiedItem([group])) == str(group)


# ---- Diff construction and exclusions ---------------------------------------------------------------


def test_diff_defaults():
    d = Diff({}, {"a": 1})
    assert (d.mode, d.verbose, d.list_order, d.config) == ("", False, False, False)
    assert type(d.exclude) is ExcludeList and list(d.exclude) == ["_parent", "parent"]
    assert d._callables == [] and not hasattr(d, "diffs")
    assert Diff.allowed_mode == ["add", "remove", "modified", None]
    assert Diff.__doc__.startswith("Class to compare objects together.")


@pytest.mark.parametrize("mode, stored", [(None, ""), ("add", "add"), ("remove", "remove"), ("modified", "modified")])
def test_mode_accepted(mode, stored):
    assert Diff({}, {}, mode=mode).mode == stored


@pytest.mark.parametrize("mode", ["", "all", "x"])
def test_mode_rejected(mode):
    with pytest.raises(ValueError) as info:
        Diff({}, {}, mode=mode)
    assert str(info.value) == f"'{mode}' is not part of the available mode ['add', 'remove', 'modified', None]"


def test_type_check_runs_one_way_and_names_both_types():
    Diff(OrderedDict(), {})
    with pytest.raises(TypeError):
        Diff({}, OrderedDict())
    with pytest.raises(TypeError) as info:
        Diff({}, [])
    assert str(info.value) == (
        "Both object are not of the same type, cannot be compared\n <class 'dict'>\n<class 'list'>"
    )


def test_config_flag_reads_the_module_name_at_construction(monkeypatch):
    assert Diff(Config("a"), Config("b")).config is True
    monkeypatch.setattr(diff_module, "Config", dict)
    assert Diff({}, {}).config is True


@pytest.mark.parametrize(
    "exclude, expected",
    [
        (None, []), ([], []), ("", []), ("name", ["name"]), (["a", "b"], ["a", "b"]),
        # A tuple or a set is the collection of its entries, as a list is; a tuple inside it is one entry.
        (("uptime", 10, ("Gi1", 10)), ["uptime", 10, ("Gi1", 10)]),
        # So is a tuple of a subclass, a named tuple.
        (namedtuple("Counters", "first second")("uptime", 10), ["uptime", 10]),
        # A set's entries in the order of their texts, then of their types' names, whatever the hash seed.
        ({"uptime", "age", "10", 10, "in_octets", "out_octets", "last_change", "b"},
         [10, "10", "age", "b", "in_octets", "last_change", "out_octets", "uptime"]),
        (frozenset({"Gi1", ("Gi1", 10)}), [("Gi1", 10), "Gi1"]),
    ],
)
def test_exclude_entries(exclude, expected):
    assert list(Diff({}, {}, exclude=exclude).exclude) == ["_parent", "parent"] + expected


# The set of the row above whose entries 10 and "10" have equal texts: the set's own order of the two (True: "10"
# first), then the order of the entries of a Diff given it.
EQUAL_TEXTS = """
from quarl.utils.diff import Diff

exclude = {"uptime", "age", "10", 10, "in_octets", "out_octets", "last_change", "b"}
print(list(exclude).index("10") < list(exclude).index(10))
print(list(Diff({}, {}, exclude=exclude).exclude)[2:])
"""
# Hash seeds among which the set holds 10 first and "10" first, on each CPython from 3.10 to 3.13.
HASH_SEEDS = [0, 1, 14, 22, 32, 34]


def test_entries_of_equal_texts_in_a_set_keep_their_order_whatever_the_hash_seed():
    runs = [subprocess.Popen([sys.executable, "-c", EQUAL_TEXTS], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONHASHSEED=str(seed))) for seed in HASH_SEEDS]
    outputs = []
    for seed, run in zip(HASH_SEEDS, runs):
        stdout, stderr = run.communicate(timeout=120)
        assert run.returncode == 0, stderr
        outputs.append((seed, *stdout.splitlines()))
    assert {text_first for _, text_first, _ in outputs} == {"True", "False"}, "the seeds give the set one order"
    expected = repr([10, "10", "age", "b", "in_octets", "last_change", "out_octets", "uptime"])
    assert [(seed, entries) for seed, _, entries in outputs] == [(seed, expected) for seed in HASH_SEEDS]


@pytest.mark.parametrize("collection", [list, tuple, set, frozenset])
def test_exclude_patterns_and_callables(collection):
    calls = []

    def f(key, _path):
        calls.append(key)
        return False

    d = Diff({}, {}, exclude=collection(["(abc)", f]))
    assert d._callables == [f] and d.exclude[-1] is f and isinstance(d.exclude[2], re.Pattern)
    assert "abcdef" in d.exclude and "xabc" not in d.exclude and "(abc)" not in d.exclude
    assert f in d.exclude and "other" not in d.exclude and calls == []


def test_exclude_errors():
    with pytest.raises(ValueError) as info:
        Diff({}, {}, exclude=["(abc"])
    assert str(info.value) == "'(abc' is not a valid regex expression"
    assert isinstance(info.value.__cause__, re.error)


# Keys of several kinds, as parsed output holds them (VLAN and process ids are numbers).
KEYED = {10: 1, "10": 1, 2.5: 1, None: 1, ("a", 1): 1, "vlans": {10: 1, 20: 1}, "l": [1, 1]}
REPORTED = {("", 10), ("", "10"), ("", 2.5), ("", None), ("", ("a", 1)), ("vlans", 10), ("vlans", 20),
            ("l", "index[0]"), ("l", "index[1]")}


@pytest.mark.parametrize(
    "exclude, left_out",
    [
        ([10], {("", 10), ("vlans", 10)}),
        (10, {("", 10), ("vlans", 10)}),
        ([10.0, "x"], {("", 10), ("vlans", 10)}),
        (["10"], {("", "10")}),
        ([None, 2.5], {("", None), ("", 2.5)}),
        ([("a", 1)], {("", ("a", 1))}),
        # A tuple or set of entries leaves out each of them; a tuple key by a tuple inside it.
        ((10, "10"), {("", 10), ("vlans", 10), ("", "10")}),
        ({None, 2.5, 20}, {("", None), ("", 2.5), ("vlans", 20)}),
        (frozenset({("a", 1)}), {("", ("a", 1))}),
        # A list's keys are its positions: a number leaves out the position equal to it.
        ([True], {("l", "index[1]")}),
    ],
)
def test_entries_that_are_not_texts_leave_out_the_keys_equal_to_them(exclude, left_out):
    changed = copy.deepcopy(KEYED)
    changed.update({10: 2, "10": 2, 2.5: 2, None: 2, ("a", 1): 2, "vlans": {10: 2, 20: 2}, "l": [2, 2]})
    for cls in (Diff, GeneralWalk):
        d = diff_of(KEYED, changed, cls=cls, exclude=exclude)
        reported = {(path, item) for kind, path, item, _ in flat(d.diffs) if kind == "AddedItem"}
        assert reported == REPORTED - left_out
    assert diff_of({True: 1}, {True: 2}, exclude=[1]).diffs == []


def test_exclude_list_membership(monkeypatch):
    numbers = ExcludeList([re.compile("(1)")])
    assert 1 in numbers and 2 not in numbers
    assert "a" in ExcludeList(["a"]) and "ab" not in ExcludeList(["a"])
    late = ExcludeList(["x", re.compile(".*Load for.*")])
    assert "Time: Load for five secs" in late

    class Picky:
        def match(self, item):
            raise KeyError(item)

    monkeypatch.setattr(diff_module, "Pattern", Picky)
    with pytest.raises(KeyError):
        "k" in ExcludeList([Picky()])


def test_exclude_list_membership_called_through_the_class_needs_a_list():
    # In a separate process: reading something else as a list may end the process.
    program = (
        "from quarl.utils.diff import ExcludeList\n"
        "print(ExcludeList.__contains__(['b'], 'b'))\n"
        "try:\n"
        "    ExcludeList.__contains__(object(), 'a')\n"
        "except TypeError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "True\ndescriptor '__contains__' requires a 'list' object but received a 'object'\n"


def test_text_before_and_after_find_diff():
    d = Diff({"a": 1}, {"a": 2})
    with pytest.raises(AttributeError):
        str(d)
    assert d.diff_string("+") == "" and d.diff_string(None) == ""
    d.findDiff()
    assert str(d) == "-a: 1\n+a: 2"
    with pytest.raises(ValueError):
        d.diff_string("x")


# ---- keys, values and paths --------------------------------------------------------------------------


class Top:
    mtu = None

    def __init__(self):
        self._mtu = 1


class Child:
    def __init__(self, parent):
        self.parent = parent


@pytest.fixture
def d():
    return Diff({}, {})


def test_keys_values_and_paths(d):
    assert d._get_keys(["a", "b"]) == [0, 1] and d._get_keys(()) == [] and d._get_keys((1, 2, 3)) == [0, 1, 2]
    assert list(d._get_keys(OrderedDict([("z", 1), ("a", 2)]))) == ["z", "a"]
    assert d._get_path([], "", 3) == "3" and d._get_path(set(), "", "k") == "k"
    assert d._get_path([], "a", 3) == "a\nindex[3]" and d._get_path({}, "a", 5) == "a\n5"
    with pytest.raises(IndexError):
        d._get_attr((1, 2), 5)
    with pytest.raises(KeyError):
        d._get_attr({}, "missing")
    config = Config("interface eth0\n mtu 1500")
    config.tree()
    assert list(d._get_keys(config)) == ["interface eth0"]
    assert d._get_attr(config, "interface eth0") == {"mtu 1500": {}}


@pytest.mark.parametrize("obj", [set(), "text", None, 5])
def test_unsupported_kinds(d, obj):
    message = f"Type {type(obj)} is not supported"
    for call in (lambda: d._get_keys(obj), lambda: d._get_attr(obj, 0), lambda: d._get_path(obj, "a", 0)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_object_keys_are_own_attributes(d):
    class Feature(FeatureBase):
        shared = 1

    feature = Feature(_private=1, public=2)
    base = Base(x=1)
    assert sorted(d._get_keys(feature)) == ["_private", "public"]
    assert list(d._get_keys(base)) == ["x"] and d._get_attr(base, "x") == 1


def test_convert_and_parent_class():
    calls = []

    class Tracing(Diff):
        def _find_parent_class(self, obj):
            calls.append(obj)
            return super()._find_parent_class(obj)

    d = Tracing({}, {})
    for key in (5, None, ("_a",)):
        assert d._convert(Top(), key) == key
    assert calls == []
    assert d._convert(Top(), "mtu") == "mtu" and d._convert(Top(), "_mtu") == "mtu"
    assert d._convert(Top(), "_tu") == "_tu" and d._convert(Top(), "_") == "_"
    assert d._convert({}, "_keys") == "keys" and d._convert({}, "_abc") == "_abc"
    # The class examined is the topmost parent's.
    assert d._convert(Child(Child(Top())), "_mtu") == "mtu" and d._convert(Child(object()), "_mtu") == "_mtu"
    with pytest.raises(TypeError):
        d._convert(Top(), b"_mtu")
    assert d._find_parent_class(Top()) is Top
    assert d._find_parent_class(Child(Top())) is Top and d._find_parent_class(Child(None)) is type(None)


def test_parent_chain_that_loops_raises_recursion_error(d):
    a = Child(None)
    a.parent = Child(a)
    with pytest.raises(RecursionError):
        d._find_parent_class(a)


class Item(SubAttributes):
    pass


class Owner:
    def __init__(self, keys):
        self.keys = keys


def test_sub_attributes_container_tied_to_parent_keys(d):
    container = SubAttributesDict(Item, Owner(["a", "b"]), "keys")
    assert list(d._get_keys(container)) == ["a", "b"] and "a" not in container
    item = d._get_attr(container, "a")
    assert isinstance(item, Item) and container["a"] is item and "a" in container


# ---- positional list comparison ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "first, second, expected",
    [
        ([1, 2], [1, 2], []),
        ([1, 2, 3], [3, 2, 1], []),
        (["a", "b", "c"], ["a", "x", "c", "y"],
         [("RemovedItem", "index[1]", "b"), ("AddedItem", "index[1]", "x"), ("AddedItem", "index[3]", "y")]),
        (["a", "b"], [], [("RemovedItem", "index[0]", "a"), ("RemovedItem", "index[1]", "b")]),
        ([], ["x"], [("AddedItem", "index[0]", "x")]),
        (["a", "a"], [], [("RemovedItem", "index[0]", "a"), ("RemovedItem", "index[1]", "a")]),
        (["a"], ["a", "a"], []),
        ([{"k": 1}], [{"k": 2}], [("RemovedItem", "index[0]", {"k": 1}), ("AddedItem", "index[0]", {"k": 2})]),
    ],
)
def test_list_comparison(first, second, expected):
    d = Diff({}, {})
    items = DiffList()
    result = d._diff_of_lists_with_list_indices_move(second, first, items, "l")
    assert result is items
    assert [(type(i).__name__, i.item, i.value) for i in items] == expected
    assert all(i.path == "l" and i.config is False for i in items)


def test_list_comparison_keeps_each_positions_own_element():
    items = Diff({}, {})._diff_of_lists_with_list_indices_move([], [1, 1.0], DiffList(), "l")
    assert [(i.item, type(i.value)) for i in items] == [("index[0]", int), ("index[1]", float)]


def test_index_collector():
    d = Diff({}, {})
    assert d._index_collector("z", ["a"]) == [] and sorted(d._index_collector("a", ["a", "b", "a"])) == [0, 2]
    assert sorted(d._index_collector("a", "abca")) == [0, 3]


def test_list_order_reports_both_sides_whatever_the_mode():
    d = diff_of({"l": ["a", "b"]}, {"l": ["a", "c"]}, mode="add", list_order=True)
    assert str(d) == "-l:\n- index[1]: b\n+l:\n+ index[1]: c"


# ---- recursive comparison ----------------------------------------------------------------------------


def test_changed_added_and_removed_keys_of_nested_dicts():
    d = diff_of({"a": 1, "b": {"c": 2, "d": 3}, "e": 5}, {"a": 1, "b": {"c": 4, "d": 3}, "f": 6})
    assert [type(i) for i in d.diffs] == [AddedItem, RemovedItem, ModifiedItem] and type(d.diffs) is DiffList
    assert d.diffs[2].path == "b"
    assert str(d) == "+f: 6\n-e: 5\n b:\n- c: 2\n+ c: 4"


def test_verbose_shows_unchanged_leaves_after_a_changed_list():
    assert str(diff_of({"a": [1], "b": 1, "c": 1}, {"a": [2], "b": 1, "c": 2}, verbose=True)) == (
        " a:\n- index[0]: 1\n+ index[0]: 2\n b: 1\n-c: 1\n+c: 2"
    )
    # The list under a later key raises the flag only after b was met.
    assert str(diff_of({"z": [1], "b": 1, "c": 1}, {"z": [2], "b": 1, "c": 2}, verbose=True)) == (
        "-c: 1\n+c: 2\n z:\n- index[0]: 1\n+ index[0]: 2"
    )
    # With no changed leaf at the top, the unchanged item of b is dropped.
    assert str(diff_of({"a": [1], "b": 1}, {"a": [2], "b": 1}, verbose=True)) == " a:\n- index[0]: 1\n+ index[0]: 2"


def test_identical_and_equal_structures():
    unsupported = {1, 2}
    assert len(diff_of(unsupported, unsupported).diffs) == 0
    with pytest.raises(TypeError, match="Type <class 'set'> is not supported"):
        diff_of({1}, {2})
    tree = {"a": [1, {"b": (2, 3)}], "c": {"d": None}}
    for verbose in (False, True):
        assert len(diff_of(tree, eval(repr(tree)), verbose=verbose).diffs) == 0


def test_key_order():
    d = diff_of({}, {1: "n", "a": "t"})
    assert sorted(map(str, (i.item for i in d.diffs))) == ["1", "a"]
    d = diff_of({10: 0, 2: 0}, {10: 1, 2: 1})
    assert [i.items[0].item for i in d.diffs] == [2, 10]


def test_parent_links_are_never_followed():
    a = {"parent": {"x": 1}, "_parent": 1, "k": {"parent": 1}}
    b = {"parent": {"x": 2}, "k": {"parent": 2}, "other": 1}
    assert str(diff_of(a, b)) == "+other: 1"


def test_exclusion_callables_see_key_and_path():
    seen = []

    def record(key, _path):
        seen.append((key, _path))
        return key == "skip"

    def never(key, _path):
        seen.append(("never", key))
        return False

    a = {"skip": 1, "name": 1, "b": {"x": 1}, "l": [{"y": 1}]}
    b = {"skip": 2, "name": 1, "b": {"x": 2}, "l": [{"y": 2}]}
    d = diff_of(a, b, exclude=["name", record, never])
    assert ("skip", "") in seen and ("never", "skip") not in seen
    assert ("x", "b") in seen and ("y", "l\nindex[0]") in seen
    assert not any(key == "name" for key, _ in seen)
    assert "skip" not in str(d)
    seen.clear()
    diff_of({"gone": 1}, {}, mode="add", exclude=[record])
    assert seen == []


@pytest.mark.parametrize(
    "old, new, text",
    [
        ({"k": {"a": 1}}, {"k": 1}, "-k: \n- a: 1\n+k: 1"),
        ({"k": [1]}, {"k": (1,)}, "-k: \n- index[0]: 1\n+k: \n+ index[0]: 1"),
        ({"k": (1, 2)}, {"k": (1, 3)}, " k:\n- index[1]: 2\n+ index[1]: 3"),
    ],
)
def test_kind_changes_and_tuples(old, new, text):
    assert str(diff_of(old, new)) == text
    assert str(diff_of(old, new, list_order=True)) == text


def test_dictionary_against_sub_attributes_container_is_a_changed_pair():
    container = SubAttributesDict(Item, Owner(None))
    d = diff_of({"k": {"a": 1}}, {"k": container})
    assert [(c.sign, c.value) for c in d.diffs[0].items] == [("-", {"a": 1}), ("+", container)]


@pytest.mark.parametrize(
    "mode, reported",
    [
        ("", [("AddedItem", "b\nc", "new", 1), ("RemovedItem", "", "gone", 1),
              ("RemovedItem", "", "leaf", 1), ("AddedItem", "", "leaf", 2)]),
        ("add", [("AddedItem", "b\nc", "new", 1)]),
        ("remove", [("RemovedItem", "", "gone", 1)]),
        ("modified", [("RemovedItem", "", "leaf", 1), ("AddedItem", "", "leaf", 2)]),
    ],
)
def test_modes_act_on_reports_not_on_descent(mode, reported):
    old = {"gone": 1, "leaf": 1, "b": {"c": {}}}
    new = {"leaf": 2, "b": {"c": {"new": 1}}}
    d = diff_of(old, new, mode=mode or None)
    assert sorted(flat(d.diffs)) == sorted(reported)


def test_nested_levels_without_reports_leave_no_group():
    assert len(diff_of({"k": {"a": 1}}, {"k": {"a": 1}}).diffs) == 0
    assert len(diff_of({"k": {"t": 1}}, {"k": {"t": 2}}, exclude=["t"]).diffs) == 0


def test_change_below_an_empty_top_level_key_is_reported():
    d = diff_of({"": {"a": 1}}, {"": {"a": 2}})
    assert len(d.diffs) == 1 and str(d) == "-a: 1\n+a: 2"
    assert str(diff_of({"k": {"": {"a": 1}}}, {"k": {"": {"a": 2}}})) == " k:\n- a: 1\n+ a: 2"


def test_top_level_sequences():
    d = diff_of([0, 1, 2], [0, 1, 3, 4])
    assert flat(d.diffs) == [("AddedItem", "", "index[3]", 4), ("RemovedItem", "", "2", 2), ("AddedItem", "", "2", 3)]
    assert str(d) == "+index[3]: 4\n-2: 2\n+2: 3"


def test_growing_list_order_of_positions():
    old, new = {"l": [0]}, {"l": list(range(12))}
    lines = str(diff_of(old, new)).splitlines()
    assert lines[:4] == [" l:", "+ index[10]: 10", "+ index[11]: 11", "+ index[1]: 1"]
    lines = str(diff_of(old, new, verbose=True)).splitlines()
    assert lines[:3] == [" l:", "+ index[1]: 1", "+ index[2]: 2"] and lines[-1] == "+ index[11]: 11"


def test_verbose_unchanged_leaves_below_lists():
    old = {"l": [{"keep": 1, "leaf": 1}, {"keep": 1, "deep": {"x": 1}}]}
    new = {"l": [{"keep": 1, "leaf": 2}, {"keep": 1, "deep": {"x": 2}}]}
    assert str(diff_of(old, new, verbose=True)) == (
        " l:\n  index[0]:\n   keep: 1\n-  leaf: 1\n+  leaf: 2\n  index[1]:\n   deep:\n-   x: 1\n+   x: 2"
    )


def test_iterable_parent_given_directly():
    d = Diff({}, {}, verbose=True)
    items = d._findDiff_obj({"same": 1, "x": 2}, {"same": 1, "x": 1}, iterable_parent=True, list_order=True)
    assert flat(items)[0] == ("UnchangedItem", "", "same", 1)
    assert flat(d._findDiff_obj({"same": 1, "x": 2}, {"same": 1, "x": 1}))[0][0] == "RemovedItem"


def test_objects_in_structures():
    class Feature(FeatureBase):
        mtu = managedattribute(name="mtu", default=None)

    a, b = Feature(), Feature()
    a.mtu, b.mtu = 1500, 9000
    # Package base objects are descended into at any depth; configuration objects are such objects.
    assert str(diff_of({"o": Base(x=1, _mtu=1)}, {"o": Base(x=2, _mtu=1)})) == " o:\n- x: 1\n+ x: 2"
    assert str(diff_of(a, b)) == "-mtu: 1500\n+mtu: 9000"
    assert str(diff_of({"f": a}, {"f": b})) == " f:\n- mtu: 1500\n+ mtu: 9000"


def test_subclass_operations_are_called_through_the_instance():
    levels = []

    class Hiding(Diff):
        def _get_keys(self, obj):
            return [k for k in super()._get_keys(obj) if k != "hidden"]

        def _findDiff_obj(self, obj1, obj2, path="", iterable_parent=False, list_order=False):
            levels.append(path)
            return super()._findDiff_obj(obj1, obj2, path, iterable_parent, list_order)

    d = Hiding({"hidden": 1, "k": {"v": 1}}, {"hidden": 2, "k": {"v": 2}})
    d.findDiff()
    assert levels == ["", "k"] and str(d) == " k:\n- v: 1\n+ v: 2"


def test_operations_replaced_on_the_class_or_instance_are_called(monkeypatch):
    seen = []
    original = Diff._get_attr

    def traced(self, obj, name):
        seen.append(name)
        return original(self, obj, name)

    monkeypatch.setattr(Diff, "_get_attr", traced)
    diff_of({"a": {"b": 1}}, {"a": {"b": 2}})
    assert seen == ["a", "a", "b", "b"]
    monkeypatch.undo()
    d = Diff({"a": 1}, {"a": 2})
    d._is_recursive = lambda obj1, obj2: seen.append("instance") or False
    d.findDiff()
    assert seen[-1] == "instance"


def test_item_classes_are_the_modules_current_ones(monkeypatch):
    made = []

    class Tracked(AddedItem):
        def __init__(self, *args, **kwargs):
            made.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(diff_module, "AddedItem", Tracked)
    d = diff_of({"a": 1, "l": [1]}, {"a": 2, "b": 1, "l": [2]}, list_order=True)
    assert [type(i).__name__ for i in d.diffs] == ["Tracked", "ModifiedItem", "RemovedItem", "Tracked"]
    assert sorted(made[0]) == ["config", "exclude", "item", "path", "value"]
    assert sorted(made[1]) == ["config", "item", "path", "value"]


def test_stored_name_of_a_dictionary_key_labels_the_value_read_under_the_key():
    # _keys is reported as keys (dictionaries have a keys operation); its value is still its own.
    assert str(diff_of({"_keys": 1, "keys": 2}, {"keys": 2})) == "-keys: 1"
    assert str(diff_of({}, {"_items": [1]})) == "+items: \n+ index[0]: 1"


def test_find_diff_failure_keeps_earlier_result():
    class Bad:
        def __ne__(self, other):
            raise RuntimeError("cannot compare")

    old, new = {"k": 1}, {"k": 2}
    d = Diff(old, new)
    d.findDiff()
    earlier = d.diffs
    new["k"] = Bad()
    with pytest.raises(RuntimeError):
        d.findDiff()
    assert d.diffs is earlier


def test_deep_and_self_containing_structures_raise_recursion_error():
    deep_a, deep_b = {}, {}
    a, b = deep_a, deep_b
    for _ in range(sys.getrecursionlimit() + 100):
        a["k"], b["k"] = {}, {}
        a, b = a["k"], b["k"]
    a["v"], b["v"] = 1, 2
    with pytest.raises(RecursionError):
        diff_of(deep_a, deep_b)
    x, y = {"v": 1}, {"v": 2}
    x["self"], y["self"] = x, y
    with pytest.raises(RecursionError):
        diff_of(x, y)


def learnt(mtu):
    """A feature as learning leaves it: it holds its device, whose testbed holds the devices again."""
    device = Base(name="R1")
    device.testbed = Base(devices={"R1": device, "R2": Base(name="R2")})
    return Base(device=device, info={"Gi1": {"mtu": mtu}})


def ring(value, period):
    """A dictionary whose key self leads back to it in `period` steps."""
    top = inner = {"v": value}
    for _ in range(period - 1):
        inner["self"] = inner = {"v": value}
    inner["self"] = top
    return top


def list_holding_itself(value):
    listed = [value]
    listed.append(listed)
    return {"k": listed}


def two_ways_back(value):
    """A dictionary that two keys lead back to, the one stored first sorting last."""
    top = {"v": value}
    top["z"] = {"back": top}
    top["a"] = {"x": {"back": top}}
    return top


@pytest.mark.parametrize("first, second, ran_away, again", [
    (learnt(1500), learnt(9000), "'device'", "'device' > 'testbed' > 'devices' > 'R1'"),
    (ring(1, 1), ring(2, 1), "the top", "'self'"),
    # Only both objects together count as met again: the first alone is back at 'self', the pair at 'self' > 'self'.
    (ring(1, 1), ring(2, 2), "the top", "'self' > 'self'"),
    (list_holding_itself(1), list_holding_itself(2), "'k'", "'k' > 'index[1]'"),
    # The keys are walked in the order they sort, as the diff shows them: 'a' is met first, not 'z'.
    (two_ways_back(1), two_ways_back(2), "the top", "'a' > 'x' > 'back'"),
])
def test_structures_that_contain_themselves_raise_recursion_error_naming_where_they_ran_away(first, second,
                                                                                             ran_away, again):
    with pytest.raises(RecursionError) as info:
        diff_of(first, second)
    assert str(info.value) == (
        "the two structures contain themselves: their comparison ran away at %s: below it, at %s, it meets the "
        "same two objects again (leave one of these keys out with exclude)" % (ran_away, again))


@pytest.mark.parametrize("contains_itself", ["first", "second"])
def test_a_structure_that_contains_itself_beside_one_that_does_not_compares_as_deep_as_that_one_goes(
        contains_itself):
    # Only one side comes back to itself: the other ends, and so does the comparison, with the keys below
    # the end whole, the side that contains itself among them.
    looped, plain = ring(1, 1), {"v": 2, "self": {"v": 1, "self": {"v": 1}}}
    first, second = (looped, plain) if contains_itself == "first" else (plain, looped)
    d = diff_of(first, second)
    one_side = "RemovedItem" if contains_itself == "first" else "AddedItem"
    assert [(kind, path, item, value if value is not looped else "looped")
            for kind, path, item, value in flat(d.diffs)] == [
        (one_side, "self\nself", "self", "looped"),
        ("RemovedItem", "", "v", first["v"]), ("AddedItem", "", "v", second["v"])]
    # Its text writes the structure that contains itself until the recursion limit stops it.
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        str(d)


def test_learnt_features_compare_with_their_device_left_out():
    assert str(diff_of(learnt(1500), learnt(9000), exclude=["device"])) == " info:\n  Gi1:\n-  mtu: 1500\n+  mtu: 9000"


def chain(depth, leaf):
    """Dictionaries nested `depth` deep under the key k, the innermost holding v: leaf."""
    top = inner = {}
    for _ in range(depth - 1):
        inner["k"] = inner = {}
    inner["v"] = leaf
    return top


def chain_text(depth):
    """The text of the diff of chain(depth, 1) and chain(depth, 2), as the known form below writes it."""
    lines = [" " + " " * level + "k:" for level in range(depth - 1)]
    return "\n".join(lines + ["-" + " " * (depth - 1) + "v: 1", "+" + " " * (depth - 1) + "v: 2"])


def test_a_result_deeper_than_the_recursion_limit_prints_as_a_shallow_one_does():
    assert chain_text(3) == " k:\n  k:\n-  v: 1\n+  v: 2" == str(diff_of(chain(3, 1), chain(3, 2)))
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(5000)
    try:
        d = diff_of(chain(1500, 1), chain(1500, 2))
    finally:
        sys.setrecursionlimit(limit)
    # Printing is as deep at any recursion limit.
    assert str(d) == chain_text(1500) and str(d.diffs[0]) == chain_text(1500)


DEEPEST_COMPARISON = """
import sys, threading
from quarl.utils.diff import Diff


def compare(depth):
    d = Diff(chain(depth, 1), chain(depth, 2))
    try:
        d.findDiff()
    except RecursionError:
        return None
    return d


def work():
    low, high = 2, 10**5
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if compare(middle) else (low, middle - 1)
    for depth in range(low - 20, low + 40):
        compare(depth)
    assert str(compare(low)) == chain_text(low)
    print("deepest", low)


threading.stack_size(4 << 20)
sys.setrecursionlimit(10**6)
thread = threading.Thread(target=work)
thread.start()
thread.join()
"""


def test_the_deepest_comparison_the_stack_allows_ends_or_raises_and_prints():
    # With no recursion limit to speak of, the C stack of a thread ends the walk: around that depth the
    # comparison answers or raises RecursionError, never ends the process, and prints when it answers.
    # In a separate process: a fault would end it.
    import inspect

    program = inspect.getsource(chain) + inspect.getsource(chain_text) + DEEPEST_COMPARISON
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("deepest ")


# Code a value runs (its text, an exclusion test) may find, through gc.get_referrers, the lists that hold
# it, the diff's own working lists included, and empty them, freeing what they held: the diff must go on
# with what it had read, or end with an error, and never crash.  Each case runs in a separate process.
EMPTYING = """
from quarl.base import Base
from quarl.utils.diff import AddedItem, BaseItem, Diff, ModifiedItem, expand


class Emptier:
    \"\"\"Empties the lists that hold it (or a tuple, an item or attributes that hold it) whenever its text
    is made.\"\"\"

    def __init__(self, name):
        self.name = name

    def __str__(self):
        empty_lists_holding(self, (tuple, dict, BaseItem))
        return self.name

    __repr__ = __str__
"""


# Keys of a class of their own: a dictionary whose keys are all texts does not show them to
# gc.get_referrers.
DROPPING = """
class Key:
    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return self is other

    def __lt__(self, other):
        return self.name < other.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return self.name


def drop(key, _path):
    \"\"\"An exclusion callable that takes the key out of every list and dictionary holding it.\"\"\"
    for holder in gc.get_referrers(key):
        if type(holder) is list:
            holder.clear()
        elif type(holder) is dict:
            holder.pop(key, None)
    return False


kept, added = Key("kept"), Key("added")
"""
FIND = """del kept, added
try:
    d.findDiff()
except KeyError as error:
    print("KeyError", error)"""


@pytest.mark.parametrize(
    "program, printed",
    [
        # The entries of a set, sorted by their texts.
        ('d = Diff({}, {}, exclude={Emptier("c"), Emptier("a"), "b"})\n'
         'print([getattr(e, "name", e) for e in d.exclude])',
         "['_parent', 'parent', 'a', 'b', 'c']"),
        # An entry asked whether it is a regular expression.
        ("class Sneaky(str):\n"
         "    def startswith(self, *args):\n"
         "        empty_lists_holding(self, (tuple, dict, BaseItem))\n"
         "        return False\n"
         'print(list(Diff({}, {}, exclude=[Sneaky("x"), "y"]).exclude))',
         "['_parent', 'parent', 'x', 'y']"),
        # A group's children, sorted by the texts of their items.
        ('print(ModifiedItem([AddedItem(1, "p", Emptier("c"), False), AddedItem(2, "p", Emptier("a"), False)]))',
         " p:\n+ a: 2\n+ c: 1"),
        # A dictionary's entries, sorted by the texts of the pairs.
        ('print(expand({Emptier("c"): 1, "a": 2, Emptier("b"): 3}, 0))', "\na: 2\nb: 3\nc: 1"),
        # A dictionary's entry given as a list, whose key empties it as it is written.
        ("class Listed(dict):\n"
         "    def items(self):\n"
         '        return [[Emptier("k"), 1]]\n'
         "print(expand(Listed(), 0))",
         "\nk: 1"),
        # An object's attributes, sorted by their names.
        ("node = Base(a=2)\n"
         'node.__dict__[Emptier("c")] = 1\n'
         'node.__dict__[Emptier("b")] = 3\n'
         "print(expand(node, 0))",
         "\na: 2\nb: 3\nc: 1"),
        # The lines of an item's path.
        ("class Path:\n"
         "    def __eq__(self, other):\n"
         "        return False\n"
         "    def splitlines(self):\n"
         '        return [Emptier("p"), Emptier("q")]\n'
         'print(AddedItem(1, Path(), "x", False))',
         "+p:\n+ q:\n+  x: 1"),
        # The added keys of a level, then the common ones, each given to an exclusion callable that drops
        # it everywhere: it can no longer be read.
        (DROPPING + "d = Diff({kept: [1]}, {kept: [2], added: [3]}, exclude=[drop])\n" + FIND,
         "KeyError added"),
        (DROPPING + "d = Diff({kept: [1]}, {kept: [2]}, exclude=[drop])\n" + FIND,
         "KeyError kept"),
        # A block of configuration text's entries, as it lists its lines.
        ("from quarl.utils.config import Block\n"
         'first = Emptier("b")\n'
         'block = Block({first: Block(), "a": Block(), "c": Block()})\n'
         'block.lines = [first, "c"]\n'
         "print(expand(block, 0))",
         "\nb: \nc: \na: "),
        # The keys only one side holds, each given to an exclusion callable that empties the lists holding
        # it (the lines of configuration text among them): every one is reported all the same.
        ("from quarl.utils.config import Config\n"
         "def ask(key, _path):\n"
         "    empty_lists_holding(key)\n"
         "    return False\n"
         'd = Diff(Config(""), Config("ntp server 9\\nbanner x\\n"), exclude=[ask])\n'
         "d.findDiff()\n"
         "print(repr(str(d)))",
         "'+ntp server 9 \\n+banner x '"),
        ("def ask(key, _path):\n"
         "    empty_lists_holding(key)\n"
         "    return False\n"
         'd = Diff({}, {Emptier("b"): 1, Emptier("a"): 2}, exclude=[ask])\n'
         "d.findDiff()\n"
         "print(repr(str(d)))",
         "'+b: 1\\n+a: 2'"),
    ],
    ids=["exclusion set", "exclusion text", "group children", "dictionary entries", "entry as a list",
         "object attributes", "path lines", "added keys", "common keys", "block lines", "one-side lines",
         "one-side keys"],
)
def test_code_that_empties_the_lists_holding_a_value_mid_loop(run_emptying, program, printed):
    done = run_emptying(EMPTYING + program)
    assert (done.returncode, done.stdout) == (0, printed + "\n"), done.stderr[-2000:]


class TextFailsOnce:
    """Its first text, the one that sorting asks for, fails; later ones (printing it) do not."""

    def __init__(self):
        self.asked = False

    def __str__(self):
        if not self.asked:
            self.asked = True
            raise LookupError("no text")
        return "x"

    __repr__ = __str__


def holding(obj, name, value):
    """obj, with value stored in its attributes under name (which may be no text)."""
    obj.__dict__[name] = value
    return obj


@pytest.mark.parametrize(
    "call",
    [
        lambda: Diff({}, {}, exclude={TextFailsOnce(), "a"}),
        lambda: str(ModifiedItem([AddedItem(1, "p", TextFailsOnce(), False), AddedItem(2, "p", "a", False)])),
        lambda: expand({TextFailsOnce(): 1, "a": 2}, 0),
        lambda: expand(holding(Base(a=1), TextFailsOnce(), 2), 0),
    ],
    ids=["exclusion set", "group children", "dictionary entries", "object attributes"],
)
def test_a_text_that_fails_while_sorting_raises_its_error(call):
    with pytest.raises(LookupError, match="no text"):
        call()


def test_a_group_that_holds_itself_raises_recursion_error():
    group = ModifiedItem([AddedItem(1, "a", "x", False)])
    group.items.append(ModifiedItem([group]))
    with pytest.raises(RecursionError, match="ModifiedItem holds itself among its items"):
        str(group)


def test_signatures_and_docs():
    import inspect
    import pickle

    assert str(inspect.signature(Diff._findDiff_obj)) == (
        "(self, obj1, obj2, path='', iterable_parent=False, list_order=False)"
    )
    assert str(inspect.signature(Diff._diff_of_two_lists)) == "(self, list1, list2, items, func, path, order_dict)"
    assert str(inspect.signature(ModifiedItem)) == "(items, exclude=None, config=False, keep_order=False)"
    assert Diff._is_recursive.__doc__ == "Is obj1 and obj2 objects that we need to dig further in?"
    assert DiffList.__doc__ == "List with a modified __str__ to print each item of the diff"
    assert ExcludeList.__doc__ == "List with a regexp capable __contains__"
    assert pickle.loads(pickle.dumps(expand)) is expand
    assert issubclass(UnchangedItem, BaseItem) and not issubclass(ModifiedItem, BaseItem)


# ---- configuration text: the lines of each block, their order and their count -------------------------

PERMIT, DENY, ANY = " permit tcp 192.0.2.0 0.0.0.255 any eq 22", " deny tcp any any eq 22", " permit ip any any"


def text_of(*lines):
    return "\n".join(lines) + "\n"


def config_diff(old, new, **kwargs):
    return str(diff_of(Config(old), Config(new), **kwargs))


@pytest.mark.parametrize("separator", ["\u2028", "\u2029", "\x85", "\x0c", "\x0b", "\x1c", "\x1d", "\x1e", "\r"])
def test_config_lines_end_at_line_feeds_only(separator):
    # A description read in another encoding may hold any of them: the lines below it stay in their block.
    config = Config("interface Gi1\n description to R2%score\n shutdown\nrouter ospf 1\n" % separator)
    assert config.config == {"interface Gi1": {"description to R2%score" % separator: {}, "shutdown": {}},
                             "router ospf 1": {}}
    assert Config("interface Gi1\r\n shutdown\r\n").config == {"interface Gi1": {"shutdown": {}}}


def test_config_blocks_keep_their_lines_in_order_and_count():
    config = Config(text_of("interface Gi1", " b", " a", " b", "ip access-list A", " x", "interface Gi1", " c"))
    assert config.config == {"interface Gi1": {"b": {}, "a": {}, "c": {}}, "ip access-list A": {"x": {}}}
    assert config.config.lines == ["interface Gi1", "ip access-list A", "interface Gi1"]
    assert config.config["interface Gi1"].lines == ["b", "a", "b", "c"]
    # Snapshots cross process boundaries pickled.
    copied = pickle.loads(pickle.dumps(config))
    assert copied.config == config.config and copied.config["interface Gi1"].lines == ["b", "a", "b", "c"]


class TaggedBlock(Block):
    def __init__(self, tag):
        super().__init__()
        self.tag = tag


@pytest.mark.parametrize("copy_of", [Block.copy, copy.copy, copy.deepcopy, lambda b: pickle.loads(pickle.dumps(b))])
def test_config_block_copies_keep_type_and_lines(copy_of):
    block = TaggedBlock("acl")
    block.update({"b": Block(), "a": Block()})
    block.lines = ["b", "a", "b"]
    copied = copy_of(block)
    assert type(copied) is TaggedBlock and copied == block and copied.tag == "acl"
    assert copied.lines == ["b", "a", "b"]
    copied.lines.append("a")  # the copy's lines are its own
    assert block.lines == ["b", "a", "b"]


@pytest.mark.parametrize("old, new, text", [
    # The deny moved above the permit of the management hosts.
    (text_of("ip access-list extended MGMT", PERMIT, DENY, ANY), text_of("ip access-list extended MGMT", DENY, PERMIT, ANY),
     " ip access-list extended MGMT\n+ deny tcp any any eq 22 \n  permit tcp 192.0.2.0 0.0.0.255 any eq 22 \n"
     "- deny tcp any any eq 22 \n  permit ip any any "),
    # A copy of the deny put first.
    (text_of("ip access-list extended MGMT", PERMIT, DENY), text_of("ip access-list extended MGMT", DENY, PERMIT, DENY),
     " ip access-list extended MGMT\n+ deny tcp any any eq 22 \n  permit tcp 192.0.2.0 0.0.0.255 any eq 22 "),
    # Lines far apart: one line between the two changes' neighbours is shown, more are left out.
    (text_of("acl", " p1", " p2", " p3", " d"), text_of("acl", " d", " p1", " p2", " p3"),
     " acl\n+ d \n  p1 \n  p2 \n  p3 \n- d "),
    (text_of("acl", " p1", " p2", " p3", " p4", " d"), text_of("acl", " d", " p1", " p2", " p3", " p4"),
     " acl\n+ d \n  p1 \n  ... \n  p4 \n- d "),
    # Two pairs swapped: where a line stands in place of another, the old one shows first.
    (text_of("acl", " a", " b", " c", " d"), text_of("acl", " b", " a", " d", " c"),
     " acl\n+ b \n  a \n- b \n+ d \n  c \n- d "),
    # A line that only the new text holds, given twice.
    (text_of("hostname R1"), text_of("hostname R1", "banner x", "banner x"), "+banner x \n+banner x "),
    # A block opened twice that only the new text holds: its lines, gathered, show once.
    (text_of("hostname R1"), text_of("hostname R1", "interface Gi1", " shutdown", "interface Gi1", " mtu 9000"),
     "+interface Gi1 \n+ shutdown \n+ mtu 9000 \n+interface Gi1 "),
    # At the top beside what changed otherwise (a line added, a block's line changed), and in a block of a block.
    (text_of("a", "b", "c", " x"), text_of("b", "a", "c", " y", "d"), "+d \n+b \n a \n-b \n c \n c\n- x \n+ y "),
    (text_of("router bgp 1", " address-family ipv4", "  network 1", "  network 2"),
     text_of("router bgp 1", " address-family ipv4", "  network 2", "  network 1"),
     " router bgp 1\n  address-family ipv4\n+  network 2 \n   network 1 \n-  network 2 "),
])
def test_lines_that_moved_or_repeat_show_as_a_line_diff_under_their_block(old, new, text):
    assert config_diff(old, new) == text


NEW_ACL = ("ip access-list extended NEW", " permit tcp host 10.0.0.1 any eq 22", " deny ip any any")
BANNER = ("banner motd ^C", "Authorised access only", "^C")


@pytest.mark.parametrize("old, new, text", [
    # A block only one text holds lists its lines as that text gives them, a block in it too.
    (text_of("hostname R1"), text_of("hostname R1", *NEW_ACL),
     "+ip access-list extended NEW \n+ permit tcp host 10.0.0.1 any eq 22 \n+ deny ip any any "),
    (text_of("router bgp 1", " neighbor 2 remote-as 2", " address-family ipv4", "  network 9", "  network 1"), "",
     "-router bgp 1 \n- neighbor 2 remote-as 2 \n- address-family ipv4 \n-  network 9 \n-  network 1 "),
    # Lines only one text holds at the top, a banner's, come as it gives them, whatever the lines both hold.
    (text_of("hostname R1"), text_of(*BANNER, "hostname R1"), "+banner motd ^C \n+Authorised access only \n+^C "),
    (text_of("hostname R1", *BANNER), text_of("hostname R1"), "-banner motd ^C \n-Authorised access only \n-^C "),
    # A line given again shows again where it is given; so does a block opened again, its lines gathered.
    (text_of("hostname R1"), text_of("hostname R1", "banner x", "ntp server 1", "banner x"),
     "+banner x \n+ntp server 1 \n+banner x "),
    (text_of("hostname R1"), text_of("interface Gi1", " shutdown", "hostname R1", "ntp server 1", "interface Gi1",
                                     " mtu 9000"),
     "+interface Gi1 \n+ shutdown \n+ mtu 9000 \n+ntp server 1 \n+interface Gi1 "),
    # A block added whole inside a block both hold: its own lines as written, beside the other changes.
    (text_of("router bgp 1", " neighbor 2 remote-as 2"),
     text_of("router bgp 1", " neighbor 2 remote-as 2", " address-family ipv4", "  network 9", "  network 1"),
     " router bgp 1\n+ address-family ipv4 \n+  network 9 \n+  network 1 "),
])
def test_lines_only_one_text_holds_show_in_the_order_it_gives_them(old, new, text):
    assert config_diff(old, new) == text


def test_a_line_given_again_is_left_out_with_its_first_time_and_asked_about_once():
    seen = []

    def banners(key, _path):
        seen.append(key)
        return key.startswith("banner")

    old, new = text_of("hostname R1"), text_of("hostname R1", "banner x", "ntp server 1", "banner x")
    assert config_diff(old, new, exclude=["banner x"]) == config_diff(old, new, exclude=[banners]) == "+ntp server 1 "
    assert sorted(seen) == ["banner x", "hostname R1", "ntp server 1"]


def test_items_of_lines_only_one_text_holds_come_in_its_order_and_one_side_text_too():
    d = diff_of(Config(text_of("hostname R1")), Config(text_of("hostname R1", *NEW_ACL, *BANNER)))
    assert [(type(i).__name__, i.item) for i in d.diffs] == [("AddedItem", line) for line in (NEW_ACL[0],) + BANNER]
    assert d.diffs[0].value.lines == [line.strip() for line in NEW_ACL[1:]]
    assert d.diff_string("+") == ("ip access-list extended NEW \n permit tcp host 10.0.0.1 any eq 22 \n"
                                  " deny ip any any \nbanner motd ^C \nAuthorised access only \n^C ")


class ListingDict(dict):
    """A dictionary that happens to have an attribute `lines`: not configuration text."""

    lines = ["b", "a"]


def listing(lines, *held, below=None):
    """A block of configuration text that lists `lines` and holds `held`, as one edited by hand may, each
    held line with the block `below` gives it (an empty one by default)."""
    block = Block((line, (below or {}).get(line, Block())) for line in held)
    block.lines = list(lines)
    return block


@pytest.mark.parametrize("old, new, text", [
    # Blocks compared themselves, outside a Config, are configuration text all the same.
    (Config(text_of("hostname R1")).config, Config(text_of("hostname R1", "ntp server 9", "banner x")).config,
     "+ntp server 9: \n+banner x: "),
    # A line the block holds but does not list still shows, after those it lists; one it lists but does not
    # hold shows nowhere.
    (Block(), listing(["z", "gone", "y"], "y", "x", "z", "w"), "+z: \n+y: \n+w: \n+x: "),
    # Plain dictionaries sort, those that happen to have lines too.
    ({}, {"b": 1, "a": 1}, "+a: 1\n+b: 1"),
    (ListingDict(), ListingDict(b=1, a=1), "+a: 1\n+b: 1"),
])
def test_one_side_lines_follow_the_order_of_configuration_text_only(old, new, text):
    assert str(diff_of(old, new)) == text


@pytest.mark.parametrize("value, text", [
    # A line given again, its block written under its first time only.
    (listing(["b", "a", "b"], "a", "b", below={"b": listing(["c"], "c")}), "\n+b: \n+ c: \n+a: \n+b: "),
    # Lines held but not listed after the listed ones, sorted; a line listed but not held nowhere.
    (listing(["z", "gone", "y"], "y", "x", "z", "w"), "\n+z: \n+y: \n+w: \n+x: "),
    # A block that lists no lines sorts as a dictionary does, the blocks in it as they list theirs.
    (Block(b=listing(["d", "c"], "c", "d"), a=Block()), "\n+a: \n+b: \n+ d: \n+ c: "),
    (ListingDict(b=1, a=2), "\n+a: 2\n+b: 1"),
])
def test_expand_writes_configuration_blocks_as_they_list_their_lines(value, text):
    assert expand(value, 0, "+") == text


@pytest.mark.parametrize("mode, text", [
    ("add", " acl\n+ d \n  p "),
    ("remove", " acl\n  p \n- d "),
    ("modified", ""),
])
def test_a_mode_shows_the_moved_lines_of_its_side(mode, text):
    assert config_diff(text_of("acl", " p", " d"), text_of("acl", " d", " p"), mode=mode) == text


def test_lines_left_out_are_left_out_of_the_order_too():
    seen = []

    def remarks(key, _path):
        seen.append(key)
        return key.startswith("remark")

    old, new = text_of("acl", " remark ssh", " p", " d"), text_of("acl", " p", " remark ssh", " d")
    assert config_diff(old, new, exclude=["(remark.*)"]) == config_diff(old, new, exclude=[remarks]) == ""
    assert sorted(seen) == ["acl", "d", "p", "remark ssh"]  # each key asked once


BLOCKS = {"acl A": ["permit a", "deny b", "remark c"], "acl B": ["permit d", "deny e", "remark f"]}
BEFORE, AFTER = st.sampled_from(["", "!", "  "]), st.sampled_from(["", "  ", "\t"])
block_lines = st.fixed_dictionaries({name: st.lists(st.sampled_from(lines), max_size=5)
                                     for name, lines in BLOCKS.items()})


@settings(max_examples=150, deadline=None)
@given(block_lines, block_lines, st.lists(st.tuples(BEFORE, AFTER, st.booleans()), min_size=10, max_size=10))
def test_blocks_compare_equal_exactly_when_their_lines_agree_and_the_text_counts_what_differs(old, new, noise):
    # Noise is what Config skips: a blank or "!" line before a line, blanks after it, a CRLF line end.
    noisy = iter(noise)
    new_text = "".join("%s\n" % name + "".join("%s\n %s%s%s\n" % (before, line, after, "\r" if crlf else "")
                                              for line, (before, after, crlf) in zip(new[name], noisy))
                       for name in BLOCKS)
    old_text = "".join(text_of(name, *(" " + line for line in old[name])) for name in BLOCKS)
    text = config_diff(old_text, new_text)
    assert (text == "") == (old == new)
    shown = text.splitlines()
    for name, lines in BLOCKS.items():
        for line in lines:
            assert (shown.count("+ %s " % line) - shown.count("- %s " % line)
                    == new[name].count(line) - old[name].count(line))
    # The walk that takes blocks as plain dictionaries answers as the general walk does.
    first, second = Config(old_text), Config(new_text)
    assert report(Diff, first, second, {}) == report(GeneralWalk, first, second, {})


# ---- end to end ----------------------------------------------------------------------------------



# ---- plain structures walked in stored order ------------------------------------------------------

NAN = float("nan")


class GeneralWalk(Diff):
    """A Diff that replaces operations (with the same behaviour), so every level takes the general
    key-by-key walk, keys split as sets and taken in sorted order: the reference for plain structures
    walked in stored order."""

    def _is_recursive(self, obj1, obj2):
        return super()._is_recursive(obj1, obj2)

    def _get_keys(self, obj):
        return super()._get_keys(obj)


def structure(items):
    """Everything a result holds, groups included: classes, paths, names, value identities, order."""
    out = []
    for element in items:
        if isinstance(element, ModifiedItem):
            out.append(("group", element.path, element.keep_order, structure(element.items)))
        else:
            out.append((type(element).__name__, element.path, element.item, id(element.value)))
    return out


class Raising:
    """A value whose inequality test raises an error naming it."""

    def __init__(self, name):
        self.name = name

    def __ne__(self, other):
        raise ValueError("cannot compare " + self.name)

    __hash__ = object.__hash__

    def __repr__(self):
        return "Raising(%r)" % self.name


# Leaves come from one pool, so the two sides share objects as copied structures do (one NaN object
# included: it differs from itself).  A few leaves raise from their comparison: both walks must compare in
# one order to raise the same error.
RAISING = [Raising("r1"), Raising("r2")]
leaves = st.sampled_from([0, 1, 2, "x", "y", None, True, 1.0, NAN] * 2 + RAISING)
texts = st.sampled_from(["a", "b", "c", "_keys", "parent", "k\nl", "\u00e9"])
# Numbers with equal keys of other kinds (1, 1.0 and True are one key).
numbers = st.integers(0, 3) | st.sampled_from([1.0, True, 0.0, False])
trees = st.recursive(
    leaves,
    lambda kids: st.dictionaries(texts, kids, max_size=4) | st.dictionaries(numbers, kids, max_size=3)
    | st.dictionaries(texts | numbers, kids, max_size=3) | st.lists(kids, max_size=3) | st.tuples(kids, kids),
    max_leaves=12,
)
options = st.sampled_from(
    [{}, {"mode": "add"}, {"mode": "remove"}, {"mode": "modified"}, {"exclude": ["a", "parent"]},
     {"exclude": [1, "b", None]}, {"exclude": [0.0]}]
)


def report(cls, first, second, kwargs):
    """Everything a comparison gives (its items, their identities and its text), or the error it raises."""
    try:
        d = diff_of(first, second, cls=cls, **kwargs)
    except ValueError as error:
        return ("error", str(error))
    return ("result", structure(d.diffs), str(d))


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(texts, trees, max_size=5), st.dictionaries(texts, trees, max_size=5), options)
def test_plain_structures_report_as_the_general_walk_does(first, second, kwargs):
    assert report(Diff, first, second, kwargs) == report(GeneralWalk, first, second, kwargs)


@pytest.mark.parametrize("container", [dict, OrderedDict])
@pytest.mark.parametrize("first_extra, second_extra", [({}, {}), ({"x": 0, "y": 0}, {}), ({}, {"x": 0, "y": 0})])
def test_equal_keys_of_different_kinds_are_named_by_the_second_structures_key(container, first_extra,
                                                                              second_extra):
    # 1, 1.0 and True are one key; the item carries the key as the second structure holds it, whatever
    # other keys either side holds.
    for first_key, second_key in [(1.0, 1), (1, 1.0), (True, 1), (1, True)]:
        first = container({first_key: "old", **first_extra})
        second = container({second_key: "new", **second_extra})
        for cls in (Diff, GeneralWalk):
            changed = [item for item in diff_of(first, second, cls=cls).diffs if isinstance(item, ModifiedItem)]
            assert [(type(i.item), i.item) for i in changed[0].items] == [(type(second_key), second_key)] * 2


def test_a_nan_that_both_structures_share_is_reported():
    # The inequality test decides, not identity: the one NaN object differs from itself.
    for cls in (Diff, GeneralWalk):
        assert str(diff_of({"a": NAN, "b": [NAN]}, {"a": NAN, "b": [NAN]}, cls=cls)) == (
            "-a: nan\n+a: nan\n b:\n- index[0]: nan\n+ index[0]: nan"
        )


class Growing:
    """A value whose inequality test adds a key of another kind to the dictionaries that hold it, then
    says "changed" or raises."""

    def __init__(self, holders, then_raise):
        self.holders, self.then_raise = holders, then_raise

    def __ne__(self, other):
        for holder in self.holders:
            holder[len(holder)] = object()
        if self.then_raise:
            raise LookupError("grew, then failed")
        return True

    __hash__ = object.__hash__


def outcome(call):
    """The items a comparison gives (each value by its class), or the error it raises."""
    try:
        return ("result", [(cls, path, item, type(value)) for cls, path, item, value in flat(call().diffs)])
    except Exception as error:
        return ("error", type(error), str(error))


@pytest.mark.parametrize("then_raise", [False, True])
def test_a_comparison_that_changes_the_compared_dictionaries_mid_walk(then_raise):
    def make():
        first, second = {"c": 3, "b": 2}, {"c": 4, "b": 3}
        first["a"] = second["a"] = Growing([first, second], then_raise)
        return first, second

    ours, reference = outcome(lambda: diff_of(*make())), outcome(lambda: diff_of(*make(), cls=GeneralWalk))
    assert ours == reference
    if then_raise:
        assert ours == ("error", LookupError, "grew, then failed")
    else:
        # a, b and c; the keys added meanwhile are not read.
        assert [item[2] for item in ours[1]] == ["a", "a", "b", "b", "c", "c"]


@pytest.mark.parametrize(
    "first, second, raised",
    [
        ({"c": Raising("c"), "b": Raising("b"), "a": Raising("a")},
         {"c": Raising("c2"), "b": Raising("b2"), "a": Raising("a2")}, "a2"),
        # Beside scalars, on either side: the scalars compare at once, the raising values in their turn.
        ({"c": Raising("c"), "b": 1, "a": Raising("a")}, {"c": 1, "b": 2, "a": 1}, "a"),
        ({"c": 1, "b": 1, "a": 1}, {"c": Raising("c"), "b": 2, "a": Raising("a")}, "a"),
        # In nested dictionaries: c's walk ahead of its turn must give up at its raising value.
        ({"c": {"x": Raising("c"), "y": 1}, "a": {"x": Raising("a")}}, {"c": {"x": 1, "y": 2}, "a": {"x": 1}},
         "a"),
        ({"c": {"d": {"x": Raising("c")}}, "b": {"x": 1}, "a": [Raising("a")]},
         {"c": {"d": {"x": 1}}, "b": {"x": 2}, "a": [1]}, "a"),
        # Under tuple keys, which sort among themselves.
        ({("c",): Raising("c"), ("b",): 1, ("a", 1): Raising("a")}, {("c",): 1, ("b",): 2, ("a", 1): 1}, "a"),
        # Under tuple keys one level down: c's walk ahead of its turn must give up at its tuple keys.
        ({"c": {("t",): Raising("c")}, "a": {("t",): Raising("a")}},
         {"c": {("t",): Raising("c2")}, "a": {("t",): Raising("a2")}}, "a2"),
    ],
)
def test_common_keys_are_compared_in_key_order_by_both_walks(first, second, raised):
    # Stored in the order c, b, a: the first comparison that raises is that of a.
    for cls in (Diff, GeneralWalk):
        with pytest.raises(ValueError, match="cannot compare %s$" % re.escape(raised)):
            diff_of(first, second, cls=cls)


class Emptying:
    """A key equal in hash to `twin` whose equality test empties `victim`, the other structure's dictionary,
    once `spared` tests have passed."""

    def __init__(self, twin, victim, spared):
        self.twin, self.victim, self.spared = twin, victim, spared

    def __hash__(self):
        return hash(self.twin)

    def __eq__(self, other):
        if self.spared:
            self.spared -= 1
        else:
            self.victim.clear()
        return False


@pytest.mark.parametrize("twin", [5, "a"])
@pytest.mark.parametrize("emptied", ["new", "old"])
@pytest.mark.parametrize("spared", [0, 1])
def test_a_key_whose_equality_test_empties_the_other_dictionary_mid_walk(twin, emptied, spared):
    # Looking a key up among the other dictionary's keys meets the twin: a dictionary emptied while its keys
    # are walked stops the walk with the interpreter's error, and a key it held can no longer be read.  Which
    # comes first may depend on where the interpreter's sets place the keys.
    def make():
        victim, other = {twin: 1, "z": {"y": 1}}, {"z": {"y": 2}}
        other[Emptying(twin, victim, spared)] = 1
        return (other, victim) if emptied == "new" else (victim, other)

    ours = outcome(lambda: diff_of(*make()))
    assert ours[0] == "error" and ours[1] in (RuntimeError, KeyError)
    assert ours == outcome(lambda: diff_of(*make(), cls=GeneralWalk))


def test_end_to_end_large_snapshots_report_their_changes_in_key_order():
    # Learnt state of many interfaces, stored in an order unlike the sorted one; a few values change.
    interfaces = {
        "Ethernet%d" % i: {"mtu": 1500, "counters": {"in": i, "out": 0}, "addresses": ["10.0.%d.1" % (i % 256)]}
        for i in reversed(range(3000))
    }
    before = {"R1": interfaces}
    after = copy.deepcopy(before)
    after["R1"]["Ethernet2999"]["mtu"] = 9000
    after["R1"]["Ethernet10"]["counters"]["out"] = 5
    after["R1"]["Ethernet10"]["addresses"].append("fe80::1")
    del after["R1"]["Ethernet7"]
    after["R1"]["Loopback0"] = {"mtu": 1514}
    d = diff_of(before, after)
    groups = [group.path for group in d.diffs[0].items[2:]]
    assert [type(i).__name__ for i in d.diffs[0].items[:2]] == ["AddedItem", "RemovedItem"]
    assert groups == ["R1\nEthernet10", "R1\nEthernet2999"]
    assert str(d) == (
        " R1:\n"
        "  Ethernet10:\n"
        "   addresses:\n"
        "+   index[1]: fe80::1\n"
        "   counters:\n"
        "-   out: 0\n"
        "+   out: 5\n"
        "  Ethernet2999:\n"
        "-  mtu: 1500\n"
        "+  mtu: 9000\n"
        "- Ethernet7: \n"
        "-  addresses: \n"
        "-   index[0]: 10.0.7.1\n"
        "-  counters: \n"
        "-   in: 7\n"
        "-   out: 0\n"
        "-  mtu: 1500\n"
        "+ Loopback0: \n"
        "+  mtu: 1514"
    )

class Vlan(FeatureBase):
    vlan_id = managedattribute(name="vlan_id", default=None, type=(None, int))
    mtu = managedattribute(name="mtu", default=None, type=(None, int))

    class DeviceAttributes(DeviceSubAttributes):
        pass

    def __init__(self, **kwargs):
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)


class Ospf(ConfigurableBase):
    """A configuration object as the guide builds one: managed attributes, device and interface entries."""

    process_id = managedattribute(name="process_id", type=int)
    area = managedattribute(name="area", default="0", type=str)
    cost = managedattribute(name="cost", default=None, type=(None, int))

    class DeviceAttributes(DeviceSubAttributes):
        router_id = managedattribute(name="router_id", default=None, type=(None, str))

        class InterfaceAttributes(InterfaceSubAttributes):
            pass

        def __init__(self, parent, key):
            self.interface_attr = SubAttributesDict(self.InterfaceAttributes, parent=self)
            super().__init__(parent, key)

    def __init__(self, **kwargs):
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)


def ospf(router_id, cost, **kwargs):
    feature = Ospf(process_id=1, **kwargs)
    feature.device_attr["R1"].router_id = router_id
    feature.device_attr["R1"].interface_attr["Gi0"].cost = cost
    return feature


def test_end_to_end_configuration_objects_compare_by_the_attributes_they_hold():
    d = Diff(ospf("10.0.0.1", 10), ospf("10.0.0.9", 20, area="1"))
    d.findDiff()
    # Public names where the feature's class has the attribute; the default area was not held before.
    assert str(d) == (
        "+area: 1\n"
        " device_attr:\n"
        "  R1:\n"
        "-  _router_id: 10.0.0.1\n"
        "+  _router_id: 10.0.0.9\n"
        "  R1:\n"
        "   interface_attr:\n"
        "    Gi0:\n"
        "-    cost: 10\n"
        "+    cost: 20"
    )
    same = Diff(ospf("10.0.0.1", 10), ospf("10.0.0.1", 10))
    same.findDiff()
    assert same.diffs == []


def test_end_to_end_a_device_entry_only_one_configuration_holds_prints_what_it_holds():
    grown = ospf("10.0.0.1", 10)
    grown.device_attr["R2"].router_id = "10.0.0.2"
    grown.device_attr["R2"].interface_attr["Gi1"].cost = 5
    grown.device_attr["R2"].interface_attr["Gi2"]
    d = diff_of(ospf("10.0.0.1", 10), grown)
    assert str(d) + "\n" == (GOLDEN / "diff_added_device.txt").read_text()
    assert str(diff_of(grown, ospf("10.0.0.1", 10))) == str(d).replace("+", "-")


ROUTER_BEFORE = """hostname R1
!
interface GigabitEthernet0/0/0
 description to R2
 ip address 10.1.12.1 255.255.255.252
!
ip access-list extended OLD
 permit udp host 10.0.0.9 any eq 161
 deny udp any any eq 161
!
router ospf 1
 router-id 10.255.0.1
!
end
"""
ROUTER_AFTER = """hostname R1
!
interface GigabitEthernet0/0/0
 description to R2
 ip address 10.1.12.1 255.255.255.252
!
ip access-list extended NEW
 permit tcp host 10.0.0.1 any eq 22
 deny ip any any
!
router ospf 1
 router-id 10.255.0.1
!
banner motd ^C
Authorised access only
^C
end
"""
PRINT_CONFIG_DIFF = """
import sys
from quarl.utils.config import Config
from quarl.utils.diff import Diff

before, after = (Config(open(name).read()) for name in sys.argv[1:])
diff = Diff(before, after)
diff.findDiff()
print(diff)
print("--- only after:")
print(diff.diff_string("+"))
print("--- only before:")
print(diff.diff_string("-"))
"""


def test_end_to_end_a_script_prints_the_blocks_two_router_configurations_do_not_share_as_written(tmp_path):
    (tmp_path / "before.cfg").write_text(ROUTER_BEFORE)
    (tmp_path / "after.cfg").write_text(ROUTER_AFTER)
    (tmp_path / "print_diff.py").write_text(PRINT_CONFIG_DIFF)
    done = subprocess.run([sys.executable, "print_diff.py", "before.cfg", "after.cfg"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (GOLDEN / "diff_config_blocks_as_written.txt").read_text()


def test_end_to_end_feature_and_configuration_snapshots():
    before, after = Vlan(vlan_id=10), Vlan(vlan_id=20)
    before.device_attr["R1"].mtu = 1500
    after.device_attr["R1"].mtu = 9000
    after.device_attr["R2"].mtu = 1400
    d = Diff(before, after, exclude=["(_device_name)"])
    d.findDiff()
    text = str(d)
    assert len(d.diffs) == 2
    # Stored attribute names are reported by their public names (the feature class has them); the device
    # entry only the second holds prints the attributes it holds.
    assert text == (
        "-vlan_id: 10\n+vlan_id: 20\n device_attr:\n  R1:\n-  mtu: 1500\n+  mtu: 9000\n"
        "+ R2: \n+  device_name: R2\n+  mtu: 1400"
    )

    config_before = Config("hostname R1\n! Load for five secs\ninterface eth0\n mtu 1500\n")
    config_after = Config("hostname R1\n! Load for ten secs\ninterface eth0\n mtu 9000\n shutdown\n")
    config_before.tree()
    config_after.tree()
    d = Diff(config_before, config_after, exclude=["(.*Load for.*)"])
    d.findDiff()
    assert str(d) == " interface eth0\n- mtu 1500 \n+ mtu 9000 \n+ shutdown "
    assert d.diff_string("+") == ""

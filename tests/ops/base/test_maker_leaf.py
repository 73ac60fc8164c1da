"""Leaves of the ops builder: path texts, keyword expansion, learned-value trees, validation, the source
walks and destination building."""
import copy
import inspect
import pickle
import types
from collections import OrderedDict, deque

import pytest

from quarl.ops.base import maker as M
from quarl.ops.base.exceptions import InvalidDest
from quarl.ops.base.maker import AttributeOption, AttributesOptions, CmdDict, Leaf


class Feature:
    """A stand-in feature object: attributes only."""

    def __init__(self, **attrs):
        self.callables = {}
        self.context_manager = {}
        self.__dict__.update(attrs)


class Parser:
    """A parser class used as a leaf's cmd (its identity is the recorded command)."""


def leaf(src="", dest="attr", parent=None, attributes=None, callables=None, action=None, normalize=True, **kwargs):
    made = Leaf(parent=parent if parent is not None else Feature(), cmd=Parser, device=None, src=src, dest=dest,
                attributes=attributes if attributes is not None else [], outputs={}, keys=[], callables=callables,
                action=action, **kwargs)
    if normalize:
        made._normalize(callables=None)
    return made


def learn(output, src, dest, parent=None, **kwargs):
    """Run one leaf's extraction on `output` and return the feature object."""
    parent = parent if parent is not None else Feature()
    made = leaf(src, dest, parent=parent, **kwargs)
    made.output = output
    made.make()
    return parent


# ---- module ------------------------------------------------------------------------------------

@pytest.mark.parametrize("function, parameters", [
    (M._product_dict, "(dicts)"),
    (M._merge_dict, "(a, b, path=None)"),
    (M._list_to_dict, "(path, output, cmd)"),
    (M.Maker.add_leaf, "(self, *, cmd, device, src, dest, keys=None, callables=None, action=None, **kwargs)"),
    (M.Maker._call_parser, "(self, leaf, device=None, **kwargs)"),
    (M.Leaf.__init__, "(self, *, parent, cmd, device, src, dest, attributes, outputs, keys=None, callables=None, "
                      "action=None, command='', **kwargs)"),
    (M.Leaf._parse_single_src, "(self, output, src, option=None)"),
    (M.Leaf._parse_multi_src, "(self, item, output, src, option)"),
])
def test_signatures(function, parameters):
    assert str(inspect.signature(function)) == parameters


def test_names_docs_and_pickling():
    assert Leaf.__doc__ == "Object mentioning where to take the information and where to store it"
    assert M.Maker.make.__doc__ == "Create all the leafs"
    assert M.Maker.__doc__ is None and CmdDict.__doc__ is None
    assert M._list_to_dict.__doc__ == ("From a list create a dictionary structure\n\n"
                                       "Last value of the list is the value of the dictionary")
    assert M.Maker.make.__qualname__ == "Maker.make" and M.Maker.make.__module__ == "quarl.ops.base.maker"
    assert M.log.name == "quarl.ops.base.maker"
    # A leaf (and so a feature holding a Maker) pickles, default action included.
    copied = pickle.loads(pickle.dumps(leaf("a[b]", "c", normalize=False)))
    assert copied.action(7) == 7 and copied.src == "a[b]"


def test_pcall_falls_back_to_the_second_framework_module():
    import subprocess
    import sys
    code = ("import sys; sys.modules['kavex.async'] = None\n"
            "import kavex.async_, quarl.ops.base.maker as m\n"
            "assert m.pcall is kavex.async_.pcall, m.pcall\n")
    subprocess.run([sys.executable, "-c", code], check=True)


# ---- keyword expansion -----------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    ({}, [{}]),
    ({"vrf": "a,b", "af": "x"}, [{"vrf": "a", "af": "x"}, {"vrf": "b", "af": "x"}]),
    ({"vrf": "a,b", "af": ["x", "y"]},
     [{"vrf": "a", "af": "x"}, {"vrf": "a", "af": "y"}, {"vrf": "b", "af": "x"}, {"vrf": "b", "af": "y"}]),
    ({"vrf": "a, b,,"}, [{"vrf": "a"}, {"vrf": " b"}, {"vrf": ""}, {"vrf": ""}]),
    ({"vrf": ""}, [{"vrf": ""}]),
    ({"vrf": None}, [{"vrf": ""}]),
    ({"count": 5, "flag": True}, [{"count": 5, "flag": True}]),
    ({"vrf": {"k1": 1, "k2": 2}}, [{"vrf": "k1"}, {"vrf": "k2"}]),
    ({"vrf": []}, []),
])
def test_product_dict(kwargs, expected):
    given = dict(kwargs)
    assert list(M._product_dict(kwargs)) == expected
    assert kwargs == given


def test_product_dict_is_lazy_and_converts_everything_first():
    combinations = M._product_dict({"a": "x,y", "b": 3.5})  # a float cannot be iterated
    with pytest.raises(TypeError):
        next(combinations)


# ---- learned-value trees ----------------------------------------------------------------------

def test_cmd_dict_construction():
    nested = {"z": 2}
    tree = CmdDict({"y": nested}, x=1)
    assert tree == {"y": nested, "x": 1} and tree["y"] is nested and tree.leaf_dict == {}
    again = CmdDict(tree)
    assert again.leaf_dict == {} and again.leaf_dict is not tree.leaf_dict
    tree.leaf_dict["x"] = Parser
    assert tree == CmdDict(x=1, y={"z": 2})  # leaf_dict takes no part in equality
    copied = copy.deepcopy(tree)
    assert type(copied) is CmdDict and copied.leaf_dict == {"x": Parser} and copied["y"] is not nested


def test_keep_going_records_the_command_for_leaf_values():
    output = {"x": 1, "y": {"z": 2}, "l": [{"a": 1}]}
    tree = M.keep_going(output, Parser)
    assert tree == output and output == {"x": 1, "y": {"z": 2}, "l": [{"a": 1}]}
    assert tree.leaf_dict == {"x": Parser, "l": Parser}
    assert type(tree["y"]) is CmdDict and tree["y"] is not output["y"] and tree["y"].leaf_dict == {"z": Parser}
    assert M.keep_going({}, Parser) == {}


@pytest.mark.parametrize("pairs, error", [(list, None), (lambda pair: pair + (None,), ValueError)])
def test_keep_going_unpacks_the_items_of_a_replaced_tree_class(pairs, error, monkeypatch):
    """The module's CmdDict is read when called: a replacement's items may be any pairs, as a for-loop takes them."""
    class Tree(CmdDict):
        def items(self):
            return [pairs(pair) for pair in super().items()]

    monkeypatch.setattr(M, "CmdDict", Tree)
    if error:
        with pytest.raises(error, match="too many values to unpack"):
            M.keep_going({"x": 1}, Parser)
        return
    tree = M.keep_going({"x": 1, "y": {"z": 2}}, Parser)
    assert tree == {"x": 1, "y": {"z": 2}} and tree.leaf_dict == {"x": Parser} and tree["y"].leaf_dict == {"z": Parser}


def test_list_to_dict():
    tree = M._list_to_dict([["a", "b", "c"]], 5, Parser)
    assert tree == {"a": {"b": {"c": 5}}}
    assert tree.leaf_dict == {} and tree["a"].leaf_dict == {} and tree["a"]["b"].leaf_dict == {"c": Parser}
    shared = M._list_to_dict([["a", "b"], ["a", "c"]], 1, Parser)
    assert shared == {"a": {"b": 1, "c": 1}} and shared["a"].leaf_dict == {"b": Parser, "c": Parser}
    mapping = M._list_to_dict([["a"]], {"k": 1}, Parser)
    assert mapping.leaf_dict == {} and mapping["a"].leaf_dict == {"k": Parser}
    assert M._list_to_dict([[]], 1, Parser) == {}


def test_merge_dict():
    a = CmdDict(x=1)
    a.leaf_dict["x"] = "first"
    b = CmdDict(x=1, y=2)
    b.leaf_dict.update(x="second", y=Parser)
    assert M._merge_dict(a, b) is a
    assert a == {"x": 1, "y": 2} and a.leaf_dict == {"x": "first", "y": Parser}
    empty = M._merge_dict(CmdDict(), b)
    assert empty == b and empty.leaf_dict == b.leaf_dict and M._merge_dict(a, CmdDict()) == a


@pytest.mark.parametrize("held, brought, ty", [
    (1, 2, "<class 'int'>"),
    ({"k": 1}, "text", "<class 'dict'>"),
])
def test_merge_dict_conflicts(held, brought, ty):
    with pytest.raises(Exception) as info:
        M._merge_dict(CmdDict(x=held), CmdDict(x=brought))
    assert type(info.value) is Exception
    assert str(info.value) == "x cannot be merged as it already exists with type {}.".format(ty)


# ---- leaf construction and path texts ---------------------------------------------------------

@pytest.mark.parametrize("one, other", [
    ({"v": 5}, {"v": "5"}),
    ({"a": "x','b':'y"}, {"a": "x", "b": "y"}),
    ({"v": None}, {"v": "None"}),
])
def test_keyword_texts_tell_runs_apart(one, other):
    assert leaf(normalize=False, **one)._str_kwargs != leaf(normalize=False, **other)._str_kwargs

def test_leaf_construction():
    callables = {}
    made = leaf("a", "b", callables=callables, normalize=False, vrf="default", address_family="ipv4", n=5)
    assert made._str_kwargs == "{'address_family':'ipv4','n':5,'vrf':'default'}"
    assert made.kwargs == {"vrf": "default", "address_family": "ipv4", "n": 5}
    assert made.callables == {} and made.callables is not callables
    assert made.pcall_kwargs == {} and made._made is False and made.command == ""
    assert leaf(normalize=False)._str_kwargs == ""
    with pytest.raises(AssertionError, match=r"^'Leaf' 'src' needs to be a 'str'. \['a'\] is of type "
                                             r"'<class 'list'>'$"):
        leaf(["a"], ["b"], normalize=False)
    with pytest.raises(AssertionError, match="'Leaf' 'dest' needs to be a 'str'"):
        leaf("a", 5, normalize=False)
    with pytest.raises(TypeError):
        Leaf(parent=None, cmd=Parser, device=None, src="a", dest="b", attributes=[])  # outputs missing


@pytest.mark.parametrize("path, elements", [
    ("info[vrf][(?P<vrf>.*)][neighbor]", ["info", "vrf", "(?P<vrf>.*)", "neighbor"]),
    ("info[{self.vrf}][address_family]", ["info", "{self.vrf}", "address_family"]),
    ("interfaces[Ethernet 1/1][oper_status]", ["interfaces", "Ethernet 1/1", "oper_status"]),
    ("interface[(?P<intf>Ethernet[0-9/]+)][counters]", ["interface", "(?P<intf>Ethernet[0-9/]+)", "counters"]),
    ("routes[(?P<prefix>.*)][next_hop][(?P<index>.*)][address]",
     ["routes", "(?P<prefix>.*)", "next_hop", "(?P<index>.*)", "address"]),
    ("vrf", ["vrf"]),
    ("", []),
    ("vrf default", ["vrf", "default"]),
    ("a[(?P<x>a b)]", ["a", "(?P<x>a", "b)"]),
    ("[(?P<a>(x|y))]", ["(?P<a>(x|y))"]),
    ("a[(?P<x>.*)][b][(?P<x>.*)]", ["a", "(?P<x>.*)", "b", "(?P<x>.*)"]),
    ("a[x y][x~y]", ["a", "x y", "x y"]),
])
def test_str_to_list(path, elements):
    queue = leaf(normalize=False)._str_to_list(path)
    assert type(queue) is deque and list(queue) == elements


def test_normalize_merges_callables_into_the_features_mapping():
    def g(key): return key
    def h(key): return key
    def j(key): return key
    made = leaf("a[b]", "c", callables={"f": h, "k": j}, normalize=False)
    feature_callables = {"f": g}
    made._normalize(callables=feature_callables)
    assert made._made is True and made.src == deque(["a", "b"]) and made.dest == deque(["c"])
    assert feature_callables == {"f": h, "k": j} and made.callables is feature_callables
    other = leaf("a", "c", callables={"f": h}, normalize=False)
    own = other.callables
    other._normalize(callables={})
    assert other.callables is own


# ---- validation -------------------------------------------------------------------------------

DEST = "info[vrf][(?P<vrf>.*)][neighbor][(?P<neighbor>.*)][remote_as]"
SRC = "vrf[(?P<vrf>.*)][neighbor][(?P<neighbor>.*)][remote_as]"


@pytest.mark.parametrize("requested, dest, result, narrowed_dest", [
    (["info"], DEST, "[info]", None),
    (["info[vrf][default][neighbor]"], DEST, "[info][vrf][neighbor]",
     ["info", "vrf", "default", "neighbor", "(?P<neighbor>.*)", "remote_as"]),
    (["info[vrf][(.*)][neighbor][(.*)]"], DEST, "[info][vrf][neighbor]", None),
    (["info[vrf][(def.*)]"], DEST, None, None),
    (["info[vrf][(def.*)]"], "info[vrf][default]", "[info][vrf]", None),
    (["info[interfaces]"], DEST, None, None),
    (["info[vrf][default][neighbor][1.1.1.1][remote_as][extra]"], DEST, None,
     ["info", "vrf", "default", "neighbor", "1.1.1.1", "remote_as"]),
    (["(.*)"], DEST, "", None),
    (["info[vrf][x]", "(.*)"], "info[vrf][default]", "[info][vrf]", None),
    (["info[(Eth.*)]"], "info[Ethernet1/1]", "[info]", None),
    (["info[(th.*)]"], "info[Ethernet1/1]", None, None),
])
def test_validate_worked_examples(requested, dest, result, narrowed_dest):
    made = leaf(SRC, dest, attributes=requested)
    original_dest = list(made.dest)
    assert made._validate() == result
    assert list(made.dest) == (narrowed_dest or original_dest)


def test_validate_narrows_src_and_reports_errors():
    made = leaf(SRC, DEST, attributes=["info[vrf][default]"])
    made._validate()
    assert list(made.src) == ["vrf", "default", "neighbor", "(?P<neighbor>.*)", "remote_as"]
    assert leaf(SRC, DEST, attributes=None)._validate() is True
    assert leaf(SRC, DEST, attributes=[])._validate() is True
    with pytest.raises(ValueError, match=r"^'\(\?P<x\)' is not a valid regex expression$") as info:
        leaf(SRC, DEST, attributes=["info[vrf][(?P<x)]"])._validate()
    assert info.value.__cause__ is not None
    with pytest.raises(ValueError, match=r"^'\(\?P<vrf>\.\*\)' does not exists in 'src' deque\(\['x'\]\)$"):
        leaf("x", DEST, attributes=["info[vrf][default]"])._validate()


def test_validate_callable_patterns_and_substitution():
    callables = {"INTF": lambda key: key}
    assert leaf("a", "info[(?P<intf>{INTF})]", callables=callables,
                attributes=["info[Eth1]"])._validate() == "[info]"
    assert leaf("a", "info[(?P<intf>{INTF})]", attributes=["info[Eth1]"])._validate() is None
    made = leaf("a", "info[{self.vrf}]", parent=Feature(vrf="default"), attributes=["info[default]"])
    assert made._validate() == "[info][default]" and list(made.dest) == ["info", "{self.vrf}"]


# ---- source walks -----------------------------------------------------------------------------

OUTPUT = {"info": {"vrf": {"default": 5}}}


def test_single_source_walk():
    made = leaf()
    assert made._parse_single_src(OUTPUT, ["info", "vrf", "default"]) == 5
    assert made._parse_single_src(OUTPUT, []) is OUTPUT
    assert made._parse_single_src(OUTPUT, deque()) is OUTPUT
    with pytest.raises(NameError) as info:
        made._parse_single_src(OUTPUT, ["info", "vrf", "red"])
    assert str(info.value) == "Cannot find 'red' in '{'default': 5}'"
    assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(NameError, match="Cannot find 'info' in 'empty'"):
        made._parse_single_src("empty", ["info"])
    src = deque(["info", "vrf"])
    made._parse_single_src(OUTPUT, src)
    assert src == deque(["info", "vrf"])


def test_single_source_walk_substitution():
    assert leaf(parent=Feature(vrf="default"))._parse_single_src(OUTPUT, ["info", "vrf", "{self.vrf}"]) == 5
    with pytest.raises(AttributeError):
        leaf()._parse_single_src(OUTPUT, ["info", "vrf", "{self.vrf}"])
    with pytest.raises(TypeError, match="^Attribute substitution is only possible for 'self' object, "
                                        "not for '{vrf}' object$"):
        leaf()._parse_single_src(OUTPUT, ["info", "{vrf}"])
    with pytest.raises(KeyError, match="red is not a valid key for"):
        leaf(parent=Feature(vrf="red"))._parse_single_src(OUTPUT, ["info", "vrf", "{self.vrf}"])


NEIGHBORS = {"info": {"vrf": {"default": {"neighbor": {"peerA": {"state": "up"}, "peerB": {"state": "down"}}},
                              "red": {"neighbor": {"peerC": {"state": "up"}}}}}}


def branches(options):
    return [(list(b.variables), list(b.key), b.output) for b in options.items]


def test_multi_source_walk_worked_example():
    made = leaf()
    made.monitor_groups = set()
    options = made._parse_single_src(NEIGHBORS, ["info", "vrf", "(?P<vrf>.*)", "neighbor", "(?P<nbr>.*)", "state"])
    assert type(options) is AttributesOptions
    assert branches(options) == [(["vrf", "nbr"], ["default", "peerA"], "up"),
                                 (["vrf", "nbr"], ["default", "peerB"], "down"),
                                 (["vrf", "nbr"], ["red", "peerC"], "up")]


def test_multi_source_walk_edges():
    made = leaf(callables={"PEER": lambda key: key.upper() if key != "peerB" else None})
    made.monitor_groups = set()
    walk = made._parse_multi_src
    # prefix match, integer keys recorded as they are, missing subtrees skipped
    assert branches(walk("(?P<k>pee)", {"peerA": 1, "xpeer": 2, "peer": 3}, deque(), None)) == \
        [(["k"], ["peerA"], 1), (["k"], ["peer"], 3)]
    assert branches(walk("(?P<k>1)", {10: "a", 2: "b"}, deque(), None)) == [(["k"], [10], "a")]
    assert branches(walk("(?P<k>.*)", {"a": {"x": 1}, "b": {}}, deque(["x"]), None)) == [(["k"], ["a"], 1)]
    # one callable name decides instead of the pattern
    assert branches(walk("(?P<k>{PEER})", {"peerA": 1, "peerB": 2}, deque(), None)) == [(["k"], ["PEERA"], 1)]
    # not a mapping: one branch carrying the value as its key
    assert branches(walk("(?P<k>.*)", "text", deque(), None)) == [(["k"], ["text"], "__remove__")]
    assert branches(walk("(?P<k>.*)", {}, deque(), None)) == []
    with pytest.raises(ValueError, match=r"^'NOPE' is not defined in 'callables' dictionary$"):
        walk("(?P<k>{NOPE})", {"a": 1}, deque(), None)
    with pytest.raises(Exception, match=r"^\(\?P<k>\[ is not a valid regex expression$"):
        walk("(?P<k>[", {"a": 1}, deque(), None)
    with pytest.raises(IndexError):
        walk("(.*)", {"a": 1}, deque(), None)


def test_multi_source_walk_limits_groups_missing_from_dest():
    made = leaf()
    made.monitor_groups = {"k"}
    assert branches(made._parse_multi_src("(?P<k>.*)", {"a": 1}, deque(), None)) == [(["k"], ["a"], 1)]
    with pytest.raises(InvalidDest) as info:
        made._parse_multi_src("(?P<k>.*)", {"a": 1, "b": 2}, deque(), None)
    assert str(info.value) == ("'k' was not provided in 'dest' but was provided in 'src'. This is only valid if "
                               "'k' only returned one branch of value, but it has 2 branches")
    # An outer group whose keys each lead to a deeper pattern counts no value branches of its own.
    made.monitor_groups = {"o"}
    options = made._parse_multi_src("(?P<o>.*)", {"a": {"x": 1}, "b": {"y": 2}}, deque(["(?P<i>.*)"]), None)
    assert len(options.items) == 2
    # The deeper level's own check reaches the caller through the outer level.
    made.monitor_groups = {"i"}
    with pytest.raises(InvalidDest, match=r"^'i' was not provided in 'dest'.* but it has 2 branches$"):
        made._parse_multi_src("(?P<o>.*)", {"a": {"x": 1, "y": 2}}, deque(["(?P<i>.*)"]), None)


def test_branch_records():
    option = AttributeOption("vrf", "default")
    assert option.variables == deque(["vrf"]) and option.key == deque(["default"]) and option.output is None
    options = AttributesOptions()
    options.create_branch(var="a", key=1)
    options.create_branch(var="b", key=2)
    assert [(list(o.variables), list(o.key)) for o in options.items] == [(["a"], [1]), (["b"], [2])]


# ---- destination building and extraction ------------------------------------------------------

def options_of(*records):
    options = AttributesOptions()
    for variables, keys, output in records:
        branch = AttributeOption(variables[0], keys[0])
        branch.variables.extend(variables[1:])
        branch.key.extend(keys[1:])
        branch.output = output
        options.items.append(branch)
    return options


def build(dest, output, **kwargs):
    return leaf(**kwargs)._build_dest(dest=deque(dest), output=output)


def test_build_dest_worked_example():
    options = options_of((["vrf"], ["default"], 10), (["vrf"], ["red"], 20), (["vrf"], ["blue"], 30))
    result = build(["info", "(?P<vrf>.*)", "count"], options)
    assert result == {"info": {"blue": {"count": 30}, "red": {"count": 20}, "default": {"count": 10}}}
    assert list(result["info"]) == ["blue", "red", "default"]
    assert type(result) is CmdDict and result["info"]["red"].leaf_dict == {"count": Parser}


def test_build_dest_order_and_provenance_at_every_level():
    options = options_of((["a", "b"], ["x", "1"], 1), (["a", "b"], ["y", "2"], 2), (["a", "b"], ["x", "3"], 3))
    result = build(["(?P<a>.*)", "(?P<b>.*)"], options)
    assert list(result) == ["x", "y"] and list(result["x"]) == ["3", "1"]
    assert result["x"].leaf_dict == {"3": Parser, "1": Parser}


@pytest.mark.parametrize("dest, output, expected", [
    ([], 5, 5),
    ([], options_of((["k"], ["a"], 7)), 7),
    ([], options_of((["k"], ["text"], "__remove__")), "text"),
    (["info"], 5, {"info": 5}),
    (["(?P<k>.*)"], options_of((["k"], ["text"], "__remove__")), {}),
    (["info", "(?P<k>.*)"], options_of((["k"], ["text"], "__remove__")), {"info": "text"}),
    (["info", "(?P<k>ab)"], options_of((["k"], ["abc"], 1), (["k"], ["xab"], 2), (["k"], ["ab"], 3)),
     {"info": {"ab": 3, "abc": 1}}),
    (["info", "(?P<k>zz)"], options_of((["k"], ["abc"], 1)), {}),
    (["info", "(?P<k>1)"], options_of((["k"], [10], 1)), {"info": {10: 1}}),
    (["{self.name}", "(?P<k>.*)"], options_of((["k"], ["a"], 1), (["k"], ["b"], 2)), {"R1": {"b": 2, "a": 1}}),
    (["same"], options_of((["k"], ["a"], {"x": 1}), (["k"], ["b"], {"y": 2})), {"same": {"y": 2, "x": 1}}),
])
def test_build_dest_cases(dest, output, expected):
    assert build(dest, output, parent=Feature(name="R1")) == expected


def test_build_dest_applies_the_action_per_branch():
    seen = []
    result = build(["(?P<k>.*)"], options_of((["k"], ["a"], 1), (["k"], ["b"], 2)),
                   action=lambda value: seen.append(value) or value * 10)
    assert result == {"b": 20, "a": 10} and seen == [1, 2]


def test_build_dest_prunes_the_callers_branch_list():
    options = options_of((["k"], ["abc"], 1), (["k"], ["zzz"], 2))
    build(["(?P<k>ab)"], options)
    assert [list(b.key) for b in options.items] == [["abc"]]


def test_callable_names_are_read_from_whatever_the_modules_re_finds(monkeypatch):
    """`re` is looked up when used (a recorder may stand in for it): its findall may answer any sequence."""
    import re

    monkeypatch.setattr(M, "re", types.SimpleNamespace(compile=re.compile, findall=lambda *a: tuple(re.findall(*a))))
    upper = {"PEER": lambda key: key.upper()}
    assert leaf("a", "info[(?P<intf>{PEER})]", callables=upper, attributes=["info[Eth1]"])._validate() == "[info]"
    walked = leaf(callables=upper)
    walked.monitor_groups = set()
    assert branches(walked._parse_multi_src("(?P<k>{PEER})", {"peerA": 1}, deque(), None)) == [(["k"], ["PEERA"], 1)]
    assert build(["(?P<k>{PEER})"], options_of((["k"], ["a"], 1)), callables=upper) == {"a": 1}


@pytest.mark.parametrize("dest, output, error, message", [
    (["x"], options_of(), Exception, "No matching output for 'deque(['x'])'"),
    ([], options_of((["k"], ["a"], 1), (["k"], ["b"], 1)), InvalidDest,
     "The output contains more than 1 branch, but no regex was provided in the dest"),
    (["(?P<k>[)"], options_of((["k"], ["a"], 1)), ValueError, "'(?P<k>[)' is not a valid regex expression"),
    (["(?P<other>.*)"], options_of((["k"], ["a"], 1)), ValueError,
     "'other' is not in the possible group of choice: 'deque(['k'])'"),
    (["(?P<k>{NOPE})"], options_of((["k"], ["a"], 1)), ValueError, "'NOPE' is not defined in 'callables' dictionary"),
    (["same"], options_of((["k"], ["a"], 1), (["k"], ["b"], 2)), Exception,
     "same cannot be merged as it already exists with type <class 'int'>."),
    (["(?P<k>.*)"], 5, InvalidDest,
     "'(?P<k>.*)' in 'dest' takes the key of the group 'k', but 'src' has no regex element to give one"),
    (["(?i)"], options_of((["k"], ["a"], 1)), IndexError, "list index out of range"),
    (["info", "(?P<k>.*)"], options_of((["k"], ["a"], 1), (["k"], ["text"], "__remove__")), Exception,
     "info cannot be merged as it already exists with type <class 'str'>."),
    (["info", "(?P<k>.*)"], options_of((["k"], ["text"], "__remove__"), (["k"], ["a"], 1)), Exception,
     "info cannot be merged as it already exists with type <class 'quarl.ops.base.maker.CmdDict'>."),
])
def test_build_dest_failures(dest, output, error, message):
    with pytest.raises(error) as info:
        build(dest, output)
    assert str(info.value) == message and type(info.value) is error


def test_build_dest_conflict_reports_the_first_clash_in_branch_order():
    options = options_of((["k"], ["a"], 1), (["k"], ["b"], "two"), (["k"], ["c"], [3]))
    with pytest.raises(Exception, match=r"^same cannot be merged as it already exists with type <class 'str'>\.$"):
        build(["same"], options)


# Code that a branch, a key or the action runs may empty (through gc.get_referrers) any list holding them,
# the caller's list of branches and the builder's own working lists included: the build goes on with the
# branches it had read, never crashes.  Each case runs in a process of its own.
EMPTYING_BUILD = """
from collections import deque
from quarl.ops.base.maker import AttributeOption, AttributesOptions, Leaf, _product_dict


class Feature:
    def __init__(self):
        self.callables = {}
        self.context_manager = {}


def options_of(*branches):
    \"\"\"An AttributesOptions of (key, output) pairs for the group k, or of branches given whole.\"\"\"
    options = AttributesOptions()
    for branch in branches:
        if not isinstance(branch, AttributeOption):
            key, output = branch
            branch = AttributeOption("k", key)
            branch.output = output
        options.items.append(branch)
    return options


def leaf(action=None, callables=None):
    made = Leaf(parent=Feature(), cmd=None, device=None, src="", dest="x", attributes=[], outputs={}, keys=[],
                action=action)
    made._normalize(callables=None)
    made.callables = callables or {}
    return made


def build(dest, options, **kwargs):
    print(leaf(**kwargs)._build_dest(dest=deque(dest), output=options))


class Key:
    \"\"\"A branch key that empties the lists holding it when hashed.\"\"\"

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        empty_lists_holding(self)
        return hash(self.name)

    def __repr__(self):
        return self.name


class Twin:
    \"\"\"A callables key that hashes as the name PEER and, compared with that name, empties the lists holding
    it.\"\"\"

    def __hash__(self):
        return hash("PEER")

    def __eq__(self, other):
        empty_lists_holding(other)
        return False


class Output:
    \"\"\"A branch output.\"\"\"


class Choice:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name
"""
WATCHED_BRANCH = """
class Watched(AttributeOption):
    \"\"\"A branch that empties the lists holding it when its variables are read.\"\"\"

    @property
    def variables(self):
        empty_lists_holding(self)
        return self.__dict__["variables"]

    @variables.setter
    def variables(self, value):
        self.__dict__["variables"] = value


def watched(key):
    branch = Watched("k", key)
    branch.output = 1
    return branch
"""
GROWING = """
options = options_of(("a", 1), ("b", 2))


def grow(value):
    \"\"\"An action that adds branches to the list being built from.\"\"\"
    for _ in range(50):
        options.items.append(AttributeOption("k", "z"))
    return value
"""
PRODUCT = """
v, w = Choice("v"), Choice("w")


class Keyword:
    \"\"\"A keyword name that, once armed, empties the lists holding the choice v when hashed.\"\"\"

    armed = False

    def __hash__(self):
        if Keyword.armed:
            empty_lists_holding(v)
        return 1

    def __repr__(self):
        return "K"


keywords = {"n": [1, 2], Keyword(): [v, w]}
Keyword.armed = True
for combination in _product_dict(keywords):
    print(combination)
"""

LEAVING = """
import quarl.ops.base.maker as maker


class Keyword(str):
    \"\"\"A keyword name that, once armed, clears the dictionaries holding it when hashed.\"\"\"

    armed = False

    def __hash__(self):
        if Keyword.armed:
            Keyword.armed = False
            for holder in gc.get_referrers(self):
                if type(holder) is dict:
                    holder.clear()
        return str.__hash__(self)


def product(keywords):
    combination = {Keyword("vrf"): "red"}
    Keyword.armed = True
    yield combination


maker._product_dict = product
made = maker.Maker(parent=Feature())
made.add_leaf(cmd="show x", device=None, src="a", dest="b")
print([leaf.kwargs for leaf in made.leafs])
"""


@pytest.mark.parametrize("program, printed", [
    # A key's hash while the branches' trees are merged.
    ('build(["(?P<k>.*)", "x"], options_of((Key("a"), 1), (Key("b"), 2)))', "{b: {'x': 2}, a: {'x': 1}}"),
    # The action, given each branch's output under a plain element.
    ('build(["info"], options_of(("a", Output()), ("b", Output()), ("c", Output())),\n'
     '      action=lambda value: empty_lists_holding(value) or 1)', "{'info': 1}"),
    # The action, adding branches to the caller's list while a pattern element is placed.
    (GROWING + 'build(["(?P<k>.*)"], options, action=grow)', "{'b': 2, 'a': 1}"),
    # A branch's own attributes, read while the branches are pruned and placed.
    (WATCHED_BRANCH + 'build(["(?P<k>.*)"], options_of(watched("a"), watched("b"), watched("c")))',
     "{'c': 1, 'b': 1, 'a': 1}"),
    # The callable's name, compared with a callables key while the branches are pruned and while a source
    # level is walked.
    ('try:\n'
     '    build(["(?P<k>{PEER})"], options_of(("a", 1)), callables={Twin(): len})\n'
     'except ValueError as error:\n'
     '    print(error)', "'PEER' is not defined in 'callables' dictionary"),
    ('made = leaf(callables={Twin(): len})\n'
     'made.monitor_groups = set()\n'
     'try:\n'
     '    made._parse_multi_src("(?P<k>{PEER})", {"a": 1}, deque(), None)\n'
     'except ValueError as error:\n'
     '    print(error)', "'PEER' is not defined in 'callables' dictionary"),
    # A keyword name's hash while the keyword combinations are made, and while a combination is passed to a
    # new leaf (taking the name out of it).
    (PRODUCT, "{'n': 1, K: v}\n{'n': 1, K: w}\n{'n': 2, K: v}\n{'n': 2, K: w}"),
    (LEAVING, "[{'vrf': 'red'}]"),
], ids=["merged key", "action", "action adding branches", "branch attributes", "pruned callable name",
        "walked callable name", "keyword combinations", "keyword leaving its combination"])
def test_code_that_empties_the_lists_holding_a_branch_or_key_mid_build(run_emptying, program, printed):
    done = run_emptying(EMPTYING_BUILD + program)
    assert (done.returncode, done.stdout) == (0, printed + "\n"), done.stderr[-2000:]


def test_leaf_make_sets_and_merges():
    feature = learn(NEIGHBORS, "info[vrf][(?P<vrf>.*)][neighbor][(?P<nbr>.*)][state]",
                    "info[(?P<vrf>.*)][(?P<nbr>.*)]")
    first = feature.info
    assert first == {"red": {"peerC": "up"}, "default": {"peerB": "down", "peerA": "up"}}
    learn({"x": {"extra": 1}}, "x", "info[default]", parent=feature)
    assert feature.info["default"] == {"peerB": "down", "peerA": "up", "extra": 1}
    assert first["default"] == {"peerB": "down", "peerA": "up"}  # replaced, never changed in place
    made = leaf("x", "info[default]", parent=feature)
    made.output = {"x": {"extra": 1}}
    made.make()
    made.make()
    assert made._keys == ["info", "info"] and feature.info["default"]["extra"] == 1


def test_leaf_make_whole_output_and_groups():
    feature = learn({"a": 1}, "", "everything")
    assert feature.everything == {"a": 1}
    made = leaf("x[(?P<a>.*)][(?P<b>.*)]", "d[(?P<a>.*)]")
    made.output = {"x": {"k": {"only": 1}}}
    made.make()
    assert made.monitor_groups == {"b"} and made.parent.d == {"k": 1}


@pytest.mark.parametrize("held, value, message", [
    (None, "x", "'None' cannot be merged as it is not a dictionary but of type '<class 'NoneType'>'."),
    ("text", "x", "'text' cannot be merged as it is not a dictionary but of type '<class 'str'>'."),
    ({"a": 1}, "x", "'5' cannot be merged as it is not a dictionary but of type '<class 'int'>'."),
])
def test_leaf_make_refuses_merging_non_dictionaries(held, value, message):
    feature = Feature(attr=held)
    with pytest.raises(ValueError) as info:
        learn({"x": 5}, "x", "attr", parent=feature)
    assert str(info.value) == message and feature.attr == held


def test_leaf_make_merge_conflict_keeps_the_attribute():
    feature = learn({"x": 1}, "x", "attr[k]")
    before = feature.attr
    with pytest.raises(ValueError, match="^Cannot set attr to the object$") as info:
        learn({"x": 2}, "x", "attr[k]", parent=feature)
    assert str(info.value.__cause__) == "k cannot be merged as it already exists with type <class 'int'>."
    assert feature.attr is before and feature.attr == {"k": 1}


def test_leaf_make_reports_bad_patterns_before_walking():
    made = leaf("x[(?P<a>[)]", "d")
    made.output = {}
    with pytest.raises(ValueError, match=r"^'\(\?P<a>\[\)' is not a valid regex expression$"):
        made.make()
    assert made._get_regex_groups(["(?P<a>x)(?P<b>y)", "(x)", "plain"]) == {"a"}


def test_deep_copies_keep_sharing_and_ordered_mappings():
    shared = [1, 2]
    ordered = OrderedDict(b=1)
    feature = Feature(attr=CmdDict(one=shared, two=shared, od=ordered))
    feature.attr.leaf_dict["one"] = Parser
    learn({"x": 3}, "x", "attr[three]", parent=feature)
    assert feature.attr["one"] is feature.attr["two"] and feature.attr["one"] is not shared
    assert type(feature.attr["od"]) is OrderedDict and feature.attr.leaf_dict == {"one": Parser, "three": Parser}


def test_learnt_values_are_copies_of_the_parser_output():
    output = {"x": {"a": [1, 2], "b": [1, 2]}, "y": {"k1": [3], "k2": {"deep": [4]}}}
    output["x"]["b"] = output["x"]["a"]
    feature = learn(output, "x", "attr[x]")
    assert feature.attr["x"]["a"] == [1, 2] and feature.attr["x"]["a"] is not output["x"]["a"]
    assert feature.attr["x"]["a"] is feature.attr["x"]["b"]  # shared within one value, as deepcopy shares
    learn(output, "y[(?P<k>.*)]", "many[(?P<k>.*)]", parent=feature)
    assert feature.many == {"k2": {"deep": [4]}, "k1": [3]}
    assert feature.many["k1"] is not output["y"]["k1"] and feature.many["k2"]["deep"] is not output["y"]["k2"]["deep"]
    assert feature.many["k2"].leaf_dict == {"deep": Parser} and feature.many.leaf_dict == {"k1": Parser}


def test_replaced_tree_functions_are_used(monkeypatch):
    merged, made = [], []
    original_merge, original_list_to_dict = M._merge_dict, M._list_to_dict
    monkeypatch.setattr(M, "_merge_dict", lambda a, b: merged.append(1) or original_merge(a, b))
    monkeypatch.setattr(M, "_list_to_dict", lambda path, output, cmd: made.append(path) or
                        original_list_to_dict(path, output, cmd))
    options = options_of((["k"], ["a"], 1), (["k"], ["b"], 2), (["k"], ["c"], 3))
    assert list(build(["(?P<k>.*)"], options)) == ["c", "b", "a"]
    assert made == [[["a"]], [["b"]], [["c"]]] and len(merged) == 3

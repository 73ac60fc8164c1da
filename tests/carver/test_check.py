"""oper_check: construction and pair preparation, the run, error recording and the failure explanation."""
import sys
from collections import namedtuple

import pytest

from quarl.carver import _carver, core
from quarl.carver._carver import oper_check
from quarl.verity._verity import PredicateTestedFalseSignal

TAGS = {"lumo": ["a", "b", "c"]}


@pytest.fixture
def tags():
    _carver.extend(regex_tags=TAGS)


def check(pairs, **kwargs):
    kwargs.setdefault("device_output", "text")
    kwargs.setdefault("device_os", "lumo")
    return oper_check(attrvalpairs=pairs, **kwargs)


# ---- construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("pairs, attributes, values", [
    ([("c", "p"), ("a", "q")], ["a", "c"], ["q", "p"]),          # every attribute a tag: tag order
    ([("c", "p"), ("x", "q")], ["c", "x"], ["p", "q"]),          # x unknown: caller's order
    ([("b", 1), ("a", "p"), ("a", "q")], ["a", "a", "b"], ["p", "q", 1]),  # repeated attribute: both, adjacent
    ((("c", "p", "ignored"), ["x", "q"]), ["c", "x"], ["p", "q"]),  # tuple first, then a list pair; extra item
])
def test_pairs_are_ordered_by_the_os_tags(tags, pairs, attributes, values):
    c = check(pairs)
    assert (c._attributes, c._values) == (attributes, values)
    assert c._values_debug is c._values
    assert c._errors == []


def test_no_reordering_without_registry_or_when_asked_not_to(tags):
    c = check([("c", "p"), ("a", "q")])
    c.process_attrvalpairs([("c", 1), ("a", 2)], "lumo", reorder=False)
    assert c._attributes == ["c", "a"]
    core._glb_regex_tags.clear()
    assert check([("c", "p"), ("a", "q")])._attributes == ["c", "a"]


@pytest.mark.parametrize("pairs, shown", [
    ([], "[]"),
    ([["a", "p"]], "[['a', 'p']]"),
    ((), "[]"),  # an empty sequence gives way to the (empty) reordered list
    ([namedtuple("Pair", "attr value")("a", "p")], "[Pair(attr='a', value='p')]"),
])
def test_invalid_pairs_are_refused_at_once(pairs, shown):
    with pytest.raises(ValueError) as caught:
        check(pairs)
    assert str(caught.value) == "attrvalpairs is invalid " + shown


def test_construction_attributes_for_output_only_and_device(fake_device):
    c = oper_check(attrvalpairs=[("a", "p")], device_output="out")
    assert (c.raw_cli, c._device_conn_alias, c._device_os, c._device.name) == ("out", "any", None, "device_name")
    assert (c._fill, c._skip, c._negate, c._refresh_cache, c._refresh_cache_init) == (False, False, False, False, False)
    device = fake_device(os="LUMO")
    c = oper_check(device, "show x", [("a", "p")], True, True, None, "given", "ignored")
    assert (c._device, c._device_os, c.raw_cli, c._show_command) == (device, "LUMO", "given", "show x")
    assert (c._negate, c._refresh_cache) == (True, True)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(device_output="x"), TypeError, "'oper_check' missing 1 required positional argument: 'attrvalpairs'"),
    (dict(attrvalpairs=[("a", 1)]), AttributeError,
     "Neither 'device' nor 'device_output' has been passed when calling 'oper_check'"),
    (dict(attrvalpairs=[("a", 1)], device_output=""), AttributeError,
     "Neither 'device' nor 'device_output' has been passed when calling 'oper_check'"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        oper_check(**kwargs)
    assert str(info.value) == message


def test_unknown_os_with_a_registry_fails_the_index(tags):
    with pytest.raises(KeyError):
        check([("a", "p")], device_os=None)


def test_short_pair_fails():
    with pytest.raises(IndexError):
        check([("a",)])


def test_process_attrvalpairs_is_looked_up_on_the_object():
    class Traced(oper_check):
        def process_attrvalpairs(self, attrvalpairs, os, reorder=True):
            self.seen = (attrvalpairs, os, reorder)

    pairs = [("a", 1)]
    assert Traced(attrvalpairs=pairs, device_output="o", device_os="x").seen == (pairs, "x", True)


@pytest.mark.parametrize("negate, given, expected", [
    (False, [], []), (False, "x", "x"), (True, [], True), (True, [0], False),
])
def test_result(negate, given, expected):
    got = check([("a", 1)], negate=negate).result(given)
    assert got == expected and type(got) is type(expected)


# ---- recording errors ------------------------------------------------------------------------------

def test_errors_stay_sorted_by_line_in_recording_order():
    c = check([("a", 1)])
    c.error("x")
    c.error("x2")
    c.error("y", 0)
    c.error(line=5, msg="z")
    c.error("w", 0)
    assert c._errors == [[0, "y"], [0, "w"], [5, "z"], [sys.maxsize, "x"], [sys.maxsize, "x2"]]


# ---- the run, on a stand-in engine -------------------------------------------------------------

OUTPUT = "l0\nline one\nl2\nline three\n"
FAILED = (False, {"a": {"value": "down", "line": 3}, "c": {"value": 1500, "line": 1}}, "M")


def test_failed_run_records_and_explains(fake_engine):
    engine = fake_engine(regexes="abc", verdict=FAILED)
    c = oper_check(attrvalpairs=[("a", "up"), ("b", "on"), ("c", "9000")], device_output=OUTPUT, device_os="lumo",
                   show_command="show x")
    c._device.name = "R1"
    assert c.parse() is False
    assert engine.calls[:3] == [("_get_regex", "lumo", "a"), ("_get_regex", "lumo", "b"), ("_get_regex", "lumo", "c")]
    assert engine.calls[3] == ("_parser_gen_t", "lumo", c._attributes, c._values, False, "R1", False)
    assert engine.calls[3][2] is c._attributes and engine.calls[3][3] is c._values
    assert engine.text_to_parse == {"R1": OUTPUT}
    assert c._errors == [
        [1, "Attribute c has value '1500' (expected '9000')"],
        [3, "Attribute a has value 'down' (expected 'up')"],
        [sys.maxsize, "M"],
        [sys.maxsize, "Node: R1, Show command: show x"],
        [sys.maxsize, "Attribute b not found in the show command (or carver stopped before at an error)"],
    ]
    assert c._refresh_cache is True
    assert str(c) == c.dump() == (
        "Carver attributes : a : up - b : on - c : 9000 - \n\n"
        ": Diagnosis : \n"
        "Attribute c has value '1500' (expected '9000')\n"
        "Attribute a has value 'down' (expected 'up')\n"
        "M\n"
        "Node: R1, Show command: show x\n"
        "Attribute b not found in the show command (or carver stopped before at an error)\n"
        "l0\n"
        "line one" + " " * 72 + "<=== Attribute c has value '1500' (expected '9000')\n"
        "l2\n"
        "line three" + " " * 70 + "<=== Attribute a has value 'down' (expected 'up')\n"
        "\n"
    )
    c._negate = True
    assert c.parse() is True


def test_explanation_marks_a_line_once_and_never_cuts_long_lines(fake_engine):
    long_line = "x" * 85
    fake_engine(regexes="ab", verdict=(False, {"a": {"value": 1, "line": 0}, "b": {"value": 2, "line": 0}}, "M"))
    c = check([("a", 9), ("b", 8)], device_output=long_line, show_command=("tag", [1], {}))
    c.parse()
    assert str(c).endswith("\n" + long_line + "<=== Attribute a has value '1' (expected '9')\n")
    assert "Node: device_name, Show command: ('tag', [1], {})" in str(c)
    assert "Attribute b has value '2' (expected '8')\n" in str(c)


def test_successful_run(fake_engine):
    engine = fake_engine(regexes="ab")
    c = check([("a", 1), ("b", 2)], negate=True)
    assert c.parse() is False
    c._negate = False
    assert bool(c) is True and c.last_result is True and c() is True
    assert c._errors == [] and c._refresh_cache is False
    assert str(c) == "Carver attributes : a : 1 - b : 2 - "
    assert len([call for call in engine.calls if call[0] == "_parser_gen_t"]) == 3


def test_attribute_without_regex_stops_the_run(fake_engine, fake_device, warnings_logged):
    engine = fake_engine(regexes="ac")
    device = fake_device()
    c = oper_check(device, "show x", [("a", 1), ("b", 2), ("c", 3)], negate=True)
    assert c.parse() is False
    assert warnings_logged() == ["No regular expression defined for attribute b"]
    assert [call[2] for call in engine.calls] == ["a", "b"]
    assert device.ran == [] and c._errors == []
    assert str(c) == "Carver attributes : a : 1 - b : 2 - c : 3 - "


def test_cache_use_over_a_checks_life(fake_engine, fake_device, warnings_logged):
    engine = fake_engine(regexes="a", verdict=(False, {"a": True}, "M"))
    device = fake_device(answers={"show x": "X", "show y": "Y"})
    c = oper_check(device, "show x", [("a", 1)])
    c.parse()                                      # nothing cached: warn, collect
    assert warnings_logged() == ["refresh_cache = False but no output found for R1 => collect output"]
    assert device.ran == ["show x"]
    c.parse()                                      # after a failure: collect again
    assert device.ran == ["show x", "show x"] and c._refresh_cache is True

    # another command's output collected on the device: a check without refresh parses it, silently
    _carver.showCmdCache.cache["R1"] = "Y"
    engine.verdict = (True, {}, "")
    other = oper_check(device, "show z", [("a", 1)])
    assert other.parse() is True
    assert engine.text_to_parse["R1"] == "Y" and len(warnings_logged()) == 1
    assert device.ran == ["show x", "show x"]


def test_output_only_check_never_touches_the_cache(fake_engine):
    engine = fake_engine(regexes="a", verdict=(False, {}, "M"))
    c = check([("a", 1)], refresh_cache=True)
    c.parse()
    c.parse()
    assert _carver.showCmdCache.cache == {} and engine.text_to_parse == {"device_name": "text"}
    assert str(c).endswith("\ntext\n")


@pytest.mark.parametrize("verdict, error", [
    ((False, {}), ValueError),
    ((False, {}, "M", 1), ValueError),
    ((False, {"a": "odd"}, "M"), TypeError),
])
def test_engine_results_of_the_wrong_shape(fake_engine, verdict, error):
    fake_engine(regexes="a", verdict=verdict)
    with pytest.raises(error):
        check([("a", 1)]).parse()


def test_explanation_without_output_for_the_device(fake_engine):
    fake_engine()
    c = check([("a", 1)])
    c.error("x")
    with pytest.raises(KeyError):
        str(c)


def test_explanation_shows_output_only_while_refresh_is_due(fake_engine):
    engine = fake_engine(regexes="a", verdict=(False, {}, "M"))
    c = check([("a", 1)])
    c.parse()
    c._refresh_cache = False
    assert str(c).endswith("carver stopped before at an error)")
    c._refresh_cache = True
    engine.text_to_parse["device_name"] = None
    assert str(c).endswith("carver stopped before at an error)")


def test_assert_test_carries_the_explanation(fake_engine):
    fake_engine(regexes="a", verdict=(False, {"a": {"value": "v", "line": 0}}, "M"))
    c = check([("a", "w")])
    with pytest.raises(PredicateTestedFalseSignal) as info:
        c.assert_test("interface down")
    assert str(info.value) == "interface down\n" + str(c)

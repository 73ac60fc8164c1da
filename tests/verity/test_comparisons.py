"""Membership, function-call and range predicates, print_func, set equality, subset and superset."""
import functools
import inspect
import types

import pytest

from quarl.verity import _verity
from quarl.verity._verity import (DictEqualPredicate,
                                  FunctionCallEqualsPredicate,
                                  InPredicate, InRangePredicate,
                                  IsSubsetPredicate, IsSupersetPredicate,
                                  IterableEqualPredicate, ListEqualPredicate,
                                  PredicateTestedFalseSignal, print_func)

# ---- InPredicate ------------------------------------------------------------------------------


@pytest.mark.parametrize("candidate, sequence, result", [
    ("b", "abc", True), ("bc", "abc", True), (1, {1: "x"}, True), (4, [1, 2, 3], False), (3, range(5), True),
])
def test_in_predicate(candidate, sequence, result):
    assert InPredicate(candidate, sequence)() is result


def test_in_predicate_dump_and_errors():
    p = InPredicate(4, [1, 2, 3])
    assert p.dump() == "InPredicate (4, [1, 2, 3])"
    p()
    assert p.dump() == "InPredicate (4, [1, 2, 3])"
    bad = InPredicate(candidate_member_object=1, sequence=5)
    with pytest.raises(TypeError):
        bad()
    assert bad.last_result is None


# ---- print_func ---------------------------------------------------------------------------------

def none():
    pass


def pair(x, y):
    pass


def spread(*args):
    pass


def keywords(**kw):
    pass


def three(a, b=2, c=3):
    pass


def kwonly(a, *, flag=False, level=1):
    pass


class Box:
    def method(self, value, scale=10):
        pass


PRINT_CASES = [
    ((none,), {}, "none ()"),
    ((pair, 1, 2), {}, "pair (x=1, y=2)"),
    ((pair,), {"y": 2, "x": 1}, "pair (x=1, y=2)"),
    ((spread, 1, 2), {}, "spread (args=(1, 2))"),
    ((spread,), {}, "spread ()"),
    ((keywords,), {"k": "v"}, "keywords (kw={'k': 'v'})"),
    ((three, 1), {"c": 5}, "three (a=1, c=5, b=2)"),
    ((three, "ok"), {}, "three (a='ok', b=2, c=3)"),
    ((kwonly, 1), {"level": 3}, "kwonly (a=1, level=3, flag=False)"),
    ((Box().method, 4), {}, "method (value=4, scale=10)"),
]


@pytest.mark.parametrize("args, kwargs, text", PRINT_CASES)
def test_print_func(args, kwargs, text):
    assert print_func(*args, **kwargs) == text


@pytest.mark.parametrize("args, kwargs, error", [
    ((pair, 1), {}, TypeError),
    ((pair, 1, 2, 3), {}, TypeError),
    ((pair, 1), {"z": 2}, TypeError),
    ((5,), {}, TypeError),
    ((functools.partial(pair, 1), 2), {}, AttributeError),
    ((pair, 1, 2), {"func": 3}, TypeError),
])
def test_print_func_errors(args, kwargs, error):
    with pytest.raises(error):
        print_func(*args, **kwargs)


class Refusal(Exception):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt, Refusal])
def test_print_func_lets_an_error_of_a_bound_argument_through(error, monkeypatch):
    """`signature` is read when called: a replacement whose bound arguments raise when read."""
    class Item:
        def __getitem__(self, index):
            if index == 0:
                raise error("cannot read the name")
            return "value"

    class Arguments(dict):
        def items(self):
            return [Item()]

    class Signature:
        parameters, empty = {}, None

        def bind(self, *args, **kwargs):
            return types.SimpleNamespace(arguments=Arguments())

    monkeypatch.setattr(_verity, "signature", lambda func: Signature())
    with pytest.raises(error, match="cannot read the name"):
        print_func(pair, 1, 2)


def test_print_func_signature():
    assert str(inspect.signature(print_func)) == "(func, *args, **kwargs)"


# ---- FunctionCallEqualsPredicate --------------------------------------------------------------------

def is_even(number):
    return number % 2 == 0


def test_function_call_dumps():
    p = FunctionCallEqualsPredicate(is_even, True, 1)
    assert p.dump() == "FunctionCallEqualsPredicate (\n(is_even (number=1) \n== True) , \nNotTestedYet)"
    assert p.test() is False
    assert p.last_function_result is False and p.last_result is None
    assert p.dump().endswith(" , \nNotTestedYet)")
    p()
    assert p.dump() == (
        "FunctionCallEqualsPredicate (\n(is_even (number=1) \n== True), \nComparisonFailed (actual = False))"
    )
    def add(a, b=2):
        return a + b

    ok = FunctionCallEqualsPredicate(add, 3, 1)
    ok()
    assert ok.dump() == "FunctionCallEqualsPredicate (\n(add (a=1, b=2) \n== 3), \nComparisonSucceeded)"


def test_function_call_arguments_and_freshness():
    seen = []

    def record(a, **kwargs):
        seen.append((a, dict(kwargs)))
        kwargs["added"] = True
        return len(seen)

    p = FunctionCallEqualsPredicate(record, 2, "x", key="v")
    assert (p.func, p.args, p.kwargs) == (record, ("x",), {"key": "v"})
    assert p.last_function_result is None
    assert p() is False
    assert p() is True
    assert seen == [("x", {"key": "v"}), ("x", {"key": "v"})]
    assert p.kwargs == {"key": "v"}
    named = FunctionCallEqualsPredicate(function=is_even, expected_function_result=False, number=3)
    assert named() is True
    with pytest.raises(TypeError):
        FunctionCallEqualsPredicate(is_even, True, function=is_even)


def test_function_call_result_of_equality_is_returned_unchanged():
    class Vague:
        def __eq__(self, other):
            return "maybe"

    p = FunctionCallEqualsPredicate(Vague, None)
    assert p.test() == "maybe"
    assert p() is True


def test_function_call_errors_keep_state():
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) > 1:
            raise OSError("device gone")
        return 5

    p = FunctionCallEqualsPredicate(flaky, 5)
    assert p()
    with pytest.raises(OSError):
        p()
    assert p.last_function_result == 5 and p.last_result is True
    with pytest.raises(TypeError):
        FunctionCallEqualsPredicate("not callable", 1)()
    broken = FunctionCallEqualsPredicate(pair, None, 1)
    with pytest.raises(TypeError):
        broken.dump()


# ---- InRangePredicate -------------------------------------------------------------------------------

@pytest.mark.parametrize("number, ranges, result", [
    (9, [range(1, 10)], True),
    (10, [range(1, 10)], False),
    (4, [range(0, 10, 2)], True),
    (5, [range(0, 10, 2)], False),
    (5, [], False),
    (3, [(1, 5)], False),
    (3, [[1, 2, 3]], True),
])
def test_in_range(number, ranges, result):
    assert InRangePredicate(number, *ranges)() is result


def test_in_range_over_two_ranges():
    admitted = [n for n in range(1, 10) if InRangePredicate(n, range(1, 3), range(7, 15))()]
    assert admitted == [1, 2, 7, 8, 9]


def test_in_range_stops_at_first_match():
    assert InRangePredicate(1, [1], 5)() is True
    with pytest.raises(TypeError):
        InRangePredicate(2, [1], 5)()


@pytest.mark.parametrize("number, ranges, tested, text", [
    (5, [range(1, 3), range(7, 15)], True, "InRangePredicate ((5 in (1, 3), (7, 15)), \nNotInRange)"),
    (5, [(1, 10), [3, 4, 5], range(0, 10, 2)], None,
     "InRangePredicate ((5 in (1, 11), (3, 6), (0, 10)) , \nNotTestedYet)"),
    (5, [], True, "InRangePredicate ((5 in ), \nNotInRange)"),
    (2, [range(1, 3)], True, "InRangePredicate ((2 in (1, 3)), \nInRange)"),
])
def test_in_range_dump(number, ranges, tested, text):
    p = InRangePredicate(number, *ranges)
    if tested:
        p()
    assert p.dump() == text


def test_in_range_dump_of_a_subclass_keeps_its_word():
    class Narrow(InRangePredicate):
        pass

    assert Narrow(1).dump().startswith("InRangePredicate ((1 in )")


@pytest.mark.parametrize("entry, error", [([], IndexError), (5, TypeError), (["a"], TypeError)])
def test_in_range_dump_errors(entry, error):
    with pytest.raises(error):
        InRangePredicate(1, entry).dump()


# ---- IterableEqualPredicate, ListEqualPredicate -------------------------------------------------------

@pytest.mark.parametrize("actual, expected, result", [
    ([1, 2, 3], [3, [2, 1]], True),
    ([1, 1, 2], [2, 1], True),
    ([1, 2, 3], [4, 3, 2, 1], False),
    # A nested mapping is one item, compared by value.
    ([[1, 2], {3: "x"}], [1, 2, 3], False),
    ([[1, 2], {3: "x"}], [{3: "x"}, 2, 1], True),
    ([{"a": 1}], [{"a": 2}], False),
    ([{"a": [1, {"b": 2}]}, {"c": 3}], [{"c": 3}, {"a": [1, {"b": 2}]}], True),
    ("abc", "cba", True),
    ("abc", ["abc"], False),
])
def test_list_equal(actual, expected, result):
    assert ListEqualPredicate(actual, expected)() is result
    assert IterableEqualPredicate(actual, expected)() is result


def test_set_properties():
    p = ListEqualPredicate([1, 2, 3], [4, 3, 2, 1])
    assert p.items_only_in_expected_set == {4}
    assert p.items_only_in_actual_set == set()
    assert p.items_in_both_sets is p.intersect is p.items_in_both_sets
    assert p.items_only_in_actual_set is not p.items_only_in_actual_set
    assert (p.actual_iterable, p.expected_iterable) == ([1, 2, 3], [4, 3, 2, 1])


@pytest.mark.parametrize("cls, args, message", [
    (IterableEqualPredicate, (5, [5]), "actual_iterable is not an iterable"),
    (IterableEqualPredicate, ([5], None), "expected_iterable is not an iterable"),
    (IterableEqualPredicate, (5, None), "actual_iterable is not an iterable"),
    (ListEqualPredicate, (1, 2), "actual_iterable is not an iterable"),
    (DictEqualPredicate, ([("a", 1)], {}), "actual_dict is not a dictionary"),
    (DictEqualPredicate, ({}, 5), "expected_dict is not a dictionary"),
    (IsSubsetPredicate, (None, 5), "first_iterable is not an iterable"),
    (IsSubsetPredicate, ([], 5), "is_subset_of_iterable is not an iterable"),
    (IsSupersetPredicate, (3, []), "first_iterable is not an iterable"),
    (IsSupersetPredicate, ([], None), "is_superset_of_iterable is not an iterable"),
])
def test_argument_kind_errors(cls, args, message):
    with pytest.raises(ValueError) as info:
        cls(*args)
    assert str(info.value) == message


class Unhashable:
    __hash__ = None

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("cls", [ListEqualPredicate, IsSubsetPredicate, IsSupersetPredicate])
def test_unhashable_items_fail_construction(cls):
    with pytest.raises(TypeError):
        cls([Unhashable()], [1])


@pytest.mark.parametrize("cls", [ListEqualPredicate, IsSubsetPredicate, IsSupersetPredicate])
def test_generators_are_consumed_once(cls):
    p = cls((n for n in (1, 2)), [1, 2])
    assert p() is True
    assert p() is True


def sets_in_order(p, *names):
    """The set listings a dump shows, in the sets' own iteration order."""
    return [list(getattr(p, name)) for name in names]


def test_iterable_equal_dumps():
    p = ListEqualPredicate([1, 2], [1, 3])
    actual, expected = sets_in_order(p, "actual_set", "expected_set")
    head = "ListEqualPredicate (\n(test if actual {} \n== expected {})".format(actual, expected)
    assert p.dump() == head + ", \nNotTestedYet)"
    p()
    assert p.dump() == head + (", \nAreNotEqual : (\nItemsInActualButNotInExpected : [2], \n"
                               "ItemsInExpectedButNotInActual : [3]))")
    same = ListEqualPredicate([1, 1, 2], [2, 1])
    same()
    assert same.dump() == "ListEqualPredicate (\n(test if actual [1, 2] \n== expected [1, 2]), \nAreEqual)"


@pytest.mark.parametrize("actual, expected, tail", [
    ([1, 2], [1], "ItemsInActualButNotInExpected : [2]))"),
    ([1], [1, 3], "AreNotEqual : (\nItemsInExpectedButNotInActual : [3]))"),
])
def test_iterable_equal_one_sided_dumps(actual, expected, tail):
    p = IterableEqualPredicate(actual, expected)
    p()
    assert p.dump().endswith(tail)


def test_failure_hook_of_a_subclass():
    class Explained(ListEqualPredicate):
        def dump_additional_data_on_test_failure(self, dumpList, printComma):
            dumpList.append(", \n" if printComma else "")
            dumpList.append("see the device log")
            return "ignored"

    p = Explained([1], [2])
    assert p.dump().startswith("Explained (\n")
    p()
    assert p.dump().endswith("ItemsInExpectedButNotInActual : [2], \nsee the device log))")
    assert IterableEqualPredicate([1], [2]).dump_additional_data_on_test_failure([], []) is None


# ---- DictEqualPredicate ----------------------------------------------------------------------------

@pytest.mark.parametrize("actual, expected, result, changed", [
    ({"a": 1}, {"a": 1}, True, set()),
    ({"a": 1}, {"b": 1}, False, set()),
    ({"a": 1}, {"a": 2}, False, {"a"}),
    ({"a": {"x": 1}, "b": [1]}, {"a": {"x": 2}, "b": [1]}, False, {"a"}),
    ({(1, 2): "v", 1: "w"}, {(1, 2): "v", 1: "w"}, True, set()),
    ({(1, 2): "v"}, {(1, 2): "other"}, False, {(1, 2)}),
])
def test_dict_equal(actual, expected, result, changed):
    p = DictEqualPredicate(actual, expected)
    assert p() is result
    assert p.changedKeys == changed
    assert p.keys_with_changed_values() == changed


def test_dict_equal_dumps():
    p = DictEqualPredicate({"a": 1}, {"a": 2})
    p()
    assert p.dump() == ("DictEqualPredicate (\n(test if actual ['a'] \n== expected ['a']), \nAreNotEqual : (\n"
                        "UnexpectedValue (Item a has value 1 (expected 2))))")
    nested = DictEqualPredicate({"a": {"x": 1}}, {"a": {"x": 2}})
    nested()
    assert "Item a has value {'x': 1} (expected {'x': 2})" in nested.dump()


def test_dict_equal_dump_with_one_sided_keys():
    actual = {"first": 1, "second": 2, "third": 3}
    expected = {"third": 30, "second": 2, "first": 1, "fourth": 4}
    p = DictEqualPredicate(actual, expected)
    p()
    a, e = sets_in_order(p, "actual_set", "expected_set")
    assert p.dump() == (
        "DictEqualPredicate (\n(test if actual {} \n== expected {}), \nAreNotEqual : (\n".format(a, e)
        + "ItemsInExpectedButNotInActual : ['fourth'], \nUnexpectedValue (Item third has value 3 (expected 30))))"
    )


def test_dict_equal_hook_lists_every_changed_key():
    p = DictEqualPredicate({"a": 1, "b": 2}, {"a": 3, "b": 4})
    pieces = []
    p.dump_additional_data_on_test_failure(pieces, [])
    lines = ["Item {} has value {} (expected {})".format(k, p.actual_iterable[k], p.expected_iterable[k])
             for k in p.changedKeys]
    assert pieces == ["UnexpectedValue ("] + [("" if i == 0 else ", \n") + line for i, line in enumerate(lines)] + [")"]


def test_dict_equal_is_computed_at_construction():
    actual = {"a": 1}
    p = DictEqualPredicate(actual, {"a": 1})
    actual["a"] = 2
    actual["b"] = 3
    assert p() is True
    assert p() is True


# ---- IsSubsetPredicate, IsSupersetPredicate ---------------------------------------------------------------

@pytest.mark.parametrize("cls, first, second, result", [
    (IsSubsetPredicate, [1, 2, 3], [5, 4, 3, 2, 1], True),
    (IsSubsetPredicate, [1, 2, 3], [4, 3, 1], False),
    (IsSupersetPredicate, [1, 2, 3, 4, 5], [3, 2], True),
    (IsSupersetPredicate, [1, 2, 3], [4, 3, 2, 1], False),
    (IsSubsetPredicate, [1, 2], [2, 1], True),
    (IsSupersetPredicate, [1, 2], [2, 1], True),
    (IsSubsetPredicate, [], [9], True),
    (IsSupersetPredicate, [], [9], False),
    (IsSupersetPredicate, [], [[], ()], True),
    (IsSubsetPredicate, [1, 1, 2], [2, 1], True),
    (IsSubsetPredicate, [1, [2, (3,)]], [1, {2, 3}], True),
    (IsSubsetPredicate, [{1: "x"}], [1, {1: "y"}], False),
    (IsSubsetPredicate, [{1: "x"}], [1, {1: "x"}], True),
    (IsSupersetPredicate, [{"a": 1}, 2], [{"a": 2}], False),
    (IsSubsetPredicate, ["ab"], ["a", "b"], False),
    (IsSubsetPredicate, "ab", "abc", True),
])
def test_inclusion(cls, first, second, result):
    assert cls(first, second)() is result


def test_inclusion_dumps():
    sub = IsSubsetPredicate([1, 2, 3], [4, 3, 1])
    a, b = sets_in_order(sub, "first_set", "is_subset_of_set")
    head = "IsSubsetPredicate ((test if {} is a subset of {})".format(a, b)
    assert sub.dump() == head + ", \nNotTestedYet)"
    sub()
    assert sub.dump() == head + ", \nIsNotSubset)"
    sup = IsSupersetPredicate([7], [7])
    sup()
    assert sup.dump().split("\n") == ["IsSupersetPredicate ((test if [7] is a superset of [7]), ", "IsSuperset)"]
    sup.is_superset_of_set.add(8)
    sup()
    assert sup.dump().endswith(", \nIsNotSuperset)")


def test_failed_assertion_carries_the_dump():
    p = IsSubsetPredicate([1, 5], [1, 2])
    with pytest.raises(PredicateTestedFalseSignal) as info:
        p.assert_test("interfaces missing")
    assert str(info.value) == "interfaces missing\n" + p.dump()

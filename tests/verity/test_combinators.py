"""And, Or and Not: order and short-circuit, the three lists, debug records, dumps, remove_last_passed."""
import pytest

from quarl.verity._verity import (AndPredicate, NotPredicate, OrPredicate,
                                  Predicate, PredicateTestedFalseSignal,
                                  PredicateTestedTrueSignal)


class Fixed(Predicate):
    """A predicate with a fixed outcome, a name and a one-line dump; counts its tests."""

    def __init__(self, name, value):
        self.name, self.value, self.calls = name, value, 0

    def test(self):
        self.calls += 1
        return self.value

    def dump(self):
        return "Fixed {} ({})".format(self.name, self.last_result)

    def __str__(self):
        return self.name


def state(c):
    return c.last_passed, c.last_failed, c.last_untested


def test_empty_combinators(records):
    assert AndPredicate()() is True
    assert OrPredicate()() is False
    assert records() == []


@pytest.mark.parametrize("cls, members, result, lists", [
    (AndPredicate, (1, 0, 1), False, ([1], [0], [1])),
    (AndPredicate, (1, 2, 3), True, ([1, 2, 3], [], [])),
    (OrPredicate, (0, 2, 0), True, ([2], [0], [0])),
    (OrPredicate, (0, 0, 0), False, ([], [0, 0, 0], [])),
])
def test_short_circuit_and_lists(cls, members, result, lists):
    c = cls(*members)
    assert c.test() is result
    assert state(c) == lists
    assert c.last_result is None  # test alone does not record


def test_construction_flattens_and_shares_untested_list():
    a, b, c, d = (Fixed(n, 1) for n in "abcd")
    p = AndPredicate([a, [b, c]], d)
    assert p.object_list == [a, b, c, d]
    assert p.last_untested is p.object_list
    assert AndPredicate("abc", ["d", ("e", "f")]).object_list == ["abc", "d", "e", "f"]
    with pytest.raises(TypeError):
        AndPredicate(1, key=2)


def test_members_are_tested_through_truth_only():
    called = []

    def function():
        called.append(1)
        return False

    before, decider, after = Fixed("before", 1), Fixed("decider", 0), Fixed("after", 1)
    after.last_result = "earlier"
    assert AndPredicate(function, before, decider, after)() is False
    assert called == []
    assert before.last_result is True and decider.last_result is False
    assert after.last_result == "earlier" and after.calls == 0


def test_each_test_starts_over():
    a, b = Fixed("a", 1), Fixed("b", 0)
    p = AndPredicate(a, b)
    p()
    first_lists = state(p)
    p()
    assert a.calls == 2 and b.calls == 2
    assert state(p) == ([a], [b], [])
    assert all(x is not y for x, y in zip(first_lists, state(p)))


def test_debug_records(records):
    member = Fixed("m", 1)
    member.last_result = True
    AndPredicate(member, "plain")()
    OrPredicate(0)()
    assert records() == [
        ("DEBUG", "AndPredicate is checking predicate: Fixed m (True), m"),
        ("DEBUG", "AndPredicate is checking predicate: plain"),
        ("DEBUG", "OrPredicate is checking predicate: 0"),
    ]


def test_error_inside_test_leaves_partial_lists():
    class Boom(Predicate):
        def test(self):
            raise KeyError("boom")

    boom = Boom()
    p = AndPredicate(1, boom, 2)
    with pytest.raises(KeyError):
        p()
    assert state(p) == ([1], [], [2])
    o = OrPredicate(0, boom, 2)
    with pytest.raises(KeyError):
        o()
    assert state(o) == ([], [0], [2])


@pytest.mark.parametrize("signal", [PredicateTestedTrueSignal, PredicateTestedFalseSignal])
def test_signals_pass_through(signal):
    class Signals(Predicate):
        def test(self):
            raise signal()

    with pytest.raises(signal):
        AndPredicate(Signals())()


def test_non_callable_dump_attribute_fails_the_test():
    class Odd:
        dump = "not callable"

    with pytest.raises(TypeError):
        AndPredicate(Odd())()


AND_DUMP = """\
AndPredicate (
passed  : 1
          3,

failed  : 0,

untested: 2
          4)"""

OR_DUMP = """\
OrPredicate (
passed  : 5,

failed  : 0,

untested: 7)"""


def test_dump_golden():
    a = AndPredicate(1, 3, 0, 2, 4)
    a()
    assert a.dump() == AND_DUMP
    o = OrPredicate(0, 5, 7)
    o()
    assert o.dump() == OR_DUMP


def test_dump_before_any_test_and_after_all_passed():
    p = AndPredicate(1, 2)
    assert p.dump() == "AndPredicate (\npassed  : ,\n\nfailed  : ,\n\nuntested: 1\n          2)"
    p()
    assert p.dump().endswith("failed  : ,\n\nuntested: )")
    o = OrPredicate(0, 0, 0)
    o()
    assert o.dump() == "OrPredicate (\npassed  : ,\n\nfailed  : 0\n          0\n          0,\n\nuntested: )"


def test_dump_uses_member_dumps_unindented():
    class TwoLines(Predicate):
        def dump(self):
            return "first\nsecond"

    p = AndPredicate(TwoLines(), "ok")
    assert p.dump() == (
        "AndPredicate (\npassed  : ,\n\nfailed  : ,\n\nuntested: first\nsecond\n          ok)"
    )


def test_dump_errors_propagate():
    class NumberDump(Predicate):
        def dump(self):
            return 5

    with pytest.raises(TypeError):
        AndPredicate(NumberDump()).dump()


def test_remove_last_passed():
    a, b, c = Fixed("a", 1), Fixed("b", 1), Fixed("c", 0)
    p = AndPredicate(a, b, c)
    p()
    assert p.remove_last_passed() is None
    assert p.object_list == [c]
    assert state(p) == ([a, b], [c], [])
    p.remove_last_passed()  # the members are gone already: nothing to do
    assert p.object_list == [c]
    p()
    assert (a.calls, b.calls, c.calls) == (1, 1, 2)


def test_remove_last_passed_removes_one_equal_element():
    p = AndPredicate(1, 1, 0)
    p.last_passed = [1]
    p.remove_last_passed()
    assert p.object_list == [1, 0]
    assert not hasattr(OrPredicate, "remove_last_passed")


def test_remove_last_passed_propagates_comparison_errors():
    class Incomparable:
        def __eq__(self, other):
            raise ValueError("cannot compare")

        __hash__ = object.__hash__

    p = AndPredicate(Incomparable(), 1)
    p.last_passed = [1]
    with pytest.raises(ValueError, match="cannot compare"):
        p.remove_last_passed()


def test_not_predicate():
    inner = AndPredicate(1, 1)
    n = NotPredicate(inner)
    assert n.test() is False
    assert inner.last_result is True
    assert n.dump() == "NotPredicate ({})".format(inner.dump())
    zero = NotPredicate(0)
    assert zero.dump() == "NotPredicate (0)"
    assert NotPredicate(object_to_test=[])() is True
    untested = Fixed("u", 1)
    NotPredicate(untested).dump()
    assert untested.calls == 0
    with pytest.raises(TypeError):
        NotPredicate(1, 2)

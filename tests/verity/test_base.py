"""Predicate base: truth protocol, assert_test, dump; the two signals; isstr and flatten; module set-up."""
import inspect
import pickle
import subprocess
import sys

import pytest

import quarl.verity
from quarl.verity import _verity
from quarl.verity._verity import (Predicate, PredicateTestedFalseSignal,
                                  PredicateTestedTrueSignal, flatten, isstr)


class Returns(Predicate):
    """A predicate whose test returns the given value and counts its calls."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def test(self):
        self.calls += 1
        return self.value


def test_fresh_predicate_is_untested_then_false():
    p = Predicate()
    assert p.last_result is None
    assert p.dump() == "Predicate (last_result = None)"
    assert bool(p) is False
    assert p.last_result is False
    assert "last_result" in p.__dict__
    assert p() is False
    assert p.dump() == "Predicate (last_result = False)"


@pytest.mark.parametrize("value, outcome", [
    (0, False), ([], False), (None, False), ("", False),
    ([1], True), ("x", True), (Returns(1), True), (Returns(0), False),
])
def test_truth_of_test_result_is_stored_as_bool(value, outcome):
    p = Returns(value)
    assert p() is outcome
    assert p.last_result is outcome
    assert (not p) is (not outcome)


def test_every_truth_test_runs_test_again():
    p = Returns(1)
    bool(p)
    p()
    if p:
        pass
    assert p.calls == 3


def test_one_function_serves_truth_and_call():
    assert Predicate.__bool__ is Predicate.__nonzero__ is Predicate.__call__
    with pytest.raises(TypeError):
        Predicate()(1)
    with pytest.raises(TypeError):
        Predicate(1)


def test_error_from_test_keeps_last_result():
    class Flaky(Predicate):
        fail = False

        def test(self):
            if self.fail:
                raise KeyError("gone")
            return True

    p = Flaky()
    assert p()
    p.fail = True
    with pytest.raises(KeyError):
        p()
    with pytest.raises(KeyError):
        p.assert_test()
    assert p.last_result is True


def test_assert_test_messages():
    with pytest.raises(PredicateTestedFalseSignal) as info:
        Predicate().assert_test()
    assert info.value.args == ("Predicate (last_result = False)",)
    with pytest.raises(PredicateTestedFalseSignal) as info:
        Predicate().assert_test("checking x", "on device y")
    assert str(info.value).split("\n") == ["checking x", "on device y", "Predicate (last_result = False)"]
    with pytest.raises(TypeError):
        Predicate().assert_test(5)


def test_assert_test_true_does_not_dump():
    class NoDump(Returns):
        def dump(self):
            raise AssertionError("dump must not be called")

    assert NoDump(1).assert_test("unused") is None


def test_assert_test_dump_error_replaces_signal():
    class BadDump(Returns):
        def dump(self):
            raise RuntimeError("no dump")

    with pytest.raises(RuntimeError, match="no dump"):
        BadDump(0).assert_test()


def test_false_signal_message():
    empty = PredicateTestedFalseSignal()
    assert empty.args == ("",) and str(empty) == ""
    three = PredicateTestedFalseSignal("a", "b", "c")
    assert three.args == ("a\nb\nc",)
    with pytest.raises(TypeError):
        PredicateTestedFalseSignal("a", 1)
    again = pickle.loads(pickle.dumps(three))
    assert type(again) is PredicateTestedFalseSignal and again.args == three.args


@pytest.mark.parametrize("signal", [PredicateTestedFalseSignal, PredicateTestedTrueSignal])
def test_signals_are_assertion_errors(signal):
    with pytest.raises(AssertionError):
        raise signal()
    assert signal.__bases__ == (AssertionError,)
    assert PredicateTestedTrueSignal("x", 1).args == ("x", 1)


class Text(str):
    pass


@pytest.mark.parametrize("value, expected", [
    ("abc", True), (Text("x"), True), ("", True), (b"abc", False), (3, False), (None, False), (["a"], False),
])
def test_isstr(value, expected):
    assert isstr(value) is expected


def test_flatten_unwraps_depth_first_keeping_text_whole():
    assert list(flatten([1, [2, (3, "ab")], {"key": 9}, []])) == [1, 2, 3, "ab", "key"]


class Indexable:
    """Indexable but without the iteration operation: a leaf."""

    def __getitem__(self, i):
        return i


@pytest.mark.parametrize("seq, leaves", [
    ("abc", ["a", "b", "c"]),
    (b"ab", [97, 98]),
    ([b"ab", "cd"], [97, 98, "cd"]),
    ({(1, 2): "v", 3: "w"}, [1, 2, 3]),
    ([{5}, frozenset([6]), range(2)], [5, 6, 0, 1]),
    ([iter([1, [2]]), (x for x in (3,))], [1, 2, 3]),
    ([[], [[]], ()], []),
])
def test_flatten_cases(seq, leaves):
    assert list(flatten(seq)) == leaves


def test_flatten_keeps_predicates_and_indexables_whole():
    p, q, i = Predicate(), Returns(1), Indexable()
    assert list(flatten([p, [q, i]])) == [p, q, i]


def test_flatten_is_lazy():
    pulled = []

    def source():
        for n in range(5):
            pulled.append(n)
            yield [n]

    leaves = flatten(source())
    assert pulled == []
    assert next(leaves) == 0
    assert pulled == [0]
    with pytest.raises(TypeError):
        flatten()


def test_flatten_of_non_iterable_fails_on_first_advance():
    leaves = flatten(5)
    with pytest.raises(TypeError):
        next(leaves)


def test_flatten_bounds_nesting_depth():
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        list(flatten(loop))
    deep = []
    for _ in range(sys.getrecursionlimit() + 10):
        deep = [deep]
    with pytest.raises(RecursionError):
        list(flatten(deep))


def test_module_constants_and_names():
    assert _verity.python3 is True
    assert _verity.DEFAULT_INTERVAL == 2 and type(_verity.DEFAULT_INTERVAL) is int
    assert _verity.logger.name == "quarl.verity._verity"
    assert quarl.verity.Predicate is Predicate
    assert Predicate.__module__ == "quarl.verity._verity"
    assert Predicate.last_result is None
    assert str(inspect.signature(Predicate.assert_test)) == "(self, *args)"
    assert str(inspect.signature(PredicateTestedFalseSignal.__init__)) == "(self, value='', *args)"
    assert str(inspect.signature(flatten)) == "(seq)"
    assert str(inspect.signature(isstr)) == "(s)"


CLASS_TREE = [
    ("TimedPredicate", "Predicate"), ("Prerequisite", "TimedPredicate"), ("PrerequisiteWhile", "Prerequisite"),
    ("AndPredicate", "Predicate"), ("OrPredicate", "Predicate"), ("NotPredicate", "Predicate"),
    ("InPredicate", "Predicate"), ("FunctionCallEqualsPredicate", "Predicate"), ("InRangePredicate", "Predicate"),
    ("IterableEqualPredicate", "Predicate"), ("ListEqualPredicate", "IterableEqualPredicate"),
    ("DictEqualPredicate", "IterableEqualPredicate"), ("IsSubsetPredicate", "Predicate"),
    ("IsSupersetPredicate", "Predicate"), ("IsSequenceEqualDiffPredicate", "Predicate"),
]


@pytest.mark.parametrize("name, base", CLASS_TREE)
def test_class_tree(name, base):
    cls = getattr(_verity, name)
    assert cls.__bases__ == (getattr(_verity, base),)
    assert cls.__qualname__ == name


def test_import_has_no_side_effects():
    code = (
        "import logging, threading\n"
        "seen = []\n"
        "class Catch(logging.Handler):\n"
        "    def emit(self, record): seen.append(record)\n"
        "logging.getLogger().addHandler(Catch()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "before = threading.active_count()\n"
        "import quarl.verity\n"
        "assert quarl.verity.Predicate.__name__ == 'Predicate'\n"
        "assert threading.active_count() == before and seen == [], seen\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)

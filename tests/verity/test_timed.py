"""TimedPredicate, Prerequisite and PrerequisiteWhile, on an injected clock (no real waiting)."""
import inspect
import time

import pytest

from quarl.verity import _verity
from quarl.verity._verity import (Predicate, PredicateTestedFalseSignal,
                                  PredicateTestedTrueSignal, Prerequisite,
                                  PrerequisiteWhile, TimedPredicate)


class Becomes(Predicate):
    """Tests true from the given elapsed time on; records the elapsed time of every test and can cost time."""

    def __init__(self, clock, true_from=0.0, false_from=None, cost=0.0):
        self.clock, self.true_from, self.false_from, self.cost = clock, true_from, false_from, cost
        self.tested_at = []

    def test(self):
        at = self.clock.elapsed
        self.tested_at.append(at)
        self.clock.advance(self.cost)
        if self.false_from is not None and at >= self.false_from:
            return False
        return at >= self.true_from


def warnings_of(records):
    return [message for level, message in records() if level == "WARNING"]


# ---- constructor ------------------------------------------------------------------------------

def test_constructor_flattens_objects():
    p = TimedPredicate("a", ["b", ("c", ["d"])], "ef", timeout=5)
    assert p.object_list == ["a", "b", "c", "d", "ef"]
    assert TimedPredicate(timeout=5).object_list == []
    assert p.last_elapsed_time is None
    assert not hasattr(p, "_iterations")
    assert p() is False  # no test of its own


BOTH = "timeout and iterations are mutually exclusive, yet they were both specified."
NEITHER = "Neither timeout nor iterations were specified.  Please specify at least one."


@pytest.mark.parametrize("kwargs, message", [
    ({"timeout": 5, "iterations": 3}, BOTH),
    ({"timeout": 0}, NEITHER),
    ({"iterations": 0}, NEITHER),
    ({}, NEITHER),
    ({"timout": 5}, NEITHER),
    ({"timeout": None, "iterations": None}, NEITHER),
])
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        Prerequisite(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, timeout, interval, iterations", [
    ({"timeout": 5, "iterations": 0}, 5, 2, None),
    ({"timeout": 0, "iterations": 3}, 6, 2, 3),
    ({"iterations": 3}, 6, 2, 3),
    ({"iterations": 3, "interval": 0.5}, 1.5, 0.5, 3),
    ({"timeout": 10, "interval": 5, "other": "ignored"}, 10, 5, None),
    ({"timeout": 2}, 2, 2, None),
])
def test_budget(kwargs, timeout, interval, iterations, records):
    p = TimedPredicate(**kwargs)
    assert (p._timeout, p._interval, getattr(p, "_iterations", None)) == (timeout, interval, iterations)
    assert warnings_of(records) == []


SHORT = "The timeout was specified as {}, which being less than the interval value {} could lead to unnecessary waiting."
REASSIGN = "Reassigning the default interval value to {}."


@pytest.mark.parametrize("kwargs, interval, warnings", [
    ({"timeout": 1}, 1, [SHORT.format(1, 2), REASSIGN.format(1)]),
    ({"timeout": 1, "interval": 2}, 1, [SHORT.format(1, 2), REASSIGN.format(1)]),
    ({"timeout": 1, "interval": 5}, 5, [SHORT.format(1, 5)]),
    ({"timeout": -3}, -3, [SHORT.format(-3, 2), REASSIGN.format(-3)]),
])
def test_short_timeout_warnings(kwargs, interval, warnings, records):
    p = TimedPredicate(**kwargs)
    assert p._interval == interval
    assert warnings_of(records) == warnings


def test_default_interval_is_read_at_construction(monkeypatch, records):
    monkeypatch.setattr(_verity, "DEFAULT_INTERVAL", 3)
    p = TimedPredicate(timeout=2)
    assert p._interval == 2
    assert warnings_of(records) == [SHORT.format(2, 3), REASSIGN.format(2)]
    assert TimedPredicate(iterations=2)._timeout == 6


def test_signatures():
    assert str(inspect.signature(TimedPredicate.timed_iterate)) == "(self, testFunction, valToReturnOnTimeout)"
    assert str(inspect.signature(TimedPredicate.sleepUntilCheckIntervalExpired)) == "(cstime, interval)"
    assert isinstance(TimedPredicate.__dict__["sleepUntilCheckIntervalExpired"], staticmethod)
    assert isinstance(TimedPredicate.__dict__["time_remaining"], property)


# ---- timed loop ---------------------------------------------------------------------------------

def test_timed_iterate_runs_one_call_per_interval(clock, records):
    p = TimedPredicate(iterations=3)
    calls = []
    result = p.timed_iterate(lambda: calls.append(clock.elapsed) or "ignored", "timeout value")
    assert result == "timeout value"
    assert calls == [0, 2, 4]
    assert clock.elapsed == 6 and p.last_elapsed_time == 6
    assert records() == [
        ("DEBUG", "TimedPredicate is checking predicates over 6.0s at 2.0s intervals."),
        ("DEBUG", "Elapsed time [0.0s of 6.0s] "),
        ("DEBUG", "Sleeping remaining 2.0 seconds in interval"),
        ("DEBUG", "Elapsed time [2.0s of 6.0s] "),
        ("DEBUG", "Sleeping remaining 2.0 seconds in interval"),
        ("DEBUG", "Elapsed time [4.0s of 6.0s] "),
        ("DEBUG", "Sleeping remaining 2.0 seconds in interval"),
    ]


def test_timed_iterate_slow_iterations_run_back_to_back(clock):
    p = TimedPredicate(timeout=5, interval=2)
    calls = []

    def slow():
        calls.append(clock.elapsed)
        clock.advance(3)

    p.timed_iterate(slow, None)
    assert calls == [0, 3]
    assert clock.sleeps == []


def test_timed_iterate_partial_waits(clock):
    p = TimedPredicate(timeout=5, interval=2)
    calls = []
    p.timed_iterate(lambda: (calls.append(clock.elapsed), clock.advance(0.5)), None)
    assert calls == [0, 2, 4]
    assert clock.sleeps == [1.5, 1.5, 1.5]
    assert clock.elapsed == 6  # one interval past the end of the budget


def test_timed_iterate_rejects_non_callable(clock, records):
    with pytest.raises(ValueError, match=r"^testFunction must be a callable\.$"):
        TimedPredicate(timeout=5).timed_iterate(5, None)
    assert records() == []


def test_timed_iterate_error_ends_loop_without_waiting(clock):
    p = TimedPredicate(timeout=5)

    def fails():
        clock.advance(0.25)
        raise PredicateTestedTrueSignal()

    with pytest.raises(PredicateTestedTrueSignal):
        p.timed_iterate(testFunction=fails, valToReturnOnTimeout=False)
    assert p.last_elapsed_time == 0.25
    assert clock.sleeps == []


@pytest.mark.parametrize("kwargs", [{"timeout": -1}, {"iterations": 2, "interval": 0}])
def test_no_budget_runs_one_iteration_without_sleeping(clock, kwargs):
    p = TimedPredicate(**kwargs)
    calls = []
    assert p.timed_iterate(lambda: calls.append(1), "done") == "done"
    assert calls == [1] and clock.sleeps == [] and p.last_elapsed_time == 0


def test_sleep_is_looked_up_on_the_instance(clock):
    class Counting(TimedPredicate):
        waits = []

        @staticmethod
        def sleepUntilCheckIntervalExpired(cstime, interval):
            Counting.waits.append((cstime - clock.start, interval))
            clock.advance(interval)
            return clock.time()

    Counting(timeout=4).timed_iterate(lambda: None, None)
    assert Counting.waits == [(0, 2), (2, 2)]


@pytest.mark.parametrize("after, sleeps, returns_at, logged", [
    (0.5, [1.5], 2.0, ["Sleeping remaining 1.5 seconds in interval"]),
    (3.0, [], 3.0, []),
    (2.0, [], 2.0, []),
])
def test_sleep_until_check_interval_expired(clock, records, after, sleeps, returns_at, logged):
    start = clock.now
    clock.advance(after)
    assert TimedPredicate.sleepUntilCheckIntervalExpired(start, 2) == start + returns_at
    assert clock.sleeps == sleeps
    assert [m for _, m in records()] == logged


def test_time_remaining(clock):
    p = TimedPredicate(timeout=10)
    assert p.time_remaining == 10
    p.last_elapsed_time = 4.3
    assert p.time_remaining == pytest.approx(5.7)
    p.last_elapsed_time = 12
    assert p.time_remaining == 0 and type(p.time_remaining) is int
    with pytest.raises(AttributeError):
        p.time_remaining = 1


# ---- prerequisites --------------------------------------------------------------------------------

def test_prerequisite_all_true_returns_at_once(clock):
    p = Prerequisite(Becomes(clock, cost=0.016), 1, timeout=10)
    assert p() is True
    assert clock.sleeps == []
    assert p.dump() == (
        "Prerequisite (max wait time: 10, last elapsed: 0.02, \n"
        + p.andPredicate.dump() + ")"
    )


def test_prerequisite_waits_for_the_last_object(clock, records):
    a, b = Becomes(clock), Becomes(clock, true_from=3)
    p = Prerequisite(a, b, timeout=10)
    assert p() is True
    assert a.tested_at == [0]
    assert b.tested_at == [0, 2, 4]
    assert p.object_list == [a, b]
    assert p.andPredicate.object_list == [b]
    infos = [m for level, m in records() if level == "INFO"]
    assert len(infos) == 2
    assert infos[0].startswith("AndPredicate (\npassed  : ")


def test_prerequisite_times_out_false_and_reports(clock):
    late = Becomes(clock, true_from=100)
    p = Prerequisite(late, timeout=6)
    assert p() is False
    assert late.tested_at == [0, 2, 4]
    assert p.last_elapsed_time == 6
    assert p.time_remaining == 0
    with pytest.raises(PredicateTestedFalseSignal) as info:
        p.assert_test("waiting for late")
    lines = str(info.value).split("\n")
    assert lines[0] == "waiting for late"
    assert lines[1] == "Prerequisite (max wait time: 6, last elapsed: 6.0, "


def test_prerequisite_while_holds_until_timeout(clock):
    a = Becomes(clock)
    p = PrerequisiteWhile(a, timeout=10)
    assert p() is True
    assert a.tested_at == [0, 2, 4, 6, 8]
    assert clock.elapsed == 10


def test_prerequisite_while_stops_at_first_false(clock):
    a, b = Becomes(clock), Becomes(clock, false_from=4)
    p = PrerequisiteWhile(a, b, timeout=10)
    assert p() is False
    assert b.tested_at == [0, 2, 4]
    assert a.tested_at == [0, 2, 4]
    assert p.andPredicate.last_failed == [b]


def test_empty_prerequisites(clock):
    assert Prerequisite(timeout=10)() is True
    assert clock.elapsed == 0
    assert PrerequisiteWhile(timeout=10)() is True
    assert clock.elapsed == 10


@pytest.mark.parametrize("budget", [{"timeout": -1}, {"timeout": -1, "interval": 5}, {"iterations": -1}])
@pytest.mark.parametrize("cls, true_from, result", [
    (Prerequisite, 0, True), (Prerequisite, 100, False), (PrerequisiteWhile, 0, True), (PrerequisiteWhile, 100, False),
])
def test_no_time_budget_tests_once_and_answers_from_that_test(clock, budget, cls, true_from, result):
    a = Becomes(clock, true_from=true_from)
    assert cls(a, **budget)() is result
    assert a.tested_at == [0] and clock.elapsed == 0


def test_short_timeout_with_long_interval_returns_late(clock):
    a = Becomes(clock, true_from=100)
    assert Prerequisite(a, timeout=1, interval=5)() is False
    assert a.tested_at == [0]
    assert clock.elapsed == 5


def test_signals_from_objects(clock):
    class Raises(Predicate):
        def __init__(self, signal):
            self.signal = signal

        def test(self):
            raise self.signal()

    assert Prerequisite(Raises(PredicateTestedTrueSignal), timeout=4)() is True
    with pytest.raises(PredicateTestedFalseSignal):
        Prerequisite(Raises(PredicateTestedFalseSignal), timeout=4)()
    assert PrerequisiteWhile(Raises(PredicateTestedFalseSignal), timeout=4)() is False
    with pytest.raises(PredicateTestedTrueSignal):
        PrerequisiteWhile(Raises(PredicateTestedTrueSignal), timeout=4)()


def test_errors_from_objects_end_the_test(clock):
    class Broken(Predicate):
        def test(self):
            clock.advance(1)
            raise KeyError("broken")

    p = Prerequisite(Broken(), timeout=10)
    with pytest.raises(KeyError):
        p()
    assert p.last_elapsed_time == 1


def test_iteration_step_signals():
    p = Prerequisite(1, timeout=5)
    p.andPredicate = _verity.AndPredicate(1)
    with pytest.raises(PredicateTestedTrueSignal) as info:
        p.test_during_iteration()
    assert info.value.args == ()
    w = PrerequisiteWhile(0, timeout=5)
    w.andPredicate = _verity.AndPredicate(0)
    with pytest.raises(PredicateTestedFalseSignal):
        w.test_during_iteration()


def test_dump_forms(clock):
    assert Prerequisite(1, timeout=10).dump() == "Prerequisite (max wait time: 10, last elapsed: None)"
    assert PrerequisiteWhile(1, timeout=10).dump() == "PrerequisiteWhile (max wait time: 10, last elapsed: None)"
    p = Prerequisite(1, timeout=10)
    p.andPredicate = _verity.AndPredicate(1)
    p.last_elapsed_time = 4.016
    assert p.dump() == "Prerequisite (max wait time: 10, last elapsed: 4.02, \n" + p.andPredicate.dump() + ")"
    p.last_elapsed_time = 4.0
    assert "last elapsed: 4.0," in p.dump()


def test_testing_twice_schedules_every_object_again(clock):
    a, b = Becomes(clock), Becomes(clock, true_from=2)
    p = Prerequisite(a, b, timeout=10)
    assert p() is True
    first = p.andPredicate
    assert p() is True
    assert p.andPredicate is not first
    assert len(a.tested_at) == 2


def test_prerequisite_init_passes_everything_on():
    p = Prerequisite("x", ["y"], timeout=3, interval=1)
    assert (p.andPredicate, p.object_list, p._timeout, p._interval) == (None, ["x", "y"], 3, 1)


def test_real_clock_short_run():
    ticks = []
    p = PrerequisiteWhile(lambda: ticks, timeout=0.02, interval=0.005)
    start = time.time()
    assert p() is True
    assert time.time() - start >= 0.02
    assert 0.02 <= p.last_elapsed_time < 1

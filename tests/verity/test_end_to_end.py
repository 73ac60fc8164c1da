"""A test author waits for a mock device's state with predicates, as in a test script."""
import pytest

from quarl.verity import Predicate
from quarl.verity._verity import (AndPredicate, FunctionCallEqualsPredicate,
                                  InPredicate,
                                  NotPredicate, PredicateTestedFalseSignal,
                                  Prerequisite, PrerequisiteWhile)


def interface_status(device, name):
    """The protocol column of the interface's row in 'show ip interface brief'."""
    for line in device.execute("show ip interface brief").splitlines()[1:]:
        fields = line.split()
        if fields[0] == name:
            return fields[-1]
    return None


class RouteCount(Predicate):
    """A user predicate: the routing table of the device has at least `count` connected or local routes."""

    def __init__(self, device, count):
        self.device, self.count = device, count

    def test(self):
        routes = [line for line in self.device.execute("show ip route").splitlines()
                  if line.strip()[:1] in ("C", "L")]
        return len(routes) >= self.count

    def dump(self):
        return "RouteCount (at least {}, last_result = {})".format(self.count, self.last_result)


def test_waiting_for_device_state(r1, clock, records):
    def status_of(name):
        return interface_status(r1, name)

    link_up = FunctionCallEqualsPredicate(status_of, "up", "GigabitEthernet0/0/0")
    route = InPredicate("10.1.12.0/30", r1.execute("show ip route"))
    ready = Prerequisite(link_up, [route, RouteCount(r1, 2)], timeout=30, interval=5)
    assert ready() is True
    assert clock.elapsed == 0
    ready.assert_test()

    stable = PrerequisiteWhile(AndPredicate(link_up, NotPredicate(RouteCount(r1, 100))), timeout=10, interval=5)
    assert stable() is True
    assert clock.elapsed == 10

    down = FunctionCallEqualsPredicate(status_of, "up", name="GigabitEthernet0/0/1")
    waiting = Prerequisite(link_up, down, timeout=4)
    with pytest.raises(PredicateTestedFalseSignal) as info:
        waiting.assert_test("GigabitEthernet0/0/1 never came up")
    assert str(info.value) == (
        "GigabitEthernet0/0/1 never came up\n"
        "Prerequisite (max wait time: 4, last elapsed: 4.0, \n"
        "AndPredicate (\n"
        "passed  : ,\n\n"
        "failed  : FunctionCallEqualsPredicate (\n"
        "(status_of (name='GigabitEthernet0/0/1') \n"
        "== up), \n"
        "ComparisonFailed (actual = down)),\n\n"
        "untested: )"
        ")"
    )
    infos = [message for level, message in records() if level == "INFO"]
    assert len(infos) == 2
    assert infos[0].startswith("AndPredicate (\npassed  : FunctionCallEqualsPredicate (\n(status_of (name=")

import _thread
import collections
import ctypes
import dataclasses
import errno
import fcntl
import gc
import importlib
import io
import itertools
import logging
import os
import random
import resource
import shlex
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import types

import pytest
import tqdm

from kavex import async_
from kavex.async_ import RemoteTraceback, WorkerError, pcall
from kavex.connections.pool import ConnectionPool
from kavex.utils import termination


@pytest.fixture(params=["fork", "serial"])
def mode(request, monkeypatch):
    monkeypatch.setattr(async_, "SERIAL", request.param == "serial")
    return request.param


@pytest.fixture(params=["by the caller", "by a forker"])
def forking(request, monkeypatch):
    """Who forks the calls' processes: the caller itself, one call after another (at most one process alive), or
    a forker, for calls that outnumber MAX_WORKERS (the forker and up to three calls alive)."""
    by_forker = request.param == "by a forker"
    monkeypatch.setattr(async_, "MAX_WORKERS", 4 if by_forker else 1)
    monkeypatch.setattr(async_, "FORKERS", 1)
    return request.param


def children(pid):
    """The processes whose parent is `pid`, those ended and not reaped yet included (none once `pid` is gone)."""
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
                found += [int(word) for word in listed.read().split()]
    except FileNotFoundError:  # reaped meanwhile
        pass
    return found


def alive(pid):
    """Whether the process `pid` runs (neither gone nor ended and left unreaped)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_until(condition, seconds):
    """Wait until `condition()` holds, for `seconds` at most; returns whether it held."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def add(a, b=0, c=0):
    return a + b + c


def fail_on(value):
    if value in (2, 3):
        raise KeyError(value)
    return value


def test_kavex_async_is_reachable_through_importlib():
    assert importlib.import_module("kavex.async").pcall is pcall


def test_one_call_per_element_in_call_order(mode):
    assert pcall(add, iargs=[(1,), (2,), (3,)], ikwargs=[{"b": 10}, {"b": 20}, {"b": 30}],
                 ckwargs={"c": 100}) == [111, 122, 133]
    assert pcall(add, a=[5, 6], b=(1, 2)) == [6, 8]
    assert pcall(add, iargs=iter([(1, 2), (3, 4)])) == [3, 7]
    assert pcall(add, iargs=[]) == []
    assert pcall(add, a=[1], ikwargs=[{"c": 2}], ckwargs={"a": 100, "c": 100}) == [3]  # a call's own keywords win
    assert pcall(bytes, iargs=[(1 << 20,), (3,)]) == [bytes(1 << 20), bytes(3)]  # more than a pipe holds at once


def test_an_exception_in_a_call_reaches_the_caller(mode):
    with pytest.raises(KeyError) as raised:
        pcall(fail_on, value=[1, 2, 3, 4])
    assert raised.value.args == (2,)  # the first failing call, in call order
    if mode == "fork":
        assert isinstance(raised.value.__cause__, RemoteTraceback)
        assert "in fail_on" in raised.value.__cause__.text


@pytest.mark.parametrize("most, forkers, calls, started", [(2, 4, 9, 0), (8, 2, 30, 2), (8, 4, 30, 2), (32, 4, 40, 4)],
                         ids=["by the caller", "by two forkers", "by four forkers, more than allowed",
                              "by four forkers"])
def test_each_call_runs_in_a_process_of_its_own_with_at_most_max_workers_alive(monkeypatch, most, forkers, calls,
                                                                                started):
    """Every call's process is a child of the caller or of one of its forkers; the processes of the pcall (the
    calls' and the forkers', a quarter of MAX_WORKERS at most, each given calls) are never more than MAX_WORKERS;
    the caller's own calls start in call order."""
    monkeypatch.setattr(async_, "MAX_WORKERS", most)
    monkeypatch.setattr(async_, "FORKERS", forkers)
    forkers_given = collections.defaultdict(int)
    give_to = async_._Run.give_to

    def counting_give_to(run, forker):
        forkers_given[forker.pid] += 1
        return give_to(run, forker)

    monkeypatch.setattr(async_._Run, "give_to", counting_give_to)
    forked_here = []
    fork_call = async_._Run.fork_call

    def noting_fork_call(run):
        forked_here.append(run.pending[0])
        return fork_call(run)

    monkeypatch.setattr(async_._Run, "fork_call", noting_fork_call)
    caller = os.getpid()

    def call(i):
        time.sleep(0.05)
        return os.getpid(), os.getppid(), sum(len(children(child)) + 1 for child in children(caller))

    seen = pcall(call, i=range(calls))
    assert len({pid for pid, _, _ in seen}) == calls
    assert {parent for _, parent, _ in seen} == (set(forkers_given) if started else {caller})
    assert max(alive for _, _, alive in seen) <= most
    assert len(forkers_given) == started and all(given > 1 for given in forkers_given.values())
    if most == 2:
        assert forked_here == list(range(calls))
    assert children(caller) == []


def test_calls_no_more_than_max_workers_all_run_at_once(monkeypatch, tmp_path):
    """No forker takes a process from them: each call waits here until all have started."""
    monkeypatch.setattr(async_, "MAX_WORKERS", 8)

    def call(i):
        (tmp_path / str(i)).touch()
        deadline = time.monotonic() + 10
        while len(os.listdir(tmp_path)) < 8 and time.monotonic() < deadline:
            time.sleep(0.01)
        return len(os.listdir(tmp_path))

    assert pcall(call, i=range(8)) == [8] * 8


@pytest.mark.parametrize("frozen", [False, True], ids=["none frozen", "the caller froze some"])
def test_the_objects_frozen_for_the_calls_are_thawed_after_them(monkeypatch, forking, frozen):
    """Frozen while the calls run, so that no collection walks them; what the caller froze itself stays frozen, and
    what the interpreter froze before (3.12 starts with some) does not count as the caller's."""
    held = [[]]  # tracked by the collector: not among its objects while frozen
    frozen_in_caller = []
    wait = async_._Run.wait

    def watched(run):
        if not frozen_in_caller:
            frozen_in_caller.append(not any(each is held for each in gc.get_objects()))
        return wait(run)

    monkeypatch.setattr(async_._Run, "wait", watched)
    if frozen:
        gc.freeze()
    try:
        assert pcall(lambda i: not any(each is held for each in gc.get_objects()), i=range(6)) == [True] * 6
        assert frozen_in_caller == [True]
        assert any(each is held for each in gc.get_objects()) != frozen
    finally:
        gc.unfreeze()


# What calls are given, of the shapes a user hands over; each call notes what it finds, then changes all of it.
@dataclasses.dataclass
class Box:
    items: list


Point = collections.namedtuple("Point", "tags")
NOTES = []  # a module's global


def spoil(i, table, ordered, box, space, point):
    logger = logging.getLogger("test_pcall.spoiled")
    found = (dict(table), dict(ordered), list(box.items), list(space.items), list(point.tags), list(NOTES),
             len(logger.handlers))
    table[i % 3].append(i)
    ordered[i] = i
    box.items.append(i)
    space.items.append(i)
    point.tags.append(i)
    NOTES.append(i)
    logger.addHandler(logging.NullHandler())
    return found


def test_what_a_call_does_reaches_no_other_call(forking):
    """Each call starts from the caller's state as it stood when pcall was called, whatever its arguments hold and
    whatever it changes: a defaultdict, an OrderedDict, a dataclass, a SimpleNamespace, a named tuple holding a list,
    a module's global, a logger."""
    table, ordered = collections.defaultdict(list), collections.OrderedDict()
    box, space, point = Box([]), types.SimpleNamespace(items=[]), Point([])
    found = pcall(spoil, i=range(12), ckwargs={"table": table, "ordered": ordered, "box": box, "space": space,
                                               "point": point})
    assert found == [({}, {}, [], [], [], [], 0)] * 12
    assert (table, ordered, box.items, space.items, point.tags, NOTES) == ({}, {}, [], [], [], [])

    def depth(nested):
        levels = 0
        while nested:
            nested, levels = nested[0], levels + 1
        return levels

    deep = []
    for _ in range(100000):  # deeper than any copy could go: a call is given what the caller holds
        deep = [deep]
    assert pcall(depth, nested=[deep] * 6) == [100000] * 6


def test_a_device_that_a_call_disconnects_stays_connected_for_the_others(testbed, forking):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)

    def show_and_disconnect(i, device):
        line = device.execute("show version").splitlines()[0]
        device.disconnect()
        return line

    lines = pcall(show_and_disconnect, i=range(6), ckwargs={"device": r1})
    assert len(lines) == 6 and len(set(lines)) == 1 and lines[0].startswith("Lumo Software")
    assert r1.is_connected()


# A plain script whose calls are given one 50 MB bytearray, a hundred calls, through the caller's forks (MAX_WORKERS
# of them at once) and through forkers (MAX_WORKERS 4): it prints how much the caller's peak memory grew, in kB.
MEMORY = """
import resource, sys

from kavex import async_

async_.MAX_WORKERS = int(sys.argv[1])
argument = bytearray(50 << 20)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert async_.pcall(len, iargs=[(argument,)] * 100) == [50 << 20] * 100
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("most", [32, 4])
def test_a_pcall_holds_no_copy_of_the_arguments_per_call(tmp_path, most):
    """Its memory grows with its results, not with calls times arguments."""
    (tmp_path / "memory.py").write_text(MEMORY)
    done = subprocess.run([sys.executable, "memory.py", str(most)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 50 << 10  # less than one argument's size, in kB


def test_a_worker_that_ends_during_a_call_fails_that_call_only(monkeypatch, tmp_path):
    monkeypatch.setattr(async_, "MAX_WORKERS", 1)

    def call(i):
        if i == 1:
            os._exit(3)
        (tmp_path / str(i)).touch()

    with pytest.raises(WorkerError, match="ended without a result \\(exit status 3\\)") as raised:
        pcall(call, i=range(4))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["0", "2", "3"]  # the others ran
    # Every call's outcome, so that a caller whose calls file their own failures keeps the others' results.
    assert raised.value.outcomes[:1] + raised.value.outcomes[2:] == [None] * 3
    assert raised.value.outcomes[1] is raised.value


# A plain script that prints, then whose calls print, one process at a time, onto a pipe (buffered); its second call
# ends its process at once.
PRINTING = """
import os

from kavex import async_

async_.MAX_WORKERS = 1


def call(i):
    print("call", i)
    if i == 1:
        os._exit(3)


print("the caller's line")
try:
    async_.pcall(call, i=range(4))
except async_.WorkerError as error:
    print(error)
"""


def test_printed_lines_are_out_once_and_before_the_next_call_s(tmp_path):
    """A call that ends its process at once loses its own output only."""
    (tmp_path / "script.py").write_text(PRINTING)
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, env=environment, capture_output=True,
                          text=True, timeout=60)
    assert done.stdout.splitlines() == [  # the caller's line once: no worker inherits it unwritten
        "the caller's line", "call 0", "call 2", "call 3", "the worker process of a pcall call ended without a result (exit status 3)"]


def test_a_call_s_process_ends_with_its_call_while_another_call_runs(monkeypatch, tmp_path):
    monkeypatch.setattr(async_, "MAX_WORKERS", 2)
    first = tmp_path / "first"

    def call(i):  # the second call waits for the first call's process to end
        if i == 0:
            (tmp_path / "pid").write_text(str(os.getpid()))
            os.replace(tmp_path / "pid", first)
            return True
        assert wait_until(first.exists, 60)
        return ended(int(first.read_text()))

    assert pcall(call, i=range(2)) == [True, True]


# A plain script whose calls outnumber MAX_WORKERS, so that a forker forks them.  The forker is stopped as it starts
# and then killed: before it is given the second call (the first was given to it and never forked; the second is
# written to a forker gone), or once it holds three calls it never forked, its end heard after the calls' pipes have
# closed.  Each call notes its index; the script prints the results and the calls that ran.
FORKER_KILLED = """
import os, signal, sys

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS = 4, 1
start_forker, give_to, hear = async_._Run.start_forker, async_._Run.give_to, async_._Run.hear
WHEN = sys.argv[1]


def stopped_forker(run):
    start_forker(run)
    os.kill(run.forkers[-1].pid, signal.SIGSTOP)


def killing(run, forker):
    index = run.pending[0]
    if WHEN == "before the second call" and index == 1:
        kill(forker)
    give_to(run, forker)
    if WHEN == "once it holds three calls" and index == 2:
        kill(forker)


def kill(forker):
    os.kill(forker.pid, signal.SIGKILL)
    os.waitid(os.P_PID, forker.pid, os.WEXITED | os.WNOWAIT)


def hear_after_the_pipes(run, forker):
    if not forker.silent and any(not call.closed for call in forker.unconfirmed.values()):
        return
    hear(run, forker)


def noting_fork_call(run):
    forked_here.append(run.pending[0])
    return fork_call(run)


def call(i):
    with open("ran", "a") as ran:
        ran.write("%d " % i)
    return i


forked_here, fork_call = [], async_._Run.fork_call
async_._Run.start_forker, async_._Run.give_to, async_._Run.hear = stopped_forker, killing, hear_after_the_pipes
async_._Run.fork_call = noting_fork_call
print(async_.pcall(call, i=range(12)), sorted(map(int, open("ran").read().split())), forked_here)
"""


@pytest.mark.parametrize("when", ["before the second call", "once it holds three calls"])
def test_a_forker_that_is_killed_loses_no_call(tmp_path, when):
    """The calls it was given and had not forked are given out again, once each and in call order, forked by the
    caller itself."""
    (tmp_path / "script.py").write_text(FORKER_KILLED)
    done = subprocess.run([sys.executable, "script.py", when], cwd=tmp_path, capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stdout) == (0, "%s %s %s\n" % ((list(range(12)),) * 3)), done.stderr


# A plain script whose calls a forker forks; the process forked for the sixth call ends at once, before it tells the
# caller which it is, and the forker's word on it is heard after its pipe has closed.  It prints how pcall ended and
# the calls that ran.
ENDED_AT_ONCE = """
import os

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS = 4, 1
call_process, hear = async_._Run.call_process, async_._Run.hear


def hear_after_the_pipe(run, forker):
    if any(call.index == 5 and not call.closed for call in forker.unconfirmed.values()):
        return
    hear(run, forker)


def ending_at_once(run, index, outcome_write, record, forker=None):
    if index == 5:
        os._exit(7)
    call_process(run, index, outcome_write, record, forker)


def call(i):
    with open("ran", "a") as ran:
        ran.write("%d " % i)
    return i


def unreaped():
    try:
        return os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return False


async_._Run.call_process, async_._Run.hear = ending_at_once, hear_after_the_pipe
try:
    async_.pcall(call, i=range(12))
except async_.WorkerError as error:
    print(error, [outcome for outcome in error.outcomes if isinstance(outcome, int)], unreaped())
print(sorted(map(int, open("ran").read().split())))
"""


def test_a_call_whose_process_ends_before_it_tells_of_itself_fails_alone(tmp_path):
    """The forker named the process it forked: the call failed (it is not given out again), that process is reaped,
    and the other calls ran once each."""
    (tmp_path / "script.py").write_text(ENDED_AT_ONCE)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    others = [i for i in range(12) if i != 5]
    assert (done.returncode, done.stdout) == (0, "the worker process of a pcall call ended without a result (exit "
                                                 "status 7) %s False\n%s\n" % (others, others)), done.stderr


# A plain script whose calls a forker forks; the process forked for the sixth call ends at once, before it tells the
# caller which it is, and the forker ends as soon as it has said how that process ended, before the caller has heard
# anything it said since it was given that call.  It prints how the sixth call ended and how often its process
# started.
FORKER_ENDED_BEFORE_ITS_WORD = """
import os

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS = 4, 1
call_process, hear, tell = async_._Run.call_process, async_._Run.hear, async_._ForkerProcess.tell


def ending_at_once(run, index, outcome_write, record, forker=None):
    if index == 5:
        open("started", "a").write("5 ")
        os._exit(7)
    call_process(run, index, outcome_write, record, forker)


def hear_once_it_has_ended(run, forker):  # once the sixth call is given to it
    try:
        if 5 in forker.calls and os.waitid(os.P_PID, forker.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            return False
    except ChildProcessError:
        pass
    return hear(run, forker)


def ending_once_told(forker, kind, index, value):
    told = tell(forker, kind, index, value)
    if kind == async_._ENDED and index == 5:
        os._exit(0)
    return told


async_._Run.call_process, async_._Run.hear = ending_at_once, hear_once_it_has_ended
async_._ForkerProcess.tell = ending_once_told
try:
    async_.pcall(lambda i: i, i=range(12))
except async_.WorkerError as error:
    print(error.outcomes[5], open("started").read())
"""


# A plain script whose calls a forker forks; the process forked for the first call ends at once, before it tells the
# caller which it is, and the forker is killed once it has said so, before the second call is given to it.  It prints
# how the first call ended and how often its process started.
GIVEN_TO_AN_ENDED_FORKER = """
import os, signal, time

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS = 4, 1
call_process, give_to = async_._Run.call_process, async_._Run.give_to


def ending_at_once(run, index, outcome_write, record, forker=None):
    if index == 0:
        open("started", "a").write("0 ")
        os._exit(7)
    call_process(run, index, outcome_write, record, forker)


def killing_it_first(run, forker):
    if run.pending[0] == 1:
        time.sleep(0.5)  # it forked the first call's process, reaped it, and said so
        os.kill(forker.pid, signal.SIGKILL)
        os.waitid(os.P_PID, forker.pid, os.WEXITED | os.WNOWAIT)
    give_to(run, forker)


async_._Run.call_process, async_._Run.give_to = ending_at_once, killing_it_first
try:
    async_.pcall(lambda i: i, i=range(6))
except async_.WorkerError as error:
    print(error.outcomes[0], open("started").read())
"""


@pytest.mark.parametrize("script", [FORKER_ENDED_BEFORE_ITS_WORD, GIVEN_TO_AN_ENDED_FORKER],
                         ids=["heard once it ended", "heard as a call cannot be given to it"])
def test_a_forker_s_word_on_a_call_is_heard_after_the_forker_ended(tmp_path, script):
    """What a forker said before it ended is taken in: how a call's process ended (it is not given out again as a
    call never forked), and the processes it forked."""
    (tmp_path / "script.py").write_text(script)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    index = "5" if script is FORKER_ENDED_BEFORE_ITS_WORD else "0"
    assert (done.returncode, done.stdout) == (
        0, "the worker process of a pcall call ended without a result (exit status 7) %s \n" % index), done.stderr


# The forker's word on the fourth call lost (as when the forker dies before it tells), for the scripts below,
# which bind `hear` to the caller's own.
LOSING_THE_FOURTH_WORD = """\
def losing_the_word_on_the_fourth(run, forker):
    fourth = forker.calls.pop(3, None)
    hear(run, forker)
    if fourth is not None:
        forker.calls[3] = fourth
"""


# A plain script whose calls a forker forks; the process of the fourth call is slow to tell the caller of itself (it is
# forked, then stalls two seconds), its forker's word on it is lost (as when the forker dies as it forks), and the first
# call interrupts the caller meanwhile.  The script tells, once pcall has raised, whether a process of the caller's is
# left unreaped, then, a while after, whether the fourth call ran.
SLOW_TO_TELL = """
import os, signal, time

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS = 5, 1
CALLER = os.getpid()
call_process, hear = async_._Run.call_process, async_._Run.hear


def slow_to_tell(run, index, outcome_write, record, forker=None):
    if index == 3:
        open("forked", "w").close()
        time.sleep(2)
    call_process(run, index, outcome_write, record, forker)


""" + LOSING_THE_FOURTH_WORD + """

def call(i):
    if i == 3:
        open("ran", "w").close()
    if i == 0:
        deadline = time.monotonic() + 60
        while not os.path.exists("forked") and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(CALLER, signal.SIGINT)
    time.sleep(60)


async_._Run.call_process, async_._Run.hear = slow_to_tell, losing_the_word_on_the_fourth
try:
    async_.pcall(call, i=range(6))
except KeyboardInterrupt:
    print("interrupted")
try:
    print(os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT))
except ChildProcessError:
    print("none unreaped")
time.sleep(0.5)
print(os.path.exists("ran"))
"""


def test_a_call_whose_process_tells_of_itself_after_an_ending_never_starts_and_is_reaped(tmp_path):
    (tmp_path / "script.py").write_text(SLOW_TO_TELL)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "interrupted\nnone unreaped\nFalse\n"), done.stderr


# A plain script whose calls a forker forks; the caller does not hear of the fourth call's process (its forker's word
# on it is lost, its pipe unread) until its ending has waited a while, and that process runs its call, whose clean-up
# takes half a second once it is ended.  The first call interrupts the caller once the fourth runs.
RUNNING_UNKNOWN = """
import os, signal, time

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS = 5, 1
CALLER = os.getpid()
hear, read = async_._Run.hear, async_._Call.read
SEEN = []  # when the fourth call's pipe was first looked at in the ending


""" + LOSING_THE_FOURTH_WORD + """

def unread_until_the_ending(call):  # the fourth call's pipe: read a fifth of a second into the ending
    if call.index == 3:
        if not async_._Run.ending_run.stopping[0]:
            return False
        SEEN.append(time.monotonic())
        if time.monotonic() - SEEN[0] < 0.2:
            return False
    return read(call)


def call(i):
    if i == 3:
        try:
            open("running", "w").close()
            time.sleep(60)
        finally:  # a clean-up that takes a while
            time.sleep(0.5)
            open("cleaned up", "w").close()
    if i == 0:
        deadline = time.monotonic() + 60
        while not os.path.exists("running") and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(CALLER, signal.SIGINT)
    time.sleep(60)


start_forkers = async_._Run.start_forkers
def remembered(run, count):
    async_._Run.ending_run = run
    start_forkers(run, count)


async_._Run.hear, async_._Call.read, async_._Run.start_forkers = losing_the_word_on_the_fourth, unread_until_the_ending, remembered
try:
    async_.pcall(call, i=range(6))
except KeyboardInterrupt:
    print("interrupted")
print(os.path.exists("cleaned up"))
"""


# A plain script with the program's answers to signals, whose calls a forker forks; its forker's word on the fourth
# call is lost (as when the forker is killed before it tells), and SIGTERM comes just as the caller has read that
# call's process id from its pipe, before it is kept.  The script tells, once pcall has raised, whether a process of
# the caller's is left unreaped.
TERMINATED_AS_A_CALL_TELLS = """
import os, signal, time

from kavex import async_
from kavex.utils import termination

async_.MAX_WORKERS, async_.FORKERS = 5, 1
termination.answer_signals(lambda: "")
hear, call_read, os_read = async_._Run.hear, async_._Call.read, os.read
reading = []  # the call whose pipe is read


""" + LOSING_THE_FOURTH_WORD + """

def read_of(call):
    reading.append(call.index)
    try:
        return call_read(call)
    finally:
        reading.pop()


def read(descriptor, count):
    data = os_read(descriptor, count)
    if reading == [3] and len(data) == async_._PID.size and not termination.requested():
        signal.raise_signal(signal.SIGTERM)
        time.sleep(0)  # where the interpreter runs the handler of a signal that is not held
    return data


def call(i):
    time.sleep(60)


async_._Run.hear, async_._Call.read, os.read = losing_the_word_on_the_fourth, read_of, read
try:
    async_.pcall(call, i=range(6))
except termination.Terminated:
    print("terminated")
try:
    print(os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT))
except ChildProcessError:
    print("none unreaped")
"""


def test_a_call_s_process_id_read_as_a_signal_comes_is_kept(tmp_path):
    (tmp_path / "script.py").write_text(TERMINATED_AS_A_CALL_TELLS)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "terminated\nnone unreaped\n"), done.stderr


def test_a_running_call_whose_process_the_ending_learns_of_late_is_asked_to_end(tmp_path):
    """It is ended as the others are and waited for, so that its clean-up runs, not killed once the caller knows it."""
    (tmp_path / "script.py").write_text(RUNNING_UNKNOWN)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "interrupted\nTrue\n"), done.stderr


class Registering:
    """A result whose rebuilding in the caller changes the caller's state (a registry of its class)."""

    registry = []

    def __init__(self, i):
        self.i = i

    def __reduce__(self):
        return _registered, (self.i,)


def _registered(i):
    Registering.registry.append(i)
    return Registering(i)


def test_a_result_s_rebuilding_reaches_no_later_call(forking, monkeypatch):
    """What rebuilding a result does in the caller reaches no call that starts later: a call forked by the caller
    after it (one process alive at a time) or by a forker, whose copy of the caller is untouched."""
    monkeypatch.setattr(Registering, "registry", [])
    seen = pcall(lambda i: (list(Registering.registry), Registering(i)), i=range(8))
    assert [found for found, _ in seen] == [[]] * 8 and sorted(Registering.registry) == list(range(8))


def test_without_a_child_subreaper_the_caller_forks_every_call(monkeypatch):
    """A system where the caller cannot take in the orphans of its descendants (so that a forker that ends leaves
    its calls' processes to it): no forker, the calls run all the same, each a child of the caller."""
    def refused():
        raise OSError(errno.EINVAL, "not here")

    monkeypatch.setattr(async_, "_subreaper", refused)
    monkeypatch.setattr(async_, "MAX_WORKERS", 4)
    seen = pcall(lambda i: (i, os.getppid()), i=range(10))
    assert seen == [(i, os.getpid()) for i in range(10)]


@pytest.mark.parametrize("by", ["the caller", "the caller, of a forker", "a forker"])
def test_a_fork_that_fails_fails_pcall(monkeypatch, by):
    """As os.fork's error, once the processes started are ended; nothing of them is left open or unreaped."""
    monkeypatch.setattr(async_, "MAX_WORKERS", 4 if by == "the caller" else 8)
    if by != "a forker":
        fork = os.fork
        forks = itertools.count()
        monkeypatch.setattr(os, "fork", lambda: fork() if next(forks) < 1 else (_ for _ in ()).throw(
            BlockingIOError(errno.EAGAIN, "Resource temporarily unavailable")))
        calls = 4 if by == "the caller" else 20
    else:
        def refused(forker, index, outcome_write, record):
            raise BlockingIOError(errno.EAGAIN, "Resource temporarily unavailable")

        monkeypatch.setattr(async_._ForkerProcess, "fork", refused)
        calls = 10
    before = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(BlockingIOError):
        pcall(time.sleep, iargs=[(0.2,)] * calls)
    assert sorted(os.listdir("/proc/self/fd")) == before and termination.workers == {}
    assert children(os.getpid()) == []


# A plain script whose second call forks; the fork leaves the call (returns from it, exits with sys.exit where
# os._exit was meant, or raises out of it) while the call's own process waits for it and returns how it ended.  Output
# is a pipe, buffered.
FORK_IN_A_CALL = """
import os, sys

from kavex import async_
from kavex.utils import termination

async_.MAX_WORKERS, async_.FORKERS = int(sys.argv[1]), 1


def call(i):
    if i != 1:
        return i
    print("before the fork")
    child = os.fork()
    if child == 0:
        if sys.argv[2] == "exits":
            sys.exit(3)
        if sys.argv[2] == "exits with no code":
            sys.exit()
        if sys.argv[2] == "raises":
            raise ValueError("out of the call")
        if sys.argv[2] == "is interrupted":
            raise KeyboardInterrupt()
        if sys.argv[2] == "is terminated":
            raise termination.Terminated()
        return "from the fork"
    return i, os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])


print(async_.pcall(call, i=range(8)))
"""


@pytest.mark.parametrize("most", [32, 4], ids=["forked by the caller", "forked by a forker"])
@pytest.mark.parametrize("leaves, status", [("returns", 0), ("exits", 3), ("exits with no code", 0), ("raises", 1),
                                            ("is interrupted", -signal.SIGINT), ("is terminated", -signal.SIGTERM)])
def test_a_process_that_a_call_forks_and_that_leaves_the_call_writes_nothing(tmp_path, most, leaves, status):
    """Only the process a call was given to sends its outcome; the fork ends at once, with the status its way out
    gives (a sys.exit its code, an interruption or a termination its signal), leaving unwritten what it inherited unwritten (the line printed before it, which
    the call's own process prints once)."""
    (tmp_path / "script.py").write_text(FORK_IN_A_CALL)
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, "script.py", str(most), leaves], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=60)
    results = [0, (1, status)] + list(range(2, 8))
    assert (done.returncode, done.stdout) == (0, "before the fork\n%s\n" % results), done.stderr


def test_a_process_a_call_leaves_running_does_not_hold_pcall_up(forking, tmp_path):
    """A call that returns while a process it forked runs on, holding the call's pipe, has ended: pcall returns.  The
    process left is no child of the caller's, then or once it ends (the caller takes in orphans only while its
    forkers run, and a forker takes in those of its calls)."""
    def call(i):
        if i == 1:
            child = os.fork()
            if child == 0:
                time.sleep(600)
                os._exit(0)
            (tmp_path / "child").write_text(str(child))
        return i

    try:
        assert pcall(call, i=range(6)) == list(range(6))
        assert children(os.getpid()) == []
    finally:
        os.kill(int((tmp_path / "child").read_text()), signal.SIGKILL)


def test_pcall_leaves_no_descriptor_of_its_workers_open(forking):
    """learn and vantor call pcall once per feature: a descriptor left for each worker would use up the open files."""
    before = sorted(os.listdir("/proc/self/fd"))
    assert pcall(add, a=range(8)) == list(range(8))
    with pytest.raises(WorkerError):
        pcall(lambda i: os._exit(3) if i == 1 else i, i=range(8))
    assert sorted(os.listdir("/proc/self/fd")) == before


def test_workers_are_forked_while_no_progress_bar_monitor_runs(monkeypatch):
    """A worker forked beside another thread may inherit a lock that thread held, and hang on it."""
    threads_at_fork = []
    fork = os.fork

    def recording_fork():
        threads_at_fork.append([thread.name for thread in threading.enumerate()])
        return fork()

    monkeypatch.setattr(os, "fork", recording_fork)
    steps = []
    for step in tqdm.tqdm(range(2), file=io.StringIO()):  # the bar starts its monitor thread
        steps.append(pcall(add, a=[step, step]))
    assert steps == [[0, 0], [1, 1]]
    assert threads_at_fork == [["MainThread"]] * 4
    for step in tqdm.tqdm(range(2), file=io.StringIO()):  # a later bar monitors again
        assert tqdm.tqdm.monitor is not None and tqdm.tqdm.monitor.is_alive()


def test_serial_mode_runs_in_the_caller(monkeypatch):
    monkeypatch.setenv("KAVEX_PCALL_SERIAL", "1")
    assert pcall(lambda i: os.getpid(), i=[0, 1]) == [os.getpid()] * 2


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, TypeError, "needs a per-call sequence"),
    ({"iargs": [(1,)], "b": [1, 2]}, ValueError, "differ in length"),
    ({"a": 5}, TypeError, "keyword 'a' must be a sequence"),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        pcall(add, **kwargs)


class Unpicklable(Exception):
    def __init__(self, a, b):
        super().__init__(a)


def raise_unpicklable(i):
    raise Unpicklable(1, 2)


@pytest.mark.parametrize("target, message, traceback", [
    (lambda i: (lambda: None), "the result of .* could not be pickled", None),
    (raise_unpicklable, "the exception .* could not be pickled", "in raise_unpicklable\n    raise Unpicklable(1, 2)"),
    (lambda i: os._exit(3), "ended without a result \\(exit status 3\\)", None),
])
def test_worker_failures_are_reported(target, message, traceback):
    """An exception that cannot travel keeps the traceback of the call that raised it."""
    with pytest.raises(WorkerError, match=message) as raised:
        pcall(target, i=[0])
    cause = raised.value.__cause__
    assert (cause is None) if traceback is None else (traceback in cause.text)


def test_a_worker_sees_the_callers_connected_device(testbed, mode):
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    r1.connect(log_stdout=False)
    r2.connect(log_stdout=False)

    def first_line(device, command):
        return device.execute(command).splitlines()[0]

    lines = pcall(first_line, device=[r1, r2], ckwargs={"command": "show version"})
    assert lines == ["Lumo Software, LX9000 Software (LX9000-UNIVERSALK9-M), Version 17.6.3, RELEASE "
                     "SOFTWARE (fc2)", "Norvane Dravo Operating System (DR-OS) Software"]


def test_pooled_connections_are_lent_one_per_worker(testbed):
    r1 = testbed.devices["R1"]
    pool = ConnectionPool(r1, size=3)
    pool.connect()
    assert pool.device is r1 and pool.is_connected()

    def borrow(i):
        with pool.allocate() as connection:
            output = connection.execute("show ip route")  # 0.2 s each: the three overlap
            return pool.connections.index(connection), "Gateway of last resort" in output

    results = pcall(borrow, i=range(3))
    assert sorted(index for index, _ in results) == [0, 1, 2] and all(ok for _, ok in results)



def test_a_call_that_swallowed_ctrl_c_stops_pcall(recorded_signals, mode):
    """The record of a Ctrl-C whose exception a call swallowed: serial calls stop before the next one, and a
    worker's call ends as if it had been raised there."""
    calls = []

    def swallow(i):
        calls.append(i)
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            pass
        return i

    with pytest.raises(KeyboardInterrupt):
        pcall(swallow, i=[0, 1, 2])
    assert calls == ([0] if mode == "serial" else [])


def test_a_call_that_ctrl_c_reached_leaves_the_others_to_run(recorded_signals, monkeypatch, tmp_path):
    """A Ctrl-C that reached one call's process alone (and that it swallowed) ends that call as if raised there;
    the other calls run, each in its own process, and pcall raises it once they have ended."""
    monkeypatch.setattr(async_, "MAX_WORKERS", 1)

    def call(i):
        if i == 0:
            try:
                signal.raise_signal(signal.SIGINT)
            except KeyboardInterrupt:
                pass
        (tmp_path / str(i)).write_text(str(os.getpid()))

    with pytest.raises(KeyboardInterrupt):
        pcall(call, i=range(3))
    assert len({(tmp_path / str(i)).read_text() for i in range(3)}) == 3


def test_the_unraisable_hook_records_a_signal_that_arrives_while_it_decides(recorded_signals):
    """Raised in the hook, the exception would only be printed as an error of the hook: it is recorded."""
    seen = []

    def previous(unraisable):  # the hook the program found, say the interpreter's, which prints
        signal.raise_signal(signal.SIGTERM)
        seen.append(unraisable.exc_value)

    hook = termination._unraisable_hook(previous)
    error = ValueError("in a __del__")
    hook(types.SimpleNamespace(exc_value=error))
    assert seen == [error] and termination.requested()
    with pytest.raises(termination.Terminated):
        termination.raise_if_requested()


def test_a_signal_due_as_signals_are_held_leaves_nothing_held(recorded_signals, monkeypatch):
    """A Ctrl-C that arrived just before the block is answered as the mask changes, before the block runs: its
    KeyboardInterrupt must not leave Ctrl-C and SIGTERM held for the rest of the process."""
    # The signal arrives while the signals to hold are read, after the interpreter last looked for one: the
    # iterator trips it from C code, where no handler runs.
    due = itertools.chain(termination.ENDING_SIGNALS,
                          filter(None, map(_thread.interrupt_main, [signal.SIGINT])))
    monkeypatch.setattr(termination, "ENDING_SIGNALS", due)
    with pytest.raises(KeyboardInterrupt):
        with termination.signals_held():
            pytest.fail("the block runs after the signal was answered")
    held = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    assert signal.SIGINT not in held and signal.SIGTERM not in held


# A plain script (the interpreter's own signal handlers), and a job file for `quarl run`, whose two workers write
# their result files whole: each closes its file (not yet in place: only the writer's record knows it is
# unfinished), while a file of the job's own that the temporaries' names fit is held open.  Once both write, the
# first worker signals its caller as TEST_SIGNAL says ("group": Ctrl-C at a terminal, which reaches every process
# of the group); with TEST_SWALLOW the workers swallow their termination, and the first one then signals the
# caller again.
WORKERS = """
import os, signal, sys, time

from kavex import async_
from quarl._pyglue_selftest import write_whole

HOW, SWALLOW = os.environ["TEST_SIGNAL"], bool(os.environ.get("TEST_SWALLOW"))
async_.WORKER_GRACE = 3600  # a caller that waited for its workers would hang


def signal_caller():
    if HOW == "group":
        os.killpg(0, signal.SIGINT)
    else:
        os.kill(os.getppid(), getattr(signal, HOW))


def work(number):
    def body(file):
        file.write("unfinished")
        file.close()
        open(os.path.join("held", str(os.getpid())), "w").close()
        deadline = time.monotonic() + 60
        while number == 0 and len(os.listdir("held")) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        while True:
            try:
                if number == 0:
                    signal_caller()
                for _ in range(1200):  # in short sleeps: a signal that comes as one begins waits for it to end
                    time.sleep(0.1)
            except BaseException:
                if not SWALLOW:
                    raise

    write_whole("result%d.txt" % number, "w", body)


def main(runtime):
    with open(".data.0123456789ab.tmp"):
        async_.pcall(work, number=[0, 1])


if __name__ == "__main__":
    main(None)
"""


def ended(pid):
    """Whether the process `pid` has ended (waiting a little for it): gone, or left for its new parent to reap."""
    return wait_until(lambda: not alive(pid), 10)


@pytest.mark.parametrize("caller, how, swallow, status", [
    ("script", "SIGINT", False, -signal.SIGINT),  # the caller terminates its workers, which clean up
    ("script", "group", False, -signal.SIGINT),
    ("script", "SIGTERM", False, -signal.SIGTERM),  # the caller dies at once; its workers are terminated with it
    ("script", "SIGINT", True, -signal.SIGINT),  # a second Ctrl-C while the caller waits for its workers kills them
    ("program", "SIGINT", False, 130),  # the job's log says how the job ended, and nothing of the workers' ending
    ("program", "SIGINT", True, 130),  # in the program, its handler ends it at once, workers included
], ids=["Ctrl-C", "Ctrl-C to the group", "SIGTERM", "a second Ctrl-C", "Ctrl-C in the program",
        "a second Ctrl-C in the program"])
def test_a_signal_ends_the_workers_of_pcall_leaving_no_temporary_file(tmp_path, caller, how, swallow, status):
    (tmp_path / "workers.py").write_text(WORKERS)
    (tmp_path / ".data.0123456789ab.tmp").write_text("the job's own\n")
    (tmp_path / "held").mkdir()
    command = {"script": [sys.executable, "workers.py"],
               "program": [os.path.join(os.path.dirname(sys.executable), "quarl"), "run", "workers.py"]}[caller]
    environment = dict(os.environ, TEST_SIGNAL=how, TEST_SWALLOW="1" if swallow else "")
    done = subprocess.run(command, cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120,
                          start_new_session=True)
    assert done.returncode == status, done.stderr
    workers = [int(mark.name) for mark in (tmp_path / "held").iterdir()]
    assert len(workers) == 2 and all(ended(pid) for pid in workers)
    assert sorted(path.name for path in tmp_path.glob("*") if path.name != "runinfo") == [
        ".data.0123456789ab.tmp", "held", "workers.py"]
    if caller == "program":
        assert done.stderr.endswith("\nquarl run: interrupted\n") and done.stderr.count("interrupted") == 1
        [log] = (tmp_path / "runinfo").glob("*/job.log")
        endings = [line.split(": ", 1)[1] for line in log.read_text().splitlines() if " the job was " in line]
        assert endings == ["the job was interrupted (Ctrl-C)%s" % (" and ended at once" if swallow else "")]


# A worker that has sent its result and goes on living: its standard output, flushed as it ends, blocks, and
# swallows every signal.  Its caller waits for it to end.
DELIVERED = """
import os, sys, time

from kavex import async_

async_.WORKER_GRACE = float(os.environ["TEST_GRACE"])


class BlockingFlush:
    def write(self, text):
        return len(text)

    def flush(self):
        with open("delivered", "w") as mark:
            mark.write(str(os.getpid()))
        while True:
            try:
                time.sleep(120)
            except BaseException:
                pass


def deliver(number):
    sys.stdout = BlockingFlush()
    return number


def main(runtime):
    async_.pcall(deliver, number=[0])


if __name__ == "__main__":
    main(None)
"""


@pytest.mark.parametrize("caller, signals, grace, status", [
    ("script", 1, "0.2", -signal.SIGINT),  # the caller terminates the worker, then kills it
    ("program", 2, "3600", 130),  # the program's handler ends it at once, the worker included
], ids=["Ctrl-C", "a second Ctrl-C in the program"])
def test_a_signal_while_a_worker_that_sent_its_result_ends_ends_it_too(tmp_path, caller, signals, grace, status):
    """Interrupted while it waits for a worker whose result is in, the caller still ends that worker: no process
    of the call outlives the caller."""
    (tmp_path / "workers.py").write_text(DELIVERED)
    command = {"script": [sys.executable, "workers.py"],
               "program": [os.path.join(os.path.dirname(sys.executable), "quarl"), "run", "workers.py"]}[caller]
    caller = subprocess.Popen(command, cwd=tmp_path, env=dict(os.environ, TEST_GRACE=grace),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        mark = tmp_path / "delivered"
        deadline = time.monotonic() + 60
        while not (mark.exists() and mark.read_text()) and time.monotonic() < deadline:
            time.sleep(0.02)
        worker = int(mark.read_text())
        time.sleep(0.1)  # the caller waits for the worker to end
        for _ in range(signals):
            caller.send_signal(signal.SIGINT)
            time.sleep(0.01)
        stderr = caller.communicate(timeout=60)[1]
        assert caller.returncode == status, stderr
        assert ended(worker)
    finally:  # whatever is left of the group, the worker included
        kill_group(caller)


# A plain script (the interpreter's own handlers) whose pcall of two workers is interrupted by Ctrl-C once both
# run, then by a second Ctrl-C as its ending first runs a given line (of kavex.async_ or kavex.utils.termination,
# through a trace hook): each line that an ending runs, the second signal's own included, in turn (a line that an
# ending runs only at times, as it races its workers, may not be run then).  Each time, every worker must be ended
# and reaped before pcall raises KeyboardInterrupt, the books empty and the interpreter's handler back.  Prints the
# number of lines met and the number of those where the second Ctrl-C came.
ENDING_AT_EVERY_LINE = """
import gc, os, signal, sys, time

from kavex import async_
from kavex.utils import termination

TRACED = {async_.__file__, termination.__file__}
CALLS, async_.MAX_WORKERS, async_.FORKERS = map(int, sys.argv[1:])
RUNNING = min(CALLS, async_.MAX_WORKERS)  # on the books at once: the calls' processes and the forkers
lines = []  # the lines that every ending runs, in the order first met
listing = []  # while an ending with no second Ctrl-C runs: the lines it runs


def work(number):
    for _ in range(600):  # in short sleeps: a signal that comes as one begins waits for it to end
        time.sleep(0.1)


class SecondCtrlC:
    def __init__(self, line):
        self.line, self.pids, self.sent = line, None, False

    def __call__(self, frame, event, arg):
        return self.local if frame.f_code.co_filename in TRACED else None

    def local(self, frame, event, arg):
        if event != "line":
            return self.local
        if self.pids is None:
            if len(termination.workers) == RUNNING and frame.f_code.co_name == "wait":
                self.pids = list(termination.workers)
                signal.raise_signal(signal.SIGINT)
            return self.local
        line = (frame.f_code.co_filename, frame.f_lineno)
        if self.line is None and line not in listing:  # where a Ctrl-C would be the second
            listing.append(line)
        if line == self.line and not self.sent:
            self.sent = True
            signal.raise_signal(signal.SIGINT)
        return self.local


def end_once(line):  # a pcall ended by a Ctrl-C, and by a second one where its ending meets `line` (None: none)
    second = SecondCtrlC(line)
    sys.settrace(second)
    try:
        async_.pcall(work, number=range(CALLS))
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("pcall returned")
    finally:
        sys.settrace(None)
    where = "with the second Ctrl-C at %s:%s" % line if line else "with no second Ctrl-C"
    assert second.pids is not None, "the first Ctrl-C was never sent"
    assert termination.workers == {}, "left on the books %s: %r" % (where, termination.workers)
    for pid in second.pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        raise AssertionError("worker %d not reaped %s" % (pid, where))
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler, "the handler %s" % where
    assert gc.get_freeze_count() <= async_._FROZEN_BY_INTERPRETER, "objects left frozen %s" % where
    return second.sent


# The lines of an ending: those that two endings both run (a line that one of them meets by its timing, as a wait
# or a read that found nothing yet, is left out).
end_once(None)
first, listing[:] = list(listing), []
end_once(None)
lines = [line for line in first if line in listing]
tried = sent = 0
while tried < len(lines):
    # A line met by its timing all the same may take a few tries.
    sent += any(end_once(lines[tried]) for _ in range(3))
    tried += 1
print(len(lines), sent)
"""


@pytest.mark.parametrize("calls, most, forkers", [(2, 32, 4), (5, 4, 1)], ids=["by the caller", "by a forker"])
def test_a_second_ctrl_c_at_any_line_of_pcall_s_ending_still_ends_and_reaps_every_worker(tmp_path, calls, most,
                                                                                         forkers):
    """The ending of the workers, once begun, runs whole: a second Ctrl-C can only make it quicker."""
    (tmp_path / "every_line.py").write_text(ENDING_AT_EVERY_LINE)
    done = subprocess.run([sys.executable, "every_line.py", str(calls), str(most), str(forkers)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, start_new_session=True)
    assert done.returncode == 0, done.stdout[-500:] + done.stderr
    lines, sent = map(int, done.stdout.split())
    assert lines > 20 and sent > lines * 0.8


# A plain script, and a job file for `quarl run`, whose pcall waits while Ctrl-C is taken in by another thread of the
# caller (the system may deliver a signal of the process to any of its threads): no wait of the caller's is cut
# short by it.  The first call asks the caller (SIGUSR1) to start that thread once both calls run; the calls would run
# ten minutes.
NOT_WOKEN = """
import os, signal, threading, time

from kavex import async_


def ctrl_c_in_another_thread(signum, frame):
    threading.Thread(target=ctrl_c_here).start()


def ctrl_c_here():
    time.sleep(0.5)  # the caller waits again
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)


def work(number):
    if number == 0:
        time.sleep(0.2)
        os.kill(os.getppid(), signal.SIGUSR1)
    for _ in range(6000):
        time.sleep(0.1)


def main(runtime):
    signal.signal(signal.SIGUSR1, ctrl_c_in_another_thread)
    async_.pcall(work, number=[0, 1])


if __name__ == "__main__":
    try:
        main(None)
    except KeyboardInterrupt:
        print("interrupted")
"""


@pytest.mark.parametrize("caller, status", [("script", 0), ("program", 130)])
def test_a_signal_that_no_wait_of_the_caller_s_wakes_for_still_ends_the_calls(tmp_path, caller, status):
    """pcall looks for signals taken in meanwhile at least every few hundredths of a second, however long its calls."""
    (tmp_path / "workers.py").write_text(NOT_WOKEN)
    command = {"script": [sys.executable, "workers.py"],
               "program": [os.path.join(os.path.dirname(sys.executable), "quarl"), "run", "workers.py"]}[caller]
    process = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=60)
    finally:
        kill_group(process)
    assert process.returncode == status, stderr
    assert caller == "program" or stdout == "interrupted\n"


# A plain script whose two workers mark "started" and wait; each marks "cleaned" as its clean-up runs.  A caller
# that waited for them to end would wait for an hour.
CLEANING_WORKERS = """
import os, time

from kavex import async_

async_.WORKER_GRACE = 3600


def work(number):
    try:
        open(os.path.join("started", str(os.getpid())), "w").close()
        while True:
            time.sleep(0.1)
    finally:
        open(os.path.join("cleaned", str(os.getpid())), "w").close()


async_.pcall(work, number=[0, 1])
"""


@pytest.mark.parametrize("how", ["caller killed", "Ctrl-C"])
def test_workers_of_a_script_started_with_sigterm_ignored_end_and_clean_up(tmp_path, how):
    """SIGTERM stays ignored in the workers, so their caller, or the system when it dies, ends them with SIGINT."""
    (tmp_path / "workers.py").write_text(CLEANING_WORKERS)
    for folder in ("started", "cleaned"):
        (tmp_path / folder).mkdir()
    caller = subprocess.Popen([sys.executable, "workers.py"], cwd=tmp_path, stderr=subprocess.PIPE, text=True,
                              start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
    try:
        workers = started_workers(tmp_path / "started")
        caller.send_signal(signal.SIGKILL if how == "caller killed" else signal.SIGINT)
        stderr = caller.communicate(timeout=60)[1]
        assert caller.returncode == (-signal.SIGKILL if how == "caller killed" else -signal.SIGINT), stderr
        assert len(workers) == 2 and all(ended(pid) for pid in workers)
        assert sorted(int(mark.name) for mark in (tmp_path / "cleaned").iterdir()) == workers
    finally:
        kill_group(caller)


# A plain script that records Ctrl-C and SIGTERM (kavex.utils.termination), whose library runs pcall and swallows
# whatever it raises; the two workers mark "started" and wait.  The script then runs pcall again.
SWALLOWING_LIBRARY = """
import os, time

from kavex import async_
from kavex.utils import termination

termination.record_interruptions()
termination.raise_on_termination()


def work(number):
    open(os.path.join("started", str(os.getpid())), "w").close()
    for _ in range(1200):  # in short sleeps: a signal that comes as one begins waits for it to end
        time.sleep(0.1)


def library_call():
    try:
        async_.pcall(work, number=[0, 1])
    except BaseException as error:
        print("swallowed", type(error).__name__, flush=True)


library_call()
async_.pcall(os.getpid, iargs=[()])
print("the script went on", flush=True)
"""


@pytest.mark.parametrize("signum, to_group, status, ending", [
    (signal.SIGINT, True, -signal.SIGINT, "KeyboardInterrupt"),  # Ctrl-C at a terminal
    (signal.SIGTERM, False, 1, "kavex.utils.termination.Terminated"),
], ids=["Ctrl-C", "SIGTERM"])
def test_a_signal_that_pcall_hands_back_stays_on_record_when_a_library_swallows_it(tmp_path, signum, to_group,
                                                                                    status, ending):
    """pcall answers the signal while its workers run and hands it back to the script's handler once they have
    ended: the record of it stops the script's next pcall, although a library swallowed its exception."""
    (tmp_path / "script.py").write_text(SWALLOWING_LIBRARY)
    (tmp_path / "started").mkdir()
    caller = subprocess.Popen([sys.executable, "script.py"], cwd=tmp_path, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        workers = started_workers(tmp_path / "started")
        assert len(workers) == 2, "the workers did not start"
        if to_group:
            os.killpg(caller.pid, signum)
        else:
            caller.send_signal(signum)
        stdout, stderr = caller.communicate(timeout=60)
    finally:
        kill_group(caller)
    assert caller.returncode == status, stderr
    assert stdout == "swallowed %s\n" % ending.rpartition(".")[2]
    assert stderr.splitlines()[-1] == ending
    assert all(ended(pid) for pid in workers)


def started_workers(folder):
    """The process ids of the workers that marked themselves in `folder`, once two have (within a minute)."""
    deadline = time.monotonic() + 60
    while len(list(folder.iterdir())) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    return sorted(int(mark.name) for mark in folder.iterdir())


def kill_group(caller):
    """Kill what is left of the process group of `caller` (started in a session of its own), and reap it."""
    try:
        os.killpg(caller.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    caller.wait()


# ---- the processes of the calls, as the C library and the calls' own children see them ------------------------

def c_library(folder, name, source):
    """A shared library built from the C text `source` with the C compiler the package's build uses."""
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    (folder / (name + ".c")).write_text(source)
    library = folder / ("lib%s.so" % name)
    subprocess.run(compiler + ["-shared", "-fPIC", "-o", str(library), str(folder / (name + ".c")), "-lpthread"],
                   check=True, capture_output=True)
    return library


# A C library that learns of new processes as C libraries do: its fork handler notes the process it runs in.
FORK_HANDLER = r"""
#include <pthread.h>
#include <unistd.h>

static pid_t handled_in;

static void in_child(void) { handled_in = getpid(); }

__attribute__((constructor)) static void start(void) { pthread_atfork(0, 0, in_child); }

int fork_handled_in(void) { return handled_in; }
"""


@pytest.mark.parametrize("calls", [8, 40, 200], ids=["forked by the caller", "by forkers", "by forkers, many"])
def test_the_fork_handlers_of_c_libraries_run_in_every_call_s_process(tmp_path, calls):
    library = ctypes.CDLL(str(c_library(tmp_path, "forkhandler", FORK_HANDLER)))
    assert pcall(lambda i: library.fork_handled_in() == os.getpid(), i=range(calls)) == [True] * calls


# A plain script whose 40 calls (forked by forkers) each start a thread and load a library with thread-local storage
# that the caller never loaded: a C library's thread list and loader locks must be as after its own fork.
THREADS_AND_LIBRARIES = """
import ctypes, sys, threading

from kavex import async_


def call(i):
    seen = []
    thread = threading.Thread(target=seen.append, args=(i,))
    thread.start()
    thread.join()
    library = ctypes.CDLL(sys.argv[1])
    return seen == [i] and library.counted() == 1 and library.counted() == 2


print(async_.pcall(call, i=range(40)) == [True] * 40)
"""

THREAD_LOCAL = r"""
static __thread int count;

int counted(void) { return ++count; }
"""


def test_a_call_starts_threads_and_loads_libraries_with_thread_local_storage(tmp_path):
    library = c_library(tmp_path, "threadlocal", THREAD_LOCAL)
    (tmp_path / "script.py").write_text(THREADS_AND_LIBRARIES)
    done = subprocess.run([sys.executable, "script.py", str(library)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr


def raising_at_itself(i):
    """Call 5 raises SIGTERM at itself, the others SIGUSR1, answered in the call."""
    if i == 5:
        signal.raise_signal(signal.SIGTERM)
    answered = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: answered.append(os.getpid()))
    signal.raise_signal(signal.SIGUSR1)
    return answered == [os.getpid()]


@pytest.mark.parametrize("calls", [8, 40], ids=["forked by the caller", "by forkers"])
def test_a_signal_that_a_call_raises_at_itself_reaches_its_process_alone(calls):
    """The call that terminates itself fails alone, ended by its signal; the others run on (their forkers too)."""
    with pytest.raises(WorkerError, match=r"ended without a result \(killed by signal 15\)") as raised:
        pcall(raising_at_itself, i=range(calls))
    assert [outcome for index, outcome in enumerate(raised.value.outcomes) if index != 5] == [True] * (calls - 1)
    assert children(os.getpid()) == []


def test_a_forker_that_ends_ends_its_calls_processes_which_the_caller_reaps(monkeypatch, tmp_path):
    """Killed while its calls run, a forker takes their processes with it: each ends as pcall ends a call (by
    SIGTERM, its clean-up run), fails as a call without a result, and is reaped by the caller, which took it in;
    the other calls run."""
    monkeypatch.setattr(async_, "MAX_WORKERS", 4)
    monkeypatch.setattr(async_, "FORKERS", 1)
    (tmp_path / "started").mkdir()

    def call(i):  # the first three run at once, forked by the forker, until the first kills it
        if i < 3:
            try:
                open(tmp_path / "started" / str(i), "w").close()
                assert wait_until(lambda: len(os.listdir(tmp_path / "started")) == 3, 60)
                if i == 0:
                    os.kill(os.getppid(), signal.SIGKILL)
                for _ in range(600):
                    time.sleep(0.1)
            finally:
                open(tmp_path / ("cleaned%d" % i), "w").close()
        return i, os.getppid()

    with pytest.raises(WorkerError, match=r"\(killed by signal 15\)") as raised:
        pcall(call, i=range(8))
    outcomes = raised.value.outcomes
    assert all(isinstance(outcome, WorkerError) for outcome in outcomes[:3])
    assert outcomes[3:] == [(i, os.getpid()) for i in range(3, 8)]  # forked by the caller, the forker gone
    assert all((tmp_path / ("cleaned%d" % i)).exists() for i in range(3))
    assert children(os.getpid()) == [] and termination.workers == {} and async_._subreaper() is False


# What makes a plain script's `main()` the test of a test script too, which a job of JOB_RUNNING runs (`quarl run`).
MAIN_AS_A_TEST = """

if __name__ == "__main__":
    main()
else:
    from kavex import trialbook

    class RunningMain(trialbook.Testcase):
        @trialbook.test
        def main(self):
            main()
"""

JOB_RUNNING = """
from kavex.jobwarden import run


def main(runtime):
    run(testscript=%r, runtime=runtime)
"""


def run_as(caller, folder, script, *arguments, timeout):
    """Run the plain script `script` of `folder` (MAIN_AS_A_TEST) in a session of its own, as it is or through a job
    of `quarl run` (`caller`: "script" or "program"), with what is left of its session killed once it has ended;
    (its status, its standard output, its standard error)."""
    if caller == "script":
        command = [sys.executable, script, *arguments]
    else:
        (folder / "job.py").write_text(JOB_RUNNING % script)
        command = [os.path.join(os.path.dirname(sys.executable), "quarl"), "run", "job.py"]
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        kill_group(process)
    return process.returncode, stdout, stderr


# A plain script whose calls each open a process pool, use it and close it (the pool ends its workers with SIGTERM,
# which a pool worker must answer as the caller's program would: by its default action); also a call whose own child
# it ends by SIGTERM and SIGINT.  Run as it is, or as a job of `quarl run`.
POOLS_IN_CALLS = """
import concurrent.futures, multiprocessing, os, signal, sys, time

from kavex import async_

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 20


def named(handler):
    return {signal.SIG_DFL: "default", signal.default_int_handler: "KeyboardInterrupt"}.get(handler, repr(handler))


def with_pools(i):
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:  # terminated as it closes
        seen = pool.map(signal.getsignal, [signal.SIGTERM, signal.SIGINT])
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
        seen += list(executor.map(signal.getsignal, [signal.SIGTERM]))
    return [named(handler) for handler in seen]


def ended_child(signum):
    child = os.fork()
    if child == 0:
        for _ in range(600):
            time.sleep(0.1)
        os._exit(0)
    time.sleep(0.2)
    os.kill(child, signum)
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])


def main():
    with open("seen.txt", "w") as seen:
        print(set(map(tuple, async_.pcall(with_pools, i=range(CALLS)))), file=seen)
        print(async_.pcall(ended_child, signum=[signal.SIGTERM, signal.SIGINT]), file=seen)
""" + MAIN_AS_A_TEST


@pytest.mark.parametrize("caller", ["script", "program"])
def test_a_call_s_own_children_answer_signals_as_the_caller_s_program_did(tmp_path, caller):
    """A process pool opened and closed in each call ends every time, its workers ending by SIGTERM's default action;
    a child that a call ends by SIGTERM or SIGINT ends by that signal."""
    (tmp_path / "pools.py").write_text(POOLS_IN_CALLS)
    status, stdout, stderr = run_as(caller, tmp_path, "pools.py", timeout=240)
    assert status == 0, stdout + stderr
    assert (tmp_path / "seen.txt").read_text() == "{('default', 'KeyboardInterrupt', 'default')}\n[-15, -2]\n"


def test_forty_calls_draw_forty_random_numbers():
    """The interpreter's steps after a fork run in every call's process: its random generator is seeded anew."""
    drawn = pcall(lambda i: random.random(), i=range(40))
    assert len(set(drawn)) == 40


def descriptors():
    """What the descriptors of this process name (a pipe and a socket by inode, a memory file by its name), each as
    often as it is open, the one that lists them left out."""
    found = collections.Counter()
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            found[os.readlink("/proc/self/fd/%s" % descriptor)] += 1
        except OSError:
            continue
    return found


@pytest.mark.parametrize("calls", [8, 40], ids=["forked by the caller", "by forkers"])
def test_a_call_s_process_holds_no_descriptor_of_pcall_s_but_its_pipe_and_record(calls):
    """Nothing of the other calls (their pipes), of the forkers (their sockets, their process descriptors) or of the
    caller's waiting (its selector, its wake pipe) is open in a call's process."""
    before = descriptors()  # the caller's own, which every call's process inherits

    def own(i):
        return sorted(target.split("[")[0] for target in (descriptors() - before).elements())

    held = pcall(lambda i: (own(i), [target for target in descriptors() - before if target.startswith("pipe:")]),
                 i=range(calls))
    assert all(kinds == ["/memfd:worker-temporaries (deleted)", "pipe:"] for kinds, _ in held), held[:2]
    assert len({pipe for _, pipes in held for pipe in pipes}) == calls


def test_an_outcome_that_a_pipe_holds_whole_is_read_whole_once_its_process_has_ended(monkeypatch):
    """On pipes that hold more than the default 64 KiB, a call's process may write its whole outcome and end before
    the caller reads any of it (here the caller reads nothing before)."""
    pipe = os.pipe

    def larger_pipe():
        ends = pipe()
        fcntl.fcntl(ends[1], fcntl.F_SETPIPE_SZ, 1 << 20)
        return ends

    monkeypatch.setattr(os, "pipe", larger_pipe)
    monkeypatch.setattr(async_._Run, "take_in", lambda run, call: None)
    assert pcall(bytes, iargs=[(300_000,)] * 8) == [bytes(300_000)] * 8


# A plain script: 60 calls each return 4 MB, which the caller holds once rebuilt: it prints how much its peak memory
# grew over the size of the results (its bytes rebuilt as they come are dropped).
RESULTS_PEAK = """
import resource

from kavex import async_

SIZE, CALLS = 4 << 20, 60
async_.pcall(bytes, iargs=[(1,)])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
results = async_.pcall(bytes, iargs=[(SIZE,)] * CALLS)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(round(grown * 1024 / (SIZE * CALLS), 2))
"""


def test_the_caller_s_peak_memory_grows_with_the_results_alone(tmp_path):
    (tmp_path / "script.py").write_text(RESULTS_PEAK)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) <= 1.3


# A plain script that answers signals as the program does (the first raises its exception where it lands, wherever
# pcall is), with a pcall of calls that each note their process in "started" and wait.  A trace hook sends SIGTERM as pcall first runs a
# given line (of kavex.async_ or kavex.utils.termination) while it forks its processes and gives out its calls, until
# all that can run at once are on the books (then, where the line did not come, it sends it all the same): each line
# of that, in turn.  Each time, pcall must raise Terminated with every process of the calls ended and reaped, none left
# running its call, nothing on the books, the handler back.  Prints the lines met and those where the signal came.
TERMINATED_AS_IT_FORKS = """
import gc, os, signal, sys, time

from kavex import async_
from kavex.utils import termination

TRACED = {async_.__file__, termination.__file__}
CALLS, async_.MAX_WORKERS, async_.FORKERS = map(int, sys.argv[1:])
RUNNING = min(CALLS, async_.MAX_WORKERS)  # on the books once all that can run at once run
CALLER = os.getpid()
termination.answer_signals(lambda: "")
lines = []  # the lines that pcall ran while it forked and gave out its calls, in the order first met


def work(number):
    open(os.path.join("started", str(os.getpid())), "w").close()
    for _ in range(600):  # in short sleeps: a signal that comes as one begins waits for it to end
        time.sleep(0.1)


class Terminating:
    def __init__(self, line):
        self.line, self.given_out, self.sent = line, False, False

    def __call__(self, frame, event, arg):
        return self.local if frame.f_code.co_filename in TRACED and os.getpid() == CALLER else None

    def local(self, frame, event, arg):
        if event != "line" or self.given_out or self.sent or os.getpid() != CALLER:  # the lines before its ending
            return self.local
        if len(termination.workers) == RUNNING and frame.f_code.co_name == "wait":
            self.given_out = True
            if not self.sent:
                signal.raise_signal(signal.SIGTERM)
            return self.local
        line = (frame.f_code.co_filename, frame.f_lineno)
        if line not in lines:
            lines.append(line)
        if line == self.line and not self.sent:
            self.sent = True
            signal.raise_signal(signal.SIGTERM)
        return self.local


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rpartition(")")[2].split()[0] == "Z"  # ended, its new parent to reap it
    except FileNotFoundError:
        return True


def end_once(line):
    for mark in os.listdir("started"):
        os.unlink(os.path.join("started", mark))
    before = sorted(os.listdir("/proc/self/fd"))
    terminating = Terminating(line)
    sys.settrace(terminating)
    try:
        async_.pcall(work, number=range(CALLS))
    except termination.Terminated:
        pass
    else:
        raise AssertionError("pcall returned")
    finally:
        sys.settrace(None)
        termination._requested = False
    where = "with SIGTERM at %s:%s" % line if terminating.sent else "with SIGTERM once all were given out"
    assert termination.workers == {}, "left on the books %s: %r" % (where, termination.workers)
    try:
        unreaped = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        unreaped = None
    assert unreaped is None, "a process left unreaped %s: %r" % (where, unreaped)
    deadline = time.monotonic() + 10
    running = [int(mark) for mark in os.listdir("started")]
    while running and time.monotonic() < deadline:
        running = [pid for pid in running if not gone(pid)]
        time.sleep(0.01)
    assert not running, "calls still running %s: %r" % (where, running)
    assert signal.getsignal(signal.SIGTERM) is termination._on_signal, "the handler %s" % where
    gc.collect()
    assert sorted(os.listdir("/proc/self/fd")) == before, "descriptors left open %s" % where
    return terminating.sent


end_once(None)  # the lines of forking and giving out
tried = sent = 0
while tried < len(lines):
    # A line that one pcall met by its timing (a look that found nothing yet) may take a few tries.
    sent += any(end_once(lines[tried]) for _ in range(3))
    tried += 1
print(len(lines), sent)
"""


@pytest.mark.parametrize("calls, most, forkers", [(3, 32, 4), (7, 4, 1)], ids=["by the caller", "by a forker"])
def test_a_sigterm_at_any_line_of_forking_and_giving_out_calls_leaves_no_call_running(tmp_path, calls, most, forkers):
    """A process is on every list that pcall's ending works from before a signal can act between its fork and its
    books: whatever line the signal comes at, every call's process is ended and reaped."""
    (tmp_path / "forking.py").write_text(TERMINATED_AS_IT_FORKS)
    (tmp_path / "started").mkdir()
    done = subprocess.run([sys.executable, "forking.py", str(calls), str(most), str(forkers)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600, start_new_session=True)
    assert done.returncode == 0, done.stdout[-500:] + done.stderr[-3000:]
    lines, sent = map(int, done.stdout.split())
    assert lines > 20 and sent > lines * 0.8, (lines, sent)


# A C library whose fork handler sends SIGTERM to the new process once asked to: the signal comes before the
# interpreter has set up anything in it.
TERMINATING_FORK_HANDLER = r"""
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static int armed;

static void in_child(void) { if (armed) { armed = 0; kill(getpid(), SIGTERM); } }

__attribute__((constructor)) static void start(void) { pthread_atfork(0, 0, in_child); }

void terminate_next_child(void) { armed = 1; }
"""


def test_a_sigterm_that_comes_as_a_call_forks_ends_the_child_by_its_signal(tmp_path):
    """The ending signals are held across a fork that a call makes: the SIGTERM that its child gets before its
    dispositions are back is not dropped, but ends it by its default action, as the caller's program would have."""
    library = ctypes.CDLL(str(c_library(tmp_path, "terminating", TERMINATING_FORK_HANDLER)))

    def call(i):
        library.terminate_next_child()
        child = os.fork()
        if child == 0:
            time.sleep(5)
            os._exit(0)
        return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])

    assert pcall(call, i=range(2)) == [-signal.SIGTERM] * 2


def test_a_call_s_children_get_back_the_caller_s_own_handler(monkeypatch):
    """A handler of the script's own for SIGTERM, which the call's process answers with pcall's, is what a process
    that the call forks answers it with."""
    def own(signum, frame):
        pass

    monkeypatch.setattr(termination, "_beneath", dict(termination._beneath))
    signal.signal(signal.SIGTERM, own)
    try:
        def call(i):
            reading, writing = os.pipe()
            child = os.fork()
            if child == 0:
                os.write(writing, getattr(signal.getsignal(signal.SIGTERM), "__name__", "another").encode())
                os._exit(0)
            os.close(writing)
            os.waitpid(child, 0)
            return os.read(reading, 100).decode()

        assert pcall(call, i=range(2)) == ["own", "own"]
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


class Rebuilt:
    """A result whose rebuilding fails in the caller alone."""

    def __init__(self, where):
        self.where = where

    def __reduce__(self):
        return _rebuilt_where, (self.where,)


def _rebuilt_where(where):
    if os.getpid() == where:
        raise LookupError("not rebuilt in the caller")
    return Rebuilt(where)


def test_a_result_that_cannot_be_rebuilt_in_the_caller_fails_its_call_alone(forking, tmp_path):
    """It is rebuilt as it comes, while other calls run: they run to their end, and pcall raises its error."""
    caller = os.getpid()

    def call(i):
        if i == 0:
            return Rebuilt(caller)
        time.sleep(0.2)
        (tmp_path / str(i)).touch()
        return i

    with pytest.raises(LookupError, match="not rebuilt in the caller"):
        pcall(call, i=range(6))
    assert sorted(os.listdir(tmp_path)) == ["1", "2", "3", "4", "5"]


class Freezing:
    """A result whose rebuilding freezes the caller's objects, as a caller may at any time."""

    def __reduce__(self):
        return _frozen, ()


def _frozen():
    gc.freeze()
    return "frozen"


def test_objects_the_caller_freezes_while_the_calls_run_stay_frozen(forking):
    held = [[]]  # tracked by the collector: not among its objects while frozen
    try:
        assert pcall(lambda i: Freezing(), i=range(4)) == ["frozen"] * 4
        assert not any(each is held for each in gc.get_objects())
    finally:
        gc.unfreeze()


def test_a_caller_that_takes_in_orphans_itself_still_does_after_pcall(monkeypatch):
    monkeypatch.setattr(async_, "MAX_WORKERS", 4)
    async_._set_subreaper(True)
    try:
        assert pcall(add, a=range(10)) == list(range(10))
        assert async_._subreaper() is True
    finally:
        async_._set_subreaper(False)


def test_an_ending_at_once_signals_no_process_on_the_books_that_is_no_child(tmp_path):
    """A worker that its forker reaped before it was ended may leave its id on the books, and the id be another
    process's by then: only children of the caller's are killed."""
    stranger = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!"], stdout=subprocess.PIPE, text=True)
    pid = int(stranger.stdout.readline())  # its shell ends: it is no child of this process
    stranger.wait()
    record = termination.new_worker_record()
    termination.workers[pid] = record
    try:
        termination.end_at_once([pid])
        with open("/proc/%d/stat" % pid) as stat:
            assert termination.workers == {} and stat.read().rpartition(")")[2].split()[0] != "Z"
    finally:
        termination.workers.pop(pid, None)
        os.kill(pid, signal.SIGKILL)


def test_a_process_forked_where_the_handler_went_in_twice_gets_back_what_it_replaced(recorded_signals):
    termination.raise_on_termination()  # over itself: what it replaced stays the interpreter's default
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(writing, b"default" if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL else b"another")
        os._exit(0)
    os.close(writing)
    os.waitpid(child, 0)
    assert os.read(reading, 10) == b"default"


class FreezeCount:
    """The collector, but for its count of frozen objects, which stays as `count` whatever is frozen or freed."""

    def __init__(self, count):
        self.count = count

    def get_freeze_count(self):
        return self.count

    def __getattr__(self, name):
        return getattr(gc, name)


def test_the_objects_frozen_for_the_calls_are_thawed_when_none_was_freed_meanwhile(monkeypatch):
    held = [[]]
    monkeypatch.setattr(async_, "gc", FreezeCount(1000))
    monkeypatch.setattr(async_, "_FROZEN_BY_INTERPRETER", 1000)
    try:
        assert pcall(add, a=range(2)) == [0, 1]
        assert any(each is held for each in gc.get_objects())
    finally:
        gc.unfreeze()


def test_a_worker_writes_nothing_into_the_temporary_files_its_caller_records(monkeypatch):
    """A caller of pcall records a temporary file for each connected device's log: a worker forked from it starts
    without writing into the pages that hold them (a page copied for every few)."""
    monkeypatch.setattr(termination, "_temporaries", {"/run/of/a/program/connection_D%05d.txt" % number
                                                      for number in range(100_000)})
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        termination.as_worker(termination.new_worker_record())
        os.write(writing, b"%d" % (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before))
        os._exit(0)
    os.close(writing)
    os.waitpid(child, 0)
    faults = int(os.read(reading, 20))
    assert faults < 200, faults


# A plain script that holds many objects, in the interpreter's arenas and in the C library's heap (tables of
# dictionaries), and makes a pcall whose calls forkers fork; it prints, for the heap and for the other anonymous
# memory, whether huge pages back some of it afterwards (True too where it spans no whole huge page: under the
# sanitizers, whose allocator keeps the heap small).
HUGE_PAGES = """
from kavex import async_

held = [{str(key): [key] for key in range(number % 50 + 20)} for number in range(60_000)]
async_.pcall(len, iargs=[([],)] * 40)
huge, spans, named = {"heap": 0, "arenas": 0}, {"heap": False, "arenas": False}, None
for line in open("/proc/self/smaps"):
    fields = line.split()
    if "-" in fields[0] and ":" not in fields[0]:
        named = "heap" if fields[-1] == "[heap]" else "arenas" if len(fields) == 5 and fields[1] == "rw-p" else None
        low, high = (int(bound, 16) for bound in fields[0].split("-"))
        if named and (high & -2**21) - (low + 2**21 - 1 & -2**21) >= 2**21:
            spans[named] = True
    elif fields[0] == "AnonHugePages:" and named:
        huge[named] += int(fields[1])
print(huge["heap"] > 0 or not spans["heap"], huge["arenas"] > 0)
"""


def huge_pages_offered():
    """Whether huge pages may back a process's memory at its asking (Linux 6.1 and later, unless turned off)."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as setting:
            if "[never]" in setting.read():
                return False
    except OSError:
        return False
    return tuple(map(int, os.uname().release.split(".")[:2])) >= (6, 7)


@pytest.mark.skipif(not huge_pages_offered(), reason="no huge pages at a process's asking here")
def test_a_caller_with_forkers_has_its_memory_backed_by_huge_pages(tmp_path):
    """So that each fork copies a page-table entry for every 2 MiB of it, not one for every 4 KiB."""
    (tmp_path / "script.py").write_text(HUGE_PAGES)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "True True\n"), done.stderr


# A plain script that maps 44 MiB and writes ten 2 MiB ranges of it whole, one every 4 MiB, the system telling of
# the runs of pages in memory four at a time; it prints how many MiB of the mapping huge pages back.
RUNS_BACKED = """
import ctypes, mmap

from kavex import async_

async_._REGIONS = 4
mapped = mmap.mmap(-1, 44 << 20, flags=mmap.MAP_PRIVATE)
low = ctypes.addressof(ctypes.c_char.from_buffer(mapped))
first = -(-low // (2 << 20)) * (2 << 20) - low
for run in range(10):
    at = first + run * (4 << 20)
    mapped[at:at + (2 << 20)] = b"x" * (2 << 20)
async_._in_huge_pages()
named = False
for line in open("/proc/self/smaps"):
    fields = line.split()
    if "-" in fields[0] and ":" not in fields[0]:
        named = int(fields[0].split("-")[0], 16) <= low < int(fields[0].split("-")[1], 16)
    elif named and fields[0] == "AnonHugePages:":
        print(int(fields[1]) // 1024)
"""


@pytest.mark.skipif(not huge_pages_offered(), reason="no huge pages at a process's asking here")
def test_every_2_mib_range_a_run_of_written_pages_covers_is_backed(tmp_path):
    (tmp_path / "script.py").write_text(RUNS_BACKED)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "20\n"), done.stderr


# ---- the caller's process as pcall found it --------------------------------------------------------------------

# A plain script, or a test script of `quarl run`, that holds memory of the shape its argument names, then calls pcall
# with 40 trivial calls (forkers fork them) and writes how many MiB its resident memory grew by.
MEMORY_SHAPES = """
import ctypes, mmap, os, random, sys, threading, time

from kavex import async_

SHAPE = sys.argv[1] if __name__ == "__main__" else open("shape").read()
libc = ctypes.CDLL(None)
libc.calloc.restype = ctypes.c_void_p
held = []


def resident():  # MiB: the share of the memory it holds that is its own (of a page shared with a child, a half)
    for line in open("/proc/self/smaps_rollup"):
        if line.startswith("Pss:"):
            return int(line.split()[1]) / 1024


def set_byte(address):
    ctypes.c_char.from_address(address).value = b"x"


def hold():
    if SHAPE == "a map written once every 2 MiB":
        mapped = mmap.mmap(-1, 1 << 30, flags=mmap.MAP_PRIVATE)
        mapped[::2 << 20] = b"x" * len(range(0, 1 << 30, 2 << 20))
        held.append(mapped)
    elif SHAPE == "zeros written here and there":
        table, scattered = libc.calloc(1 << 30, 1), random.Random(1)
        for _ in range(4000):
            set_byte(table + scattered.randrange(1 << 30))
    elif SHAPE == "tables of 2 MiB with a few entries set":
        for _ in range(256):
            table = libc.calloc(2 << 20, 1)
            for entry in range(4):
                set_byte(table + entry * 300_000)
    elif SHAPE == "memory that threads gave back":
        def build():
            dropped = [bytes(1000) for _ in range(100_000)]
            del dropped
        threads = [threading.Thread(target=build) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    elif SHAPE == "a heap whose freed middle was given back":
        blocks = [bytearray(1000) for _ in range(300_000)]
        held.append(blocks[::200])
        del blocks
        libc.malloc_trim(0)
    elif SHAPE == "zeros read through":
        table = libc.calloc(1 << 30, 1)
        for page in range(0, 1 << 30, 4096):
            ctypes.c_char.from_address(table + page).value
    elif SHAPE == "memory shared with a child":
        held.append(bytearray(256 << 20))  # written: zeros of its own, which a fork shares
        parent = os.getpid()
        if os.fork() == 0:  # it lives as long as its parent, holding none of its output
            os.closerange(0, 3)
            while os.getppid() == parent:
                time.sleep(0.05)
            os._exit(0)


def main():
    hold()
    before = resident()
    async_.pcall(len, iargs=[([],)] * 40)
    with open("grown", "w") as grown:
        grown.write("%.1f" % (resident() - before))
""" + MAIN_AS_A_TEST


@pytest.mark.parametrize("caller", ["script", "program"])
@pytest.mark.parametrize("shape", ["a map written once every 2 MiB", "zeros written here and there",
                                   "tables of 2 MiB with a few entries set", "memory that threads gave back",
                                   "a heap whose freed middle was given back", "zeros read through",
                                   "memory shared with a child"])
def test_a_pcall_leaves_the_caller_s_resident_memory_as_it_found_it(tmp_path, caller, shape):
    """Memory the caller maps and writes here and there, or that its threads or the C library gave back, stays out of
    memory, and memory it reads but never wrote, or shares with a child, is not copied: a huge page backing each
    2 MiB range of it filled 200 MiB to 1 GiB here."""
    (tmp_path / "shapes.py").write_text(MEMORY_SHAPES)
    (tmp_path / "shape").write_text(shape)
    status, stdout, stderr = run_as(caller, tmp_path, "shapes.py", shape, timeout=240)
    assert status == 0, stdout + stderr
    assert float((tmp_path / "grown").read_text()) < 16


# A plain script that maps 4 GiB, writes a page of it, and counts the pages that pcall looks at one by one (reads of
# /proc/self/pagemap, 8 bytes a page) as it backs its memory by huge pages.
LOOKED_AT = """
import mmap, os

from kavex import async_

mapped = mmap.mmap(-1, 4 << 30, flags=mmap.MAP_PRIVATE)
mapped[4096] = 1
read, looked_at = os.pread, []
os.pread = lambda descriptor, size, offset: looked_at.append(size // 8) or read(descriptor, size, offset)
async_._in_huge_pages()
os.pread = read
print(sum(looked_at))
"""


def test_the_pages_of_a_large_mapping_never_written_are_not_looked_at_one_by_one(tmp_path):
    """The system tells the runs of pages in memory first: only the 2 MiB ranges that a run covers are read page by
    page (a few hundred here, the interpreter's own; the 4 GiB mapped would be a million)."""
    (tmp_path / "script.py").write_text(LOOKED_AT)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 100_000


CALLER_S_REAL_TIME_HANDLER = """
import signal

from kavex import async_

answered = []
signal.signal(signal.SIGRTMAX, lambda signum, frame: answered.append(signum))


def call(i):
    signal.raise_signal(signal.SIGRTMAX)
    return answered == [signal.SIGRTMAX]


print(async_.pcall(call, i=range(5)), answered)
"""


def test_a_caller_s_handler_of_the_highest_real_time_signal_answers_it_in_the_calls(tmp_path):
    """The system's notice to a call's process that its parent has ended is that signal, where no handler of the
    caller's answers it already: here the calls end with their parent by the ending signal alone."""
    (tmp_path / "script.py").write_text(CALLER_S_REAL_TIME_HANDLER)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "[True, True, True, True, True] []\n"), done.stderr


# A plain script whose SIGCHLD is answered as its argument says (or as it was started: ignored through exec), with a
# pcall of CALLS calls, each of which says whether its process answers SIGCHLD as the caller does and runs a command
# (a child it waits for).  It prints whether every result came in call order, and whether SIGCHLD is answered as
# before.  A C library's handler, which Python does not know of, reaps every child that has ended.
CHILD_SIGNAL = """
import ctypes, os, signal, subprocess, sys

from kavex import async_

HOW, CALLS = sys.argv[1], int(sys.argv[2])


def reaping(signum, frame):
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


if HOW == "reaped by a C library's handler":
    library = ctypes.CDLL(os.path.abspath("libreaping.so"))
    library.install()
    as_the_caller = lambda: library.installed() == 1
else:
    handler = {"ignored": signal.SIG_IGN, "reaped by a handler": reaping, "a handler that does nothing": lambda *_: None,
               "ignored through exec": signal.getsignal(signal.SIGCHLD)}[HOW]
    signal.signal(signal.SIGCHLD, handler)
    as_the_caller = lambda: signal.getsignal(signal.SIGCHLD) is handler


def call(i):
    return i, as_the_caller(), subprocess.run([sys.executable, "-c", "pass"]).returncode


results = async_.pcall(call, i=range(CALLS))
print(results == [(i, True, 0) for i in range(CALLS)], as_the_caller(), async_.termination.workers == {})
"""

REAPING = r"""
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

static void reap(int signum) {
    int saved = errno;
    while (waitpid(-1, 0, WNOHANG) > 0) {
    }
    errno = saved;
}

void install(void) {
    struct sigaction action = {0};
    action.sa_handler = reap;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, 0);
}

int installed(void) {
    struct sigaction action;
    sigaction(SIGCHLD, 0, &action);
    return action.sa_handler == reap;
}
"""


@pytest.mark.parametrize("calls", [5, 33, 200], ids=["forked by the caller", "by forkers", "by forkers, many"])
@pytest.mark.parametrize("how", ["ignored", "ignored through exec", "reaped by a handler",
                                 "reaped by a C library's handler", "a handler that does nothing"])
def test_pcall_works_whatever_the_caller_s_answer_to_its_children_s_ends(tmp_path, how, calls):
    """A forker that took the caller's SIGCHLD ignored had its calls' processes reaped by the system, or by the
    handler, and spun for ever on their ends, which it could not learn: pcall never returned."""
    (tmp_path / "script.py").write_text(CHILD_SIGNAL)
    c_library(tmp_path, "reaping", REAPING)
    ignored = how == "ignored through exec"
    done = subprocess.run([sys.executable, "script.py", how, str(calls)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, preexec_fn=lambda: ignored and signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (done.returncode, done.stdout) == (0, "True True True\n"), done.stderr


# A plain script whose pcall has one call that can run its clean-up and STUCK calls that cannot, each noting its process
# in "started" (and "cleaned" once its clean-up ran): one holds the ending signals, one ignores them, one waits, as it
# cleans up, for a lock that a thread of the caller held as the call's process was forked.  The grace is $GRACE
# seconds (2).  With $NESTED, each stuck call makes a pcall of two calls stuck alike; with $IN_THREAD, the caller
# makes its pcall in a thread that holds every signal.
STUCK_CALLS = """
import os, signal, sys, threading, time

from kavex import async_

async_.WORKER_GRACE = float(os.environ.get("GRACE", 2))
HOW, CALLS = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()
holding = threading.Thread(target=lambda: lock.acquire() and time.sleep(3600), daemon=True)
holding.start()
while not lock.locked():
    time.sleep(0.001)


def call(i, nested=False):
    open(os.path.join("started", str(os.getpid())), "w").close()
    try:
        if i > 0 and HOW == "holding the ending signals":
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        elif i > 0 and HOW == "ignoring them":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        if i > 0 and os.environ.get("NESTED") and not nested:
            async_.pcall(call, i=[1, 2], nested=[True, True])
        for _ in range(36000):
            time.sleep(0.1)
    finally:
        if i > 0 and HOW == "waiting for a lock as it cleans up":
            lock.acquire()
        open(os.path.join("cleaned", str(os.getpid())), "w").close()


if os.environ.get("IN_THREAD"):
    signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    threading.Thread(target=async_.pcall, args=(call,), kwargs={"i": range(CALLS)}).start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, signal.valid_signals())
    time.sleep(3600)
else:
    async_.pcall(call, i=range(CALLS))
"""


def stuck_calls_ended(tmp_path, signum, how, calls, running, **environment):
    """Run STUCK_CALLS with `calls` calls until `running` processes of them have started, end it by `signum`, and
    return the processes of the calls left running once the caller has ended and a while later (within its grace),
    and how many cleaned up."""
    (tmp_path / "script.py").write_text(STUCK_CALLS)
    for folder in ("started", "cleaned"):
        (tmp_path / folder).mkdir()
    script = subprocess.Popen([sys.executable, "script.py", how, str(calls)], cwd=tmp_path,
                              env=dict(os.environ, **environment), stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_until(lambda: len(os.listdir(tmp_path / "started")) == running, 60)
        started = [int(name) for name in os.listdir(tmp_path / "started")]
        script.send_signal(signum)
        assert script.wait(timeout=60) == -signum
        at_its_end = [pid for pid in started if alive(pid)]
        wait_until(lambda: not any(alive(pid) for pid in started), 30)
        return at_its_end, [pid for pid in started if alive(pid)], len(os.listdir(tmp_path / "cleaned"))
    finally:
        kill_group(script)


@pytest.mark.parametrize("calls", [5, 40], ids=["forked by the caller", "by forkers"])
@pytest.mark.parametrize("how", ["holding the ending signals", "ignoring them", "waiting for a lock as it cleans up"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL],
                         ids=["SIGTERM", "SIGINT", "SIGKILL"])
def test_no_call_of_a_plain_script_outlives_it_however_it_ends(tmp_path, signum, how, calls):
    """SIGTERM, which a plain script leaves its default action, ended the caller at once and left the calls that
    could not end running for ever, as did SIGKILL.  Now the calls that can run their clean-up do, and those that
    cannot are killed once the grace is over: by the caller before it ends, or, where it was killed outright, by
    the system (each call's process has a timer that starts as its parent ends)."""
    running = async_.MAX_WORKERS - async_.FORKERS if calls > async_.MAX_WORKERS else calls
    at_its_end, left, cleaned = stuck_calls_ended(tmp_path, signum, how, calls, running)
    assert (at_its_end if signum != signal.SIGKILL else [], left, cleaned) == ([], [], 1)


@pytest.mark.parametrize("environment, running", [
    ({"GRACE": "0"}, 5),  # killed at once
    ({"IN_THREAD": "1"}, 5),  # the calls' processes hold every signal as they start, their notice of its end included
    ({"NESTED": "1"}, 5 + 4 * 2),  # the processes of the calls' own pcalls end with the calls
], ids=["no grace", "a caller's thread that holds every signal", "a call's own parallel call"])
def test_the_calls_of_a_caller_killed_outright_end(tmp_path, environment, running):
    _, left, _ = stuck_calls_ended(tmp_path, signal.SIGKILL, "holding the ending signals", 5, running, **environment)
    assert left == []


# A plain script that froze some of its objects itself and made many more after, whose calls each count the page
# faults of a collection of their own.
COLLECTED_IN_A_CALL = """
import gc, resource, sys

from kavex import async_

gc.freeze()
held = [[number] for number in range(300_000)]


def collect(i):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    gc.collect()
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before


print(max(async_.pcall(collect, i=range(int(sys.argv[1])))))
"""


@pytest.mark.parametrize("calls", [5, 40], ids=["forked by the caller", "by forkers"])
def test_a_collection_in_a_call_walks_none_of_the_caller_s_objects(tmp_path, calls):
    """Where the caller froze objects itself, pcall leaves its own untouched, and the call's process freezes them as it
    starts: walked, each object the caller holds is written into, a page copied for every few dozen of them (about
    15,000 here, where a collection takes a few dozen)."""
    (tmp_path / "script.py").write_text(COLLECTED_IN_A_CALL)
    done = subprocess.run([sys.executable, "script.py", str(calls)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 1000


# A plain script whose forker (one, beside three calls' processes) would look for ended calls only once a minute, as
# would its caller for the forker's end: each must learn of each end as it comes.  The forker lingers a moment once it
# has closed its socket, as its end does (the system closes its files before it has ended).
WOKEN_BY_ENDS = """
import time

from kavex import async_

async_.MAX_WORKERS, async_.FORKERS, async_._RUN_POLL = 4, 1, 60
serve = async_._ForkerProcess.serve


def serve_and_linger(forker):
    serve(forker)
    forker.tasks.close()
    time.sleep(0.2)


async_._ForkerProcess.serve = serve_and_linger
print(async_.pcall(lambda i: time.sleep(0.02) or i, i=range(20)) == list(range(20)))
"""


def test_a_forker_learns_of_each_call_s_end_as_it_ends(tmp_path):
    """It waits on a process descriptor of each call's process: without them each call's end waited for its next
    look, and this pcall for 20 of them; the caller likewise looks for the forker's end often once its socket has
    closed."""
    (tmp_path / "script.py").write_text(WOKEN_BY_ENDS)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr

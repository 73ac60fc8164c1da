import _thread
import importlib
import io
import itertools
import os
import signal
import subprocess
import sys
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


def test_calls_go_to_at_most_max_workers_forked_processes(monkeypatch):
    monkeypatch.setattr(async_, "MAX_WORKERS", 2)
    pids = pcall(lambda i: (os.getpid(), os.getppid()), i=range(5))
    assert all(parent == os.getpid() for _, parent in pids)
    assert os.getpid() not in {pid for pid, _ in pids} and len({pid for pid, _ in pids}) == 2
    monkeypatch.setattr(async_, "MAX_WORKERS", 8)
    assert len(set(pcall(lambda i: os.getpid(), i=range(3)))) == 3  # one per call, when they are fewer


def test_each_call_starts_from_the_arguments_as_the_caller_gave_them(monkeypatch):
    """The calls of one worker run one after another in it: what a call writes into the plain data of its
    arguments is not seen by the next, and shared references stay shared."""
    monkeypatch.setattr(async_, "MAX_WORKERS", 1)
    shared = []
    record = {"calls": shared, "again": shared, "set": set(), "bytes": bytearray(), "tuple": ([],)}

    def note(i, record, device):
        for written in (record["calls"], record["bytes"], record["tuple"][0]):
            written.append(i)
        record["set"].add(i)
        device.calls.append(i)  # not plain data: the worker's own object, which its calls share
        return record, record["calls"] is record["again"], device.calls

    device = types.SimpleNamespace(calls=[])
    assert pcall(note, i=range(3), device=[device] * 3, ckwargs={"record": record}) == [
        ({"calls": [i], "again": [i], "set": {i}, "bytes": bytearray([i]), "tuple": ([i],)}, True,
         list(range(i + 1))) for i in range(3)]
    assert shared == [] and device.calls == []

    def depth(nested):
        levels = 0
        while nested:
            nested, levels = nested[0], levels + 1
        return levels

    deep = []
    for _ in range(100000):  # deeper than a copy can go: handed over as it is
        deep = [deep]
    assert pcall(depth, nested=[deep, deep]) == [100000, 100000]


def test_a_worker_that_ends_during_a_call_fails_that_call_only(monkeypatch, tmp_path):
    monkeypatch.setattr(async_, "MAX_WORKERS", 1)

    def call(i):
        if i == 1:
            os._exit(3)
        (tmp_path / str(i)).touch()

    with pytest.raises(WorkerError, match="ended without a result \\(exit status 3\\)") as raised:
        pcall(call, i=range(4))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["0", "2", "3"]  # a new worker took the rest
    # Every call's outcome, so that a caller whose calls file their own failures keeps the others' results.
    assert raised.value.outcomes[:1] + raised.value.outcomes[2:] == [None] * 3
    assert raised.value.outcomes[1] is raised.value


# A plain script that prints, then whose one worker prints as its calls run, onto a pipe (buffered), until its second
# call ends the process at once; a new worker takes the calls left.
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


def test_printed_lines_are_out_once_and_before_a_worker_s_next_call(tmp_path):
    """A call that ends its worker at once loses its own output only."""
    (tmp_path / "script.py").write_text(PRINTING)
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, env=environment, capture_output=True,
                          text=True, timeout=60)
    assert done.stdout.splitlines() == [  # the caller's line once: no worker inherits it unwritten
        "the caller's line", "call 0", "call 2", "call 3", "the worker process of a pcall call ended without a result (exit status 3)"]


def test_a_worker_with_no_call_left_ends_while_another_s_call_runs(monkeypatch, tmp_path):
    monkeypatch.setattr(async_, "MAX_WORKERS", 2)
    first = tmp_path / "first"

    def call(i):  # the second call, in the second worker, waits for the first worker to end
        if i == 0:
            (tmp_path / "pid").write_text(str(os.getpid()))
            os.replace(tmp_path / "pid", first)
            return True
        while not first.exists():
            time.sleep(0.01)
        return ended(int(first.read_text()))

    assert pcall(call, i=range(2)) == [True, True]


# A plain script with SIGPIPE's default action, whose one worker ends between its first and second call: the caller,
# rebuilding the first call's result, kills the worker that sent it and waits for its end before it gives that
# worker the next call.  Prints the results and the calls in the order they started.
BETWEEN_CALLS = """
import os, signal, time

from kavex import async_

signal.signal(signal.SIGPIPE, signal.SIG_DFL)
async_.MAX_WORKERS = 1


def killing(worker, value):
    if os.getpid() != worker:  # in the caller (the worker rebuilds its outcome as well, as a check)
        os.kill(worker, signal.SIGKILL)
        while os.waitid(os.P_PID, worker, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            time.sleep(0.01)
    return value


class KillsItsWorker:
    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return killing, (os.getpid(), self.value)


def call(i):
    with open("started", "a") as started:
        started.write("%d " % i)
    return KillsItsWorker(i) if i == 0 else i


print(async_.pcall(call, i=range(3)), open("started").read().strip())
"""


def test_a_worker_that_ends_between_two_calls_loses_no_call(tmp_path):
    """The call it was to be given goes to a new worker, in call order; the caller is not ended by a write to the
    worker gone."""
    (tmp_path / "script.py").write_text(BETWEEN_CALLS)
    done = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[0, 1, 2] 0 1 2\n"), done.stderr


def test_pcall_leaves_no_descriptor_of_its_workers_open(monkeypatch):
    """learn and vantor call pcall once per feature: a descriptor left for each worker would use up the open files."""
    monkeypatch.setattr(async_, "MAX_WORKERS", 2)
    before = sorted(os.listdir("/proc/self/fd"))
    assert pcall(add, a=range(5)) == list(range(5))
    with pytest.raises(WorkerError):
        pcall(lambda i: os._exit(3) if i == 1 else i, i=range(3))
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


@pytest.mark.parametrize("target, message", [
    (lambda i: (lambda: None), "the result of .* could not be pickled"),
    (raise_unpicklable, "the exception .* could not be pickled"),
    (lambda i: os._exit(3), "ended without a result \\(exit status 3\\)"),
])
def test_worker_failures_are_reported(target, message):
    with pytest.raises(WorkerError, match=message):
        pcall(target, i=[0])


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


def test_a_worker_that_ctrl_c_reached_leaves_the_calls_left_to_a_new_worker(recorded_signals, monkeypatch, tmp_path):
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
    workers = [(tmp_path / str(i)).read_text() for i in range(3)]
    assert workers[1] == workers[2] != workers[0]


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
        while number == 0 and len(os.listdir("held")) < 2:
            time.sleep(0.01)
        while True:
            try:
                if number == 0:
                    signal_caller()
                time.sleep(120)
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
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rpartition(")")[2].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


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
import os, signal, sys, time

from kavex import async_
from kavex.utils import termination

TRACED = {async_.__file__, termination.__file__}
lines = []  # the lines that endings ran, in the order first met


def work(number):
    time.sleep(60)


class SecondCtrlC:
    def __init__(self, line):
        self.line, self.pids, self.sent = line, None, False

    def __call__(self, frame, event, arg):
        return self.local if frame.f_code.co_filename in TRACED else None

    def local(self, frame, event, arg):
        if event != "line":
            return self.local
        if self.pids is None:
            if len(termination.workers) == 2 and frame.f_code.co_name == "_run_forked":
                self.pids = list(termination.workers)
                signal.raise_signal(signal.SIGINT)
            return self.local
        line = (frame.f_code.co_filename, frame.f_lineno)
        if line not in lines:
            lines.append(line)
        if line == self.line and not self.sent:
            self.sent = True
            signal.raise_signal(signal.SIGINT)
        return self.local


tried = sent = 0
while tried == 0 or tried <= len(lines):
    second = SecondCtrlC(lines[tried - 1] if tried else None)  # at first, none: the lines of an ending
    sys.settrace(second)
    try:
        async_.pcall(work, number=[0, 1])
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("pcall returned")
    finally:
        sys.settrace(None)
    where = "with the second Ctrl-C at %s:%s" % second.line if tried else "with no second Ctrl-C"
    assert second.pids is not None, "the first Ctrl-C was never sent"
    sent += second.sent
    assert termination.workers == {}, "left on the books %s: %r" % (where, termination.workers)
    for pid in second.pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        raise AssertionError("worker %d not reaped %s" % (pid, where))
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler, "the handler %s" % where
    tried += 1
print(len(lines), sent)
"""


def test_a_second_ctrl_c_at_any_line_of_pcall_s_ending_still_ends_and_reaps_every_worker(tmp_path):
    """The ending of the workers, once begun, runs whole: a second Ctrl-C can only make it quicker."""
    (tmp_path / "every_line.py").write_text(ENDING_AT_EVERY_LINE)
    done = subprocess.run([sys.executable, "every_line.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, start_new_session=True)
    assert done.returncode == 0, done.stdout[-500:] + done.stderr
    lines, sent = map(int, done.stdout.split())
    assert lines > 20 and sent > lines * 0.8


# A plain script whose two workers mark "started" and wait; each marks "cleaned" as its clean-up runs.  A caller
# that waited for them to end would wait for an hour.
CLEANING_WORKERS = """
import os, time

from kavex import async_

async_.WORKER_GRACE = 3600


def work(number):
    open(os.path.join("started", str(os.getpid())), "w").close()
    try:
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
    time.sleep(120)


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

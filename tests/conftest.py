import os
import shutil
import signal
import subprocess
import sys
import threading

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")

# The programs the tests interrupt start with Ctrl-C handled, also when the tests were started where it is
# ignored (a job a shell runs in the background, nohup): a signal ignored at start stays ignored in children.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def example_testbed(tmp_path):
    """A copy of the example testbed with its recordings, in a temporary directory."""
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    return str(tmp_path / "examples" / "testbed.yaml")


@pytest.fixture
def testbed(example_testbed):
    from quarl.conf import Quarl

    loaded = Quarl.init(example_testbed)
    yield loaded
    for device in loaded.devices.values():
        for alias in list(device.connectionmgr.connections):
            device.disconnect(alias=alias)


@pytest.fixture
def r1(testbed, tmp_path):
    """The example testbed's R1, connected quietly (its log in a temporary file)."""
    device = testbed.devices["R1"]
    device.connect(log_stdout=False, logfile=str(tmp_path / "r1.txt"), init_config_commands=[],
                   init_exec_commands=[])
    return device


@pytest.fixture
def recursion_limit():
    """sys.setrecursionlimit, with the limit restored after the test."""
    saved = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(saved)


def call_in_thread(stack_size, fn, *args):
    """fn(*args) in a new thread with a stack of stack_size bytes: its result, or its exception raised here."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn(*args)
        except BaseException as exc:  # handed over to the calling thread
            outcome["error"] = exc

    threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["value"]


@pytest.fixture(params=["default limit", "raised limit"])
def under_any_recursion_limit(request, recursion_limit):
    """Calls fn(*args) under the default recursion limit, or under one far above what the C stack holds in
    a thread with a small stack (2 MiB): deep input must give RecursionError (or an answer) under both, never
    crash the process.  The small stack keeps walks that cost more with each level quick.  Build deep input
    outside fn: the interpreter's own deallocation of a very deep structure needs more stack than that."""
    if request.param == "default limit":
        return lambda fn, *args: fn(*args)
    recursion_limit(10**6)
    return lambda fn, *args: call_in_thread(2 << 20, fn, *args)


# The start of the programs that `run_emptying` runs.  Code that a value runs (its text, hash, comparison
# or truth) or that a callback runs may find, through gc.get_referrers, the lists that hold the value -- the
# library's own working lists included -- and empty them, freeing what they held.
EMPTYING = """
import gc


def empty_lists_holding(obj, through=(tuple, dict), depth=3):
    \"\"\"Empties every list that holds obj, or holds an object of a kind in `through` that holds it.\"\"\"
    holders = tuple(gc.get_referrers(obj))  # not a list: it would be emptied on the way
    for holder in holders:
        if type(holder) is list:
            holder.clear()
        elif depth and isinstance(holder, through):
            empty_lists_holding(holder, through, depth - 1)
"""


@pytest.fixture
def run_emptying():
    """Runs a program that may use empty_lists_holding in a fresh interpreter; returns the completed process.
    The library must go on with what it had read, or end with an error, and never crash: so each program has
    a process of its own, and Python's debug allocator, which makes a read of freed memory fail there too
    (unless the environment already chose the allocator, as the sanitizer run does)."""

    def run(program):
        env = {**os.environ, "PYTHONMALLOC": os.environ.get("PYTHONMALLOC", "debug")}
        return subprocess.run([sys.executable, "-c", EMPTYING + program], capture_output=True, text=True,
                              timeout=120, env=env)

    return run


@pytest.fixture
def stdout_reader_gone(monkeypatch):
    """Standard output guarded as the program guards it, a pipe whose reader has left: the first write that
    reaches it fails as `quarl run ... | head` meets it.  The test puts it in the place of sys.stdout itself
    (pytest puts its own capture there as the test starts).  The program's record of that failure is put back
    afterwards."""
    from kavex.cli import output
    from kavex.utils import termination

    monkeypatch.setattr(output, "_lost", None)
    monkeypatch.setattr(termination, "_output_gone", False)
    reading, writing = os.pipe()
    os.close(reading)
    stream = output._GuardedStream(os.fdopen(writing, "wb"), encoding="utf-8", line_buffering=True)
    yield stream
    stream.close()

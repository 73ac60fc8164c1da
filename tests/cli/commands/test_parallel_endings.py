"""The device commands and the job runner ended by SIGTERM as their parallel call forks its processes, at each of a
few forks: once the program has ended no process of the run is left, and no call acts on a device once the job's
cleanup runs."""
import os
import signal
import subprocess
import sys
import time

import pytest

from .conftest import program_code
from .test_device_commands import lab_of


def session_processes(session):
    """The processes of the session `session` that have not ended (those ended and not reaped yet left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rpartition(")")[2].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


# In the program's process: SIGTERM comes to the program as the $AT-th process of its parallel call is forked, counted
# in each process that forks them (the program, or a forker: $WHERE), just after that fork in the process that forked
# it, where the books of the run are not written yet (pcall holds the ending signals until they are).  Only the first
# process to get there sends it: a second signal would end the program at once.
TERMINATING_AT_A_FORK = """
import os, signal

PROGRAM, AT, WHERE = os.getpid(), int(os.environ["TEST_AT"]), os.environ["TEST_WHERE"]
forked, fork = [0], os.fork


def counting_fork():
    pid = fork()
    if pid and (os.getpid() == PROGRAM) == (WHERE == "program"):
        forked[0] += 1
        if forked[0] == AT:
            try:
                os.close(os.open("terminated", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return pid
            os.kill(PROGRAM, signal.SIGTERM)
    return pid


os.fork = counting_fork
"""


def terminated_at_a_fork(command, cwd, where, at):
    """Run `command` in a session of its own with TERMINATING_AT_A_FORK loaded, SIGTERM coming as the `at`-th process
    of its parallel call is forked in `where`, and return how it ended and the processes of its session left a few
    seconds after."""
    program = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True,
                               env=dict(os.environ, TEST_AT=str(at), TEST_WHERE=where))
    try:
        status = program.wait(timeout=120)
        deadline = time.monotonic() + 10
        while session_processes(program.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert os.path.exists(os.path.join(cwd, "terminated"))  # the signal came where it was to
        return status, session_processes(program.pid)
    finally:
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        program.wait()


# 40 devices: the program forks 4 forkers, which fork the calls.
FORKS = [("program", 1), ("program", 4), ("forker", 1), ("forker", 2), ("forker", 5)]


@pytest.mark.parametrize("where, at", FORKS, ids=["as the %s forks its process %d" % fork for fork in FORKS])
def test_sigterm_as_learn_forks_its_calls_leaves_no_process_of_the_run(tmp_path, where, at):
    testbed = lab_of(tmp_path, ["D%02d" % number for number in range(40)])
    argv = ["learn", "all", "--testbed-file", testbed, "--output", "out"]
    status, left = terminated_at_a_fork([sys.executable, "-c", program_code(argv, TERMINATING_AT_A_FORK)], tmp_path,
                                        where, at)
    assert (status, left) == (-signal.SIGTERM, [])


# A job whose test acts on 30 or 40 devices at once through pcall, SIGTERM coming as it forks
# (TERMINATING_AT_A_FORK); each call notes that it started, then acts until the job's common cleanup has begun, which
# it notes as "late".  The cleanup marks its start and gives a call left running a second to act.
ACTING_JOB = TERMINATING_AT_A_FORK + """
from kavex.jobwarden import run


def main(runtime):
    run(testscript="acting.py", runtime=runtime)
"""

ACTING_SCRIPT = """
import os, sys, time

from kavex import trialbook
from kavex.async_ import pcall


def act(number):
    open(os.path.join("started", str(os.getpid())), "w").close()
    for _ in range(6000):
        if os.path.exists("cleanup"):
            open(os.path.join("late", str(os.getpid())), "w").close()
            return
        time.sleep(0.01)


class Acting(trialbook.Testcase):
    @trialbook.test
    def act_on_devices(self):
        pcall(act, number=range(int(os.environ["CALLS"])))


class CommonCleanup(trialbook.CommonCleanup):
    @trialbook.subsection
    def clean_up(self):
        open("cleanup", "w").close()
        time.sleep(1)
"""

JOB_FORKS = [(30, "program", 1), (30, "program", 15), (30, "program", 30), (40, "program", 2), (40, "forker", 1),
             (40, "forker", 5)]


@pytest.mark.parametrize("calls, where, at", JOB_FORKS,
                         ids=["%d calls, as the %s forks its process %d" % fork for fork in JOB_FORKS])
def test_sigterm_as_a_job_s_test_forks_its_calls_ends_them_before_the_cleanup(script_path, tmp_path, monkeypatch,
                                                                              calls, where, at):
    (tmp_path / "job.py").write_text(ACTING_JOB)
    (tmp_path / "acting.py").write_text(ACTING_SCRIPT)
    for folder in ("started", "late"):
        (tmp_path / folder).mkdir()
    monkeypatch.setenv("CALLS", str(calls))
    status, left = terminated_at_a_fork([script_path("quarl"), "run", "job.py"], tmp_path, where, at)
    assert (status, left) == (-signal.SIGTERM, [])
    assert (tmp_path / "cleanup").exists() and os.listdir(tmp_path / "late") == []

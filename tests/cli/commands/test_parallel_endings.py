"""The device commands and the job runner ended by SIGTERM as their parallel call forks and gives out its calls: once
the program has ended no process of the run is left, and no call acts on a device once the job's cleanup runs."""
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


# Notes, in the file "forking", that the program's parallel call begins to fork and give out its calls.
FORKING = """
import os
from kavex import async_

give_out = async_._Run.give_out


def noting(run):
    if not os.path.exists("forking"):
        open("forking", "w").close()
    give_out(run)


async_._Run.give_out = noting
"""


def terminated_as_it_forks(command, cwd, delay):
    """Run `command` in a session of its own, send it SIGTERM `delay` seconds after its parallel call begins to fork
    (once the file "forking" is there), and return how it ended and the processes of its session left a few seconds
    after."""
    program = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(cwd, "forking")) and time.monotonic() < deadline:
            time.sleep(0.0002)
        time.sleep(delay)
        program.send_signal(signal.SIGTERM)
        status = program.wait(timeout=120)
        deadline = time.monotonic() + 10
        while session_processes(program.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return status, session_processes(program.pid)
    finally:
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        program.wait()


DELAYS = [(delay, round) for round in range(2) for delay in (0, 0.001, 0.002, 0.003, 0.004)]


@pytest.mark.parametrize("delay, round", DELAYS, ids=["%g s, %d" % case for case in DELAYS])
def test_sigterm_as_learn_forks_its_calls_leaves_no_process_of_the_run(tmp_path, delay, round):
    testbed = lab_of(tmp_path, ["D%02d" % number for number in range(40)])
    argv = ["learn", "all", "--testbed-file", testbed, "--output", "out"]
    status, left = terminated_as_it_forks([sys.executable, "-c", program_code(argv, FORKING)], tmp_path, delay)
    assert (status, left) == (-signal.SIGTERM, [])


# A job whose test acts on 30 or 40 devices at once through pcall (it notes "forking" as it calls it); each call notes
# that it started, then acts until the job's common cleanup has begun, which it notes as "late".  The cleanup marks its start and gives a call left
# running a second to act.
ACTING_JOB = """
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
        open("forking", "w").close()
        pcall(act, number=range(int(os.environ["CALLS"])))


class CommonCleanup(trialbook.CommonCleanup):
    @trialbook.subsection
    def clean_up(self):
        open("cleanup", "w").close()
        time.sleep(1)
"""


@pytest.mark.parametrize("calls", [30, 40], ids=["forked by the program", "by forkers"])
@pytest.mark.parametrize("delay", [0, 0.002, 0.004])
def test_sigterm_as_a_job_s_test_forks_its_calls_ends_them_before_the_cleanup(script_path, tmp_path, monkeypatch,
                                                                              calls, delay):
    (tmp_path / "job.py").write_text(ACTING_JOB)
    (tmp_path / "acting.py").write_text(ACTING_SCRIPT)
    for folder in ("started", "late"):
        (tmp_path / folder).mkdir()
    monkeypatch.setenv("CALLS", str(calls))
    status, left = terminated_as_it_forks([script_path("quarl"), "run", "job.py"], tmp_path, delay)
    assert (status, left) == (-signal.SIGTERM, [])
    assert (tmp_path / "cleanup").exists() and os.listdir(tmp_path / "late") == []

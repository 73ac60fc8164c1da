import os
import platform
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

from quarl.cli.commands import run

from ...platform.test_trialbook import DROPPING, DROPPING_DECORATORS, dropped
from ..conftest import fill
from .test_seedcase import TRIGGER_SCRIPT, VERIFICATIONS

MESSAGE = "Starting v20.1, 'quarl run' command is deprecated. Please use 'kavex run quarl' command instead."


@pytest.mark.parametrize("argv, word, warns", [
    (["/usr/bin/quarl", "run"], "run", True),
    (["/usr/bin/quarl"], "run", False),
    (["/usr/bin/quarl", "parse"], "run", False),
    (["/usr/bin/quarl", "Run"], "run", False),
    (["/usr/bin/quarl", "run "], "run", False),
    (["quarl", "run"], "quarl", False),
    (["/usr/bin/kavex", "run"], "quarl", False),
])
def test_command_word_and_deprecation(monkeypatch, argv, word, warns):
    monkeypatch.setattr(sys, "argv", argv)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert run._get_cmd() == word
    assert [(w.category, str(w.message)) for w in caught] == ([(DeprecationWarning, MESSAGE)] if warns else [])


class ProgramPath(str):
    """A program path whose endswith answers 1 or 0, true or false without being a bool."""

    def endswith(self, suffix):
        return int(str.endswith(self, suffix))


@pytest.mark.parametrize("program, word", [("/usr/bin/quarl", "run"), ("/usr/bin/kavex", "quarl")])
def test_command_word_takes_the_truth_of_any_answer(monkeypatch, program, word):
    monkeypatch.setattr(sys, "argv", [ProgramPath(program)])
    assert run._get_cmd() == word


def test_command_word_is_chosen_once_at_import(python):
    result = python(textwrap.dedent("""\
        import sys
        sys.argv = ["/opt/venv/bin/quarl", "run", "--testbed-file", "tb.yaml"]
        import quarl.cli.core  # enables the package's deprecation warnings, as the program does
        import quarl.cli.commands.run as run
        sys.argv = ["kavex"]
        print(run.RunCommand.name, run.RunCommand.run_cmd_name)
        """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "run run\n"
    assert result.stderr.count(MESSAGE) == 1


def test_class_texts():
    cls = run.RunCommand
    assert cls.__bases__ == (run.Command,) and cls.__doc__ is None
    assert [name for name in ("__init__", "parse_args", "run", "main") if name in vars(cls)] == ["main"]
    assert cls.help == "Run Quarl triggers & verifications in Kavex runtime environment"
    assert cls.description == "\n" and cls.standard_logging is False
    assert cls.usage == (
        "{prog} [options]\n"
        "\n"
        "Example\n"
        "-------\n"
        "  {prog} --trigger-uids \"Or('Sleep')\" --testbed-file /path/to/testbed.yaml\n"
        "  {prog} --trigger-uids \"Or('Sleep')\" --verification-uids \"Or('Ospf')\" "
        "--testbed-file /path/to/testbed.yaml --html-logs .\n")


class FakeRuntime:
    help_printed = []

    def __init__(self):
        self.parser = object()
        self.calls = []

    def print_help(self):
        self.help_printed.append(self)

    def main(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "runtime result"


def test_main_hands_argv_and_the_job_class_to_the_runtime(monkeypatch):
    runtime = FakeRuntime()
    built = []
    monkeypatch.setattr(run, "runtime", runtime)
    monkeypatch.setattr(run, "Quarl", lambda **kwargs: built.append(kwargs))
    argv = ["--trigger-uids", "Or('Sleep')"]
    FakeRuntime.help_printed = []

    assert run.RunCommand(prog="quarl run").main(argv) == "runtime result"
    (args, kwargs), = runtime.calls
    assert args == () and kwargs["argv"] is argv
    assert kwargs["configuration"] == {"components": {"job": {"class": "quarl.cli.commands.job.QuarlJob"}}}

    # the installed hook lets the harness add its options, then prints the class's help once
    hook = runtime.print_help
    assert hook is not FakeRuntime.print_help and hook.__qualname__ == "RunCommand.main.<locals>.print_help"
    assert hook() is None
    assert built == [{"parser": runtime.parser}]
    assert FakeRuntime.help_printed == [runtime]


def test_help_of_the_framework_runtime_lists_the_harness_options(monkeypatch, capsys):
    from kavex.jobwarden.runner import Runtime

    monkeypatch.setattr(run, "runtime", Runtime())
    assert run.RunCommand(prog="quarl run").main(["--help"]) == 0
    out = capsys.readouterr().out
    assert "--runinfo-dir" in out and "--trigger-uids" in out and "--verification-uids" in out
    assert out.count("usage:") == 1


EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, "examples")
FAILING_JOB = """\
import os

from kavex.jobwarden import run


def main(runtime):
    run(os.path.join({examples!r}, "job", "check_version.py"), runtime=runtime, device_name="R1",
        expected_os="Lumo", expected_version="9.9.9")
"""


def test_run_from_the_program_runs_the_example_job(quarl, program, tmp_path):
    job = os.path.join(EXAMPLES, "job", "version_job.py")
    testbed = ["--testbed-file", os.path.join(EXAMPLES, "testbed.yaml")]
    result = quarl("run", job, *testbed, "--runinfo-dir", str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    report = result.stdout.split("Task results of job ")[1]
    assert "  VersionCheck.............................................. passed\n" in report
    assert "    check_version........................................... passed\n" in report
    assert report.endswith("1 task(s): 1 passed\n")
    [run_directory] = (tmp_path / "runinfo").iterdir()
    assert run_directory.name.startswith("QuarlJob.")
    assert "R1 runs Lumo 17.6.3" in (run_directory / "job.log").read_text()
    assert result.stderr.count(MESSAGE) == 1

    (tmp_path / "failing_job.py").write_text(FAILING_JOB.format(examples=os.path.abspath(EXAMPLES)))
    for failed in (quarl("run", "failing_job.py", *testbed),
                   program("kavex", "run", "quarl", "failing_job.py", *testbed)):
        assert failed.returncode == 1
        assert "check_version: R1 runs version 17.6.3, expected 9.9.9" in failed.stdout
        assert "    check_version........................................... failed\n" in failed.stdout
    assert "Warning" not in failed.stderr  # no deprecation warning from the framework's program

    # The help and the errors name the command as the program that runs it was started.
    for result, prog in ((quarl("run", "--help"), "quarl run"), (program("kavex", "run", "quarl", "--help"),
                                                                  "kavex run quarl")):
        assert result.returncode == 0 and "--trigger-uids" in result.stdout and "--runinfo-dir" in result.stdout
        assert result.stdout.startswith(f"usage: {prog} [-h] [--runinfo-dir RUNINFO_DIR] JOB [options]\n")
        assert "JOB is a job file" in result.stdout
    result = program("kavex", "run", "quarl", "job.py", "--testbed-file")
    assert result.returncode == 2 and "kavex run quarl: error: argument --testbed-file" in result.stderr
    result = quarl("run", *testbed)
    assert result.returncode == 1 and "quarl run: error: no job file given: quarl run JOB" in result.stderr
    result = program("kavex", "run", "quarl", *testbed)
    assert result.returncode == 1 and "no job file given: kavex run quarl JOB" in result.stderr


VERSION_JOB = """\
import os

from kavex.jobwarden import run


def main(runtime):
    run(os.path.join({examples!r}, "job", "check_version.py"), runtime=runtime, device_name="R1",
        expected_os="Lumo", expected_version={version!r})
"""


def test_runs_started_in_the_same_second_each_get_a_folder_of_their_own(tmp_path, script_path):
    # Each second of the next minutes already has its run folder, as if a run had just started then: the two
    # runs below, started at once, meet a taken name whenever they start.
    runinfo, now = tmp_path / "runinfo", time.time()
    taken = {runinfo / time.strftime("QuarlJob.%Y%b%d_%H%M%S", time.localtime(now + second))
             for second in range(-2, 180)}
    for folder in taken:
        folder.mkdir(parents=True)
        (folder / "job.log").write_text("an earlier run\n")
    runs = []
    for name, version in (("passing", "17.6.3"), ("failing", "9.9.9")):
        job = tmp_path / ("%s_job.py" % name)
        job.write_text(VERSION_JOB.format(examples=os.path.abspath(EXAMPLES), version=version))
        runs.append(subprocess.Popen([script_path("quarl"), "run", str(job), "--testbed-file",
                                      os.path.join(EXAMPLES, "testbed.yaml"), "--runinfo-dir", str(tmp_path)],
                                     cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    outputs = [run.communicate(timeout=120)[0] for run in runs]
    assert [run.returncode for run in runs] == [0, 1], outputs

    made = sorted(set(runinfo.iterdir()) - taken)
    assert len(made) == 2 and all(re.fullmatch(r"QuarlJob\.\d{4}\w{3}\d\d_\d{6}-\d+", f.name) for f in made)
    logs = sorted((folder / "job.log").read_text() for folder in made)
    # Each log holds its own run's records, and only those.
    assert sorted(("passing_job.py" in log, "failing_job.py" in log, "expected 9.9.9" in log) for log in logs) == [
        (False, True, True), (True, False, False)]
    assert all((folder / "job.log").read_text() == "an earlier run\n" for folder in taken)


def test_a_job_that_raises_is_reported_with_its_exception_file_and_line(quarl, tmp_path):
    (tmp_path / "raising_job.py").write_text("def main(runtime):\n    expected = {}\n    expected['expectd']\n")
    result = quarl("run", "raising_job.py")
    assert result.returncode == 1
    [run_directory] = (tmp_path / "runinfo").iterdir()
    log = run_directory / "job.log"
    assert result.stderr.splitlines()[-1] == (
        "quarl run: error: job file 'raising_job.py', line 3: KeyError: 'expectd' (traceback in %s)" % log)
    logged = log.read_text()
    assert 'raising_job.py", line 3, in main\n' in logged and logged.endswith("\nKeyError: 'expectd'\n")


# Test cases added to the guide's harness test script, before its common cleanup.
ADDED_CASES = """
class LibraryExits(trialbook.Testcase):
    @trialbook.test
    def exits(self):
        import sys

        sys.exit(0)  # as a library that a test calls might


class Interrupted(trialbook.Testcase):
    @trialbook.test
    def interrupted(self):
        import os, signal

        if os.environ.get("TEST_SIGNAL"):
            signal.raise_signal(getattr(signal, os.environ["TEST_SIGNAL"]))


class FailsAfter(trialbook.Testcase):
    @trialbook.test
    def fails(self):
        self.failed("the test after them ran")


"""


def result_table(stdout):
    """The job's results: (depth, name, result) per line, then the count line."""
    lines = stdout.split("\nTask results")[1].splitlines()[1:]
    rows = [re.fullmatch(r"( *)(.+?)\.{2,} ?(\w[\w ]*)", line) for line in lines[:-1]]
    return [(len(row[1]) // 2, row[2], row[3]) for row in rows], lines[-1]


class GuideJob:
    """A run of the guide's harness job by `quarl run`, in a fresh folder holding a copy of the examples: `done`
    (the completed process), `rows` and `count` (its results table, when it printed one) and `logged` (its
    job.log)."""

    def __init__(self, done, folder):
        self.done = done
        self.rows, self.count = result_table(done.stdout) if "\nTask results" in done.stdout else ([], None)
        [log] = (folder / "runinfo").glob("*/job.log")
        self.logged = log.read_text()
        self.log = log

    def containers(self):
        return [(name, result) for depth, name, result in self.rows if depth == 1]


# A site hook that acts at chosen moments of a run, one after the other (TEST_STEPS: "moment=>action;..."): a
# moment is right after a log record whose text holds the given text is handled, "results table" as the runner
# makes its results table, "job.log closed" as it closes job.log, "job returned" as the runner hands the job's
# status back to the run command.  An action sends SIGINT or SIGTERM to the
# process, "hold"s it (standard output flushed) until the file "go" exists, marking "held", "await"s a signal that
# the test sends (standard output flushed), marking "awaiting" (the program's record of signals says when one
# came where it only records it), or points standard output at /dev/full ("disk full").
MOMENTS = """
import logging, os, signal, sys, time

STEPS = [step.split("=>") for step in os.environ.pop("TEST_STEPS", "").split(";") if step]


def act(moment):
    if not STEPS or STEPS[0][0] != moment:
        return
    action = STEPS.pop(0)[1]
    if action in ("SIGINT", "SIGTERM"):
        signal.raise_signal(getattr(signal, action))
    elif action == "hold":
        sys.stdout.flush()
        open("held", "w").close()
        for _ in range(6000):
            if os.path.exists("go"):
                break
            time.sleep(0.01)
    elif action == "await":
        from kavex.utils import termination

        arrivals = termination._arrivals
        sys.stdout.flush()
        open("awaiting", "w").close()
        for _ in range(6000):
            if termination._arrivals != arrivals:
                break
            time.sleep(0.01)
    elif action == "disk full":
        full = os.open("/dev/full", os.O_WRONLY)
        os.dup2(full, 1)
        os.close(full)


handle, close = logging.Logger.handle, logging.FileHandler.close


def handling(self, record):
    handle(self, record)
    if STEPS and STEPS[0][0] in record.getMessage():
        act(STEPS[0][0])
    runner = sys.modules.get("kavex.jobwarden.runner")
    if runner is not None and not hasattr(runner.Runtime.report, "hooked"):
        report = runner.Runtime.report

        def reporting(self):
            act("results table")
            return report(self)

        reporting.hooked = True
        runner.Runtime.report = reporting


def closing(self):
    if self.baseFilename.endswith("job.log"):
        act("job.log closed")
    close(self)


logging.Logger.handle, logging.FileHandler.close = handling, closing

if any(moment == "job returned" for moment, _ in STEPS):
    from kavex.jobwarden import runner

    run_job = runner.Runtime.main

    def returning(self, *args, **kwargs):
        status = run_job(self, *args, **kwargs)
        act("job returned")
        return status

    runner.Runtime.main = returning
"""


def lab_copy(folder, cases="", top="", main=None):
    """A copy of the examples in folder/lab, with the test case code `cases` added to the guide's harness test
    script before the common cleanup, the code `top` at the top of the script, and `main` (the body of the job's
    main, where RUN is the job's own call of the script) in place of the job's main.  Returns the command that
    runs the guide's harness job from `folder`."""
    shutil.copytree(EXAMPLES, folder / "lab")
    harness = folder / "lab" / "guide" / "harness"
    text = (harness / "lab_harness.py").read_text()
    text = top + text.replace("class CommonCleanup(", cases + "class CommonCleanup(", 1)
    (harness / "lab_harness.py").write_text(text)
    if main is not None:
        job = (harness / "job.py").read_text()
        head, call = job.split("def main(runtime):\n")
        body = textwrap.indent(textwrap.dedent(main).replace("RUN", textwrap.dedent(call).strip()), "    ")
        (harness / "job.py").write_text("import sys\n" + head + "def main(runtime):\n" + body + "\n")
    return ["run", "lab/guide/harness/job.py", "--testbed-file", "lab/testbed.yaml"]


def with_moments(folder, steps, environment):
    """`environment` with the site hook MOMENTS on the path, to take the steps `steps`."""
    (folder / "hook").mkdir()
    (folder / "hook" / "sitecustomize.py").write_text(MOMENTS)
    path = os.pathsep.join(filter(None, [str(folder / "hook"), environment.get("PYTHONPATH")]))
    return dict(environment, PYTHONPATH=path, TEST_STEPS=steps)


@pytest.fixture
def guide_job(tmp_path, script_path):
    """guide_job(cases="", top="", main=None, env=None, steps=None, runinfo_dir=None) -> GuideJob: the guide's
    harness job run on a copy of the examples (`lab_copy`), with the environment `env`, the site hook MOMENTS
    taking the steps `steps` and the --runinfo-dir `runinfo_dir` (a path relative to the run's folder)."""
    def run_job(cases="", top="", main=None, env=None, steps=None, runinfo_dir=None):
        command = lab_copy(tmp_path, cases, top, main)
        environment = dict(os.environ, **(env or {}))
        if steps is not None:
            environment = with_moments(tmp_path, steps, environment)
        if runinfo_dir is not None:
            command += ["--runinfo-dir", runinfo_dir]
        done = subprocess.run([script_path("quarl"), *command], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120, env=environment)
        return GuideJob(done, tmp_path / (runinfo_dir or ""))

    return run_job


def rows_from(job, row, count):
    """The `count` rows of the job's results table from the row `row` on."""
    start = job.rows.index(row)
    return job.rows[start:start + count]


def cleanup_ran(job):
    """Whether the harness's common cleanup ran whole: it removed the setup's configuration and disconnected."""
    rows = job.rows[job.rows.index((1, "common_cleanup", "passed")):]
    return (2, "configure", "passed") in rows and (2, "disconnect", "passed") in rows


@pytest.mark.parametrize("signal_name, status", [(None, 1), ("SIGINT", 130), ("SIGTERM", -15)])
def test_the_guide_harness_job_reports_what_ran_when_a_test_exits_or_is_interrupted(guide_job, signal_name, status):
    job = guide_job(ADDED_CASES, env={"TEST_SIGNAL": signal_name or ""})
    done, rows, count, logged = job.done, job.rows, job.count, job.logged
    assert done.returncode == status, done.stderr
    # The test that exits errors; the job goes on.
    assert (2, "exits", "errored") in rows and "exits: errored: SystemExit(0)" in logged
    containers = job.containers()
    assert cleanup_ran(job)
    if signal_name is None:
        assert containers[-4:] == [("LibraryExits", "errored"), ("Interrupted", "passed"), ("FailsAfter", "failed"),
                                   ("common_cleanup", "passed")]
        assert rows[0] == (0, "Task-1: lab_harness.py", "errored") and count == "1 task(s): 1 errored"
        return
    # The signal aborts its test; the tests after it are not run, the cleanup runs, and the signal ends the run.
    assert containers[-3:] == [("LibraryExits", "errored"), ("Interrupted", "aborted"), ("common_cleanup", "passed")]
    assert (2, "interrupted", "aborted") in rows and "the test after them ran" not in done.stdout
    assert rows[0] == (0, "Task-1: lab_harness.py", "aborted") and count == "1 task(s): 1 aborted"
    ending = {"SIGINT": "interrupted (Ctrl-C)", "SIGTERM": "terminated (SIGTERM)"}[signal_name]
    assert "interrupted: %s: the remaining sections are not run" % ending in logged
    assert logged.rstrip().endswith("the job was %s" % ending)
    if signal_name == "SIGINT":
        assert done.stderr.endswith("\nquarl run: interrupted\n")


def test_a_generated_trigger_whose_prerequisite_fails_does_not_act(quarl, tmp_path):
    """The trigger that create trigger writes checks its prerequisite in its setup and acts in its tests: a
    prerequisite the device does not meet blocks the action, the check after it and the undo; the verifications
    around the trigger still run."""
    assert quarl("create", "trigger", "--trigger-name", "TriggerShutNoShut", "--action", "shut",
                 "--undo-action", "no shut").returncode == 0
    trigger = tmp_path / "TriggerShutNoShut" / "trigger.py"
    code = trigger.read_text().replace("self.errored(", "self.passed(")  # the sections written
    trigger.write_text(code.replace("if not uut.is_connected():", "if uut.is_connected():"))  # not met
    (tmp_path / "my_script.py").write_text(TRIGGER_SCRIPT)  # the guide's way to run triggers
    ran = subprocess.run([sys.executable, "my_script.py", os.path.join(EXAMPLES, "testbed.yaml"),
                          "-trigger_datafile", "TriggerShutNoShut/trigger_datafile.yaml",
                          "-verification_datafile", VERIFICATIONS],
                         cwd=tmp_path, env=dict(os.environ, PYTHONPATH="TriggerShutNoShut"),
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines()[-8:] == [
        "Verify_Interface.R1_verify.1 passed", "TriggerShutNoShut.R1_verify_prerequisite.2 failed",
        "TriggerShutNoShut.R1_shut.3 blocked", "TriggerShutNoShut.R1_verify_shut.4 blocked",
        "TriggerShutNoShut.R1_no_shut.5 blocked", "TriggerShutNoShut.R1_verify_initial_state.6 blocked",
        "Verify_Interface.R1_verify.7 passed", "ShutNoShut failed"]
    assert ("TriggerShutNoShut.R1_shut.3: not run: the test case's setup section "
            "'TriggerShutNoShut.R1_verify_prerequisite.2' ended failed") in ran.stderr
    assert "is not written yet" not in ran.stderr


@pytest.mark.parametrize("raised", ["GeneratorExit()", "asyncio.CancelledError()", "Boom('out of patience')"])
def test_the_guide_harness_job_goes_on_after_a_test_raises_an_exception_that_is_no_error(guide_job, raised):
    """Any exception a test raises but an interruption is that test's error: the later tests run, the cleanup
    removes the setup's configuration, and the job ends 1."""
    job = guide_job(textwrap.dedent("""
        class Boom(BaseException):
            pass


        class RaisesBaseException(trialbook.Testcase):
            @trialbook.test
            def raises(self):
                import asyncio

                raise %s


        class RunsAfter(trialbook.Testcase):
            @trialbook.test
            def runs_after(self):
                pass


        """ % raised))
    assert job.done.returncode == 1, job.done.stderr
    assert job.containers()[-3:] == [("RaisesBaseException", "errored"), ("RunsAfter", "passed"),
                                     ("common_cleanup", "passed")]
    assert cleanup_ran(job) and job.count == "1 task(s): 1 errored"
    assert "Traceback" not in job.done.stderr  # the traceback is in job.log
    name = raised.split("(")[0].split(".")[-1]
    assert "    raise %s\n" % raised in job.logged
    assert "raises: errored: %s: a section that raises %s is an error of that section" % (
        raised.replace("asyncio.", ""), name) in job.logged


def test_the_guide_harness_job_blocks_the_tests_after_a_failed_test_case_setup(guide_job):
    """A test case whose own setup fails runs none of its tests (blocked) but its cleanup; a test case without a
    test section runs nothing and is errored; the test cases after them run."""
    job = guide_job(textwrap.dedent("""
        class PrerequisiteFails(trialbook.Testcase):
            @trialbook.setup
            def prerequisite(self):
                self.failed("R1 is not ready")

            @trialbook.test
            def act(self):
                print("act ran")

            @trialbook.test
            def check(self):
                print("check ran")

            @trialbook.cleanup
            def undo(self):
                print("undo ran")


        class NoTestMarked(trialbook.Testcase):
            @trialbook.setup
            def prepare(self):
                print("prepare ran")

            def forgotten(self):
                print("forgotten ran")


        class RunsAfter(trialbook.Testcase):
            @trialbook.test
            def runs_after(self):
                pass


        """))
    assert job.done.returncode == 1, job.done.stderr
    start = job.rows.index((1, "PrerequisiteFails", "failed"))
    assert job.rows[start:start + 7] == [
        (1, "PrerequisiteFails", "failed"), (2, "prerequisite", "failed"), (2, "act", "blocked"),
        (2, "check", "blocked"), (2, "undo", "passed"), (1, "NoTestMarked", "errored"), (1, "RunsAfter", "passed")]
    assert "act ran" not in job.done.stdout and "check ran" not in job.done.stdout
    assert "undo ran" in job.done.stdout and "prepare ran" not in job.done.stdout
    assert "act: not run: the test case's setup section 'prerequisite' ended failed" in job.logged
    assert "act: blocked" in job.logged
    assert ("NoTestMarked: errored: no method is marked as a test (@trialbook.test): none of its sections is run"
            in job.logged)
    assert cleanup_ran(job) and job.count == "1 task(s): 1 errored"


NO_TASK = "quarl run: error: job file 'lab/guide/harness/job.py' ran no task: its main(runtime) ran no test script"


@pytest.mark.parametrize("change", ["no test case", "main runs no task", "main exits before any task"])
def test_a_job_that_runs_nothing_is_not_passed(guide_job, change):
    if change == "no test case":  # the script's test case left out, as when it is in another file
        job = guide_job(top="import sys\n", cases="del OspfNeighbourRoute\n\n\n")
    else:
        job = guide_job(main="pass" if change == "main runs no task" else "sys.exit(0)\nRUN")
    assert job.done.returncode == 1, job.done.stderr
    if change == "no test case":
        assert job.containers() == [("common_setup", "passed"), ("common_cleanup", "passed")]
        assert job.rows[0] == (0, "Task-1: lab_harness.py", "errored") and job.count == "1 task(s): 1 errored"
        assert "lab_harness: errored: nothing was run: no test case ran a test section" in job.logged
        assert cleanup_ran(job)
        return
    # The table (of no task), then the error line.
    assert job.done.stdout.endswith("/lab/guide/harness/job.py\n0 task(s)\n")
    assert job.done.stderr.splitlines()[-1].startswith(NO_TASK)
    assert NO_TASK.split("error: ")[1] in job.logged


# The job's main: the script's run after one that fails, then an exit.
FAILED_THEN = "RUN\nrun(testscript='lab_harness.py', runtime=runtime, taskid='no mapping')\n"


@pytest.mark.parametrize("top, main, status, last_line", [
    # A test script that exits, or fails to import, as it loads: that script's error.
    ("import sys\n\nsys.exit(0)\n", None, 1,
     "error: job file 'lab/guide/harness/job.py', line 9: cannot load test script 'lab_harness.py', line 3: "
     "SystemExit: 0 (traceback in "),
    ("import lab_settings\n", None, 1,
     "error: job file 'lab/guide/harness/job.py', line 9: cannot load test script 'lab_harness.py', line 1: "
     "ModuleNotFoundError: No module named 'lab_settings' (traceback in "),
    # main exits: never below what the tasks earned; a code of its own is kept.
    ("", FAILED_THEN + "sys.exit(0)", 1, None),
    ("", FAILED_THEN + "sys.exit()", 1, None),
    ("", FAILED_THEN + "sys.exit(256)", 1, None),  # a status of 0 to the system
    ("", "RUN\nsys.exit(3)", 3, None),
    ("", FAILED_THEN + "sys.exit('stopped: the lab is booked')", 1, "stopped: the lab is booked"),
    # main raises another exception that is not an Exception: the job file's error.
    ("", "RUN\nimport asyncio\nraise asyncio.CancelledError()", 1,
     "error: job file 'lab/guide/harness/job.py', line 16: asyncio.exceptions.CancelledError (traceback in "),
], ids=["script exits", "script import fails", "exit 0 after a failed task", "exit None after a failed task",
        "exit 256 after a failed task", "exit 3", "exit with a text", "main raises CancelledError"])
def test_an_exit_or_exception_outside_the_sections_of_a_job(guide_job, top, main, status, last_line):
    job = guide_job(top=top, main=main)
    assert job.done.returncode == status, job.done.stderr
    lines = job.done.stderr.splitlines()
    if last_line is None:
        assert "error" not in job.done.stderr
    else:
        assert lines[-1].startswith(last_line.replace("error: ", "quarl run: error: ") if "error: " in last_line
                                    else last_line)
    if "cannot load test script" in (last_line or ""):
        assert "Task results" not in job.done.stdout  # no task ran: no table
        assert 'lab_harness.py", line' in job.logged  # the traceback runs into the script
    if main and "RUN" in main:  # the tasks that ran are reported, the failed one too
        assert job.rows[0] == (0, "Task-1: lab_harness.py", "passed")
        if "no mapping" in main:
            assert job.count == "2 task(s): 1 passed, 1 errored"


# The guide's job, interrupted at one moment: (TEST_STEPS of MOMENTS, or the job's main), whether the task's
# results stand (every section of it had run), and the sections and test cases left out.
SETUP_LEFT = ["check_config", "profile_interface", "profile_show ip route", "OspfNeighbourRoute"]
LAST_MOMENTS = {
    "in a section of the setup": ("Configuration Summary", False, SETUP_LEFT),
    "between two sections of the setup": ("connect: passed", False, ["configure"] + SETUP_LEFT),
    "right after common_cleanup: passed": ("common_cleanup: passed", True, []),
    "during disconnect": ("Disconnection Summary", False, []),
    "as the job starts": ("Quarl job in ", None, []),  # before any task: the (empty) results are printed
    "as the job's main starts": ("main starts", None, []),
    "as the job's main returns": ("main returns", True, []),
    "as the results are printed": ("results table", True, []),
    "as job.log is closed": ("job.log closed", True, []),
}


@pytest.mark.parametrize("moment, signum", [(moment, "SIGINT") for moment in LAST_MOMENTS] + [
    ("between two sections of the setup", "SIGTERM"), ("right after common_cleanup: passed", "SIGTERM"),
    ("as the results are printed", "SIGTERM")])
def test_a_first_signal_at_any_moment_of_a_job_follows_one_rule(guide_job, moment, signum):
    """Whatever the moment: the results are printed, job.log says so, every section left out is logged not run;
    the task is aborted unless every section of it had run (then its results stand, and job.log says that the
    signal came after its last section); the program ends as a signal ends it."""
    at, stand, left_out = LAST_MOMENTS[moment]
    signalling = "import signal\nsignal.raise_signal(signal.%s)" % signum
    if at == "main starts":
        job = guide_job(main=signalling + "\nRUN")
    elif at == "main returns":
        job = guide_job(main="RUN\n" + signalling)
    else:
        job = guide_job(steps="%s=>%s" % (at, signum))
    ending = {"SIGINT": "interrupted (Ctrl-C)", "SIGTERM": "terminated (SIGTERM)"}[signum]
    assert job.done.returncode == (130 if signum == "SIGINT" else -signal.SIGTERM), job.done.stderr
    if signum == "SIGINT":
        assert job.done.stderr.endswith("\nquarl run: interrupted\n")
    if stand is None:
        assert job.rows == [] and job.count == "0 task(s)"
        assert job.logged.splitlines()[-1].endswith("the job was %s" % ending)
        return
    assert job.rows[0] == (0, "Task-1: lab_harness.py", "passed" if stand else "aborted")
    assert job.count == "1 task(s): 1 %s" % ("passed" if stand else "aborted")
    last_line = job.logged.splitlines()[-1]
    assert job.logged.count(" the job was ") == 1
    if stand:
        assert all(result == "passed" for _, _, result in job.rows)
        assert last_line.endswith("the job was %s after the last section of Task-1: the results stand" % ending)
    else:
        assert last_line.endswith("the job was %s" % ending)
    assert re.findall(r": (.+): not run: %s" % re.escape(ending), job.logged) == left_out
    if moment != "during disconnect":
        assert cleanup_ran(job)
    else:
        assert job.rows[-2:] == [(2, "delete_plugin", "passed"), (2, "disconnect", "aborted")]


@pytest.mark.parametrize("first, second, last_line", [
    # A second signal during the cleanup that a first one started, as the harness removes the configuration:
    # job.log ends with the line of the ending at once.
    (("Configuration Summary", "SIGINT"), ("Configure each device with the configuration provided", "SIGINT"),
     "the job was interrupted (Ctrl-C) and ended at once"),
    (("Configuration Summary", "SIGINT"), ("Configure each device with the configuration provided", "SIGTERM"),
     "the job was terminated (SIGTERM) and ended at once"),
    # One while the results are printed, once job.log says how the job ended: it adds nothing.
    (("common_cleanup: passed", "SIGINT"), ("results table", "SIGTERM"),
     "the job was interrupted (Ctrl-C) after the last section of Task-1: the results stand"),
])
def test_a_second_signal_during_a_job_ends_it_at_once_and_job_log_says_so(tmp_path, script_path, first, second,
                                                                         last_line):
    """The two signals come from outside, each once the job has reached its moment."""
    command = lab_copy(tmp_path)
    environment = with_moments(tmp_path, "%s=>await;%s=>await" % (first[0], second[0]), dict(os.environ))
    awaiting = tmp_path / "awaiting"
    with open(tmp_path / "stdout", "w") as out, open(tmp_path / "stderr", "w") as errors:
        process = subprocess.Popen([script_path("quarl"), *command], cwd=tmp_path, stdout=out, stderr=errors,
                                   env=environment)
    try:
        for _, signum in (first, second):
            deadline = time.monotonic() + 60
            while not awaiting.exists() and process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            assert awaiting.exists(), "the job did not reach the moment of %s" % signum
            awaiting.unlink()
            process.send_signal(getattr(signal, signum))
        status = process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    errors = (tmp_path / "stderr").read_text()
    assert status == (-signal.SIGTERM if "SIGTERM" in (first[1], second[1]) else 130), errors
    assert "Traceback" not in errors
    [log] = (tmp_path / "runinfo").glob("*/job.log")
    logged = log.read_text()
    assert logged.count(" the job was ") == 1
    assert re.fullmatch(r"\S+ \S+ ERROR kavex\.jobwarden\.runner: " + re.escape(last_line), logged.splitlines()[-1])


def started_on_a_pipe(folder, script_path, steps, cases=""):
    """The guide's harness job (with the test cases `cases` added) started in `folder` (`lab_copy`), the site hook
    MOMENTS taking the steps `steps`, with its standard output a pipe, buffered as a user's is, and its standard
    error the file "stderr": (the process, the pipe's read end, its write end)."""
    command = lab_copy(folder, cases)
    environment = with_moments(folder, steps, {name: value for name, value in os.environ.items()
                                               if name != "PYTHONUNBUFFERED"})
    reading, writing = os.pipe()
    with open(folder / "stderr", "w") as errors:
        process = subprocess.Popen([script_path("quarl"), *command], cwd=folder, stdout=writing, stderr=errors,
                                   env=environment, start_new_session=True)
    return process, reading, writing


# The number of the system call write, on the machines the tests run on.
WRITE_CALL = {"x86_64": 1, "aarch64": 64}


def waits_in_write(pid, descriptor):
    """Whether the process `pid` waits in a write to its descriptor `descriptor`."""
    try:
        with open("/proc/%d/syscall" % pid) as call:
            number, *arguments = call.read().split()
    except OSError:  # it has ended
        return False
    return number == str(WRITE_CALL[platform.machine()]) and arguments[:1] == [hex(descriptor)]


def test_after_one_signal_a_reader_that_stopped_reading_holds_the_job_until_it_reads_on(tmp_path, script_path):
    """A pager waiting for a key: once a Ctrl-C has aborted the running section, the cleanup's output waits for
    the reader, the job with it; once it reads on, it gets every line and the results, and the cleanup ran
    whole."""
    if platform.machine() not in WRITE_CALL:
        pytest.skip("the number of the write system call on %s is not known here" % platform.machine())
    process, reading, writing = started_on_a_pipe(tmp_path, script_path, "Configuration Summary=>await")
    try:
        with open(reading, errors="replace") as reader:
            deadline = time.monotonic() + 60
            while not (tmp_path / "awaiting").exists() and process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            fill(writing)  # what the job prints from now on waits for the reader
            os.close(writing)
            process.send_signal(signal.SIGINT)
            while not waits_in_write(process.pid, 1) and process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            assert waits_in_write(process.pid, 1), "the job did not wait for its reader"
            output = reader.read()
        assert process.wait(timeout=60) == 130
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    job = GuideJob(subprocess.CompletedProcess(process.args, 130, output.lstrip("."),
                                               (tmp_path / "stderr").read_text()), tmp_path)
    assert job.done.stderr.endswith("\nquarl run: interrupted\n")
    assert "configure: aborted" in job.done.stdout and cleanup_ran(job)
    assert job.count == "1 task(s): 1 aborted"


# How the signal SIGNAL comes once the job has run and its log is closed, as the program ends: as the runner
# hands the job's status back (MOMENTS), or by code added after the job's own call of its script: an exit hook,
# a thread the job left running while the program waits for it, or an object that the interpreter destroys as it
# finishes, where no Python signal handler runs any more.
AFTER_THE_JOB = {
    "as the run command returns": "job returned=>SIGNAL",
    "as the program runs its exit hooks": """
        import atexit, signal
        atexit.register(signal.raise_signal, signal.SIGNAL)
    """,
    "while the program waits for a thread": """
        import os, signal, threading, time
        threading.Thread(target=lambda: (time.sleep(0.3), os.kill(os.getpid(), signal.SIGNAL))).start()
    """,
    "as the interpreter finishes": """
        import os, signal, sys

        class SignalsWhenDestroyed:
            def __del__(self, kill=os.kill, pid=os.getpid(), signum=signal.SIGNAL):
                kill(pid, signum)

        sys.modules["signals_when_destroyed"] = SignalsWhenDestroyed()
    """,
}


@pytest.mark.parametrize("moment, signum", [(moment, name) for moment in AFTER_THE_JOB
                                            for name in ("SIGINT", "SIGTERM")])
def test_a_signal_that_ends_the_program_after_the_job_is_added_to_its_log(guide_job, moment, signum):
    """Once the job's log is closed, a signal still ends the program as a signal does, and the log says so: the
    results stand, as the printed table and the log's own lines say."""
    how = AFTER_THE_JOB[moment].replace("SIGNAL", signum)
    job = guide_job(steps=how) if "=>" in how else guide_job(main="RUN\n" + textwrap.dedent(how))
    assert_added_after_the_job(job, signum)


# The job's main, once its script has run: it makes a log at the place that the run's own job.log has relative to
# the folder "elsewhere" (as another run there may have), and moves there.
MOVES_ELSEWHERE = """
import os
other = os.path.join("elsewhere", "out", "runinfo", os.path.basename(runtime.directory))
os.makedirs(other)
with open(os.path.join(other, "job.log"), "w") as log:
    log.write("another run's log\\n")
os.chdir("elsewhere")
"""


@pytest.mark.parametrize("moment, signum", [
    ("as job.log is closed", "SIGINT"),  # the job runner adds the line
    ("as the run command returns", "SIGTERM"),  # the program's handler
    ("as the interpreter finishes", "SIGINT"),  # the handlers of the interpreter's teardown
    ("as the interpreter finishes", "SIGTERM"),
])
def test_a_signal_after_a_job_that_changed_its_working_folder_is_added_to_the_run_s_own_log(guide_job, tmp_path,
                                                                                          moment, signum):
    """With a relative --runinfo-dir, the line goes to the run's own job.log, however the job moved: no file at the
    relative place (another run's log) is touched."""
    how = dict(AFTER_THE_JOB, **{"as job.log is closed": "job.log closed=>SIGNAL"})[moment].replace("SIGNAL", signum)
    main = "RUN\n" + MOVES_ELSEWHERE + ("" if "=>" in how else textwrap.dedent(how))
    job = guide_job(main=main, steps=how if "=>" in how else None, runinfo_dir="out")
    assert_added_after_the_job(job, signum)
    [other] = (tmp_path / "elsewhere" / "out" / "runinfo").glob("*/job.log")
    assert other.read_text() == "another run's log\n"


def assert_added_after_the_job(job, signum):
    """The signal `signum` ended the program once `job` had run whole, and its log says so."""
    ending = {"SIGINT": "interrupted (Ctrl-C)", "SIGTERM": "terminated (SIGTERM)"}[signum]
    assert job.done.returncode == (130 if signum == "SIGINT" else -signal.SIGTERM), job.done.stderr
    if signum == "SIGINT":
        assert job.done.stderr.endswith("\nquarl run: interrupted\n")
    assert job.count == "1 task(s): 1 passed"
    assert job.logged.count(" the job was ") == 1
    lines = job.logged.splitlines()
    assert lines[-2].endswith("common_cleanup: passed")
    assert re.fullmatch(r"\S+ \S+ ERROR kavex\.jobwarden\.runner: the job was %s after the last section of Task-1: "
                        r"the results stand" % re.escape(ending), lines[-1])


def run_with_reader(tmp_path, script_path, steps, output, cases=""):
    """The guide's harness job (with the test cases `cases` added) run by `quarl run` with its standard output a
    pipe whose reader, with "reader gone", reads some lines once the job is held (MOMENTS `steps`, one of them
    "hold") and leaves; with "disk full" (a step of `steps` points it at /dev/full) it reads everything.
    Returns (status, lines read, standard error, job.log)."""
    process, reading, writing = started_on_a_pipe(tmp_path, script_path, steps, cases)
    os.close(writing)
    try:
        with open(reading) as reader:
            if output == "reader gone":  # reads some lines, then leaves
                deadline = time.monotonic() + 60
                while not (tmp_path / "held").exists() and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                lines = [reader.readline() for _ in range(20)]
                assert lines[0].startswith("Quarl job in ")
            else:
                lines = reader.readlines()
        (tmp_path / "go").touch()
        status = process.wait(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    errors = (tmp_path / "stderr").read_text()
    assert "Traceback" not in errors and "Logging error" not in errors
    [log] = (tmp_path / "runinfo").glob("*/job.log")
    return status, lines, errors, log.read_text()


@pytest.mark.parametrize("output, then, status", [
    ("reader gone", None, 141),
    ("disk full", None, 1),
    # A Ctrl-C during the cleanup then ends the program at once.
    ("reader gone", "SIGINT", 130),
])
def test_the_guide_harness_job_cleans_up_when_its_standard_output_goes_away(tmp_path, script_path, output, then,
                                                                         status):
    """A reader that leaves (`| head`, a pager quit), or a disk that fills, while the setup configures: the
    section is aborted, the rest is not run, the common cleanup removes the configuration and disconnects with
    its screen output dropped, and job.log says why."""
    steps = "Configuration Summary=>%s" % ("hold" if output == "reader gone" else "disk full")
    if then:
        steps += ";Configure each device with the configuration provided=>%s" % then  # the cleanup's configure
    ended, lines, errors, logged = run_with_reader(tmp_path, script_path, steps, output)
    assert ended == status
    cause = ("standard output was closed" if output == "reader gone"
             else "cannot write to standard output: [Errno 28] No space left on device")
    # The record that met the output gone is in job.log, and ended the section.
    assert re.search(r"\| Configuration Summary +\|\n.* quarl\.utils\.summary: \+=+\+\n.* configure: aborted\n", logged)
    assert "configure: stopped (%s): the remaining sections are not run; the common cleanup runs" % cause in logged
    for name in SETUP_LEFT:
        assert "%s: not run: stopped (%s)\n" % (name, cause) in logged
    cleanup = logged.split("OspfNeighbourRoute: not run", 1)[1]
    if then:  # ended at once, before the cleanup's configure: the line of that ending
        assert errors.endswith("\nquarl run: interrupted\n")
        assert "ospf_remove.j2" not in cleanup and "disconnect: passed" not in cleanup
        assert cleanup.count("the job was") == 1
        assert logged.splitlines()[-1].endswith("the job was interrupted (Ctrl-C) and ended at once")
        return
    assert "ospf_remove.j2" in cleanup and "configure: passed" in cleanup and "disconnect: passed" in cleanup
    assert logged.splitlines()[-1].endswith("the job was stopped (%s)" % cause)
    if status == 141:
        assert errors.count("\n") == errors.count("DeprecationWarning")  # nothing but the warnings
    else:
        assert errors.splitlines()[-1] == "quarl run: error: " + cause
        assert lines[0].startswith("Quarl job in ")  # what was written before the disk filled


# A test case whose cleanup section writes to the screen, a line of the log that marks it, and more.
UNDOES = """
class UndoesItsChange(trialbook.Testcase):
    @trialbook.test
    def change(self):
        pass

    @trialbook.cleanup
    def undo(self):
        log = logging.getLogger("lab")
        log.info("undoing the change")
        print("undo: " + "x" * 100000)  # more than a pipe holds: it meets the output gone
        log.info("the change is undone")


class AfterTheUndo(trialbook.Testcase):
    @trialbook.test
    def after_the_undo(self):
        pass


"""


@pytest.mark.parametrize("cleanup, output, status", [
    ("common", "reader gone", 141), ("common", "disk full", 1), ("test case", "reader gone", 141),
])
def test_a_cleanup_section_runs_on_when_standard_output_goes_away_as_it_runs(tmp_path, script_path, cleanup,
                                                                            output, status):
    """`quarl run ... | head -177`, or a pager quit, while a cleanup section runs: what it writes to the screen is
    dropped and it runs on, so the configuration is removed and the devices are disconnected; the test cases
    after it are not run, and job.log says why."""
    at = "Check Post configuration Summary" if cleanup == "common" else "undoing the change"
    steps = "%s=>%s" % (at, "hold" if output == "reader gone" else "disk full")
    ended, _, errors, logged = run_with_reader(tmp_path, script_path, steps, output,
                                               "import logging\n" + UNDOES if cleanup == "test case" else "")
    assert ended == status, errors
    cause = ("standard output was closed" if output == "reader gone"
             else "cannot write to standard output: [Errno 28] No space left on device")
    if cleanup == "test case":
        assert re.search(r"undo: passed\n.*UndoesItsChange: passed\n", logged)
        assert "the change is undone" in logged
        assert "AfterTheUndo: stopped (%s) before it started" % cause in logged
        assert "after_the_undo: passed" not in logged
    assert "aborted" not in logged
    cleanup_part = logged.split("Check Post configuration Summary", 1)[1]
    for section in ("check_post_config", "configure", "delete_plugin", "disconnect", "common_cleanup"):
        assert "kavex.trialbook: %s: passed\n" % section in cleanup_part
    assert "ospf_remove.j2" in cleanup_part
    assert logged.splitlines()[-1].endswith("the job was stopped (%s)" % cause)


# The tests of a test case added to the guide's script whose setup does not pass: what runs prints its name.
HELD_BACK = """
    @trialbook.test
    def act(self):
        print("act ran")

    @trialbook.cleanup
    def undo(self):
        print("undo ran")
"""

# Test cases whose results once showed passed for a check that failed or never ran.
RESULTS_THAT_STAND = """
import logging


class GuardedCheck(trialbook.Testcase):
    @trialbook.test
    def route_checked(self):
        try:
            self.failed("R1 has no route to 10.9.9.9/32")
        except Exception as error:
            logging.getLogger("lab").warning("could not check the route: %s", error)


class GuardedPrerequisite(trialbook.Testcase):
    @trialbook.setup
    def prerequisite(self):
        try:
            self.failed("R2 is not ready")
        except:
            pass
""" + HELD_BACK + """

class NotPlainFunctions(trialbook.Testcase):
    @trialbook.test
    def waits(self):
        yield

    @trialbook.test
    async def awaits(self):
        pass


class MisspeltGoto(trialbook.Testcase):
    @trialbook.test
    def jump(self):
        self.passed("nothing more to check", goto=["common_cleanpu"])

    @trialbook.test
    def after_the_jump(self):
        pass


class LeavesEarly(trialbook.Testcase):
    @trialbook.setup
    def configure_more(self):
        print("extra configuration applied")

    @trialbook.test
    def leave(self):
        self.passed("enough", goto="common_cleanup")

    @trialbook.test
    def skipped_by_the_goto(self):
        print("skipped_by_the_goto ran")

    @trialbook.cleanup
    def remove_more(self):
        print("extra configuration removed")


"""


def test_the_guide_harness_job_keeps_the_results_of_checks_that_failed_or_never_ran(guide_job):
    """A failed() call inside `except Exception` or a bare except, a test written with a yield or as async def, a
    goto that names nothing: none passes, and the run goes on to the common cleanup; a goto out of a test case
    runs its cleanup section first."""
    job = guide_job(RESULTS_THAT_STAND)
    assert job.done.returncode == 1, job.done.stderr
    start = job.rows.index((1, "GuardedCheck", "failed"))
    assert job.rows[start:start + 17] == [
        (1, "GuardedCheck", "failed"), (2, "route_checked", "failed"),
        (1, "GuardedPrerequisite", "failed"), (2, "prerequisite", "failed"), (2, "act", "blocked"),
        (2, "undo", "passed"),
        (1, "NotPlainFunctions", "errored"), (2, "waits", "errored"), (2, "awaits", "errored"),
        (1, "MisspeltGoto", "errored"), (2, "jump", "errored"), (2, "after_the_jump", "passed"),
        (1, "LeavesEarly", "passed"), (2, "configure_more", "passed"), (2, "leave", "passed"),
        (2, "remove_more", "passed"), (1, "common_cleanup", "passed")]
    assert cleanup_ran(job) and job.count == "1 task(s): 1 errored"
    printed = job.done.stdout
    assert "act ran" not in printed and "skipped_by_the_goto ran" not in printed
    assert "undo ran" in printed and "extra configuration removed" in printed
    assert "could not check the route" not in job.logged  # the call passed the guard: the test ended there
    for line in ["route_checked: R1 has no route to 10.9.9.9/32",
                 "act: not run: the test case's setup section 'prerequisite' ended failed",
                 "waits: errored: its body was not run: it is a generator function (it holds a yield)",
                 "awaits: errored: its body was not run: it is a coroutine function (async def)",
                 "jump: errored: goto names 'common_cleanpu', which is no section or test case ahead in the run: "
                 "did you mean 'common_cleanup'?",
                 "skipped_by_the_goto: not run, going on with common_cleanup"]:
        assert line in job.logged
    assert "never awaited" not in job.done.stderr and "Traceback" not in job.done.stderr


def test_standard_output_that_fails_in_the_engine_s_own_bookkeeping_stops_the_job(guide_job):
    """The disk fills as a test ends, which writes nothing more: the engine meets it as it logs the result, and
    the job does not go on as if nothing happened; the later tests are not run, the cleanup runs, the job ends 1."""
    job = guide_job(textwrap.dedent("""
        class Quiet(trialbook.Testcase):
            @trialbook.test
            def first(self):
                import os

                full = os.open("/dev/full", os.O_WRONLY)
                os.dup2(full, 1)
                os.close(full)

            @trialbook.test
            def second(self):
                pass


        """))
    cause = "cannot write to standard output: [Errno 28] No space left on device"
    assert job.done.returncode == 1, job.done.stderr
    assert job.done.stderr.splitlines()[-1] == "quarl run: error: " + cause
    assert "second: stopped (%s) before it started" % cause in job.logged
    assert "second: passed" not in job.logged
    assert re.search(r"configure: passed\n(.*\n)*.* disconnect: passed\n.* common_cleanup: passed\n",
                     job.logged.split("Quiet: aborted", 1)[1])


# Checks that a test makes in parallel, through a helper that swallows whatever goes wrong.
IN_PARALLEL = """
from kavex.async_ import pcall


def release_on(device, case):
    shown = device.execute("show version")
    try:
        if "18.1" not in shown:
            case.failed("%s does not run release 18.1" % device.name)
    except:  # a helper library that goes on whatever happens
        pass
    return len(shown)


class ReleaseInParallel(trialbook.Testcase):
    @trialbook.test
    def release(self, testbed):
        shown = pcall(release_on, ckwargs={"case": self}, device=[testbed.devices["R1"], testbed.devices["R2"]])
        print("versions shown: %d" % len(shown))


class PrerequisiteInParallel(trialbook.Testcase):
    @trialbook.setup
    def prerequisite(self, testbed):
        pcall(release_on, ckwargs={"case": self}, device=[testbed.devices["R2"]])
""" + HELD_BACK + """

"""


def test_a_result_call_made_in_a_pcall_worker_counts_whatever_caught_it_there(guide_job):
    job = guide_job(IN_PARALLEL)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "ReleaseInParallel", "failed"), 6) == [
        (1, "ReleaseInParallel", "failed"), (2, "release", "failed"),
        (1, "PrerequisiteInParallel", "failed"), (2, "prerequisite", "failed"), (2, "act", "blocked"),
        (2, "undo", "passed")]
    assert "versions shown: 2" in job.done.stdout and "act ran" not in job.done.stdout
    assert "undo ran" in job.done.stdout and cleanup_ran(job)
    for line in ("release: R1 does not run release 18.1", "release: R2 does not run release 18.1",
                 "prerequisite: R2 does not run release 18.1"):
        assert job.logged.count(line) == 1, line


# Steps that a check opens in parallel, in the shapes test code gives them, and a result call on a step that ended.
STEPS_IN_PARALLEL = """
from kavex.async_ import pcall


def release_on(device, step=None, steps=None):
    name = "%s runs release 17.6" % device.name
    with steps.start(name, continue_=True) if steps is not None else step.start(name) as check:
        if "Version 17.6" not in device.execute("show version"):
            check.failed("%s does not run release 17.6" % device.name)


def release_quietly(device, step):
    try:
        release_on(device, step=step)
    except:  # a helper library that goes on whatever happens
        pass


class ReleaseUnderAStep(trialbook.Testcase):
    @trialbook.test
    def under_a_step(self, testbed, steps):
        with steps.start("check the releases", continue_=True) as step:
            pcall(release_on, ckwargs={"step": step}, device=[testbed.devices["R1"], testbed.devices["R2"]])
        print("under_a_step went on")


class ReleaseOnTheSteps(trialbook.Testcase):
    @trialbook.test
    def on_the_steps(self, testbed, steps):
        pcall(release_on, ckwargs={"steps": steps}, device=[testbed.devices["R1"], testbed.devices["R2"]])


class ReleaseQuietly(trialbook.Testcase):
    @trialbook.test
    def quietly(self, testbed, steps):
        with steps.start("check the releases", continue_=True) as step:
            pcall(release_quietly, ckwargs={"step": step}, device=[testbed.devices["R1"], testbed.devices["R2"]])


class LateResultCall(trialbook.Testcase):
    @trialbook.test
    def late(self, testbed, steps):
        with steps.start("collect the routes") as collect:
            routes = testbed.devices["uut"].parse("show ip route")["routes"]
        with steps.start("check the routes", continue_=True):
            if "10.9.9.9/32" not in routes:
                collect.failed("R1 has no route to 10.9.9.9/32")


"""


def test_a_step_opened_in_a_pcall_worker_counts_in_the_caller_and_a_late_result_call_never_passes(guide_job):
    """R2's failing step fails the test whatever caught its signal in the worker, each step numbered in the caller
    where it stands; a result call on a step that has ended errs the step it is made in."""
    job = guide_job(STEPS_IN_PARALLEL)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "ReleaseUnderAStep", "failed"), 9) == [
        (1, "ReleaseUnderAStep", "failed"), (2, "under_a_step", "failed"),
        (1, "ReleaseOnTheSteps", "failed"), (2, "on_the_steps", "failed"),
        (1, "ReleaseQuietly", "failed"), (2, "quietly", "failed"),
        (1, "LateResultCall", "errored"), (2, "late", "errored"), (1, "common_cleanup", "passed")]
    assert "under_a_step went on" in job.done.stdout and cleanup_ran(job)
    for line in ("STEP 1.2: R2 runs release 17.6: failed (opened in a parallel call, which logged it as step 1.1)",
                 "STEP 1: check the releases: failed",
                 "STEP 2: R2 runs release 17.6: failed (opened in a parallel call, which logged it as step 1)",
                 "STEP 2: check the routes: errored (a result call on step 1 (collect the routes) after it ended "
                 "(failed: R1 has no route to 10.9.9.9/32): a step takes result calls only while it is open)"):
        assert line in job.logged, line
    assert job.logged.count("R2 does not run release 17.6") == 3  # each logged once, in its worker
    assert "R1 does not run" not in job.logged


# Result calls whose arguments run code of their own that raises.
FAULTY_ARGUMENTS = """
class Touchy(str):
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = str.__hash__


def names():
    yield "common_cleanup"
    raise ValueError("no more names")


class GotoThatRaises(trialbook.Testcase):
    @trialbook.test
    def jump(self):
        try:
            self.failed("R1 has no route", goto=names())
        except Exception as error:
            print("caught %s" % error)


class NameThatRaises(trialbook.Testcase):
    @trialbook.test
    def jump(self):
        self.passed("nothing more to check", goto=[Touchy("common_cleanpu")])


"""


def test_a_result_call_whose_arguments_raise_errs_its_test_and_the_common_cleanup_runs(guide_job):
    job = guide_job(FAULTY_ARGUMENTS)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "GotoThatRaises", "errored"), 5) == [
        (1, "GotoThatRaises", "errored"), (2, "jump", "errored"), (1, "NameThatRaises", "errored"),
        (2, "jump", "errored"), (1, "common_cleanup", "passed")]
    assert cleanup_ran(job) and "caught" not in job.done.stdout and "error:" not in job.done.stderr
    for line in ["jump: errored: the goto of its result call cannot be read: ValueError: no more names",
                 "jump: errored: goto names 'common_cleanpu', which is no section or test case ahead in the run: did "
                 "you mean 'common_cleanup'?"]:
        assert line in job.logged


# Tests marked in the shapes that test code takes: static and class methods, partials, lambdas.
IN_DESCRIPTORS = """
import functools


def route_to(prefix, testbed):
    routes = testbed.devices["uut"].parse("show ip route")["routes"]
    assert prefix in routes, "R1 has no route to %s" % prefix


class Descriptors(trialbook.Testcase):
    @staticmethod
    @trialbook.test
    def static_check(testbed):
        print("static_check ran on %s" % testbed.devices["uut"].name)

    @classmethod
    @trialbook.test
    def class_check(cls):
        print("class_check ran in %s" % cls.__name__)

    loopback_route = trialbook.test(functools.partial(route_to, "10.255.0.2/32"))
    missing_route = trialbook.test(functools.partial(route_to, "10.9.9.9/32"))
    first_lambda = trialbook.test(lambda self: print("first lambda ran"))
    second_lambda = trialbook.test(lambda self: print("second lambda ran"))


class OnlyStatic(trialbook.Testcase):
    @staticmethod
    @trialbook.test
    def alone():
        print("alone ran")


def timed(function):  # a decorator that copies nothing of the function it wraps
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    return wrapper


class Timed(trialbook.Testcase):
    @trialbook.test
    def plain_check(self):
        print("plain_check ran")

    @timed
    @trialbook.test
    def timed_check(self):
        print("timed_check ran")


"""


def test_tests_marked_in_any_descriptor_run_with_rows_named_by_their_attributes(guide_job):
    job = guide_job(IN_DESCRIPTORS)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "Descriptors", "errored"), 13) == [
        (1, "Descriptors", "errored"), (2, "static_check", "passed"), (2, "class_check", "passed"),
        (2, "loopback_route", "passed"), (2, "missing_route", "errored"), (2, "first_lambda", "passed"),
        (2, "second_lambda", "passed"), (1, "OnlyStatic", "passed"), (2, "alone", "passed"),
        (1, "Timed", "errored"), (2, "plain_check", "passed"), (2, "timed_check", "errored"),
        (1, "common_cleanup", "passed")]
    for line in ("static_check ran on R1", "class_check ran in Descriptors", "first lambda ran",
                 "second lambda ran", "alone ran", "plain_check ran"):
        assert line in job.done.stdout
    assert "timed_check ran" not in job.done.stdout
    assert "AssertionError: R1 has no route to 10.9.9.9/32" in job.logged
    assert ("timed_check: errored: its decorator dropped the mark @trialbook.test of the function it wraps "
            "(timed_check): it is not run; a decorator that copies the function's attributes (functools.wraps) "
            "keeps the mark" in job.logged)


# Tests behind decorators that keep the function where their wrapper's own closure cell does not hold it, and the same
# decorators over a test that runs all the same; and what is marked and no section: a hidden test that a subclass
# overrides unmarked, one marked as a test runs.  A class made twice by one factory errs in each.
HIDDEN_CHECKS = ["%s_check" % decorator.lower() for decorator in DROPPING]
DROPPED_MARKS = DROPPING_DECORATORS + """

class DroppedMarks(trialbook.Testcase):
    @trialbook.test
    def plain_check(self):
        print("plain_check ran")
""" + "".join("""
    @%s
    @trialbook.test
    def %s(self):
        print("%s ran")
""" % (decorator, name, name) for decorator, name in zip(DROPPING, HIDDEN_CHECKS)) + """

class RunAllTheSame(trialbook.Testcase):
    @trialbook.test
    def check(self):
        print("check ran")
""" + "".join("""
    also_%s = %s(check)
""" % (name, decorator) for decorator, name in zip(DROPPING, HIDDEN_CHECKS)) + """

class WithHiddenRoutes:
    @trialbook.test
    def inherited_check(self):
        print("inherited_check ran")

    @defaulted
    @trialbook.test
    def routes_check(self):
        print("routes_check ran")


class OverridesRoutes(WithHiddenRoutes, trialbook.Testcase):
    def routes_check(self):
        print("helper routes_check ran")


def made_for(device):
    class PerDevice(trialbook.Testcase):
        uid = device + "_ping"

        @trialbook.test
        def ping(self):
            print("ping ran on " + device)

        @defaulted
        @trialbook.test
        def hidden_ping(self):
            print("hidden_ping ran on " + device)

    return PerDevice


R1Ping = made_for("R1")
R2Ping = made_for("R2")


class MarksAsItRuns(trialbook.Testcase):
    @trialbook.test
    def makes(self):
        self.made = defaulted(trialbook.test(lambda self: print("made ran")))
        print("makes ran")


"""


def test_tests_that_their_decorators_keep_wherever_they_keep_them_are_errored_each_alone(guide_job):
    job = guide_job(DROPPED_MARKS)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "DroppedMarks", "errored"), len(HIDDEN_CHECKS) + 15) == [
        (1, "DroppedMarks", "errored"), (2, "plain_check", "passed")] + [
        (2, name, "errored") for name in HIDDEN_CHECKS] + [
        (1, "RunAllTheSame", "passed"), (2, "check", "passed"), (1, "OverridesRoutes", "passed"),
        (2, "inherited_check", "passed"), (1, "R1_ping", "errored"), (2, "ping", "passed"),
        (2, "hidden_ping", "errored"), (1, "R2_ping", "errored"), (2, "ping", "passed"),
        (2, "hidden_ping", "errored"), (1, "MarksAsItRuns", "passed"), (2, "makes", "passed"),
        (1, "common_cleanup", "passed")]
    ran = [line for line in job.done.stdout.splitlines() if line.endswith(" ran") or " ran on " in line]
    assert ran == ["plain_check ran", "check ran", "inherited_check ran", "ping ran on R1", "ping ran on R2",
                   "makes ran"]
    for name in HIDDEN_CHECKS + ["hidden_ping"]:
        assert dropped(name) in job.logged


# A test case whose setup a decorator keeps in a default argument, beside a test that passes.
SETUP_IN_DEFAULT = DROPPING_DECORATORS + """

class SetupInDefault(trialbook.Testcase):
    @defaulted
    @trialbook.setup
    def prepare(self):
        raise RuntimeError("R1 is not ready")

    @trialbook.test
    def act(self):
        print("act ran")


"""


def test_a_setup_that_its_decorator_keeps_in_a_default_argument_holds_its_test_back_and_fails_the_job(guide_job):
    job = guide_job(SETUP_IN_DEFAULT)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "SetupInDefault", "errored"), 4) == [
        (1, "SetupInDefault", "errored"), (2, "prepare", "errored"), (2, "act", "blocked"),
        (1, "common_cleanup", "passed")]
    assert "act ran" not in job.done.stdout
    assert dropped("prepare", "setup") in job.logged


# A test case that a class attribute names, with a test of that name, and a test that returns a generator.
OWN_UID = """
class JumpsToRoutes(trialbook.Testcase):
    @trialbook.test
    def jump(self):
        self.passed("on to the routes", goto=["routes"])


class SkippedOver(trialbook.Testcase):
    @trialbook.test
    def skipped_over(self):
        print("skipped_over ran")


class RouteCheck(trialbook.Testcase):
    uid = "routes"

    @trialbook.test
    def routes(self):
        print("routes ran")

    @trialbook.test
    def hands_back(self):
        return (device for device in ["R1", "R2"])


"""


def test_a_test_case_named_by_its_uid_attribute_is_gone_to_and_shown_by_it(guide_job):
    job = guide_job(OWN_UID)
    assert job.done.returncode == 1, job.done.stderr
    assert rows_from(job, (1, "JumpsToRoutes", "passed"), 6) == [
        (1, "JumpsToRoutes", "passed"), (2, "jump", "passed"), (1, "routes", "errored"), (2, "routes", "passed"),
        (2, "hands_back", "errored"), (1, "common_cleanup", "passed")]
    assert "routes ran" in job.done.stdout and "skipped_over ran" not in job.done.stdout
    assert "SkippedOver: not run, going on with routes" in job.logged
    assert ("hands_back: errored: it returned a generator (RouteCheck.hands_back.<locals>.<genexpr>), which the "
            "engine does not iterate: the code in it was not run; a section must do its work before it returns"
            in job.logged)


def test_a_second_signal_while_the_job_s_ending_line_waits_for_the_reader_leaves_that_line_alone(tmp_path,
                                                                                                  script_path):
    """The first Ctrl-C ends the job; its ending line is in job.log and waits for a reader that stopped reading
    when a second Ctrl-C ends the program at once: job.log says how the job ended once."""
    if platform.machine() not in WRITE_CALL:
        pytest.skip("the number of the write system call on %s is not known here" % platform.machine())
    process, reading, writing = started_on_a_pipe(tmp_path, script_path,
                                                  "Configuration Summary=>SIGINT;common_cleanup: passed=>hold")
    try:
        os.set_blocking(reading, False)
        deadline = time.monotonic() + 60
        while not (tmp_path / "held").exists() and process.poll() is None and time.monotonic() < deadline:
            select.select([reading], [], [], 0.05)
            try:
                os.read(reading, 1 << 16)
            except BlockingIOError:
                pass
        assert (tmp_path / "held").exists(), "the job did not reach the end of its cleanup"
        fill(writing)  # the reader stops reading
        (tmp_path / "go").touch()
        [log] = (tmp_path / "runinfo").glob("*/job.log")
        while not (waits_in_write(process.pid, 1) and " the job was " in log.read_text()) \
                and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert waits_in_write(process.pid, 1), "the job's ending line did not wait for the reader"
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 130
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        os.close(reading)
        os.close(writing)
    endings = [line.split(": ", 1)[1] for line in log.read_text().splitlines() if " the job was " in line]
    assert endings == ["the job was interrupted (Ctrl-C)"]


# A standard error whose write of the program's "interrupted" line first sends it a second Ctrl-C.
SECOND_CTRL_C_AS_THE_LINE_IS_WRITTEN = """
import signal, sys


class SignalsFirst:
    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        if text.endswith(": interrupted\\n"):
            signal.raise_signal(signal.SIGINT)
        return self.stream.write(text)

    def __getattr__(self, name):
        return getattr(self.stream, name)


sys.stderr = SignalsFirst(sys.stderr)
"""


def test_the_interrupted_line_is_written_when_a_second_ctrl_c_comes_as_it_is(tmp_path, program):
    (tmp_path / "hook").mkdir()
    (tmp_path / "hook" / "sitecustomize.py").write_text(SECOND_CTRL_C_AS_THE_LINE_IS_WRITTEN)
    (tmp_path / "job.py").write_text("import signal\n\n\ndef main(runtime):\n    signal.raise_signal(signal.SIGINT)\n")
    done = program("quarl", "run", "job.py", env={"PYTHONPATH": str(tmp_path / "hook")})
    assert done.returncode == 130, done.stderr
    assert done.stderr.endswith("\nquarl run: interrupted\n") and done.stderr.count("interrupted") == 1


# A test case that leaves R1's access list reordered: its deny moved above the permit of the management
# hosts, which cuts them off ssh.
REORDERS_THE_ACCESS_LIST = """
class ReordersTheAccessList(trialbook.Testcase):
    @trialbook.test
    def reorder(self, testbed):
        answer = testbed.devices["R1"].connection().recording.commands["show running-config"]
        permit, deny = " permit tcp 192.0.2.0 0.0.0.255 any eq 22\\n", " deny tcp any any eq 22\\n"
        answer["output"] = answer["output"].replace(permit + deny, deny + permit)


"""


def test_the_guide_harness_job_fails_the_configuration_check_of_a_device_left_with_its_lines_reordered(guide_job):
    job = guide_job(REORDERS_THE_ACCESS_LIST)
    assert job.done.returncode == 1, job.done.stderr
    cleanup = job.rows[job.rows.index((1, "common_cleanup", "failed")):]
    assert (2, "check_post_config", "failed") in cleanup and job.count == "1 task(s): 1 failed"
    assert (1, "ReordersTheAccessList", "passed") in job.rows
    assert (2, "configure", "passed") in cleanup and (2, "disconnect", "passed") in cleanup
    # The rows of the table, each the text after the border and its blank.
    rows = [line.split("|")[1][1:].rstrip() for line in job.logged.splitlines() if line.count("|") == 2]
    rows = rows[rows.index("Check Post configuration Summary"):]
    start = rows.index("* Summary for device: R1")
    assert rows[start + 1:start + 7] == [
        "    - Comparison between original configuration taken at common setup and the one taken at common "
        "cleanup is different as per the following diffs:",
        " ip access-list extended MGMT", "+ deny tcp any any eq 22", "  permit tcp 192.0.2.0 0.0.0.255 any eq 22",
        "- deny tcp any any eq 22", "  permit ip any any"]

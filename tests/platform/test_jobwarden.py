"""The job runner: a job file's main runs test scripts as tasks, the runtime reports their sections and its exit
status says whether one failed."""
import os
import textwrap

import pytest

from kavex.jobwarden.runner import JobError, Runtime

EXAMPLE_TESTBED = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "testbed.yaml")
CONFIGURATION = {"components": {"job": {"class": "quarl.cli.commands.job.QuarlJob"}}}

SCRIPT = '''\
from kavex import trialbook


class CommonSetup(trialbook.CommonSetup):
    @trialbook.subsection
    def look(self, expected, testbed=None):
        self.parent.parameters["names"] = sorted(testbed.devices) if testbed else []


class Check(trialbook.Testcase):
    @trialbook.test
    def names(self, names, expected):
        if names != expected:
            self.failed("devices %s, expected %s" % (names, expected))

    @trialbook.test
    def broken(self, boom=False):
        if boom:
            raise RuntimeError("boom")
'''


def main_of(body):
    return "from kavex.jobwarden import run\n\n\ndef main(runtime):\n" + textwrap.indent(body, "    ")


@pytest.fixture
def job(tmp_path):
    """job(main body, text=None) -> the path of a job file tmp_path/jobs/job.py (whose main runs the body, or
    holding `text`) beside the test script check.py."""
    (tmp_path / "jobs").mkdir()
    (tmp_path / "jobs" / "check.py").write_text(SCRIPT)

    def write(body, text=None):
        path = tmp_path / "jobs" / "job.py"
        path.write_text(text if text is not None else main_of(body))
        return str(path)

    return write


def run_job(tmp_path, *argv):
    runtime = Runtime()
    status = runtime.main(argv=[*argv, "--runinfo-dir", str(tmp_path)], configuration=CONFIGURATION)
    return status, runtime


def test_the_tasks_of_a_job_are_reported_and_a_failure_sets_the_exit_status(job, tmp_path, capsys):
    path = job('run("check.py", runtime=runtime, expected=["R1", "R2", "R3"])\n'
               'run(testscript="check.py", runtime=runtime, taskid="again", expected=[], testbed=None, boom=True)\n')
    status, runtime = run_job(tmp_path, path, "--testbed-file", EXAMPLE_TESTBED)
    assert status == 1
    out = capsys.readouterr().out
    assert out.endswith(textwrap.dedent("""\

        Task results of job %s
        Task-1: check.py............................................ passed
          common_setup.............................................. passed
            look.................................................... passed
          Check..................................................... passed
            names................................................... passed
            broken.................................................. passed
        again: check.py............................................. errored
          common_setup.............................................. passed
            look.................................................... passed
          Check..................................................... errored
            names................................................... passed
            broken.................................................. errored
        2 task(s): 1 passed, 1 errored
        """) % path)
    log = (open(os.path.join(runtime.directory, "job.log")).read())
    assert "RuntimeError: boom" in log and "Task-1: running %s" % os.path.join(tmp_path, "jobs", "check.py") in log


def test_a_failed_section_with_its_reason(job, tmp_path, capsys):
    status, _ = run_job(tmp_path, job('run("check.py", runtime=runtime, expected=["R9"])\n'), "--testbed-file",
                        EXAMPLE_TESTBED)
    out = capsys.readouterr().out
    assert status == 1 and "names: devices ['R1', 'R2', 'R3'], expected ['R9']" in out
    assert "    names................................................... failed" in out


def test_a_job_whose_tasks_pass_exits_with_zero(job, tmp_path, capsys):
    assert run_job(tmp_path, job('run("check.py", runtime=runtime, expected=[])\n'))[0] == 0
    assert capsys.readouterr().out.endswith("1 task(s): 1 passed\n")


@pytest.mark.parametrize("text, error, message", [
    (None, ValueError, "no job file given"),
    ("", JobError, "job file '{jobs}/missing.py': no such file"),
    ("x = 1\n", JobError, "job file '{jobs}/job.py' has no main(runtime) function"),
    (main_of('run("check.py", runtime=runtime, expected=[])\nrun("nope.py", runtime=runtime)\n'), JobError,
     "test script '{jobs}/nope.py': no such file"),
])
def test_what_cannot_run_is_refused_with_a_clear_error(job, tmp_path, capsys, text, error, message):
    argv = [] if text is None else [job(None, text) if text else str(tmp_path / "jobs" / "missing.py")]
    with pytest.raises(error) as raised:
        run_job(tmp_path, *argv)
    assert message.format(jobs=tmp_path / "jobs") in str(raised.value)
    if "nope" in message:  # the task that ran before the failure is reported
        assert capsys.readouterr().out.endswith("1 task(s): 1 passed\n")


HELPER = "def lookup(settings):\n    return settings['expectd']\n"


@pytest.mark.parametrize("text, message, last_line", [
    # main raises in a helper of the job file: the line where it was raised
    (HELPER + main_of("lookup({'expected': 1})\n"), "line 2: KeyError: 'expectd'", "KeyError: 'expectd'"),
    # the job file's body raises while it loads
    ("import os\n\nvalue = missing_name\n", "line 3: NameError: name 'missing_name' is not defined",
     "NameError: name 'missing_name' is not defined"),
    ("def main(runtime)\n    pass\n", "line 1: SyntaxError: expected ':'", "SyntaxError: expected ':'"),
    # raised in a module the job imports: the line of the job file it passed through
    ("from helper import lookup\n\n" + main_of("lookup({})\n"), "line 7: KeyError: 'expectd'",
     "KeyError: 'expectd'"),
    # a test script that cannot load: the error names it and its line too; the traceback runs into it
    (main_of('run("broken.py", runtime=runtime)\n'),
     "line 5: cannot load test script 'broken.py', line 1: SyntaxError: '(' was never closed",
     "SyntaxError: '(' was never closed"),
])
def test_a_job_file_that_raises_names_the_exception_file_and_line(job, tmp_path, capsys, text, message, last_line):
    (tmp_path / "jobs" / "helper.py").write_text(HELPER)
    (tmp_path / "jobs" / "broken.py").write_text("value = (\n")
    path = job(None, text)
    with pytest.raises(JobError) as raised:
        run_job(tmp_path, path)
    [run_directory] = (tmp_path / "runinfo").iterdir()
    log = run_directory / "job.log"
    assert str(raised.value) == "job file '%s', %s (traceback in %s)" % (path, message, log)
    # The log holds the traceback: the job's own lines and the exception, no frame of the framework's
    logged = log.read_text()
    assert 'File "%s", line' % path in logged and logged.endswith("\n%s\n" % last_line)
    assert "kavex" + os.sep not in logged.split(" failed:\n", 1)[1]
    assert "Traceback" not in capsys.readouterr().out  # only the job's log holds it

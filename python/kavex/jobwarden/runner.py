"""The job runner's runtime: parses the job runner's options, runs the configured job class, reports the tasks.

A job file is a Python file whose `main(runtime)` runs test scripts as tasks:

    from kavex.jobwarden import run

    def main(runtime):
        run(testscript="check_version.py", runtime=runtime, expected_os="Lumo")

`run` runs the test script through the test engine (common setup, test cases, common cleanup) with the given
script parameters, and with the runtime's `testbed` as the parameter `testbed` unless one is given.  A relative
script path is taken from the job file's folder.  When the job ends, the runtime prints every task's results
and `main` returns the exit status: 1 when a task failed, errored, aborted or was blocked, else 0.  While the
job runs, its log goes to standard output and to `job.log` in the run directory, a folder of its own under
`runinfo` named after the job class and the start time (a second run started in the same second gets the
name with "-2", and so on).

A job file whose code raises (its `main`, or its body while it loads) fails the job with a `JobError` that names
the exception, the job file and the line in it; the traceback goes to `job.log`.  So does a test script that
raises as it loads: the error names the script and its line too.  Whatever they raise counts (SystemExit from a
script written to run on its own included), but Ctrl-C, SIGTERM and standard output that cannot be written
(kavex.trialbook.signals.PASSING).  A `main` that exits (sys.exit) ends the job there; the exit status is its
code when that is not 0 (a text is printed, and is 1), else the tasks' status.  A job file whose main ran no
task fails with a `JobError`, once its (empty) results are printed.

The first Ctrl-C or SIGTERM, or standard output that cannot be written (a reader that left: `| head`, a pager
quit; no space left), ends the job.  The runner's own bookkeeping (opening and closing the job's log, moving
between tasks, recording and printing their results) runs with the signals deferred
(kavex.utils.termination.endings_deferred): a signal raises only in the code it runs for the job (the job
class, the job file, its main, loading a test script, the sections), and is acted on where it raised or at
the runner's next point: before each task starts and once it has ended, once the job has run, once the
results are printed and once the log is closed.  The running task ends as the test engine ends a script (its
common cleanup runs, with what it prints dropped once standard output is gone); its result is aborted, unless
the ending came once every section of it had run: then its results stand.  The job's log says that the job
was interrupted (after which task's last section, when its results stand), the results of what ran are printed,
and the ending goes on: the program ends as an interrupted command does, or as one whose standard output is
gone.  A signal that ends the program at once while the job runs (a second one), or that ends it after the job,
until its last instant, is added to the job's log too (kavex.utils.termination.log_endings).
"""

import argparse
import importlib
import importlib.util
import logging
import os
import sys
import time
import traceback

from kavex import trialbook
from kavex.trialbook.results import Aborted, Errored
from kavex.trialbook.signals import PASSING, ending_name, recorded_ending
from kavex.trialbook.utils import format_filter_exception
from kavex.utils import termination

log = logging.getLogger(__name__)

JOB_HELP = """\
JOB is a job file: a Python file whose main(runtime) runs test scripts with
kavex.jobwarden.run(testscript=..., runtime=runtime, **script parameters)."""


PROG = "kavex run"


def _invocation(argv):
    """How the program that runs the job was started, as its help and errors name it: the program's name and
    the command words of the process arguments before `argv` ("quarl run", "kavex run quarl"); PROG when
    `argv` is not what the process arguments end with (a call from code)."""
    if argv is None or not sys.argv:
        return PROG
    argv, given = list(argv), sys.argv[1:]
    words = len(given) - len(argv)
    if words < 0 or given[words:] != argv:
        return PROG
    return " ".join([os.path.basename(sys.argv[0])] + given[:words])


class JobError(Exception):
    """A job file or test script cannot be run: the message says which and why."""


class TestScriptError(JobError):
    """A test script raised as it loaded: the message names the script, the line and the exception, which it is
    raised from."""


class Task:
    """One test script run by a job: `taskid`, the script's `path`, the engine's `script` once it ran and the
    rolled-up `result`."""

    def __init__(self, taskid, path):
        self.taskid = taskid
        self.path = path
        self.script = None
        self.result = None


class Runtime:
    """Runs one job per `main` call.

    `main(argv, configuration)` reads the class path under configuration["components"]["job"]["class"],
    builds the job with the runtime and the arguments the runner did not recognise (`job_class(runtime=...,
    argv=...)`) and runs it; it returns the exit status of the job's tasks.  `directory` is the run directory of
    the current job (the working directory until a job runs), `log_file` its job.log while it runs; `testbed` the
    testbed its tasks receive.
    """

    def __init__(self):
        self.parser = argparse.ArgumentParser(prog=PROG, add_help=False, epilog=JOB_HELP,
                                              usage="%(prog)s [-h] [--runinfo-dir RUNINFO_DIR] JOB [options]",
                                              formatter_class=argparse.RawDescriptionHelpFormatter,
                                              description="Run a job in the kavex runtime environment.")
        self.parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
        self.parser.add_argument("--runinfo-dir", dest="runinfo_dir", default=None,
                                 help="directory under which the run directory is created (default: .)")
        self.args = None
        self._directory = None
        self.job_file = None
        self.job_path = None  # the job file as it was given
        self.log_file = None
        self.testbed = None
        self.tasks = []
        self.main_exit = None  # the SystemExit that ended the job file's main

    @property
    def directory(self):
        return self._directory or os.getcwd()

    @directory.setter
    def directory(self, value):
        self._directory = value

    def print_help(self):
        self.parser.print_help()

    def main(self, argv=None, configuration=None):
        self.parser.prog = _invocation(argv)
        self.args, rest = self.parser.parse_known_args(argv)
        if self.args.help:
            self.print_help()
            return 0
        job_class = _load_class(((configuration or {}).get("components") or {}).get("job", {}).get("class"))
        base = self.args.runinfo_dir or os.getcwd()
        with termination.endings_deferred():
            self.directory = _new_run_directory(os.path.join(base, "runinfo"), "%s.%s" % (
                job_class.__name__, time.strftime("%Y%b%d_%H%M%S")))
            self.job_file, self.job_path, self.testbed, self.tasks, self.main_exit = None, None, None, [], None
            self.log_file = os.path.join(self.directory, "job.log")
            try:
                return self._run_job(job_class, rest)
            finally:
                self.log_file = None

    def _run_job(self, job_class, rest):
        """Run the job with its log open; print the results; returns the exit status, or raises what ended the
        job (an interruption, standard output that is gone, an error of the job)."""
        ending, failure, ran_nothing = None, None, None
        status, text = 1, None
        with _job_log(self.log_file, self._at_once_log_line):
            try:
                with termination.endings_raised():
                    job_class(runtime=self, argv=rest).run()
            except PASSING as raised:
                ending = raised
            except BaseException as error:  # the job's error: reported once the results are printed
                failure = error
            if ending is None:
                ending = recorded_ending(signals_only=failure is not None)
            if ending is not None:
                self._log_ending(ending)
            elif failure is None:
                status, text = self._exit_status()
                if self.job_file is not None and not self.tasks and status == 0:
                    ran_nothing = JobError("job file '%s' ran no task: its main(runtime) ran no test script with "
                                           "run(...)" % self.job_path)
                    log.error("%s", ran_nothing, extra={_LOG_FILE_ONLY: True})
            # The results of what ran, whenever the job was not stopped by an error of its own before any task
            # ran (an interruption as the job starts prints the empty table, as one as its main starts does).
            if self.tasks or failure is None:
                sys.stdout.write(self.report())
            if ending is None and text is not None:
                sys.stderr.write("%s\n" % text)
            if ending is None:
                ending = self._late_ending(failure, log_closed=False)
        # After the log is closed (the job's log takes no more records): what came meanwhile is added to it, and
        # so is a signal that ends the program later on, until its last instant.
        if ending is None:
            termination.log_endings(self.log_file, self._late_log_line)
            ending = self._late_ending(failure, log_closed=True)
        for raised in (ending, failure, ran_nothing):
            if raised is not None:
                raise raised
        return status

    def _late_ending(self, failure, log_closed):
        """An ending recorded once the job had run (as its results were printed, as its log was closed), logged in
        the job's log file alone (added to it, once the log is closed); None when there is none.  After a
        `failure` of the job, only a signal counts (standard output that fails does not change that ending)."""
        ending = recorded_ending(signals_only=failure is not None)
        if ending is not None:
            if log_closed:
                termination.log_endings(None)  # added here, once
                _append_to_log(self.log_file, self._ending_line(ending))
            else:
                self._log_ending(ending, extra={_LOG_FILE_ONLY: True})
        return ending

    def _log_ending(self, ending, extra=None):
        """Log the line of the ending `ending` of the job (with the record's `extra` attributes): from then on an
        ending at once adds no line of its own to the job's log, which says how the job ended (from the moment
        the job's log file has the line, before the screen, whose reader may hold it up)."""
        log.error("%s", self._ending_line(ending), extra=dict(extra or {}, **{_ENDING_LINE: True}))
        termination.log_endings(None)

    def _ending_line(self, ending, at_once=False):
        """What the job's log says of the ending `ending` of the job: whether it ended the program `at_once`, and
        after which task's last section it came, when that task's results stand."""
        last = self.tasks[-1] if self.tasks else None
        stand = not (last is None or last.result is None or last.result is Aborted)
        line = "the job was %s" % ending_name(ending)
        if stand:
            line += " after the last section of %s" % last.taskid
        if at_once:
            line += " and ended at once"
        return line + (": the results stand" if stand else "")

    def _at_once_log_line(self, ending):
        """The line of the job's log for the ending `ending` that ends the program at once while the log is
        open, as its records are written."""
        return _log_text(self._ending_line(ending, at_once=True))

    def _late_log_line(self, ending):
        """The line of the job's log for the ending `ending` that ends the program once the log is closed, as
        its records are written."""
        return _log_text(self._ending_line(ending))

    def _exit_status(self):
        """(status, text): the job's exit status, and the text that the exit of its main asks to print (None when
        it asks for none).  The tasks' status is 1 when one failed, errored, aborted or was blocked; an exit of
        main with another code than 0 gives that code instead, read as the interpreter reads it (a text is
        printed, and is 1), so that a failed task never ends a job with 0."""
        status = 1 if any(task.result is not None and task.result.failing for task in self.tasks) else 0
        code = self.main_exit.code if self.main_exit is not None else None
        if code is None:
            return status, None
        if isinstance(code, int):
            # The process status is the code's low byte: a code that is 0 there (256) is no failure.
            return (int(code) if code & 0xFF else status), None
        return 1, str(code)

    def run_jobfile(self, path):
        """Run the job file at `path`: its `main(runtime)` with this runtime."""
        with termination.endings_deferred():
            self.job_path = path
            try:
                with termination.endings_raised():
                    module = _load_file(path, "job file")
                main = getattr(module, "main", None)
                if not callable(main):
                    raise JobError("job file '%s' has no main(runtime) function" % path)
                self.job_file = os.path.abspath(path)
                with _on_sys_path(os.path.dirname(self.job_file)):
                    try:
                        with termination.endings_raised():
                            main(self)
                    except SystemExit as request:  # main ends the job; its code counts (Runtime._exit_status)
                        self.main_exit = request
                        log.info("%s: main(runtime) exited: %s", _where("job file", path, request),
                                 _describe(request, self.job_file))
            except TestScriptError as error:
                raise self._job_failure(path, error) from error
            except (JobError,) + PASSING:
                raise
            except BaseException as error:  # SystemExit while the job file loads included: it ran no main
                raise self._job_failure(path, error) from error

    def _job_failure(self, path, error):
        """The JobError of a job file whose code raised `error`: it names the exception, the file and the line
        in it (the last one the traceback passes through); the traceback goes to the job's log file.  For a
        test script that raised as it loaded (a TestScriptError), the traceback runs from the job file's line
        into the script."""
        full_path = os.path.abspath(path)
        where = _where("job file", path, error)
        if isinstance(error, TestScriptError):
            cause = error.__cause__
            text = format_filter_exception(type(cause), cause, cause.__traceback__, outer=error.__traceback__)
            described = str(error)
        else:
            text = format_filter_exception(type(error), error, error.__traceback__)
            described = _describe(error, full_path)
        log.error("%s failed:\n%s", where, text.rstrip("\n"), extra={_LOG_FILE_ONLY: True})
        logged = " (traceback in %s)" % self.log_file if self.log_file else ""
        return JobError("%s: %s%s" % (where, described, logged))

    def run(self, testscript, taskid=None, **parameters):
        """Run the test script `testscript` as a task with the script parameters given; returns its result."""
        with termination.endings_deferred():
            path = os.fspath(testscript)
            if self.job_file and not os.path.isabs(path):
                path = os.path.join(os.path.dirname(self.job_file), path)
            with termination.endings_raised():
                module = _load_script(path, given=os.fspath(testscript))
            _raise_recorded()
            task = Task(taskid or "Task-%d" % (len(self.tasks) + 1), path)
            self.tasks.append(task)
            if self.testbed is not None:
                parameters.setdefault("testbed", self.testbed)
            log.info("%s: running %s", task.taskid, path)
            try:
                task.script = trialbook.TestScript(module, parameters)
                with _on_sys_path(os.path.dirname(os.path.abspath(path))):
                    result = task.script.run()
                _raise_recorded()
            except PASSING as ending:  # the task did not end, unless every section of it had run
                script = task.script
                task.result = script.result if script is not None and script.result is not None else Aborted
                if task.result is not Aborted and script.interruption is None:  # not noted by the engine
                    log.error("%s: %s after its last section: its results stand", task.taskid, ending_name(ending))
                raise
            except BaseException:  # the engine failed
                task.result = Errored
                raise
            task.result = result
            return task.result

    def report(self):
        """The results of the job's tasks, one line per task, container and section, then the totals."""
        lines = ["", "Task results" + (" of job %s" % self.job_file if self.job_file else "")]
        for task in self.tasks:
            lines.append(_result_line(0, "%s: %s" % (task.taskid, os.path.basename(task.path)), task.result))
            if task.script is not None:
                lines.extend(_script_lines(task.script))
        counts = {}
        for task in self.tasks:
            counts[str(task.result)] = counts.get(str(task.result), 0) + 1
        totals = ", ".join("%d %s" % (count, name) for name, count in counts.items())
        lines.append("%d task(s)%s" % (len(self.tasks), ": " + totals if totals else ""))
        return "\n".join(lines) + "\n"


def _raise_recorded():
    """Raise the ending recorded and not acted on yet (kavex.trialbook.signals.recorded_ending)."""
    ending = recorded_ending()
    if ending is not None:
        raise ending


def _script_lines(script):
    """The engine records each section before its container; show the sections under their container."""
    lines, sections = [], []
    for row, (uid, result) in enumerate(script.results):
        if row in script.container_rows:
            lines.append(_result_line(1, uid, result))
            lines.extend(_result_line(2, name, value) for name, value in sections)
            sections = []
        else:
            sections.append((uid, result))
    lines.extend(_result_line(1, name, value) for name, value in sections)
    return lines


def _result_line(depth, name, result):
    text = "  " * depth + name
    return "%s %s" % (text.ljust(60, "."), result if result is not None else "not run")


def _new_run_directory(folder, name):
    """A new folder `name` in `folder` (made when missing), made here and now, so no other run writes into it:
    when a run started in the same second already has that name, the first of `name`-2, `name`-3, ... that is
    free.  Its absolute path: the job may change its working folder, and every later use of the folder (its
    job.log, the line a late signal adds to it) must still name this one."""
    os.makedirs(folder, exist_ok=True)
    candidate, number = os.path.join(folder, name), 1
    while True:
        try:
            os.mkdir(candidate)
            return os.path.abspath(candidate)
        except FileExistsError:
            number += 1
            candidate = os.path.join(folder, "%s-%d" % (name, number))


def _where(kind, path, error, shown=None):
    """"job file 'job.py', line 7": the file `path` of `kind` (shown as `shown`, by default as `path`), and the
    line of it where `error` was raised or passed through last."""
    line = _line_in(os.path.abspath(path), error)
    return "%s '%s'%s" % (kind, path if shown is None else shown, ", line %d" % line if line is not None else "")


def _line_in(path, error):
    """The line of the file `path` where `error` was raised or passed through last; None when it never was."""
    if _syntax_error_in(path, error):
        return error.lineno
    lines = [frame.lineno for frame in traceback.extract_tb(error.__traceback__)
             if os.path.abspath(frame.filename) == path]
    return lines[-1] if lines else None


def _syntax_error_in(path, error):
    return isinstance(error, SyntaxError) and bool(error.filename) and os.path.abspath(error.filename) == path


def _describe(error, path):
    """"KeyError: 'expectd'": the exception's type (with its module unless built in) and its text."""
    kind = type(error)
    name = kind.__qualname__ if kind.__module__ in ("builtins", "__main__") else "%s.%s" % (kind.__module__,
                                                                                          kind.__qualname__)
    try:
        if isinstance(error, SystemExit):  # its code, whatever it is: None is a code too
            text = repr(error.code)
        elif _syntax_error_in(path, error) and error.msg:
            text = error.msg  # the text of a syntax error in the file `path` also names the file and line
        else:
            text = str(error)
    except Exception:
        text = "<exception str() failed>"
    return "%s: %s" % (name, text) if text else name


def _load_class(path):
    if not path or "." not in path:
        raise ValueError("the job configuration names no job class (components.job.class): %r" % (path,))
    module_name, _, class_name = path.rpartition(".")
    return getattr(importlib.import_module(module_name), class_name)


def _load_script(path, given):
    """The test script at `path` (named `given` by the job), loaded; a TestScriptError when its code raises as it
    loads, whatever it raises but an interruption (SystemExit from a script written to run on its own
    included)."""
    try:
        return _load_file(path, "test script")
    except (JobError,) + PASSING:
        raise
    except BaseException as error:
        raise TestScriptError("cannot load %s: %s" % (_where("test script", path, error, shown=given),
                                                       _describe(error, os.path.abspath(path)))) from error


def _load_file(path, kind):
    """The Python file at `path` run as a module named after the file."""
    if not os.path.isfile(path):
        raise JobError("%s '%s': no such file" % (kind, path))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None:
        raise JobError("%s '%s' is not a Python file" % (kind, path))
    module = importlib.util.module_from_spec(spec)
    with _on_sys_path(os.path.dirname(os.path.abspath(path))):
        spec.loader.exec_module(module)
    return module


class _on_sys_path:
    """While a job file or test script runs, modules beside it can be imported (as for a main script)."""

    def __init__(self, folder):
        self.folder = folder

    def __enter__(self):
        sys.path.insert(0, self.folder)

    def __exit__(self, *exc_info):
        if self.folder in sys.path:
            sys.path.remove(self.folder)
        return False


_LOG_FILE_ONLY = "job_log_file_only"  # a record with this attribute true goes to the job's log file alone
_ENDING_LINE = "job_ending_line"  # a record with this attribute true says how the job ended


_LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _job_log:
    """While a job runs, log records of INFO and above go to the job's log file and to standard output (in that
    order: a record that meets standard output gone is in the file), and an ending at once adds the line that
    `at_once_line(ending)` gives to the file (kavex.utils.termination.log_endings)."""

    def __init__(self, path, at_once_line):
        self.handlers = [_JobLogFile(path, encoding="utf-8"), logging.StreamHandler(sys.stdout)]
        self.handlers[0].setFormatter(logging.Formatter(_LOG_FORMAT))
        self.handlers[1].addFilter(lambda record: not getattr(record, _LOG_FILE_ONLY, False))
        self.path, self.at_once_line = path, at_once_line

    def __enter__(self):
        root = logging.getLogger()
        self.previous_level = root.level
        for handler in self.handlers:
            root.addHandler(handler)
        root.setLevel(logging.INFO)
        termination.log_endings(self.path, self.at_once_line)

    def __exit__(self, *exc_info):
        root = logging.getLogger()
        for handler in self.handlers:
            root.removeHandler(handler)
            handler.close()
        root.setLevel(self.previous_level)
        termination.log_endings(None)
        return False


class _JobLogFile(logging.FileHandler):
    """The job's log file: once it has the line that says how the job ended, an ending at once adds none of its
    own (kavex.utils.termination.log_endings), also while the line waits for the reader of the screen."""

    def emit(self, record):
        super().emit(record)
        if getattr(record, _ENDING_LINE, False):
            termination.log_endings(None)


def _log_text(line):
    """The error line `line` as the job's log file writes it."""
    record = log.makeRecord(log.name, logging.ERROR, __file__, 0, "%s", (line,), None)
    return logging.Formatter(_LOG_FORMAT).format(record) + "\n"


def _append_to_log(path, line):
    """Add the error line `line` to the job's log file `path`, once the job's log is closed."""
    try:
        with open(path, "a", encoding="utf-8") as file:
            file.write(_log_text(line))
    except OSError:  # the run folder is gone: the ending goes on all the same
        pass


runtime = Runtime()


def run(testscript, runtime=runtime, taskid=None, **parameters):
    """Run the test script `testscript` as a task of the job that `runtime` runs; returns its result."""
    return runtime.run(testscript, taskid=taskid, **parameters)

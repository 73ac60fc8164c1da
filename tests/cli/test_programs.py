"""The installed programs: the developer tools' scripts run as their modules do as the main program, and the
framework's `kavex` program runs the package's commands as `quarl` does."""
import fcntl
import os
import pathlib
import pty
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from .conftest import fill

TESTS = pathlib.Path(__file__).parent.parent
FIXTURES = TESTS / "fixtures"
EXAMPLE_TESTBED = str(TESTS.parent / "examples" / "testbed.yaml")
DEPRECATION = "Please use 'kavex' command instead."

# Load the extension module as "__main__" (what running it as the main program does), under the script's name.
RUN_AS_MAIN = """
import importlib.machinery, importlib.util, sys
sys.argv[0] = {script!r}
imported = importlib.import_module({module!r})
loader = importlib.machinery.ExtensionFileLoader("__main__", imported.__file__)
spec = importlib.util.spec_from_loader("__main__", loader)
spec.loader.exec_module(importlib.util.module_from_spec(spec))
"""


def featform_pages(folder):
    shutil.copytree(FIXTURES / "featform" / "pages", folder / "htmls")


def changelog(folder):
    for place in ("changelog/undistributed", "changes"):
        (folder / place).mkdir(parents=True)
        (folder / place / "parser.rst").write_text("Fix\n* lumo\n    * Fixed ShowVersion\n")


def files(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.mark.parametrize("script, module, prepare, arguments", [
    ("quarl-featform", "quarl.ops.featform", featform_pages, ["--html_path", "htmls"]),
    ("quarl-logweave", "quarl.utils.logweave", changelog, []),  # the defaults of main
    ("quarl-logweave", "quarl.utils.logweave", changelog, ["changes", "-o", "woven.rst"]),
])
def test_developer_tool_script_runs_as_the_main_program_does(tmp_path, script_path, script, module, prepare,
                                                             arguments):
    runs = {}
    for way, command in (("main", [sys.executable, "-c", RUN_AS_MAIN.format(script=script, module=module)]),
                         ("script", [script_path(script)])):
        folder = tmp_path / way
        folder.mkdir()
        prepare(folder)
        given = files(folder)
        done = subprocess.run(command + arguments, cwd=folder, capture_output=True, text=True, timeout=120)
        written = {name: text for name, text in files(folder).items() if name not in given}
        runs[way] = (done.returncode, done.stdout, done.stderr, written)
    assert runs["script"] == runs["main"]
    assert runs["script"][0] == 0 and len(runs["script"][3]) == 1


@pytest.mark.parametrize("script, arguments, status, text", [
    ("quarl-featform", ["--help"], 0, "usage: quarl-featform [-h] --html_path HTML_PATH"),
    ("quarl-featform", [], 2, "the following arguments are required: --html_path"),
    ("quarl-featform", ["--html_path", "missing"], 1, "FileNotFoundError"),
    ("quarl-logweave", ["--help"], 0, "usage: quarl-logweave [-h] [-o OUTPUT] [path]"),
])
def test_developer_tool_script_help_and_errors(program, script, arguments, status, text):
    result = program(script, *arguments)
    assert result.returncode == status
    assert text in result.stdout + result.stderr


def test_the_tools_write_their_output(program, tmp_path):
    featform_pages(tmp_path)
    changelog(tmp_path)
    assert program("quarl-featform", "--html_path", "htmls").returncode == 0
    assert (tmp_path / "ops_schema.py").read_text().startswith("from quarl.schemer.util.schemaengine import")
    assert program("quarl-logweave").returncode == 0
    assert "Fixed Showversion" in (tmp_path / "changelog" / "undistributed.rst").read_text()


def test_kavex_lists_the_package_commands(program):
    result = program("kavex", "--help")
    assert result.returncode == 0, result.stderr
    commands = result.stdout.split("Commands:\n")[1].split("\n\n")[0]
    assert [line.split()[0] for line in commands.splitlines()] == ["create", "learn", "parse", "run", "shell",
                                                                   "vantor"]
    assert "Run 'kavex <command> --help'" in result.stdout
    run = program("kavex", "run", "--help")
    assert run.returncode == 0 and "quarl" in run.stdout.split("Subcommands:")[1]


def test_kavex_parse_prints_what_quarl_parse_prints_without_the_deprecation_warning(program):
    arguments = ["parse", "show version", "--testbed-file", EXAMPLE_TESTBED]
    kavex, quarl = program("kavex", *arguments), program("quarl", *arguments)
    assert kavex.returncode == quarl.returncode == 0, kavex.stderr
    assert '"hostname": "R1"' in kavex.stdout and kavex.stdout == quarl.stdout
    assert DEPRECATION in quarl.stderr and "Warning" not in kavex.stderr


# Site hooks: code every Python process of a test program runs first (a sitecustomize module on its path).  Each
# holds the process up at one point, after creating a file named by its process id in the folder TEST_HELD, until
# a signal ends the wait.  It waits in short sleeps, as a device read waits with a timeout: a signal that lands
# after the interpreter last looked for one and before a sleep starts is acted on only when that sleep ends.
HOLD = """
import os, time

def hold():
    open(os.path.join(os.environ["TEST_HELD"], str(os.getpid())), "w").close()
    for _ in range(1200):
        time.sleep(0.1)
"""

# The import of the module TEST_HELD_IMPORT.
HELD_IMPORT = HOLD + """
import importlib.abc, sys

class HeldImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["TEST_HELD_IMPORT"]:
            hold()
        return None

sys.meta_path.insert(0, HeldImport())
"""

# The first command run on a device, in each process.
HELD_COMMAND = HOLD + """
from kavex.topology import device

def held_execute(self, *args, **kwargs):
    hold()

device.Device._execute_on_default = held_execute
"""


def start_held(folder, hook, command, held=1, **environment):
    """Start `command` in `folder` with the site hook `hook`, in a process group of its own; returns the process
    once `held` of its processes wait in the hook, and their process ids."""
    (folder / "hook").mkdir()
    (folder / "hook" / "sitecustomize.py").write_text(hook)
    marks = folder / "held"
    marks.mkdir()
    path = os.pathsep.join(filter(None, [str(folder / "hook"), os.environ.get("PYTHONPATH")]))
    environment = dict(os.environ, PYTHONPATH=path, TEST_HELD=str(marks), **environment)
    process = subprocess.Popen(command, cwd=folder, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 60
    while len(list(marks.iterdir())) < held:
        if process.poll() is not None or time.monotonic() > deadline:
            os.killpg(process.pid, signal.SIGKILL)
            pytest.fail("the program was never held: %r" % (process.communicate(),))
        time.sleep(0.01)
    return process, [int(mark.name) for mark in marks.iterdir()]


FAKE_PLUGIN = """from kavex.cli.base import Command


class MyParse(Command):
    name = "parse"
    help = "the plug-in's parse"

    def run(self, args):
        print("the plug-in's parse ran")


class Greet(Command):
    name = "greet"
    help = "the plug-in's greeting"

    def run(self, args):
        print("hello from the plug-in")


class Three(Command):
    name = "three"
    help = "prints a line, and ends with its own status"

    def run(self, args):
        print("a line of the plug-in's")
        return 3
"""


def fake_plugin(folder, entries):
    """A plug-in distribution of FAKE_PLUGIN's classes in `folder`, registering the commands `entries` (entry-point
    lines, such as "hello = fakeplug:Greet"); returns the environment that puts it on the path."""
    (folder / "fakeplug-0.dist-info").mkdir(parents=True)
    (folder / "fakeplug.py").write_text(FAKE_PLUGIN)
    (folder / "fakeplug-0.dist-info" / "METADATA").write_text("Metadata-Version: 2.1\nName: fakeplug\nVersion: 0\n")
    (folder / "fakeplug-0.dist-info" / "entry_points.txt").write_text(
        "[quarl.cli.commands]\n" + "".join(entry + "\n" for entry in entries))
    return {"PYTHONPATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))}


def test_a_plugin_class_named_like_a_command_under_another_entry_name_replaces_it_neither_in_help_nor_in_a_run(
        tmp_path, program):
    """A plug-in distribution registers `myparse`, whose class is named "parse", and `hello`, named "greet"."""
    env = fake_plugin(tmp_path / "plugin", ["myparse = fakeplug:MyParse", "hello = fakeplug:Greet"])
    listed = program("quarl", "--help", env=env)
    commands = listed.stdout.split("Commands:\n")[1].split("\n\n")[0].splitlines()
    assert [line.split()[0] for line in commands] == ["create", "greet", "learn", "parse", "run", "shell", "vantor"]
    assert "  parse       Command to parse show commands" in commands
    parsed = program("quarl", "parse", "show version", "--testbed-file", EXAMPLE_TESTBED, env=env)
    assert parsed.returncode == 0 and '"hostname": "R1"' in parsed.stdout, parsed.stderr
    greeted = program("quarl", "greet", env=env)
    assert (greeted.returncode, greeted.stdout) == (0, "hello from the plug-in\n"), greeted.stderr


LEARN = ["learn", "interface", "--testbed-file", EXAMPLE_TESTBED, "--output", "out"]


@pytest.mark.parametrize("arguments, module", [
    # The module of a command imports what it needs while it initialises: Ctrl-C arrives there.
    (LEARN, "kavex.trialbook"),
    (["run", "--help"], "quarl.cli.commands.job"),
    # The program's own module imports the command base classes.
    (LEARN, "kavex.cli.base"),
], ids=["while learn loads", "while run loads", "while the program starts"])
def test_ctrl_c_while_the_program_loads_its_commands_interrupts_it(tmp_path, script_path, arguments, module):
    process, _ = start_held(tmp_path, HELD_IMPORT, [script_path("quarl"), *arguments], TEST_HELD_IMPORT=module)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert (process.returncode, out) == (130, ""), err
    assert err.endswith("\nquarl %s: interrupted\n" % arguments[0]) and "could not load" not in err
    assert not (tmp_path / "out").exists()


def gone(pid):
    """Whether the process `pid` has ended (waiting a little for it)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("mode, held, signum, group, status", [
    ("parallel", 2, signal.SIGINT, True, 130),  # Ctrl-C
    ("parallel", 2, signal.SIGINT, False, 130),
    ("parallel", 2, signal.SIGTERM, True, -signal.SIGTERM),
    ("parallel", 2, signal.SIGTERM, False, -signal.SIGTERM),
    ("--single-process", 1, signal.SIGTERM, False, -signal.SIGTERM),
])
def test_a_signal_during_learn_leaves_no_temporary_file(tmp_path, script_path, mode, held, signum, group, status):
    # The learning of each connected device (R1 and R2; R3 does not connect) waits at its first command, while the
    # connection logs and its console file are written under temporary names.
    command = [script_path("quarl"), *LEARN]
    process, held_pids = start_held(tmp_path, HELD_COMMAND, command + [mode] * (mode != "parallel"), held)
    out = tmp_path / "out"
    assert len(list(out.glob(".*.tmp"))) >= 3 + held  # three connection logs, a console file per held device
    if group:
        os.killpg(process.pid, signum)
    else:
        process.send_signal(signum)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == status, stderr
    assert list(tmp_path.rglob("*.tmp")) == []
    assert all(gone(pid) for pid in held_pids)  # no worker left behind
    if signum == signal.SIGINT:
        assert stderr.endswith("\n\nquarl learn: interrupted\n")


# A site hook that, at the first command run on a device (in the program's own process: --single-process), arranges
# for the program to be held up on its way out, once its command has ended (TEST_LATE): in an exit hook (atexit),
# while it waits for a thread that still runs, or while the interpreter tears its modules down (a __del__, where the
# module's names may be gone: the hold takes what it uses as defaults).  With TEST_FIRST a signal then interrupts
# the command.
LATE = HOLD + """
import atexit, signal, threading

try:
    from kavex.topology.device import Device
except ImportError:  # an interpreter of the system's own, which a mock device may run
    Device = None


def held_anyhow(open=open, sleep=time.sleep, range=range,
                mark=os.path.join(os.environ["TEST_HELD"], str(os.getpid()))):
    open(mark, "w").close()
    for _ in range(1200):
        sleep(0.1)


class HeldInTeardown:
    def __del__(self, hold=held_anyhow):
        hold()


def held_once_the_program_ends():
    while threading.main_thread().is_alive():
        time.sleep(0.01)
    hold()


if Device is not None:
    execute = Device._execute_on_default

    def arranging(self, *args, **kwargs):
        global _held
        Device._execute_on_default = execute
        if "_held" in globals():  # the service of another device, which took the method before it was put back
            return execute(self, *args, **kwargs)
        _held, late = None, os.environ["TEST_LATE"]
        if late == "exit hook":
            atexit.register(hold)
        elif late == "thread":
            threading.Thread(target=held_once_the_program_ends).start()
        else:
            _held = HeldInTeardown()
        if os.environ["TEST_FIRST"]:
            signal.raise_signal(getattr(signal, os.environ["TEST_FIRST"]))
        return execute(self, *args, **kwargs)

    Device._execute_on_default = arranging
"""


@pytest.mark.parametrize("late, first, second, status", [
    # The interpreter runs no Python signal handler there.
    ("teardown", "SIGINT", signal.SIGINT, 130),
    ("teardown", "SIGINT", signal.SIGTERM, -signal.SIGTERM),
    ("teardown", "", signal.SIGINT, 130),
    # A signal there ended the hook or the wait, or was lost, and the program went on to end with its status.
    ("exit hook", "", signal.SIGTERM, -signal.SIGTERM),
    ("thread", "", signal.SIGINT, 130),
])
def test_a_signal_while_the_program_finishes_ends_it_at_once(tmp_path, script_path, late, first, second, status):
    process, _ = start_held(tmp_path, LATE, [script_path("quarl"), *LEARN, "--single-process"], TEST_LATE=late,
                            TEST_FIRST=first)
    process.send_signal(second)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == status, stderr
    assert "Traceback" not in stderr and "Exception ignored" not in stderr
    if status == 130:
        assert stderr.endswith("\nquarl learn: interrupted\n") and stderr.count("interrupted") == 1
    if not first:  # the command had ended: its results are in place
        assert "interface_lumo_R1_ops.txt" in [path.name for path in (tmp_path / "out").iterdir()]
    assert list(tmp_path.rglob("*.tmp")) == []


def test_the_log_of_the_last_instants_refuses_a_path_the_system_would_cut_short():
    from quarl.cli import _exitsignals

    with pytest.raises(ValueError, match="NUL"):
        _exitsignals.set_log(b"runinfo/job.log\0.old", b"", b"")


@pytest.mark.parametrize("signum, seconds", [(-1, 1), (signal.NSIG, 1), (signal.SIGTERM, -1),
                                            (signal.SIGTERM, float("nan"))])
def test_an_ending_with_the_parent_refuses_what_is_no_signal_or_no_grace(signum, seconds):
    from quarl.cli import _exitsignals

    with pytest.raises(ValueError, match="a signal number and a number of seconds, at least 0"):
        _exitsignals.end_with_parent(signum, seconds)


def test_an_ending_with_the_parent_takes_a_grace_longer_than_any_timer(python):
    """A process asks to end with its parent, with a grace of more seconds than the system's timer counts: it is
    the longest one (its parent here outlives it)."""
    done = python("import signal\nfrom quarl.cli import _exitsignals\n"
                  "_exitsignals.end_with_parent(signal.SIGTERM, 1e300)\n"
                  "_exitsignals.end_with_parent(signal.SIGTERM, float('inf'))\nprint('asked')")
    assert (done.returncode, done.stdout) == (0, "asked\n"), done.stderr


@pytest.mark.parametrize("before, after", [
    ("a record\n", "a record\nthe job was interrupted\n"),
    ("a record cut sh", "a record cut sh\nthe job was interrupted\n"),  # the ending came as it was written
    (None, None),  # the run folder was emptied: no log is made
])
def test_the_line_of_an_ending_goes_on_a_line_of_its_own_of_the_log_that_exists(tmp_path, monkeypatch, before,
                                                                                after):
    from kavex.utils import termination

    log = tmp_path / "job.log"
    if before is not None:
        log.write_text(before)
    monkeypatch.setattr(termination, "_job_log", None)
    termination.log_endings(str(log), lambda ending: "the job was interrupted\n")
    termination._log_ending(False)
    assert (log.read_text() if log.exists() else None) == after


# A site hook that loses one Ctrl-C on the way, as TEST_LOSE says, at the import of the module TEST_LOSE_AT (or
# at the first command sent to a device when it is "execute"): the interpreter only prints an interrupt raised in
# a __del__ or a weakref callback, a library's bare except swallows it (and its import then fails), the binding
# library clears it while it registers its exit hook (it runs "<internal>" code for that), and 3.10 and 3.11 raise
# one that lands in a __set_name__ call as a RuntimeError.
LOSE = """
import atexit, importlib.abc, os, signal, sys, weakref

WAY, AT = os.environ["TEST_LOSE"], os.environ["TEST_LOSE_AT"]


def lose():
    if WAY == "__del__":
        class Dropped:
            def __del__(self):
                signal.raise_signal(signal.SIGINT)

        Dropped()
    elif WAY == "weakref callback":
        class Referent:
            pass

        referent = Referent()
        reference = weakref.ref(referent, lambda reference: signal.raise_signal(signal.SIGINT))
        del referent
    elif WAY == "bare except":
        try:
            signal.raise_signal(signal.SIGINT)
        except:
            pass
        raise ModuleNotFoundError("No module named 'fastloader'", name="fastloader")
    elif WAY == "__set_name__":
        class Named:
            def __set_name__(self, owner, name):
                signal.raise_signal(signal.SIGINT)

        class Owner:
            field = Named()


class LoseAtImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == AT:
            sys.meta_path.remove(self)
            lose()
        return None


if WAY == "start-up":
    register = atexit.register

    def registering(function, *args, **kwargs):
        if function.__code__.co_filename == "<internal>":
            signal.raise_signal(signal.SIGINT)
        return register(function, *args, **kwargs)

    atexit.register = registering
elif AT == "execute":
    try:
        from kavex.topology.device import Device
    except ImportError:  # an interpreter of the system's own, which a mock device may run
        Device = None
    if Device is not None:
        execute = Device._execute_on_default

        def losing(self, *args, **kwargs):
            Device._execute_on_default = execute
            lose()
            return execute(self, *args, **kwargs)

        Device._execute_on_default = losing
else:
    sys.meta_path.insert(0, LoseAtImport())
"""


@pytest.mark.parametrize("way, at", [
    ("__del__", "kavex.trialbook"),  # while the command loads
    ("weakref callback", "kavex.trialbook"),
    ("bare except", "kavex.trialbook"),
    ("start-up", None),  # while the program class loads
    ("__set_name__", "kavex.cli.core"),  # while the program imports its command-line core
    ("__del__", "execute"),  # while the command runs
])
def test_a_lost_ctrl_c_still_interrupts_the_program(tmp_path, script_path, way, at):
    (tmp_path / "hook").mkdir()
    (tmp_path / "hook" / "sitecustomize.py").write_text(LOSE)
    path = os.pathsep.join(filter(None, [str(tmp_path / "hook"), os.environ.get("PYTHONPATH")]))
    environment = dict(os.environ, PYTHONPATH=path, TEST_LOSE=way, TEST_LOSE_AT=str(at))
    done = subprocess.run([script_path("quarl"), *LEARN, "--single-process"], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 130, done.stderr
    assert done.stderr.endswith("\nquarl learn: interrupted\n") and done.stderr.count("interrupted") == 1
    assert "could not load" not in done.stderr and "Exception ignored" not in done.stderr
    if at != "execute":  # the command never started
        assert done.stdout == "" and not (tmp_path / "out").exists()


# A job whose test script signals its own process while it writes result.txt whole (its file closed: not yet in
# place, only the writer's record knows it is unfinished), with each signal of TEST_SIGNALS in turn, and swallows
# each exception with a bare except, while it holds open a file of its own that the temporaries' names fit.  The
# script's next section must not run.
SWALLOWING_JOB = """
from kavex.jobwarden import run


def main(runtime):
    run("swallowing_script.py", runtime=runtime)
"""
SWALLOWING_SCRIPT = """
import os, signal, time

from kavex import trialbook
from quarl._pyglue_selftest import write_whole

SIGNALS = [getattr(signal, name) for name in os.environ["TEST_SIGNALS"].split()]


class Swallowing(trialbook.Testcase):
    @trialbook.test
    def swallow(self):
        def body(file):
            file.write("new\\n")
            file.close()
            for number, signum in enumerate(SIGNALS, 1):
                try:
                    signal.raise_signal(signum)
                except:
                    pass
                print("went on after signal", number, flush=True)
            if len(SIGNALS) > 1:
                time.sleep(120)

        with open(".data.0123456789ab.tmp"):
            write_whole("result.txt", "w", body)

    @trialbook.test
    def after(self):
        print("the next section ran", flush=True)
"""


def swallowing_job(folder):
    (folder / "swallowing_job.py").write_text(SWALLOWING_JOB)
    (folder / "swallowing_script.py").write_text(SWALLOWING_SCRIPT)
    (folder / ".data.0123456789ab.tmp").write_text("the job's own\n")


@pytest.mark.parametrize("signals, status", [
    # One signal whose exception the job swallowed: it ends the job before its next section.
    ("SIGINT", 130),
    ("SIGTERM", -signal.SIGTERM),
    # A second signal ends the program at once: by SIGTERM when one of the two was, else as Ctrl-C does.
    ("SIGINT SIGINT", 130),
    ("SIGTERM SIGTERM", -signal.SIGTERM),
    ("SIGINT SIGTERM", -signal.SIGTERM),
    ("SIGTERM SIGINT", -signal.SIGTERM),
])
def test_a_swallowed_signal_ends_the_job_and_a_second_one_ends_it_at_once(tmp_path, script_path, signals, status):
    swallowing_job(tmp_path)
    (tmp_path / "result.txt").write_text("good\n")
    done = subprocess.run([script_path("quarl"), "run", "swallowing_job.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, TEST_SIGNALS=signals))
    assert done.returncode == status, done.stderr
    assert "went on after signal 1\n" in done.stdout
    assert "went on after signal 2" not in done.stdout and "the next section ran" not in done.stdout
    # Ended at once, the file being written is not put in place; a swallowed signal let the writing finish.
    assert (tmp_path / "result.txt").read_text() == ("good\n" if " " in signals else "new\n")
    assert [path.name for path in tmp_path.rglob("*.tmp")] == [".data.0123456789ab.tmp"]
    if status == 130:
        assert done.stderr.endswith("\nquarl run: interrupted\n") and done.stderr.count("interrupted") == 1
    else:
        assert "interrupted" not in done.stderr
    # job.log says how the job ended: after its cleanup, or at once in the section.
    ending = "interrupted (Ctrl-C)" if status == 130 else "terminated (SIGTERM)"
    [log] = (tmp_path / "runinfo").glob("*/job.log")
    assert log.read_text().splitlines()[-1].endswith(
        "the job was %s%s" % (ending, " and ended at once" if " " in signals else ""))


@pytest.mark.parametrize("signals", ["SIGINT", "SIGTERM"])
def test_a_signal_the_program_was_started_with_ignored_stays_ignored(tmp_path, script_path, signals):
    # As a shell starts a job in the background (Ctrl-C ignored), or nohup.
    swallowing_job(tmp_path)
    signum = getattr(signal, signals)
    done = subprocess.run([script_path("quarl"), "run", "swallowing_job.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, TEST_SIGNALS=signals),
                          preexec_fn=lambda: signal.signal(signum, signal.SIG_IGN))
    assert done.returncode == 0, done.stderr
    assert "the next section ran" in done.stdout and "interrupted" not in done.stderr


# The first command that a worker of pcall runs on a device sends SIGTERM to the whole process group.
SIGTERM_FROM_A_WORKER = """
import os, signal

try:
    from kavex.topology.device import Device
except ImportError:  # an interpreter of the system's own, which a mock device may run
    Device = None
if Device is not None:
    execute, program = Device._execute_on_default, os.getpid()

    def signalling(self, *args, **kwargs):
        if os.getpid() != program:
            Device._execute_on_default = execute
            os.killpg(0, signal.SIGTERM)
        return execute(self, *args, **kwargs)

    Device._execute_on_default = signalling
"""


def test_workers_keep_sigterm_ignored_when_the_program_was_started_with_it_ignored(tmp_path, script_path):
    (tmp_path / "hook").mkdir()
    (tmp_path / "hook" / "sitecustomize.py").write_text(SIGTERM_FROM_A_WORKER)
    path = os.pathsep.join(filter(None, [str(tmp_path / "hook"), os.environ.get("PYTHONPATH")]))
    done = subprocess.run([script_path("quarl"), *LEARN], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=path), start_new_session=True,
                          preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
    assert done.returncode == 0, done.stderr
    learnt = {path.name: path.read_text() for path in (tmp_path / "out").iterdir()}
    assert "interface_lumo_R1_ops.txt" in learnt and "interface_dravo_R2_ops.txt" in learnt
    assert not any("without a result" in text for text in learnt.values())


# A job whose main, or a test of its script (TEST_WRITER "test"), writes 130 KB (67 KB) on its standard output,
# which nobody reads, and waits.  It first fills the pipe, terminal or socket without waiting on it (through a
# description of its own, or a send that does not wait), until it takes no more ("full"), so that what it prints
# then waits in its stream and in the write that blocks; once the first signal has ended the writing, it marks
# "first".  With TEST_WRITER "swallow" it prints a little, which waits in its stream, and swallows the first
# signal.
OUTPUT_JOB = """
import os, socket, sys, time

from kavex.jobwarden import run


def fill():
    try:
        side = os.open("/proc/self/fd/1", os.O_WRONLY | os.O_NONBLOCK)
        send, close = (lambda data: os.write(side, data)), (lambda: os.close(side))
    except OSError:  # a socket: no description of its own
        side = socket.socket(fileno=os.dup(1))
        send, close = (lambda data: side.send(data, socket.MSG_DONTWAIT)), side.close
    try:
        while True:
            send(b"." * 4096)
    except BlockingIOError:
        pass
    finally:
        close()
    open("full", "w").close()


def write(size):
    try:
        fill()
        for _ in range(size * 10):
            print("x" * 99)
        time.sleep(120)
    finally:
        open("first", "w").close()


def swallow():
    try:
        fill()
        sys.stdout.write("x" * 2000)  # no line: it waits in the stream, in a terminal too
        time.sleep(120)
    except BaseException:
        open("first", "w").close()
    time.sleep(120)


def main(runtime):
    if os.environ["TEST_WRITER"] == "test":
        run("output_script.py", runtime=runtime)
    elif os.environ["TEST_WRITER"] == "swallow":
        swallow()
    else:
        write(130)
"""
OUTPUT_SCRIPT = """
from kavex import trialbook

from output_job import write


class Writes(trialbook.Testcase):
    @trialbook.test
    def writes(self):
        write(67)
"""
# How long an ending at once lets output that waits all the same hold it up (TEST_OUTPUT_BOUND): an hour, where
# nothing should wait.
OUTPUT_BOUND = """
import os

if os.environ.get("TEST_OUTPUT_BOUND"):
    from kavex.utils import termination

    termination.OUTPUT_BOUND = float(os.environ["TEST_OUTPUT_BOUND"])
"""


def buffered_environment(**variables):
    """The environment of a program whose standard output is buffered, as a user's is by default."""
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    environment.update(variables)
    return environment


def with_site_hook(folder, hook, environment):
    """`environment` with the site hook `hook` (a sitecustomize module) on the path."""
    (folder / "hook").mkdir()
    (folder / "hook" / "sitecustomize.py").write_text(hook)
    path = os.pathsep.join(filter(None, [str(folder / "hook"), environment.get("PYTHONPATH")]))
    return dict(environment, PYTHONPATH=path)


def wait_for(path, process, again=None):
    """Wait for the file `path`, sending the signal `again` (sent before) once more every LOST_SIGNAL seconds that it
    does not come: a signal that arrives just as a blocking write or sleep begins wakes none, and the interpreter acts
    on it only once the call returns (a write to a pipe nobody reads never does)."""
    deadline = time.monotonic() + 60
    resend = time.monotonic() + LOST_SIGNAL
    while not path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            os.killpg(process.pid, signal.SIGKILL)
            pytest.fail("%s never came: %r" % (path.name, process.communicate()))
        if again is not None and time.monotonic() > resend:
            process.send_signal(again)
            resend = time.monotonic() + LOST_SIGNAL
        time.sleep(0.01)


LOST_SIGNAL = 10  # seconds: a program acts on a signal in milliseconds, unless it was lost


def status_after(process, steps, lost=False):
    """The exit status of `process` once each step of `steps` is taken: (mark, signal) sends the signal (or calls
    it) once the file `mark` exists; with `lost`, a signal whose next mark does not come is sent again (wait_for).
    Whatever is left of its process group is killed should it not end."""
    try:
        sent = None
        for mark, signum in steps:
            wait_for(mark, process, sent if lost else None)
            signum() if callable(signum) else process.send_signal(signum)
            sent = signum
        return process.wait(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


@pytest.mark.parametrize("writer, signum, output, bound", [
    # The second signal comes while a write blocks (the runner's log of the first), or while output waits in the
    # stream with no write under way (in a pipe, in a terminal shared with the shell, whose flags must stay as
    # they are, in a pipe that also takes standard error: the line cannot be written either).  The ending at once
    # waits on nothing at all: the bound would hold the test up for an hour.
    ("job", signal.SIGINT, "pipe", "3600"),
    ("job", signal.SIGTERM, "pipe", "3600"),
    ("test", signal.SIGINT, "pipe", "3600"),
    ("test", signal.SIGTERM, "pipe", "3600"),
    ("swallow", signal.SIGINT, "pipe", "3600"),
    ("swallow", signal.SIGTERM, "terminal", "3600"),
    ("swallow", signal.SIGINT, "pipe for both", "3600"),
    # A socket has no description of its own: what waits there ends once the bound is over.
    ("swallow", signal.SIGINT, "socket", ""),
    ("swallow", signal.SIGTERM, "socket", ""),
])
def test_two_signals_end_a_run_whose_output_nobody_reads(tmp_path, script_path, writer, signum, output, bound):
    """A pager waiting for a key: the run's output fills the pipe, and the first signal's clean-ups block on it
    too.  The second ends the program all the same, dropping what cannot be written at once."""
    (tmp_path / "output_job.py").write_text(OUTPUT_JOB)
    (tmp_path / "output_script.py").write_text(OUTPUT_SCRIPT)
    if output == "terminal":
        reader, writing = pty.openpty()
    elif output == "socket":
        reader, writing = [end.detach() for end in socket.socketpair()]
    else:
        reader, writing = os.pipe()
    stderr = writing if output == "pipe for both" else open(tmp_path / "stderr", "w")
    environment = with_site_hook(tmp_path, OUTPUT_BOUND, buffered_environment(TEST_WRITER=writer,
                                                                              TEST_OUTPUT_BOUND=bound))
    try:
        process = subprocess.Popen([script_path("quarl"), "run", "output_job.py"], cwd=tmp_path, stdout=writing,
                                   stderr=stderr, env=environment, start_new_session=True)
        status = status_after(process, [(tmp_path / "full", signum), (tmp_path / "first", signum)], lost=True)
        assert status == (130 if signum == signal.SIGINT else -signum)
        # The description it shares with the shell or another writer keeps its flags.
        assert not fcntl.fcntl(writing, fcntl.F_GETFL) & os.O_NONBLOCK
    finally:
        os.close(reader)
        os.close(writing)
        if stderr != writing:
            stderr.close()
    if output != "pipe for both":
        errors = (tmp_path / "stderr").read_text()
        assert "Traceback" not in errors and "Logging error" not in errors and "Exception ignored" not in errors
        if signum == signal.SIGINT:
            assert errors.endswith("\nquarl run: interrupted\n") and errors.count("interrupted") == 1
    assert list(tmp_path.rglob("*.tmp")) == []


# A site hook that marks "held" at one point of the program's last steps (TEST_AT): as it flushes its output once
# its command has ended ("exit flush"), or as it waits in a __del__ while the interpreter tears its modules down
# ("teardown"); or that sends the program a Ctrl-C once it holds the ending signals to hand SIGINT over for its
# teardown ("signals held").  Nothing should wait there: the bound of an ending at once is an hour.
LAST_STEPS = """
import os, signal, time

AT = os.environ.get("TEST_AT")
try:
    from kavex.cli import output
    from kavex.utils import termination
except ImportError:  # an interpreter of the system's own
    AT = None


def mark(open=open):
    open("held", "w").close()


class HeldInTeardown:
    def __del__(self, mark=mark, sleep=time.sleep, range=range):
        mark()
        for _ in range(1200):
            sleep(0.1)


if AT == "exit flush":
    flush_at_exit = output.flush_at_exit

    def marked_flush():
        mark()
        return flush_at_exit()

    output.flush_at_exit = marked_flush
elif AT == "signals held":
    class Held(termination.signals_held):
        def __enter__(self):
            super().__enter__()
            if termination.command_ended:
                signal.raise_signal(signal.SIGINT)

    termination.signals_held = Held
elif AT == "teardown":
    _held = HeldInTeardown()
""" + OUTPUT_BOUND


@pytest.mark.parametrize("at, signum, stalled, status", [
    # The program's final flush waits for a reader that does not read (a pager; the pipe was full before it
    # started): a signal ends it at once, dropping that output.
    ("exit flush", signal.SIGINT, "stdout", 130),
    ("exit flush", signal.SIGTERM, "stdout", -signal.SIGTERM),
    # Held as SIGINT is handed over to the C library's handler: "ignore" on the way would discard it.
    ("signals held", None, None, 130),
    # The C library's handler writes its line as far as standard error takes it at once.
    ("teardown", signal.SIGINT, "stderr", 130),
])
def test_a_signal_in_the_program_s_last_steps_ends_it(tmp_path, script_path, at, signum, stalled, status):
    reader, writing = os.pipe()
    streams = {"stdout": open(tmp_path / "stdout", "w"), "stderr": open(tmp_path / "stderr", "w")}
    if stalled:
        streams[stalled].close()
        streams[stalled] = writing
    if stalled == "stdout":
        fill(writing)
    environment = with_site_hook(tmp_path, LAST_STEPS, buffered_environment(TEST_AT=at, TEST_OUTPUT_BOUND="3600"))
    try:
        # The help waits in the stream's buffer until the program's final flush.
        process = subprocess.Popen([script_path("quarl"), "learn", "--help"], cwd=tmp_path, env=environment,
                                   start_new_session=True, **streams)

        def stall_and_signal():
            if stalled == "stderr":
                fill(writing)
            process.send_signal(signum)

        assert status_after(process, [(tmp_path / "held", stall_and_signal)] if signum else []) == status
        assert not fcntl.fcntl(writing, fcntl.F_GETFL) & os.O_NONBLOCK
    finally:
        os.close(reader)
        os.close(writing)
        for stream in streams.values():
            if stream != writing:
                stream.close()
    if stalled != "stderr":
        errors = (tmp_path / "stderr").read_text()
        assert "Traceback" not in errors and "Exception ignored" not in errors
        if status == 130:
            assert errors.endswith("\nquarl learn: interrupted\n") and errors.count("interrupted") == 1
    if stalled != "stdout":
        assert "usage: quarl learn" in (tmp_path / "stdout").read_text()


# A job whose main leaves what the program waits for once its command has ended (TEST_LEFT): a thread that, once
# the program waits for it, writes thread.txt whole and waits while the file is open; an exit hook that notes in
# hooks.txt each time it runs, then writes hook.txt whole and waits likewise ("holding hook"), or only notes
# ("hook").  Each marks the folder TEST_HELD as it waits.
LEFT_BEHIND_JOB = """
import atexit, os, threading, time

from quarl._pyglue_selftest import write_whole


def wait_in(name):
    def body(file):
        file.write("unfinished")
        file.flush()
        open(os.path.join(os.environ["TEST_HELD"], name), "w").close()
        for _ in range(1200):
            time.sleep(0.1)

    write_whole(name + ".txt", "w", body)


def thread():
    while threading.main_thread().is_alive():  # until the program waits for its threads
        time.sleep(0.01)
    wait_in("thread")


def hook():
    with open("hooks.txt", "a") as hooks:
        hooks.write("ran\\n")
    if "holding hook" in os.environ["TEST_LEFT"]:
        wait_in("hook")


def main(runtime):
    left = os.environ["TEST_LEFT"]
    if "hook" in left:
        atexit.register(hook)
    if "thread" in left:
        threading.Thread(target=thread).start()
"""


@pytest.mark.parametrize("left, signals, status", [
    # A first Ctrl-C stops the wait for the thread; the exit hooks still run, once.
    ("thread, hook", [("thread", signal.SIGINT)], 130),
    # A first SIGTERM there ends the program at once, as a further signal ends the exit hooks.
    ("thread, hook", [("thread", signal.SIGTERM)], -signal.SIGTERM),
    ("thread, holding hook", [("thread", signal.SIGINT), ("hook", signal.SIGINT)], 130),
    ("thread, holding hook", [("thread", signal.SIGINT), ("hook", signal.SIGTERM)], -signal.SIGTERM),
    ("holding hook", [("hook", signal.SIGINT)], 130),
    ("holding hook", [("hook", signal.SIGTERM)], -signal.SIGTERM),
])
def test_a_signal_while_the_program_waits_for_its_threads_and_exit_hooks(tmp_path, script_path, left, signals,
                                                                         status):
    """What the thread and the exit hook write whole is left unwritten, and no temporary file stays."""
    (tmp_path / "left_behind.py").write_text(LEFT_BEHIND_JOB)
    marks = tmp_path / "held"
    marks.mkdir()
    process = subprocess.Popen([script_path("quarl"), "run", "left_behind.py"], cwd=tmp_path,
                               stdout=subprocess.DEVNULL, stderr=open(tmp_path / "stderr", "w"),
                               env=dict(os.environ, TEST_LEFT=left, TEST_HELD=str(marks)), start_new_session=True)
    assert status_after(process, [(marks / mark, signum) for mark, signum in signals]) == status
    errors = (tmp_path / "stderr").read_text()
    assert "Traceback" not in errors and "Exception ignored" not in errors
    if status == 130:
        assert errors.endswith("\nquarl run: interrupted\n") and errors.count("interrupted") == 1
    hooks = (tmp_path / "hooks.txt").read_text() if (tmp_path / "hooks.txt").exists() else ""
    assert hooks == ("" if signals[0] == ("thread", signal.SIGTERM) else "ran\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        ["held", "left_behind.py", "runinfo", "stderr"] + ["hooks.txt"] * bool(hooks))


NO_SPACE_LEFT = "error: cannot write to standard output: [Errno 28] No space left on device"


@pytest.mark.parametrize("argv, write_through, status", [
    # Written through (PYTHONUNBUFFERED, common in containers and CI): the write fails, not the flush.
    (["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"], True, 1),
    (["learn", "--help"], True, 1),
    # A command's own status is kept when only its last output is lost; one cut short where it prints ends 1.
    (["three"], False, 3),
    (["three"], True, 1),
])
def test_standard_output_that_fails_ends_the_command_in_one_line(tmp_path, script_path, argv, write_through,
                                                                 status):
    environment = buffered_environment(**fake_plugin(tmp_path / "plugin", ["three = fakeplug:Three"]))
    if write_through:
        environment["PYTHONUNBUFFERED"] = "1"
    with open("/dev/full", "w") as full:
        done = subprocess.run([script_path("quarl"), *argv], cwd=tmp_path, stdout=full, stderr=subprocess.PIPE,
                              text=True, env=environment, timeout=120)
    assert done.returncode == status, done.stderr
    assert done.stderr.splitlines()[-1] == "quarl %s: %s" % (argv[0], NO_SPACE_LEFT)
    for noise in ("Traceback", "Logging error", "Exception ignored"):
        assert noise not in done.stderr


DEFERRED_WRITE = """
import sys

from kavex.cli import output
from kavex.utils import termination

output.guard_stdout()
with termination.endings_deferred():
    sys.stdout.write("more than the stream keeps " * 1000)  # the write writes
    sys.stderr.write("recorded: %r\\n" % (output.lost(),))
    print("written in bookkeeping", flush=True)  # the flush too
print("written once the failure is known", flush=True)
sys.stderr.write("went on\\n")
"""


@pytest.mark.parametrize("stdout, lost", [("reader gone", "OutputClosed()"),
                                          ("closed", "OutputFailed('[Errno 9] Bad file descriptor')")])
def test_standard_output_that_fails_where_endings_are_deferred_is_recorded(stdout, lost):
    """There a write that fails returns, as a signal there is only recorded; what is written later is dropped."""
    options = {}
    if stdout == "closed":
        options["preexec_fn"] = lambda: os.close(1)
    else:
        reading, options["stdout"] = os.pipe()
        os.close(reading)
    try:
        done = subprocess.run([sys.executable, "-c", DEFERRED_WRITE], stderr=subprocess.PIPE, text=True,
                              timeout=120, env=buffered_environment(), **options)
    finally:
        if "stdout" in options:
            os.close(options["stdout"])
    assert done.returncode == 0, done.stderr
    assert done.stderr == "recorded: %s\nwent on\n" % lost


# HELD_COMMAND, whose hold swallows each signal's exception, marking "swallowed-<pid>" in the folder TEST_HELD.
HELD_SWALLOWING = """
import os, time

from kavex.topology import device


def held_execute(self, *args, **kwargs):
    marks = os.environ["TEST_HELD"]
    open(os.path.join(marks, str(os.getpid())), "w").close()
    for _ in range(1200):
        try:
            time.sleep(0.1)
        except BaseException:
            open(os.path.join(marks, "swallowed-%d" % os.getpid()), "w").close()


device.Device._execute_on_default = held_execute
"""


@pytest.mark.parametrize("mode, held, signum, status", [
    ("--single-process", 1, signal.SIGINT, 130),
    ("--single-process", 1, signal.SIGTERM, -signal.SIGTERM),
    ("parallel", 2, signal.SIGINT, 130),  # the workers swallow the termination their caller asks for
])
def test_an_ending_at_once_removes_the_connection_logs_and_console_files_being_written(tmp_path, script_path, mode,
                                                                                      held, signum, status):
    command = [script_path("quarl"), *LEARN] + [mode] * (mode != "parallel")
    process, _ = start_held(tmp_path, HELD_SWALLOWING, command, held)
    try:
        logs = list((tmp_path / "out").glob(".connection_*.tmp"))
        consoles = list((tmp_path / "out").glob(".interface_*_console.txt.*.tmp"))
        assert len(logs) == 3 and len(consoles) >= held  # open under their temporary names
        process.send_signal(signum)
        deadline = time.monotonic() + 60
        while len(list((tmp_path / "held").glob("swallowed-*"))) < held and time.monotonic() < deadline:
            time.sleep(0.01)
        process.send_signal(signum)
        stderr = process.communicate(timeout=60)[1]
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == status, stderr
    assert list(tmp_path.rglob("*.tmp")) == []

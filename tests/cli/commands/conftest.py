import argparse
import errno
import logging
import os
import re
import subprocess
import sys

import pytest


class Engine:
    """Stands in for the template engine's generation function and records its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class Terminal:
    """Stands in for line input: answers prompts from a script and records them."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        if not self.answers:
            raise EOFError
        return self.answers.pop(0)


class TemplateRun:
    """Runs a template subcommand with a recording engine and scripted input, in a folder of the test's own; keeps
    what happened."""

    def __init__(self, monkeypatch, caplog, folder):
        self.monkeypatch, self.caplog = monkeypatch, caplog
        monkeypatch.chdir(folder)
        self.calls, self.prompts, self.records = [], [], []

    def __call__(self, command_class, options, answers=()):
        module = sys.modules[command_class.__module__]
        engine, terminal = Engine(), Terminal(answers)
        self.calls, self.prompts = engine.calls, terminal.prompts
        self.monkeypatch.setattr(module, "cookiecutter", engine)
        self.monkeypatch.setattr(module, "input", terminal, raising=False)
        command = command_class(prog="quarl create")
        self.caplog.clear()
        with self.caplog.at_level("INFO"):
            try:
                assert command.run(command.parser.parse_args(options)) is None
            finally:
                self.records = [(r.name, r.levelname, r.getMessage()) for r in self.caplog.records]
        return self.calls, self.prompts, self.records


@pytest.fixture
def template_run(monkeypatch, caplog, tmp_path):
    """template_run(command class, options, answers) -> (engine calls, prompts shown, log records)."""
    return TemplateRun(monkeypatch, caplog, tmp_path)


# ---- reads that fail -----------------------------------------------------------------------------------

class Refusal(Exception):
    """An error of a user's object that the commands must let through."""


def failing_read(error):
    """A property whose read raises `error`.  It first empties the interpreter's type attribute cache, as other
    work in the process may: a read that then runs with the error still pending takes the full type lookup,
    which drops that error, so an error left pending turns into an unrelated one."""
    def read(self):
        sys._clear_type_cache()
        raise error

    return property(read)


def failing_options(args, name, error):
    """The parsed options `args` with the option `name` raising `error` when read."""
    options = type("Options", (argparse.Namespace,), {name: failing_read(error)})
    return options(**{key: value for key, value in vars(args).items() if key != name})


# ---- the learn commands ---------------------------------------------------------------------------------

class FakeDevice:
    """A testbed device for the learn commands: records its connections, answers from fixed data."""

    _count = 0

    def __init__(self, name, os="lumo", alias=None, connect_error=None, config=None, parsed=None, rest=None):
        FakeDevice._count += 1
        self.name, self.os, self.alias = name, os, alias
        self.connect_error = connect_error
        self.connects = []
        self.log = logging.getLogger("tests.learn.device%d.%s" % (FakeDevice._count, name))
        self.log.propagate = False
        self.api = type("Api", (), {"get_running_config_dict": lambda api: self._config()})()
        self.config = config if config is not None else {"hostname %s" % name: {}}
        self.parsed = dict(parsed or {})  # REST path -> parsed output, or an exception to raise
        self.connectionmgr = type("Manager", (), {})()
        self.connectionmgr.connections = dict(rest or {})
        self.parses = []

    def __repr__(self):
        return "<FakeDevice %s>" % self.name

    def _config(self):
        if isinstance(self.config, Exception):
            raise self.config
        return self.config

    def connect(self, **kwargs):
        self.connects.append(kwargs)
        if self.connect_error is not None:
            raise self.connect_error

    def parse(self, path, alias=None):
        self.parses.append((path, alias))
        answer = self.parsed[path]
        if isinstance(answer, Exception):
            raise answer
        return answer


class FakeTestbed:
    def __init__(self, *devices):
        self.devices = {device.name: device for device in devices}


class SerialPcall:
    """Stands in for the parallel call: runs the calls here, in order, and records what it was given."""

    def __init__(self):
        self.calls = []

    def __call__(self, target, **kwargs):
        self.calls.append((target, kwargs))
        return [target(*args) for args in kwargs["iargs"]]


@pytest.fixture
def keep_root_logger():
    """The learn worker rewires the root logger; put it back after the test."""
    root = logging.getLogger()
    handlers, level = root.handlers, root.level
    yield root
    root.handlers, root.level = handlers, level


def renamed_testbed(folder, name):
    """The example testbed with R1 renamed `name` (alias uut), written into `folder`; returns its path."""
    import os

    import yaml

    from ..conftest import EXAMPLE_TESTBED

    with open(EXAMPLE_TESTBED) as file:
        data = yaml.safe_load(file)
    examples = os.path.dirname(EXAMPLE_TESTBED)
    for device in data["devices"].values():
        for connection in device["connections"].values():
            if "recording" in connection:
                connection["recording"] = os.path.join(examples, connection["recording"])
    data["devices"][name] = data["devices"].pop("R1")
    data["topology"][name] = data["topology"].pop("R1")
    path = folder / "lab.yaml"
    path.write_text(yaml.safe_dump(data))
    return str(path)


@pytest.fixture
def lab_testbed(tmp_path):
    """The example testbed with R1 renamed "lab/R1" (alias uut)."""
    return renamed_testbed(tmp_path, "lab/R1")


def program_code(argv, patch=""):
    """Python code that runs the `quarl` program with `argv` after the Python lines `patch`."""
    return patch + "\nimport sys\nsys.argv = %r\nfrom kavex.cli.core import main\nmain()\n" % (["quarl"] + list(argv))


def run_program(python, cwd, argv, patch=""):
    """Run the `quarl` program with `argv` in a fresh interpreter in `cwd`, after the Python lines `patch`."""
    return python(program_code(argv, patch), cwd=cwd)


RESULT_RECORD = ".quarl-results.json"


def result_files(folder):
    """The names of the files in `folder`, in order, less its record of results."""
    return sorted(path.name for path in folder.iterdir() if path.name != RESULT_RECORD)


def files_outside(root, folder):
    """The files below `root` that are not below `folder` (the test's own inputs aside)."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and folder not in p.parents and p.suffix != ".yaml")


# ---- a full disk ----------------------------------------------------------------------------------------

class NoSpace:
    """A file on a full disk: it opens, but takes no data."""

    def __init__(self, path, mode):
        self.file = open(path, mode)

    def write(self, text):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def close(self):
        self.file.close()


def full_log_stream(monkeypatch, word):
    """Log file handlers whose file name holds `word` open a file on a full disk."""
    open_log = logging.FileHandler._open
    monkeypatch.setattr(logging.FileHandler, "_open", lambda handler: NoSpace(handler.baseFilename, handler.mode)
                        if word in os.path.basename(handler.baseFilename) else open_log(handler))


@pytest.fixture
def full_disk(tmp_path):
    """A folder on a small file system of its own (tmpfs) that fills up after a few files; skipped where
    mounting is not allowed."""
    folder = tmp_path / "disk"
    folder.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", str(folder)],
                                 capture_output=True).returncode == 0
    except OSError:
        mounted = False
    if not mounted:
        pytest.skip("no permission to mount a small file system here")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def fill_up(folder):
    """Take all the room left on the file system of `folder`."""
    with open(folder / "filler", "wb", buffering=0) as file:
        try:
            while True:
                file.write(bytes(4096))
        except OSError:
            pass


LOG_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: ", re.M)


def assert_whole_files(folder, reference):
    """Every file in `folder` is whole: the file of that name that a run with room for everything wrote into
    `reference`, log times aside."""
    for path in folder.iterdir():
        if path.name == RESULT_RECORD:
            continue
        assert (reference / path.name).is_file(), path.name
        assert LOG_TIME.sub("", path.read_text()) == LOG_TIME.sub("", (reference / path.name).read_text()), path.name


def run_onto_a_full_disk(quarl, tmp_path, disk, room, argv, done_row, failed_row):
    """Run the device command `argv` (ending with --output) for the device R1, with room for everything into
    "reference", then into `disk` with `room` left on it ("for a few files" or "for nothing"); check what every
    such run shows and return (output folder, the names the reference run did, the names done on `disk`).  The
    rows `done_row` and `failed_row` (patterns) name one command or feature each."""
    if room == "for nothing":
        fill_up(disk)
    reference = quarl(*argv, "reference")
    done = quarl(*argv, str(disk / "out"))
    out = disk / "out"
    names = re.findall(done_row, reference.stdout)
    succeeded, failed = re.findall(done_row, done.stdout), re.findall(failed_row, done.stdout)
    # Every one is reported, done or failed; nothing half-written is left, and logging reports no error of its own.
    assert failed and sorted(succeeded + failed) == sorted(names), done.stdout
    assert_whole_files(out, tmp_path / "reference")
    log_failed = "Could not write the connection log" in done.stdout
    assert (out / "connection_R1.txt").exists() != log_failed
    assert done.returncode == (0 if succeeded and not log_failed else 1)
    assert "Logging error" not in done.stderr
    if room == "for nothing":
        assert log_failed and list(out.iterdir()) == []
    return out, names, succeeded

import logging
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
    """Runs a template subcommand with a recording engine and scripted input; keeps what happened."""

    def __init__(self, monkeypatch, caplog):
        self.monkeypatch, self.caplog = monkeypatch, caplog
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
def template_run(monkeypatch, caplog):
    """template_run(command class, options, answers) -> (engine calls, prompts shown, log records)."""
    return TemplateRun(monkeypatch, caplog)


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


def run_program(python, cwd, argv, patch=""):
    """Run the `quarl` program with `argv` in a fresh interpreter in `cwd`, after the Python lines `patch`."""
    code = patch + "\nimport sys\nsys.argv = %r\nfrom kavex.cli.core import main\nmain()\n" % (["quarl"] + list(argv))
    return python(code, cwd=cwd)


def files_outside(root, folder):
    """The files below `root` that are not below `folder` (the test's own inputs aside)."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and folder not in p.parents and p.suffix != ".yaml")

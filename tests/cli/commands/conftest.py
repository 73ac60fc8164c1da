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

import copy
import logging

import pytest

from quarl.carver import _carver, core

LOGGER = "quarl.carver._carver"


@pytest.fixture(autouse=True)
def engine_state():
    """Every test starts from empty engine registries and cache; the objects themselves are kept (changed in
    place), since the module holds the very same ones."""
    shared = [core.ext_dictio, core._glb_regex, core._glb_show_commands, core._glb_regex_tags, core.text_to_parse,
              _carver.CmdCache.cache]
    saved = [copy.deepcopy(d) for d in shared]
    for d in shared:
        d.clear()
    yield
    for d, old in zip(shared, saved):
        d.clear()
        d.update(old)


@pytest.fixture
def warnings_logged(caplog):
    """The module logger's warnings, as messages."""
    caplog.set_level(logging.WARNING, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


class FakeDevice:
    """A device that records the commands it runs and answers them from a table."""

    def __init__(self, name="R1", os="lumo", answers=None, connected=True):
        self.name = name
        self.os = os
        self.answers = answers or {}
        self.connected = connected
        self.ran = []

    def is_connected(self, alias=None):
        return self.connected

    def execute(self, command):
        self.ran.append(command)
        return self.answers[command]


@pytest.fixture
def fake_device():
    return FakeDevice


class FakeEngine:
    """Stands in for the parsing engine: every parse gives the verdict, findings and message set on it,
    and records the calls made."""

    def __init__(self, regexes=(), verdict=(True, {}, "")):
        self.text_to_parse = {}
        self.regexes = set(regexes)
        self.verdict = verdict
        self.calls = []

    def _get_regex(self, os, attr):
        self.calls.append(("_get_regex", os, attr))
        return attr in self.regexes and "(.*)"

    def _get_show_command(self, os, show_command):
        self.calls.append(("_get_show_command", os, show_command))
        return show_command

    def _parser_gen_t(self, os, attributes, values, fill, name, skip):
        self.calls.append(("_parser_gen_t", os, attributes, values, fill, name, skip))
        engine = self

        class Parser:
            def _parser_validate(self):
                return engine.verdict

        return Parser()


@pytest.fixture
def fake_engine(monkeypatch):
    def install(**kwargs):
        engine = FakeEngine(**kwargs)
        monkeypatch.setattr(_carver, "core", engine)
        return engine

    return install

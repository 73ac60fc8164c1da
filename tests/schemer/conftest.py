"""Fixtures for the parser base: a clean tracing state and the framework pieces it calls.

Where the framework stand-ins are installed the tests use them; otherwise a minimal fake that does
what the parser base relies on takes their place.
"""
import importlib
import sys
import types

import pytest

from quarl.schemer import _schemer
from quarl.schemer.util.spoormap import SpoorMap


@pytest.fixture(autouse=True)
def clean_tracing(monkeypatch):
    """Tracing off and an empty usage record for every test; the process-wide state comes back after."""
    monkeypatch.setattr(SpoorMap, "tracer", {})
    monkeypatch.setattr(_schemer.Schemer, "key_traceable", False)


class FakeListDict(list):
    """Pairs of (key path, leaf value) flattened from a nested dict."""

    def __init__(self, nested=None):
        super().__init__()
        if nested:
            self._flatten(nested, ())

    def _flatten(self, nested, path):
        for key, value in nested.items():
            if isinstance(value, dict) and value:
                self._flatten(value, path + (key,))
            else:
                self.append((path + (key,), value))

    def reconstruct(self):
        result = {}
        for path, value in self:
            level = result
            for key in path[:-1]:
                level = level.setdefault(key, {})
            level[path[-1]] = value
        return result


@pytest.fixture(autouse=True)
def list_dict(monkeypatch):
    try:
        from kavex.datastructures.listdict import ListDict
    except ImportError:
        monkeypatch.setattr(_schemer, "ListDict", FakeListDict, raising=False)
        return FakeListDict
    return ListDict


@pytest.fixture
def SubCommandFailure(monkeypatch):
    """The connection library's refusal of a command."""
    try:
        return importlib.import_module("connix.core.errors").SubCommandFailure
    except ImportError:
        module = types.ModuleType("connix.core.errors")

        class SubCommandFailure(Exception):
            pass

        SubCommandFailure.__module__ = module.__name__
        module.SubCommandFailure = SubCommandFailure
        monkeypatch.setitem(sys.modules, module.__name__, module)
        return SubCommandFailure


class FakeTcl:
    """The framework's Tcl bridge: records each command; "set auto_path" answers the current path."""

    def __init__(self, auto_path="/usr/lib/tcl8.6"):
        self.auto_path = auto_path
        self.commands = []

    def eval(self, command):
        self.commands.append(command)
        if command == "set auto_path":
            return self.auto_path
        return ""


@pytest.fixture
def tcl(monkeypatch):
    """A fake Tcl bridge, and the tclparser once flag cleared before and after."""
    bridge = FakeTcl()
    monkeypatch.setattr(_schemer, "tcl", bridge, raising=False)
    if hasattr(_schemer.tclparser, "ran"):
        monkeypatch.delattr(_schemer.tclparser, "ran")
    yield bridge
    if hasattr(_schemer.tclparser, "ran"):
        del _schemer.tclparser.ran

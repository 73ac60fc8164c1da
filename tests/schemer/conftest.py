"""Fixtures for the parser base: a clean tracing state and a fake Tcl bridge."""
import pytest

from quarl.schemer import _schemer
from quarl.schemer.util.spoormap import SpoorMap


@pytest.fixture(autouse=True)
def clean_tracing(monkeypatch):
    """Tracing off and an empty usage record for every test; the process-wide state comes back after."""
    monkeypatch.setattr(SpoorMap, "tracer", {})
    monkeypatch.setattr(_schemer.Schemer, "key_traceable", False)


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

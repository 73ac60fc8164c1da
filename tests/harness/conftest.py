import os
import sys
import types

import pytest

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")


@pytest.fixture
def feature_packages(monkeypatch):
    """The feature library's conf and ops packages, which a plain installation lacks, as empty packages."""
    import quarl.libs

    for name in ("conf", "ops"):
        if hasattr(quarl.libs, name):
            continue
        module = types.ModuleType("quarl.libs." + name)
        module.__path__ = []
        monkeypatch.setitem(sys.modules, module.__name__, module)


@pytest.fixture
def standalone(feature_packages, monkeypatch):
    """The module, with the datafile options forgotten and a process argument list of the program alone."""
    import quarl.harness.standalone as module

    monkeypatch.setattr(module.CmdArgs, "trigger_datafile_opt", {})
    monkeypatch.setattr(module.CmdArgs, "verification_datafile_opt", {})
    monkeypatch.setattr(sys, "argv", ["script.py"])
    return module


@pytest.fixture
def sample(monkeypatch):
    """The sample triggers and feature (module `standalone_sample`), with an empty run record."""
    monkeypatch.syspath_prepend(FIXTURES)
    import standalone_sample

    standalone_sample.RUNS.clear()
    return standalone_sample


@pytest.fixture
def script_module():
    """An empty test-script module for the engine."""
    return types.ModuleType("user_script")

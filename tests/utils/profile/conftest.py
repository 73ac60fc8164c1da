import types
import warnings

import pytest

from kavex import async_
from kavex.topology.testbed import DeviceDict
from quarl.utils import profile


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    """The job runner's run directory of the test: an empty folder."""
    directory = tmp_path / "run"
    directory.mkdir()
    monkeypatch.setattr(profile, "runtime", types.SimpleNamespace(directory=str(directory)))
    return directory


@pytest.fixture
def serial(monkeypatch):
    """The parallel call runs its calls one after another in this process."""
    monkeypatch.setattr(async_, "SERIAL", True)


class FakeDevice:
    """A device whose parse answers {"parsed": <command>, "on": <name>}, or raises for commands in `fails`."""

    def __init__(self, name, alias=None, fails=()):
        self.name, self.alias, self.fails = name, alias, fails

    def parse(self, command):
        if command in self.fails:
            raise ValueError("no parser for %r" % command)
        return {"parsed": command, "on": self.name}

    def __repr__(self):
        return "<FakeDevice %s>" % self.name


class FakeTestbed:
    """Devices filed by name (and found by alias); find_devices(aliases=[...]) as the configuration testbed."""

    def __init__(self, *devices):
        self.devices = DeviceDict((device.name, device) for device in devices)

    def find_devices(self, aliases):
        return [d for d in self.devices.values() if [d.alias] == aliases]


@pytest.fixture
def fakes():
    return types.SimpleNamespace(Device=FakeDevice, Testbed=FakeTestbed)


@pytest.fixture
def lab(example_testbed):
    """The example testbed as configuration objects, with R1 (alias uut) and R2 (alias helper) connected."""
    from kavex.topology.loader import load
    from quarl.conf.base.warnings import QuarlLibsConfNotAvailableWarning
    from quarl.conf.utils.converter import Converter

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", QuarlLibsConfNotAvailableWarning)
        testbed = Converter.convert_tb(load(example_testbed))
    for name in ("R1", "R2"):
        testbed.devices[name].connect(log_stdout=False)
    yield testbed
    for device in testbed.devices.values():
        device.disconnect()


@pytest.fixture
def ops_library(monkeypatch):
    """The feature library's ops package with one more feature, profiled_platform (library/ops beside this file)."""
    import os
    import sys

    import quarl.libs.ops

    library = os.path.join(os.path.dirname(__file__), "library", "ops")
    monkeypatch.setattr(quarl.libs.ops, "__path__", list(quarl.libs.ops.__path__) + [library])
    yield
    for name in [name for name in sys.modules if name.startswith("quarl.libs.ops.profiled_platform")]:
        del sys.modules[name]

import os
import shutil
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")


@pytest.fixture
def example_testbed(tmp_path):
    """A copy of the example testbed with its recordings, in a temporary directory."""
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    return str(tmp_path / "examples" / "testbed.yaml")


@pytest.fixture
def testbed(example_testbed):
    from quarl.conf import Quarl

    loaded = Quarl.init(example_testbed)
    yield loaded
    for device in loaded.devices.values():
        for alias in list(device.connectionmgr.connections):
            device.disconnect(alias=alias)


@pytest.fixture
def r1(testbed, tmp_path):
    """The example testbed's R1, connected quietly (its log in a temporary file)."""
    device = testbed.devices["R1"]
    device.connect(log_stdout=False, logfile=str(tmp_path / "r1.txt"), init_config_commands=[],
                   init_exec_commands=[])
    return device


@pytest.fixture
def recursion_limit():
    """sys.setrecursionlimit, with the limit restored after the test."""
    saved = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(saved)


@pytest.fixture(params=["default limit", "raised limit"])
def any_recursion_limit(request, recursion_limit):
    """Runs the test under the default recursion limit and under one far above what the C stack holds:
    deep input must give RecursionError (or an answer) under both, never crash the process."""
    if request.param == "raised limit":
        recursion_limit(10**6)

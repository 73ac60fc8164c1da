import os
import shutil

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

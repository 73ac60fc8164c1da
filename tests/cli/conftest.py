import os
import subprocess
import sys

import pytest

EXAMPLE_TESTBED = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples",
                                               "testbed.yaml"))


@pytest.fixture
def quarl(tmp_path):
    """Run the installed `quarl` console script in a subprocess, in `tmp_path`, with HOME there too."""

    def run(*arguments, stdin="", cwd=None, env=None):
        script = os.path.join(os.path.dirname(sys.executable), "quarl")
        environment = dict(os.environ, HOME=str(tmp_path), **(env or {}))
        return subprocess.run([script, *arguments], input=stdin, capture_output=True, text=True,
                              cwd=cwd or tmp_path, env=environment, timeout=120)

    return run


@pytest.fixture
def python():
    """Run code in a fresh interpreter; returns the completed process."""

    def run(code, **kwargs):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, **kwargs)

    return run

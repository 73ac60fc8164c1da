import functools
import os
import subprocess
import sys

import pytest

EXAMPLE_TESTBED = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples",
                                               "testbed.yaml"))


def installed_script(name):
    """The path of the console script `name` of the environment running the tests."""
    script = os.path.join(os.path.dirname(sys.executable), name)
    if not os.path.exists(script):
        pytest.fail("the console script '%s' is not installed: reinstall the package "
                    "(pip install --no-build-isolation -e '.[test]') so that its scripts and entry points "
                    "match pyproject.toml" % name)
    return script


@pytest.fixture
def script_path():
    """`installed_script`: the path of an installed console script."""
    return installed_script


@pytest.fixture
def program(tmp_path):
    """Run an installed console script in a subprocess, in `tmp_path`, with HOME there too."""

    def run(name, *arguments, stdin="", cwd=None, env=None):
        environment = dict(os.environ, HOME=str(tmp_path), **(env or {}))
        return subprocess.run([installed_script(name), *arguments], input=stdin, capture_output=True, text=True,
                              cwd=cwd or tmp_path, env=environment, timeout=120)

    return run


@pytest.fixture
def quarl(program):
    """Run the installed `quarl` console script (as `program` does)."""
    return functools.partial(program, "quarl")


@pytest.fixture
def python():
    """Run code in a fresh interpreter; returns the completed process."""

    def run(code, **kwargs):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, **kwargs)

    return run


def fill(descriptor):
    """Fill the pipe `descriptor` writes to, through a description of its own that does not wait: as another
    writer of the pipe would."""
    side = os.open("/proc/self/fd/%d" % descriptor, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(side, b"." * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(side)

import importlib
import sys
import textwrap
import uuid

import pytest
import yaml

import quarl.json.catforge as catforge


class Library:
    """An importable package tree written on demand, with a name of its own for each test."""

    def __init__(self, site, name):
        self.site = site
        self.name = name
        self.folder = site / name

    def write(self, path, text=""):
        """Write the file `path` (below the package folder) with `text` dedented; returns its path."""
        target = self.folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text))
        importlib.invalidate_caches()
        return target

    def package(self, path, token=False, text=""):
        """A package folder; a token package declares an abstraction token."""
        self.write((path + "/" if path else "") + "__init__.py", ("__abstract_token = True\n" if token else "") + textwrap.dedent(text))


@pytest.fixture
def env(tmp_path, monkeypatch):
    """The environment path the builders see: source links are relative to env/pypi/<checkout>."""
    folder = tmp_path / "env"
    monkeypatch.setattr(catforge, "get_environment_path", lambda: str(folder))
    return folder


@pytest.fixture
def libraries(env, monkeypatch):
    """Make a library package inside the environment's checkout of the given name."""
    made = []

    def make(checkout):
        site = env / "pypi" / checkout
        lib = Library(site, "lib%s" % uuid.uuid4().hex[:10])
        lib.package("")
        monkeypatch.syspath_prepend(str(site))
        made.append(lib.name)
        return lib

    yield make
    for name in list(sys.modules):
        if name.split(".")[0] in made:
            del sys.modules[name]


@pytest.fixture
def library(libraries):
    """A library package inside the environment's checkout quarllibs."""
    return libraries("quarllibs")


@pytest.fixture
def datafile(tmp_path):
    """Write a YAML datafile from a mapping; returns its path."""
    count = iter(range(1000))

    def write(data):
        path = tmp_path / ("datafile%d.yaml" % next(count))
        path.write_text(yaml.safe_dump(data, sort_keys=False))
        return str(path)

    return write


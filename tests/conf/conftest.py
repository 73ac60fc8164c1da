import sys
import types
import warnings

import pytest


@pytest.fixture
def feature_library(monkeypatch):
    """Install a module of the optional feature library (e.g. 'quarl.libs.conf.interface') for one test.

    Called with the module's last name and its attributes; returns the module.  Without the fixture the
    library is absent, as on a plain installation.
    """

    def install(name, **attributes):
        module = types.ModuleType("quarl.libs.conf." + name)
        module.__dict__.update(attributes)
        monkeypatch.setitem(sys.modules, module.__name__, module)
        return module

    return install


@pytest.fixture
def quiet():
    """Ignore the feature library's absence while a test builds plain configuration objects."""
    from quarl.conf.base.warnings import QuarlLibsConfNotAvailableWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", QuarlLibsConfNotAvailableWarning)
        yield

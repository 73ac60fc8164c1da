"""Every function and method the extension modules define behaves like a Python function of that module:
it answers inspect.signature(), names its module and qualified name, and pickles by reference."""
import importlib
import importlib.machinery
import inspect
import pickle
import warnings

import pytest


# The package's extension modules (quarl.hue, which replaces the interpreter's regular-expression module
# when imported, is left to its own tests).
MODULES = """
    quarl.decorator quarl.catread
    quarl.conf.base.attributes quarl.conf.base.interface quarl.conf.base.testbed quarl.conf.base.cli
    quarl.conf.base.warnings quarl.conf.base.sprinkler quarl.conf.utils.converter
    quarl.utils.summary quarl.utils.diff quarl.utils.dotreach quarl.utils.sift quarl.utils.profile quarl.utils.logweave
    quarl.schemer._schemer quarl.schemer.util.spoormap quarl.verity._verity quarl.carver._carver
    quarl.ops.base.maker quarl.ops.featform quarl.abstract.token quarl.harness._benchwork quarl.harness.standalone
    quarl.json.catforge quarl.cli.core quarl.cli.commands.run quarl.cli.commands.shell quarl.cli.commands.create
    quarl.cli.commands.seedcase quarl.cli.commands.seedshow quarl.cli.commands.seedbench quarl.cli.commands.parser
    quarl.cli.commands.learn quarl.cli.commands.vantor
""".split()


def defined_functions(module):
    """(qualified name, function, owner class or None, how it is stored) of the module's own functions."""
    for name, value in vars(module).items():
        if callable(value) and type(value).__name__ == "builtin_function" and value.__module__ == module.__name__:
            yield name, value, None, "function"
        if isinstance(value, type) and value.__module__ == module.__name__ and value.__qualname__ == name:
            classes = [value]
            while classes:
                cls = classes.pop()
                for attr, stored in vars(cls).items():
                    kind = type(stored).__name__
                    function = stored.__func__ if isinstance(stored, (staticmethod, classmethod)) else stored
                    if type(function).__name__ == "builtin_function" and function.__qualname__ == f"{cls.__qualname__}.{attr}":
                        yield function.__qualname__, function, cls, kind
                    if isinstance(stored, type) and stored.__qualname__ == f"{cls.__qualname__}.{attr}":
                        classes.append(stored)


@pytest.mark.parametrize("module_name", MODULES)
def test_functions_behave_like_python_functions(module_name):
    with warnings.catch_warnings(record=True):  # import-time warnings are the modules' own tests' business
        module = importlib.import_module(module_name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    for qualname, function, owner, kind in defined_functions(module):
        inspect.signature(function)
        assert function.__module__ == module_name, qualname
        if kind == "classmethod":
            bound = getattr(owner, function.__name__)
            assert pickle.loads(pickle.dumps(bound)) == bound, qualname
        else:
            assert pickle.loads(pickle.dumps(function)) is function, qualname

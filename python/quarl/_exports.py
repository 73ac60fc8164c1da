"""Names a package initialiser re-exports from its modules, imported when first read.

A package initialiser runs whenever any of its modules is imported; importing the modules behind its
re-exported names only when a name is read keeps each module's import to what that module needs.
"""

import importlib
import sys


def lazy_exports(package, exports):
    """The module-level `__getattr__` of `package` for `exports`, a map from name to relative module."""

    def __getattr__(name):
        if name not in exports:
            raise AttributeError("module %r has no attribute %r" % (package, name))
        value = getattr(importlib.import_module(exports[name], package), name)
        setattr(sys.modules[package], name, value)
        return value

    return __getattr__

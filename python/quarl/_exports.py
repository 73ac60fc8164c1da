"""Names a package initialiser re-exports from its modules, imported when first read.

A package initialiser runs whenever any of its modules is imported; importing the modules behind its
re-exported names only when a name is read keeps each module's import to what that module needs.
"""

import importlib
import sys


def lazy_exports(package, exports):
    """The module-level `__getattr__` and `__dir__` of `package` for `exports`, a map from name to relative
    module: `dir()` and completion list the re-exported names before they are read."""

    def __getattr__(name):
        if name not in exports:
            raise AttributeError("module %r has no attribute %r" % (package, name))
        value = getattr(importlib.import_module(exports[name], package), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(exports))

    return __getattr__, __dir__

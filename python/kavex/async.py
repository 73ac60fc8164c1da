"""Parallel call (the module name is a keyword: import it with importlib.import_module("kavex.async"))."""

from kavex.async_ import pcall  # noqa: F401

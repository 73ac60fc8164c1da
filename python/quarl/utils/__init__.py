"""Utilities of the package; `Sift` is re-exported (test code imports it from here)."""

from quarl._exports import lazy_exports

__getattr__ = lazy_exports(__name__, {"Sift": ".sift"})

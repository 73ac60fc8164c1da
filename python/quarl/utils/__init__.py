"""Utilities of the package; `Sift` is re-exported (test code imports it from here)."""

from quarl._exports import lazy_exports

__all__ = ("Sift",)
__getattr__, __dir__ = lazy_exports(__name__, {"Sift": ".sift"})

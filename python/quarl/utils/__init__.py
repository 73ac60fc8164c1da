"""Utilities of the package."""

from .sift import Sift  # noqa: F401  (re-exported: test code imports Sift from quarl.utils)

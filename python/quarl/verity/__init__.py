"""Predicates: the package re-exports ``Predicate``."""

from quarl._exports import lazy_exports

__all__ = ("Predicate",)
__getattr__, __dir__ = lazy_exports(__name__, {"Predicate": "._verity"})

"""Predicates: the package re-exports ``Predicate``."""
from ._verity import Predicate

__all__ = ("Predicate",)

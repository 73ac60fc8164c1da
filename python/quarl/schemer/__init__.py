"""Schema-validated parser base: the package re-exports ``Schemer``."""
from ._schemer import Schemer

__all__ = ("Schemer",)

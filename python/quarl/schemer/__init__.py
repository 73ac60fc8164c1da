"""Schema-validated parser base: the package re-exports ``Schemer``."""

from quarl._exports import lazy_exports

__all__ = ("Schemer",)
__getattr__, __dir__ = lazy_exports(__name__, {"Schemer": "._schemer"})

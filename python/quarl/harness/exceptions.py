"""Exceptions of the harness (stand-in)."""


class QuarlTgnError(Exception):
    """A traffic-generator step of the harness failed."""

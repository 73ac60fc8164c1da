"""Exceptions of the harness (stand-in)."""


class QuarlTgnError(Exception):
    """A traffic-generator step of the harness failed."""


class DatafileError(ValueError):
    """A harness datafile cannot be read or does not have the expected layout."""

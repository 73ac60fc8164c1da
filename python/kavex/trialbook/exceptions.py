"""Exceptions of the test engine."""


class DatafileError(Exception):
    """A datafile could not be loaded."""

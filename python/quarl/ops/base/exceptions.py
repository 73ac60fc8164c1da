"""Exceptions of the ops feature base (stand-in)."""


class InvalidDest(Exception):
    """A learnt value cannot be laid out along a leaf's destination path."""

"""Errors raised by connections."""

import builtins


class ConnectionError(builtins.ConnectionError):
    """A connection to a device could not be established or was lost."""


class SubCommandFailure(Exception):
    """The device rejected a command, or the command did not complete."""

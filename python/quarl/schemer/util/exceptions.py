"""Exceptions of the schema engine and of the parser base.

The five classes that parsers and their callers catch are distinct: none derives from another, so
each is caught on its own.  ``SchemaValueError`` reports a value that does not match its schema.
"""


def _format_path(path):
    return "[" + ", ".join(repr(key) for key in path) + "]"


def _for_command(command):
    return " for command {!r}".format(command) if command is not None else ""


class SchemaEmptyParserError(Exception):
    """The parser output is empty."""

    def __init__(self, data=None, command=None):
        self.data = data
        self.command = command
        super().__init__("Parser output is empty{}".format(_for_command(command)))


class SchemaMissingKeyError(Exception):
    """A key that the schema requires is missing; ``path`` leads to it, the key itself last."""

    def __init__(self, path, command=None):
        self.path = list(path)
        self.command = command
        self.parser = None
        super().__init__(
            "Schema validation failed{}: missing key {!r} at path {}".format(
                _for_command(command), self.path[-1], _format_path(self.path)))


class SchemaUnsupportedKeyError(Exception):
    """A key that the schema does not allow; ``path`` leads to it, ``value`` is what it holds."""

    def __init__(self, path, value, command=None):
        self.path = list(path)
        self.value = value
        self.command = command
        super().__init__(
            "Schema validation failed{}: unsupported key {!r} at path {} (value {!r})".format(
                _for_command(command), self.path[-1], _format_path(self.path), value))


class SchemaValueError(Exception):
    """A value that does not match its schema; ``path`` leads to it."""

    def __init__(self, path, value, expected, command=None):
        self.path = list(path)
        self.value = value
        self.expected = expected
        self.command = command
        super().__init__(
            "Schema validation failed{}: value {!r} at path {} does not match {}".format(
                _for_command(command), value, _format_path(self.path), expected))


class ParseSelectedKeysException(Exception):
    """A selected key list matched nothing in the parser output."""


class InvalidCommandError(Exception):
    """The device refused the parser's command."""

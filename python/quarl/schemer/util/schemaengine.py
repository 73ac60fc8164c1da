"""A small schema engine for parser outputs.

A schema is a nested mapping.  Its keys are literal keys, types (any key of that type), ``Any()`` (any
key) or ``Optional(key)``; literal keys are required unless wrapped in ``Optional``, the others match
zero or more keys.  Its values are types, literal values, nested mappings, or the elements ``Any``,
``Or``, ``And``, ``Use`` and ``ListOf``.

``Schema(schema).validate(data, command=None)`` returns the validated data (``Use`` elements may have
converted values) or raises the exception of the first fault it finds, whose text names the path of
the offending key and its value.  At each level of a mapping, unsupported keys are reported first,
then missing keys, then the values in data order.
"""
import re

from .exceptions import (SchemaEmptyParserError, SchemaMissingKeyError,
                         SchemaUnsupportedKeyError, SchemaValueError)

__all__ = ("Schema", "Path", "Any", "Optional", "Or", "And", "Use", "ListOf")


class _Fault(Exception):
    """Internal: a value did not match; carries the text of what was expected."""

    def __init__(self, expected):
        super().__init__(expected)
        self.expected = expected


class Any:
    """Any key where used as a key, any value where used as a value."""

    def __repr__(self):
        return "Any()"

    def __eq__(self, other):
        return isinstance(other, Any)

    def __hash__(self):
        return hash(Any)


class Optional:
    """A mapping key that may be left out."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return "Optional({!r})".format(self.key)


class Or:
    """A value that matches at least one of the given schemas (the first that matches is used)."""

    def __init__(self, *schemas):
        self.schemas = schemas

    def __repr__(self):
        return "Or({})".format(", ".join(repr(s) for s in self.schemas))


class And:
    """A value that matches every given schema, in order; each sees the previous one's result."""

    def __init__(self, *schemas):
        self.schemas = schemas

    def __repr__(self):
        return "And({})".format(", ".join(repr(s) for s in self.schemas))


class Use:
    """A value converted by a callable; the conversion failing is a mismatch."""

    def __init__(self, function):
        self.function = function

    def __repr__(self):
        return "Use({})".format(getattr(self.function, "__name__", repr(self.function)))


class ListOf:
    """A list whose every item matches the given schema."""

    def __init__(self, schema):
        self.schema = schema

    def __repr__(self):
        return "ListOf({!r})".format(self.schema)


def _describe(schema):
    if isinstance(schema, type):
        return schema.__name__
    if isinstance(schema, _Mapping):
        return "a dict"
    return repr(schema)


class _Mapping:
    """A compiled nested mapping schema."""

    __slots__ = ("literal", "patterns", "required")

    def __init__(self, schema):
        self.literal = {}
        self.patterns = []
        self.required = []
        for key, value in schema.items():
            optional = isinstance(key, Optional)
            if optional:
                key = key.key
            value = _compile(value)
            if isinstance(key, (Any, type, Or, And, Use)):
                self.patterns.append((_compile(key), value))
            else:
                self.literal[key] = value
                if not optional:
                    self.required.append(key)


def _compile(schema):
    if isinstance(schema, dict):
        return _Mapping(schema)
    if isinstance(schema, Or):
        return Or(*(_compile(s) for s in schema.schemas))
    if isinstance(schema, And):
        return And(*(_compile(s) for s in schema.schemas))
    if isinstance(schema, ListOf):
        return ListOf(_compile(schema.schema))
    return schema


# A branch of Or (or a key pattern) that fails in any of these ways simply does not match.
_MISMATCH = (_Fault, SchemaValueError, SchemaMissingKeyError, SchemaUnsupportedKeyError)


def _key_matches(pattern, key):
    try:
        _check(pattern, key, [], None)
    except _MISMATCH:
        return False
    return True


def _check(schema, value, path, command):
    """Validate ``value`` at ``path`` (a list of keys, extended and restored in place)."""
    if isinstance(schema, type):
        if isinstance(value, schema):
            return value
        raise _Fault(schema.__name__)
    if isinstance(schema, _Mapping):
        return _check_mapping(schema, value, path, command)
    if isinstance(schema, Any):
        return value
    if isinstance(schema, Use):
        try:
            return schema.function(value)
        except Exception as error:
            raise _Fault("{!r} ({}: {})".format(schema, type(error).__name__, error)) from error
    if isinstance(schema, And):
        for part in schema.schemas:
            value = _check(part, value, path, command)
        return value
    if isinstance(schema, Or):
        for part in schema.schemas:
            try:
                return _check(part, value, path, command)
            except _MISMATCH:
                continue
        raise _Fault(repr(schema))
    if isinstance(schema, ListOf):
        if not isinstance(value, list):
            raise _Fault("a list")
        result = []
        for index, item in enumerate(value):
            path.append(index)
            try:
                result.append(_check(schema.schema, item, path, command))
            except _Fault as fault:
                raise SchemaValueError(path, item, fault.expected, command) from None
            finally:
                path.pop()
        return result
    if value == schema:
        return value
    raise _Fault(repr(schema))


def _check_mapping(schema, data, path, command):
    if not isinstance(data, dict):
        raise _Fault("a dict")
    subschemas = []
    literal = schema.literal
    for key, value in data.items():
        sub = literal.get(key, _MISSING)
        if sub is _MISSING:
            for pattern, pattern_value in schema.patterns:
                if _key_matches(pattern, key):
                    sub = pattern_value
                    break
            else:
                raise SchemaUnsupportedKeyError(path + [key], value, command)
        subschemas.append(sub)
    for key in schema.required:
        if key not in data:
            raise SchemaMissingKeyError(path + [key], command)
    result = {}
    for sub, (key, value) in zip(subschemas, data.items()):
        path.append(key)
        try:
            result[key] = _check(sub, value, path, command)
        except _Fault as fault:
            raise SchemaValueError(path, value, fault.expected, command) from fault.__cause__
        finally:
            path.pop()
    return result


_MISSING = object()


class Schema:
    """A checker built once from a schema and used for any number of validations."""

    def __init__(self, schema):
        self.schema = schema
        self._compiled = _compile(schema)

    def __repr__(self):
        return "Schema({!r})".format(self.schema)

    def validate(self, data, command=None):
        """Return the validated ``data``; raise the engine's exception for the first fault."""
        if not data:
            raise SchemaEmptyParserError(data, command)
        try:
            return _check(self._compiled, data, [], command)
        except _Fault as fault:
            raise SchemaValueError([], data, fault.expected, command) from fault.__cause__


class Path:
    """A key path; a selected key list compared (on the left) with the key path of an entry.

    Each selected element matches the key at the same place when it equals it or, for a text, when
    it is a regular expression that matches the key's text from its start.  A selected list matches
    every path that it is a prefix of, so a selected key keeps the whole subtree below it.
    """

    __slots__ = ("keys",)

    def __init__(self, keys):
        self.keys = tuple(keys)

    def __repr__(self):
        return "Path({!r})".format(list(self.keys))

    __hash__ = None

    def __eq__(self, other):
        if not isinstance(other, Path):
            return NotImplemented
        if len(self.keys) > len(other.keys):
            return False
        for selected, key in zip(self.keys, other.keys):
            if selected == key:
                continue
            if not isinstance(selected, str):
                return False
            try:
                if re.match(selected, str(key)) is None:
                    return False
            except re.error:
                return False
        return True

"""Abstraction lookup: names in abstraction packages resolved for a device (stand-in).

An abstraction package holds one sub-package per token value (an OS name, say) beside its generic
modules.  Reading a name through a `Lookup` tries the sub-packages of the device's tokens first, the most
specific first, then the generic name: with tokens ("lumo",), `lookup.ops.bgp.bgp` finds the module
`ops.bgp.lumo.bgp` when it exists and `ops.bgp.bgp` otherwise.
"""

import importlib
import types


class Lookup:
    def __init__(self, *tokens, packages=None):
        self._tokens = [str(token) for token in tokens if token]
        self._packages = dict(packages or {})

    @classmethod
    def from_device(cls, device, packages=None):
        """A lookup with the tokens of `device`: the attributes named by custom.abstraction.order (os)."""
        abstraction = (getattr(device, "custom", None) or {}).get("abstraction") or {}
        order = abstraction.get("order") or ["os"]
        return cls(*(getattr(device, attribute, None) for attribute in order), packages=packages)

    def __getattr__(self, name):
        packages = self.__dict__.get("_packages", {})
        if name not in packages:
            raise LookupError("'%s' is not an abstraction package of this lookup" % name)
        return _Node(packages[name], self._tokens)


class _Node:
    """A module reached through a lookup; reading a name resolves it for the lookup's tokens."""

    def __init__(self, module, tokens):
        self._module = module
        self._tokens = tokens

    def __getattr__(self, name):
        module = self.__dict__["_module"]
        tokens = self.__dict__["_tokens"]
        if hasattr(module, "__path__"):
            for depth in range(len(tokens), 0, -1):
                found = _import(".".join([module.__name__] + tokens[:depth] + [name]))
                if found is not None:
                    return _wrap(found, tokens)
            found = _import("%s.%s" % (module.__name__, name))
            if found is not None:
                return _wrap(found, tokens)
        try:
            return _wrap(getattr(module, name), tokens)
        except AttributeError:
            raise LookupError("'%s' not found in abstraction package %s for tokens %s"
                              % (name, module.__name__, tokens)) from None


def _wrap(value, tokens):
    return _Node(value, tokens) if isinstance(value, types.ModuleType) else value


def _import(name):
    """The module `name`, or None when it (or a package above it) does not exist."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as error:
        if error.name is not None and (name == error.name or name.startswith(error.name + ".")):
            return None
        raise

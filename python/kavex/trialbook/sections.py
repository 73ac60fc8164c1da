"""Test containers (common setup, test cases, common cleanup) and their sections.

A container's sections are its methods marked with a section decorator; iterating a container yields them
as `Section` objects in run order (setup, tests in definition order, cleanup).  Calling a section runs its
method with the arguments named in its signature, read from the section's parameters.
"""

import inspect
from collections.abc import MutableMapping

from kavex.trialbook.results import Blocked, Errored, Failed, Passed, Passx, Skipped
from kavex.trialbook.signals import ResultSignal

_KIND = "__trialbook_section__"
_ORDER = {"setup": 0, "subsection": 1, "test": 1, "cleanup": 2}


def _marker(kind):
    def mark(function):
        setattr(function, _KIND, kind)
        return function

    mark.__name__ = kind
    return mark


setup = _marker("setup")
test = _marker("test")
cleanup = _marker("cleanup")
subsection = _marker("subsection")


class Parameters(MutableMapping):
    """The parameters of a script, container or section: its own values over those of its parent.

    Writes go to the object's own values.  `internal` holds values the engine hands to one section only
    (its `steps`); they win over every other parameter when the section's arguments are filled.
    """

    def __init__(self, values=None, parent=None):
        self.local = dict(values or {})
        self.parent = parent
        self.internal = {}

    def __getitem__(self, key):
        if key in self.local:
            return self.local[key]
        if self.parent is not None:
            return self.parent[key]
        raise KeyError(key)

    def __setitem__(self, key, value):
        self.local[key] = value

    def __delitem__(self, key):
        del self.local[key]

    def __contains__(self, key):
        return key in self.local or (self.parent is not None and key in self.parent)

    def __iter__(self):
        seen = set()
        level = self
        while level is not None:
            for key in level.local:
                if key not in seen:
                    seen.add(key)
                    yield key
            level = level.parent

    def __len__(self):
        return sum(1 for _ in self)

    def __repr__(self):
        return "Parameters(%r)" % dict(self)


class Section:
    """One section of a container: `function` is the bound method, `parent` the container.

    A section works on its container's parameters: what one section stores there, the next one sees.
    """

    def __init__(self, function, parent, uid=None):
        self.function = function
        self.parent = parent
        self.uid = uid or function.__name__
        parameters = getattr(parent, "parameters", None)
        self.parameters = parameters if parameters is not None else Parameters()
        self.result = None

    def __repr__(self):
        return "<Section %s>" % self.uid

    @property
    def kind(self):
        """How its method is marked: "setup", "test", "cleanup" or "subsection"; None when it is not."""
        return getattr(self.function, _KIND, None)

    def __call__(self):
        """Run the section's method with its arguments taken from the parameters; result calls and
        errors propagate to the caller."""
        arguments = {}
        for name, parameter in inspect.signature(self.function).parameters.items():
            if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
                continue
            if name in self.parameters.internal:
                arguments[name] = self.parameters.internal[name]
            elif name in self.parameters:
                arguments[name] = self.parameters[name]
            elif parameter.default is parameter.empty:
                raise TypeError("section '%s' takes the argument '%s', which no parameter provides"
                                % (self.uid, name))
        return self.function(**arguments)


def _result_call(result):
    def call(self, reason=None, goto=None, from_exception=None):
        raise ResultSignal(result, reason, from_exception=from_exception, goto=goto)

    call.__name__ = call.__qualname__ = result.name
    return call


class TestContainer:
    """Base of the containers: `uid`, `parameters` (over the script's) and `parent` (the test script)."""

    default_uid = None

    def __init__(self, uid=None, parameters=None, parent=None, **kwargs):
        # Further keywords are for subclasses' own construction (such as a `__new__` with options).
        self.uid = uid or self.default_uid or type(self).__name__
        self.parent = parent
        self.parameters = Parameters(parameters, parent=getattr(parent, "parameters", None))
        self.result = None

    def __iter__(self):
        found = {}
        for klass in reversed(type(self).__mro__):
            for name, value in vars(klass).items():
                if hasattr(value, _KIND):
                    found.pop(name, None)
                    found[name] = getattr(value, _KIND)
                elif name in found:
                    del found[name]
        names = sorted(found, key=lambda name: _ORDER[found[name]])
        return iter([Section(getattr(self, name), self) for name in names])

    # Result calls: they end the running section.  `goto` names the sections (by uid) to go on with,
    # skipping everything before them; `from_exception`: the exception behind the result, whose traceback
    # the engine logs.
    passed = _result_call(Passed)
    failed = _result_call(Failed)
    errored = _result_call(Errored)
    skipped = _result_call(Skipped)
    passx = _result_call(Passx)
    blocked = _result_call(Blocked)


class CommonSetup(TestContainer):
    default_uid = "common_setup"


class Testcase(TestContainer):
    pass


class CommonCleanup(TestContainer):
    default_uid = "common_cleanup"

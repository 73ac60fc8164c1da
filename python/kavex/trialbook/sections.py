"""Test containers (common setup, test cases, common cleanup) and their sections.

A container's sections are its attributes marked with a section decorator, in whatever descriptor or wrapper
they are (a method, a static or class method, a partial or partialmethod, a decorator's wrapper); iterating a
container yields them as `Section` objects in run order (setup, tests in definition order, cleanup), each named
by the attribute it is bound to.  An attribute that carries no mark but holds a marked function inside it (a
decorator that copied nothing of what it wraps, the mark included: in a closure, an object's attributes, a
dictionary, list or tuple they hold) is that section errored, in one line saying that its decorator dropped the
mark; it is not run.  Calling a section runs it with the arguments named
in its signature, read from the section's parameters, and records the result calls made in it as they are made
(`Section.result_calls`), whatever handles their signals afterwards; a worker of the parallel call hands back
those it made on its copy, and the steps it opened on a copy of a step or of the `steps` that are open
(`recorded_since`, `handed_back`).  A section is a plain function: one whose call only makes a generator
or a coroutine (a `yield` in it, `async def`) did not run, and one that returns one (or another awaitable) left
the work in it undone: each is an error of that section.
"""

import collections
import contextlib
import functools
import inspect
import types
from collections.abc import MutableMapping

from kavex.cli import output
from kavex.trialbook.results import Blocked, Errored, Failed, Passed, Passx, Skipped
from kavex.trialbook.signals import PASSING, ResultSignal, SectionError, described

_KIND = "__trialbook_section__"
_RUNNING = "_trialbook_running_section"  # in a container's __dict__: its section that is running
_ORDER = {"setup": 0, "subsection": 1, "test": 1, "cleanup": 2}
# What a descriptor or wrapper holds: a static or class method its function, a partial or partialmethod its
# callable, a decorator's wrapper (functools.wraps) the function it wraps, a property its getter.
_HELD = ("__func__", "func", "__wrapped__", "fget")
_FIELDS = _HELD + (_KIND,)  # the attributes of an object that the engine reads (_own)
# Descriptors whose reading runs what they hold: a section marked in one cannot be run as a section.
_COMPUTED = (property, functools.cached_property)
_LAYERS = 32  # at most this many of them, one in another
_REACH = 2000  # at most this many objects met in the search of one attribute for a mark that a decorator hid
# A class's own namespace and its lookup order, read past whatever a metaclass defines under those names.
_NAMESPACE = type.__dict__["__dict__"]
_MRO = type.__dict__["__mro__"]

# The result-call records open in this process (`result_calls`): those of the sections running and of the steps
# open, in the order they opened.  A worker of the parallel call records on its copies of those its caller had
# open, and hands back what it recorded there, result calls and the steps opened on them (`recorded_since`,
# `handed_back`).
_open_records = []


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
    """One section of a container: `function` is what runs it (the bound method), `parent` the container, `uid`
    the name of the attribute it is bound to, `kind` how it is marked ("setup", "test", "cleanup",
    "subsection"; None when it is not).

    A section works on its container's parameters: what one section stores there, the next one sees.
    """

    def __init__(self, function, parent, uid=None, kind=None):
        self.function = function
        self.parent = parent
        self.uid = uid or function.__name__
        self._kind = kind
        parameters = getattr(parent, "parameters", None)
        self.parameters = parameters if parameters is not None else Parameters()
        self.result = None
        self.result_calls = []
        self.handed_steps = None  # the `steps` it is handed as it runs

    def __repr__(self):
        return "<Section %s>" % self.uid

    @property
    def opened_steps(self):
        """Where the steps opened on the `steps` it is handed go: those steps, or the sub-steps of the step it is
        handed (run_quarl_sdk hands it one); None when it is handed neither."""
        return getattr(self.handed_steps, "opened_steps", None)

    @property
    def kind(self):
        """How it is marked: "setup", "test", "cleanup" or "subsection"; None when it is not."""
        return self._kind if self._kind is not None else getattr(self.function, _KIND, None)

    @property
    def cleans_up(self):
        """Whether it is a cleanup section: a test case's (@cleanup) or one of the common cleanup's.  What is
        written to a standard output that failed is dropped there, and the section runs on: it removes what the
        run left on the devices."""
        return self.kind == "cleanup" or isinstance(self.parent, CommonCleanup)

    def __call__(self):
        """Run the section's method with its arguments taken from the parameters; result calls and errors
        propagate to the caller.  `result_calls` lists the result calls made in it (their signals), in the order
        made, even those whose signal the method handled itself."""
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
        self.result_calls = []
        self.handed_steps = self.parameters.internal.get("steps")
        own = getattr(self.parent, "__dict__", None)  # where the container's result calls find this section
        previous = own.get(_RUNNING) if own is not None else None
        if own is not None:
            own[_RUNNING] = self
        opened(self)
        try:
            with output.failures_recorded() if self.cleans_up else contextlib.nullcontext():
                returned = self.function(**arguments)
        finally:
            closed(self)
            if own is not None and previous is not None:
                own[_RUNNING] = previous
            elif own is not None:
                own.pop(_RUNNING, None)
        undone = _work_undone(self.function, returned)
        if undone is not None:
            self.end_in_error(undone)
        return returned

    def take_handed_back(self, call):
        """Record the result call `call` (its signal), which a worker of the parallel call made on its copy of
        this section, as if made here."""
        self.result_calls.append(call)

    def end_in_error(self, reason):
        """End the section as errored, in one line with `reason`: a result call made in it that cannot count where
        it was made, or work that it left undone."""
        error = SectionError(self.uid, reason)
        self.result_calls.append(error)
        raise error


def opened(record):
    """`record` (a section that starts running, a step being entered) is open: the result calls that a worker of
    the parallel call makes on its copy of it are handed back to it."""
    _open_records.append(record)


def closed(record):
    """`record` is no longer open (opened)."""
    for index in range(len(_open_records) - 1, -1, -1):
        if _open_records[index] is record:
            del _open_records[index]
            return


def innermost_open():
    """The record opened last of those open in this process (a step, or a section); None when none is."""
    return _open_records[-1] if _open_records else None


def open_records():
    """The result-call records open in this process now (sections running, steps open), in the order they
    opened: the caller of the parallel call keeps them, and its workers' `recorded_since` names them by their
    place in it."""
    return list(_open_records)


def record_marks():
    """In a worker, as a call starts: how far each record open in its caller goes, for `recorded_since`: (record,
    its result calls, the steps opened on it, how many of them there are).  Steps that two records share (a
    section that was handed a step, as run_quarl_sdk does) count under the first."""
    marks, seen = [], []
    for record in _open_records:
        steps = record.opened_steps
        if any(steps is other for other in seen):
            steps = None
        elif steps is not None:
            seen.append(steps)
        marks.append((record, len(record.result_calls), steps, len(steps.details) if steps is not None else 0))
    return marks


def recorded_since(marks):
    """In a worker, once a call has ended: what it recorded on the records of `record_marks`, as (place of the
    record among the caller's open records, "call", a result call's signal) for the result calls made on it, in
    the order made, and (place, "steps", the steps opened on it, as they travel: Steps.travelling)."""
    handed = []
    for place, (record, calls, steps, count) in enumerate(marks):
        handed.extend((place, "call", call) for call in record.result_calls[calls:])
        if steps is not None:
            handed.append((place, "steps", steps.travelling(count)))
    return handed


def handed_back(records, handed):
    """In the caller: record what a worker hands back (`recorded_since`) on its own `records` (`open_records`, as
    the worker was forked), as if made there: each result call, and each step with its sub-steps."""
    for place, kind, item in handed:
        if kind == "call":
            records[place].take_handed_back(item)
        else:
            records[place].opened_steps.take_back(item)


def _work_undone(function, returned):
    """Why the section run by `function`, which returned `returned`, did not do its work (None: it did): a
    generator or coroutine function whose body was not run, or a plain function that returned a generator, a
    coroutine or another awaitable, whose code nobody runs.  A generator or coroutine that nothing started is
    closed, so that nothing warns of it later."""
    for test, code, what, verb, own in (
            (inspect.iscoroutine, "cr_code", "a coroutine", "await", "it is a coroutine function (async def)"),
            (inspect.isasyncgen, "ag_code", "an asynchronous generator", "iterate",
             "it is an asynchronous generator function (async def with yield)"),
            (inspect.isgenerator, "gi_code", "a generator", "iterate", "it is a generator function (it holds a "
                                                                       "yield)")):
        if not test(returned):
            continue
        _close_unstarted(returned)
        if any(getattr(layer, "__code__", None) is getattr(returned, code) for layer in _layers(function)):
            return ("its body was not run: %s, which the engine does not %s; a section must be a plain function"
                    % (own, verb))
        return ("it returned %s (%s), which the engine does not %s: the code in it was not run; a section must "
                "do its work before it returns" % (what, returned.__qualname__, verb))
    if inspect.isawaitable(returned):
        return ("it returned an awaitable (%s), which the engine does not await; a section must do its work before "
                "it returns" % type(returned).__name__)
    return None


def _close_unstarted(made):
    """Close the generator or coroutine `made` when nothing has started it (closing one that runs would run its
    code)."""
    if inspect.iscoroutine(made):
        started = inspect.getcoroutinestate(made) != inspect.CORO_CREATED
    elif inspect.isgenerator(made):
        started = inspect.getgeneratorstate(made) != inspect.GEN_CREATED
    else:  # an asynchronous generator: closing it makes a coroutine that nobody awaits
        return
    if not started:
        made.close()


def _layers(value, known=None):
    """`value` and what it holds, one in another (_HELD), as far as they go (`known`: as for _layout)."""
    known = {} if known is None else known
    seen = []
    while value is not None and len(seen) < _LAYERS and not any(value is layer for layer in seen):
        yield value
        seen.append(value)
        value = _held(value, known)


def _held(value, known):
    """What the descriptor or wrapper `value` holds (_HELD); None when it holds nothing."""
    for name in _HELD:
        inner = _own(value, name, known)
        if inner is not None:
            return inner
    return None


def _own(value, name, known):
    """The attribute `name` (of _FIELDS) of `value` as the object itself holds it, read without running any code
    of its class (no property, `__getattr__` or `__getattribute__` is asked): from a slot or field of its type,
    else from its instance dictionary; None when it holds none or reading it fails."""
    field = _layout(type(value), known)[1].get(name)
    if field is not None:
        return _read(field, value)
    return _instance_dict(value, known).get(name)


def _layout(klass, known):
    """How the objects of the class `klass` hold what they hold, as read past any code of their classes: (the
    descriptor of their instance dictionary, None when it is not the interpreter's own; the slots and fields
    of their type named in _FIELDS, by name; the slots of their classes).  `known` holds the layouts found so far,
    by the class's id, since nothing can change a class while the engine reads."""
    if id(klass) not in known:
        namespaces = [_NAMESPACE.__get__(each) for each in _MRO.__get__(klass)]
        fields = {}
        for name in _FIELDS:
            found = [namespace[name] for namespace in namespaces
                     if type(namespace.get(name)) is types.MemberDescriptorType]
            if found:
                fields[name] = found[0]
        slots = [entry for namespace in namespaces if "__slots__" in namespace for entry in namespace.values()
                 if type(entry) is types.MemberDescriptorType]
        dictionary = next((namespace["__dict__"] for namespace in namespaces if "__dict__" in namespace), None)
        if type(dictionary) not in (types.GetSetDescriptorType, types.MemberDescriptorType):
            dictionary = None  # none, or one that the class defines itself (a property, say)
        known[id(klass)] = (dictionary, fields, slots)
    return known[id(klass)]


def _read(descriptor, value):
    """What the slot or field `descriptor` of its type holds in `value`; None when it is empty or cannot be read."""
    try:
        return descriptor.__get__(value, type(value))
    except Exception:
        return None


def _instance_dict(value, known):
    """The instance dictionary of `value` (a class's namespace for a class); empty when it has none that can be
    read without running code of its class, or reading it fails."""
    descriptor = _layout(type(value), known)[0]
    held = _read(descriptor, value) if descriptor is not None else None
    return held if issubclass(type(held), (dict, types.MappingProxyType)) else {}


def section_mark(value, known=None):
    """How the class attribute `value` is marked as a section ("setup", "test", "cleanup", "subsection"), in
    whatever descriptor or wrapper the mark is (a static or class method, a partial or partialmethod, a
    decorator's wrapper); None when it carries no mark (`known`: as for _layout)."""
    known = {} if known is None else known
    for layer in _layers(value, known):
        kind = _own(layer, _KIND, known)
        if isinstance(kind, str) and kind in _ORDER:
            return kind
    return None


def hidden_mark(value, known=None):
    """(kind, function): a function marked as a section ("setup", "test", "cleanup", "subsection") that the class
    attribute `value`, which carries no mark, holds inside it: in the closure of a function, the instance
    dictionary or slots of an object (a decorator written as a class, a descriptor), a dictionary, list or tuple
    these hold, and the descriptors and wrappers of each (_layers), one in another; None when it holds none.  The
    search reads what objects hold without running any of their code, looks into each object once (an object
    holding itself included) and gives up after _REACH objects (`known`: as for _layout)."""
    seen, known = {id(value): value}, {} if known is None else known
    pending, met = collections.deque([value]), 0
    while pending:
        for layer in _layers(pending.popleft(), known):
            for held in _contents(layer, known):
                met += 1
                if met > _REACH:
                    return None
                if id(held) in seen:
                    continue
                seen[id(held)] = held
                kind = section_mark(held, known)
                if kind is not None:
                    return kind, held
                pending.append(held)
    return None


def _contents(value, known):
    """What `value` holds that a decorator may keep a function in: the contents of a function's closure cells,
    the values of a dictionary, the items of a list or tuple, and the values of an object's instance dictionary
    and slots (an empty cell or slot passed over); nothing of a class or module."""
    if issubclass(type(value), (type, types.ModuleType)):
        return
    if type(value) is types.FunctionType:
        for cell in value.__closure__ or ():
            try:
                content = cell.cell_contents
            except ValueError:  # a cell not filled yet
                continue
            yield content
    if issubclass(type(value), dict):
        yield from dict.values(value)
    elif issubclass(type(value), list):
        yield from list.__iter__(value)
    elif issubclass(type(value), tuple):
        yield from tuple.__iter__(value)
    yield from dict.values(_instance_dict(value, known))
    for slot in _layout(type(value), known)[2]:
        yield _read(slot, value)


def _function_name(value):
    """The name of the function that `value` is or holds (_layers); its type's, told as one, when it holds none."""
    for layer in _layers(value):
        if type(layer) is types.FunctionType:
            return layer.__name__
    return _a(type(value).__name__)


def _named(function, name, qualname):
    """`function`, which is bound to the attribute `name` and does not bear that name (a lambda, a partial, a
    second name of a method): a function named so that calls it, with its signature."""
    def section(*args, **kwargs):
        return function(*args, **kwargs)

    section.__name__, section.__qualname__, section.__wrapped__ = name, qualname, function
    return section


def _cannot_run(uid, why):
    """What runs the section `uid` that cannot be run, for the reason `why`: it errs with a line saying so."""
    def section():
        raise SectionError(uid, why)

    section.__name__ = uid
    return section


def _result_call(result):
    def call(self, reason=None, goto=None, from_exception=None):
        signal = ResultSignal(result, reason, from_exception=from_exception, goto=goto)
        section = getattr(self, "__dict__", {}).get(_RUNNING)
        if section is not None:
            section.result_calls.append(signal)
        raise signal

    call.__name__ = call.__qualname__ = result.name
    return call


def _own_name(function):
    try:
        return getattr(function, "__name__", None)
    except Exception:
        return None


def _a(name):
    return ("an %s" if name[:1].lower() in "aeiou" else "a %s") % name


def container_uid(cls, checked=False):
    """The uid of a container of the class `cls`: a test case's own class attribute `uid` (a text), else its
    `default_uid` (common_setup, common_cleanup), else its class's name.  A uid of the class that is no text, or
    an empty one, is refused (TypeError) when `checked`, else passed over."""
    own = vars(cls).get("uid") if issubclass(cls, Testcase) else None
    if own is not None and not (isinstance(own, str) and own):
        if checked:
            raise TypeError("test case %s: its uid must be a text that is not empty, not %s"
                            % (cls.__name__, _shown_briefly(own)))
        own = None
    return "".join([own or cls.default_uid or cls.__name__])  # a plain text


def _shown_briefly(value):
    try:
        return repr(value)[:80]
    except Exception:
        return _a(type(value).__name__)


class TestContainer:
    """Base of the containers: `uid`, `parameters` (over the script's) and `parent` (the test script).  A test
    case's uid is the one it is built with, else its class attribute `uid`, else its class's name."""

    default_uid = None

    def __init__(self, uid=None, parameters=None, parent=None, **kwargs):
        # Further keywords are for subclasses' own construction (such as a `__new__` with options).
        self.uid = uid or container_uid(type(self), checked=True)
        self.parent = parent
        self.parameters = Parameters(parameters, parent=getattr(parent, "parameters", None))
        self.result = None

    def __iter__(self):
        found = {}  # name -> (kind, value, the marked function that a wrapper of it hides; None: none)
        known = {}  # the layouts of the classes read (_layout)
        for klass in reversed(type(self).__mro__):
            for name, value in vars(klass).items():
                found.pop(name, None)  # a later definition of the name is the one that counts
                kind = section_mark(value, known)
                if kind is not None:
                    found[name] = (kind, value, None)
                    continue
                hidden = hidden_mark(value, known)
                if hidden is not None:
                    found[name] = (hidden[0], value, hidden[1])
        # A wrapper hides nothing that a section runs all the same.
        run = [layer for _, value, hidden in found.values() if hidden is None for layer in _layers(value, known)]
        found = {name: entry for name, entry in found.items() if not any(entry[2] is layer for layer in run)}
        names = sorted(found, key=lambda name: _ORDER[found[name][0]])
        return iter([self._section(name, *found[name]) for name in names])

    def _section(self, name, kind, value, hidden=None):
        """The section of the attribute `name`, marked `kind`, whose class holds `value`: what reading the
        attribute gives (a method bound to the container, a static method's function, a class method bound to the
        class), or a partial as it is (which later interpreters bind as a method), called as it is; one that cannot
        be read or called, or whose decorator hid the marked function `hidden`, is an error of that section
        alone."""
        if hidden is not None:
            return Section(_cannot_run(name, "its decorator dropped the mark @trialbook.%s of the function it wraps "
                                             "(%s): it is not run; a decorator that copies the function's attributes "
                                             "(functools.wraps) keeps the mark" % (kind, _function_name(hidden))),
                           self, uid=name, kind=kind)
        if isinstance(value, _COMPUTED):
            return Section(_cannot_run(name, "it is marked @trialbook.%s, and it is %s, whose reading runs it"
                                             % (kind, _a(type(value).__name__))), self, uid=name, kind=kind)
        try:
            function = value if isinstance(value, functools.partial) else getattr(self, name)
        except PASSING:
            raise
        except BaseException as error:
            return Section(_cannot_run(name, "it is marked @trialbook.%s, and reading it fails: %s"
                                             % (kind, described(error))), self, uid=name, kind=kind)
        if not callable(function):
            return Section(_cannot_run(name, "it is marked @trialbook.%s, and it cannot be called: it is %s"
                                             % (kind, _a(type(function).__name__))), self, uid=name, kind=kind)
        if _own_name(function) != name:
            function = _named(function, name, "%s.%s" % (type(self).__qualname__, name))
        return Section(function, self, uid=name, kind=kind)

    # Result calls: they end the running section, and its result is never better than theirs.  `goto` names
    # the section or container (by uid; a text is one name) to go on with, skipping everything before it: a
    # later section of this container, or a later container; `from_exception`: the exception behind the
    # result, whose traceback the engine logs.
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

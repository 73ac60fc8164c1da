"""Test containers (common setup, test cases, common cleanup) and their sections.

A container's sections are its attributes marked with a section decorator, in whatever descriptor or wrapper
they are (a method, a static or class method, a partial or partialmethod, a decorator's wrapper); iterating a
container yields them as `Section` objects in run order (setup, tests in definition order, cleanup), each named
by the attribute it is bound to.  A section decorator applied while a class body runs (in the body, or in a
function it calls) notes what it marks in that body's namespace (_note_in_class_body), so that a marked function
that a decorator over it keeps wherever it keeps it and copies nothing of (the mark included) is still known:
one that no section of the container runs is a section errored, in one line saying that its decorator dropped the
mark; it is not run.  Calling a section runs it with the arguments named
in its signature, read from the section's parameters, and records the result calls made in it as they are made
(`Section.result_calls`), whatever handles their signals afterwards; a worker of the parallel call hands back
those it made on its copy, and the steps it opened on a copy of a step or of the `steps` that are open
(`recorded_since`, `handed_back`).  A section is a plain function: one whose call only makes a generator
or a coroutine (a `yield` in it, `async def`) did not run, and one that returns one (or another awaitable) left
the work in it undone: each is an error of that section.
"""

import bisect
import contextlib
import dis
import functools
import inspect
import sys
import threading
import types
import weakref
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
# A class's own namespace and its lookup order, read past whatever a metaclass defines under those names.
_NAMESPACE = type.__dict__["__dict__"]
_MRO = type.__dict__["__mro__"]
_QUALNAME = type.__dict__["__qualname__"]
# In a class's namespace: what the section decorators marked while its body ran, as (what was marked, the name that
# the statement marking it binds, None when it binds none; that statement's place in the body's code), in the
# order marked.
_NOTED = "__trialbook_marked__"
# The stores of a class body's code, by the code: (their offsets, the name each binds in the namespace, None for a
# store elsewhere: an item, an attribute, a global).  The stores of a comprehension's own variables are not there.
_STORES = weakref.WeakKeyDictionary()
_IMPORT_MACHINERY = "<frozen importlib._bootstrap"  # frames of the import machinery (both of its modules)
# (the class body's frame while its comprehension runs, then its namespace; the note) of what was marked while a
# class body ran a comprehension, in this thread, until the listing of a container whose class that body made, or
# that inherits from it, takes them (_take_unreached); the last _UNREACHED_KEPT of them.  From 3.12 on a
# comprehension runs in the body's own frame, whose f_locals is then a copy (3.12) or a proxy (3.13) that shows
# the comprehension's variables and not the namespace: nothing written there reaches the class.
_unreached = threading.local()
_UNREACHED_KEPT = 10_000

# The result-call records open in this process (`result_calls`): those of the sections running and of the steps
# open, in the order they opened.  A worker of the parallel call records on its copies of those its caller had
# open, and hands back what it recorded there, result calls and the steps opened on them (`recorded_since`,
# `handed_back`).
_open_records = []


def _marker(kind):
    def mark(function):
        setattr(function, _KIND, kind)
        _note_in_class_body(function)
        return function

    mark.__name__ = kind
    return mark


def _note_in_class_body(marked):
    """Note `marked`, which a section decorator has just marked, in the namespace of the class whose body is
    running, when the mark is applied there or in a function the body calls (a decorator of the user's that applies
    the mark, a comprehension), with the name that the body's statement binds (_bound_by); so too in the namespace
    that exec() runs code in apart from its globals (a class may be made of it).  A mark applied elsewhere (at the
    level of a module, in a test as it runs, in what an import runs) is noted nowhere.  Nothing of the user's runs:
    a namespace that is no dict (a metaclass's __prepare__) is passed over."""
    frame = sys._getframe(1).f_back
    while frame is not None and frame.f_code.co_flags & inspect.CO_OPTIMIZED:
        if frame.f_code.co_filename.startswith(_IMPORT_MACHINERY):
            return
        frame = frame.f_back
    if frame is None:
        return
    namespace = frame.f_locals
    if namespace is not frame.f_locals:  # 3.12+: in a comprehension of the body, each reading makes another
        if not hasattr(_unreached, "marks"):
            _unreached.marks = []
        _unreached.marks.append((frame, (marked,) + _bound_by(frame)))
        del _unreached.marks[:-_UNREACHED_KEPT]
        return
    if namespace is frame.f_globals or not issubclass(type(namespace), dict):
        return
    if dict.get(namespace, "__classdict__") is namespace:
        dict.__delitem__(namespace, "__classdict__")  # 3.12: reading f_locals put a type-parameter scope's cell there
    dict.setdefault(namespace, _NOTED, []).append((marked,) + _bound_by(frame))


def _bound_by(frame):
    """(name, place): the name in the namespace that the statement the class body `frame` runs binds (its first
    store from here on, as the code tells: the name of a `def` under decorators, of an assignment; None when that
    store is of another kind), and that store's offset in the code (None: there is none)."""
    code = frame.f_code
    stores = _STORES.get(code)
    if stores is None:
        stores = ([], [])
        for instruction in dis.get_instructions(code):
            name = instruction.opname
            if name.startswith("STORE_") and not name.startswith("STORE_FAST"):
                stores[0].append(instruction.offset)
                stores[1].append(instruction.argval if name == "STORE_NAME" else None)
        _STORES[code] = stores
    index = bisect.bisect_right(stores[0], frame.f_lasti)
    if index == len(stores[0]):
        return None, None
    return stores[1][index], stores[0][index]


def _take_unreached(cls):
    """Add what was marked in a class body while it ran a comprehension (_unreached) to the notes of the class it
    made, when that is `cls` or a class it inherits from; what another body noted is kept by its namespace once that
    can be read (no frame is kept then), else by its frame."""
    marks = getattr(_unreached, "marks", None)
    if not marks:
        return
    classes = _MRO.__get__(cls)
    kept = []
    for held, note in marks:
        if type(held) is types.FrameType:
            namespace = held.f_locals
            if namespace is not held.f_locals:  # still in its comprehension
                kept.append((held, note))
                continue
            held = namespace
        made = next((klass for klass in classes if _made_by(held, klass)), None)
        if made is None:
            kept.append((held, note))
            continue
        own = _NAMESPACE.__get__(made)
        if own.get("__classdict__") is held:  # 3.12: as the comprehension read f_locals (_note_in_class_body)
            type.__delattr__(made, "__classdict__")
        if _NOTED in own:
            own[_NOTED].append(note)
        else:
            type.__setattr__(made, _NOTED, [note])
    _unreached.marks = kept


def _made_by(namespace, klass):
    """Whether the class `klass` was made from the class body namespace `namespace`: it bears its qualified name and
    holds each of its entries, the very objects (but the dunders, which the making of a class takes out and
    reading a body's f_locals adds to on 3.12)."""
    if not issubclass(type(namespace), dict) or dict.get(namespace, "__qualname__") != _QUALNAME.__get__(klass):
        return False
    own = _NAMESPACE.__get__(klass)
    return all(own.get(name) is value for name, value in dict.items(namespace) if name[:2] != "__")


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
    of their type named in _FIELDS, by name).  `known` holds the layouts found so far, by the class's id, since
    nothing can change a class while the engine reads."""
    if id(klass) not in known:
        namespaces = [_NAMESPACE.__get__(each) for each in _MRO.__get__(klass)]
        fields = {}
        for name in _FIELDS:
            found = [namespace[name] for namespace in namespaces
                     if type(namespace.get(name)) is types.MemberDescriptorType]
            if found:
                fields[name] = found[0]
        dictionary = next((namespace["__dict__"] for namespace in namespaces if "__dict__" in namespace), None)
        if type(dictionary) not in (types.GetSetDescriptorType, types.MemberDescriptorType):
            dictionary = None  # none, or one that the class defines itself (a property, say)
        known[id(klass)] = (dictionary, fields)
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


def _hidden_in(namespace, known):
    """What the class whose own namespace is `namespace` noted as marked in its body (_NOTED) that no attribute of
    it marked as a section holds, as (hidden, unplaced): {attribute: [what was marked, in the order marked]}, the
    attribute being the one its statement bound (a later statement binding the same name replaces what an earlier
    one bound there); what no attribute is known for is in `unplaced`, under its function's name.  Only the notes
    and the attributes' own marks are read: nothing a decorator holds (`known`: as for _layout)."""
    hidden, unplaced, places = {}, {}, {}
    for marked, attribute, place in namespace.get(_NOTED, ()):
        if section_mark(marked, known) is None:  # its mark was taken off since
            continue
        if attribute is not None and (attribute not in namespace or attribute[:2] == "__" == attribute[-2:]):
            attribute = None  # deleted since, or a name of the class's own machinery
        if attribute is None:
            table, key = unplaced, _function_name(marked, known)
        elif section_mark(namespace[attribute], known) is not None:
            continue  # the section of that attribute runs what it runs (it is the marked function itself, say)
        else:
            table, key = hidden, attribute
            if places.setdefault(attribute, place) != place:  # a later statement bound the name again
                hidden[attribute], places[attribute] = [], place
        functions = table.setdefault(key, [])
        if not any(marked is function for function in functions):  # marked twice (@cleanup over @test)
            functions.append(marked)
    return hidden, unplaced


def _function_name(value, known=None):
    """The name of the function that `value` is or holds (_layers); its type's, told as one, when it holds none."""
    for layer in _layers(value, known):
        if type(layer) is types.FunctionType:
            return layer.__name__
    return _a(type(value).__name__)


def _dropped(hidden):
    """Why the attribute that holds (or stands for) the marked functions `hidden`, which its decorator hid, is not
    run: one line naming them."""
    kinds = []
    for function in hidden:
        kind = "@trialbook.%s" % section_mark(function)
        if kind not in kinds:
            kinds.append(kind)
    names = ", ".join(_function_name(function) for function in hidden)
    if len(hidden) == 1:
        return ("its decorator dropped the mark %s of the function it wraps (%s): it is not run; a decorator that "
                "copies the function's attributes (functools.wraps) keeps the mark" % (kinds[0], names))
    return ("its decorator dropped the mark%s %s of the functions it wraps (%s): they are not run; a decorator "
            "that copies the function's attributes (functools.wraps) keeps the mark"
            % ("s" if len(kinds) > 1 else "", ", ".join(kinds), names))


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
        _take_unreached(type(self))
        # name -> (kind, what the class holds there, what was marked in a class body and hides there unrun, as a
        # list, None when none, its kind told below).  A later definition of a name is the one that counts (a
        # subclass's unmarked one too).
        found = {}
        known = {}  # the layouts of the classes read (_layout)
        for klass in reversed(_MRO.__get__(type(self))):
            namespace = _NAMESPACE.__get__(klass)
            hidden, unplaced = _hidden_in(namespace, known)
            for name, value in namespace.items():
                found.pop(name, None)
                kind = section_mark(value, known)
                if kind is not None:
                    found[name] = (kind, value, None)
                elif name in hidden:
                    found[name] = (None, value, hidden[name])
            for name, functions in unplaced.items():
                found.pop(name, None)
                found[name] = (None, None, functions)
        # What a section runs all the same is not hidden: an attribute none of whose marked functions is hidden
        # any more is no section.
        run = {id(layer) for _, value, hidden in found.values() if hidden is None for layer in _layers(value, known)}
        kept = {}
        for name, (kind, value, hidden) in found.items():
            if hidden is not None:
                hidden = [function for function in hidden if id(function) not in run]
                if not hidden:
                    continue
                kind = min((section_mark(function, known) for function in hidden), key=_ORDER.get)  # a setup first
            kept[name] = (kind, value, hidden)
        names = sorted(kept, key=lambda name: _ORDER[kept[name][0]])
        return iter([self._section(name, *kept[name]) for name in names])

    def _section(self, name, kind, value, hidden=None):
        """The section of the attribute `name`, marked `kind`, whose class holds `value`: what reading the
        attribute gives (a method bound to the container, a static method's function, a class method bound to the
        class), or a partial as it is (which later interpreters bind as a method), called as it is; one that cannot
        be read or called, or that holds (or stands for) the marked functions `hidden`, which a decorator hid, is an
        error of that section alone."""
        if hidden is not None:
            return Section(_cannot_run(name, _dropped(hidden)), self, uid=name, kind=kind)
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

"""The test-engine stand-in: how section, step and script results roll up, and how a run ends."""
import asyncio
import collections
import contextlib
import functools
import gc
import importlib
import importlib.util
import inspect
import pickle
import logging
import signal
import subprocess
import sys
import threading
import time
import types
import weakref

import pytest

from kavex import async_, trialbook
from kavex.async_ import pcall
from kavex.cli.output import OutputClosed, OutputFailed
from kavex.trialbook.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from kavex.utils import termination
from kavex.trialbook.sections import CommonSetup, subsection
from kavex.trialbook import sections
from kavex.trialbook.signals import SectionError, StepSignal


def ends_with(outcome):
    """A section method that ends with the result call `outcome` (None: returns normally)."""
    def section(self):
        if outcome is not None:
            getattr(self, outcome)("ended %s" % outcome)
    return section


def script_of(*containers):
    """A script module holding the given containers, each a (base, [outcome, ...]) pair."""
    module = types.ModuleType("rollup_script")
    for index, (base, outcomes) in enumerate(containers):
        marker = subsection if base is CommonSetup else sections.test
        namespace = {"__module__": module.__name__}
        for number, outcome in enumerate(outcomes):
            namespace["section_%d" % number] = marker(ends_with(outcome))
        setattr(module, "Container%d" % index, type("Container%d" % index, (base,), namespace))
    return module


@pytest.mark.parametrize("outcomes, expected", [
    ([None, "skipped"], Passed),
    (["skipped", "passed"], Passed),
    (["skipped", "skipped"], Skipped),
    (["skipped", "passx"], Passx),
    (["passed", "skipped", "failed"], Failed),
    (["errored", "skipped"], Errored),
])
def test_a_run_is_its_worst_result_and_skipped_only_when_everything_was_skipped(outcomes, expected):
    script = trialbook.TestScript(script_of((CommonSetup, outcomes[:1]), (sections.Testcase, outcomes[1:])))
    assert script.run() is expected


def test_steps_roll_up_into_their_section_the_same_way():
    class Setup(CommonSetup):
        @subsection
        def partly_skipped(self, steps):
            with steps.start("runs"):
                pass
            with steps.start("is skipped") as step:
                step.skipped("nothing to do")

        @subsection
        def all_skipped(self, steps):
            with steps.start("is skipped") as step:
                step.skipped("nothing to do")

        @subsection
        def skipped_after_a_step(self, steps):
            with steps.start("runs"):
                pass
            self.skipped("the rest does not apply")

    module = types.ModuleType("steps_script")
    Setup.__module__ = module.__name__
    module.Setup = Setup
    script = trialbook.run(module)
    assert script.results == [("partly_skipped", Passed), ("all_skipped", Skipped),
                              ("skipped_after_a_step", Passed), ("common_setup", Passed)]


def script_module(**classes):
    """A script module holding the given container classes, in order."""
    module = types.ModuleType("engine_script")
    for name, cls in classes.items():
        cls.__module__ = module.__name__
        setattr(module, name, cls)
    return module


class Boom(BaseException):
    """A user's own exception that is not an Exception."""


# Where an exception is raised: the uids it errors, and the place its log line names.
RAISED_AT = {
    "connect": (["connect", "common_setup"], "section"),        # a subsection of the common setup
    "test": (["raises", "Raises"], "section"),
    "step": (["raises", "Raises"], "step"),                     # a step opened without continue_
    "continued step": (["raises", "Raises"], "step"),           # with continue_=True: the section goes on
    "build": (["Raises"], "test case"),                         # the test case's __init__
    "iterate": (["Raises"], "test case"),                       # listing its sections
    "disconnect": (["disconnect", "common_cleanup"], "section"),
}


@pytest.mark.parametrize("where", list(RAISED_AT))
@pytest.mark.parametrize("error", [SystemExit(3), GeneratorExit(), asyncio.CancelledError(), Boom("boom")],
                         ids=lambda error: type(error).__name__)
def test_an_exception_that_is_not_an_error_errors_where_it_is_raised_and_the_run_goes_on(caplog, where, error):
    """sys.exit in a library a test calls, a cancelled task's CancelledError, a user's BaseException: each is the
    error of the section, step or test case that raised it, never the end of the run."""
    ran = []

    def raise_at(name):
        if where == name:
            raise error

    class Setup(CommonSetup):
        @subsection
        def connect(self):
            raise_at("connect")

    class Raises(sections.Testcase):
        def __init__(self, **kwargs):
            raise_at("build")
            super().__init__(**kwargs)

        def __iter__(self):
            raise_at("iterate")
            return super().__iter__()

        @sections.test
        def raises(self, steps):
            if "step" in where:
                with steps.start("raises", continue_=where == "continued step"):
                    raise error
                with steps.start("goes on"):
                    ran.append("the next step")
            raise_at("test")

    class Fails(sections.Testcase):
        @sections.test
        def fails(self):
            self.failed("runs after the exception")

    class Cleanup(sections.CommonCleanup):
        @subsection
        def disconnect(self):
            raise_at("disconnect")

        @subsection
        def last(self):
            ran.append("last")

    script = trialbook.TestScript(script_module(Setup=Setup, Raises=Raises, Fails=Fails, Cleanup=Cleanup))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    errored, place = RAISED_AT[where]
    assert [uid for uid, result in script.results if result is Errored] == errored
    sections_run = [] if where in ("build", "iterate") else ["raises"]
    assert [uid for uid, _ in script.results] == ["connect", "common_setup", *sections_run, "Raises", "fails",
                                                  "Fails", "disconnect", "last", "common_cleanup"]
    assert ran == (["the next step"] if where == "continued step" else []) + ["last"]
    # Its traceback, and one line naming it and saying why it is an error of that place.
    what = ("a %s that exits" % place if isinstance(error, SystemExit) else
            "a %s that raises %s" % (place, type(error).__name__))
    line = "%r: %s is an error of that %s" % (error, what, place)
    uid = "STEP 1: raises: errored (" if place == "step" else "%s: errored: " % errored[0]
    assert uid + line in caplog.text
    traceback = caplog.text.split("Traceback (most recent call last)", 1)[1]
    assert "    raise error\n" in traceback and type(error).__name__ in traceback


@pytest.mark.parametrize("in_step", [False, True], ids=["section", "step"])
@pytest.mark.parametrize("error", [OutputClosed(), OutputFailed("[Errno 28] No space left on device")],
                         ids=lambda error: type(error).__name__)
def test_standard_output_that_cannot_be_written_ends_the_run_as_a_first_interruption(caplog, error, in_step):
    """The section that met it is aborted (no section takes it for its error), the rest is not run, the cleanup
    runs; then it ends the run."""
    caplog.set_level(logging.INFO, logger="kavex.trialbook")
    ran = []

    class Writes(sections.Testcase):
        @sections.test
        def writes(self, steps):
            if not in_step:
                raise error
            with steps.start("writes", continue_=True):
                raise error

        @sections.test
        def after(self):
            ran.append("after")

    class Cleanup(sections.CommonCleanup):
        @subsection
        def disconnect(self):
            ran.append("disconnect")

    script = trialbook.TestScript(script_module(Writes=Writes, Cleanup=Cleanup))
    with pytest.raises(type(error)) as raised:
        script.run()
    assert raised.value is error and ran == ["disconnect"]
    assert script.results == [("writes", Aborted), ("Writes", Aborted), ("disconnect", Passed),
                              ("common_cleanup", Passed)]
    name = "stopped (%s)" % ("standard output was closed" if isinstance(error, OutputClosed) else error)
    assert "writes: %s: the remaining sections are not run; the common cleanup runs" % name in caplog.text
    assert "after: not run: %s" % name in caplog.text
    if in_step:
        assert "STEP 1: writes: aborted" in caplog.text


@pytest.mark.parametrize("setup_ends, tests_are", [
    ("failed", Blocked), ("errored", Blocked), ("blocked", Blocked), ("raises", Blocked), ("skipped", Skipped),
    ("passx", None), ("passed", None),
])
def test_a_test_case_whose_setup_does_not_pass_runs_no_test_and_still_its_cleanup(caplog, setup_ends, tests_are):
    ran = []

    class Prerequisite(sections.Testcase):
        @sections.setup
        def prepare(self):
            if setup_ends == "raises":
                raise ValueError("the device cannot take it")
            if setup_ends != "passed":
                getattr(self, setup_ends)("the device cannot take it")

        @sections.test
        def act(self):
            ran.append("act")

        @sections.test
        def check(self):
            ran.append("check")

        @sections.cleanup
        def undo(self):
            ran.append("undo")

    class Next(sections.Testcase):
        @sections.test
        def next_test(self):
            ran.append("next")

    script = trialbook.TestScript(script_module(Prerequisite=Prerequisite, Next=Next))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    ended = {"raises": Errored, "passed": Passed}.get(setup_ends) or getattr(trialbook, setup_ends.capitalize())
    tests = ["act", "check"] if tests_are is None else []
    assert ran == tests + ["undo", "next"]
    results = dict(script.results)
    assert results["prepare"] is ended and results["undo"] is Passed and results["next_test"] is Passed
    assert [results["act"], results["check"]] == [tests_are or Passed] * 2
    held = "act: not run: the test case's setup section 'prepare' ended %s" % ended
    assert (held in caplog.text) == (tests_are is not None)


def case_of(*kinds, base=sections.Testcase, ends=None):
    """A container class whose methods are marked with the section decorators `kinds` (None: left unmarked);
    each records its kind in the script's parameter `ran`, then ends with the result call `ends` (a name and
    its keywords), if given."""
    namespace = {}
    for number, kind in enumerate(kinds):
        def method(self, kind=kind):
            self.parent.parameters.setdefault("ran", []).append(kind)
            if ends:
                getattr(self, ends[0])("ended %s" % ends[0], **ends[1])
        namespace["section_%d" % number] = getattr(sections, kind)(method) if kind else method
    return type("Case", (base,), namespace)


class OwnListing(sections.Testcase):
    """A test case that lists its own sections (as one made of triggers does): its setup, and no test."""

    @sections.setup
    def prepare(self):
        pass

    def __iter__(self):
        return iter([section for section in super().__iter__() if section.kind != "test"])

    @sections.test
    def left_out(self):
        pass


@pytest.mark.parametrize("containers, expected, line", [
    # No test section in a test case: it runs none of its sections, its setup included.
    (lambda: {"Case": case_of("setup", None, "cleanup")}, Errored,
     "Case: errored: no method is marked as a test (@trialbook.test): none of its sections is run"),
    (lambda: {"OwnListing": OwnListing}, Errored,
     "OwnListing: errored: it has no test section: none of its sections is marked @trialbook.test"),
    # No test case, or none that ran.
    (lambda: {"Setup": case_of("subsection", base=CommonSetup)}, Errored,
     "engine_script: errored: nothing was run: no test case ran a test section"),
    (lambda: {"Setup": case_of("subsection", base=CommonSetup, ends=("passed", {"goto": ["common_cleanup"]})),
              "Case": case_of("test"), "Cleanup": case_of("subsection", base=sections.CommonCleanup)}, Errored,
     "engine_script: errored: nothing was run"),
    # What runs, skipped or not, and what fails already, is reported as it is.
    (lambda: {"Case": case_of("test", ends=("skipped", {}))}, Skipped, None),
    (lambda: {"Case": case_of("subsection")}, Passed, None),
    (lambda: {"Setup": case_of("subsection", base=CommonSetup, ends=("failed", {}))}, Failed, None),
], ids=["no test section", "no test section listed", "no test case", "test cases gone past", "all skipped",
        "subsections", "failed already"])
def test_a_run_that_runs_no_test_is_errored(caplog, containers, expected, line):
    script = trialbook.TestScript(script_module(**containers()))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is expected and script.result is expected
    if line is None:
        assert "errored" not in caplog.text
    else:
        assert line in caplog.text
    if "none of its sections is run" in (line or ""):
        assert script.results == [("Case", Errored)] and "ran" not in script.parameters


def logged(function):
    """A decorator whose wrapper names the function it wraps (__wrapped__) and copies nothing of it."""
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    wrapper.__wrapped__ = function
    return wrapper


def copies_nothing(function):
    """A decorator whose wrapper copies nothing of the function it wraps (no functools.wraps): it holds it in its
    closure alone."""
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    return wrapper


class Probe:
    """What a helper's closure holds (a device, say), whose property `func` notes that it was read."""

    def __init__(self, ran):
        self.ran = ran

    @property
    def func(self):
        self.ran.append(("read", "func"))


def holding(value):
    """A helper method whose closure holds `value`."""
    def helper(self):
        return value

    return helper


def holding_nothing_yet():
    """A helper method whose closure cell holds nothing (the name it reads is unbound)."""
    value = None

    def helper(self):
        return value

    del value
    return helper


def checks_route(prefix, ran, testbed):
    ran.append(("partial", prefix, testbed))


class Lazy:
    """A class attribute that does its work once anything of it is asked for, as a lazy connection does."""

    def __init__(self, ran):
        self.ran = ran

    def __getattr__(self, name):
        self.ran.append(("asked", name))
        raise AttributeError(name)


class Unreadable:
    """A descriptor whose reading fails."""

    def __get__(self, instance, owner):
        raise LookupError("no device R3")


def test_every_marked_attribute_is_run_in_whatever_descriptor_and_named_by_its_attribute(caplog, recwarn):
    """A static method with the section's parameters, a class method with its class first, a partial as called
    (never bound as a method, which later interpreters warn of); the mark under or over the descriptor; rows named
    by the attributes; one that cannot be read or called errs alone; an attribute that is no section is asked
    nothing.  A test that a decorator hid in its wrapper's closure, its mark dropped, errs alone in one line; one
    that a section runs all the same is not hidden by a wrapper that holds it too, and what a closure holds that
    is no function (or nothing yet) is asked nothing."""
    ran = []

    class Setup(CommonSetup):
        @staticmethod
        @subsection
        def connect(testbed):
            ran.append(("static subsection", testbed))

    class Descriptors(sections.Testcase):
        @staticmethod
        @sections.test
        def static_marked_first(testbed):
            ran.append(("static", testbed))

        @sections.test
        @staticmethod
        def static_marked_last():
            ran.append(("static", None))

        @classmethod
        @sections.test
        def class_marked_first(cls, testbed):
            ran.append(("class", cls.__name__, testbed))

        @sections.test
        @classmethod
        def class_marked_last(cls):
            ran.append(("class", cls.__name__))

        partial_test = sections.test(functools.partial(checks_route, "10.255.0.2/32", ran))
        partialmethod_test = sections.test(functools.partialmethod(lambda self, note: ran.append(note), "method"))
        first_lambda = sections.test(lambda self: ran.append("first lambda"))
        second_lambda = sections.test(lambda self: ran.append("second lambda"))
        unwritten = sections.test(types.SimpleNamespace())
        unreadable = sections.test(Unreadable())
        connection = Lazy(ran)

        @logged
        @sections.test
        def wrapped(self, testbed):
            ran.append(("wrapped", type(self).__name__, testbed))

        @property
        @sections.test
        def as_property(self):
            ran.append("as_property")

        @copies_nothing
        @sections.test
        def unwrapped(self):
            ran.append("unwrapped")

        wrapped_again = copies_nothing(wrapped)
        device_of = holding(Probe(ran))
        not_bound_yet = holding_nothing_yet()

    script = trialbook.TestScript(script_module(Setup=Setup, Descriptors=Descriptors), {"testbed": "lab"})
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert ran == [("static subsection", "lab"), ("static", "lab"), ("static", None),
                   ("class", "Descriptors", "lab"), ("class", "Descriptors"),
                   ("partial", "10.255.0.2/32", "lab"), "method", "first lambda", "second lambda",
                   ("wrapped", "Descriptors", "lab")]
    names = ["static_marked_first", "static_marked_last", "class_marked_first", "class_marked_last",
             "partial_test", "partialmethod_test", "first_lambda", "second_lambda", "unwritten", "unreadable",
             "wrapped", "as_property", "unwrapped"]
    assert script.results == [("connect", Passed), ("common_setup", Passed)] + [
        (name, Errored if name in ("unwritten", "unreadable", "as_property", "unwrapped") else Passed)
        for name in names] + [("Descriptors", Errored)]
    assert ("unwrapped: errored: its decorator dropped the mark @trialbook.test of the function it wraps "
            "(unwrapped): it is not run; a decorator that copies the function's attributes (functools.wraps) keeps "
            "the mark" in caplog.messages)
    assert ("unwritten: errored: it is marked @trialbook.test, and it cannot be called: it is a SimpleNamespace"
            in caplog.text)
    assert ("as_property: errored: it is marked @trialbook.test, and it is a property, whose reading runs it"
            in caplog.text)
    assert ("unreadable: errored: it is marked @trialbook.test, and reading it fails: LookupError: no device R3"
            in caplog.text)
    assert not [warning for warning in recwarn if issubclass(warning.category, FutureWarning)]


@pytest.mark.parametrize("decorate", [lambda test: staticmethod(sections.test(test)),
                                      lambda test: classmethod(sections.test(test)),
                                      lambda test: sections.test(functools.partial(test, None)),
                                      lambda test: staticmethod(functools.partial(sections.test(test), None))],
                         ids=["static method", "class method", "partial", "marked function in a partial"])
def test_a_test_case_whose_only_test_is_in_a_descriptor_runs_it(decorate):
    ran = []
    case = type("Alone", (sections.Testcase,), {"check": decorate(lambda first=None: ran.append("check"))})
    script = trialbook.TestScript(script_module(Alone=case))
    assert script.run() is Passed and ran == ["check"]
    assert script.results == [("check", Passed), ("Alone", Passed)]


def not_ready(ran):
    def prepare():
        ran.append("prepare")
        raise ValueError("R1 is not ready")

    return sections.setup(staticmethod(prepare))


@pytest.mark.parametrize("setup_of, ran_first", [
    (not_ready, ["prepare"]),
    (lambda ran: property(sections.setup(lambda self: ran.append("prepare"))), []),
    (lambda ran: sections.setup(Unreadable()), []),
    (lambda ran: sections.setup(types.SimpleNamespace()), []),
    (lambda ran: copies_nothing(sections.setup(lambda self: ran.append("prepare"))), []),
    (lambda ran: staticmethod(copies_nothing(copies_nothing(sections.setup(lambda: ran.append("prepare"))))), []),
    (lambda ran: copies_nothing(staticmethod(sections.setup(lambda: ran.append("prepare")))), []),
    (lambda ran: dropping.Timed(sections.setup(lambda self: ran.append("prepare"))), []),
    (lambda ran: dropping.retried(sections.setup(lambda self: ran.append("prepare"))), []),
    (lambda ran: dropping.defaulted(sections.setup(lambda self: ran.append("prepare"))), []),
], ids=["static method", "property", "unreadable", "no callable", "decorator that dropped the mark",
        "two such decorators under a static method", "such a decorator over a static method",
        "decorator class that dropped the mark", "tuple in the closure of a decorator that dropped the mark",
        "default argument of a decorator that dropped the mark"])
def test_a_setup_or_cleanup_marked_over_its_descriptor_keeps_its_kind(setup_of, ran_first):
    """Its mark is on the descriptor, not on the function it holds: the setup still runs first and holds the
    test back, the cleanup runs last; a setup that cannot be run is errored and holds the test back as well."""
    ran = []

    class Case(sections.Testcase):
        @sections.cleanup
        @classmethod
        def undo(cls):
            ran.append("undo")

        @sections.test
        def act(self):
            ran.append("act")

        prepare = setup_of(ran)

    script = trialbook.TestScript(script_module(Case=Case))
    script.run()
    assert ran == ran_first + ["undo"]
    assert script.results == [("prepare", Errored), ("act", Blocked), ("undo", Passed), ("Case", Errored)]


# Decorators that copy nothing of the function they wrap and keep it elsewhere than in their wrapper's own closure
# cell, as users write them; the tests of quarl run and run_quarl_sdk use them too.
DROPPING_DECORATORS = """
import collections
import functools


class Timed:
    \"\"\"A decorator written as a class: it keeps the function in an attribute and calls it.\"\"\"

    def __init__(self, function):
        self.function = function

    def __call__(self, *args, **kwargs):
        return self.function(*args, **kwargs)


class Throttled:
    \"\"\"A decorator class with slots, the first of which (attempts) is filled only once it runs.\"\"\"

    __slots__ = ("attempts", "function")

    def __init__(self, function):
        self.function = function

    def __call__(self, *args, **kwargs):
        self.attempts = 1
        return self.function(*args, **kwargs)


class Bound:
    \"\"\"A descriptor that binds the function to the instance by a partial.\"\"\"

    def __init__(self, function):
        self.function = function

    def __get__(self, instance, owner):
        return functools.partial(self.function, instance)


def registered(function):
    table = {"run": function}

    def wrapper(*args, **kwargs):
        return table["run"](*args, **kwargs)

    return wrapper


def chained(function):
    chain = [print, function]

    def wrapper(*args, **kwargs):
        return chain[-1](*args, **kwargs)

    return wrapper


def retried(function):
    options = (function, {"attempts": 2})

    def wrapper(*args, **kwargs):
        return options[0](*args, **kwargs)

    return wrapper


def audited(function, log=None):
    \"\"\"Notes each call in `log` when one is given: the cell of `audit` stays empty otherwise.\"\"\"
    if log is not None:
        audit = log

    def wrapper(*args, **kwargs):
        if log is not None:
            audit.append(function.__name__)
        return function(*args, **kwargs)

    return wrapper


def defaulted(function):
    def wrapper(self, _function=function):
        return _function(self)

    return wrapper


def keyword_defaulted(function):
    def wrapper(self, *, _function=function):
        return _function(self)

    return wrapper


def lambda_defaulted(function):
    return lambda self, run=function: run(self)


def _call(function, *args, **kwargs):
    return function(*args, **kwargs)


def partial_in_closure(function):
    call = functools.partial(_call, function)

    def wrapper(*args, **kwargs):
        return call(*args, **kwargs)

    return wrapper


def partial_attribute(function):
    def wrapper(*args, **kwargs):
        return wrapper.call(*args, **kwargs)

    wrapper.call = functools.partial(_call, function)
    return wrapper


def in_set(function):
    held = {function}

    def wrapper(*args, **kwargs):
        return next(iter(held))(*args, **kwargs)

    return wrapper


def in_deque(function):
    held = collections.deque([function])

    def wrapper(*args, **kwargs):
        return held[0](*args, **kwargs)

    return wrapper


def per_function(function):
    \"\"\"Makes a class for each function, whose __get__ binds it by a partial.\"\"\"
    class Bound:
        def __get__(self, instance, owner):
            return functools.partial(function, instance)

    return Bound()


def crowded(function):
    \"\"\"Keeps the function after 2,500 lists of its own.\"\"\"
    held = [[] for _ in range(2500)] + [function]

    def wrapper(*args, **kwargs):
        return held[-1](*args, **kwargs)

    return wrapper
"""
dropping = types.ModuleType("dropping_decorators")
exec(DROPPING_DECORATORS, vars(dropping))
DROPPING = ["Timed", "Throttled", "Bound", "registered", "chained", "retried", "audited", "defaulted",
            "keyword_defaulted", "lambda_defaulted", "partial_in_closure", "partial_attribute", "in_set", "in_deque",
            "per_function", "crowded"]
DROPPING_IDS = ["decorator class", "slots", "descriptor returning a partial", "dictionary in the closure",
                "list in the closure", "tuple in the closure", "empty cell before the function", "default argument",
                "keyword-only default", "lambda default", "partial's arguments in a closure",
                "partial's arguments in an attribute", "set", "deque", "class made per function",
                "past 2,000 objects"]


def dropped(name, kind="test"):
    return ("%s: errored: its decorator dropped the mark @trialbook.%s of the function it wraps (%s): it is not run; "
            "a decorator that copies the function's attributes (functools.wraps) keeps the mark" % (name, kind, name))


@pytest.mark.parametrize("decorator", DROPPING, ids=DROPPING_IDS)
def test_a_test_that_a_decorator_keeps_anywhere_but_in_its_wrapper_s_closure_cell_is_errored_alone(caplog, decorator):
    ran = []

    class Case(sections.Testcase):
        @sections.test
        def plain(self):
            ran.append("plain")

        @getattr(dropping, decorator)
        @sections.test
        def hidden(self):
            ran.append("hidden")

    script = trialbook.TestScript(script_module(Case=Case))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert ran == ["plain"]
    assert script.results == [("plain", Passed), ("hidden", Errored), ("Case", Errored)]
    assert dropped("hidden") in caplog.messages


@pytest.mark.parametrize("decorator", DROPPING, ids=DROPPING_IDS)
def test_a_test_that_a_decorator_keeps_is_not_hidden_when_a_section_runs_it_all_the_same(decorator):
    ran = []

    class Case(sections.Testcase):
        @sections.test
        def check(self):
            ran.append("check")

        decorated = getattr(dropping, decorator)(check)

    script = trialbook.TestScript(script_module(Case=Case))
    assert script.run() is Passed and ran == ["check"]
    assert script.results == [("check", Passed), ("Case", Passed)]


class Tangled:
    """A decorator object that holds itself over and over (its aliases), and the function a few objects further."""

    def __init__(self, function):
        self.aliases = [self] * 200
        self.chain = types.SimpleNamespace(next=types.SimpleNamespace(next=types.SimpleNamespace(next=function)))


class Watched:
    """A decorator object whose class runs code at every reading of its attributes, its class included."""

    def __init__(self, function, ran):
        object.__setattr__(self, "function", function)
        object.__setattr__(self, "ran", ran)

    def __getattribute__(self, name):
        object.__getattribute__(self, "ran").append(("read", name))
        raise AttributeError(name)

    @property
    def __class__(self):
        object.__getattribute__(self, "ran").append(("read", "__class__"))
        return Watched

    def __call__(self):
        pass


class OwnDictionary:
    """An object whose class defines `__dict__` itself, and reading it fails."""

    def __init__(self, function, ran):
        self.kept = function
        self.ran = ran

    @property
    def __dict__(self):
        self.ran.append(("read", "__dict__"))
        raise LookupError("no dictionary")


def test_a_hidden_test_is_known_by_its_mark_and_nothing_of_what_holds_it_is_read(caplog):
    """An object whose class runs code as its attributes are read (its __class__ included), one that defines its own
    __dict__, one that holds itself many times over: none of them is read, and each test they hide is errored.  The
    line names the function marked, or the kind of object marked when it is none."""
    ran = []

    class Case(sections.Testcase):
        @sections.test
        def plain(self):
            ran.append("plain")

        watched = Watched(sections.test(lambda self: ran.append("watched")), ran)
        tangled = Tangled(sections.test(lambda self: ran.append("tangled")))
        own_dictionary = OwnDictionary(sections.test(lambda self: ran.append("own dictionary")), ran)
        twice = dropping.Timed(sections.test(dropping.Timed(lambda self: ran.append("twice"))))

    script = trialbook.TestScript(script_module(Case=Case))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert ran == ["plain"]
    assert script.results == [("plain", Passed), ("watched", Errored), ("tangled", Errored),
                              ("own_dictionary", Errored), ("twice", Errored), ("Case", Errored)]
    for name, found in (("watched", "<lambda>"), ("tangled", "<lambda>"), ("own_dictionary", "<lambda>"),
                        ("twice", "a Timed")):
        assert dropped(name).replace("(%s)" % name, "(%s)" % found) in caplog.messages


def hoarding(count):
    """A decorator whose wrapper holds `count` lists of its own before the function."""
    def decorate(function):
        held = [[] for _ in range(count)] + [function]

        def wrapper(*args, **kwargs):
            return held[-1](*args, **kwargs)

        return wrapper

    return decorate


def test_listing_a_test_case_costs_nothing_of_what_its_decorators_hold():
    """The calls that listing a test case makes (Python and C, counted by a profile function) are the same whether
    the decorator that hid its test holds one list or 1,000,000 lists."""
    def listed(count):
        class Case(sections.Testcase):
            @sections.test
            def plain(self):
                pass

            @hoarding(count)
            @sections.test
            def hidden(self):
                pass

        container, calls = Case(), []
        list(container)  # what earlier class bodies left to take (3.12+) is taken before the count
        previous, collecting = sys.getprofile(), gc.isenabled()
        gc.disable()  # a collection meanwhile runs the finalizers and callbacks of other objects, counted too
        sys.setprofile(lambda frame, event, arg: calls.append(event) if event in ("call", "c_call") else None)
        try:
            uids = [section.uid for section in container]
        finally:
            sys.setprofile(previous)
            if collecting:
                gc.enable()
        return uids, len(calls)

    few, many = listed(1), listed(1_000_000)
    assert few[0] == many[0] == ["plain", "hidden"]
    assert many[1] <= few[1] + 20  # a walk of the decorator's data makes a call or more for each object it meets


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a comprehension runs in a frame of its own before 3.12")
def test_what_class_bodies_that_made_no_test_case_marked_in_comprehensions_is_kept_within_a_bound():
    """Of 10,050 classes that are no test case, whose bodies mark a test in a comprehension, the functions of at
    most 10,000 are still held once the classes are gone."""
    marked = []
    for _ in range(10_050):
        class Helper:
            checks = [copies_nothing(sections.test(lambda self: None)) for _ in range(1)]

        marked.append(weakref.ref(Helper.checks[0].__closure__[0].cell_contents))
        del Helper
    gc.collect()
    assert 0 < sum(1 for function in marked if function() is not None) <= 10_000


def copies_nothing_marked(function):
    """A decorator of the user's that marks the function as a test and wraps it, copying nothing of it."""
    return copies_nothing(sections.test(function))


def _kept(self):
    pass


def _last(self):
    pass


class MadeByLoader:
    """Imports make a module whose loader marks a function in it: nothing of a class body that imports it."""

    def find_spec(self, name, path=None, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "made_by_loader" else None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.ping = copies_nothing(sections.test(lambda self: None))


def made_for(device, ran):
    """A test case class made anew at each call, with a test of its own and one that a decorator hides."""
    class PerDevice(sections.Testcase):
        uid = device

        @sections.test
        def ping(self):
            ran.append(device)

        @dropping.defaulted
        @sections.test
        def hidden_ping(self):
            ran.append("hidden " + device)

    return PerDevice


def hidden_base(ran):
    class Base(sections.Testcase):
        @sections.test
        def ping(self):
            ran.append("base ping")

        @dropping.defaulted
        @sections.test
        def routes(self):
            ran.append("base routes")

    class Derived(Base):
        def routes(self):
            ran.append("helper routes")

    return {"Base": Base, "Derived": Derived}


def marks_as_it_runs(ran):
    class Case(sections.Testcase):
        @sections.test
        def makes(self):
            self.made = copies_nothing(sections.test(lambda: ran.append("made")))
            ran.append("makes")

    return {"Case": Case}


def where_marked(ran):
    registry = types.SimpleNamespace()

    class HiddenInComprehension:
        """A mixin whose body marks tests in a comprehension (from 3.12 on the body's namespace cannot be reached
        then), which lists a test case too, and whose class has a cell (__class__)."""

        mixed = [(copies_nothing(sections.test(lambda self: None)), list(sections.Testcase()))[0]
                 for _ in range(2)]  # a test case listed as it runs

        def own_class(self):
            return __class__

    class Unbound:  # no test case: a comprehension whose result it binds nowhere, and nothing else
        [copies_nothing(sections.test(lambda self: None)) for _ in range(1)]

    class Case(HiddenInComprehension, sections.Testcase):
        @sections.test
        def plain(self):
            ran.append("plain")

        @copies_nothing_marked
        def by_own_decorator(self):
            ran.append("by own decorator")

        in_set = {sections.test(lambda self: ran.append("in set"))}
        checks = [copies_nothing(sections.test(lambda self: ran.append(number))) for number in range(2)]
        registry.plain = copies_nothing(sections.cleanup(_kept))

        @copies_nothing
        @sections.test
        def redefined(self):
            ran.append("first redefined")

        @sections.test
        def redefined(self):  # noqa: F811 (it replaces the one above, hidden as it was)
            ran.append("redefined")

        again = copies_nothing(sections.test(plain))

        @copies_nothing
        @sections.cleanup
        @sections.test
        def twice_marked(self):
            ran.append("twice marked")

        @copies_nothing
        @sections.test
        def rebound(self):
            ran.append("first rebound")

        @copies_nothing
        @sections.test
        def rebound(self):  # noqa: F811
            ran.append("rebound")

        pair = (copies_nothing(sections.cleanup(lambda self: None)), copies_nothing(sections.test(lambda self: None)))

        @copies_nothing
        @sections.test
        def gone(self):
            ran.append("gone")

        del gone
        unmarked_again = sections.test(lambda self: None)
        del unmarked_again.__trialbook_section__
        held_unmarked = copies_nothing(unmarked_again)
        sys.meta_path.insert(0, MadeByLoader())
        try:
            helpers = importlib.import_module("made_by_loader")
        finally:
            del sys.meta_path[0], sys.modules["made_by_loader"]
        copies_nothing(sections.test(_last))

    return {"Case": Case}


def made_exec_d(ran):
    """A test case made of the namespace that exec() ran its body in, apart from its globals; a module's body that
    exec() ran is left as it was."""
    namespace = {}
    exec("@test\ndef plain(self):\n    ran.append('plain')\n\n@copies_nothing\n@test\ndef hidden(self):\n"
         "    ran.append('hidden')\n", {"test": sections.test, "copies_nothing": copies_nothing, "ran": ran},
         namespace)
    module = {"test": sections.test}
    exec("@test\ndef shared(self):\n    pass\n", module)  # at the level of a module: noted nowhere
    assert "__trialbook_marked__" not in module
    return {"Case": type("Case", (sections.Testcase,), namespace)}


class MappingMeta(type):
    """A metaclass whose class bodies run in a mapping that is no dict, and whose classes' __mro__ cannot be read
    (the listing reads the interpreter's own)."""

    @classmethod
    def __prepare__(mcls, name, bases):
        return collections.UserDict()

    @property
    def __mro__(cls):
        raise LookupError("no method resolution order here")

    def __new__(mcls, name, bases, namespace):
        return super().__new__(mcls, name, bases, dict(namespace))


def with_type_parameters(ran):
    """A generic test case with a type alias (3.12 syntax), whose body f_locals is read as its tests are marked."""
    names = {"sections": sections, "copies_nothing": copies_nothing, "ran": ran, "__name__": "engine_script"}
    exec("class Case[T](sections.Testcase):\n    type Route = tuple[str, int]\n\n    @sections.test\n"
         "    def plain(self):\n        ran.append('plain')\n\n"
         "    checks = [copies_nothing(sections.test(lambda self: None)) for _ in range(1)]\n\n\n"
         "class Direct[T](sections.Testcase):\n    type Route = tuple[str, int]\n    last = sections.test(lambda self: "
         "ran.append('last'))\n", names)
    return {"Case": names["Case"], "Direct": names["Direct"]}


def in_a_mapping(ran):
    class Case(sections.Testcase, metaclass=MappingMeta):
        @sections.test
        def plain(self):
            ran.append("plain")

        @copies_nothing
        @sections.test
        def hidden(self):
            ran.append("hidden")

        checks = [copies_nothing(sections.test(lambda self: None)) for _ in range(1)]

    return {"Case": Case}


@pytest.mark.parametrize("containers, ran_expected, results, lines", [
    (where_marked, ["plain", "redefined"],
     [("mixed", Errored), ("plain", Passed), ("by_own_decorator", Errored), ("in_set", Errored),
      ("checks", Errored), ("redefined", Passed), ("rebound", Errored), ("pair", Errored), ("gone", Errored),
      ("_last", Errored), ("twice_marked", Errored), ("_kept", Errored), ("Case", Errored)],
     [dropped("by_own_decorator"), dropped("in_set").replace("(in_set)", "(<lambda>)"),
      "checks: errored: its decorator dropped the mark @trialbook.test of the functions it wraps (<lambda>, "
      "<lambda>): they are not run; a decorator that copies the function's attributes (functools.wraps) keeps the "
      "mark", "mixed: errored: its decorator dropped the mark @trialbook.test of the functions it wraps (<lambda>, "
      "<lambda>): they are not run; a decorator that copies the function's attributes (functools.wraps) keeps the "
      "mark", dropped("rebound"), "pair: errored: its decorator dropped the marks @trialbook.cleanup, @trialbook.test "
      "of the functions it wraps (<lambda>, <lambda>): they are not run; a decorator that copies the function's "
      "attributes (functools.wraps) keeps the mark", dropped("gone"), dropped("_last"),
      dropped("twice_marked", "cleanup"), dropped("_kept", "cleanup")]),
    (made_exec_d, ["plain"], [("plain", Passed), ("hidden", Errored), ("Case", Errored)], [dropped("hidden")]),
    (in_a_mapping, ["plain"], [("plain", Passed), ("Case", Passed)], []),
    pytest.param(with_type_parameters, ["plain", "last"],
                 [("plain", Passed), ("checks", Errored), ("Case", Errored), ("last", Passed), ("Direct", Passed)],
                 [dropped("checks").replace("(checks)", "(<lambda>)")],
                 marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="3.12 syntax")),
    (lambda ran: {"First": made_for("R1", ran), "Second": made_for("R2", ran)}, ["R1", "R2"],
     [("ping", Passed), ("hidden_ping", Errored), ("R1", Errored), ("ping", Passed), ("hidden_ping", Errored),
      ("R2", Errored)], [dropped("hidden_ping")]),
    (hidden_base, ["base ping", "base ping"],
     [("ping", Passed), ("routes", Errored), ("Base", Errored), ("ping", Passed), ("Derived", Passed)],
     [dropped("routes")]),
    (marks_as_it_runs, ["makes"], [("makes", Passed), ("Case", Passed)], []),
], ids=["where in the class body", "namespace of exec", "namespace that is no dict", "type parameters",
        "classes made by one factory",
        "a subclass's unmarked override", "marked as a test runs"])
def test_what_is_marked_in_a_class_body_is_run_or_errored_as_its_own_section(caplog, containers, ran_expected,
                                                                             results, lines):
    """Marked by a decorator of the user's, in a comprehension (of a mixin too), in a set, in a statement that binds
    no attribute or whose attribute is deleted (named by its function, after the attributes), or bound a second
    time: each hidden one errs in its attribute's row (one row naming the functions of a comprehension, a setup or
    test among them placing it), where that attribute stands, once however often marked; what a later definition
    of the name replaced is gone, in a subclass too, and so is what a section runs all the same and what is no
    longer marked; a class made twice errs in each, and one made of an exec() namespace too.  What is marked as a
    test runs, or in a module that a class body imports, is no section; nor is what a body that runs in a mapping
    of a metaclass's own marks."""
    ran = []
    classes = containers(ran)
    script = trialbook.TestScript(script_module(**classes))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    assert ran == ran_expected
    assert not [cls for cls in classes.values() if "__classdict__" in vars(cls)]  # 3.12's reading of f_locals
    assert script.results[:len(results)] == results
    for line in lines:
        assert line in caplog.messages
    if not lines:
        assert "errored" not in caplog.text


def test_what_a_class_or_module_holds_is_not_hidden_by_a_test_case_s_attribute_naming_it():
    """A test case's helpers: a class and a module that hold marked functions of their own are no decorators."""
    ran = []
    helpers = types.ModuleType("helpers")
    helpers.ping = sections.test(lambda: ran.append("helper ping"))

    class Case(sections.Testcase):
        @sections.test
        def plain(self):
            ran.append("plain")

        class Nested:
            @sections.test
            def ping(self):
                ran.append("nested ping")

        library = helpers
        kept = (Nested, helpers)

    script = trialbook.TestScript(script_module(Case=Case))
    assert script.run() is Passed and ran == ["plain"]
    assert script.results == [("plain", Passed), ("Case", Passed)]


def test_a_subclass_s_attribute_replaces_the_section_of_its_name():
    """A test case that inherits its tests keeps those it does not redefine; one it redefines unmarked (a helper of
    the same name) is no test any more."""
    ran = []

    class Base(sections.Testcase):
        @sections.test
        def ping(self):
            ran.append("base ping")

        @sections.test
        def routes(self):
            ran.append("base routes")

    class Derived(Base):
        def ping(self):
            ran.append("helper ping")

    script = trialbook.TestScript(script_module(Derived=Derived))
    assert script.run() is Passed
    assert ran == ["base routes"]
    assert script.results == [("routes", Passed), ("Derived", Passed)]


@pytest.mark.parametrize("bad, shown", [(3, "3"), ("", "''")], ids=["no text", "empty"])
def test_a_test_case_s_uid_is_its_class_attribute_uid(caplog, bad, shown):
    """The row and a goto name it by it, also when it cannot be built; a subclass is named by its own class; a
    uid that is no text, or an empty one, errs that test case alone.  The common cleanup keeps its own."""
    ran = []

    class Jumps(sections.Testcase):
        @sections.test
        def jump(self):
            self.passed("on to the routes", goto=["routes"])

    class Between(sections.Testcase):
        @sections.test
        def between(self):
            ran.append("between")

    class RouteCheck(sections.Testcase):
        uid = "routes"

        @sections.test
        def check(self):
            ran.append("check")

    class RouteRecheck(RouteCheck):
        pass

    class Unbuilt(sections.Testcase):
        uid = "unbuilt"

        def __init__(self, **kwargs):
            raise RuntimeError("R3 is unreachable")

        @sections.test
        def never(self):
            ran.append("never built")

    class BadUid(sections.Testcase):
        uid = bad

        @sections.test
        def never(self):
            ran.append("never")

    class Last(sections.Testcase):
        @sections.test
        def last(self):
            ran.append("last")

    class Cleanup(sections.CommonCleanup):
        uid = "teardown"

        @subsection
        def disconnect(self):
            ran.append("disconnect")

    script = trialbook.TestScript(script_module(Jumps=Jumps, Between=Between, RouteCheck=RouteCheck,
                                                RouteRecheck=RouteRecheck, Unbuilt=Unbuilt, BadUid=BadUid, Last=Last,
                                                Cleanup=Cleanup))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert ran == ["check", "check", "last", "disconnect"]
    assert script.results == [("jump", Passed), ("Jumps", Passed), ("check", Passed), ("routes", Passed),
                              ("check", Passed), ("RouteRecheck", Passed), ("unbuilt", Errored),
                              ("BadUid", Errored), ("last", Passed), ("Last", Passed), ("disconnect", Passed),
                              ("common_cleanup", Passed)]
    assert "Between: not run, going on with routes" in caplog.text
    assert "TypeError: test case BadUid: its uid must be a text that is not empty, not %s" % shown in caplog.text


def interrupting_script(signum, swallow, again):
    """Setup, a test that signals this process (swallowing the exception when `swallow`) and a second test in its
    test case, a test case after it, and a cleanup whose sections ask the record, call pcall and, when `again`,
    signal once more."""
    ran = []

    class Setup(CommonSetup):
        @subsection
        def connect(self):
            ran.append("connect")

    class Interrupted(sections.Testcase):
        @sections.test
        def interrupt(self, steps):
            with steps.start("signals"):
                try:
                    signal.raise_signal(signum)
                except BaseException:
                    if not swallow:
                        raise

        @sections.test
        def second(self):
            ran.append("second")

    class After(sections.Testcase):
        @sections.test
        def after(self):
            ran.append("after")

    class Cleanup(sections.CommonCleanup):
        @subsection
        def unconfigure(self):
            termination.raise_if_requested()
            ran.extend(pcall(lambda name: name, name=["unconfigure"]))
            if again:
                signal.raise_signal(signum)

        @subsection
        def disconnect(self):
            termination.raise_if_requested()
            ran.append("disconnect")

    module = script_module(Setup=Setup, Interrupted=Interrupted, After=After, Cleanup=Cleanup)
    return trialbook.TestScript(module), ran


@pytest.mark.parametrize("signum, ending", [(signal.SIGINT, KeyboardInterrupt),
                                            (signal.SIGTERM, termination.Terminated)])
@pytest.mark.parametrize("swallow", [False, True], ids=["raised", "swallowed"])
@pytest.mark.parametrize("mode", ["fork", "serial"])
def test_the_first_signal_aborts_the_section_and_the_cleanup_runs(recorded_signals, monkeypatch, signum, ending,
                                                                   swallow, mode):
    monkeypatch.setattr(async_, "SERIAL", mode == "serial")
    script, ran = interrupting_script(signum, swallow, again=False)
    with pytest.raises(ending):
        script.run()
    # A swallowed signal is acted on before the next section: the section that swallowed it ended as it would.
    # The second test of the interrupted test case is not run either.
    interrupted = Passed if swallow else Aborted
    assert script.results == [("connect", Passed), ("common_setup", Passed), ("interrupt", interrupted),
                              ("Interrupted", Aborted), ("unconfigure", Passed), ("disconnect", Passed),
                              ("common_cleanup", Passed)]
    assert ran == ["connect", "unconfigure", "disconnect"]
    with pytest.raises(ending):  # the record still ends the process
        termination.raise_if_requested()


def test_a_second_signal_during_the_cleanup_ends_the_run_now(recorded_signals):
    script, ran = interrupting_script(signal.SIGINT, swallow=False, again=True)
    with pytest.raises(KeyboardInterrupt):
        script.run()
    assert script.results[-2:] == [("Interrupted", Aborted), ("unconfigure", Aborted)]
    assert ran == ["connect", "unconfigure"]


def test_standard_output_that_fails_in_the_cleanup_after_ctrl_c_aborts_only_its_section(recorded_signals, caplog):
    """A pager quit during the cleanup that a Ctrl-C started: what is written is dropped, the cleanup goes on, and
    the Ctrl-C ends the run."""
    ran = []

    class Interrupted(sections.Testcase):
        @sections.test
        def interrupt(self):
            signal.raise_signal(signal.SIGINT)

    class Cleanup(sections.CommonCleanup):
        @subsection
        def unconfigure(self):
            raise OutputClosed()

        @subsection
        def disconnect(self):
            ran.append("disconnect")

    script = trialbook.TestScript(script_module(Interrupted=Interrupted, Cleanup=Cleanup))
    with pytest.raises(KeyboardInterrupt):
        script.run()
    assert script.results[-3:] == [("unconfigure", Aborted), ("disconnect", Passed), ("common_cleanup", Aborted)]
    assert ran == ["disconnect"]
    assert "unconfigure: stopped (standard output was closed): what is written is dropped" in caplog.text


class SignalAt(logging.Handler):
    """Sends `signum` to this process as the engine logs the line `line` (in its own bookkeeping)."""

    def __init__(self, line, signum):
        super().__init__()
        self.line, self.signum = line, signum

    def emit(self, record):
        if record.getMessage() == self.line:
            self.line = None
            signal.raise_signal(self.signum)


def bookkeeping_script():
    """Two setup sections, two tests, two cleanup sections, each noting in `ran` that it ran."""
    ran = []

    def noting(name, mark):
        def section(self):
            ran.append(name)

        section.__name__ = name
        return mark(section)

    setup = type("Setup", (CommonSetup,), {name: noting(name, subsection) for name in ("connect", "configure")})
    case = type("Case", (sections.Testcase,), {name: noting(name, sections.test) for name in ("first", "second")})
    cleanup = type("Cleanup", (sections.CommonCleanup,),
                   {name: noting(name, subsection) for name in ("unconfigure", "disconnect")})
    return trialbook.TestScript(script_module(Setup=setup, Case=case, Cleanup=cleanup)), ran


ALL_RAN = ["connect", "configure", "first", "second", "unconfigure", "disconnect"]


@pytest.mark.parametrize("line, ran, aborted, not_run, noticed", [
    # Acted on before the next section: the sections left out are logged not run, the cleanup runs.
    ("connect: passed", ["connect", "unconfigure", "disconnect"], "common_setup", ["configure", "Case"],
     "configure: interrupted (Ctrl-C) before it started: the remaining sections are not run"),
    ("first: passed", ["connect", "configure", "first", "unconfigure", "disconnect"], "Case", ["second"],
     "second: interrupted (Ctrl-C) before it started: the remaining sections are not run"),
    # Between two sections of the cleanup: the next one still runs.
    ("unconfigure: passed", ALL_RAN, None, [],
     "disconnect: interrupted (Ctrl-C) before it started: the rest of the common cleanup runs"),
    # Once every section has run: the results stand.
    ("common_cleanup: passed", ALL_RAN, None, [], "engine_script: interrupted (Ctrl-C) after its last section: "
                                                  "its results stand"),
])
def test_a_signal_during_the_engine_s_bookkeeping_is_acted_on_at_its_next_point(recorded_signals, caplog, line,
                                                                                 ran, aborted, not_run, noticed):
    caplog.set_level(logging.INFO, logger="kavex.trialbook")
    script, really_ran = bookkeeping_script()
    handler = SignalAt(line, signal.SIGINT)
    logging.getLogger("kavex.trialbook").addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            script.run()
    finally:
        logging.getLogger("kavex.trialbook").removeHandler(handler)
    assert handler.line is None and really_ran == ran
    # Nothing is cut short: every section that ran passed; the container left is aborted.
    assert {result for uid, result in script.results if uid != aborted} == {Passed}
    assert [uid for uid, result in script.results if result is Aborted] == ([aborted] if aborted else [])
    assert noticed in caplog.text
    for name in not_run:
        assert "%s: not run: interrupted (Ctrl-C)" % name in caplog.text
    # The rule: a script whose every section had run keeps its result; any other has none (it is aborted).
    assert script.result is (Passed if line == "common_cleanup: passed" else None)


def test_signals_are_recorded_while_deferred_and_raised_where_code_lets_them(recorded_signals):
    reached = []
    with pytest.raises(KeyboardInterrupt):  # not acted on: raised as the block ends
        with termination.endings_deferred():
            signal.raise_signal(signal.SIGINT)
            reached.append("after the signal")
            with pytest.raises(KeyboardInterrupt):  # raised as code that may be cut short starts
                with termination.endings_raised():
                    reached.append("in the code")
            with termination.acting_on_ending(), termination.endings_raised():
                reached.append("acting on it")
            assert termination.deferring()
    assert reached == ["after the signal", "acting on it"] and not termination.deferring()
    # Only the main thread, where the handlers run, defers them.
    seen = []
    thread = threading.Thread(target=lambda: seen.append(termination.endings_deferred().__enter__() and
                                                         termination.deferring()))
    thread.start()
    thread.join()
    assert seen == [False]


PLAIN_SCRIPT = """\
import signal
import sys

from kavex import trialbook
from kavex.utils import termination


class Interrupted(trialbook.Testcase):
    @trialbook.test
    def interrupt(self):
        signal.raise_signal(signal.SIGINT)


class CommonCleanup(trialbook.CommonCleanup):
    @trialbook.subsection
    def unconfigure(self):
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            print("swallowed")

    @trialbook.subsection
    def disconnect(self):
        print("disconnect ran")


termination.record_interruptions()
script = trialbook.TestScript(sys.modules[__name__])
try:
    script.run()
except KeyboardInterrupt:
    print("the run ended:", script.results)
"""


def test_a_second_signal_that_the_cleanup_swallows_ends_the_run_at_the_next_check(tmp_path):
    """In a plain script that records Ctrl-C: the first one goes on to the cleanup, a second one, swallowed in it,
    still ends the run before the next section."""
    (tmp_path / "plain.py").write_text(PLAIN_SCRIPT)
    done = subprocess.run([sys.executable, "plain.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("swallowed\nthe run ended: [('interrupt', aborted), ('Interrupted', aborted), "
                           "('unconfigure', passed)]\n")
    assert "disconnect: interrupted (Ctrl-C) again before it started: the run ends now" in done.stderr



# ---- result calls, goto, sections that are no plain function ------------------------------------------------

# Where a section under test sits: the container class it is a method of, and its marker.
PLACES = {
    "common setup": (CommonSetup, subsection),
    "test case setup": (sections.Testcase, sections.setup),
    "test": (sections.Testcase, sections.test),
    "test case cleanup": (sections.Testcase, sections.cleanup),
    "common cleanup": (sections.CommonCleanup, subsection),
}


def script_with(place, body):
    """A script whose section `under_test`, at `place` (PLACES), runs `body(self, steps)`; its test case (or a
    test case of its own) has a test `act` after it, and a test case `Next` follows.  Each section notes its
    name in the script parameter `ran`."""
    base, marker = PLACES[place]

    def noting(name, run=None):
        def section(self, steps):
            self.parent.parameters.setdefault("ran", []).append(name)
            if run is not None:
                run(self, steps)

        section.__name__ = name
        return section

    own = {"under_test": marker(noting("under_test", body))}
    if base is sections.Testcase:
        own["act"] = sections.test(noting("act"))
        containers = {"Case": type("Case", (base,), own)}
    else:
        containers = {"Own": type("Own", (base,), own)}
        containers["Case"] = type("Case", (sections.Testcase,), {"act": sections.test(noting("act"))})
    containers["Next"] = type("Next", (sections.Testcase,), {"next_test": sections.test(noting("next_test"))})
    order = ["Own", "Case", "Next"] if base is CommonSetup else ["Case", "Next", "Own"]
    return trialbook.TestScript(script_module(**{name: containers[name] for name in order if name in containers}))


def fails_inside(guard):
    """A section body whose failed() call is inside `try: ... except guard:` (BaseException: as a bare except
    catches it); what follows the call, the handler and a passed() call after the guard note that they ran."""
    def body(self, steps):
        ran = self.parent.parameters["ran"]
        try:
            self.failed("R1 has no route to 10.255.0.2")
            ran.append("after the call")
        except guard:
            ran.append("handler")
        ran.append("after the guard")
        self.passed("looks fine")

    return body


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("guard", [Exception, BaseException], ids=["except Exception", "bare except"])
def test_a_result_call_counts_where_it_is_made_whatever_handles_it(caplog, place, guard):
    """`except Exception` lets the call pass (the section ends there); a handler that catches it all the same does
    not make the section better than the call: a setup so failed blocks its test."""
    script = script_with(place, fails_inside(guard))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    results = dict(script.results)
    assert results["under_test"] is Failed and script.result is Failed
    ran = script.parameters["ran"]
    if guard is BaseException:
        assert ran[ran.index("under_test") + 1:][:2] == ["handler", "after the guard"]
    else:  # the guard never met the call: the section ended there
        assert "handler" not in ran and "after the guard" not in ran
    assert "after the call" not in ran
    assert "under_test: R1 has no route to 10.255.0.2" in caplog.text
    assert results["act"] is (Blocked if place == "test case setup" else Passed)
    assert "next_test" in ran


@pytest.mark.parametrize("guard", [Exception, BaseException], ids=["except Exception", "bare except"])
@pytest.mark.parametrize("continue_", [False, True])
def test_a_step_s_result_call_counts_where_it_is_made_whatever_handles_it(caplog, guard, continue_):
    """A guard inside the step: the step is failed all the same, and ends its section unless it continues."""
    def body(self, steps):
        with steps.start("ping R2", continue_=continue_) as step:
            try:
                step.failed("no answer")
            except guard:
                self.parent.parameters["ran"].append("handler")
        self.parent.parameters["ran"].append("after the step")

    script = script_with("test", body)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    assert dict(script.results)["under_test"] is Failed
    assert ("handler" in script.parameters["ran"]) == (guard is BaseException)
    assert ("after the step" in script.parameters["ran"]) == continue_
    assert "STEP 1: ping R2: failed (no answer)" in caplog.text


def goto_case(ends, listing=None):
    """Test cases First (a setup, a test that ends with `ends(self)`, a later test `later` and a cleanup `undo`),
    Second, and a common cleanup; First lists its own sections when `listing` (a function of its sections)."""
    def noting(name, run=None):
        def section(self):
            self.parent.parameters.setdefault("ran", []).append(name)
            if run is not None:
                run(self)

        section.__name__ = name
        return section

    first = {"prepare": sections.setup(noting("prepare")), "jump": sections.test(noting("jump", ends)),
             "later": sections.test(noting("later")), "undo": sections.cleanup(noting("undo"))}
    if listing is not None:
        first["__iter__"] = lambda self: listing(sections.TestContainer.__iter__(self))
    return script_module(
        First=type("First", (sections.Testcase,), first),
        Second=type("Second", (sections.Testcase,), {"second": sections.test(noting("second"))}),
        Cleanup=type("Cleanup", (sections.CommonCleanup,), {"disconnect": subsection(noting("disconnect"))}))


def lazily(found):
    """A listing of its own that makes the sections as they run."""
    yield from found


NOTHING_AHEAD = "jump: errored: goto names %r, which is no section or test case ahead in the run"


@pytest.mark.parametrize("goto, listing, jump, ran, line", [
    # Names ahead: a text is one name; a later section of the test case, a later test case, the common cleanup.
    ("common_cleanup", None, Passed, ["undo", "disconnect"], "later: not run, going on with common_cleanup"),
    (["later"], None, Passed, ["later", "undo", "second", "disconnect"], None),
    (["Second"], lazily, Passed, ["undo", "second", "disconnect"], "later: not run, going on with Second"),
    (["undo"], lazily, Passed, ["undo", "second", "disconnect"], None),
    # Names of nothing ahead: the section's error; the run goes on.
    (["common_cleanpu"], None, Errored, ["later", "undo", "second", "disconnect"],
     NOTHING_AHEAD % "common_cleanpu" + ": did you mean 'common_cleanup'?"),
    (["next_tc"], None, Errored, ["later", "undo", "second", "disconnect"], NOTHING_AHEAD % "next_tc"),
    (["prepare"], None, Errored, ["later", "undo", "second", "disconnect"], NOTHING_AHEAD % "prepare"),
    (["First"], None, Passed, ["later", "undo", "second", "disconnect"], None),  # goes on in its own test case
    (["Second", "First"], None, Passed, ["later", "undo", "second", "disconnect"], None),
    (["second"], None, Errored, ["later", "undo", "second", "disconnect"],
     NOTHING_AHEAD % "second" + ": did you mean 'Second'?"),
    ([3], None, Errored, ["later", "undo", "second", "disconnect"],
     "jump: errored: goto names 3, which is no name of a section or test case (a text)"),
    (3, None, Errored, ["later", "undo", "second", "disconnect"],
     "jump: errored: goto names 3, which is no name of a section or test case (a text)"),
    # In a test case that lists its own sections: checked once they have all come.
    (["udno"], lazily, Errored, ["undo", "second", "disconnect"],
     NOTHING_AHEAD % "udno" + " (no section of First has it)"),
], ids=["text", "later test", "later test case", "own cleanup", "misspelt", "a guess", "section run",
        "own test case", "own test case named second", "test of another test case", "no text", "no collection",
        "unseen name"])
@pytest.mark.parametrize("call", ["passed", "failed"])
def test_a_goto_goes_on_with_a_section_ahead_and_errs_on_a_name_of_nothing(caplog, goto, listing, jump, ran, line,
                                                                          call):
    script = trialbook.TestScript(goto_case(lambda self: getattr(self, call)("done", goto=goto), listing))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    assert script.parameters["ran"] == ["prepare", "jump"] + ran
    assert dict(script.results)["jump"] is (Failed if call == "failed" and jump is Passed else jump)
    if jump is Errored:
        assert script.result is Errored and dict(script.results)["First"] is Errored
        if listing is None:  # known at once: nothing is skipped
            assert "going on with" not in caplog.text
    if line is not None:  # a suggestion only where a name is close
        assert line in caplog.text and ("did you mean" in caplog.text) == ("did you mean" in line)


def test_a_goto_to_a_test_case_that_has_run_errs_and_the_common_cleanup_runs(caplog):
    module = goto_case(None)
    module.Second.second = sections.test(lambda self: self.passed("once more", goto=["First"]))
    script = trialbook.TestScript(module)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert script.parameters["ran"] == ["prepare", "jump", "later", "undo", "disconnect"]
    assert dict(script.results)["second"] is Errored
    assert "second: errored: goto names 'First', which is no section or test case ahead in the run" in caplog.text


def test_a_misspelt_goto_in_a_common_setup_subsection_errs_at_once_and_the_next_subsection_runs(caplog):
    ran = []

    class Setup(CommonSetup):
        @subsection
        def connect(self):
            self.passed("connected", goto=["configrue"])

        @subsection
        def configure(self):
            ran.append("configure")

    script = trialbook.TestScript(script_module(Setup=Setup, Case=case_of("test")))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert ran == ["configure"] and script.parameters["ran"] == ["test"]
    assert ("connect: errored: goto names 'configrue', which is no section or test case ahead in the run: did you "
            "mean 'configure'?") in caplog.text
    assert "going on with" not in caplog.text


def test_the_first_result_call_gives_the_goto_and_its_from_exception_s_traceback_is_logged(caplog):
    def jump(self):
        try:
            try:
                raise TimeoutError("R1 did not answer")
            except TimeoutError as error:
                self.failed("no route", goto=["common_cleanup"], from_exception=error)
        except BaseException:
            pass
        self.passed("looks fine")

    script = trialbook.TestScript(goto_case(jump))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Failed
    assert script.parameters["ran"] == ["prepare", "jump", "undo", "disconnect"]
    traceback = caplog.text.split("jump: no route", 1)[1]
    assert 'raise TimeoutError("R1 did not answer")' in traceback and "TimeoutError: R1 did not answer" in traceback


def test_a_result_call_on_another_container_fails_the_running_section(caplog):
    """Made out of the reach of the section's record (no section of that container runs), its signal ends the
    section and counts there."""
    def jump(self):
        sections.Testcase(uid="Helper", parent=self.parent).failed("R2 is down")

    script = trialbook.TestScript(goto_case(jump))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Failed
    assert dict(script.results)["jump"] is Failed and "jump: R2 is down" in caplog.text


@pytest.mark.parametrize("first, then, shown", [
    (lambda self, step: step.failed("no answer"), lambda self, step: step.passed("answers now"), " (no answer)"),
    (lambda self, step: step.failed("no answer"), lambda self, step: self.passed("done"), " (no answer)"),
    (lambda self, step: step.passed("answers now"), lambda self, step: step.failed("no answer"), " (no answer)"),
    (None, lambda self, step: self.failed("no answer"), " (no answer)"),
    (None, lambda self, step: step.failed(), ""),
    (None, lambda self, step: self.failed(), ""),
], ids=["a step's call", "a section's call in the step", "a better call first", "only a section's call",
        "a step's call without a reason", "a section's call without a reason"])
def test_a_step_keeps_its_decisive_call_s_result_and_reason_whatever_call_follows(caplog, first, then, shown):
    """A caught step.failed() then a better call: the step stays failed, with the failed call's reason; a caught
    better call before it does not give the reason either; a step that only a section's result call ended shows
    that call's reason; a call without a reason shows none."""
    def body(self, steps):
        with steps.start("ping R2", continue_=True) as step:
            try:
                if first is not None:
                    first(self, step)
            except BaseException:
                pass
            then(self, step)

    script = script_with("test", body)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    assert dict(script.results)["under_test"] is Failed
    assert "STEP 1: ping R2: failed" + shown in caplog.messages
    assert "under_test: None" not in caplog.messages


def test_standard_output_that_fails_in_a_test_after_a_cleanup_section_aborts_the_test(monkeypatch,
                                                                                  stdout_reader_gone):
    """Failures are only recorded while a cleanup section runs: the next test case's test meets its output gone
    and is aborted there."""
    monkeypatch.setattr(sys, "stdout", sys.stdout)
    ran = []

    class Undoes(sections.Testcase):
        @sections.test
        def act(self):
            ran.append("act")

        @sections.cleanup
        def undo(self):
            ran.append("undo")

    class Writes(sections.Testcase):
        @sections.test
        def writes(self):
            sys.stdout = stdout_reader_gone
            print("the routes of R1")
            ran.append("after the write")

    script = trialbook.TestScript(script_module(Undoes=Undoes, Writes=Writes))
    with pytest.raises(OutputClosed):
        script.run()
    assert ran == ["act", "undo"] and dict(script.results)["writes"] is Aborted


def test_a_goto_out_of_a_test_case_runs_its_cleanup_even_from_its_setup(caplog):
    """What the setup did on the devices is undone: the cleanup runs, the tests are logged not run."""
    def prepare(self):
        self.failed("not ready", goto=["common_cleanup"])

    module = goto_case(None)
    module.First.prepare = sections.setup(prepare)
    script = trialbook.TestScript(module)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Failed
    assert script.parameters["ran"] == ["undo", "disconnect"]
    assert [uid for uid, _ in script.results] == ["prepare", "undo", "First", "disconnect", "common_cleanup"]
    for name in ("jump", "later"):
        assert "%s: not run, going on with common_cleanup" % name in caplog.text
    assert "Second: not run, going on with common_cleanup" in caplog.text


def listing_fails(found):
    """A listing of its own that fails after its second section."""
    yield from list(found)[:2]
    raise LookupError("the trigger datafile has no entry for R3")


@pytest.mark.parametrize("jump, listing, lines", [
    # A Ctrl-C that the test swallowed before its goto: the run goes on to the common cleanup all the same.
    (lambda self: (swallowed_ctrl_c(), self.passed("done", goto=["Second"])), None,
     ["undo: interrupted (Ctrl-C) before it started", "Second: not run: interrupted (Ctrl-C)"]),
    # A name left to the sections not listed yet, and the listing fails: the name is of nothing.
    (lambda self: self.passed("done", goto=["udno"]), listing_fails,
     ["LookupError: the trigger datafile has no entry for R3",
      NOTHING_AHEAD % "udno" + " (no section of First has it)"]),
    # ... and the run is interrupted before they come: no word of the goto, which the interruption overrides.
    (lambda self: (swallowed_ctrl_c(), self.passed("done", goto=["udno"])), lazily,
     ["undo: interrupted (Ctrl-C) before it started", "jump: passed"]),
], ids=["interrupted", "listing fails", "interrupted before the sections named come"])
def test_a_pending_goto_never_keeps_the_common_cleanup_from_running(recorded_signals, caplog, jump, listing, lines):
    script = trialbook.TestScript(goto_case(jump, listing))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        try:
            script.run()
        except KeyboardInterrupt:
            pass
    assert script.parameters["ran"][-1] == "disconnect" and script.results[-1] == ("common_cleanup", Passed)
    for line in lines:
        assert line in caplog.text
    assert ("goto names" in caplog.text) == (listing is listing_fails)


def swallowed_ctrl_c():
    try:
        signal.raise_signal(signal.SIGINT)
    except KeyboardInterrupt:
        pass


class Touchy(str):
    """A name whose comparison and repr raise."""

    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = str.__hash__

    def __repr__(self):
        raise ValueError("no repr")


class NoText:
    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        raise ValueError("no repr")


def names_then_fails(text="no more names"):
    yield "common_cleanup"
    raise ValueError(text)


CANNOT_BE_READ = "under_test: errored: the %s of its result call cannot be read: ValueError: no %s"


@pytest.mark.parametrize("on_step, arguments, line, ran", [
    (False, {"goto": names_then_fails}, CANNOT_BE_READ % ("goto", "more names"), ["act", "next_test"]),
    (False, {"goto": lambda: names_then_fails("")},  # an error without a text: its type alone
     "under_test: errored: the goto of its result call cannot be read: ValueError", ["act", "next_test"]),
    # A name of a text's class is taken as its text.
    (False, {"goto": lambda: [Touchy("Nexxt")]},
     "under_test: errored: goto names 'Nexxt', which is no section or test case ahead in the run: did you mean "
     "'Next'?", ["act", "next_test"]),
    (False, {"goto": lambda: Touchy("Next")}, None, ["next_test"]),
    (False, {"goto": lambda: [NoText()]}, "under_test: errored: goto names an object of the type NoText, which is "
                                          "no name of a section or test case (a text)", ["act", "next_test"]),
    (False, {"reason": NoText}, CANNOT_BE_READ % ("reason", "text"), ["act", "next_test"]),
    (False, {"from_exception": lambda: "R1 timed out"},
     "under_test: errored: the from_exception of its result call is no exception: str", ["act", "next_test"]),
    (True, {"reason": NoText}, "STEP 1: ping: errored (the reason of its result call cannot be read: ValueError: no "
                               "text)", ["act", "next_test"]),
], ids=["goto", "goto error without a text", "goto name", "goto name taken", "goto name no text", "reason",
        "from_exception", "step's reason"])
def test_a_result_call_is_recorded_before_its_arguments_are_read_and_one_that_cannot_be_is_an_error(
        caplog, on_step, arguments, line, ran):
    """The guard `except Exception` around the call never meets what reading its arguments raises: the call ends
    the section; an argument that cannot be read errs it, in one line, and the run goes on."""
    def body(self, steps):
        given = {"reason": "R1 has no route"} if "reason" not in arguments else {}
        given.update({name: make() for name, make in arguments.items()})
        try:
            if on_step:
                with steps.start("ping") as step:
                    step.failed(**given)
            self.failed(**given)
        except Exception:
            self.parent.parameters["ran"].append("caught")

    script = script_with("test", body)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    results = dict(script.results)
    assert results["under_test"] is (Failed if line is None else Errored)
    assert script.parameters["ran"] == ["under_test"] + ran
    if line is not None:
        assert line in caplog.messages and "Traceback" not in caplog.text


def test_a_goto_that_names_its_own_container_goes_on_there(caplog):
    """The harness's configure names the common cleanup when it fails, in the common cleanup too: the rest of the
    cleanup runs and the section keeps its result."""
    ran = []

    class Cleanup(sections.CommonCleanup):
        @subsection
        def configure(self):
            self.failed("the template cannot be rendered", goto=["common_cleanup"])

        @subsection
        def disconnect(self):
            ran.append("disconnect")

    script = trialbook.TestScript(script_module(Case=case_of("test"), Cleanup=Cleanup))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Failed
    assert script.results[-3:] == [("configure", Failed), ("disconnect", Passed), ("common_cleanup", Failed)]
    assert ran == ["disconnect"] and "errored" not in caplog.text


async def _coroutine_body(self, steps):
    self.parent.parameters["ran"].append("coroutine body")


def _generator_body(self, steps):
    self.parent.parameters["ran"].append("generator body")
    yield


async def _asynchronous_generator_body(self, steps):
    self.parent.parameters["ran"].append("asynchronous generator body")
    yield


NOT_PLAIN = "; a section must be a plain function"
UNDONE = ": the code in it was not run; a section must do its work before it returns"


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("method, why", [
    # Its body never ran: the section itself is a generator or coroutine function.
    (_coroutine_body, "its body was not run: it is a coroutine function (async def), which the engine does not "
                      "await" + NOT_PLAIN),
    (_generator_body, "its body was not run: it is a generator function (it holds a yield), which the engine does "
                      "not iterate" + NOT_PLAIN),
    (_asynchronous_generator_body, "its body was not run: it is an asynchronous generator function (async def "
                                   "with yield), which the engine does not iterate" + NOT_PLAIN),
    # Its body ran and returned what holds work that nobody does.
    (lambda self, steps: _generator_body(self, steps),
     "it returned a generator (_generator_body), which the engine does not iterate" + UNDONE),
    (lambda self, steps: _coroutine_body(self, steps),
     "it returned a coroutine (_coroutine_body), which the engine does not await" + UNDONE),
    (lambda self, steps: asyncio.Future(loop=asyncio.new_event_loop()),
     "it returned an awaitable (Future), which the engine does not await; a section must do its work before it "
     "returns"),
], ids=["async def", "yield", "async def with yield", "returns a generator", "returns a coroutine", "returns a Future"])
def test_a_section_that_is_a_generator_or_coroutine_or_returns_one_is_errored_saying_which(caplog, recwarn, place,
                                                                                          method, why):
    def body(self, steps):
        raise AssertionError("replaced")

    script = script_with(place, body)
    for container in vars(script.module).values():
        if isinstance(container, type) and "under_test" in vars(container):
            container.under_test = PLACES[place][1](types.FunctionType(method.__code__, globals(), "under_test"))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    results = dict(script.results)
    assert results["under_test"] is Errored and not any("body" in name for name in script.parameters.get("ran", []))
    assert "under_test: errored: " + why in caplog.text
    assert results["act"] is (Blocked if place == "test case setup" else Passed)
    gc.collect()  # the coroutine was closed: nothing warns that it was never awaited
    assert not [warning for warning in recwarn if issubclass(warning.category, RuntimeWarning)]


def _paused_generator(ran):
    try:
        yield
    finally:
        ran.append("closed")


async def _paused_coroutine(ran):
    try:
        await asyncio.sleep(0)
    finally:
        ran.append("closed")


@pytest.mark.parametrize("make, what, state", [
    (_paused_generator, "a generator (_paused_generator), which the engine does not iterate",
     lambda made: inspect.getgeneratorstate(made) == inspect.GEN_SUSPENDED),
    (_paused_coroutine, "a coroutine (_paused_coroutine), which the engine does not await",
     lambda made: inspect.getcoroutinestate(made) == inspect.CORO_SUSPENDED),
], ids=["generator", "coroutine"])
def test_a_started_generator_or_coroutine_that_a_section_returns_is_left_as_it_is(caplog, make, what, state):
    """Closing one that runs would run its code (its finally), in the engine: only one that nothing started is
    closed."""
    ran, kept = [], []

    class Case(sections.Testcase):
        @sections.test
        def under_test(self):
            made = make(ran)
            made.send(None)
            kept.append(made)
            return made

    script = trialbook.TestScript(script_module(Case=Case))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert "under_test: errored: it returned " + what + UNDONE in caplog.messages
    [made] = kept
    assert state(made) and ran == []
    made.close()


@pytest.mark.parametrize("place", ["test case cleanup", "common cleanup"])
def test_a_cleanup_section_runs_on_when_standard_output_goes_away(caplog, monkeypatch, stdout_reader_gone, place):
    """What it writes once the reader has left is dropped; only then is the run stopped: the test cases after it
    are not run, and the program learns why."""
    monkeypatch.setattr(sys, "stdout", stdout_reader_gone)
    def body(self, steps):
        print("removing the configuration")  # the first write that meets the reader gone
        with steps.start("remove"):
            print("configuration removed")
        self.parent.parameters["ran"].append("after the writes")

    script = script_with(place, body)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"), pytest.raises(OutputClosed):
        script.run()
    assert dict(script.results)["under_test"] is Passed and "after the writes" in script.parameters["ran"]
    if place == "test case cleanup":
        assert [uid for uid, _ in script.results] == ["act", "under_test", "Case"]
        assert "Next: stopped (standard output was closed) before it started" in caplog.text
    else:
        assert "engine_script: stopped (standard output was closed) after its last section" in caplog.text


def test_a_section_s_record_leaves_nothing_on_its_container_and_its_error_travels_pickled():
    container = case_of("test")(parent=None)
    section = next(iter(container))
    section.function = types.MethodType(_generator_body, container)
    section.parameters.internal["steps"] = None
    with pytest.raises(SectionError):
        section()
    assert "_trialbook_running_section" not in vars(container)
    [error] = section.result_calls
    assert str(pickle.loads(pickle.dumps(error))) == str(error)  # a worker of pcall hands it back pickled


# ---- result calls made in a worker of the parallel call ------------------------------------------------------

def swallowing(call):
    """A worker's function that makes the result call `call(case, step, index)` and swallows what it raises, as a
    library with a bare `except:` does; the first call's worker waits a moment, so that the second one ends first."""
    def work(case, step, index):
        if index == 0:
            time.sleep(0.2)
        try:
            call(case, step, index)
        except BaseException:
            pass
        return index

    return work


def route_failed(case, step, index):
    case.failed("R%d has no route" % (index + 1), goto=["Second" if index else "common_cleanup"])


def ping_failed(case, step, index):
    step.failed("no answer from R%d" % (index + 1), from_exception=TimeoutError("R%d" % (index + 1)))


def fails_then_cannot_travel(case, index):
    """A worker's function that makes a result call on the test case it is handed, swallows its signal and returns
    what cannot be pickled."""
    try:
        case.failed("R%d has no route" % (index + 1))
    except BaseException:
        pass
    return lambda: index


def test_a_worker_hands_back_its_own_result_calls_whatever_its_outcome(caplog):
    """A result that cannot travel back leaves the calls the worker made counting in the caller; those the section
    made before pcall began are recorded there once."""
    class Case(sections.Testcase):
        @sections.test
        def routes(self):
            try:
                self.failed("R0 has no route")
            except BaseException:
                pass
            pcall(fails_then_cannot_travel, ckwargs={"case": self}, index=[0, 1])

    script = trialbook.TestScript(script_module(Case=Case))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Errored
    assert "could not be pickled" in caplog.text
    assert [caplog.text.count("routes: R%d has no route" % number) for number in range(3)] == [1, 1, 1]


@pytest.mark.parametrize("work, ran, lines", [
    # Made on the test case it is handed: its section records them in call order; the first one's goto is taken.
    (swallowing(route_failed), [[0, 1], "after"], ["routes: R1 has no route", "routes: R2 has no route"]),
    # Raised out of the worker: the result call pcall raises is the one recorded, once.
    (route_failed, [], ["routes: R1 has no route", "routes: R2 has no route"]),
    # Made on a step that the section opened: the step records it; its decisive call gives its reason.
    (swallowing(ping_failed), [[0, 1], "after", "second"],
     ["STEP 1: ping: failed (no answer from R1)", "TimeoutError: R1"]),
    # Raised out of the worker on a step that goes on: it ends that step alone, as if raised there.
    (ping_failed, ["after", "second"], ["STEP 1: ping: failed (no answer from R1)", "TimeoutError: R1"]),
], ids=["on the section", "raised", "on a step", "raised on a step"])
def test_a_result_call_in_a_pcall_worker_counts_in_the_caller_s_section(caplog, work, ran, lines):
    done = []

    class First(sections.Testcase):
        @sections.test
        def routes(self, steps):
            with steps.start("ping", continue_=True) as opened:
                done.append(pcall(work, ckwargs={"case": self, "step": opened}, index=[0, 1]))
            done.append("after")

    class Second(sections.Testcase):
        @sections.test
        def second(self):
            done.append("second")

    script = trialbook.TestScript(script_module(First=First, Second=Second,
                                                Cleanup=case_of("subsection", base=sections.CommonCleanup)))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Failed
    assert dict(script.results)["routes"] is Failed
    assert done == ran
    found = [caplog.text.index(line) for line in lines]
    assert found == sorted(found) and all(caplog.text.count(line) == 1 for line in lines)


# ---- steps opened in a worker of the parallel call, and signals that are not a step's own --------------------

def ping_under_the_step(step, steps, router):
    """A sub-step of the step it is handed, with sub-steps of its own; R2's fails.  R1's worker waits a moment,
    so that R2's call ends first."""
    if router == 1:
        time.sleep(0.2)
    with step.start("ping R%d" % router) as ping:
        for part in ("send", "receive"):
            with ping.start(part):
                pass
        if router == 2:
            ping.failed("no answer from R2")


def ping_on_the_steps(step, steps, router):
    """Steps of the section's steps it is handed, the first one continuing; R2's fails."""
    if router == 1:
        time.sleep(0.2)
    with steps.start("ping R%d" % router, continue_=True) as ping:
        if router == 2:
            ping.failed("no answer from R2")
    with steps.start("trace R%d" % router):
        pass


def ping_quietly(step, steps, router):
    """ping_under_the_step in a library whose bare `except:` swallows the signal of its failing sub-step."""
    try:
        ping_under_the_step(step, steps, router)
    except:  # noqa: E722  a library that goes on whatever happens
        pass


def ping_in_a_call_of_its_own(step, steps, router):
    """ping_under_the_step, run by a parallel call that the worker makes itself: the step comes back through both."""
    pcall(ping_under_the_step, ckwargs={"step": step, "steps": steps}, router=[router])


def step_records(steps):
    """(index, description, result, reason) of each of `steps` and of their sub-steps, each before its own."""
    found = []
    for step in steps.details:
        found.append((step.index, step.description, step.result, step.reason))
        found.extend(step_records(step.steps))
    return found


UNDER_THE_STEP = [("1", "ping", Failed, None), ("1.1", "ping R1", Passed, None), ("1.1.1", "send", Passed, None),
                  ("1.1.2", "receive", Passed, None), ("1.2", "ping R2", Failed, "no answer from R2"),
                  ("1.2.1", "send", Passed, None), ("1.2.2", "receive", Passed, None)]
RENUMBERED = ["STEP 1.2: ping R2: failed (opened in a parallel call, which logged it as step 1.1)"]


@pytest.mark.parametrize("mode", ["fork", "serial"])
@pytest.mark.parametrize("work, records, ran, renumbered", [
    # Its failing sub-step ends the step it is handed, which continues: the section goes on after it.
    (ping_under_the_step, UNDER_THE_STEP, ["after the step"], RENUMBERED),
    (ping_on_the_steps, [("1", "ping", Passed, None), ("2", "ping R1", Passed, None), ("3", "trace R1", Passed, None),
                         ("4", "ping R2", Failed, "no answer from R2"), ("5", "trace R2", Passed, None)],
     ["in the step", "after the step"],
     ["STEP 4: ping R2: failed (opened in a parallel call, which logged it as step 2)",
      "STEP 5: trace R2: passed (opened in a parallel call, which logged it as step 3)"]),
    (ping_quietly, UNDER_THE_STEP, ["in the step", "after the step"], RENUMBERED),
    (ping_in_a_call_of_its_own, UNDER_THE_STEP, ["after the step"], RENUMBERED),
], ids=["sub-step of the step handed", "step of the steps handed that continues", "sub-step swallowed",
        "sub-step of a parallel call in the worker"])
def test_a_step_opened_in_a_pcall_worker_counts_in_the_caller_as_if_opened_there(caplog, monkeypatch, mode, work,
                                                                                  records, ran, renumbered):
    """Whatever the worker's code did with its signal, the step comes back with its sub-steps, its result and its
    reason, numbered in call order where it then stands, as the same calls made in the caller (serial mode)
    record it; the caller's step and section are failed.  A step numbered otherwise in its worker (each worker
    numbers from where the caller was) is logged once more with its number, its sub-steps with it."""
    monkeypatch.setattr(async_, "SERIAL", mode == "serial")
    done = {"ran": []}

    class Case(sections.Testcase):
        @sections.test
        def pings(self, steps):
            done["steps"] = steps
            with steps.start("ping", continue_=True) as opened:
                pcall(work, ckwargs={"step": opened, "steps": steps}, router=[1, 2])
                done["ran"].append("in the step")
            done["ran"].append("after the step")

    script = trialbook.TestScript(script_module(Case=Case))
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        assert script.run() is Failed
    assert script.results == [("pings", Failed), ("Case", Failed)]
    assert step_records(done["steps"]) == records and done["ran"] == ran
    lines = [line for line in caplog.messages if "opened in a parallel call" in line]
    assert lines == (renumbered if mode == "fork" else [])


def collects_then_fails_it_in(guard=None, inside=True, reason="R2 sent nothing", opened=True):
    """A section body that opens step 1 (collect; only makes it, unless `opened`), then makes a result call with
    `reason` on it once it has ended: inside step 2 (check, which continues) when `inside`, else in the section
    itself; inside `try: ... except guard:` (None: no guard)."""
    def body(self, steps):
        ran = self.parent.parameters["ran"]
        with steps.start("collect") if opened else contextlib.nullcontext(steps.start("collect")):
            pass
        collect = steps.details[0]
        with steps.start("check", continue_=True) if inside else contextlib.nullcontext():
            try:
                collect.failed(reason() if callable(reason) else reason)
            except guard or ():
                ran.append("handler")
            ran.append("after the call")
        ran.append("after the step")

    return body


LATE = "a result call on step 1 (collect) %s (failed%s): a step takes result calls only while it is open"


def collects(steps):
    with steps.start("collect"):
        pass


def fails_a_step_a_worker_opened(self, steps):
    pcall(collects, steps=[steps])
    with steps.start("check", continue_=True):
        steps.details[0].failed("R2 sent nothing")
    self.parent.parameters["ran"].append("after the step")


def fails_the_step_around(self, steps):
    ran = self.parent.parameters["ran"]
    with steps.start("check", continue_=True) as check:
        with check.start("ping"):
            check.failed("R2 is down")
        ran.append("after the inner step")
    ran.append("after the step")


def fails_an_ended_step_in_a_worker(self, steps):
    with steps.start("collect"):
        pass
    with steps.start("check", continue_=True) as check:
        pcall(swallowing(lambda case, step, index: step.failed("R2 sent nothing")), ckwargs={"case": self},
              step=[steps.details[0]], index=[1])
        check.passed("all sent")
    self.parent.parameters["ran"].append("after the step")


ENDED = ("after it ended", ": R2 sent nothing")


@pytest.mark.parametrize("body, result, ran, lines", [
    # A result call on a step that is not open errs the step it is made in, or the section: never passes there.
    (collects_then_fails_it_in(), Errored, ["after the step"],
     ["STEP 1: collect: passed", "STEP 2: check: errored (%s)" % (LATE % ENDED)]),
    (collects_then_fails_it_in(BaseException), Errored,
     ["handler", "after the call", "after the step"], ["STEP 2: check: errored (%s)" % (LATE % ENDED)]),
    (collects_then_fails_it_in(BaseException, inside=False), Errored, ["handler", "after the call", "after the step"],
     ["STEP 1: collect: passed", "under_test: errored: " + LATE % ENDED]),
    (collects_then_fails_it_in(opened=False), Errored, ["after the step"],
     ["STEP 2: check: errored (%s)" % (LATE % ("before it was opened", ": R2 sent nothing"))]),
    (collects_then_fails_it_in(reason=NoText), Errored, ["after the step"],
     ["STEP 2: check: errored (%s)" % (LATE % ("after it ended", "; the reason of its result call cannot be read: "
                                                                "ValueError: no text"))]),
    (fails_an_ended_step_in_a_worker, Errored, ["after the step"], ["STEP 2: check: errored (%s)" % (LATE % ENDED)]),
    (fails_a_step_a_worker_opened, Errored, ["after the step"], ["STEP 2: check: errored (%s)" % (LATE % ENDED)]),
    # A result call on the step around ends the step it is made in as well, and goes on out to its own step.
    (fails_the_step_around, Failed, ["after the step"],
     ["STEP 1.1: ping: failed (R2 is down)", "STEP 1: check: failed (R2 is down)"]),
], ids=["in another step", "in another step, swallowed", "in the section, swallowed", "never opened",
        "reason that cannot be read", "in a worker", "on a step a worker opened", "on the step around"])
def test_a_step_takes_no_signal_of_another_step_for_its_own(caplog, body, result, ran, lines):
    script = script_with("test", body)
    with caplog.at_level(logging.INFO, logger="kavex.trialbook"):
        script.run()
    assert dict(script.results)["under_test"] is result and script.result is result
    assert script.parameters["ran"] == ["under_test"] + ran + ["act", "next_test"]
    assert all(line in caplog.messages for line in lines), caplog.messages


def test_a_result_call_on_an_ended_step_where_nothing_runs_raises_its_signal():
    steps = trialbook.Steps()
    with steps.start("collect") as step:
        pass
    with pytest.raises(StepSignal):
        step.failed("R2 sent nothing")
    assert step.result is Passed

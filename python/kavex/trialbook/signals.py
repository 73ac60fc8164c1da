"""The engine's internal signals: what result calls raise to end a section or a step; and what else ends one."""

from collections import namedtuple

from kavex.cli import output
from kavex.trialbook.results import Errored
from kavex.trialbook.utils import format_filter_exception
from kavex.utils import termination

# What ends a run: Ctrl-C and SIGTERM (kavex.utils.termination).
ENDINGS = (KeyboardInterrupt, termination.Terminated)
# What the program's standard output raises once it cannot be written (kavex.cli.output): it ends the run as a
# first Ctrl-C does, not as an error of the section.
OUTPUT_SIGNALS = (output.OutputClosed, output.OutputFailed)
# Everything else that a section, container or step raises is its own error: an ordinary error, and any other
# BaseException too (SystemExit from a library that exits, GeneratorExit, asyncio.CancelledError, a user's
# own), which must not end the whole run.  These end the run instead (its cleanup runs first).
PASSING = ENDINGS + OUTPUT_SIGNALS


def ending_name(ending):
    """How the log names the ending `ending` (one of PASSING)."""
    if isinstance(ending, termination.Terminated):
        return "terminated (SIGTERM)"
    if isinstance(ending, output.OutputClosed):
        return "stopped (standard output was closed)"
    if isinstance(ending, output.OutputFailed):
        return "stopped (%s)" % ending
    return "interrupted (Ctrl-C)"


def recorded_ending(signals_only=False):
    """The ending recorded and not acted on yet, None when there is none: a signal whose exception was deferred
    or lost (kavex.utils.termination), else, unless `signals_only`, standard output that failed
    (kavex.cli.output)."""
    try:
        termination.raise_if_requested()
    except ENDINGS as ending:
        return ending
    return None if signals_only else output.lost()


def not_an_exception_line(error, place):
    """What the log says beside the traceback of `error`, a BaseException that is not an Exception, which the
    `place` ("section", "step", "test case", ...) raised: that it is an error of that place, where it would have
    ended a plain program."""
    if isinstance(error, SystemExit):
        return "a %s that exits is an error of that %s" % (place, place)
    return "a %s that raises %s is an error of that %s" % (place, type(error).__name__, place)


class TrialbookInternalSignals(BaseException):
    """Base class of the signals the engine raises for its own control flow.  Not an Exception: the guard that
    test code puts around device calls (`except Exception`) lets a result call pass, so its section ends there.
    The engine records a result as its call is made (Section.result_calls, Step.result_calls), so that no
    handler, a bare `except:` included, can change it."""


def described(error):
    """"ValueError: no repr": the exception `error` by the name of its type and its text, as far as its text can
    be had (the line that says so never calls the code that failed again)."""
    name = type(error).__name__
    try:
        text = str(error)
    except PASSING:
        raise
    except BaseException:
        return "%s (its text cannot be read)" % name
    return "%s: %s" % (name, text) if text else name


class Reading(namedtuple("Reading", "names reason traceback fault")):
    """What the engine reads of a result call's arguments, once (ResultSignal.read): its goto `names` (plain
    texts), its `reason` as a text (None: none), the `traceback` text of its `from_exception` (None: none), and
    `fault`, the line that says which argument cannot be read (None: all can).  An argument that cannot be read
    is an error of the section that made the call."""


class ResultSignal(TrialbookInternalSignals):
    """A result call of a test case (`self.failed(...)`): ends the section with `result`.

    The call keeps its arguments as given, and nothing of them is read as it is made (reading runs their code,
    which may raise): the engine records the call first and reads them once, with `read`, once the section has
    ended.  A signal travels (a worker of pcall hands it back pickled) as what was read of it."""

    def __init__(self, result, reason=None, from_exception=None, goto=None):
        super().__init__()
        self.result = result
        self.reason = reason
        self.goto = [] if goto is None else goto  # as given
        self.from_exception = from_exception
        self._reading = None

    def read(self):
        """The Reading of its arguments, made the first time it is asked for."""
        if self._reading is None:
            self._reading = _read(self.goto, self.reason, self.from_exception)
        return self._reading

    def __str__(self):
        reason = self.read().reason
        return "%s: %s" % (self.result, reason) if reason is not None else str(self.result)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, self)

    def __reduce__(self):
        return _remade, (type(self), self.result, self.read())


def _remade(kind, result, reading):
    """A signal of the class `kind` with the `result` and the Reading of a signal that was pickled."""
    signal = kind.__new__(kind)
    ResultSignal.__init__(signal, result, reading.reason, goto=reading.names)
    signal._reading = reading
    return signal


def _read(goto, reason, from_exception):
    names, fault = _goto_names(goto)
    reason_text, reason_fault = _text(reason, "reason")
    traceback, cause_fault = _traceback(from_exception)
    return Reading(names, reason_text, traceback, fault or reason_fault or cause_fault)


def _goto_names(goto):
    """(names, fault): the names a result call's `goto` gives, as plain texts (a text is one name); fault: the
    line that says why they cannot be had (None: they can)."""
    if goto is None:
        return [], None
    if isinstance(goto, str):
        given = [goto]
    elif not _iterable(goto):
        given = [goto]  # no collection: refused as a name below
    else:
        try:
            given = list(goto)
        except PASSING:
            raise
        except BaseException as error:
            return [], "the goto of its result call cannot be read: %s" % described(error)
    names = []
    for name in given:
        if not isinstance(name, str):
            return [], "goto names %s, which is no name of a section or test case (a text)" % _shown(name)
        names.append("".join([name]))  # a plain text: comparing it runs no code of a text's own class
    return names, None


def _iterable(value):
    return hasattr(type(value), "__iter__") or hasattr(type(value), "__getitem__")


def _shown(value):
    """`value` as the line that names it shows it: its repr, or its type where its repr cannot be had."""
    try:
        return repr(value)
    except PASSING:
        raise
    except BaseException:
        return "an object of the type %s" % type(value).__name__


def _text(value, what):
    """(text, fault): the argument `value` (the call's `what`) as a text, None for None; fault: the line that says
    why it cannot be had (None: it can)."""
    if value is None or type(value) is str:
        return value, None
    try:
        return str(value), None
    except PASSING:
        raise
    except BaseException as error:
        return None, "the %s of its result call cannot be read: %s" % (what, described(error))


def _traceback(error):
    """(text, fault): the traceback text of a result call's `from_exception` (None for None); fault as in _text."""
    if error is None:
        return None, None
    if not isinstance(error, BaseException):
        return None, "the from_exception of its result call is no exception: %s" % type(error).__name__
    try:
        return format_filter_exception(type(error), error, error.__traceback__), None
    except PASSING:
        raise
    except BaseException as failure:
        return None, "the from_exception of its result call cannot be read: %s" % described(failure)


class SectionError(ResultSignal):
    """An error of the section `uid` that the engine finds itself (its body was not run, a goto names nothing
    ahead), or that code run in a section or while a test case is made reports in one line (a datafile that
    cannot be loaded; `uid` None: the engine names the section or test case that raised it): that section or
    test case is errored, with the line `str(self)`."""

    def __init__(self, uid, reason):
        super().__init__(Errored, reason)
        self.uid = uid

    def __str__(self):
        return "%s: errored: %s" % (self.uid, self.reason)

    def __reduce__(self):  # made again from its own arguments (a worker of pcall hands it back pickled)
        return type(self), (self.uid, self.reason)


class StepSignal(ResultSignal):
    """A result call of a step (`step.failed(...)`): ends that step with `result`; raised by a failing step that
    does not continue as it ends (`Step.ending`), it ends the step or section around it.  It travels without its
    step: the caller's step that a worker's call was made on takes it back (Step.take_handed_back), and a step that
    the worker opened comes back with its own (Steps.take_back)."""

    step = None  # the step of a signal remade from its pickle, until its step takes it back

    def __init__(self, step, result, reason=None, from_exception=None):
        super().__init__(result, reason, from_exception)
        self.step = step

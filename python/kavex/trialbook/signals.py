"""The engine's internal signals: what result calls raise to end a section or a step; and what else ends one."""

from kavex.cli import output
from kavex.trialbook.results import Errored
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


def goto_names(goto):
    """The names a result call's `goto` gives, as a list: a text is one name."""
    if goto is None:
        return []
    if isinstance(goto, str):
        return [goto]
    try:
        return list(goto)
    except TypeError:
        return [goto]  # no collection: the engine refuses it as a name


class ResultSignal(TrialbookInternalSignals):
    """A result call of a test case (`self.failed(...)`): ends the section with `result`."""

    def __init__(self, result, reason=None, from_exception=None, goto=None):
        super().__init__(reason)
        self.result = result
        self.reason = reason
        self.goto = goto_names(goto)
        self.from_exception = from_exception

    def __str__(self):
        return "%s: %s" % (self.result, self.reason) if self.reason is not None else str(self.result)


class SectionError(ResultSignal):
    """An error of the section `uid` that the engine finds itself (its body was not run, a goto names nothing
    ahead): the section is errored, with the line `str(self)`."""

    def __init__(self, uid, reason):
        super().__init__(Errored, reason)
        self.uid = uid

    def __str__(self):
        return "%s: errored: %s" % (self.uid, self.reason)

    def __reduce__(self):  # made again from its own arguments (a worker of pcall hands it back pickled)
        return type(self), (self.uid, self.reason)


class StepSignal(ResultSignal):
    """A result call of a step (`step.failed(...)`): ends that step with `result`."""

    def __init__(self, step, result, reason=None, from_exception=None):
        super().__init__(result, reason, from_exception)
        self.step = step

"""Steps: named parts of a section, opened with `steps.start(...)` as context managers.

A step ends with the result of a result call on it (`step.failed(reason)`), with errored when an exception
leaves it (any BaseException: SystemExit, GeneratorExit, asyncio.CancelledError included), with aborted when
Ctrl-C or SIGTERM does or standard output cannot be written (which go on to end the run), and otherwise with the
roll-up of its own sub-steps.  A step's result call is recorded as it is made (`result_calls`): a step is never better
than a result call made on it, even one whose signal the code in the step handled itself (or a worker of the
parallel call made on its copy of the step: it is handed back).  Its reason and the traceback of its
`from_exception` are those of its decisive call, the first one that gave its result; a call whose arguments cannot be
read errs the step.  A failing step opened with `continue_` false ends the section; with `continue_` true the section
goes on after it.

A step takes as its own only the signals of its own result calls and those of its sub-steps that ended it; any other
signal that reaches it (a result call of the section, or of a step around it) ends it with that signal's result and
goes on out.  A result call on a step that is not open (it has ended, or was never entered) is an error of the code
that made it: of the innermost step open in the section (or of the section, when none is), in one line that names the
call and the step; the step it was made on keeps the result it ended with.

A step opened in a call of the parallel call, on a copy of a step or of the `steps` of the caller that are open,
travels back with the call's outcome (`Steps.travelling`) and is recorded on the caller's (`Steps.take_back`) as if
opened there, in call order: numbered where it then stands, with its sub-steps, its result and its reason.
"""

import logging
from collections import namedtuple

from kavex.trialbook import sections
from kavex.trialbook.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped, rollup
from kavex.trialbook.signals import (PASSING, ResultSignal, StepSignal, TrialbookInternalSignals,
                                     not_an_exception_line)
from kavex.trialbook.utils import format_filter_exception

log = logging.getLogger("kavex.trialbook")

# The states of a step: made by `start` and not entered yet, open (entered), ended (left).
NEW, OPEN, ENDED = "new", "open", "ended"


def _error_reason(error):
    """How a step's report names the exception `error` that ended it."""
    if not isinstance(error, Exception):
        return "%r: %s" % (error, not_an_exception_line(error, "step"))
    return "%s: %s" % (type(error).__name__, error)


def _description_text(description):
    """The description of a step as the text it is logged with; its type's name where it has none."""
    try:
        return "%s" % (description,)
    except PASSING:
        raise
    except BaseException:
        return "a description of the type %s" % type(description).__name__


class Steps:
    """The steps of a section (or the sub-steps of a step)."""

    def __init__(self, prefix=""):
        self.prefix = prefix
        self.details = []

    @property
    def result(self):
        return self.with_result()

    def with_result(self, *results):
        """The roll-up of the steps' results and `results` (no step and no result: passed)."""
        return rollup([step.result for step in self.details] + list(results))

    def start(self, description, continue_=False):
        index = "%s%d" % (self.prefix, len(self.details) + 1)
        step = Step(description, index, continue_)
        self.details.append(step)
        return step

    @property
    def opened_steps(self):
        """Where the steps opened on them go: here."""
        return self

    def travelling(self, since):
        """The steps from the place `since` on, with their sub-steps, as they travel back from a call of the
        parallel call (Travelled): each step before its sub-steps.  Walked without recursion, however deep the
        steps go."""
        travelled = []
        pending = [(None, step) for step in reversed(self.details[since:])]
        while pending:
            parent, step = pending.pop()
            travelled.append(Travelled(parent, _description_text(step.description), step.index, step.continue_,
                                       step.result, step.shown_reason, list(step.result_calls), step.ending))
            place = len(travelled) - 1
            pending.extend((place, sub) for sub in reversed(step.steps.details))
        return travelled

    def take_back(self, travelled):
        """Record the steps `travelled` (`travelling`), which a call of the parallel call opened on its copy of
        these steps, as if opened here: each numbered where it now stands, its sub-steps under it.  A step whose
        number is not the one it was logged with in the call is logged once more, with the number it has here."""
        made = []
        for item in travelled:
            into = self if item.parent is None else made[item.parent].steps
            step = into.start(item.description, item.continue_)
            step.state, step.result, step.reason, step.shown_reason = ENDED, item.result, item.reason, item.reason
            step.result_calls = list(item.result_calls)
            for call in step.result_calls + ([item.ending] if item.ending is not None else []):
                call.step = step
            step.ending = item.ending
            made.append(step)
            if item.parent is None and step.index != item.index:
                log.info("STEP %s: %s: %s (opened in a parallel call, which logged it as step %s)", step.index,
                         step.description, step.result, item.index)


# A step on its way back from a call of the parallel call (Steps.take_back): `parent`, the place in the list of its
# step (None: a step of the steps it was opened on); its description as a text; its index where it was opened; its
# `result` and `reason` (a text, None for none); the signals of its `result_calls`; and the signal it ended with
# (`ending`, None: none), which the call may have raised.
Travelled = namedtuple("Travelled", "parent description index continue_ result reason result_calls ending")


class _NotOpen:
    """The reason of the error that a result call `call` on the step `step`, which is not open, makes: a text made
    once the record that it errs has ended, as the engine reads a result call's arguments."""

    def __init__(self, call, step):
        self.call, self.step, self.state = call, step, step.state

    def __str__(self):
        reading = self.call.read()
        said = str(self.call.result)
        if reading.reason is not None:
            said += ": " + reading.reason
        if reading.fault is not None:
            said += "; " + reading.fault
        when = "after it ended" if self.state == ENDED else "before it was opened"
        return ("a result call on step %s (%s) %s (%s): a step takes result calls only while it is open"
                % (self.step.index, _description_text(self.step.description), when, said))

    def __reduce__(self):  # it travels as its text (a worker of pcall hands it back pickled)
        return str, (str(self),)


class Step:
    def __init__(self, description, index, continue_):
        self.description = description
        self.index = index
        self.continue_ = continue_
        self.state = NEW
        self.result = Passed
        self.reason = None
        self.shown_reason = None  # the reason as its report shows it, a text
        self.exception = None  # what a result call gave as `from_exception`
        self.steps = Steps(prefix=index + ".")
        self.result_calls = []  # the signals of the result calls made on this step, in the order made
        self.ending = None  # the signal it ended its section with (it failed, and does not continue)

    def start(self, description, continue_=False):
        """Open a sub-step."""
        return self.steps.start(description, continue_=continue_)

    @property
    def opened_steps(self):
        """Where the steps opened on it go: its sub-steps."""
        return self.steps

    def __enter__(self):
        log.info("STEP %s: %s", self.index, self.description)
        self.state = OPEN
        sections.opened(self)
        return self

    def __exit__(self, exc_type, exc, tb):
        sections.closed(self)
        self.state = ENDED
        calls = list(self.result_calls)
        own = [call.result for call in calls]
        shown = None  # (reason, traceback) as the report shows them
        if calls:  # the reason of the first call that gave the worst result
            decisive = next(call for call in calls if call.result is rollup(own))
            self.reason, self.exception = decisive.reason, decisive.from_exception
            reading = decisive.read()
            shown = (reading.reason, reading.traceback)
        fault = next((call.read().fault for call in calls if call.read().fault is not None), None)
        if fault is not None:  # an argument of a result call cannot be read: an error of the step
            own.append(Errored)
            shown = (fault, None)
        if exc is None or self._owns(exc):
            # Its own result calls, or a failing sub-step that did not continue.
            self.result = self.steps.with_result(*own)
        elif isinstance(exc, ResultSignal):
            # A result call of the section, or of a step around it, ends the step and goes on out.
            self.result = self.steps.with_result(*own, exc.result)
            if not calls:
                self.reason = exc.reason
                shown = (exc.read().reason, None)
            self._report(shown)
            return False
        elif isinstance(exc, TrialbookInternalSignals):
            return False
        elif isinstance(exc, PASSING):  # the run is interrupted: the step and its section are aborted
            self.result = Aborted
            self._report(shown)
            return False
        else:
            self.result, self.reason = self.steps.with_result(*own, Errored), _error_reason(exc)
            shown = (self.reason, None)
            log.error(format_filter_exception(exc_type, exc, tb))
        self._report(shown)
        if self.result.failing and not self.continue_:
            self.ending = StepSignal(self, self.result, "step %s %s" % (self.index, self.result))
            raise self.ending from None
        return True

    def _owns(self, signal):
        """Whether `signal` is its own: one of its result calls, or the signal of one of its sub-steps that ended
        it; never another step's."""
        if not isinstance(signal, StepSignal):
            return False
        return signal.step is self or any(signal.step is step for step in self.steps.details)

    def _report(self, shown):
        """Log how the step ended, with `shown`: (reason, traceback text), None for neither."""
        reason, traceback = shown or (None, None)
        self.shown_reason = reason
        text = "STEP %s: %s: %s" % (self.index, self.description, self.result)
        (log.error if self.result.failing else log.info)(text if reason is None else "%s (%s)" % (text, reason))
        if traceback is not None:
            log.error("%s", traceback)

    def take_handed_back(self, call):
        """Record the result call `call` (its signal), which a worker of the parallel call made on its copy of
        this step, as if made here."""
        call.step = self
        self.result_calls.append(call)

    def end_in_error(self, reason):
        """End the step, which is open, as errored, with `reason`: a result call made in it that cannot count
        where it was made."""
        error = StepSignal(self, Errored, reason)
        self.result_calls.append(error)
        raise error

    def _call(self, result, reason, from_exception):
        signal = StepSignal(self, result, reason, from_exception)
        if self.state != OPEN:
            where = sections.innermost_open()
            if where is not None:
                where.end_in_error(_NotOpen(signal, self))
        self.result_calls.append(signal)
        raise signal

    def passed(self, reason=None, from_exception=None):
        self._call(Passed, reason, from_exception)

    def failed(self, reason=None, from_exception=None):
        self._call(Failed, reason, from_exception)

    def errored(self, reason=None, from_exception=None):
        self._call(Errored, reason, from_exception)

    def skipped(self, reason=None, from_exception=None):
        self._call(Skipped, reason, from_exception)

    def passx(self, reason=None, from_exception=None):
        self._call(Passx, reason, from_exception)

    def blocked(self, reason=None, from_exception=None):
        self._call(Blocked, reason, from_exception)

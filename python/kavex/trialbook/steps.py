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
"""

import logging

from kavex.trialbook import sections
from kavex.trialbook.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped, rollup
from kavex.trialbook.signals import (PASSING, ResultSignal, StepSignal, TrialbookInternalSignals,
                                     not_an_exception_line)
from kavex.trialbook.utils import format_filter_exception

log = logging.getLogger("kavex.trialbook")


def _error_reason(error):
    """How a step's report names the exception `error` that ended it."""
    if not isinstance(error, Exception):
        return "%r: %s" % (error, not_an_exception_line(error, "step"))
    return "%s: %s" % (type(error).__name__, error)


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


class Step:
    def __init__(self, description, index, continue_):
        self.description = description
        self.index = index
        self.continue_ = continue_
        self.result = Passed
        self.reason = None
        self.exception = None  # what a result call gave as `from_exception`
        self.steps = Steps(prefix=index + ".")
        self.result_calls = []  # the signals of the result calls made on this step, in the order made

    def start(self, description, continue_=False):
        """Open a sub-step."""
        return self.steps.start(description, continue_=continue_)

    def __enter__(self):
        log.info("STEP %s: %s", self.index, self.description)
        sections.opened(self)
        return self

    def __exit__(self, exc_type, exc, tb):
        sections.closed(self)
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
        if exc is None or isinstance(exc, StepSignal):
            # Its own result calls, or a failing sub-step that did not continue.
            self.result = self.steps.with_result(*own)
        elif isinstance(exc, ResultSignal):
            # A result call of the section ends the step and the section.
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
            raise StepSignal(self, self.result, "step %s %s" % (self.index, self.result)) from None
        return True

    def _report(self, shown):
        """Log how the step ended, with `shown`: (reason, traceback text), None for neither."""
        reason, traceback = shown or (None, None)
        text = "STEP %s: %s: %s" % (self.index, self.description, self.result)
        (log.error if self.result.failing else log.info)(text if reason is None else "%s (%s)" % (text, reason))
        if traceback is not None:
            log.error("%s", traceback)

    def take_handed_back(self, call):
        """Record the result call `call` (its signal), which a worker of the parallel call made on its copy of
        this step, as if made here."""
        call.step = self
        self.result_calls.append(call)

    def _call(self, result, reason, from_exception):
        signal = StepSignal(self, result, reason, from_exception)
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

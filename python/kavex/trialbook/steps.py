"""Steps: named parts of a section, opened with `steps.start(...)` as context managers.

A step ends with the result of a result call on it (`step.failed(reason)`), with errored when an exception
leaves it (any BaseException: SystemExit, GeneratorExit, asyncio.CancelledError included), with aborted when
Ctrl-C or SIGTERM does or standard output cannot be written (which go on to end the run), and otherwise with the
roll-up of its own sub-steps.  A failing step opened with `continue_` false ends the section; with `continue_` true the
section goes on after it.
"""

import logging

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

    def start(self, description, continue_=False):
        """Open a sub-step."""
        return self.steps.start(description, continue_=continue_)

    def __enter__(self):
        log.info("STEP %s: %s", self.index, self.description)
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is None:
            self.result = self.steps.result
        elif isinstance(exc, StepSignal):
            # A result call on this step, or a failing sub-step that did not continue.
            own = exc.step is self
            self.result = self.steps.with_result(exc.result) if own else self.steps.result
            self.reason = exc.reason if own else None
            self.exception = exc.from_exception if own else None
        elif isinstance(exc, ResultSignal):
            # A result call of the section ends the step and the section.
            self.result, self.reason = self.steps.with_result(exc.result), exc.reason
            self._report()
            return False
        elif isinstance(exc, TrialbookInternalSignals):
            return False
        elif isinstance(exc, PASSING):  # the run is interrupted: the step and its section are aborted
            self.result = Aborted
            self._report()
            return False
        else:
            self.result, self.reason = Errored, _error_reason(exc)
            log.error(format_filter_exception(exc_type, exc, tb))
        self._report()
        if self.result.failing and not self.continue_:
            raise StepSignal(self, self.result, "step %s %s" % (self.index, self.result)) from None
        return True

    def _report(self):
        text = "STEP %s: %s: %s" % (self.index, self.description, self.result)
        (log.error if self.result.failing else log.info)(text if self.reason is None else
                                                          "%s (%s)" % (text, self.reason))
        if self.exception is not None:
            error = self.exception
            log.error(format_filter_exception(type(error), error, error.__traceback__))

    def passed(self, reason=None, from_exception=None):
        raise StepSignal(self, Passed, reason, from_exception)

    def failed(self, reason=None, from_exception=None):
        raise StepSignal(self, Failed, reason, from_exception)

    def errored(self, reason=None, from_exception=None):
        raise StepSignal(self, Errored, reason, from_exception)

    def skipped(self, reason=None, from_exception=None):
        raise StepSignal(self, Skipped, reason, from_exception)

    def passx(self, reason=None, from_exception=None):
        raise StepSignal(self, Passx, reason, from_exception)

    def blocked(self, reason=None, from_exception=None):
        raise StepSignal(self, Blocked, reason, from_exception)

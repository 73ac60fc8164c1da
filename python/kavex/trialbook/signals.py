"""The engine's internal signals: what result calls raise to end a section or a step; and what else ends one."""

from kavex.utils import termination

# What ends a run: Ctrl-C and SIGTERM (kavex.utils.termination).
ENDINGS = (KeyboardInterrupt, termination.Terminated)
# What a section, container or step may raise that is its own error: every ordinary error, and SystemExit (a
# library that a test calls may exit), which must not end the whole run.
SECTION_ERRORS = (Exception, SystemExit)


class TrialbookInternalSignals(Exception):
    """Base class of the signals the engine raises for its own control flow."""


class ResultSignal(TrialbookInternalSignals):
    """A result call of a test case (`self.failed(...)`): ends the section with `result`."""

    def __init__(self, result, reason=None, from_exception=None, goto=None):
        super().__init__(reason)
        self.result = result
        self.reason = reason
        self.goto = list(goto) if goto else []
        self.from_exception = from_exception

    def __str__(self):
        return "%s: %s" % (self.result, self.reason) if self.reason is not None else str(self.result)


class StepSignal(ResultSignal):
    """A result call of a step (`step.failed(...)`): ends that step with `result`."""

    def __init__(self, step, result, reason=None, from_exception=None):
        super().__init__(result, reason, from_exception)
        self.step = step

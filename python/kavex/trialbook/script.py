"""The test script: runs the common setup, the test cases and the common cleanup of a script module."""

import contextlib
import logging
import sys

from kavex.trialbook.results import Aborted, Blocked, Errored, Skipped, rollup
from kavex.trialbook.sections import CommonCleanup, CommonSetup, Parameters, TestContainer, Testcase
from kavex.trialbook.signals import (ENDINGS, OUTPUT_SIGNALS, ResultSignal, TrialbookInternalSignals,
                                     not_an_exception_line)
from kavex.trialbook.steps import Steps
from kavex.trialbook.utils import format_filter_exception
from kavex.utils import termination

log = logging.getLogger("kavex.trialbook")


def ending_name(ending):
    """How the log names the ending `ending`."""
    return "terminated (SIGTERM)" if isinstance(ending, termination.Terminated) else "interrupted (Ctrl-C)"


def _is_test(section):
    """Whether `section`, of a test case, is one of its tests: any section but its setup and cleanup sections
    (marked @test, or @subsection as in the common setup)."""
    return section.kind not in ("setup", "cleanup")


def _place(cls):
    """How the log names the kind of the container class `cls`."""
    for kind, name in ((Testcase, "test case"), (CommonSetup, "common setup"), (CommonCleanup, "common cleanup")):
        if issubclass(cls, kind):
            return name
    return "container"


class TestScript:
    """A running test script: `module` is the script's module, `parameters` the script parameters.

    `results` lists (uid, result) for every section and container run, in run order; `result` is the script's
    own once it has run.  A result call with `goto` skips every section and container up to the first one whose
    uid it names.  Before each container and section, an interruption or termination whose exception a section
    lost on the way (a bare `except:`) is raised (kavex.utils.termination).

    Whatever a section raises is its error (SystemExit, GeneratorExit, asyncio.CancelledError, any other
    BaseException too), except Ctrl-C, SIGTERM and standard output that cannot be written; so is what a
    container raises while it is built or lists its sections.  The run goes on.

    A test case whose setup section does not pass (failed, errored, blocked) runs none of its test sections:
    each is blocked (skipped, when the setup was), and its cleanup section still runs.  A test case with no test
    section is errored, and a script that ran no test section is errored, unless something failed already: a
    run that ran nothing never passes.

    The first Ctrl-C or SIGTERM (`interruption`) ends the running section as aborted; the remaining sections
    of the setup and test cases are not run, and the common cleanup runs whole, after which `run` raises that
    interruption again.  A further one during the cleanup ends the run at once (in the program, its handler
    ends the process), and so does the record of one whose exception the cleanup swallowed, at the next check.
    """

    def __init__(self, module, parameters=None):
        self.module = module
        self.uid = module.__name__
        self.parameters = Parameters(parameters)
        self.results = []
        self.result = None
        self.goto = []
        self.interruption = None
        self.tests_run = 0  # test sections of test cases run, or held back after their setup
        self._acting = None

    def containers(self):
        """The container classes the module defines: common setup first, test cases, common cleanup last."""
        own = [value for value in vars(self.module).values()
               if isinstance(value, type) and issubclass(value, TestContainer)
               and value.__module__ == self.module.__name__]
        setups = [cls for cls in own if issubclass(cls, CommonSetup)]
        cleanups = [cls for cls in own if issubclass(cls, CommonCleanup)]
        cases = [cls for cls in own if issubclass(cls, Testcase)]
        return setups + cases + cleanups

    def run(self):
        # While the run acts on an interruption, the record does not raise that one again: the block is
        # entered once, as the first one arrives, so that one that arrives later is still a further one.
        with contextlib.ExitStack() as self._acting:
            for cls in self.containers():
                uid = getattr(cls, "default_uid", None) or cls.__name__
                cleanup = issubclass(cls, CommonCleanup)
                if self.interruption is None:
                    try:
                        termination.raise_if_requested()
                    except ENDINGS as ending:
                        self._interrupted(ending, uid)
                if self.interruption is not None and not cleanup:
                    log.info("%s: not run: %s", uid, ending_name(self.interruption))
                    continue
                if self.goto and uid not in self.goto:
                    log.info("%s: not run, going on with %s", uid, ", ".join(self.goto))
                    continue
                self.goto = []
                self._run_container(cls, cleanup)
        if self.interruption is not None:
            raise self.interruption
        self.result = rollup(result for _, result in self.results)
        if not self.result.failing and not self.tests_run:
            log.error("%s: errored: nothing was run: no test case ran a test section", self.uid)
            self.result = Errored
        return self.result

    def _interrupted(self, ending, where):
        """Act on the interruption `ending`, which arrived in `where` (a section or container uid): the first
        one goes on to the cleanup; a further one ends the run now."""
        if self.interruption is not None:
            log.error("%s: %s again: the run ends now", where, ending_name(ending))
            raise ending
        self.interruption = ending
        self._acting.enter_context(termination.acting_on_ending())
        log.error("%s: %s: the remaining sections are not run; the common cleanup runs", where, ending_name(ending))

    def _run_container(self, cls, cleanup):
        results = []
        uid = getattr(cls, "default_uid", None) or cls.__name__
        sections = iter(())
        testcase = issubclass(cls, Testcase)
        listed = False  # the sections were listed before the first ran (the engine's own listing)
        while True:
            try:
                container = cls(parent=self)
                uid = container.uid
                sections = iter(container)
                if testcase and type(container).__iter__ is TestContainer.__iter__:
                    sections, listed = self._tests_listed(container, list(sections)), True
                    if sections is None:
                        results.append(Errored)
                break
            except ENDINGS as ending:  # nothing of the container ran: a cleanup is made again
                self._interrupted(ending, uid)
                if not cleanup:
                    return None
            except OUTPUT_SIGNALS:
                raise
            except BaseException:
                self._log_error(uid, _place(cls))
                results.append(Errored)
                break
        not_passed = []  # (section, result) of each setup section of the test case that did not pass
        tests_seen, exhausted = False, False
        while sections is not None and (self.interruption is None or cleanup):  # after an interruption, only
            where = uid                                                         # the cleanup goes on
            try:
                section = next(sections, None)
                if section is None:
                    exhausted = True
                    break
                tests_seen = tests_seen or (testcase and _is_test(section))
                if self.goto:
                    if uid not in self.goto and section.uid not in self.goto:
                        continue
                    self.goto = []  # going on in this container, or with the section named
                termination.raise_if_requested()
                where = section.uid
                results.append(self._run_case_section(section, not_passed) if testcase else
                               self._run_section(section))
            except ENDINGS as ending:
                self._interrupted(ending, where)
                results.append(Aborted)
            except OUTPUT_SIGNALS:
                raise
            except BaseException:
                self._log_error(uid, _place(cls))
                results.append(Errored)
                break
        if testcase and exhausted and not listed and not tests_seen:
            # A test case that lists its own sections is known to have no test section once it has run them.
            log.error("%s: errored: it has no test section: none of its sections is marked @trialbook.test", uid)
            results.append(Errored)
        result = rollup(results)
        self.results.append((uid, result))
        log.info("%s: %s", uid, result)
        return result

    def _tests_listed(self, container, sections):
        """An iterator over `sections`, the sections of the test case `container`; None, with the line that says
        why, when none of them is a test section: the test case runs none of them."""
        if any(_is_test(section) for section in sections):
            return iter(sections)
        log.error("%s: errored: no method is marked as a test (@trialbook.test): none of its sections is run",
                  container.uid)
        return None

    def _run_case_section(self, section, not_passed):
        """Run `section` of a test case, unless it is a test section after its own setup section did not pass
        (`not_passed`: (section, result) of each such setup so far): it is then blocked, or skipped after a
        skipped setup."""
        if not _is_test(section):
            result = self._run_section(section)
            if section.kind == "setup" and (result.failing or result is Skipped):
                not_passed.append((section, result))
            return result
        self.tests_run += 1
        for setup, result in not_passed:
            if setup.parent is section.parent:
                log.info("%s: not run: the test case's setup section '%s' ended %s", section.uid, setup.uid, result)
                held = Skipped if result is Skipped else Blocked
                self._record(section, held)
                return held
        return self._run_section(section)

    @staticmethod
    def _log_error(uid, place):
        """Log the exception being handled, which ended the `place` `uid`: its traceback, and for one that is no
        Exception a line that says it is an error of that place."""
        error = sys.exc_info()[1]
        log.error(format_filter_exception(type(error), error, error.__traceback__))
        if not isinstance(error, Exception):
            log.error("%s: errored: %r: %s", uid, error, not_an_exception_line(error, place))

    def _run_section(self, section):
        steps = Steps()
        section.parameters.internal["steps"] = steps
        try:
            section()
            result = steps.result
        except ResultSignal as signal:
            result = steps.with_result(signal.result)
            if signal.reason is not None:
                log.info("%s: %s", section.uid, signal.reason)
            cause = signal.from_exception
            if cause is not None:
                log.error(format_filter_exception(type(cause), cause, cause.__traceback__))
            self.goto = list(getattr(signal, "goto", None) or [])
        except TrialbookInternalSignals:
            result = steps.result
        except ENDINGS:
            self._record(section, Aborted)
            raise
        except OUTPUT_SIGNALS:
            raise
        except BaseException:
            self._log_error(section.uid, "section")
            result = Errored
        self._record(section, result)
        return result

    def _record(self, section, result):
        section.result = result
        self.results.append((section.uid, result))
        log.info("%s: %s", section.uid, result)


def run(module, **parameters):
    """Run the test script `module` with the script parameters given; returns the `TestScript`."""
    script = TestScript(module, parameters)
    script.run()
    return script

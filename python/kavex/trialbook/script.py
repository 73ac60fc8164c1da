"""The test script: runs the common setup, the test cases and the common cleanup of a script module."""

import contextlib
import logging
import sys

from kavex.trialbook.results import Aborted, Blocked, Errored, Skipped, rollup
from kavex.trialbook.sections import CommonCleanup, CommonSetup, Parameters, TestContainer, Testcase
from kavex.trialbook.signals import (ENDINGS, PASSING, ResultSignal, TrialbookInternalSignals, ending_name,
                                     not_an_exception_line, recorded_ending)
from kavex.trialbook.steps import Steps
from kavex.trialbook.utils import format_filter_exception
from kavex.utils import termination

log = logging.getLogger("kavex.trialbook")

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
    uid it names.

    Whatever a section raises is its error (SystemExit, GeneratorExit, asyncio.CancelledError, any other
    BaseException too), except Ctrl-C, SIGTERM and standard output that cannot be written (signals.PASSING); so
    is what a container raises while it is built or lists its sections.  The run goes on.

    A test case whose setup section does not pass (failed, errored, blocked) runs none of its test sections:
    each is blocked (skipped, when the setup was), and its cleanup section still runs.  A test case with no test
    section is errored, and a script that ran no test section is errored, unless something failed already: a
    run that ran nothing never passes.

    The first Ctrl-C or SIGTERM, or standard output that cannot be written (`interruption`), ends the run: the
    engine's own bookkeeping runs with the signals deferred (kavex.utils.termination.endings_deferred), so a
    signal raises only in the code it runs for the script (building a container, listing and running its
    sections), and is acted on where it raised or at the engine's next point (before each container and
    section, and once the last one has run).  Where it raised, that section (or container) is aborted; the
    sections and containers left out are logged "not run", and the common cleanup runs whole, after which
    `run` raises that interruption again.  When it came once every section had run, the results stand: `result`
    is set, the log says that the interruption came after the script's last section, and `run` raises it all the
    same.  A further signal during the cleanup ends the run at once (in the program, its handler ends the
    process), and so does the record of one whose exception the cleanup swallowed, at the next check; standard
    output that fails during the cleanup only aborts the section that met it (what is written is dropped).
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
        with termination.endings_deferred():
            with contextlib.ExitStack() as self._acting:
                for cls in self.containers():
                    uid = getattr(cls, "default_uid", None) or cls.__name__
                    cleanup = issubclass(cls, CommonCleanup)
                    self._act_on_recorded(uid, cleanup, whole=True)
                    if self.interruption is not None and not cleanup:
                        log.info("%s: not run: %s", uid, ending_name(self.interruption))
                        continue
                    if self.goto and uid not in self.goto:
                        log.info("%s: not run, going on with %s", uid, ", ".join(self.goto))
                        continue
                    self.goto = []
                    self._run_container(cls, cleanup)
                late = recorded_ending() if self.interruption is None else None
            if self.interruption is None or late is not None:
                self._roll_up()
            if late is not None:
                self.interruption = late
                log.error("%s: %s after its last section: its results stand", self.uid, ending_name(late))
            if self.interruption is not None:
                raise self.interruption
        return self.result

    def _roll_up(self):
        self.result = rollup(result for _, result in self.results)
        if not self.result.failing and not self.tests_run:
            log.error("%s: errored: nothing was run: no test case ran a test section", self.uid)
            self.result = Errored

    def _act_on_recorded(self, where, cleanup, whole=False):
        """Act on an ending recorded since the last check (a signal deferred, or whose exception was lost on the
        way; standard output that failed) before the section or container `where` starts; returns whether there
        was one."""
        ending = recorded_ending(signals_only=self.interruption is not None)
        if ending is None:
            return False
        self._interrupted(ending, where, cleanup, started=False, whole=whole)
        return True

    def _interrupted(self, ending, where, cleanup, started=True, whole=False):
        """Act on the ending `ending`, which arrived in `where` (a section or container uid; before it started,
        unless `started`), in the common cleanup when `cleanup` (as a whole: before any of its sections, when
        `whole`): the first one goes on to the cleanup; a further signal ends the run now; standard output that
        fails once the run is ending only cuts its section short."""
        if self.interruption is not None:
            if not isinstance(ending, ENDINGS):
                log.error("%s: %s: what is written is dropped", where, ending_name(ending))
                return
            log.error("%s: %s again%s: the run ends now", where, ending_name(ending),
                      "" if started else " before it started")
            raise ending
        self.interruption = ending
        self._acting.enter_context(termination.acting_on_ending())
        if not cleanup:
            goes_on = "the remaining sections are not run; the common cleanup runs"
        else:
            goes_on = "the common cleanup runs" if whole else "the rest of the common cleanup runs"
        log.error("%s: %s%s: %s", where, ending_name(ending), "" if started else " before it started", goes_on)

    def _run_container(self, cls, cleanup):
        testcase = issubclass(cls, Testcase)
        uid, sections, listed, results = self._build(cls, cleanup)
        if sections is None and results is None:  # interrupted as it was built
            return self._record_container(uid, Aborted)
        exhausted, tests_seen = self._run_sections(cls, uid, sections, cleanup, results)
        if testcase and exhausted and not listed and not tests_seen:
            # A test case that lists its own sections is known to have no test section once it has run them.
            log.error("%s: errored: it has no test section: none of its sections is marked @trialbook.test", uid)
            results.append(Errored)
        return self._record_container(uid, rollup(results))

    def _build(self, cls, cleanup):
        """(uid, sections, listed, results): the container of the class `cls` built and its sections listed, in
        the code that a signal may cut short; `listed` when the engine listed them (then the test case's test
        sections are known before any runs), and the results of building it (an error); sections None when none
        is run, and results None too when an interruption cut the building short (the common cleanup is built
        again)."""
        uid = getattr(cls, "default_uid", None) or cls.__name__
        testcase = issubclass(cls, Testcase)
        while True:
            try:
                with termination.endings_raised():
                    container = cls(parent=self)
                    uid = container.uid
                    sections = iter(container)
                    listed = testcase and type(container).__iter__ is TestContainer.__iter__
                    if listed:
                        sections = list(sections)
            except PASSING as ending:  # nothing of the container ran: a cleanup is made again
                self._interrupted(ending, uid, cleanup, whole=True)
                if not cleanup:
                    return uid, None, False, None
                continue
            except BaseException:
                self._log_error(uid, _place(cls))
                return uid, None, False, [Errored]
            if listed:
                sections = self._tests_listed(container, sections)
            return uid, sections, listed, [] if sections is not None else [Errored]

    def _run_sections(self, cls, uid, sections, cleanup, results):
        """Run the `sections` of the container `uid` of the class `cls` (None: none), adding their results to
        `results`; after an interruption only those of the common cleanup, the others being logged not run.
        Returns (exhausted, tests_seen): whether every section was taken, and whether one was a test section."""
        testcase = issubclass(cls, Testcase)
        not_passed = []  # (section, result) of each setup section of the test case that did not pass
        tests_seen, exhausted = False, False
        left_out = None  # the section taken from the container and not run, after an interruption
        while sections is not None and (self.interruption is None or cleanup):  # after an interruption, only
            try:                                                                # the cleanup goes on
                with termination.endings_raised(recorded=False):  # acted on below, naming the section
                    section = next(sections, None)
            except PASSING as ending:
                self._interrupted(ending, uid, cleanup)
                results.append(Aborted)
                continue
            except BaseException:
                self._log_error(uid, _place(cls))
                results.append(Errored)
                break
            if section is None:
                exhausted = True
                break
            tests_seen = tests_seen or (testcase and _is_test(section))
            if self.goto:
                if uid not in self.goto and section.uid not in self.goto:
                    continue
                self.goto = []  # going on in this container, or with the section named
            if self._act_on_recorded(section.uid, cleanup) and not cleanup:
                left_out = section
                results.append(Aborted)
                break
            try:
                results.append(self._run_case_section(section, not_passed) if testcase else
                               self._run_section(section))
            except PASSING as ending:
                self._interrupted(ending, section.uid, cleanup)
                results.append(Aborted)
        if self.interruption is not None and not cleanup and sections is not None and not exhausted:
            self._log_left_out(uid, left_out, sections)
        return exhausted, tests_seen

    def _record_container(self, uid, result):
        self.results.append((uid, result))
        log.info("%s: %s", uid, result)
        return result

    def _log_left_out(self, uid, section, sections):
        """Log as not run `section` (when not None) and the sections left in `sections`, of the container `uid`,
        which an interruption left out.  Listing them runs the container's own listing, if it has one, as running
        them would have; what it raises ends the list."""
        name = ending_name(self.interruption)
        try:
            while True:
                if section is not None:
                    log.info("%s: not run: %s", section.uid, name)
                with termination.endings_raised():
                    section = next(sections, None)
                if section is None:
                    return
        except PASSING as ending:
            self._interrupted(ending, uid, cleanup=False)
        except BaseException:
            return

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
            with termination.endings_raised():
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
        except PASSING:
            self._record(section, Aborted)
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

"""The test script: runs the common setup, the test cases and the common cleanup of a script module."""

import contextlib
import logging
import sys

from kavex.trialbook.results import Aborted, Blocked, Errored, Skipped, rollup
from kavex.trialbook.sections import (CommonCleanup, CommonSetup, Parameters, TestContainer, Testcase,
                                      container_uid)
from kavex.trialbook.signals import (ENDINGS, PASSING, ResultSignal, SectionError, TrialbookInternalSignals,
                                     ending_name, not_an_exception_line, recorded_ending)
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

    `results` lists (uid, result) for every section and container run, in run order (a container after its
    sections; `container_rows` holds the places of the containers' own); `result` is the script's own once it has
    run.  A test case's uid is its class attribute `uid` (a text), else its class's name.  A section's result is the worst of its steps' and of the result calls made in it (each
    recorded as it is made, Section.result_calls), errored when it raised.

    A result call with `goto` skips every section and container up to the first one whose uid it names: a later
    section of the same container, or a later container (a text is one name); naming its own container, it
    goes on there with the next section.  The section's first result call
    gives it.  Each name is checked against what is still ahead in the run: one that is not there (a misspelling,
    a test case that has run) is an error of the section that gave it, and the run goes on as after any other
    error.  In a container that lists its own sections, which may be made as they run, a name that is no
    container ahead is checked once its sections have all come.  A goto out of a test case runs its cleanup
    sections first; the sections it skips are logged "not run".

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
        self.container_rows = set()  # the places in `results` of the containers' own results
        self.result = None
        self.goto = []
        self.interruption = None
        self.tests_run = 0  # test sections of test cases run, or held back after their setup
        self._acting = None
        self._containers_ahead = []  # the uids of the containers after the running one
        self._container = None  # the uid of the running container
        self._goto_from = None  # (section, its index in results): the section that gave the pending goto
        self._goto_unseen = []  # names of the pending goto that only a section not listed yet can have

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
                containers = self.containers()
                uids = [container_uid(cls) for cls in containers]
                for index, cls in enumerate(containers):
                    uid = uids[index]
                    self._containers_ahead = uids[index + 1:]
                    cleanup = issubclass(cls, CommonCleanup)
                    self._act_on_recorded(uid, cleanup, whole=True)
                    if self.interruption is not None:  # on to the common cleanup, whatever a goto named
                        self.goto = []
                        if not cleanup:
                            log.info("%s: not run: %s", uid, ending_name(self.interruption))
                            continue
                    if self.goto and uid not in self.goto:
                        log.info("%s: not run, going on with %s", uid, ", ".join(self.goto))
                        continue
                    self.goto, self._goto_from = [], None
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
        the code that a signal may cut short: a list when the engine listed them (they are known before any
        runs), else the container's own iterator; `listed` for a test case whose sections the engine listed;
        and the results of building it (an error); sections None when none is run, and results None too when an
        interruption cut the building short (the common cleanup is built again)."""
        uid = container_uid(cls)
        testcase = issubclass(cls, Testcase)
        while True:
            try:
                with termination.endings_raised():
                    container = cls(parent=self)
                    uid = container.uid
                    sections = iter(container)
                    listed = type(container).__iter__ is TestContainer.__iter__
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
            if listed and testcase:
                sections = self._tests_listed(container, sections)
            return uid, sections, listed and testcase, [] if sections is not None else [Errored]

    def _run_sections(self, cls, uid, sections, cleanup, results):
        """Run the `sections` of the container `uid` of the class `cls` (a list when known before they run, else an
        iterator; None: none), adding their results to `results`; after an interruption only those of the common
        cleanup, the others being logged not run.  Returns (exhausted, tests_seen): whether every section was
        taken, and whether one was a test section."""
        testcase = issubclass(cls, Testcase)
        self._container = uid
        known = sections if isinstance(sections, list) else None
        sections = iter(sections) if sections is not None else None
        taken = 0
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
            taken += 1
            tests_seen = tests_seen or (testcase and _is_test(section))
            if self.goto and not self._goes_on_with(section, testcase):
                continue
            if self._act_on_recorded(section.uid, cleanup) and not cleanup:
                left_out = section
                results.append(Aborted)
                break
            ahead = None if known is None else [later.uid for later in known[taken:]]
            try:
                results.append(self._run_case_section(section, not_passed, ahead) if testcase else
                               self._run_section(section, ahead))
            except PASSING as ending:
                self._interrupted(ending, section.uid, cleanup)
                results.append(Aborted)
        if self.goto and self._goto_unseen and self.interruption is None:  # none of its sections, or it failed
            results.append(self._goto_named_nothing(uid))
        if self.interruption is not None and not cleanup and sections is not None and not exhausted:
            self._log_left_out(uid, left_out, sections)
        return exhausted, tests_seen

    def _goes_on_with(self, section, testcase):
        """Whether `section` runs while a goto is pending: it is the one named, or the goto names its container
        (it goes on there: the harness's cleanup names the common cleanup so), and the goto is taken; or it is a
        cleanup section of the test case the goto leaves (which undoes what its setup did); any other is logged
        not run."""
        if section.uid in self.goto or self._container in self.goto:
            self.goto, self._goto_from, self._goto_unseen = [], None, []
            return True
        if testcase and section.kind == "cleanup":
            return True
        log.info("%s: not run, going on with %s", section.uid, ", ".join(self.goto))
        return False

    def _goto_fault(self, names, sections_ahead):
        """What is wrong with the goto `names` (texts) that a section gave, the sections after it in its container
        being `sections_ahead` (None when they are not known before they run): a line, or None.  A name that only such
        a section can have is noted in `_goto_unseen`, to be checked once they have all come."""
        ahead = (sections_ahead or []) + [self._container] + self._containers_ahead
        unseen = []
        for name in names:
            if name in ahead:
                continue
            if sections_ahead is None:
                unseen.append(name)
                continue
            return _names_nothing_ahead(name, ahead)
        self._goto_unseen = unseen
        return None

    def _goto_named_nothing(self, uid):
        """The container `uid`, which lists its own sections, ended with the goto of one of its sections pending,
        and a name of it that none of them had: an error of that section, whose result becomes errored; the run
        goes on.  Returns that result."""
        section, index = self._goto_from
        log.error("%s: errored: %s", section.uid, _names_nothing_ahead(self._goto_unseen[0], self._containers_ahead,
                                                                        " (no section of %s has it)" % uid))
        section.result = Errored
        self.results[index] = (section.uid, Errored)
        log.info("%s: %s", section.uid, Errored)
        self.goto, self._goto_from, self._goto_unseen = [], None, []
        return Errored

    def _record_container(self, uid, result):
        self.container_rows.add(len(self.results))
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
        """`sections`, the sections of the test case `container`; None, with the line that says why, when none
        of them is a test section: the test case runs none of them."""
        if any(_is_test(section) for section in sections):
            return sections
        log.error("%s: errored: no method is marked as a test (@trialbook.test): none of its sections is run",
                  container.uid)
        return None

    def _run_case_section(self, section, not_passed, ahead):
        """Run `section` of a test case, unless it is a test section after its own setup section did not pass
        (`not_passed`: (section, result) of each such setup so far): it is then blocked, or skipped after a
        skipped setup.  `ahead`: the uids of the sections after it (None: not known yet)."""
        if not _is_test(section):
            result = self._run_section(section, ahead)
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
        return self._run_section(section, ahead)

    @staticmethod
    def _log_error(uid, place):
        """Log the exception being handled, which ended the `place` `uid`: its traceback, and for one that is no
        Exception a line that says it is an error of that place; the engine's own error of a place (a runner's
        too, SectionError), its line alone."""
        error = sys.exc_info()[1]
        if isinstance(error, SectionError):
            error.uid = error.uid or uid
            log.error("%s", error)
            return
        log.error(format_filter_exception(type(error), error, error.__traceback__))
        if not isinstance(error, Exception):
            log.error("%s: errored: %r: %s", uid, error, not_an_exception_line(error, place))

    def _run_section(self, section, ahead=None):
        """Run `section`; returns its result: the worst of its steps', of the result calls made in it and of an
        error it raised.  Its first result call's goto is taken once checked; `ahead`: the uids of the sections
        after it in its container (None: not known yet)."""
        steps = Steps()
        section.parameters.internal["steps"] = steps
        raised, results = None, []
        try:
            with termination.endings_raised():
                section()
        except TrialbookInternalSignals as signal:
            raised = signal
            if isinstance(signal, SectionError):
                signal.uid = signal.uid or section.uid
        except PASSING:
            self._record(section, Aborted)
            raise
        except BaseException:
            self._log_error(section.uid, "section")
            results.append(Errored)
        calls = list(getattr(section, "result_calls", None) or ())
        if isinstance(raised, ResultSignal) and not any(call is raised for call in calls):
            calls.append(raised)  # a failing step that ended the section, or a call made out of its reach
        for call in calls:
            if not _log_call(section.uid, call):
                results.append(Errored)
        goto = calls[0].read().names if calls else []
        if goto:
            fault = self._goto_fault(goto, ahead)
            if fault is None:
                self.goto, self._goto_from = goto, (section, len(self.results))
            else:
                log.error("%s: errored: %s", section.uid, fault)
                results.append(Errored)
        result = steps.with_result(*[call.result for call in calls], *results)
        self._record(section, result)
        return result

    def _record(self, section, result):
        section.result = result
        self.results.append((section.uid, result))
        log.info("%s: %s", section.uid, result)


def _log_call(uid, call):
    """Log the result call `call` (its signal) made in the section `uid`: its reason, and the traceback of the
    exception it names; the engine's own error of the section, in its line.  Returns whether its arguments could
    be read: one that cannot is an error of the section, in one line."""
    reading = call.read()
    if isinstance(call, SectionError):
        log.error("%s", call)
    elif reading.reason is not None:
        log.info("%s: %s", uid, reading.reason)
    if reading.traceback is not None:
        log.error("%s", reading.traceback)
    if reading.fault is not None:
        log.error("%s: errored: %s", uid, reading.fault)
    return reading.fault is None


def _names_nothing_ahead(name, ahead, where=""):
    """The line that says the goto name `name` is none of `ahead`, the uids still ahead in the run (`where`: more
    on where it was looked for), with the one meant where one is close."""
    import difflib  # only for this line: not at the start of every command that loads the engine

    line = "goto names %r, which is no section or test case ahead in the run%s" % (name, where)
    close = difflib.get_close_matches(name, ahead, n=1, cutoff=0.75)
    return line + (": did you mean %r?" % close[0] if close else "")


def run(module, **parameters):
    """Run the test script `module` with the script parameters given; returns the `TestScript`."""
    script = TestScript(module, parameters)
    script.run()
    return script

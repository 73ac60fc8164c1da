"""The test-engine stand-in: how section, step and script results roll up, and how a run ends."""
import signal
import sys
import types

import pytest

from kavex import async_, trialbook
from kavex.async_ import pcall
from kavex.trialbook.results import Aborted, Errored, Failed, Passed, Passx, Skipped
from kavex.utils import termination
from kavex.trialbook.sections import CommonSetup, subsection
from kavex.trialbook import sections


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


@pytest.mark.parametrize("where", ["connect", "exits", "step", "disconnect"])
def test_a_section_that_exits_errors_and_the_run_goes_on(where):
    """A library that a test calls may call sys.exit: that is the section's error, never the end of the run."""
    def section(name):
        def run(self, steps):
            if where == "step" and name == "exits":
                with steps.start("exits"):
                    sys.exit(0)
            if where == name:
                sys.exit(3)
        run.__name__ = name
        return run

    class Setup(CommonSetup):
        connect = subsection(section("connect"))

    class Exits(sections.Testcase):
        exits = sections.test(section("exits"))

    class Fails(sections.Testcase):
        @sections.test
        def fails(self):
            self.failed("runs after the exit")

    class Cleanup(sections.CommonCleanup):
        disconnect = subsection(section("disconnect"))

        @subsection
        def last(self):
            pass

    script = trialbook.TestScript(script_module(Setup=Setup, Exits=Exits, Fails=Fails, Cleanup=Cleanup))
    assert script.run() is Errored
    exited = "exits" if where == "step" else where
    container = {"connect": "common_setup", "exits": "Exits", "disconnect": "common_cleanup"}[exited]
    assert [uid for uid, result in script.results if result is Errored] == [exited, container]
    assert [uid for uid, _ in script.results] == ["connect", "common_setup", "exits", "Exits", "fails", "Fails",
                                                  "disconnect", "last", "common_cleanup"]


def interrupting_script(signum, swallow, again):
    """Setup, a test that signals this process (swallowing the exception when `swallow`), a test after it, and a
    cleanup whose sections ask the record, call pcall and, when `again`, signal once more."""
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
    # A swallowed signal is acted on before the next container: the section that swallowed it ended as it would.
    interrupted = Passed if swallow else Aborted
    assert script.results == [("connect", Passed), ("common_setup", Passed), ("interrupt", interrupted),
                              ("Interrupted", interrupted), ("unconfigure", Passed), ("disconnect", Passed),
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

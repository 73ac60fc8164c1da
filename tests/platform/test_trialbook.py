"""The test-engine stand-in: how section, step and script results roll up."""
import types

import pytest

from kavex import trialbook
from kavex.trialbook.results import Errored, Failed, Passed, Passx, Skipped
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

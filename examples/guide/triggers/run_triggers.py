"""A plain test script that runs the triggers and verifications its datafiles name, on the example lab.

    python examples/guide/triggers/run_triggers.py -trigger_datafile examples/guide/triggers/triggers.yaml \
        -verification_datafile examples/guide/triggers/verifications.yaml
"""
import logging
import pathlib
import sys

from kavex import trialbook
from quarl.conf import Quarl
from quarl.harness.standalone import QuarlStandalone, run_quarl_sdk

HERE = pathlib.Path(__file__).resolve().parent


class CommonSetup(trialbook.CommonSetup):
    @trialbook.subsection
    def connect(self, testbed):
        testbed.devices["uut"].connect(log_stdout=False)


class ClearLogging(QuarlStandalone):
    """The trigger as sections of this test case, with the verifications before and after it."""

    triggers = ["TriggerClearLogging"]
    verifications = ["Verify_Interface"]


class ClearCounters(trialbook.Testcase):
    """A trigger run as one step of a section of the script's own."""

    @trialbook.test
    def clear_counters(self, steps):
        run_quarl_sdk(self, steps, ["TriggerClearCounters"])


class CommonCleanup(trialbook.CommonCleanup):
    @trialbook.subsection
    def disconnect(self, testbed):
        testbed.devices["uut"].disconnect()


def main():
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s", stream=sys.stdout)
    sys.path.insert(0, str(HERE))  # the datafiles name classes of lab_triggers.py, beside this script
    testbed = Quarl.init(str(HERE.parent.parent / "testbed.yaml"))
    script = trialbook.run(sys.modules[__name__], testbed=testbed)
    for uid, result in script.results:
        print(f"{uid:45} {result}")
    return 1 if script.result.failing else 0  # a run that ran no test is errored, not passed


if __name__ == "__main__":
    sys.exit(main())

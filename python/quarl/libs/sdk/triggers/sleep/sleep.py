"""A trigger that only waits."""
import time

from kavex.trialbook import Testcase, test


class TriggerSleep(Testcase):
    """Wait for a while, then go on."""

    schema = {"sleep_time": int}

    @test
    def sleep(self, uut, steps, sleep_time=0):
        with steps.start("Sleep %s seconds on %s" % (sleep_time, uut.name)):
            time.sleep(sleep_time)

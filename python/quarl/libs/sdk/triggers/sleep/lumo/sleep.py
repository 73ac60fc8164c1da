"""The waiting trigger on lumo routers: the router's clock is read before and after the pause."""
import time

from kavex.trialbook import test

from ..sleep import TriggerSleep as BaseTriggerSleep


class TriggerSleep(BaseTriggerSleep):
    """Read the router's clock, wait, and read it again."""

    @test
    def sleep(self, uut, steps, sleep_time=0):
        with steps.start("Sleep %s seconds on %s" % (sleep_time, uut.name)):
            uut.execute("show clock")
            time.sleep(sleep_time)
            uut.execute("show clock")

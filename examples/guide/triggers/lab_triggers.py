"""Triggers of the example lab: test cases that act on the device under test (`uut`).

A trigger datafile names a class of this module in its `source`, the devices it runs on, and the values of
its parameters; each section receives those values by parameter name.
"""
from connix.eal.dialogs import Dialog, Statement
from kavex.trialbook import Testcase, setup, test

CONFIRM = Dialog([Statement(pattern=r".*\[confirm\]", action="sendline()", loop_continue=True,
                            continue_timer=False)])


class TriggerClearLogging(Testcase):
    """Clear the logging buffer, answering the device's confirmation."""

    @setup
    def check_reachable(self, uut):
        if not uut.is_connected():
            self.failed("%s is not connected" % uut.name)

    @test
    def clear(self, uut, steps, command="clear logging"):
        with steps.start("'%s' on %s" % (command, uut.name)):
            uut.execute(command, reply=CONFIRM)

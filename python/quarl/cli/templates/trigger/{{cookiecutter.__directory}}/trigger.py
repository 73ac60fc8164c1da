"""{{ cookiecutter.__class_name }}: {{ cookiecutter.__action }}, verify, {{ cookiecutter.__undo_action }}, verify."""

import logging

from kavex.trialbook import Testcase, setup, test

log = logging.getLogger(__name__)


class {{ cookiecutter.__class_name }}(Testcase):
    """{{ cookiecutter.__action }} and {{ cookiecutter.__undo_action }} on the device under test.

    Each section receives the device under test as `uut`, and the parameters of the trigger's datafile entry
    by name.  A section that is not written yet ends errored, so an unfinished trigger never passes.
    """

    @setup
    def verify_prerequisite(self, uut):
        """Check that the device can take the trigger."""
        if not uut.is_connected():
            self.failed("%s is not connected" % uut.name)
        log.info("%s is ready for {{ cookiecutter.__action }}", uut.name)

    @test
    def {{ cookiecutter.__action }}(self, uut):
        """Perform the action."""
        self.errored("the section '{{ cookiecutter.__action }}' is not written yet: write it in trigger.py")

    @test
    def verify_{{ cookiecutter.__action }}(self, uut):
        """Check the device after the action."""
        self.errored("the section 'verify_{{ cookiecutter.__action }}' is not written yet: write it in trigger.py")

    @test
    def {{ cookiecutter.__undo_action }}(self, uut):
        """Undo the action."""
        self.errored("the section '{{ cookiecutter.__undo_action }}' is not written yet: write it in trigger.py")

    @test
    def verify_initial_state(self, uut):
        """Check that the device is back to the state it had before the action."""
        self.errored("the section 'verify_initial_state' is not written yet: write it in trigger.py")

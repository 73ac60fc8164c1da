"""{{ cookiecutter.__class_name }}: {{ cookiecutter.__action }}, verify, {{ cookiecutter.__undo_action }}, verify."""

import logging

from kavex import trialbook
from quarl.harness.base import Trigger

log = logging.getLogger(__name__)


class {{ cookiecutter.__class_name }}(Trigger):
    """{{ cookiecutter.__action }} and {{ cookiecutter.__undo_action }} on the device under test."""

    @trialbook.setup
    def verify_prerequisite(self, uut):
        """Learn what the device holds before the action."""
        log.info("Learning the state of %s before {{ cookiecutter.__action }}", uut.name)

    @trialbook.test
    def {{ cookiecutter.__action }}(self, uut):
        """Perform the action."""
        raise NotImplementedError("{{ cookiecutter.__action }} is not written yet")

    @trialbook.test
    def verify_{{ cookiecutter.__action }}(self, uut):
        """Check the device after the action."""
        raise NotImplementedError("the check after {{ cookiecutter.__action }} is not written yet")

    @trialbook.test
    def {{ cookiecutter.__undo_action }}(self, uut):
        """Undo the action."""
        raise NotImplementedError("{{ cookiecutter.__undo_action }} is not written yet")

    @trialbook.test
    def verify_initial_state(self, uut):
        """Check that the device is back to the state learnt before the action."""
        raise NotImplementedError("the final check is not written yet")

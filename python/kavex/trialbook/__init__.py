"""The framework's test-script engine (stand-in).

A test script is a module of container classes: a `CommonSetup`, `Testcase` subclasses and a
`CommonCleanup`, whose sections are methods marked `@subsection`, `@setup`, `@test` or `@cleanup`.
`run(module, **parameters)` runs them in that order; a section receives the parameters its signature
names (`testbed`, `steps`, ...), ends through result calls (`self.passed()`, `self.failed(reason)`, ...)
and may open steps with `steps.start(text)`.
"""

from kavex.trialbook.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Result, Skipped
from kavex.trialbook.script import TestScript, run
from kavex.trialbook.sections import (CommonCleanup, CommonSetup, Parameters, Section, Testcase, cleanup,
                                      setup, subsection, test)
from kavex.trialbook.signals import TrialbookInternalSignals
from kavex.trialbook.steps import Step, Steps

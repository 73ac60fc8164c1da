"""The test script: runs the common setup, the test cases and the common cleanup of a script module."""

import logging
import sys

from kavex.trialbook.results import Errored, Passed, rollup
from kavex.trialbook.sections import CommonCleanup, CommonSetup, Parameters, TestContainer, Testcase
from kavex.trialbook.signals import ResultSignal, TrialbookInternalSignals
from kavex.trialbook.steps import Steps
from kavex.trialbook.utils import format_filter_exception
from kavex.utils import termination

log = logging.getLogger("kavex.trialbook")


class TestScript:
    """A running test script: `module` is the script's module, `parameters` the script parameters.

    `results` lists (uid, result) for every section and container run, in run order.  A result call with
    `goto` skips every section and container up to the first one whose uid it names.  Before each container
    and section, an interruption or termination whose exception a section lost on the way (a bare `except:`)
    is raised (kavex.utils.termination).
    """

    def __init__(self, module, parameters=None):
        self.module = module
        self.uid = module.__name__
        self.parameters = Parameters(parameters)
        self.results = []
        self.goto = []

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
        for cls in self.containers():
            uid = getattr(cls, "default_uid", None) or cls.__name__
            if self.goto and uid not in self.goto:
                log.info("%s: not run, going on with %s", uid, ", ".join(self.goto))
                continue
            self.goto = []
            termination.raise_if_requested()
            self._run_container(cls)
        return rollup(result for _, result in self.results)

    def _run_container(self, cls):
        results = []
        uid = getattr(cls, "default_uid", None) or cls.__name__
        try:
            container = cls(parent=self)
            uid = container.uid
            for section in container:
                if self.goto:
                    if uid not in self.goto and section.uid not in self.goto:
                        continue
                    self.goto = []  # going on in this container, or with the section named
                termination.raise_if_requested()
                results.append(self._run_section(section))
        except Exception:
            log.error(format_filter_exception(*sys.exc_info()))
            results.append(Errored)
        result = rollup(results)
        self.results.append((uid, result))
        log.info("%s: %s", uid, result)
        return result

    def _run_section(self, section):
        steps = Steps()
        section.parameters.internal["steps"] = steps
        try:
            section()
            result = steps.result
        except ResultSignal as signal:
            result = steps.with_result(signal.result)
            if signal.reason is not None:
                log.info("%s: %s", section.uid, signal.reason)
            cause = signal.from_exception
            if cause is not None:
                log.error(format_filter_exception(type(cause), cause, cause.__traceback__))
            self.goto = list(getattr(signal, "goto", None) or [])
        except TrialbookInternalSignals:
            result = steps.result
        except Exception:
            log.error(format_filter_exception(*sys.exc_info()))
            result = Errored
        section.result = result
        self.results.append((section.uid, result))
        log.info("%s: %s", section.uid, result)
        return result


def run(module, **parameters):
    """Run the test script `module` with the script parameters given; returns the `TestScript`."""
    script = TestScript(module, parameters)
    script.run()
    return script

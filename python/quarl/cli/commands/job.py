"""The harness job (stand-in): the job class that `quarl run` hands to the job runner."""

import argparse
import logging

from quarl.harness.main import Quarl

logger = logging.getLogger(__name__)


class QuarlJob:
    """One harness run in the job runner: reads the harness options from the arguments the runner left."""

    def __init__(self, runtime, argv):
        self.runtime = runtime
        parser = argparse.ArgumentParser(prog="quarl run", add_help=False)
        self.harness = Quarl(parser=parser)
        self.args = parser.parse_args(argv)

    def run(self):
        logger.info("Quarl job in %s: testbed %s, triggers %s, verifications %s", self.runtime.directory,
                    self.args.testbed_file, self.args.trigger_uids, self.args.verification_uids)
        return 0

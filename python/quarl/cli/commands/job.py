"""The harness job (stand-in): the job class that `quarl run` hands to the job runner.

`quarl run JOB [--testbed-file FILE] [options]` runs the job file JOB in the job runner: its test scripts get
the testbed of FILE (loaded as the package's configuration entry loads it) as their `testbed` parameter.
"""

import argparse
import logging

from quarl.harness.main import Quarl

logger = logging.getLogger(__name__)


class QuarlJob:
    """One harness run in the job runner: reads the job file and the harness options from the arguments the
    runner left."""

    def __init__(self, runtime, argv):
        self.runtime = runtime
        parser = argparse.ArgumentParser(prog=runtime.parser.prog, add_help=False)
        parser.add_argument("jobfile", metavar="JOB", nargs="?", help="the job file to run")
        self.harness = Quarl(parser=parser)
        self.args = parser.parse_args(argv)
        self.prog = parser.prog

    def run(self):
        if not self.args.jobfile:
            raise ValueError("no job file given: %s JOB [--testbed-file FILE] [options], where JOB is a Python "
                             "file whose main(runtime) runs test scripts" % self.prog)
        if self.args.testbed_file:
            from quarl.conf import Quarl as configuration  # only when a job runs: `quarl --help` stays quick

            self.runtime.testbed = configuration.init(self.args.testbed_file)
        logger.info("Quarl job in %s: job file %s, testbed %s", self.runtime.directory, self.args.jobfile,
                    self.args.testbed_file)
        self.runtime.run_jobfile(self.args.jobfile)

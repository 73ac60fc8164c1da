"""The harness driver (stand-in): `Quarl` adds the harness's options to a job's argument parser."""

import argparse


class Quarl:
    """The harness of a job: triggers and verifications between the common setup and cleanup.

    Only its command-line side is here: constructed with `parser`, it adds the harness options to it, so that
    the job runner's help lists them and the job can read them.
    """

    def __init__(self, parser=None):
        self.parser = parser if parser is not None else argparse.ArgumentParser(add_help=False)
        group = self.parser.add_argument_group("Quarl")
        group.add_argument("--testbed-file", dest="testbed_file", default=None, metavar="FILE",
                           help="testbed file of the run")
        group.add_argument("--trigger-uids", dest="trigger_uids", default=None,
                           help="logic expression selecting the triggers to run, such as \"Or('Sleep')\"")
        group.add_argument("--verification-uids", dest="verification_uids", default=None,
                           help="logic expression selecting the verifications to run")

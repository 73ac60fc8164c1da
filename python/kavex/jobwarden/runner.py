"""The job runner's runtime: parses the job runner's options, runs the configured job class."""

import argparse
import importlib
import os
import time


class Runtime:
    """Runs one job per `main` call.

    `main(argv, configuration)` reads the class path under configuration["components"]["job"]["class"],
    builds the job with the runtime and the arguments the runner did not recognise (`job_class(runtime=...,
    argv=...)`) and returns what the job's `run()` returns.  `directory` is the run directory of the current
    job (the working directory until a job runs).
    """

    def __init__(self):
        self.parser = argparse.ArgumentParser(prog="kavex run", add_help=False,
                                              description="Run a job in the kavex runtime environment.")
        self.parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
        self.parser.add_argument("--runinfo-dir", dest="runinfo_dir", default=None,
                                 help="directory under which the run directory is created (default: .)")
        self.args = None
        self._directory = None

    @property
    def directory(self):
        return self._directory or os.getcwd()

    @directory.setter
    def directory(self, value):
        self._directory = value

    def print_help(self):
        self.parser.print_help()

    def main(self, argv=None, configuration=None):
        self.args, rest = self.parser.parse_known_args(argv)
        if self.args.help:
            self.print_help()
            return 0
        job_class = _load_class(((configuration or {}).get("components") or {}).get("job", {}).get("class"))
        base = self.args.runinfo_dir or os.getcwd()
        self.directory = os.path.join(base, "runinfo", "%s.%s" % (job_class.__name__,
                                                                 time.strftime("%Y%b%d_%H%M%S")))
        os.makedirs(self.directory, exist_ok=True)
        return job_class(runtime=self, argv=rest).run()


def _load_class(path):
    if not path or "." not in path:
        raise ValueError("the job configuration names no job class (components.job.class): %r" % (path,))
    module_name, _, class_name = path.rpartition(".")
    return getattr(importlib.import_module(module_name), class_name)


runtime = Runtime()

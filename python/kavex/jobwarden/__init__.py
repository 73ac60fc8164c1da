"""The framework's job runner: `runtime` runs a job class named by a configuration; a job file's `main(runtime)`
runs test scripts as tasks with `run`."""

from kavex.jobwarden.runner import run, runtime  # noqa: F401

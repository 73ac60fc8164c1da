"""The framework's job runner: `runtime` runs a job class named by a configuration."""

from kavex.jobwarden.runner import runtime  # noqa: F401

"""Helpers of the harness's common sections."""

from kavex.jobwarden import runtime


def get_default_dir(device):
    """The folder that configuration files of `device` are saved in: the mock devices have no file system
    of their own, so it is the job runner's run directory."""
    return runtime.directory

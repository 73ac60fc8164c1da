"""API functions for lumo routers."""


def get_version(device):
    """The software version that show version reports."""
    return device.parse("show version")["version"]["version"]

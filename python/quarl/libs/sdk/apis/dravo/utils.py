"""API functions for dravo switches."""


def get_version(device):
    """The system version that show version reports."""
    return device.parse("show version")["platform"]["software"]["system_version"]

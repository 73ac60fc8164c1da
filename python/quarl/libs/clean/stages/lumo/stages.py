"""Clean stages for lumo routers."""


def write_erase(device):
    """Erase the startup configuration."""
    device.execute("write erase")

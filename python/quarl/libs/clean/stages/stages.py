"""Clean stages that work on every OS."""


def connect(device):
    """Connect to the device unless it is connected already."""
    if not device.is_connected():
        device.connect()


def apply_configuration(device, configuration):
    """Apply configuration lines to the device."""
    device.configure(configuration)

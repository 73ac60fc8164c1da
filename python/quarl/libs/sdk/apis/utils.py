"""API functions that work the same on every OS."""


def get_running_config(device):
    """The device's running configuration, as text."""
    return device.execute("show running-config")


def get_interface_names(device):
    """The names of the device's interfaces, as its show-interface parser reports them."""
    command = {"lumo": "show ip interface brief", "dravo": "show interface brief"}[device.os]
    parsed = device.parse(command)
    if device.os == "dravo":
        return sorted(parsed["interface"]["ethernet"])
    return sorted(parsed["interface"])

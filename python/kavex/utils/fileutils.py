"""File transfer to and from devices (stand-in)."""


class FileUtils:
    """A device's file-transfer helper: copies files to and from the device over a testbed server."""

    def __init__(self, device):
        self.device = device

    @classmethod
    def from_device(cls, device):
        return cls(device)

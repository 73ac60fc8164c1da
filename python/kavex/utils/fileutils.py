"""File transfer to and from devices (stand-in)."""

import re

from connix.core.errors import SubCommandFailure


class FileUtils:
    """A device's file-transfer helper: copies files to and from the device over a testbed server."""

    def __init__(self, device):
        self.device = device

    @classmethod
    def from_device(cls, device):
        return cls(device)

    def copyfile(self, source, destination, timeout_seconds=300, device=None, invalid=None, vrf=None, **kwargs):
        """Have `device` (default: this helper's device) copy `source` to `destination` with its copy command,
        "copy <source> <destination>" (" vrf <vrf>" added when given), and return the command's output.

        The copy fails with `SubCommandFailure` when the device refuses the command or its output matches one
        of the `invalid` patterns.  Further keywords (such as `config_file`) describe the copy and are not used.
        """
        device = device if device is not None else self.device
        command = " ".join(part for part in ("copy", source, destination) if part)
        if vrf:
            command += " vrf %s" % vrf
        output = device.execute(command, timeout=timeout_seconds)
        for pattern in invalid or []:
            if re.search(pattern, output):
                raise SubCommandFailure("copying '%s' to '%s' on %s failed: the output matches '%s'"
                                        % (source, destination, device.name, pattern))
        return output

"""File transfer to and from devices (stand-in), and the framework's whole-file writer."""

import os
import re

from connix.core.errors import SubCommandFailure
from kavex.utils import termination


def write_whole(path, text, permissions=0o666):
    """Write `text` into the file `path` whole, as UTF-8: into a new file beside it, `.<name>.<random>.tmp`
    (created exclusively with `permissions`, less the umask), which then replaces `path`.  A failure (a full disk,
    a folder in the way) raises its OSError and leaves `path` as it was and no temporary file.  The temporary file
    is recorded as the whole-file writer's are (kavex.utils.termination) before it exists: a program that a
    second signal ends at once while it is written removes it."""
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, ".%s.%s.tmp" % (name, os.urandom(6).hex()))
    termination.temporary_created(temporary)
    try:
        handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, permissions)
        try:
            with os.fdopen(handle, "w", encoding="utf-8") as stream:
                stream.write(text)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:  # an interruption that came once it was moved into place
                pass
            raise
    finally:
        termination.temporary_ended(temporary)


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

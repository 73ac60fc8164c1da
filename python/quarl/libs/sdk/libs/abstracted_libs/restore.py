"""Saving a device's configuration to a file."""

import os

from kavex.utils.fileutils import write_whole
from quarl.libs.sdk.libs.abstracted_libs.configure_snapshot_command import ConfigureSnapshotCommand


class Restore:
    def save_configuration_to_file(self, device, file_name, default_dir):
        """Write the configuration that `device` shows to the file `file_name` in the folder `default_dir`, whole
        (a failure leaves an earlier file of that name as it was); returns the file's path.  Errors of the device
        or of the file system are raised."""
        configuration = device.execute(ConfigureSnapshotCommand.command)
        path = os.path.join(default_dir, file_name)
        write_whole(path, configuration)
        return path

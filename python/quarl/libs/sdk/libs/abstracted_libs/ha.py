"""High-availability helpers of a device (stand-in): here only the debug plugin."""

import os

PLUGIN_DIRECTORY = "bootflash:"


class HA:
    """The high-availability helper of `device`, copying files with its file-transfer object `filetransfer`."""

    def __init__(self, device=None, filetransfer=None):
        self.device = device
        self.filetransfer = filetransfer

    def get_debug_plugin(self, debug_plugin):
        """Copy the debug plugin (a path on the file-transfer server) to the device and return where it is
        on the device: the plugin's file name in `PLUGIN_DIRECTORY`."""
        self.filetransfer.copyfile(source=debug_plugin, destination=PLUGIN_DIRECTORY, device=self.device)
        return PLUGIN_DIRECTORY + os.path.basename(debug_plugin)

"""The command that shows a device's configuration, for configuration snapshots."""


class ConfigureSnapshotCommand:
    """`command`: the command text whose output is the device's configuration; false for a device that has
    none (its configuration is then not snapshotted)."""

    command = "show running-config"

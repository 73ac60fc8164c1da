"""quarl.conf: the package's configuration entry `Quarl` (stand-in).

The testbed loader (YAML, the device classes, the connection library) is imported when a testbed is
loaded, not with the package: every configuration module imports this package first.
"""


class Quarl:
    """Configuration entry of the package."""

    @staticmethod
    def init(testbed):
        """Load the testbed file `testbed`; its devices are `quarl.conf.base.device.Device` objects."""
        from kavex.topology.loader import Loader
        from quarl.conf.base.device import Device

        class _QuarlLoader(Loader):
            device_class = Device

        return _QuarlLoader().load(testbed)

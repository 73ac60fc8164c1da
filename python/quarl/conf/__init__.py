"""quarl.conf: the package's configuration entry `Quarl` (stand-in)."""

from kavex.topology.loader import Loader
from quarl.conf.base.device import Device


class _QuarlLoader(Loader):
    device_class = Device


class Quarl:
    """Configuration entry of the package."""

    @staticmethod
    def init(testbed):
        """Load the testbed file `testbed`; its devices are `quarl.conf.base.device.Device` objects."""
        return _QuarlLoader().load(testbed)

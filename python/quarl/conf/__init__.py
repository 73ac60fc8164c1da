"""quarl.conf: the package's configuration entry `Quarl` (stand-in).

The testbed loader (YAML, the device classes, the connection library) and the converter are imported when a
testbed is loaded, not with the package: every configuration module imports this package first.
"""

import warnings


class Quarl:
    """Configuration entry of the package."""

    @staticmethod
    def init(testbed):
        """Load the testbed file `testbed` and return it converted to configuration objects.

        The framework loads the file; `Converter.convert_tb` turns its testbed into the configuration
        `Testbed` (with `find_devices` and the other find methods), its devices into
        `quarl.conf.base.device.Device` objects that parse, and its interfaces and links into configuration
        interfaces and links.  The feature library here has no configuration classes of its own, so the
        plain classes serve without the warning that says so at every load.
        """
        from kavex.topology.loader import load
        from quarl.conf.base.warnings import QuarlLibsConfNotAvailableWarning
        from quarl.conf.utils.converter import Converter

        framework_testbed = load(testbed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", QuarlLibsConfNotAvailableWarning)
            return Converter.convert_tb(framework_testbed)

"""The package's device: a configuration object (`ConfigurableBase`) that is also a framework device (stand-in).

Its constructor is cooperative: the keywords it does not take itself travel along the method resolution order
to the framework device's constructor.  As a configuration object, a device and its name address the same
item of a sub-attribute container, and the testbed's `object_instances` finds it.

`parse(command)` looks the parser class up with `quarl.libs.parser.utils.get_parser(command, device)`,
which returns the parser class and its placeholder values, and runs it on the device (or, given `alias`, on
that connection); `api.get_running_config_dict()` returns the running configuration as nested
dictionaries; `get(path)` reads a REST path.
"""

import importlib

from kavex.topology.device import Device as _FrameworkDevice
import quarl.libs.parser.utils  # noqa: F401  (loaded with the device; `parse` looks get_parser up when called)
from quarl.conf.base.base import ConfigurableBase
from quarl.utils.config import Config

# Commands whose output is the running configuration.
CONFIG_CMDS = ("show running-config", "show running-config all", "show run")

RUNNING_CONFIG_COMMAND = "show running-config"


class Device(ConfigurableBase, _FrameworkDevice):
    os = "generic"

    def __init__(self, name, aliases=None, **kwargs):
        if aliases and kwargs.get("alias") is None:
            kwargs["alias"] = aliases[0]
        super().__init__(name=name, **kwargs)
        self.aliases = list(aliases) if aliases else [self.alias]
        self.api = DeviceApi(self)

    def parse(self, command, alias=None, context=None, **kwargs):
        """Run the feature library's parser of `command` and return its parsed output."""
        get_parser = importlib.import_module("quarl.libs.parser.utils").get_parser
        parser_class, placeholders = get_parser(command, self)
        connection = self.connection(alias)
        if context is None:
            context = "rest" if connection.protocol == "rest" else "cli"
        parser = parser_class(device=self if alias is None else connection, context=context)
        return parser.parse(**dict(placeholders or {}, **kwargs))

    def get(self, path, alias=None):
        """GET a REST path over the connection `alias` (None: the default) and return the decoded JSON."""
        return self.connection(alias).get(path).json()


class DeviceApi:
    """The device's API functions."""

    def __init__(self, device):
        self.device = device

    def get_running_config_dict(self):
        return Config(self.device.execute(RUNNING_CONFIG_COMMAND)).tree()

    def __getattr__(self, name):
        raise AttributeError("no API function '%s' for device %s" % (name, self.__dict__["device"].name))

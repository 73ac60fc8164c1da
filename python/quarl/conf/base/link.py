"""The package's links: a framework link with configuration behaviour (stand-in).

`Link` is created with `name`, `aliases` (its first element becomes the alias) and `testbed`, whose
`links` it joins; joining an interface tells a configuration interface through its
`_on_added_from_link`.  `LoopbackLink` is the virtual link of a loopback interface: it holds the
interfaces it is given and connects none of them.
"""

from kavex.topology.link import Link as _FrameworkLink
from quarl.conf.base.base import ConfigurableBase

__all__ = ("Link", "LoopbackLink")


class Link(ConfigurableBase, _FrameworkLink):

    def __init__(self, name, aliases=None, testbed=None, **kwargs):
        if aliases and kwargs.get("alias") is None:
            kwargs["alias"] = aliases[0]
        super().__init__(name=name, **kwargs)
        self.aliases = list(aliases) if aliases else [self.alias]
        self.testbed = testbed
        if testbed is not None:
            testbed.add_link(self)

    def connect_interface(self, interface):
        super().connect_interface(interface)
        hook = getattr(interface, "_on_added_from_link", None)  # framework interfaces have none
        if hook is not None:
            hook(self)


class LoopbackLink(Link):
    """The link of one loopback interface."""

    def __init__(self, testbed, name, interfaces, **kwargs):
        super().__init__(name=name, testbed=testbed, **kwargs)
        self.interfaces = list(interfaces)

"""The testbed: devices, links and servers of one test environment."""

from kavex.datastructures import AttrDict


class LinkCollection(dict):
    """The links of a testbed, filed by name: iterating gives the link objects, in the order they were
    added, and membership answers for a link object or a link name."""

    def __iter__(self):
        return iter(list(self.values()))

    def __contains__(self, item):
        if isinstance(item, str):
            return dict.__contains__(self, item)
        return any(link is item for link in self.values())


class DeviceDict(AttrDict):
    """The devices of a testbed by name; a key that names no device reads the device whose alias it is."""

    def __missing__(self, key):
        for device in self.values():
            if getattr(device, "alias", None) == key:
                return device
        raise KeyError(key)

    def __contains__(self, key):
        return dict.__contains__(self, key) or any(getattr(device, "alias", None) == key
                                                   for device in self.values())

    def get(self, key, default=None):
        return self[key] if key in self else default


class Testbed:
    """A testbed: `devices` maps device names to devices in file order (an alias reads its device too),
    `links` holds its links."""

    credentials = None

    def __init__(self, name=None, **kwargs):
        super().__init__()
        self.name = name
        self.devices = DeviceDict()
        self.links = LinkCollection()
        self.servers = AttrDict()
        self.custom = AttrDict()
        self.testbed_file = None
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        return "<%s %s>" % (type(self).__name__, self.name)

    def add_device(self, device):
        if device.name in self.devices:
            raise ValueError("testbed %s already has a device named %s" % (self.name, device.name))
        device.testbed = self

    def add_link(self, link):
        if link.name in self.links:
            raise ValueError("testbed %s already has a link named %s" % (self.name, link.name))
        dict.__setitem__(self.links, link.name, link)

"""The testbed: devices, links and servers of one test environment."""

from kavex.datastructures import AttrDict
from kavex.topology.device import Device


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
    """The devices of a testbed by name; a key that names no device reads the first device whose alias it is.

    Aliases are looked up in an index, so that adding a device, which asks whether its name is taken as a name
    or as an alias, costs the same however many devices there are.  The index is made at the first lookup by
    alias and kept as devices are added; any other change of the mapping, or of a device's alias (framework
    devices count those: Device.alias_changes), has it made again at the next lookup.  A value whose alias
    changes go uncounted (an object of another class), or an alias that cannot be a key, has every lookup by alias
    read the devices in order instead; so does a device with no alias yet (one being copied or unpickled, whose
    attributes arrive past the alias setter), until the index, made again at each lookup meanwhile, finds it.
    """

    def __init__(self, *args, **kwargs):
        dict.__init__(self, *args, **kwargs)  # again on a dict with items: it adds to them
        self._changed()

    def __missing__(self, key):
        device = self._with_alias(key)
        if device is _NONE:
            raise KeyError(key)
        return device

    def __contains__(self, key):
        return dict.__contains__(self, key) or self._with_alias(key) is not _NONE

    def get(self, key, default=None):
        device = dict.get(self, key, _NONE)
        if device is _NONE:
            device = self._with_alias(key)
        return default if device is _NONE else device

    def _with_alias(self, key):
        """The first device whose alias is `key`, or _NONE."""
        index = self.__dict__.get(_INDEX)
        if index is None or index.made_at != Device.alias_changes or index.unfinished:
            index = self.__dict__[_INDEX] = _AliasIndex(self)
        if index.complete:
            name = index.first.get(key, _NONE)
            return _NONE if name is _NONE else dict.__getitem__(self, name)
        return next((device for device in self.values() if getattr(device, "alias", None) == key), _NONE)

    def __setitem__(self, key, device):
        added = not dict.__contains__(self, key)
        dict.__setitem__(self, key, device)
        index = self.__dict__.get(_INDEX)
        if index is not None:
            if added:
                index.add(key, device)
            else:  # the device keeps its key's place: the first of an alias may now be another one
                del self.__dict__[_INDEX]

    def _changed(self):
        self.__dict__.pop(_INDEX, None)

    def __delitem__(self, key):
        dict.__delitem__(self, key)
        self._changed()

    def pop(self, *args):
        device = dict.pop(self, *args)
        self._changed()
        return device

    def popitem(self):
        item = dict.popitem(self)
        self._changed()
        return item

    def clear(self):
        dict.clear(self)
        self._changed()

    def update(self, *args, **kwargs):
        dict.update(self, *args, **kwargs)
        self._changed()

    def __ior__(self, other):
        self.update(other)
        return self

    def setdefault(self, key, default=None):
        if not dict.__contains__(self, key):
            self[key] = default
        return dict.__getitem__(self, key)

    def __getstate__(self):
        # The index is the process's own: the count of alias changes it was made at means nothing elsewhere.
        return {key: value for key, value in self.__dict__.items() if key != _INDEX}


_NONE = object()
_INDEX = "_DeviceDict__aliases"


class _AliasIndex:
    """Alias -> name of the first device with that alias, as the devices of `devices` are in order; complete
    while every device counts its alias changes and each alias can be a key; unfinished where a device has no
    alias yet."""

    def __init__(self, devices):
        self.made_at = Device.alias_changes
        self.first = {}
        self.complete = True
        self.unfinished = False
        for name, device in dict.items(devices):
            self.add(name, device)

    def add(self, name, device):
        if not self.complete:
            return
        if getattr(type(device), "alias", None) is not _COUNTED_ALIAS:
            self.complete = False
            return
        if "alias" not in device.__dict__:
            self.complete, self.unfinished = False, True
            return
        try:
            self.first.setdefault(getattr(device, "alias", None), name)
        except TypeError:  # an alias that cannot be a key
            self.complete = False


_COUNTED_ALIAS = Device.alias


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

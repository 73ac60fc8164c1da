"""Interfaces of testbed devices."""

import builtins


class Interface:
    """A device interface; `link` (storage `_link`) is the link it sits on."""

    def __init__(self, name, type, alias=None, device=None, link=None, **kwargs):
        self.name = name
        self.type = type
        if alias is not None or getattr(self, "alias", None) is None:
            self.alias = alias
        self.features = set()
        self.obj_state = "active"
        self._link = None
        if link is not None:
            self.link = link
        if device is not None:
            self.device = device
        elif "device" not in self.__dict__ and not hasattr(builtins.type(self), "device"):
            self.device = None
        for key, value in kwargs.items():
            setattr(self, key, value)

    @property
    def link(self):
        return self._link

    @link.setter
    def link(self, link):
        self._link = link

    def _on_added_from_device(self, device):
        self.device = device

    def __repr__(self):
        return "<%s %s>" % (type(self).__name__, self.name)

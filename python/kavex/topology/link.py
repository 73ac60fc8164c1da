"""Links between device interfaces."""


class Link:
    """A link joining interfaces; `interfaces` lists them in the order they were connected."""

    def __init__(self, name, alias=None, **kwargs):
        self.name = name
        self.alias = alias
        self.interfaces = []
        self.features = set()
        self.obj_state = "active"
        for key, value in kwargs.items():
            setattr(self, key, value)

    def connect_interface(self, interface):
        if interface not in self.interfaces:
            self.interfaces.append(interface)
        interface.link = self

    def __repr__(self):
        return "<%s %s>" % (type(self).__name__, self.name)

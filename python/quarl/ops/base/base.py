"""The ops feature base class (stand-in).

An ops feature is learnt from the parsed output of show commands: its class declares, in `learn`, one leaf
per value with `add_leaf` and then calls `make`.  The feature keeps its `Maker` as `maker`, offers the
mapping `callables` (name -> function usable in leaf paths) and `context_manager` (parser class -> context
object or list of them, each with a `value` such as "cli"), and may set `schema` (learnt attribute name ->
schema structure) for the check of a complete learn.
"""

from quarl.ops.base.maker import Maker


class Base:
    """Base class of ops features for one device."""

    def __init__(self, device, attributes=None, commands=None):
        self.device = device
        self.callables = {}
        self.context_manager = {}
        self.maker = Maker(parent=self, attributes=attributes, commands=commands)

    def learn(self, **kwargs):
        raise NotImplementedError("%s does not define learn" % type(self).__name__)

    def to_dict(self):
        """The learnt attributes as a nested dictionary (the names `make` set on the feature)."""
        return {name: getattr(self, name) for name in dict.fromkeys(self.maker._keys) if hasattr(self, name)}

    def __repr__(self):
        return "<%s of %s>" % (type(self).__name__, getattr(self.device, "name", self.device))

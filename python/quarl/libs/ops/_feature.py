"""What the library's ops features share (stand-in).

An ops feature is made with a connected device; `learn()` runs the device's parsers (`device.parse`) and
fills `info`; `to_dict()` gives the learnt structure.  A failing command raises out of `learn()`, with
the parser object that refused its output as the error's `parser` when the parser got that far.  An optional
command about a name that the device gave (`details`: an interface of its listing) is sent only when that name
is one line with no control character.

Profiles keep learnt features: `feature.pickle(feature)` gives the feature as bytes and `unpickle` gives it
back.  The bytes are a plain pickle, the form in which the learnt feature also comes back from the parallel
worker that learnt it, so whatever `pickle` accepts makes that trip too.  A learnt feature travels without
its device (a connected device holds open connections): its `device` becomes the device's name.  A value
that cannot be pickled raises `FeaturePickleError` naming where it sits.  `copy.copy` and `copy.deepcopy`
keep the device itself, so a copy can learn.
"""

import copy
import pickle

from quarl.base import Base
from quarl.harness.datafile.kinds import one_line

# How deep `_unpicklable` looks into a feature's values for the one that cannot be pickled.
_SEARCH_DEPTH = 20


class FeaturePickleError(TypeError):
    """A learnt feature holds a value that cannot be pickled."""


class Feature(Base):
    # Keys that comparisons of learnt structures leave out.
    exclude = []

    def __init__(self, device):
        super().__init__()
        self.device = device
        self.info = {}

    def learn(self):
        raise NotImplementedError("%s does not implement learn" % type(self).__name__)

    def parse(self, command):
        return self.device.parse(command)

    def to_dict(self):
        return {"device": _device_name(self.device), "info": copy.deepcopy(self.info)}

    def __getstate__(self):
        # Pickling only: copies keep the device (__copy__, __deepcopy__).
        state = dict(self.__dict__)
        if "device" in state:
            state["device"] = _device_name(state["device"])
        return state

    def __copy__(self):
        copied = type(self).__new__(type(self))
        copied.__dict__.update(self.__dict__)
        return copied

    def __deepcopy__(self, memo):
        # The device is a live handle, not a value: the copy shares it, wherever the feature refers to it.
        if "device" in self.__dict__:
            device = self.__dict__["device"]
            memo.setdefault(id(device), device)
        copied = type(self).__new__(type(self))
        memo[id(self)] = copied
        copied.__dict__.update(copy.deepcopy(self.__dict__, memo))
        return copied

    def pickle(self, obj):
        """`obj` (a learnt feature) as bytes; `FeaturePickleError` names the value that cannot be pickled."""
        try:
            return pickle.dumps(obj)
        except Exception as error:
            raise FeaturePickleError("%r cannot be pickled: %s" % (obj, _unpicklable(obj, error))) from error

    def unpickle(self, data):
        """The feature that `pickle` turned into `data`."""
        return pickle.loads(data)

    def __repr__(self):
        return "<%s of %s>" % (type(self).__name__, _device_name(self.__dict__.get("device")))


def _device_name(device):
    return getattr(device, "name", device)


def _unpicklable(obj, error):
    """Where in `obj` the first value that cannot be pickled sits, with the error it gives."""
    path, value = "", obj
    for _ in range(_SEARCH_DEPTH):
        children = _children(value)
        for name, child in children:
            try:
                pickle.dumps(child)
            except Exception as child_error:
                path, value, error = path + name, child, child_error
                break
        else:
            break
    if not path:
        return "%s: %s" % (type(error).__name__, error)
    return "its %s is %s (%s: %s)" % (path.lstrip("."), _describe(value), type(error).__name__, error)


def _children(value):
    if callable(value):  # a function or method is named as it is, not searched
        return []
    if isinstance(value, dict):
        return [("[%r]" % key, item) for key, item in value.items()]
    if isinstance(value, (list, tuple)):
        return [("[%d]" % index, item) for index, item in enumerate(value)]
    state = value.__getstate__() if isinstance(value, Feature) else getattr(value, "__dict__", None)
    if isinstance(state, dict):
        return [("." + str(name), item) for name, item in state.items()]
    return []


def _describe(value):
    kind = type(value)
    name = getattr(value, "__qualname__", None) if callable(value) else None
    return "%s %s" % (kind.__name__, name) if name else "a %s" % kind.__name__


def details(feature, template, name, log):
    """The parsed output of the optional command `template % name` about `name`, a name the device gave in the
    output of another command (an interface of its listing), or None (logged) when the device cannot give it.

    Such a name goes into the command only when it is one line with no control character: a line-oriented
    connection acts on those (Ctrl-U erases the line typed so far, a line break ends it), so that a name holding
    one would send what follows it as a command of its own ("Gi0/0/9<Ctrl-U>reload" runs `reload`)."""
    command = template % name
    if not one_line(str(name)):
        log.info("No details from %r: the name read from the device holds a line break or a control character, "
                 "and is put into no command", command)
        return None
    try:
        return feature.parse(command)
    except Exception as error:  # an optional command: the feature is learnt without it
        # A parser's InvalidCommandError has no text of its own: the device's refusal is its cause.
        reason = str(error) or str(error.__cause__ or "")
        log.info("No details from '%s': %s: %s", command, type(error).__name__, reason)
        return None

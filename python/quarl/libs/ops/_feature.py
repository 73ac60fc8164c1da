"""What the library's ops features share (stand-in).

An ops feature is made with a connected device; `learn()` runs the device's parsers (`device.parse`) and
fills `info`; `to_dict()` gives the learnt structure.  A failing command raises out of `learn()`, with
the parser object that refused its output as the error's `parser` when the parser got that far.
"""

import copy


class Feature:
    # Keys that comparisons of learnt structures leave out.
    exclude = []

    def __init__(self, device):
        self.device = device
        self.info = {}

    def learn(self):
        raise NotImplementedError("%s does not implement learn" % type(self).__name__)

    def parse(self, command):
        return self.device.parse(command)

    def to_dict(self):
        device = getattr(self.device, "name", self.device)
        return {"device": device, "info": copy.deepcopy(self.info)}


def details(feature, command, log):
    """The parsed output of an optional command, or None (logged) when the device cannot give it."""
    try:
        return feature.parse(command)
    except Exception as error:  # an optional command: the feature is learnt without it
        log.info("No details from '%s': %s: %s", command, type(error).__name__, error)
        return None

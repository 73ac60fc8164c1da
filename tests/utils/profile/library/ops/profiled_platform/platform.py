"""The platform feature of the test feature library: what a device runs, learnt from show version.

`Platform(device).learn()` fills `os`, `version`, `hostname` and `uptime`; `pickle` and `unpickle` turn a
feature object into text and back (the device stays behind: a learnt feature travels without it).
"""

import dill

from quarl.base import Base


class Platform(Base):
    # Keys that comparisons of learnt platforms leave out.
    exclude = ["uptime"]

    def __init__(self, device):
        super().__init__()
        self.device = device

    def learn(self):
        parsed = self.device.parse("show version")
        if "version" in parsed:  # lumo
            version = parsed["version"]
            self.os, self.version = version["os"], version["version"]
            self.hostname, self.uptime = version["hostname"], version["uptime"]
        else:  # dravo
            platform = parsed["platform"]
            self.os, self.version = platform["os"], platform["software"]["system_version"]
            self.hostname = platform["hardware"]["device_name"]
            self.uptime = "%(days)s days, %(hours)s hours" % platform["kernel_uptime"]

    def __getstate__(self):
        return {key: value for key, value in self.__dict__.items() if key != "device"}

    def pickle(self, obj):
        return dill.dumps(obj)

    def unpickle(self, text):
        return dill.loads(text)

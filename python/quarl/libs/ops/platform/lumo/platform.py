"""Platform of a lumo router, from "show version"."""

from quarl.libs.ops._feature import Feature


class Platform(Feature):
    exclude = ["uptime"]

    def learn(self):
        self.info.update(self.parse("show version")["version"])

"""Platform of a lumo router, from "show version"."""

from quarl.libs.ops._feature import Feature
# The parser that learn() runs comes with the feature, as a feature library's ops modules import theirs.
from quarl.libs.parser.lumo import show_version  # noqa: F401


class Platform(Feature):
    exclude = ["uptime"]

    def learn(self):
        self.info.update(self.parse("show version")["version"])

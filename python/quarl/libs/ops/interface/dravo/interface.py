"""Interfaces of a dravo switch: "show interface brief", then "show interface <name>" per interface."""

import logging

from quarl.libs.ops._feature import Feature, details
# The parsers that learn() runs come with the feature, as a feature library's ops modules import theirs.
from quarl.libs.parser.dravo import show_interface  # noqa: F401

log = logging.getLogger(__name__)


def long_name(short):
    """Ethernet1/1 for the brief listing's Eth1/1."""
    return "Ethernet" + short[len("Eth"):] if short.startswith("Eth") else short


class Interface(Feature):
    exclude = ["counters"]

    def learn(self):
        brief = self.parse("show interface brief")
        for short, row in brief["interface"]["ethernet"].items():
            name = long_name(short)
            entry = self.info.setdefault(name, {})
            entry["oper_status"] = row["status"]
            entry["mode"] = row["mode"]
            entry["vlan"] = row["vlan"]
            parsed = details(self, "show interface %s", name, log)
            if parsed and name in parsed:
                entry.update(parsed[name])

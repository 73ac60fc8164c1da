"""Interfaces of a lumo router: "show ip interface brief", then "show interfaces <name>" per interface."""

import logging

from quarl.libs.ops._feature import Feature, details
# The parsers that learn() runs come with the feature, as a feature library's ops modules import theirs.
from quarl.libs.parser.lumo import show_interfaces, show_ip_interface_brief  # noqa: F401

log = logging.getLogger(__name__)


class Interface(Feature):
    exclude = ["counters"]

    def learn(self):
        brief = self.parse("show ip interface brief")
        for name, row in brief["interface"].items():
            entry = self.info.setdefault(name, {})
            entry["enabled"] = row["status"] != "administratively down"
            entry["oper_status"] = row["protocol"]
            if row["ip_address"] != "unassigned":
                entry["ipv4"] = row["ip_address"]
            parsed = details(self, "show interfaces %s", name, log)
            if parsed and name in parsed:
                entry.update(parsed[name])

"""show interface brief and show interface <interface> on dravo."""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any, Optional

from .._interface import COUNTERS_SCHEMA, interface_details


class ShowInterfaceBriefSchema(Schemer):
    schema = {
        "interface": {
            "ethernet": {
                Any(): {
                    "vlan": str,
                    "type": str,
                    "mode": str,
                    "status": str,
                    "reason": str,
                    "speed": str,
                    "port_ch": str,
                }
            }
        }
    }


_ROW = re.compile(r"^(?P<name>Eth\d\S*)\s+(?P<vlan>\S+)\s+(?P<type>\S+)\s+(?P<mode>\S+)\s+(?P<status>\S+)\s+"
                  r"(?P<reason>.+?)\s+(?P<speed>\S+)\s+(?P<port_ch>\S+)\s*$")


class ShowInterfaceBrief(ShowInterfaceBriefSchema):
    """Parser for show interface brief."""

    cli_command = "show interface brief"

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        ethernet = {}
        for line in output.splitlines():
            m = _ROW.match(line.strip())
            if m:
                fields = m.groupdict()
                ethernet[fields.pop("name")] = fields
        return {"interface": {"ethernet": ethernet}} if ethernet else {}


class ShowInterfaceSchema(Schemer):
    schema = {
        Any(): {
            "oper_status": str,
            "admin_state": str,
            Optional("description"): str,
            Optional("mac_address"): str,
            Optional("ipv4"): str,
            "mtu": int,
            Optional("bandwidth"): int,
            Optional("counters"): COUNTERS_SCHEMA,
        }
    }


_PATTERNS = [
    re.compile(r"^(?P<name>\S+) is (?P<oper_status>up|down)$"),
    re.compile(r"^admin state is (?P<admin_state>\w+)"),
    re.compile(r"^Hardware: .*address: (?P<mac_address>[\w.]+)"),
    re.compile(r"^Description: (?P<description>.+)$"),
    re.compile(r"^Internet Address is (?P<ipv4>\S+)"),
    re.compile(r"^MTU (?P<mtu>\d+) bytes, BW (?P<bandwidth>\d+) Kbit"),
    re.compile(r"^(?P<in_pkts>\d+) input packets\s+(?P<in_octets>\d+) bytes"),
    re.compile(r"^(?P<in_errors>\d+) input error"),
    re.compile(r"^(?P<out_pkts>\d+) output packets\s+(?P<out_octets>\d+) bytes"),
    re.compile(r"^(?P<out_errors>\d+) output error"),
]


class ShowInterface(ShowInterfaceSchema):
    """Parser for show interface <interface>."""

    cli_command = "show interface {interface}"

    def cli(self, interface, output=None):
        if output is None:
            output = self.device.execute(self.cli_command.format(interface=interface))
        return interface_details(output, _PATTERNS, dict)

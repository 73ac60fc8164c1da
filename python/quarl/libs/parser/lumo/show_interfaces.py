"""show interfaces <interface> on lumo."""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any, Optional

from .._interface import COUNTERS_SCHEMA, interface_details


class ShowInterfacesSchema(Schemer):
    schema = {
        Any(): {
            "enabled": bool,
            "line_protocol": str,
            "oper_status": str,
            Optional("type"): str,
            Optional("mac_address"): str,
            Optional("description"): str,
            Optional("ipv4"): str,
            "mtu": int,
            Optional("bandwidth"): int,
            Optional("counters"): COUNTERS_SCHEMA,
        }
    }


_PATTERNS = [
    re.compile(r"^(?P<name>\S+) is (?P<status>up|down|administratively down), "
               r"line protocol is (?P<line_protocol>\w+)"),
    re.compile(r"^Hardware is (?P<type>[^,]+)(, address is (?P<mac_address>[\w.]+))?"),
    re.compile(r"^Description: (?P<description>.+)$"),
    re.compile(r"^Internet address is (?P<ipv4>\S+)"),
    re.compile(r"^MTU (?P<mtu>\d+) bytes, BW (?P<bandwidth>\d+) Kbit"),
    re.compile(r"^(?P<in_pkts>\d+) packets input, (?P<in_octets>\d+) bytes"),
    re.compile(r"^(?P<in_errors>\d+) input errors"),
    re.compile(r"^(?P<out_pkts>\d+) packets output, (?P<out_octets>\d+) bytes"),
    re.compile(r"^(?P<out_errors>\d+) output errors"),
]


class ShowInterfaces(ShowInterfacesSchema):
    """Parser for show interfaces <interface>."""

    cli_command = "show interfaces {interface}"

    def cli(self, interface, output=None):
        if output is None:
            output = self.device.execute(self.cli_command.format(interface=interface))
        return interface_details(output, _PATTERNS, _states)


def _states(fields):
    """The first keys of an interface, from its "<name> is <status>, line protocol is <state>" line."""
    return {"enabled": fields["status"] != "administratively down",
            "oper_status": "up" if fields["status"] == "up" else "down",
            "line_protocol": fields["line_protocol"]}

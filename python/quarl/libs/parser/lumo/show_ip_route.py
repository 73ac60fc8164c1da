"""show ip route on lumo."""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any, Optional

SOURCE_PROTOCOLS = {"L": "local", "C": "connected", "S": "static", "O": "ospf", "B": "bgp"}


class ShowIpRouteSchema(Schemer):
    schema = {
        "routes": {
            Any(): {
                "route": str,
                "source_protocol": str,
                "source_protocol_code": str,
                Optional("route_preference"): int,
                Optional("metric"): int,
                Optional("next_hop"): str,
                Optional("age"): str,
                "outgoing_interface": str,
            }
        }
    }


_CONNECTED = re.compile(r"^(?P<code>[A-Z])\*?\s+(?P<route>[\d.]+/\d+) is directly connected, "
                        r"(?P<outgoing_interface>\S+)$")
_LEARNED = re.compile(r"^(?P<code>[A-Z])\*?\s+(?P<route>[\d.]+/\d+) \[(?P<route_preference>\d+)/(?P<metric>\d+)\] "
                      r"via (?P<next_hop>[\d.]+), (?P<age>\w+), (?P<outgoing_interface>\S+)$")


class ShowIpRoute(ShowIpRouteSchema):
    """Parser for show ip route."""

    cli_command = "show ip route"
    exclude = ["age"]

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        routes = {}
        for line in output.splitlines():
            line = line.strip()
            m = _CONNECTED.match(line) or _LEARNED.match(line)
            if not m:
                continue
            fields = m.groupdict()
            code = fields.pop("code")
            entry = {"route": fields["route"], "source_protocol": SOURCE_PROTOCOLS.get(code, code),
                     "source_protocol_code": code, "outgoing_interface": fields["outgoing_interface"]}
            for key in ("route_preference", "metric"):
                if key in fields:
                    entry[key] = int(fields[key])
            for key in ("next_hop", "age"):
                if key in fields:
                    entry[key] = fields[key]
            routes[fields["route"]] = entry
        return {"routes": routes} if routes else {}

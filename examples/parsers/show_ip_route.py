"""An example device-output parser: "show ip route" parsed with regular expressions into the
nested dictionary its schema describes.  Tests and benchmarks use it as a user's parser would look.
"""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any, Optional

# The age of a learnt route: 00:05:12 for a recent one, 3w2d (weeks, days) or 1y2w for an older one.
ROUTED = re.compile(r"^(?P<code>[A-Z]\*?)\s+(?P<route>[\d.]+/\d+) \[(?P<pref>\d+)/(?P<metric>\d+)\]"
                    r" via (?P<nexthop>[\d.]+)(?:, (?P<updated>\d[\dywdhms:]*))?(?:, (?P<intf>\S+))?$")
CONNECTED = re.compile(r"^(?P<code>[A-Z]\*?)\s+(?P<route>[\d.]+/\d+) is directly connected, (?P<intf>\S+)$")


def parse_show_ip_route(output, vrf="default"):
    """The parsing loop of the parser, as a plain function."""
    result = {}
    for line in output.splitlines():
        line = line.rstrip()
        match = ROUTED.match(line) or CONNECTED.match(line)
        if not match:
            continue
        group = match.groupdict()
        routes = (result.setdefault("vrf", {}).setdefault(vrf, {}).setdefault("address_family", {})
                  .setdefault("ipv4", {}).setdefault("routes", {}))
        entry = routes.setdefault(group["route"], {"route": group["route"], "active": True,
                                                   "source_protocol_codes": group["code"], "next_hop": {}})
        if group.get("nexthop"):
            entry["route_preference"] = int(group["pref"])
            entry["metric"] = int(group["metric"])
            hop = {"index": 1, "next_hop": group["nexthop"]}
            if group["updated"]:
                hop["updated"] = group["updated"]
            if group["intf"]:
                hop["outgoing_interface"] = group["intf"]
            entry["next_hop"]["next_hop_list"] = {1: hop}
        else:
            entry["next_hop"]["outgoing_interface"] = {group["intf"]: {"outgoing_interface": group["intf"]}}
    return result


class ShowIpRouteSchema(Schemer):
    """Schema for show ip route."""

    schema = {
        "vrf": {
            Any(): {
                "address_family": {
                    Any(): {
                        Optional("routes"): {
                            Any(): {
                                "route": str,
                                "active": bool,
                                "source_protocol_codes": str,
                                Optional("route_preference"): int,
                                Optional("metric"): int,
                                "next_hop": {
                                    Optional("outgoing_interface"): {Any(): {"outgoing_interface": str}},
                                    Optional("next_hop_list"): {
                                        Any(): {
                                            "index": int,
                                            "next_hop": str,
                                            Optional("updated"): str,
                                            Optional("outgoing_interface"): str,
                                        }
                                    },
                                },
                            }
                        }
                    }
                }
            }
        }
    }


class ShowIpRoute(ShowIpRouteSchema):
    """Parser for show ip route."""

    cli_command = ["show ip route", "show ip route vrf {vrf}"]

    def cli(self, vrf="default", output=None):
        if output is None:
            command = self.cli_command[1].format(vrf=vrf) if vrf != "default" else self.cli_command[0]
            output = self.device.execute(command)
        return parse_show_ip_route(output, vrf)

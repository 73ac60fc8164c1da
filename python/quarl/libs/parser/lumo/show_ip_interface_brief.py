"""show ip interface brief on lumo."""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any


class ShowIpInterfaceBriefSchema(Schemer):
    schema = {
        "interface": {
            Any(): {
                "ip_address": str,
                "interface_is_ok": str,
                "method": str,
                "status": str,
                "protocol": str,
            }
        }
    }


_ROW = re.compile(r"^(?P<name>\S+)\s+(?P<ip_address>\S+)\s+(?P<interface_is_ok>YES|NO)\s+(?P<method>\S+)\s+"
                  r"(?P<status>up|down|administratively down)\s+(?P<protocol>up|down)\s*$")


class ShowIpInterfaceBrief(ShowIpInterfaceBriefSchema):
    """Parser for show ip interface brief."""

    cli_command = "show ip interface brief"

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        interfaces = {}
        for line in output.splitlines():
            m = _ROW.match(line.strip())
            if m:
                fields = m.groupdict()
                interfaces[fields.pop("name")] = fields
        return {"interface": interfaces} if interfaces else {}

"""show version on lumo."""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Optional


class ShowVersionSchema(Schemer):
    schema = {
        "version": {
            "os": str,
            "version": str,
            "platform": str,
            "hostname": str,
            "uptime": str,
            Optional("image"): str,
            Optional("last_reload_reason"): str,
            Optional("processor_board_id"): str,
            Optional("config_register"): str,
            Optional("main_memory"): str,
        }
    }


_PATTERNS = [
    re.compile(r"^(?P<os>\w+) Software, .*Version (?P<version>[\w.()]+),"),
    re.compile(r"^(?P<hostname>\S+) uptime is (?P<uptime>.+)$"),
    re.compile(r'^System image file is "(?P<image>[^"]+)"'),
    re.compile(r"^Last reload reason: (?P<last_reload_reason>.+)$"),
    re.compile(r"^\w+ (?P<platform>\S+) .*processor with (?P<main_memory>\S+) bytes of memory"),
    re.compile(r"^Processor board ID (?P<processor_board_id>\S+)"),
    re.compile(r"^Configuration register is (?P<config_register>\S+)"),
]


class ShowVersion(ShowVersionSchema):
    """Parser for show version."""

    cli_command = "show version"
    exclude = ["uptime"]

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        version = {}
        for line in output.splitlines():
            line = line.strip()
            for pattern in _PATTERNS:
                m = pattern.match(line)
                if m:
                    version.update(m.groupdict())
                    break
        return {"version": version} if version else {}

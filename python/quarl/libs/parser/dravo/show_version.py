"""show version on dravo."""
import re

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Optional


class ShowVersionSchema(Schemer):
    schema = {
        "platform": {
            "os": str,
            "software": {
                "system_version": str,
                Optional("bios_version"): str,
                Optional("system_image_file"): str,
            },
            "hardware": {
                "model": str,
                Optional("processor_board_id"): str,
                Optional("device_name"): str,
                Optional("bootflash"): str,
            },
            "kernel_uptime": {"days": int, "hours": int, "minutes": int, "seconds": int},
        }
    }


# The section of the answer that each line's fields go into, and the line.
_RULES = [
    ("platform", re.compile(r"^\w+ \w+ Operating System \((?P<os>[\w-]+)\) Software")),
    ("software", re.compile(r"^BIOS: version (?P<bios_version>\S+)")),
    ("software", re.compile(r"^[\w-]+: version (?P<system_version>\S+)")),
    ("software", re.compile(r"^[\w-]+ image file is: (?P<system_image_file>\S+)")),
    ("hardware", re.compile(r"^\w+ (?P<model>\S+ .+ Chassis)$")),
    ("hardware", re.compile(r"^Processor Board ID (?P<processor_board_id>\S+)")),
    ("hardware", re.compile(r"^Device name: (?P<device_name>\S+)")),
    ("hardware", re.compile(r"^bootflash:\s+(?P<bootflash>\d+ kB)")),
]
_UPTIME = re.compile(r"^Kernel uptime is (?P<days>\d+) day\(s\), (?P<hours>\d+) hour\(s\), "
                     r"(?P<minutes>\d+) minute\(s\), (?P<seconds>\d+) second\(s\)")


class ShowVersion(ShowVersionSchema):
    """Parser for show version."""

    cli_command = "show version"
    exclude = ["kernel_uptime"]

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        software, hardware, platform = {}, {}, {}
        sections = {"platform": platform, "software": software, "hardware": hardware}
        for line in output.splitlines():
            line = line.strip()
            m = _UPTIME.match(line)
            if m:
                platform["kernel_uptime"] = {k: int(v) for k, v in m.groupdict().items()}
                continue
            for section, pattern in _RULES:
                m = pattern.match(line)
                if m:
                    sections[section].update(m.groupdict())
                    break
        if software:
            platform["software"] = software
        if hardware:
            platform["hardware"] = hardware
        return {"platform": platform} if platform else {}

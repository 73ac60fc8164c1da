"""{{ cookiecutter.__class_name }}: parser of a show command of {{ cookiecutter.__os }} devices."""

import re

from quarl.schemer import Schemer


class {{ cookiecutter.__class_name }}Schema(Schemer):
    """Schema of the parsed output."""

    schema = {
        "name": str,
    }


class {{ cookiecutter.__class_name }}({{ cookiecutter.__class_name }}Schema):
    """Parses the output of the show command on {{ cookiecutter.__os }} devices."""

    cli_command = "show example"

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        parsed = {}
        pattern = re.compile(r"^Name: +(?P<name>\S+)$")
        for line in output.splitlines():
            match = pattern.match(line.strip())
            if match:
                parsed["name"] = match.group("name")
        return parsed

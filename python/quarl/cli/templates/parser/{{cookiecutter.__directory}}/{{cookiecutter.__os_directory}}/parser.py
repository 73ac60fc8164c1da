"""{{ cookiecutter.__class_name }}: parser of "{{ cookiecutter.__command }}" on {{ cookiecutter.__os }} devices."""

import re

from quarl.schemer import Schemer


class {{ cookiecutter.__class_name }}Schema(Schemer):
    """Schema of the parsed output: describe here the keys that the command's output gives."""

    schema = {
        "line": {
            int: str,  # line number: the text of the line
        },
    }


class {{ cookiecutter.__class_name }}({{ cookiecutter.__class_name }}Schema):
    """Parses the output of "{{ cookiecutter.__command }}" on {{ cookiecutter.__os }} devices."""

    cli_command = "{{ cookiecutter.__command }}"

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        parsed = {}
        # One pattern per kind of line, with the values in named groups; this one takes every line that is not
        # blank.  Replace it with the patterns of the lines your command shows.
        text_line = re.compile(r"^(?P<text>\S.*)$")
        for number, line in enumerate(output.splitlines(), start=1):
            match = text_line.match(line.strip())
            if match:
                parsed.setdefault("line", {})[number] = match.group("text")
        return parsed

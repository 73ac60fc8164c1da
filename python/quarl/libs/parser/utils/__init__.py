"""Finding the parser of a command for a device, through the catalogue parsers.json."""
import functools
import importlib
import json
import os
import re

CATALOGUE = os.path.join(os.path.dirname(os.path.dirname(__file__)), "parsers.json")
PLACEHOLDER = re.compile(r"\{(\w+)\}")


@functools.lru_cache(maxsize=None)
def _catalogue():
    with open(CATALOGUE) as f:
        return json.load(f)


def _parser_class(record, os_name):
    """The class a catalogue record names: the record's module lies in the package's folder of the OS."""
    module = importlib.import_module("%s.%s.%s" % (record["package"], os_name, record["module_name"]))
    return getattr(module, record["class"])


def _records_for(device):
    """(command text, record) for every parser of the device's OS, in catalogue order."""
    os_name = getattr(device, "os", None)
    for command, entry in _catalogue().items():
        if command == "tokens" or os_name not in entry:
            continue
        yield command, entry[os_name]


def _match(template, command, fuzzy):
    """The placeholder values when `command` fits `template`, else None.

    A template word in braces takes any one word; other words must be equal, or, when fuzzy, the
    command's word must begin the template's word (case-insensitive)."""
    words, wanted = template.split(), command.split()
    if len(words) != len(wanted):
        return None
    values = {}
    for word, given in zip(words, wanted):
        placeholder = PLACEHOLDER.fullmatch(word)
        if placeholder:
            values[placeholder.group(1)] = given
        elif not (word == given or fuzzy and word.lower().startswith(given.lower())):
            return None
    return values


def get_parser(command, device, fuzzy=False):
    """The parser of `command` on `device`.

    Without fuzzy matching: (parser class, placeholder values), preferring a command text that is the
    command itself over one whose placeholders take its words. With fuzzy matching: a list of
    (command text, parser class, placeholder values), every command text that fits. Raises when no
    parser fits."""
    command = " ".join(command.split())
    matches = []
    for template, record in _records_for(device):
        values = _match(template, command, fuzzy)
        if values is None:
            continue
        if not fuzzy and not values:
            return _parser_class(record, device.os), {}
        matches.append((template, _parser_class(record, device.os), values))
    if not matches:
        raise LookupError("no parser for the command '%s' on OS '%s'" % (command, getattr(device, "os", None)))
    if fuzzy:
        return matches
    return matches[0][1], matches[0][2]


def get_parser_exclude(command, device):
    """The keys that comparisons of this command's output leave out."""
    parser, _ = get_parser(command, device)
    return list(getattr(parser, "exclude", []))

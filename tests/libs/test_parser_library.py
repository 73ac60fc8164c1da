"""The feature library's parsers: the catalogue, the lookup and the parsers on the example devices."""
import os
import pathlib
import sys
import tempfile

import pytest
import yaml

import quarl.libs.parser
from quarl.json.catforge import MakeParsers, _worker
from quarl.libs.parser.utils import CATALOGUE, get_parser, get_parser_exclude


class Device:
    def __init__(self, os):
        self.os = os


# The parser library walked as one root entry, its links made relative to the repository.
PARSER_DATAFILE = {
    "root_directories": {
        "parser": {"root": "quarl.libs.parser", "url": {"link": "python/", "branch": "main", "style": "github"}}
    }
}


class RepositoryLinks(MakeParsers):
    """MakeParsers with links below the repository's folder that holds the package quarl.

    The builder makes links relative to an installation's checkout of the library; this tree is not one,
    so each link keeps the module's whole path, which is cut here to its part below that folder."""

    def make(self):
        super().make()
        home = str(pathlib.Path(quarl.libs.parser.__file__).parents[3]) + "/"

        def relink(node):
            for key, value in node.items():
                if key == "url":
                    node[key] = value.replace(home, "", 1)
                elif isinstance(value, dict):
                    relink(value)

        relink(self.output)


def write_catalogue(folder, path):
    """Build the parser library's catalogue and write it to `path` as the build driver does."""
    datafile = os.path.join(folder, "parser_datafile.yaml")
    with open(datafile, "w") as f:
        yaml.safe_dump(PARSER_DATAFILE, f)
    _worker((RepositoryLinks(datafile), path))


def test_catalogue_is_what_the_builder_writes(tmp_path, monkeypatch):
    monkeypatch.setenv("VIRTUAL_ENV", str(tmp_path))
    write_catalogue(str(tmp_path), str(tmp_path / "parsers.json"))
    with open(CATALOGUE) as f:
        shipped = f.read()
    assert shipped == (tmp_path / "parsers.json").read_text(), (
        "parsers.json is out of date: run python tests/libs/test_parser_library.py")


@pytest.mark.parametrize(
    "command, os, fuzzy, expected",
    [
        ("show version", "lumo", False, ("ShowVersion", {})),
        ("show  version", "dravo", False, ("ShowVersion", {})),
        ("show interfaces Loopback0", "lumo", False, ("ShowInterfaces", {"interface": "Loopback0"})),
        ("show interface brief", "dravo", False, ("ShowInterfaceBrief", {})),
        ("show interface Eth1/1", "dravo", False, ("ShowInterface", {"interface": "Eth1/1"})),
        ("sh ver", "lumo", True, [("show version", "ShowVersion", {})]),
        ("sh int brief", "dravo", True, [("show interface brief", "ShowInterfaceBrief", {}),
                                         ("show interface {interface}", "ShowInterface", {"interface": "brief"})]),
    ],
)
def test_get_parser(command, os, fuzzy, expected):
    found = get_parser(command, Device(os), fuzzy=fuzzy)
    if fuzzy:
        assert [(text, cls.__name__, values) for text, cls, values in found] == expected
    else:
        assert (found[0].__name__, found[1]) == expected


@pytest.mark.parametrize("command, os", [("show version", "other"), ("show bogus", "lumo"), ("sh ver", "lumo")])
def test_get_parser_refuses(command, os):
    with pytest.raises(LookupError, match="no parser for the command"):
        get_parser(command, Device(os))


def test_exclusions():
    assert get_parser_exclude("show ip route", Device("lumo")) == ["age"]
    assert get_parser_exclude("show ip interface brief", Device("lumo")) == []


@pytest.mark.parametrize(
    "device, command, check",
    [
        ("R1", "show version", lambda out: out["version"]["version"] == "17.6.3"),
        ("R1", "show ip interface brief",
         lambda out: out["interface"]["GigabitEthernet0/0/1"]["status"] == "administratively down"),
        ("R1", "show ip route", lambda out: out["routes"]["10.255.0.2/32"]["metric"] == 2),
        ("R1", "show interfaces GigabitEthernet0/0/0",
         lambda out: out["GigabitEthernet0/0/0"]["counters"]["in_pkts"] == 118294),
        ("R2", "show version", lambda out: out["platform"]["kernel_uptime"]["days"] == 41),
        ("R2", "show interface brief", lambda out: out["interface"]["ethernet"]["Eth1/2"]["reason"] == "Link not connected"),
        ("R2", "show interface Ethernet1/1", lambda out: out["Ethernet1/1"]["admin_state"] == "up"),
    ],
)
def test_parsers_on_the_example_devices(testbed, device, command, check):
    dev = testbed.devices[device]
    dev.connect(log_stdout=False)
    assert check(dev.parse(command))


if __name__ == "__main__":
    # Rewrite the shipped catalogue from the parser library.
    os.environ.setdefault("VIRTUAL_ENV", sys.prefix)
    with tempfile.TemporaryDirectory() as folder:
        write_catalogue(folder, CATALOGUE)

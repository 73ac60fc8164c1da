"""The feature library's parsers: the catalogue, the lookup and the parsers on the example devices."""
import importlib
import inspect
import json
import pkgutil

import pytest

import quarl.libs.parser
from quarl.libs.parser.utils import CATALOGUE, get_parser, get_parser_exclude
from quarl.schemer import Schemer


class Device:
    def __init__(self, os):
        self.os = os


def catalogue_from_the_parsers():
    """What parsers.json must hold: every parser class of the library under its command texts."""
    catalogue, tokens = {}, set()
    for info in pkgutil.walk_packages(quarl.libs.parser.__path__, "quarl.libs.parser."):
        if info.ispkg or info.name.endswith(".utils"):
            continue
        module = importlib.import_module(info.name)
        package, module_name = info.name.rsplit(".", 1)
        os_name = package.rsplit(".", 1)[1]
        for name, cls in inspect.getmembers(module, inspect.isclass):
            if issubclass(cls, Schemer) and cls.__module__ == info.name and "cli_command" in vars(cls):
                commands = cls.cli_command if isinstance(cls.cli_command, list) else [cls.cli_command]
                for text in commands:
                    catalogue.setdefault(text, {})[os_name] = {
                        "class": name, "doc": cls.__doc__, "module_name": module_name, "package": package}
                tokens.add(os_name)
    catalogue["tokens"] = sorted(tokens)
    return catalogue


def test_catalogue_lists_every_parser_in_the_builders_layout():
    with open(CATALOGUE) as f:
        text = f.read()
    assert json.loads(text) == catalogue_from_the_parsers()
    assert text == json.dumps(json.loads(text), sort_keys=True, indent=2, separators=(",", ": ")) + "\n"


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

"""The "csv" testbed source: a CSV inventory becomes a testbed file that loads, and bad inventories get an error
that names the file and the row."""
import os
import sys

import pytest
import yaml

from kavex.topology.inventory import CsvInventory, InventoryError
from kavex.topology.loader import load

RECORDINGS = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "recordings")
HEADER = "name,os,type,ip,username,password\n"


@pytest.fixture
def source(tmp_path, monkeypatch):
    """source(csv text, *options) -> the plug-in, built as the create command builds it."""

    def make(text, *options):
        (tmp_path / "devices.csv").write_text(text)
        monkeypatch.setattr(sys, "argv", ["/bin/quarl", "--inventory", str(tmp_path / "devices.csv"), *options])
        return CsvInventory()

    return make


def test_an_inventory_becomes_a_testbed_that_loads(source, tmp_path, capsys):
    plugin = source(" Name ,OS,type,ip,username,password\n"
                    "R1,lumo,router,10.0.0.1,admin,s3cret\n"
                    "\n"
                    "R2,dravo,,2001:db8::2,,\n", "--recordings", os.path.abspath(RECORDINGS))
    plugin.to_testbed_file(str(tmp_path / "lab" / "tb.yaml"))
    plugin.print_result()
    testbed = load(tmp_path / "lab" / "tb.yaml")
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    assert (r1.os, r1.type, str(r1.connections.cli.ip)) == ("lumo", "router", "10.0.0.1")
    assert r1.credentials["default"] == {"username": "admin", "password": "s3cret"}
    assert (r2.os, r2.type, r2.credentials, str(r2.connections.cli.ip)) == ("dravo", None, None, "2001:db8::2")
    assert r1.connections.defaults.via == "cli" and testbed.name == "tb"
    out = capsys.readouterr().out
    assert "R1: os lumo, type router, ip 10.0.0.1, username admin" in out and "s3cret" not in out
    assert [path.name for path in (tmp_path / "lab").iterdir()] == ["tb.yaml"]


def test_recordings_default_to_a_folder_beside_the_testbed(source, tmp_path, capsys):
    plugin = source(HEADER + "R1,lumo,router,,,\n")
    plugin.to_testbed_file(str(tmp_path / "tb.yaml"))
    device = yaml.safe_load((tmp_path / "tb.yaml").read_text())["devices"]["R1"]
    assert device["connections"]["cli"] == {"class": "mock", "protocol": "ssh", "recording": "recordings/R1.yaml"}
    plugin.print_result()
    assert "(no recording yet at %s)" % (tmp_path / "recordings" / "R1.yaml") in capsys.readouterr().out


@pytest.mark.parametrize("text, message", [
    ("", "the file is empty"),
    ("name,os,type,ip,username\nR1,lumo,router,,admin\n", "the first row must name the columns name, os, type, "
                                                          "ip, username, password once each"),
    (HEADER.replace("\n", ",site\n") + "R1,lumo,router,,,,lab\n", "once each (found: name, os, type, ip, "
                                                                  "username, password, site)"),
    (HEADER + "R1,lumo,router,,,\n,lumo,router,,,\n", "row 3: the device has no name"),
    (HEADER + "R1,lumo,router,,,\nR1,dravo,switch,,,\n", "row 3: device R1 is given twice"),
    (HEADER + "R1,lumo,router,10.0.0.300,,\n", "row 2: the ip '10.0.0.300' of device R1 is not an IP address"),
    (HEADER + "../R1,lumo,router,,,\n", "row 2: the device name '../R1' is not a plain name"),
    (HEADER + "R1,lumo,router\n", "row 2: 3 fields, the header has 6"),
])
def test_bad_inventories_are_refused_and_nothing_is_written(source, tmp_path, text, message):
    plugin = source(text)
    with pytest.raises(InventoryError) as raised:
        plugin.to_testbed_file(str(tmp_path / "tb.yaml"))
    assert str(raised.value).startswith("inventory '%s'" % (tmp_path / "devices.csv"))
    assert message in str(raised.value)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["devices.csv"]


def test_a_missing_inventory_file_and_missing_options(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["/bin/quarl", "--inventory", str(tmp_path / "none.csv")])
    with pytest.raises(InventoryError, match="none.csv': No such file or directory"):
        CsvInventory().to_testbed_file(str(tmp_path / "tb.yaml"))
    monkeypatch.setattr(sys, "argv", ["/bin/quarl"])
    with pytest.raises(SystemExit):
        CsvInventory()
    assert "quarl create testbed csv: error: the following arguments are required: --inventory" in (
        capsys.readouterr().err)

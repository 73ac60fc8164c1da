"""Testbed-source plug-in "csv": a CSV inventory of devices turned into a testbed file.

    quarl create testbed csv --output testbed.yaml --inventory devices.csv [--recordings DIR]

The inventory has a header row naming the columns name, os, type, ip, username and password (in any order),
then one device per row; only the name is required.  Each device gets a mock connection `cli` that answers from
the recording <DIR>/<name>.yaml (DIR relative to the testbed file, default "recordings"), and its username and
password become its default credentials.  The testbed file holds the passwords as given, as testbed files do;
nothing this plug-in prints or logs shows them.

The create command hands the plug-in only the output path; the plug-in reads its own options from what the
command left in `sys.argv`, with the parser that `argument_parser` gives (the command's help shows its help).
"""

import argparse
import csv
import errno
import ipaddress
import os
import sys

import yaml

from kavex.utils.fileutils import write_whole

COLUMNS = ("name", "os", "type", "ip", "username", "password")


class InventoryError(ValueError):
    """The inventory cannot be turned into a testbed: the message says what is wrong and where."""


class CsvInventory:
    """The plug-in: built without arguments, it reads its options from the process arguments."""

    def __init__(self):
        program = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "kavex"
        self.options = self.argument_parser("%s create testbed csv" % program).parse_args(sys.argv[1:])
        self.path = None
        self.devices = {}

    @staticmethod
    def argument_parser(prog):
        """The parser of the plug-in's own options; the create command's help shows its help."""
        parser = argparse.ArgumentParser(prog=prog, add_help=False,
                                         description="Options of the csv testbed source.")
        parser.add_argument("--inventory", required=True, metavar="CSV",
                            help="the CSV inventory: columns %s, one device per row" % ", ".join(COLUMNS))
        parser.add_argument("--recordings", default="recordings", metavar="DIR",
                            help="folder of the devices' recordings <name>.yaml, relative to the testbed file "
                                 "(default: recordings)")
        return parser

    def to_testbed_file(self, path):
        """Write the testbed file at `path` (through a temporary file beside it: a failure leaves no file)."""
        self.devices = read_inventory(self.options.inventory)
        testbed = {"devices": {name: self._device(name, row) for name, row in self.devices.items()}}
        text = yaml.safe_dump(testbed, sort_keys=False, default_flow_style=False)
        write_file(path, text)
        self.path = path

    def _device(self, name, row):
        device = {key: row[key] for key in ("os", "type") if row[key]}
        if row["username"] or row["password"]:
            device["credentials"] = {"default": {key: row[key] for key in ("username", "password") if row[key]}}
        cli = {"class": "mock", "protocol": "ssh"}
        if row["ip"]:
            cli["ip"] = row["ip"]
        cli["recording"] = os.path.join(self.options.recordings, name + ".yaml")
        device["connections"] = {"defaults": {"via": "cli"}, "cli": cli}
        return device

    def print_result(self):
        """Say what was written: each device with its OS, type and address; never a password."""
        print("Testbed file '%s' written with %d device(s):" % (self.path, len(self.devices)))
        base = os.path.dirname(os.path.abspath(self.path))
        for name, row in self.devices.items():
            details = ", ".join("%s %s" % (key, row[key]) for key in ("os", "type", "ip", "username") if row[key])
            recording = os.path.join(base, self.options.recordings, name + ".yaml")
            missing = "" if os.path.isfile(recording) else " (no recording yet at %s)" % recording
            print("  %s: %s%s" % (name, details or "no details", missing))


def read_inventory(path):
    """The rows of the inventory at `path`, by device name, each a mapping of the six columns to texts."""
    where = "inventory '%s'" % path
    try:
        with open(path, encoding="utf-8-sig", newline="") as stream:
            rows = list(csv.reader(stream))
    except OSError as error:
        raise InventoryError("%s: %s" % (where, error.strerror or error)) from None
    except (UnicodeDecodeError, csv.Error) as error:
        raise InventoryError("%s: not a CSV text file (%s)" % (where, error)) from None
    if not rows:
        raise InventoryError("%s: the file is empty; its first row names the columns %s"
                             % (where, ", ".join(COLUMNS)))
    header = [column.strip().lower() for column in rows[0]]
    unknown = [column for column in header if column not in COLUMNS]
    missing = [column for column in COLUMNS if column not in header]
    if unknown or missing or len(set(header)) != len(header):
        raise InventoryError("%s: the first row must name the columns %s once each (found: %s)"
                             % (where, ", ".join(COLUMNS), ", ".join(rows[0])))
    devices = {}
    for number, fields in enumerate(rows[1:], start=2):
        if not any(field.strip() for field in fields):
            continue  # a blank line
        row_where = "%s, row %d" % (where, number)
        if len(fields) != len(header):
            raise InventoryError("%s: %d fields, the header has %d" % (row_where, len(fields), len(header)))
        row = {column: field.strip() for column, field in zip(header, fields)}
        check_row(row_where, row, devices)
        devices[row["name"]] = row
    return devices


def check_row(where, row, devices):
    name = row["name"]
    if not name:
        raise InventoryError("%s: the device has no name" % where)
    if name in (".", "..") or os.path.basename(name) != name or "\\" in name:
        raise InventoryError("%s: the device name %r is not a plain name (it names its recording file)"
                             % (where, name))
    if name in devices:
        raise InventoryError("%s: device %s is given twice" % (where, name))
    if row["ip"]:
        try:
            ipaddress.ip_address(row["ip"])
        except ValueError:
            raise InventoryError("%s: the ip %r of device %s is not an IP address" % (where, row["ip"], name)) \
                from None


def write_file(path, text):
    """Write `text` into the file `path` whole (kavex.utils.fileutils.write_whole), readable by its owner alone:
    the file holds the devices' passwords.  A failure leaves no file, and the earlier file of that name as it
    was, and raises InventoryError naming `path` as given and the cause ("is a folder", "permission denied")."""
    where = "testbed file '%s'" % path
    if path.endswith(("/", os.sep)) or os.path.isdir(path):
        raise InventoryError("%s: is a folder; give the name of the file to write" % where)
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise InventoryError("%s: cannot make its folder '%s': %s"
                             % (where, os.path.dirname(path), _cause(error))) from None
    try:
        write_whole(path, text, permissions=0o600)
    except OSError as error:
        raise InventoryError("%s: %s" % (where, _cause(error))) from None


def _cause(error):
    """What an OSError says of its file, without the file's name: "permission denied", "is a folder"."""
    if error.errno in (errno.EISDIR, errno.EBUSY) and error.filename2 is not None:
        return "is a folder"
    if error.errno in (errno.EEXIST, errno.ENOTDIR):
        return "a file is in the way"
    text = error.strerror or str(error)
    return text[:1].lower() + text[1:]

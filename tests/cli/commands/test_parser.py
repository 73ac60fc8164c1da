"""The parse command: options, the selection of all commands, the driver and one command on one device."""
import inspect
import json
import logging
import os
import sys
import zipfile
from pathlib import Path

import pytest
import yaml

from quarl.cli.commands.parser import ParserCommand
from quarl.schemer.util.exceptions import SchemaEmptyParserError

from ..conftest import EXAMPLE_TESTBED
from .conftest import (RESULT_RECORD, NoSpace, Refusal, files_outside, fill_up, full_log_stream, renamed_testbed,
                       result_files, run_onto_a_full_disk, run_program)

CATALOGUE = {
    "show a": {"lumo": {}, "dravo": {}},
    "show b {x}": {"lumo": {}},
    "show {x} c": {"lumo": {}},
    "show d": {"dravo": {}},
    "tokens": ["lumo", "dravo"],
    "show e": {"lumo": {}},
}


class Device:
    def __init__(self, os="lumo", name="R1"):
        self.os, self.name = os, name


@pytest.mark.parametrize(
    "os, expected",
    [("lumo", ["show a", "show e"]), ("dravo", ["show a", "show d"]), ("other", []), (None, [])],
)
def test_filter_all_commands(os, expected):
    assert ParserCommand()._filter_all_commands(CATALOGUE, Device(os)) == expected


def test_argument_step_keeps_unknown_arguments_for_later_readers(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/bin/quarl", "parse", "x"])
    command = ParserCommand()
    args = command.parse_args(["show version", "--testbed-file", "tb.yaml", "--timeout", "30", "--extra", "1"])
    assert (args.commands, args.testbed_file, args.timeout, args.archive_dir) == (["show version"], "tb.yaml", 30, None)
    assert sys.argv == ["/bin/quarl", "--extra", "1"]
    assert (args.output, args.devices, args.fuzzy, args.raw, args.rest) == (None, None, False, False, False)


# ---- one command on one device ------------------------------------------------------------------

class FakeDevice:
    """A connected device whose parse returns a preset result or raises."""

    def __init__(self, result, name="R1", os="lumo"):
        self.name, self.os, self.result = name, os, result
        self.log = logging.getLogger("test.device." + name)

    def parse(self, command):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def execute(self, command):
        return "raw text of " + command


class FakeSummary:
    def __init__(self):
        self.rows = []

    def add_message(self, msg):
        self.rows.append(msg)

    def add_sep_line(self):
        self.rows.append("---")


@pytest.fixture
def command(monkeypatch):
    import quarl.cli.commands.parser as module

    monkeypatch.setattr(module, "get_parser_exclude", lambda command, device: ["uptime"])
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    cmd.loglevel = logging.INFO
    return cmd


def test_success_writes_sorted_json_with_exclude(command, tmp_path):
    summary = FakeSummary()
    command.parse(object(), FakeDevice({"b": 1, "a": {"Z": 2, "9": 3}}), str(tmp_path), "show version | include up",
                  summary)
    stem = f"{tmp_path}/R1_show-version-pipe-include-up"
    assert (tmp_path / "R1_show-version-pipe-include-up_parsed.txt").read_text() == (
        '{\n  "_exclude": [\n    "uptime"\n  ],\n  "a": {\n    "9": 3,\n    "Z": 2\n  },\n  "b": 1\n}')
    assert summary.rows == [" Parsed command 'show version | include up'", f" -  Parsed structure: {stem}_parsed.txt",
                            f" -  Device Console:   {stem}_console.txt", "---"]


def test_the_console_file_holds_the_info_records_whatever_the_loggers_levels(command, tmp_path, monkeypatch,
                                                                             keep_root_logger):
    device = FakeDevice({"b": 1}, name="R7")

    def parse(what):  # a parser's own record, and the device's
        logging.getLogger("tests.parser").info("parsing %s", what)
        device.log.info("device output")
        return {"b": 1}

    monkeypatch.setattr(device, "parse", parse)
    keep_root_logger.setLevel(logging.WARNING)
    monkeypatch.setattr(device.log, "level", logging.WARNING)
    monkeypatch.setattr(device.log, "propagate", False)  # as a device's logger
    command.parse(object(), device, str(tmp_path), "show x", FakeSummary())
    console = (tmp_path / "R7_show-x_console.txt").read_text().splitlines()
    assert [line.rpartition(": ")[2] for line in console] == ["parsing show x", "device output"], console


def test_printed_json_has_no_exclude(command, capsys):
    command.parse(object(), FakeDevice({"b": 1}), None, "show x", None)
    assert capsys.readouterr().out == '{\n  "b": 1\n}\n'


@pytest.mark.parametrize(
    "error, rows",
    [
        (SchemaEmptyParserError(), [" Parsed command 'show x' but it returned empty",
                                    " -  Device Console: {d}/R1_show-x_console.txt", "---"]),
        (ValueError("bad"), [" Could not parse 'show x'", " -  Exception:      {d}/R1_show-x_exception.txt",
                             " -  Device Console: {d}/R1_show-x_console.txt", "---"]),
    ],
)
def test_failed_reads_are_reported_not_raised(command, tmp_path, error, rows):
    summary = FakeSummary()
    root_handlers = list(logging.getLogger().handlers)
    command.parse(object(), FakeDevice(error), str(tmp_path), "show x", summary)
    assert summary.rows == [row.format(d=tmp_path) for row in rows]
    assert logging.getLogger().handlers == root_handlers
    exception_file = tmp_path / "R1_show-x_exception.txt"
    if isinstance(error, ValueError):
        assert exception_file.read_text().startswith("Issue with the parser show x\n\n")
        assert "ValueError: bad" in exception_file.read_text()
    else:
        assert not exception_file.exists()


def test_generic_os_row(command, tmp_path):
    summary = FakeSummary()
    command.parse(object(), FakeDevice(KeyError("k"), os="generic"), str(tmp_path), "show x", summary)
    assert summary.rows[2] == " -  Mandatory field 'os' was not given in the yaml file"


def test_mixed_keys_are_written_as_texts(command, tmp_path):
    command.parse(None, FakeDevice({10: "a", "9": "b"}), str(tmp_path), "show x", FakeSummary())
    assert json.loads((tmp_path / "R1_show-x_parsed.txt").read_text()) == {"10": "a", "9": "b"}
    assert (tmp_path / "R1_show-x_parsed.txt").read_text().index('"10"') < (tmp_path / "R1_show-x_parsed.txt").read_text().index('"9"')


@pytest.mark.parametrize(
    "result, message",
    [({1: "a", "1": "b"}, "keys 1 and '1' of the output are both '1' in JSON"),
     ({"a": {1, 2}}, "not JSON serializable")],
)
def test_output_that_cannot_be_json_fails_that_command_only(command, tmp_path, result, message):
    summary = FakeSummary()
    assert command.parse(None, FakeDevice(result), str(tmp_path), "show x", summary) is False
    assert summary.rows[0] == " Could not parse 'show x'"
    assert message in (tmp_path / "R1_show-x_exception.txt").read_text()
    assert not (tmp_path / "R1_show-x_parsed.txt").exists()


def test_the_record_of_results_keeps_any_text_of_a_command_and_device(command, tmp_path):
    # The record's lines end where '"], "' stands: a command or device name that holds it is still one entry.
    texts = ['show "], "x', 'show \\"], "y\\', "show \u00e9\udce9"]
    for text in texts:
        assert command.parse(None, FakeDevice({"a": 1}, name='R"], "1'), str(tmp_path), text, FakeSummary()) is True
    files = json.loads((tmp_path / RESULT_RECORD).read_text())["files"]
    assert sorted(map(tuple, files.values())) == sorted(("parse", text, 'R"], "1') for text in texts for _ in "cp")


def test_file_names_stay_inside_the_output_directory_and_apart(command, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    device = FakeDevice({"a": 1}, name="../R1")
    command.parse(None, device, str(out), "show a/b", FakeSummary())
    command.parse(None, device, str(out), "show a b", FakeSummary())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert sorted(p.name for p in out.glob("*_parsed.txt")) == ["..-R1_show-a-b-2_parsed.txt", "..-R1_show-a-b_parsed.txt"]


def test_a_step_on_its_own_takes_no_name_a_file_has_where_the_record_cannot_be_written(command, tmp_path):
    # The record is a folder: the step's names are taken by creating each file where none is, as a run takes them.
    (tmp_path / RESULT_RECORD).mkdir()
    (tmp_path / "R1_show-x_exception.txt").write_text("not this step's")
    assert command.parse(None, FakeDevice({"a": 1}), str(tmp_path), "show x", FakeSummary()) is True
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != RESULT_RECORD) == [
        "R1_show-x-2_console.txt", "R1_show-x-2_parsed.txt", "R1_show-x_exception.txt"]
    assert (tmp_path / "R1_show-x_exception.txt").read_text() == "not this step's"


class RefusingSummary(FakeSummary):
    def add_message(self, msg):
        raise ValueError("no room for %r" % msg)


@pytest.mark.parametrize("device, summary, error", [
    (FakeDevice(KeyboardInterrupt()), FakeSummary(), KeyboardInterrupt),  # Ctrl-C as the device answers
    (FakeDevice({"a": 1}), RefusingSummary(), ValueError),  # the summary it is handed raises
], ids=["interrupted", "its summary raises"])
def test_a_step_on_its_own_that_raises_gives_back_the_names_it_claimed(command, tmp_path, device, summary, error):
    # The step claims its files' names in the folder's record before it writes them; leaving by an error, it
    # gives them back as it does when it returns, or they would stay taken from every other program until this
    # one ends.
    with pytest.raises(error):
        command.parse(None, device, str(tmp_path), "show x", summary)
    assert "claims" not in json.loads((tmp_path / RESULT_RECORD).read_text())


@pytest.mark.parametrize("full, second_row, left", [
    (("_parsed",), " -  Exception:      {d}/R1_show-x_exception.txt", ["_console", "_exception"]),
    (("_parsed", "_exception"), " -  Reason:         OSError: [Errno 28] No space left on device", ["_console"]),
    (("_console",), " -  Exception:      {d}/R1_show-x_exception.txt", ["_exception"]),
    (("_console", "_exception"), " -  Reason:         OSError: [Errno 28] No space left on device", []),
])
def test_an_output_file_that_cannot_be_written_fails_that_command(command, monkeypatch, tmp_path, capsys, full,
                                                                  second_row, left):
    import quarl.cli.commands.parser as module

    def opener(path, mode="r", **options):
        return NoSpace(path, mode) if any(w in path for w in full) else open(path, mode, **options)

    device = FakeDevice({"a": 1})
    device.parse = lambda cmd: device.log.info("output of %s", cmd) or device.result
    # An earlier run's parsed structure, which the record of results gives to this command on this device.
    assert command.parse(object(), device, str(tmp_path), "show x", FakeSummary()) is True
    (tmp_path / "R1_show-x_parsed.txt").write_text("earlier run")
    (tmp_path / "R1_show-x_console.txt").unlink()
    monkeypatch.setattr(module, "open", opener, raising=False)
    if "_console" in full:
        full_log_stream(monkeypatch, "_console")
    summary = FakeSummary()
    assert command.parse(object(), device, str(tmp_path), "show x", summary) is False
    # The rows name only files that exist: no console file when it could not be written.
    console_row = [] if "_console" in full else [f" -  Device Console: {tmp_path}/R1_show-x_console.txt"]
    assert summary.rows == [" Could not parse 'show x'", second_row.format(d=tmp_path)] + console_row + ["---"]
    # The earlier run's parsed structure is replaced by this run's exception file; when that could not be written
    # either, it stays as it was.
    earlier = [] if "_exception" in left else ["R1_show-x_parsed.txt"]
    assert all((tmp_path / name).read_text() == "earlier run" for name in earlier)
    # Nothing half-written is left, and logging reports no error of its own.
    assert result_files(tmp_path) == sorted(earlier + [f"R1_show-x{w}.txt" for w in left])
    assert "Logging error" not in capsys.readouterr().err


def test_a_failing_catalogue_read_reaches_the_files_exit(monkeypatch):
    import quarl.cli.commands.parser as module

    exits = []

    class Recorded:
        def __init__(self, path):
            self.file = open(path)

        def __enter__(self):
            return self.file

        def __exit__(self, *exc_info):
            exits.append(exc_info)
            self.file.close()

    class BrokenJson:
        @staticmethod
        def load(file):
            raise ValueError("not JSON")

    monkeypatch.setattr(module, "open", Recorded, raising=False)
    monkeypatch.setattr(module, "json", BrokenJson)
    command = ParserCommand()
    with pytest.raises(ValueError, match="not JSON"):
        command.run(command.parser.parse_args(["show x", "--testbed-file", EXAMPLE_TESTBED]))
    assert [(kind, str(error)) for kind, error, _ in exits] == [(ValueError, "not JSON")]


class Lookup:
    """A lookup result, or one match of a fuzzy lookup, whose element `failing` cannot be read."""

    def __init__(self, items, failing, error):
        self.items, self.failing, self.error = items, failing, error

    def __getitem__(self, index):
        if index == self.failing:
            sys._clear_type_cache()  # as other work may: a later read then drops an error left pending
            raise self.error
        return self.items[index]


@pytest.mark.parametrize("fuzzy, failing", [(False, 0), (True, 1)])
def test_a_lookup_result_that_cannot_be_read_raises_its_own_error(monkeypatch, fuzzy, failing):
    import quarl.cli.commands.parser as module

    error = Refusal("unreadable")
    found = Lookup(("show version", {}, {}) if fuzzy else ({}, {}), failing, error)
    monkeypatch.setattr(module, "get_parser", lambda command, device, fuzzy: [found] if fuzzy else found)
    command = ParserCommand()
    argv = ["show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"] + ["--fuzzy"] * fuzzy
    with pytest.raises(Refusal) as raised:
        command.run(command.parser.parse_args(argv))
    assert raised.value is error


def test_a_fuzzy_match_that_cannot_be_read_ends_the_run_at_its_device_s_turn(monkeypatch, tmp_path):
    # With an output directory the commands are looked up before the first device; R3's match that cannot be read
    # still ends the run at R3's turn, once R1 is handled.
    import quarl.cli.commands.parser as module

    error, get_parser = Refusal("unreadable"), module.get_parser

    def lookup(command, device, fuzzy):
        found = get_parser(command, device, fuzzy=fuzzy)
        return [Lookup(found[0], 0, error)] if device.name == "R3" else found

    monkeypatch.setattr(module, "get_parser", lookup)
    command, out = ParserCommand(), tmp_path / "out"
    with pytest.raises(Refusal) as raised:
        command.run(command.parser.parse_args(["sh ver", "--fuzzy", "--testbed-file", EXAMPLE_TESTBED,
                                               "--devices", "R1", "R3", "--output", str(out)]))
    assert raised.value is error
    assert (out / "R1_show-version_parsed.txt").exists()


@pytest.mark.parametrize("unusual", ["a lookup result read once", "commands that change at the turn"])
def test_with_fuzzy_matching_each_command_is_handed_over_with_its_own_matches(monkeypatch, tmp_path, unusual):
    # With an output directory the commands are looked up before the first device: a lookup result that can be
    # read only once, or a device whose commands at its turn are not those looked up, still gets each command's own.
    import quarl.cli.commands.parser as module

    command = ParserCommand()
    if unusual == "a lookup result read once":
        get_parser = module.get_parser
        monkeypatch.setattr(module, "get_parser",
                            lambda command, device, fuzzy: iter(get_parser(command, device, fuzzy=fuzzy)))
        commands, stem = ["sh ver"], "show-version"
    else:
        selections = []
        command._filter_all_commands = lambda data, device: selections.append(device) or (
            ["show version"] if len(selections) == 1 else ["show ip route"])
        commands, stem = ["all"], "show-ip-route"
    out = tmp_path / "out"
    assert command.run(command.parser.parse_args([*commands, "--fuzzy", "--testbed-file", EXAMPLE_TESTBED,
                                                  "--devices", "R1", "--output", str(out)])) is None
    assert sorted(path.name for path in out.glob("*_parsed.txt")) == ["R1_%s_parsed.txt" % stem]


@pytest.mark.parametrize("level, verbose", [(2**64, False), (-2**64, True)])
def test_a_log_level_of_any_size_is_compared_with_info(monkeypatch, capsys, level, verbose):
    import quarl.cli.commands.parser as module

    connections = []
    init = module.Quarl.init

    def recording_init(path):
        testbed = init(path)
        device = testbed.devices["R1"]
        connect = device.connect
        device.connect = lambda **settings: connections.append(settings) or connect(**settings)
        return testbed

    monkeypatch.setattr(module, "Quarl", type("Quarl", (), {"init": staticmethod(recording_init)}))
    command = ParserCommand()
    command.loglevel = level
    assert command.run(command.parser.parse_args(["show version", "--testbed-file", EXAMPLE_TESTBED,
                                                  "--devices", "R1"])) is None
    out, err = capsys.readouterr()
    assert json.loads(out)["version"]["hostname"] == "R1"
    assert [settings["log_stdout"] for settings in connections] == [verbose]
    assert ("100%" in err) == verbose  # the completion bar


def test_raw_mode(command, tmp_path, capsys):
    command.raw = True
    summary = FakeSummary()
    command.parse(None, FakeDevice({}), str(tmp_path), "show clock", summary)
    assert summary.rows == [" Executed command 'show clock'", f" -  Device Console:   {tmp_path}/R1_show-clock_console.txt",
                            "---"]
    command.parse(None, FakeDevice({}), None, "show clock", None)
    assert capsys.readouterr().out == "raw text of show clock\n"


# ---- end to end through the `quarl` program --------------------------------------------------------

def test_parse_one_command_prints_json(quarl):
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R2")
    assert done.returncode == 0, done.stderr
    parsed = json.loads(done.stdout[done.stdout.index("{"):done.stdout.rindex("}") + 1])
    assert parsed["platform"]["software"]["system_version"] == "10.2(5)"
    assert "_exclude" not in parsed


def test_parse_all_with_output_archive_inside_it(quarl, tmp_path):
    out = tmp_path / "out"
    done = quarl("parse", "all", "--testbed-file", EXAMPLE_TESTBED, "--output", str(out),
                 "--archive-dir", str(out / "archive"), "-q")
    assert done.returncode == 0 and "left out of the archive" not in done.stderr, done.stderr
    names = sorted(p.name for p in out.iterdir())
    assert "R1_show-ip-route_parsed.txt" in names and "R2_show-interface-brief_parsed.txt" in names
    # R3 does not answer: its commands are still handed over and fail one by one.
    assert {"R3_show-version_exception.txt", "connection_R3.txt"} <= set(names)
    parsed = json.loads((out / "R1_show-ip-route_parsed.txt").read_text())
    assert parsed["_exclude"] == ["age"] and parsed["routes"]["10.255.0.2/32"]["next_hop"] == "10.1.12.2"
    with zipfile.ZipFile(out / "archive" / "snapshot.zip") as archive:
        members = archive.namelist()
    assert "R1_show-version_parsed.txt" in members
    assert not any(name.endswith(".zip") for name in members)


def test_refused_command_and_missing_parser(quarl, tmp_path):
    out = tmp_path / "out"
    done = quarl("parse", "show interfaces GigabitEthernet0/0/1", "show bogus", "--testbed-file", EXAMPLE_TESTBED,
                 "--devices", "R1", "--output", str(out))
    assert done.returncode == 1, done.stderr  # no command gave a result
    assert "Could not parse 'show interfaces GigabitEthernet0/0/1'" in done.stdout
    assert "Could not find parser for 'show bogus'" in done.stdout
    assert (out / "R1_show-interfaces-GigabitEthernet0-0-1_exception.txt").exists()


def test_fuzzy_and_developer_modes(quarl, tmp_path):
    out = tmp_path / "out"
    done = quarl("parse", "sh int Ethernet1/1", "--fuzzy", "--developer", "--testbed-file", EXAMPLE_TESTBED,
                 "--devices", "R2", "--output", str(out))
    assert done.returncode == 0, done.stderr
    parsed = json.loads((out / "R2_show-interface-Ethernet1-1_parsed.txt").read_text())
    assert parsed["Ethernet1/1"]["mtu"] == 9216
    developer = (out / "R2_show-interface-Ethernet1-1_console_dev.txt").read_text()
    assert "\nDeveloper percentage: " in developer


def test_unknown_device_ends_the_run(quarl):
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R9")
    assert done.returncode != 0
    assert "Could not find device 'R9' in Testbed file" in done.stdout + done.stderr


def test_rest_mode_keeps_each_device_in_its_own_connection_log_once(quarl, tmp_path):
    out = tmp_path / "out"
    done = quarl("parse", "/api/v1/system", "/api/v1/interfaces", "--rest", "--via", "R1:rest", "--testbed-file",
                 EXAMPLE_TESTBED, "--output", str(out))
    assert done.returncode == 0, done.stderr
    assert json.loads((out / "R1_-api-v1-system_parsed.txt").read_text())["hostname"] == "R1"
    assert (out / "R2_-api-v1-system_exception.txt").exists()
    logs = {name: (out / f"connection_{name}.txt").read_text().splitlines() for name in ("R1", "R2", "R3")}
    # The connection log holds the connection's own lines, once; each request's lines are in its console file,
    # once.
    assert logs["R1"] == ["+++ R1: connecting via 'rest' (mock, recording R1.yaml) +++", "R1#"]
    assert logs["R2"] == ["+++ R2: connecting via 'cli' (mock, recording R2.yaml) +++", "R2#"]
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as file:
        bodies = yaml.safe_load(file)["rest"]
    for path in ("/api/v1/system", "/api/v1/interfaces"):
        console = (out / ("R1_%s_console.txt" % path.replace("/", "-"))).read_text().splitlines()
        assert console == ["+++ R1 with via 'rest': GET %s +++" % path] + json.dumps(bodies[path], indent=2).splitlines()
    assert logs["R3"] == ["+++ R3: connecting via 'cli' (mock, recording R3.yaml) +++",
                          "R3: connection failed: Connection refused by 192.0.2.13 port 22"]
    for name, lines in logs.items():
        assert len(set(lines)) == len(lines), lines  # nothing twice
        assert not any(other in line for line in lines for other in logs if other != name), lines


def test_via_chooses_a_device_connection_by_its_name_else_its_alias(quarl, tmp_path):
    # R1 (alias uut) is chosen by its alias; R2 (alias helper) by its name, which wins over its alias.
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "R2", "R3",
                 "--via", "uut:rest", "helper:nothing", "R2:cli", "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    first_lines = {name: (tmp_path / "out" / f"connection_{name}.txt").read_text().splitlines()[0]
                   for name in ("R1", "R2", "R3")}
    assert first_lines == {"R1": "+++ R1: connecting via 'rest' (mock, recording R1.yaml) +++",
                           "R2": "+++ R2: connecting via 'cli' (mock, recording R2.yaml) +++",
                           "R3": "+++ R3: connecting via 'cli' (mock, recording R3.yaml) +++"}


# In the program's process: the connection logs are files on a full disk.
UNWRITABLE_CONNECTION_LOGS = "import errno, logging, os\n" + inspect.getsource(NoSpace) + '''
open_log = logging.FileHandler._open
logging.FileHandler._open = lambda handler: (NoSpace(handler.baseFilename, handler.mode)
                                             if "connection_" in os.path.basename(handler.baseFilename)
                                             else open_log(handler))
'''


def test_parse_fails_when_its_only_device_cannot_write_its_connection_log(python, tmp_path):
    done = run_program(python, tmp_path, ["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1",
                                          "--output", "out"], UNWRITABLE_CONNECTION_LOGS)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "|  Parsed command 'show version'" in done.stdout and "|  Could not write the connection log" in done.stdout
    assert "-  Log:" not in done.stdout  # the summary names no file that does not exist
    assert result_files(tmp_path / "out") == ["R1_show-version_console.txt", "R1_show-version_parsed.txt"]


@pytest.mark.parametrize("name, part", [("lab/R1", "lab-R1"), ("../x", "..-x")])
def test_every_file_of_a_device_stays_inside_the_output_directory(quarl, tmp_path, name, part):
    done = quarl("parse", "show version", "--testbed-file", renamed_testbed(tmp_path, name), "--devices", name,
                 "--output", "out")
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert set(result_files(out)) == {f"connection_{part}.txt", f"{part}_show-version_console.txt",
                                      f"{part}_show-version_parsed.txt"}
    assert files_outside(tmp_path, out) == []
    assert f"-  Log: out/connection_{part}.txt" in done.stdout


@pytest.mark.parametrize("room", ["for a few files", "for nothing"])
def test_parse_onto_a_full_disk(quarl, tmp_path, full_disk, room):
    argv = ["parse", "all", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output"]
    out, commands, parsed = run_onto_a_full_disk(quarl, tmp_path, full_disk, room, argv,
                                                 r"Parsed command '(.*?)'", r"Could not parse '(.*?)'")
    for command in commands:
        stem = out / ("R1_" + command.replace(" ", "-"))
        assert Path(f"{stem}_parsed.txt").exists() == (command in parsed)
        assert command not in parsed or Path(f"{stem}_console.txt").exists()


def test_a_device_that_cannot_connect_onto_a_full_disk_is_booked_and_the_run_goes_on(quarl, full_disk):
    # R3 refuses the connection after the disk filled up: its failure is booked, R1 is still parsed.
    fill_up(full_disk)
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R3", "R1",
                 "--output", str(full_disk / "out"))
    assert done.returncode == 1 and "error:" not in done.stderr, done.stderr
    summaries = done.stdout.split("Quarl Parse Summary for ")[1:]
    assert [s.split()[0] for s in summaries] == ["R3", "R1"]
    assert "Failed to connect to R3" in summaries[0] and "Could not write the connection log" in summaries[0]
    # Nothing half-written: what is left is whole (R3's console is empty in any run), no temporary file.
    assert all(p.stat().st_size == 0 and not p.name.startswith(".") for p in (full_disk / "out").iterdir())


# ---- code of the user's objects that empties the lists holding them ------------------------------------------
# Each program runs in an interpreter of its own (run_emptying); the code of a device, a log handler, a parser's
# result or the module's replaced `os` empties, through gc.get_referrers, the lists holding what it is given,
# once.  The run goes on with what it had read, and the process lives on.

# A testbed of three devices whose name or alias (`hostile`), once the testbed is loaded, empties the lists
# holding the device's name; none connects.
EMPTYING_DEVICES = """
import logging
import quarl.cli.commands.parser as module
from connix.core.errors import ConnectionError

connected = []


class Device:
    armed = False

    def __init__(self, name):
        self.text, self.os, self.log = name, "lumo", logging.getLogger("emptying." + name)

    def read(self, step, value):
        if Device.armed and step == hostile:
            Device.armed = False
            empty_lists_holding(self.text)
        return value

    name = property(lambda self: self.read("name", self.text))
    alias = property(lambda self: self.read("alias", "uut-" + self.text))

    def connect(self, **settings):
        connected.append(self.text)
        raise ConnectionError("refused")


def init(path):
    Device.armed = True
    return type("Testbed", (), {"devices": {device.text: device for device in map(Device, ["R0", "R1", "R2"])}})


module.Quarl = type("Quarl", (), {"init": staticmethod(init)})
command = module.ParserCommand()
print(command.run(command.parse_args(["show x", "--testbed-file", "tb.yaml", "--via", "uut-R2:cli"])), connected)
"""


@pytest.mark.parametrize("hostile", ["alias", "name"], ids=["via table checked", "device names checked"])
def test_device_code_that_empties_the_lists_holding_a_name_leaves_every_device_checked(run_emptying, hostile):
    done = run_emptying(f"hostile = {hostile!r}\n" + EMPTYING_DEVICES)
    assert (done.returncode, done.stdout) == (0, "1 ['R0', 'R1', 'R2']\n"), done.stderr[-2000:]


# A handler of the process-wide REST logger whose `hostile` step, the `at`-th time it comes, empties the lists
# holding it: reading its file name (the name of the connection log, which it claims to write) or closing it.
EMPTYING_REST_HANDLER = """
import logging, os, tempfile
from quarl.cli.commands.parser import ParserCommand

os.chdir(tempfile.mkdtemp())
count = {"read name": 0, "close": 0}


class Handler(logging.Handler):
    def step(self, name):
        count[name] += 1
        if name == hostile and count[name] == at:
            empty_lists_holding(self)

    @property
    def baseFilename(self):
        self.step("read name")
        return os.path.abspath("out/connection_R1.txt")

    def close(self):
        self.step("close")
        super().close()

    def emit(self, record):
        pass


handler = Handler()
logging.getLogger("restlink.libs.cordel.implementation").addHandler(handler)
command = ParserCommand()
done = command.run(command.parse_args(["/api/v1/system", "--rest", "--via", "R1:rest", "--testbed-file", testbed,
                                       "--devices", "R1", "--output", "out"]))
print(done, count[hostile] >= at, sorted(os.listdir("out")))
"""


@pytest.mark.parametrize("hostile, at", [("read name", 2), ("close", 1), ("read name", 3), ("close", 2)],
                         ids=["log joined", "console captured", "log left", "log's handler closed"])
def test_a_rest_log_handler_that_empties_the_lists_holding_it_leaves_the_run_whole(run_emptying, hostile, at):
    done = run_emptying(f"hostile, at, testbed = {hostile!r}, {at}, {EXAMPLE_TESTBED!r}\n" + EMPTYING_REST_HANDLER)
    files = [RESULT_RECORD, "R1_-api-v1-system_console.txt", "R1_-api-v1-system_parsed.txt", "connection_R1.txt"]
    assert (done.returncode, done.stdout) == (0, f"None True {files}\n"), done.stderr[-2000:]


# One command on one device, whose files are noted through the module's replaced `os` (hostile "os": the name of
# its console file empties the lists holding it), or whose parser's result has a key whose hash empties that
# result once its keys of mixed kinds are made texts (hostile "key").
EMPTYING_RESULT = """
import json, logging, os, tempfile
import quarl.cli.commands.parser as module

real = os


class Path:
    def __getattr__(self, name):
        return getattr(real.path, name)

    def basename(self, path):
        if hostile == "os" and path.endswith("_console.txt"):
            empty_lists_holding(path)
        return real.path.basename(path)


class Key(str):
    armed = False
    __eq__ = str.__eq__

    def __hash__(self):
        if Key.armed:
            Key.armed = False
            result.clear()
        return str.__hash__(self)


result = {Key("a"): "-".join(map(str, range(40))), 2: "y"}  # a text of its own, freed with the result


class Device:
    name, os, log = "R1", "lumo", logging.getLogger("device.R1")

    def parse(self, command):
        Key.armed = hostile == "key"
        return result


class Summary:
    def add_message(self, row=None):
        pass

    add_sep_line = add_message


module.os = type("Os", (), {"path": Path(), "__getattr__": lambda self, name: getattr(real, name)})()
command = module.ParserCommand()
command.raw = command.rest = False
command.loglevel = logging.INFO
folder = tempfile.mkdtemp()
print(command.parse(None, Device(), folder, "show x", Summary()))
print(sorted(json.load(open(real.path.join(folder, ".quarl-results.json")))["files"]))
print(json.load(open(real.path.join(folder, "R1_show-x_parsed.txt"))))
"""


@pytest.mark.parametrize("hostile", ["os", "key"], ids=["files noted", "keys made texts"])
def test_a_command_whose_files_or_result_empty_what_holds_them_is_written_whole(run_emptying, hostile):
    done = run_emptying(f"hostile = {hostile!r}\n" + EMPTYING_RESULT)
    texts = "-".join(map(str, range(40)))
    assert (done.returncode, done.stdout) == (0, "True\n['R1_show-x_console.txt', 'R1_show-x_parsed.txt']\n"
                                              f"{{'2': 'y', 'a': '{texts}'}}\n"), done.stderr[-2000:]

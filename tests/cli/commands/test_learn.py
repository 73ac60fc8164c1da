"""The learn command: options and run, feature selection and connection, the learning pass, the summaries and
the worker that learns one feature on one device; end to end through the `quarl` program."""
import inspect
import itertools
import json
import logging
import os
import re
import subprocess
import sys
import tempfile
import zipfile

import pytest

from connix.core.errors import ConnectionError as ConnixConnectionError
from kavex.utils import termination
from quarl.cli.commands import learn
from quarl.cli.commands.learn import LearnCommand

from ..conftest import EXAMPLE_TESTBED
from .conftest import (FakeDevice, FakeTestbed, NoSpace, Refusal, SerialPcall, failing_options, files_outside,
                       full_log_stream, result_files, run_onto_a_full_disk, run_program)

SUMMARY_LOGGER = "quarl.utils.summary"


def summary_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name in (SUMMARY_LOGGER, "quarl.cli.commands.learn")]


def row(text):
    """A message row of an 80-wide summary."""
    return "| " + text.ljust(76) + " |"


def box(title, rows):
    """The rows of an 80-wide summary: the title box, then `rows` ("-" a separator), then the closing row."""
    line = lambda text: row(text) if text not in ("-", "=") else "|" + text * 78 + "|"
    top = "+" + "=" * 78 + "+"
    return [top, line(title), top] + [line(row) for row in rows] + [line("="), "\n"]


# ---- the module and the class -------------------------------------------------------------------------------

def test_module_names_and_class():
    names = [n for n in vars(learn) if not n.startswith("__")]
    assert names == ["os", "json", "shutil", "logging", "tqdm", "product", "get_ops", "get_ops_exclude", "OrderedDict",
                     "OpsDir", "format_filter_exception", "Command", "importlib", "pcall", "Quarl", "Summary",
                     "ConnixFileHandler", "ConnectionError", "termination", "log", "EXCLUDE_OPS", "LearnCommand"]
    assert learn.EXCLUDE_OPS == ["__init__.py", "__pycache__", "tests", "vxlan_consistency"]
    assert learn.ConnectionError is ConnixConnectionError
    assert learn.log.name == "quarl.cli.commands.learn"
    import quarl.libs.ops
    assert learn.OpsDir is quarl.libs.ops
    assert LearnCommand.__doc__ == "\n    Command to learn Ops object and save to file\n    "
    assert (LearnCommand.name, LearnCommand.help) == ("learn", "Command to learn device features and save to file")
    assert LearnCommand.description.startswith(
        "\nLearn device feature and parse into Python datastructures\n\n    List of available features: https://")
    assert LearnCommand.usage.splitlines()[4] == "  {prog} ospf --testbed-file /path/to/testbed.yaml"
    assert str(inspect.signature(LearnCommand._learn_ops)) == (
        "(self, ops_list, devices, directory, testbed, single, learn_hostname, learn_os)")
    assert LearnCommand._learn_ops.__doc__ == "Learn OPS' features on multiple devices"
    assert str(inspect.signature(LearnCommand._retrieve_ops)) == "(self, device, feature, directory)"


def test_parallel_call_falls_back_to_the_second_module(python):
    done = python("import sys; sys.modules['kavex.async'] = None\n"
                  "import kavex.async_, quarl.cli.commands.learn as m\n"
                  "print(m.pcall is kavex.async_.pcall)")
    assert done.stdout.strip() == "True", done.stderr


# ---- options and run --------------------------------------------------------------------------------------

def test_options_and_the_argument_step(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/bin/quarl", "learn", "ospf"])
    args = LearnCommand().parse_args(["ospf,bgp", "all", "--testbed-file", "tb.yaml", "--foo", "--via", "R1:ssh"])
    assert sys.argv == ["/bin/quarl", "--foo"]
    assert (args.ops, args.testbed_file, args.via, args.devices, args.output) == (
        ["ospf,bgp", "all"], "tb.yaml", ["R1:ssh"], None, ".")
    assert not (args.single_process or args.learn_hostname or args.learn_os) and args.archive_dir is None
    assert "--archive-dir  " in LearnCommand().parser.format_help()  # its value name is empty


class RunRecorder:
    def __init__(self, monkeypatch, tmp_path):
        self.testbed = FakeTestbed(FakeDevice("R1"))
        self.loaded = []
        quarl = type("Quarl", (), {"init": staticmethod(lambda path: self.loaded.append(path) or self.testbed)})
        monkeypatch.setattr(learn, "Quarl", quarl)
        monkeypatch.chdir(tmp_path)
        self.command = LearnCommand()
        self.calls = []
        self.command._learn_ops = lambda *args: self.calls.append(args)

    def __call__(self, *argv):
        return self.command.run(self.command.parser.parse_args(list(argv)))


@pytest.fixture
def run(monkeypatch, tmp_path):
    return RunRecorder(monkeypatch, tmp_path)


@pytest.mark.parametrize("argv, message", [
    ([], "No --testbed-file provided, quarl learn --help for usage"),
    (["ospf", "--testbed-file", ""], "No --testbed-file provided, quarl learn --help for usage"),
    (["--testbed-file", "tb.yaml"], "No feature provided, quarl learn --help for usage"),
    (["--testbed-file", "tb.yaml", "--devices", "R1"], "No feature provided, quarl learn --help for usage"),
])
def test_run_refuses_missing_options_before_reading_the_testbed(run, argv, message):
    with pytest.raises(Exception) as caught:
        run(*argv)
    assert type(caught.value) is Exception and str(caught.value) == message
    assert run.loaded == [] and run.calls == []


@pytest.mark.parametrize("option, error", [
    # Only a missing option is absent: any other error of reading it is raised as it is.
    ("testbed_file", KeyboardInterrupt()),
    ("testbed_file", Refusal("unreadable")),
    ("single_process", KeyboardInterrupt()),
    ("learn_hostname", Refusal("unreadable")),
])
def test_an_option_that_cannot_be_read_raises_its_own_error(run, option, error):
    args = failing_options(run.command.parser.parse_args(["ospf", "--testbed-file", "tb.yaml"]), option, error)
    with pytest.raises(type(error)) as raised:
        run.command.run(args)
    assert raised.value is error and run.calls == []


@pytest.mark.parametrize("word", ["R1", "R1:a:b"])
def test_a_malformed_via_word_fails_before_the_output_directory_exists(run, tmp_path, word):
    with pytest.raises(ValueError, match="DEVICE:CONNECTION"):
        run("ospf", "--testbed-file", "tb.yaml", "--via", "R1:ssh", word, "--output", "out")
    assert run.loaded == ["tb.yaml"] and not (tmp_path / "out").exists() and run.calls == []
    assert run.command.vias == {"R1": "ssh"}


def test_run_hands_over_to_the_learning_step(run, tmp_path):
    run("ospf,bgp", "all", "--testbed-file", "tb.yaml", "--devices", "--via", "R1:ssh", "R1:telnet",
        "--output", "out/a/b", "--single-process", "--learn-os")
    (ops, devices, directory, testbed, single, hostname, learn_os), = run.calls
    assert ops == ["ospf", "bgp", "all"] and devices is run.testbed.devices and directory == "out/a/b"
    assert testbed is run.testbed and (single, hostname, learn_os) == (True, False, True)
    assert run.command.vias == {"R1": "telnet"}
    assert (tmp_path / "out" / "a" / "b").is_dir()
    run("ospf", "--testbed-file", "tb.yaml", "--devices", "R2", "R1", "--output", "out/a/b", "--via")
    assert run.calls[1][1] == ["R2", "R1"] and run.command.vias == {}
    run("ospf", "--testbed-file", "tb.yaml", "--output", "")  # the current folder: nothing to create
    assert run.calls[2][2] == ""


@pytest.mark.parametrize("output, archived", [("out", True), (".", False), ("./", True)])
def test_archive_of_the_output_directory(run, tmp_path, caplog, output, archived):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "bgp_ops.txt").write_text("{}")
    (tmp_path / "top.txt").write_text("x")
    with caplog.at_level(logging.INFO, logger="quarl.cli.commands.learn"):
        run("bgp", "--testbed-file", "tb.yaml", "--output", output, "--archive-dir", "arch/inner")
    archive = tmp_path / "arch" / "inner" / "snapshot.zip"
    assert archive.exists() == archived
    assert ("Creating archive file: arch/inner/snapshot" + ".zip" in caplog.text) == archived
    if archived:
        with zipfile.ZipFile(archive) as z:
            assert ("bgp_ops.txt" in z.namelist()) == (output == "out")
            assert ("top.txt" in z.namelist()) == (output == "./")


def test_an_ending_at_once_while_the_archive_is_made_leaves_nothing(run, tmp_path, monkeypatch):
    # A second Ctrl-C while the archive is made ends the program at once, removing the temporaries that the
    # program recorded (kavex.utils.termination): the scratch folder with the half-made archive is one of them.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    (tmp_path / "out").mkdir()
    left = []

    def half_made(file, *args, **kwargs):
        with open(file, "wb") as made:
            made.write(b"PK")
        termination._remove(list(termination._temporaries))  # what the ending at once removes
        left.extend(os.listdir(temporary))
        raise KeyboardInterrupt  # in place of the process's end

    monkeypatch.setattr(zipfile, "ZipFile", half_made)
    with pytest.raises(KeyboardInterrupt):
        run("bgp", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "arch")
    assert left == [] and os.listdir(temporary) == [] and os.listdir(tmp_path / "out") == []
    assert not (tmp_path / "arch").exists()


# ---- the learning step: features, connections, pass and summaries ----------------------------------------------

class Step:
    """Runs _learn_ops with fake devices, a serial parallel call and a recording worker."""

    def __init__(self, monkeypatch, caplog, *devices):
        self.testbed = FakeTestbed(*devices)
        self.pcall = SerialPcall()
        monkeypatch.setattr(learn, "pcall", self.pcall)
        self.command = LearnCommand()
        self.command.vias = {}
        self.worked = []
        self.results = {}  # (device name, feature) -> result
        self.command._retrieve_ops = self.worker
        self.caplog = caplog

    def worker(self, device, feature, directory):
        self.worked.append((device.name, feature, directory))
        default = ("%s/%s_%s_ops.txt" % (directory, feature, device.name),
                   "%s/%s_%s_console.txt" % (directory, feature, device.name), None, device.name)
        return self.results.get((device.name, feature), default)

    def __call__(self, ops, devices, directory="out", single=False, hostname=False, learn_os=False):
        self.caplog.clear()
        with self.caplog.at_level(logging.INFO):
            self.learnt = self.command._learn_ops(ops, devices, directory, self.testbed, single, hostname, learn_os)
        return summary_lines(self.caplog)


@pytest.fixture
def step(monkeypatch, caplog):
    return lambda *devices: Step(monkeypatch, caplog, *devices)


def test_all_is_the_folders_of_the_ops_package_then_config(step, monkeypatch, tmp_path):
    for folder in ["ospf", "bgp", "tests", "__pycache__", "interface", "config", "vxlan_consistency"]:
        (tmp_path / folder).mkdir()
    (tmp_path / "__init__.py").write_text("")
    (tmp_path / "utils.py").write_text("")
    monkeypatch.setattr(learn, "OpsDir", type("Ops", (), {"__file__": str(tmp_path / "__init__.py")}))
    s = step(FakeDevice("R1"))
    lines = s(["all"], ["R1"])
    assert lines[0] == "\nLearning '['bgp', 'config', 'interface', 'ospf', 'config']' on devices '['R1']'"
    assert [w[1] for w in s.worked] == ["bgp", "config", "interface", "ospf", "config"]


@pytest.mark.parametrize("ops", [["all", "bgp"], ["ALL"], ["ospf,bgp"]])
def test_other_feature_lists_stay_as_given(step, ops):
    s = step(FakeDevice("R1"))
    s(ops, ["R1"])
    assert [w[1] for w in s.worked] == ops


def test_an_unlistable_ops_folder_stops_before_the_start_line(step, monkeypatch, tmp_path):
    monkeypatch.setattr(learn, "OpsDir", type("Ops", (), {"__file__": str(tmp_path / "gone" / "__init__.py")}))
    s = step(FakeDevice("R1"))
    with pytest.raises(StopIteration):
        s(["all"], ["R1"])
    assert summary_lines(s.caplog) == [] and s.testbed.devices["R1"].connects == []


def test_connections_and_the_book_of_selected_names(step):
    r1, r2, r3 = FakeDevice("R1", alias="uut"), FakeDevice("R2", alias="helper", connect_error=ConnixConnectionError("no")), FakeDevice("R3")
    s = step(r1, r2, r3)
    s.command.vias = {"uut": "alias-choice", "R2": "name-choice", "helper": "ignored"}
    lines = s(["bgp"], ["R9", "R1", "R2", "R3", "R1"], directory="out/", hostname=True)
    assert lines[0] == "\nLearning '['bgp']' on devices '['R9', 'R1', 'R2', 'R3', 'R1']'"
    base = {"log_stdout": False, "init_config_commands": [], "learn_hostname": True, "learn_os": False}
    # The connection library writes each log under a temporary name beside it, until the learning pass is over.
    logfiles = {d.name: d.connects[0]["logfile"] for d in (r1, r2, r3)}
    for name, logfile in logfiles.items():
        assert re.fullmatch(r"out/\.connection_%s\.txt\.[0-9a-f]+\.tmp" % name, logfile)
    assert r1.connects == [dict(base, logfile=logfiles["R1"], via="alias-choice")] * 2
    assert r2.connects == [dict(base, logfile=logfiles["R2"], via="name-choice")]
    assert r3.connects == [dict(base, logfile=logfiles["R3"])] and "via" not in r3.connects[0]
    # Every device the testbed holds is learnt, the failed one too, and a device selected twice once.
    assert s.worked == [("R1", "bgp", "out/"), ("R2", "bgp", "out/"), ("R3", "bgp", "out/")]
    titles = [line for line in lines if "Summary for device" in line]
    assert [t.split()[-2] for t in titles] == ["R9", "R1", "R2", "R3"]
    missing = box("Quarl Learn Summary for device R9", [" Device 'R9' does not exist in the  Testbed file", "-"])
    assert lines[1:1 + len(missing)] == missing
    assert row(" Failed to connect to R2") in lines


class LoggingDevice(FakeDevice):
    """Connects as the connection library does: a file handler on the device's log writes the connection log."""

    def connect(self, **kwargs):
        super().connect(**kwargs)
        self.log.setLevel(logging.INFO)
        self.log.addHandler(logging.FileHandler(kwargs["logfile"]))
        self.log.info("connected to %s", self.name)


def test_a_connection_log_that_cannot_be_written_fails_that_device(step, monkeypatch, tmp_path, capsys):
    full_log_stream(monkeypatch, "connection_R2")
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    s = step(LoggingDevice("R1"), LoggingDevice("R2"))
    lines = s(["bgp"], ["R1", "R2"], directory="out")
    assert result_files(out) == ["connection_R1.txt"]
    assert (out / "connection_R1.txt").read_text() == "connected to R1\n"
    # The summary names no connection log that does not exist.
    assert lines[lines.index(row("Quarl Learn Summary for device R2")) + 2:][:4] == [
        row(" Connected to R2"), row(" Could not write the connection log"),
        row(" -  Reason:         OSError: [Errno 28] No space left on device"), "|" + "-" * 78 + "|"]
    assert s.learnt is True and "Logging error" not in capsys.readouterr().err
    # The device's log writes the file no more; the other device's goes on writing its own, under its name.
    assert s.testbed.devices["R2"].log.handlers == []
    s.testbed.devices["R1"].log.info("later")
    assert (out / "connection_R1.txt").read_text() == "connected to R1\nlater\n"
    # A run whose only learning device lost its connection log learnt nothing.
    alone = step(LoggingDevice("R2"))
    alone(["bgp"], ["R2"], directory="out")
    assert alone.learnt is False


def test_other_connection_errors_end_the_step(step):
    r1, r2, r3 = FakeDevice("R1"), FakeDevice("R2", connect_error=OSError("boom")), FakeDevice("R3")
    s = step(r1, r2, r3)
    with pytest.raises(OSError, match="boom"):
        s(["bgp"], ["R1", "R2", "R3"])
    assert len(r1.connects) == 1 and r3.connects == [] and s.worked == []
    assert not any("Summary" in line for line in summary_lines(s.caplog))


@pytest.mark.parametrize("devices", [["R8", "R9"], []])
def test_no_selected_device_in_the_testbed(step, devices):
    s = step(FakeDevice("R1"))
    lines = s(["bgp"], devices)
    assert lines == ["\nLearning '['bgp']' on devices '%s'" % devices, "No devices provided exists"]
    assert s.caplog.records[-1].levelname == "ERROR" and s.worked == [] and s.learnt is False


@pytest.mark.parametrize("single", [False, True])
def test_features_one_after_another_on_all_devices(step, monkeypatch, single):
    steps = []
    monkeypatch.setattr(learn, "tqdm", lambda items: [steps.append(i) or i for i in items])
    s = step(FakeDevice("R1"), FakeDevice("R2"))
    s(["a", "b", "c"], s.testbed.devices, single=single)
    assert steps == ["a", "b", "c"]
    assert s.worked == [(d, f, "out") for f in "abc" for d in ("R1", "R2")]
    if single:
        assert s.pcall.calls == []
    else:
        assert [type(kw["iargs"]) for _, kw in s.pcall.calls] == [itertools.product] * 3
        assert all(set(kw) == {"iargs"} and target == s.command._retrieve_ops for target, kw in s.pcall.calls)


def test_summary_rows_for_every_outcome(step):
    s = step(FakeDevice("R1"), FakeDevice("R2", os="generic"), FakeDevice("R3", connect_error=ConnixConnectionError("x")))
    s.results = {
        ("R1", "ospf"): ("out/ospf_ops.txt", "out/ospf_console.txt", "out/ospf_exception.txt", "R1"),
        ("R1", "isis"): (None, None, "out/isis_exception.txt", "R1"),
        ("R2", "isis"): (None, None, "out/isis_exception2.txt", "R2"),
    }
    lines = s(["bgp", "ospf", "isis", "bgp"], ["R1", "R2", "R3"], single=True)
    r1 = box("Quarl Learn Summary for device R1", [
        " Connected to R1", " -   Log: out/connection_R1.txt", "-",
        " Learnt feature 'bgp'", " -  Ops structure:  out/bgp_R1_ops.txt", " -  Device Console: out/bgp_R1_console.txt", "-",
        " Could not learn feature 'ospf'", " -  Exception:      out/ospf_exception.txt",
        " -  Ops structure:  out/ospf_ops.txt", " -  Device Console: out/ospf_console.txt", "-",
        " Could not learn feature 'isis'", " -  Exception:      out/isis_exception.txt",
        " -  Feature not yet developed for this os"])
    r2 = box("Quarl Learn Summary for device R2", [
        " Connected to R2", " -   Log: out/connection_R2.txt", "-",
        " Learnt feature 'bgp'", " -  Ops structure:  out/bgp_R2_ops.txt", " -  Device Console: out/bgp_R2_console.txt", "-",
        " Learnt feature 'ospf'", " -  Ops structure:  out/ospf_R2_ops.txt", " -  Device Console: out/ospf_R2_console.txt", "-",
        " Could not learn feature 'isis'", " -  Exception:      out/isis_exception2.txt",
        " -  Mandatory field 'os' was not given in the yaml file"])
    r3 = box("Quarl Learn Summary for device R3", [" Failed to connect to R3", " -   Log: out/connection_R3.txt", "-"]
             + [row for f in ("bgp", "ospf", "isis") for row in (
                 " Learnt feature '%s'" % f, " -  Ops structure:  out/%s_R3_ops.txt" % f,
                 " -  Device Console: out/%s_R3_console.txt" % f, "-")][:-1])
    assert lines[1:] == r1 + r2 + r3
    assert s.caplog.records[-1].getMessage() == "\n" and s.caplog.records[-1].levelname == "INFO"
    assert s.learnt is True


def test_a_failure_with_a_reason_and_nothing_learnt(step):
    s = step(FakeDevice("R1"))
    s.results = {("R1", "bgp"): (None, "out/bgp_console.txt", None, "R1", "OSError: [Errno 28] No space left on device")}
    lines = s(["bgp"], ["R1"])
    assert lines[1:] == box("Quarl Learn Summary for device R1", [
        " Connected to R1", " -   Log: out/connection_R1.txt", "-",
        " Could not learn feature 'bgp'", " -  Reason:         OSError: [Errno 28] No space left on device",
        " -  Device Console: out/bgp_console.txt"])
    assert s.learnt is False


def test_an_error_out_of_the_worker_prints_no_summary(step):
    s = step(FakeDevice("R1"), FakeDevice("R2"))
    s.results = {("R2", "bgp"): ("too", "short")}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        s(["bgp"], ["R1", "R2"])
    assert not any("Summary" in line for line in summary_lines(s.caplog))


# ---- one feature on one device -------------------------------------------------------------------------------

class Ops:
    """An ops feature: logs to the root and to the device while it learns, then fills `info`."""

    error = None

    def __init__(self, device):
        self.device = device
        self.info = {}

    def learn(self):
        logging.getLogger("tests.learn.ops").info("learning on %s", self.device.name)
        logging.getLogger("tests.learn.ops").debug("not captured")
        self.device.log.info("device output")
        self.info = {"b": [2, 1], "a": {"z": 1, "y": "é"}}
        if self.error is not None:
            raise self.error

    def to_dict(self):
        return {"device": self.device, "info": self.info}


class Worker:
    def __init__(self, monkeypatch, tmp_path):
        self.features = {"bgp": Ops}
        self.exclude = ["y"]
        monkeypatch.setattr(learn, "get_ops", self.get_ops)
        monkeypatch.setattr(learn, "get_ops_exclude", self.get_ops_exclude)
        self.directory = str(tmp_path)
        self.device = FakeDevice("R1")
        self.files = tmp_path

    def get_ops(self, feature, device):
        if feature not in self.features:
            raise LookupError("no %s for %s" % (feature, device.os))
        return self.features[feature]

    def get_ops_exclude(self, feature, device):
        if isinstance(self.exclude, Exception):
            raise self.exclude
        return self.exclude

    def __call__(self, feature, directory=None):
        return LearnCommand()._retrieve_ops(self.device, feature, self.directory if directory is None else directory)


@pytest.fixture
def worker(monkeypatch, tmp_path, keep_root_logger):
    return Worker(monkeypatch, tmp_path)


def test_a_learnt_feature(worker, keep_root_logger):
    marker = logging.NullHandler()
    keep_root_logger.handlers = [marker]
    keep_root_logger.setLevel(logging.WARNING)
    old_device_handler = logging.NullHandler()
    worker.device.log.addHandler(old_device_handler)
    d = worker.directory
    assert worker("bgp") == (f"{d}/bgp_lumo_R1_ops.txt", f"{d}/bgp_lumo_R1_console.txt", None, "R1")
    text = (worker.files / "bgp_lumo_R1_ops.txt").read_text()
    assert text == ('{\n  "_exclude": [\n    "y"\n  ],\n  "device": "R1",\n  "info": {\n    "a": {\n      "y": "\\u00e9",\n'
                    '      "z": 1\n    },\n    "b": [\n      2,\n      1\n    ]\n  }\n}')
    console = (worker.files / "bgp_lumo_R1_console.txt").read_text().splitlines()
    assert console[0] == "learning on R1" and console[1].endswith("%CONNIX-INFO: device output") and len(console) == 2
    # The root logger has its handlers back (the console handler closed); the device keeps the capture's.
    assert keep_root_logger.handlers == [marker] and keep_root_logger.level == logging.INFO
    assert [type(h).__name__ for h in worker.device.log.handlers] == ["ConnixFileHandler"]
    assert worker.device.log.level == logging.INFO


def test_the_capture_s_level_reaches_the_loggers_that_take_the_root_s_and_no_other(worker, keep_root_logger):
    keep_root_logger.setLevel(logging.WARNING)
    own = logging.getLogger("tests.learn.level.own")
    taking, below_own = logging.getLogger("tests.learn.level.taking"), logging.getLogger("tests.learn.level.own.below")
    own.setLevel(logging.ERROR)
    try:
        assert not any(logger.isEnabledFor(logging.INFO) for logger in (taking, own, below_own))  # each one cached
        worker("config")
        assert keep_root_logger.level == logging.INFO
        assert [logger.isEnabledFor(logging.INFO) for logger in (taking, own, below_own)] == [True, False, False]
    finally:
        own.setLevel(logging.NOTSET)


# Makes the number of loggers given in its first argument, named by its second, each with a level of its own and its
# answer for INFO cached (as a connected device's logger), with the root logger at WARNING, and prints the page faults
# of the learn worker's call for the running configuration in a process forked from it (the worker has run once
# before: it imports nothing in the call).
WORKER_AMONG_LOGGERS = """
import gc, logging, os, resource, sys
from quarl.cli.commands.learn import LearnCommand

device = type("Device", (), {"name": "R1", "os": "lumo", "log": logging.getLogger("tests.device.R1")})()
device.api = type("Api", (), {"get_running_config_dict": lambda api: {"hostname R1": {}}})()
command = LearnCommand()
command._retrieve_ops(device, "config", os.getcwd())
logging.getLogger().setLevel(logging.WARNING)
for i in range(int(sys.argv[1])):
    logger = logging.getLogger(sys.argv[2] % i)
    logger.level = logging.INFO
    logger.isEnabledFor(logging.INFO)
gc.freeze()  # as pcall does: a collection in the child walks none of them
pid = os.fork()
if pid == 0:
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    command._retrieve_ops(device, "config", os.getcwd())
    print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before, file=sys.stderr)
    os._exit(0)
os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


# Dotted names (a device's full domain name) put logging's placeholders between the loggers, one for each name above
# a logger's.
@pytest.mark.parametrize("names", ["tests.device.D%d", "tests.device.D%d.lab.example.net"])
def test_a_worker_forked_among_many_loggers_writes_into_none_of_them(tmp_path, names):
    """The capture sets the root logger's level, which made a worker clear the cache of every logger of its
    process: a page fault for about every 15 of them in each call (with -q or -v), every three connected devices."""
    def faults(loggers):
        done = subprocess.run([sys.executable, "-c", WORKER_AMONG_LOGGERS, str(loggers), names], cwd=tmp_path,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return int(done.stderr.split()[-1])

    assert faults(6000) - faults(300) < 150


def test_the_running_configuration(worker, monkeypatch):
    monkeypatch.setattr(learn, "get_ops", None)  # never looked up
    d = worker.directory
    assert worker("config") == (f"{d}/config_lumo_R1_ops.txt", f"{d}/config_lumo_R1_console.txt", None, "R1")
    assert json.loads((worker.files / "config_lumo_R1_ops.txt").read_text()) == {"hostname R1": {}}
    worker.features["Config"] = Ops
    monkeypatch.setattr(learn, "get_ops", worker.get_ops)
    assert worker("Config")[2] is None and "_exclude" in (worker.files / "Config_lumo_R1_ops.txt").read_text()


def test_a_feature_not_developed_for_the_device(worker, keep_root_logger):
    handlers = keep_root_logger.handlers
    # Newer pytest also attaches its capture handlers to loggers that do not propagate: compare with those.
    device_handlers = list(worker.device.log.handlers)
    d = worker.directory
    assert worker("ospf") == (None, None, f"{d}/ospf_lumo_R1_exception.txt", "R1")
    assert result_files(worker.files) == ["ospf_lumo_R1_exception.txt"]
    text = (worker.files / "ospf_lumo_R1_exception.txt").read_text()
    assert text.startswith("ospf is not yet developed for device R1\n\nTraceback (most recent call last):\n")
    assert text.endswith("LookupError: no ospf for lumo\n")
    assert keep_root_logger.handlers is handlers and worker.device.log.handlers == device_handlers


class BrokenParser:
    pass


@pytest.mark.parametrize("error, heading", [
    (RuntimeError("bad output"), "Issue while building the feature"),
    (type("ParseFailure", (Exception,), {"parser": BrokenParser()})("bad"),
     "Issue while parsing: <class 'tests.cli.commands.test_learn.BrokenParser'>"),
])
def test_learning_that_fails(worker, monkeypatch, error, heading):
    monkeypatch.setattr(Ops, "error", error)
    d = worker.directory
    assert worker("bgp") == (f"{d}/bgp_lumo_R1_ops.txt", f"{d}/bgp_lumo_R1_console.txt",
                             f"{d}/bgp_lumo_R1_exception.txt", "R1")
    text = (worker.files / "bgp_lumo_R1_exception.txt").read_text()
    expected = heading.replace("tests.cli.commands.test_learn", BrokenParser.__module__)
    assert text.startswith(expected + "\n\nTraceback (most recent call last):\n")
    assert json.loads((worker.files / "bgp_lumo_R1_ops.txt").read_text())["info"]["b"] == [2, 1]


def test_an_error_out_of_the_capture_gives_the_root_logger_its_handlers_back(worker, keep_root_logger):
    handlers = keep_root_logger.handlers

    class Unmakeable(Ops):
        def __init__(self, device):
            raise RuntimeError("cannot make the ops")

    worker.features["bgp"] = Unmakeable
    with pytest.raises(RuntimeError, match="cannot make the ops"):
        worker("bgp")
    assert keep_root_logger.handlers is handlers


def test_a_failing_exclude_lookup_gives_an_empty_list(worker):
    worker.exclude = KeyError("x")
    worker("bgp")
    assert json.loads((worker.files / "bgp_lumo_R1_ops.txt").read_text())["_exclude"] == []


def test_an_empty_directory_text_is_the_current_folder_and_adds_no_exclude(worker, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    assert worker("bgp", directory="")[:2] == ("bgp_lumo_R1_ops.txt", "bgp_lumo_R1_console.txt")
    assert "_exclude" not in json.loads((tmp_path / "bgp_lumo_R1_ops.txt").read_text())


def test_a_second_run_replaces_the_files_and_removes_an_old_exception_file(worker, monkeypatch):
    # The earlier failure's exception file would say that this run failed.
    monkeypatch.setattr(Ops, "error", RuntimeError("first"))
    worker("bgp")
    monkeypatch.setattr(Ops, "error", None)
    assert worker("bgp")[2] is None
    assert not (worker.files / "bgp_lumo_R1_exception.txt").exists()
    assert len((worker.files / "bgp_lumo_R1_console.txt").read_text().splitlines()) == 2


@pytest.mark.parametrize("output, reason", [
    ({"x": object()}, "TypeError: Object of type object is not JSON serializable"),
    ({1: "a", "1": "b"}, "ValueError: keys 1 and '1' of the output are both '1' in JSON"),
])
def test_an_output_that_json_cannot_hold_fails_that_feature_only(worker, output, reason):
    worker.features["bad"] = type("Bad", (Ops,), {"to_dict": lambda self: dict(output)})
    d = worker.directory
    assert worker("bad") == (None, f"{d}/bad_lumo_R1_console.txt", f"{d}/bad_lumo_R1_exception.txt", "R1", reason)
    assert (worker.files / "bad_lumo_R1_exception.txt").read_text().startswith("Issue while building the feature\n\n")
    assert not (worker.files / "bad_lumo_R1_ops.txt").exists()


@pytest.mark.parametrize("feature, full", [
    ("bgp", ("_console",)), ("bgp", ("_console", "_exception")), ("config", ("_console",)),
])
def test_a_console_file_that_cannot_be_written_fails_that_feature(worker, monkeypatch, capsys, feature, full):
    monkeypatch.setattr(learn, "open", lambda path, mode="r", **options: NoSpace(path, mode) if "_exception" in full
                        and "_exception" in path else open(path, mode, **options), raising=False)
    full_log_stream(monkeypatch, "_console")
    device = worker.device
    device._config = lambda: device.log.info("reading the configuration") or device.config
    d, files = worker.directory, f"{feature}_lumo_R1_%s.txt"
    exception = None if "_exception" in full else f"{d}/{files % 'exception'}"
    # The result names no console file: none was written.
    assert worker(feature) == (f"{d}/{files % 'ops'}", None, exception, "R1",
                               "OSError: [Errno 28] No space left on device")
    # The ops file is whole; no part of the console file is left, and logging reported no error of its own.
    assert result_files(worker.files) == sorted([files % "ops"] + ([files % "exception"] if exception else []))
    assert "Logging error" not in capsys.readouterr().err
    assert worker.device.log.handlers == []


def test_mixed_keys_are_written_as_texts(worker):
    worker.features["mixed"] = type("Mixed", (Ops,), {"to_dict": lambda self: {10: "a", "9": "b"}})
    assert worker("mixed")[2:] == (None, "R1")
    assert (worker.files / "mixed_lumo_R1_ops.txt").read_text().startswith('{\n  "10": "a",\n  "9": "b"')


def test_a_configuration_that_cannot_be_read_fails_that_feature_only(worker):
    worker.device.config = ConnixConnectionError("device R1 is not connected")
    d = worker.directory
    assert worker("config") == (None, f"{d}/config_lumo_R1_console.txt", f"{d}/config_lumo_R1_exception.txt", "R1")
    assert (worker.files / "config_lumo_R1_exception.txt").read_text().startswith("Issue while building the feature\n\n")


def test_a_feature_word_with_a_slash_names_files_inside_the_directory(worker):
    result = worker("ospf/bgp")
    assert result[2] == f"{worker.directory}/ospf-bgp_lumo_R1_exception.txt"
    assert (worker.files / "ospf-bgp_lumo_R1_exception.txt").read_text().startswith(
        "ospf/bgp is not yet developed for device R1")


# ---- end to end through the `quarl` program ------------------------------------------------------------------

def test_learn_all_on_the_example_testbed(quarl, tmp_path):
    # The workers are forked from a process that runs no other thread, the progress bar's monitor included:
    # newer interpreters warn of a fork beside a thread.
    done = quarl("learn", "all", "--testbed-file", EXAMPLE_TESTBED, "--output", "out", "--archive-dir", "out/arch",
                 env={"PYTHONWARNINGS": "always:This process:DeprecationWarning"})
    assert done.returncode == 0, done.stderr
    assert "fork()" not in done.stderr
    out = tmp_path / "out"
    interface = json.loads((out / "interface_lumo_R1_ops.txt").read_text())
    assert interface["_exclude"] == ["counters"] and interface["info"]["Loopback0"]["ipv4"] == "10.255.0.1/32"
    assert interface["device"] == "R1"
    assert "+++ R1 with via 'cli': executing command 'show ip interface brief' +++" in (
        out / "interface_lumo_R1_console.txt").read_text()
    assert json.loads((out / "config_dravo_R2_ops.txt").read_text())["hostname R2"] == {}
    assert "_exclude" not in json.loads((out / "config_dravo_R2_ops.txt").read_text())
    stdout = done.stdout
    assert "\nLearning '['interface', 'platform', 'config']' on devices '['R1', 'R2', 'R3']'\n" in stdout
    r2 = stdout[stdout.index("Quarl Learn Summary for device R2"):stdout.index("Quarl Learn Summary for device R3")]
    assert "|  Could not learn feature 'platform'" in r2 and "|  -  Feature not yet developed for this os" in r2
    r3 = stdout[stdout.index("Quarl Learn Summary for device R3"):]
    assert "|  Failed to connect to R3" in r3 and r3.count("Could not learn feature") == 3
    with zipfile.ZipFile(out / "arch" / "snapshot.zip") as archive:
        assert "interface_dravo_R2_ops.txt" in archive.namelist()
        assert not any(name.endswith(".zip") for name in archive.namelist())


@pytest.mark.parametrize("room", ["for a few files", "for nothing"])
def test_learn_onto_a_full_disk(quarl, tmp_path, full_disk, room):
    argv = ["learn", "all", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output"]
    out, features, learnt = run_onto_a_full_disk(quarl, tmp_path, full_disk, room, argv,
                                                 r"Learnt feature '(.*?)'", r"Could not learn feature '(.*?)'")
    for feature in features:
        written = [(out / f"{feature}_lumo_R1_{kind}.txt").exists() for kind in ("console", "ops")]
        assert all(written) == (feature in learnt)


def test_learn_errors_reach_the_program(quarl):
    done = quarl("learn", "--testbed-file", EXAMPLE_TESTBED)
    assert done.returncode == 1 and "No feature provided, quarl learn --help for usage" in done.stderr


MIXED_FEATURE = '''
import quarl.cli.commands.learn as learn

class Mixed:
    def __init__(self, device):
        self.device = device

    def learn(self):
        pass

    def to_dict(self):
        return {10: "ten", "9": "nine"}

real_get_ops = learn.get_ops
learn.get_ops = lambda feature, device: Mixed if feature == "mixed" else real_get_ops(feature, device)
'''


def test_learn_on_a_lab_device_with_mixed_keys_runs_to_the_end(python, lab_testbed, tmp_path):
    # lab/R1 is selected twice, by its name and by its alias uut, and R3 does not answer.
    done = run_program(python, tmp_path, ["learn", "mixed", "config", "--testbed-file", lab_testbed,
                                          "--devices", "lab/R1", "uut", "R3", "--output", "out"], MIXED_FEATURE)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert json.loads((out / "mixed_lumo_lab-R1_ops.txt").read_text()) == {"10": "ten", "9": "nine", "_exclude": []}
    assert "hostname R1" in json.loads((out / "config_lumo_lab-R1_ops.txt").read_text())
    assert files_outside(tmp_path, out) == []
    summaries = done.stdout.split("Quarl Learn Summary for device ")[1:]
    assert [s.split()[0] for s in summaries] == ["lab/R1", "R3"]
    assert row(" -   Log: out/connection_lab-R1.txt") in summaries[0] and (out / "connection_lab-R1.txt").exists()
    assert "Could not learn feature 'config'" in summaries[1]


def test_learn_exits_non_zero_when_nothing_was_learnt(quarl):
    done = quarl("learn", "config", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R3", "--output", "out")
    assert done.returncode == 1 and "Could not learn feature 'config'" in done.stdout

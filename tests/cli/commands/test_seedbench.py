import argparse
import importlib.metadata
import json
import os
import shutil
import textwrap

import pytest
import yaml

from kavex.topology.inventory import CsvInventory
from quarl.cli.commands import seedbench

EXAMPLE_TESTBED = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, "examples",
                               "testbed.yaml")
HINT = "please make sure kavex.contrib is installed. If not, please do 'pip install kavex.contrib'.\n"


class Plugin:
    def __init__(self, log, name, *args):
        self.log, self.name = log, name
        assert args == (), "the factory takes no arguments"
        log.append(("factory", name))

    def to_testbed_file(self, path):
        self.log.append(("to_testbed_file", self.name, path))

    def print_result(self):
        self.log.append(("print_result", self.name))


class EntryPoint:
    def __init__(self, log, name, tag=None, factory=None):
        self.log, self.name, self.tag, self.factory = log, name, tag or name, factory

    def load(self):
        self.log.append(("load", self.tag))
        if self.factory is not None:
            return self.factory
        return lambda *args: Plugin(self.log, self.tag, *args)


@pytest.fixture
def plugins(monkeypatch):
    """plugins(*names): register fake entry points; returns the log of what was visited and called."""
    log = []

    def register(*names, factories=()):
        entries = [EntryPoint(log, name, "%s#%d" % (name, i)) for i, name in enumerate(names)]
        entries += [EntryPoint(log, name, name, factory) for name, factory in factories]

        def iter_entry_points(**kwargs):
            log.append(("iter", kwargs))
            for entry in entries:
                log.append(("visit", entry.tag))
                yield entry

        monkeypatch.setattr(seedbench, "iter_entry_points", iter_entry_points)
        return log

    return register


def run(argv):
    command = seedbench.CreateTestbed(prog="quarl create testbed")
    return command.run(command.parser.parse_args(argv))


def test_class_and_arguments():
    cls = seedbench.CreateTestbed
    assert cls.__bases__ == (seedbench.Subcommand,) and cls.__doc__ is None and "description" not in vars(cls)
    assert (cls.name, cls.help, cls.usage) == ("testbed", "create a testbed file automatically",
                                               "{prog} [source] [arguments]")
    assert seedbench.TOPOLOGY_LOADER_GROUP == "kavex.topology.loader"
    parser = cls(prog="quarl create testbed").parser
    assert [(a.option_strings, a.dest, a.type, a.required, a.metavar, a.help) for a in parser._actions[1:]] == [
        ([], "source", str, True, "[source]", "Source of where to retrieve device data."),
        (["--output"], "output", str, True, None, "File location to output the created testbed yaml.")]


@pytest.mark.parametrize("argv", [[], ["src"], ["--output", "x.yaml"]])
def test_source_and_output_are_required(argv, capsys):
    with pytest.raises(SystemExit):
        run(argv)
    assert "required" in capsys.readouterr().err


def test_the_first_plugin_of_the_name_writes_the_file_and_later_ones_are_not_visited(plugins, monkeypatch):
    monkeypatch.setattr(seedbench, "TOPOLOGY_LOADER_GROUP", "other.group")  # read at each call
    log = plugins("alpha", "beta", "beta", "gamma")
    assert run(["beta", "--output", "out/tb.yaml"]) is None
    assert log == [("iter", {"group": "other.group"}), ("visit", "alpha#0"), ("visit", "beta#1"),
                   ("load", "beta#1"), ("factory", "beta#1"), ("to_testbed_file", "beta#1", "out/tb.yaml"),
                   ("print_result", "beta#1")]


@pytest.mark.parametrize("names, source, message", [
    ((), "gamma", HINT + "\ninvalid option: gamma"),
    (("alpha", "beta", "alpha"), "Alpha",
     HINT + "\ninvalid option: Alpha\n\nvalid options:\n- alpha\n- beta\n- alpha"),
])
def test_no_plugin_of_the_name(plugins, names, source, message):
    log = plugins(*names)
    with pytest.raises(Exception) as raised:
        run([source, "--output", "tb.yaml"])
    assert type(raised.value) is Exception and raised.value.args == (message,)
    assert not [entry for entry in log if entry[0] == "load"]


# Sources whose names, as the refusal shows them, empty through gc.get_referrers the lists holding them (run in an
# interpreter of its own: run_emptying).
EMPTYING_NAMES = """
from quarl.cli.commands import seedbench


class Name:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        empty_lists_holding(self)
        return self.text


entries = [type("Entry", (), {"name": Name(text)})() for text in ("alpha", "beta", "gamma")]
seedbench.iter_entry_points = lambda group, name=None: iter(entries)
command = seedbench.CreateTestbed(prog="quarl create testbed")
try:
    command.run(command.parser.parse_args(["delta", "--output", "tb.yaml"]))
except Exception as error:
    print(str(error).split("valid options:")[1].split())
"""


def test_the_refusal_names_every_source_whose_name_empties_the_lists_holding_it(run_emptying):
    done = run_emptying(EMPTYING_NAMES)
    assert (done.returncode, done.stdout) == (0, "['-', 'alpha', '-', 'beta', '-', 'gamma']\n"), done.stderr[-2000:]


def test_a_failing_plugin_is_not_reported_as_success(plugins, monkeypatch):
    def failing(self, path):
        raise OSError("cannot write %s" % path)

    monkeypatch.setattr(Plugin, "to_testbed_file", failing)
    log = plugins("alpha")
    with pytest.raises(OSError, match="cannot write tb.yaml"):
        run(["alpha", "--output", "tb.yaml"])
    assert ("print_result", "alpha#0") not in log


def test_plugins_are_found_through_the_installed_metadata(monkeypatch):
    [csv] = seedbench.iter_entry_points(group="kavex.topology.loader", name="csv")
    assert csv.load() is CsvInventory
    assert "csv" in [entry.name for entry in seedbench.iter_entry_points("kavex.topology.loader")]
    assert list(seedbench.iter_entry_points(group="kavex.topology.loader", name="nowhere")) == []

    # Interpreters whose entry_points() answers a mapping of group names to entry points.
    groups = {"kavex.topology.loader": [EntryPoint([], "alpha"), EntryPoint([], "beta")]}
    monkeypatch.setattr(importlib.metadata, "entry_points", lambda: groups)
    assert [entry.name for entry in seedbench.iter_entry_points(group="kavex.topology.loader")] == ["alpha", "beta"]
    assert [entry.name for entry in seedbench.iter_entry_points("kavex.topology.loader", "beta")] == ["beta"]
    assert list(seedbench.iter_entry_points(group="other")) == []


def test_quarl_needs_no_setuptools():
    # setuptools is not pinned (installing quarl never downgrades it) and pkg_resources is not used.
    assert not [requirement for requirement in importlib.metadata.requires("quarl")
                if requirement.lower().startswith("setuptools")]


def test_create_testbed_runs_where_pkg_resources_is_gone(quarl, tmp_path):
    # As with setuptools 81 and later: no pkg_resources to import.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "pkg_resources.py").write_text("raise ImportError('pkg_resources is gone')\n")
    (tmp_path / "devices.csv").write_text("name,os,type,ip,username,password\nR1,lumo,router,,,\n")
    made = quarl("create", "testbed", "csv", "--output", "testbed.yaml", "--inventory", "devices.csv",
                 env={"PYTHONPATH": str(stubs)})
    assert made.returncode == 0, made.stderr
    assert "pkg_resources" not in made.stderr and (tmp_path / "testbed.yaml").exists()


class Described:
    """A source with a parser of its own options."""

    @staticmethod
    def argument_parser(prog):
        parser = argparse.ArgumentParser(prog=prog, add_help=False, description="Reads a lab database.")
        parser.add_argument("--database", metavar="URL", help="where the lab database answers")
        return parser


class Documented:
    """Turns a spreadsheet into a testbed.

    Further lines are not shown.
    """


class Silent:
    pass


def test_help_lists_every_source_with_what_it_says_of_its_arguments(plugins, capsys):
    log = plugins("alpha", factories=[("described", Described), ("documented", Documented), ("silent", Silent)])
    command = seedbench.CreateTestbed(prog="quarl create testbed")
    assert log == [], "building the command loads no plug-in"
    with pytest.raises(SystemExit) as exited:
        command.parser.parse_args(["--help"])
    assert exited.value.code == 0
    text = capsys.readouterr().out
    assert text.startswith("usage: quarl create testbed [source] [arguments]\n")
    sources = text[text.index("\nsources"):]
    assert sources == textwrap.dedent("""
        sources (each reads the further arguments of its own):

        alpha:
          (its arguments are not described)

        described:
          usage: quarl create testbed described --output OUTPUT [--database URL]

          Reads a lab database.

          options:
            --database URL  where the lab database answers

        documented:
          Turns a spreadsheet into a testbed.

        silent:
          (its arguments are not described)
        """)


def test_help_names_a_source_that_cannot_be_loaded_and_says_when_there_is_none(plugins, monkeypatch):
    class Failing(EntryPoint):
        def load(self):
            raise ImportError("no module named 'labdb'")

    monkeypatch.setattr(seedbench, "iter_entry_points",
                        lambda group: iter([Failing([], "labdb"), EntryPoint([], "ok")]))
    text = seedbench.CreateTestbed(prog="quarl create testbed").parser.format_help()
    assert "labdb:\n  cannot be loaded: ImportError: no module named 'labdb'\n\nok:\n" in text

    plugins()
    text = seedbench.CreateTestbed(prog="quarl create testbed").parser.format_help()
    assert text.endswith("sources (each reads the further arguments of its own):\n  none installed: please make "
                         "sure kavex.contrib is installed. If not, please do 'pip install kavex.contrib'.\n")


@pytest.mark.parametrize("argv", [["create", "testbed", "--help"], ["create", "testbed", "csv", "--help"]])
def test_the_help_of_create_testbed_shows_the_csv_source_and_its_options(quarl, argv):
    result = quarl(*argv)
    assert result.returncode == 0, result.stderr
    sources = result.stdout[result.stdout.index("\nsources"):]
    assert "\ncsv:\n  usage: quarl create testbed csv --output OUTPUT --inventory CSV" in sources
    assert "\n    --inventory CSV " in sources and "\n    --recordings DIR " in sources


PLUGIN_MODULE = '''\
import yaml


class ExampleSource:
    """Writes a testbed of one mock device."""

    def to_testbed_file(self, path):
        self.path = path
        with open(path, "w") as stream:
            yaml.safe_dump({"testbed": {"name": "made"}}, stream)

    def print_result(self):
        print("Testbed file generated: %s" % self.path)
'''


def test_create_testbed_through_a_registered_plugin(quarl, tmp_path):
    site = tmp_path / "site"
    (site / "example_source-1.0.dist-info").mkdir(parents=True)
    (site / "example_source.py").write_text(PLUGIN_MODULE)
    (site / "example_source-1.0.dist-info" / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: example-source\nVersion: 1.0\n")
    (site / "example_source-1.0.dist-info" / "entry_points.txt").write_text(textwrap.dedent("""\
        [kavex.topology.loader]
        example = example_source:ExampleSource
        """))
    env = {"PYTHONPATH": str(site)}
    result = quarl("create", "testbed", "example", "--output", "made.yaml", env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Testbed file generated: made.yaml\n"
    assert yaml.safe_load((tmp_path / "made.yaml").read_text()) == {"testbed": {"name": "made"}}

    result = quarl("create", "testbed", "nowhere", "--output", "other.yaml", env=env)
    assert result.returncode == 1 and not (tmp_path / "other.yaml").exists()
    assert "invalid option: nowhere" in result.stderr and "- example" in result.stderr


def test_create_testbed_from_a_csv_inventory_that_parse_then_uses(quarl, tmp_path):
    recordings = os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings")
    shutil.copytree(recordings, tmp_path / "recordings")
    (tmp_path / "devices.csv").write_text("name,os,type,ip,username,password\n"
                                          "R1,lumo,router,192.0.2.1,admin,Sup3r-secret\n"
                                          "R2,dravo,switch,192.0.2.2,admin,Sup3r-secret\n")
    made = quarl("create", "testbed", "csv", "--output", "testbed.yaml", "--inventory", "devices.csv")
    assert made.returncode == 0, made.stderr
    assert made.stdout.startswith("Testbed file 'testbed.yaml' written with 2 device(s):\n")
    assert (tmp_path / "testbed.yaml").stat().st_mode & 0o777 == 0o600  # it holds the passwords: its owner's alone
    parsed = quarl("parse", "show version", "--testbed-file", "testbed.yaml", "--devices", "R1")
    assert parsed.returncode == 0, parsed.stderr
    assert json.loads(parsed.stdout)["version"]["hostname"] == "R1"
    assert not any("Sup3r-secret" in text for text in (made.stdout, made.stderr, parsed.stdout, parsed.stderr))

    unknown = quarl("create", "testbed", "inventory", "--output", "other.yaml")
    assert unknown.returncode == 1 and "invalid option: inventory\n\nvalid options:\n- csv" in unknown.stderr


def listing(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.mark.parametrize("output, cause", [
    (".", "is a folder; give the name of the file to write"),
    ("lab", "is a folder; give the name of the file to write"),
    ("new/", "is a folder; give the name of the file to write"),
    ("devices.csv/testbed.yaml", "cannot make its folder 'devices.csv': a file is in the way"),
])
def test_an_output_that_cannot_be_the_testbed_file_is_named_with_the_cause(quarl, tmp_path, output, cause):
    (tmp_path / "lab").mkdir()
    (tmp_path / "devices.csv").write_text("name,os,type,ip,username,password\nR1,lumo,router,,,\n")
    before = listing(tmp_path)
    made = quarl("create", "testbed", "csv", "--output", output, "--inventory", "devices.csv")
    assert made.returncode == 1, made.stdout + made.stderr
    assert made.stderr.splitlines()[-1] == "quarl create: error: testbed file '%s': %s" % (output, cause)
    assert listing(tmp_path) == before  # nothing left behind


def test_a_folder_the_testbed_file_cannot_be_written_in_is_named_with_the_cause(tmp_path, monkeypatch):
    # A folder without write permission (root, who runs CI, may write anywhere: the refusal is simulated).
    import kavex.topology.inventory as inventory

    opened = os.open

    def refused(path, flags, mode=0o777, **kwargs):
        if os.path.basename(os.path.dirname(path)) == "locked":
            raise PermissionError(13, "Permission denied", path)
        return opened(path, flags, mode, **kwargs)

    (tmp_path / "devices.csv").write_text("name,os,type,ip,username,password\nR1,lumo,router,,,\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(inventory.sys, "argv", ["quarl", "--inventory", "devices.csv"])
    monkeypatch.setattr(inventory.os, "open", refused)
    with pytest.raises(inventory.InventoryError) as refusal:
        CsvInventory().to_testbed_file("locked/testbed.yaml")
    assert str(refusal.value) == "testbed file 'locked/testbed.yaml': permission denied"


# While create testbed moves its file into place, a library swallows a Ctrl-C with a bare except, and then the
# signal TEST_SECOND arrives: the program ends at once, with the file it was writing unfinished.
SECOND_SIGNAL_WHILE_WRITING = """
import os, signal

replace = os.replace


def replacing(source, target, **kwargs):
    if os.path.basename(source).startswith(".lab.yaml."):
        try:
            signal.raise_signal(signal.SIGINT)
        except:
            pass
        signal.raise_signal(getattr(signal, os.environ["TEST_SECOND"]))
    return replace(source, target, **kwargs)


os.replace = replacing
"""


@pytest.mark.parametrize("second, status", [("SIGINT", 130), ("SIGTERM", -15)])
def test_a_second_signal_while_the_testbed_file_is_written_leaves_the_earlier_file_alone(quarl, tmp_path, second,
                                                                                          status):
    (tmp_path / "hook").mkdir()
    (tmp_path / "hook" / "sitecustomize.py").write_text(SECOND_SIGNAL_WHILE_WRITING)
    (tmp_path / "devices.csv").write_text("name,os,type,ip,username,password\nR1,lumo,router,,,\n")
    (tmp_path / "lab.yaml").write_text("the earlier testbed\n")
    before = listing(tmp_path)
    path = os.pathsep.join(filter(None, [str(tmp_path / "hook"), os.environ.get("PYTHONPATH")]))
    made = quarl("create", "testbed", "csv", "--output", "lab.yaml", "--inventory", "devices.csv",
                 env={"PYTHONPATH": path, "TEST_SECOND": second})
    assert made.returncode == status, made.stderr
    assert listing(tmp_path) == before and (tmp_path / "lab.yaml").read_text() == "the earlier testbed\n"
    assert made.stderr.endswith("\nquarl create: interrupted\n") == (status == 130)

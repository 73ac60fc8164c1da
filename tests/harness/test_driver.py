"""The harness driver's common setup and cleanup around a user's test script, on the example testbed."""
import pathlib
import re
import shutil
import subprocess
import sys
import types

import pytest
import yaml

from hypothesis import assume, given, settings
from hypothesis import strategies as st

from kavex import async_, trialbook
from kavex.trialbook import Errored, Failed, Passed, Skipped
from quarl.harness.datafile.kinds import meant_by, misspelt
from quarl.harness.datafile.loader import PROFILE_DATAFILE, PROFILE_ENTRY, PROFILE_SOURCE, PtsdatafileLoader
from quarl.harness.driver import CONFIG_DATAFILE, CONFIG_ITEM, CONFIG_VERIFY, HarnessCleanup, HarnessSetup
from quarl.harness.exceptions import DatafileError
from quarl.harness.script import MAPPING_DATAFILE, MAPPING_ENTRY
from quarl.utils import profile

PTS = "exclude: [uptime]\nshow version: {}\nshow ip route: {exclude: [age]}\n"
TEMPLATE = "router ospf {{ process }}\n"


@pytest.fixture
def run(testbed, tmp_path, monkeypatch):
    """Run a harness script holding the given test cases, with the given script parameters.  The mapping,
    config and pts keywords are the texts (or bytes) of datafiles written beside the script (None: no such
    datafile).
    Returns the engine's script."""
    monkeypatch.setattr(async_, "SERIAL", True)
    monkeypatch.setattr(profile, "runtime", types.SimpleNamespace(directory=str(tmp_path)))
    (tmp_path / "ospf.j2").write_text(TEMPLATE)

    def start(*cases, mapping="devices:\n  R1: {}\n  R2: {}\n", config=None, pts=PTS, **parameters):
        module = types.ModuleType("lab_script")
        module.__file__ = str(tmp_path / "lab_script.py")
        for name, text in (("mapping", mapping), ("config", config), ("pts", pts)):
            if text is not None:
                path = tmp_path / ("%s.yaml" % name)
                path.write_bytes(text) if isinstance(text, bytes) else path.write_text(text)
                parameters.setdefault("%s_datafile" % name, "%s.yaml" % name)
        containers = (type("CommonSetup", (HarnessSetup,), {}),) + cases + (type("CommonCleanup", (HarnessCleanup,), {}),)
        for cls in containers:
            cls.__module__ = module.__name__
            setattr(module, cls.__name__, cls)
        return trialbook.run(module, testbed=testbed, **parameters)

    return start


class Upgrade(trialbook.Testcase):
    """Changes what R1 answers to show version, as an upgrade would."""

    @trialbook.test
    def upgrade(self, testbed):
        version = testbed.devices["R1"].connection().recording.commands["show version"]
        version["output"] = version["output"].replace("17.6.3", "17.9.1")


def test_a_run_applies_snapshots_and_profiles_and_the_cleanup_finds_what_a_test_case_changed(run, testbed, tmp_path,
                                                                                            caplog):
    caplog.set_level("INFO")
    script = run(Upgrade, config="devices:\n  R1:\n    1: {jinja2_config: ospf.j2, jinja2_arguments: {process: 7}}\n",
                 pts_features=["show version", "show ip route"])
    assert script.results == [
        ("load_datafiles", Passed), ("connect", Passed), ("configure", Passed), ("check_config", Passed),
        ("profile_show version", Passed), ("profile_show ip route", Passed), ("common_setup", Passed),
        ("upgrade", Passed), ("Upgrade", Passed),
        ("profile_show version", Failed), ("profile_show ip route", Passed), ("check_post_config", Passed),
        ("configure", Passed), ("delete_plugin", Passed), ("disconnect", Passed), ("common_cleanup", Failed)]
    messages = [record.getMessage() for record in caplog.records]
    assert "Configuration applied on the following devices: R1" in messages
    assert any(message.endswith("(config)# router ospf 7") for message in messages)  # the rendered template
    assert (tmp_path / "pts").is_file() and (tmp_path / "pts_uut_show version_pts.json").is_file()
    assert not any(device.is_connected() for device in testbed.devices.values())


@pytest.mark.parametrize("datafiles, reason", [
    ({"mapping": None}, "a harness run needs the script parameter mapping_datafile: the devices of the run and "
                        "the connections to open"),
    ({"mapping": "devices:\n  R9: {}\n"}, "mapping datafile '{dir}/mapping.yaml', device 'R9': the testbed has no "
                                           "such device"),
    ({"pts_features": ["bgp"]}, "profile datafile '{dir}/pts.yaml' has no entry for the feature(s) 'bgp' named "
                                "in pts_features"),
    ({"pts_datafile": "missing.yaml"}, "cannot read profile datafile '{dir}/missing.yaml': No such file or "
                                       "directory"),
    ({"config": "devices: [R1]\n"}, "configuration datafile '{dir}/config.yaml': expected a mapping with 'devices'"),
    ({"config": "devices:\n  R1: [a]\n"}, "configuration datafile '{dir}/config.yaml', device 'R1': the entry must "
                                         "be a mapping of numbered configuration items ({{}} for none), not a list"),
    # Content that is no UTF-8 text, no YAML or too deep to read, in any of the datafiles.
    ({"config": b"devices: {}\n# caf\xe9\n"}, "configuration datafile '{dir}/config.yaml' is not UTF-8 text: byte "
                                              "0xe9 at line 2, column 6"),
    ({"mapping": b"devices:\n  R1: {}  # \xc3\xa9t\xe9\n"}, "mapping datafile '{dir}/mapping.yaml' is not UTF-8 "
                                                           "text: byte 0xe9 at line 2, column 15"),
    ({"pts": b"\xff\xfeshow version: {}\n"}, "profile datafile '{dir}/pts.yaml' is not UTF-8 text: byte 0xff at "
                                             "line 1, column 1"),
    ({"config": b"devices: {}\x00\n"}, "configuration datafile '{dir}/config.yaml' is not valid YAML: unacceptable "
                                       "character #x0000: special characters are not allowed in "
                                       "\"{dir}/config.yaml\", position 11"),
    ({"pts": "show version: %s\n" % ("[" * 5000 + "]" * 5000)}, "profile datafile '{dir}/pts.yaml' is nested too "
                                                                 "deeply to be read"),
    # A key given twice, which PyYAML would read as the later one alone.
    ({"mapping": "devices:\n  R1: {}\n  R2: {}\n  R1: {mapping: {cli: rest}}\n"},
     "mapping datafile '{dir}/mapping.yaml' is not valid YAML: key 'R1' is given twice, at lines 2 and 4"),
])
def test_datafiles_that_cannot_be_used_end_the_setup_and_the_cleanup_runs_none_of_the_harness(run, tmp_path, caplog,
                                                                                             datafiles, reason):
    caplog.set_level("INFO")
    script = run(**datafiles)
    assert script.results == [("load_datafiles", Errored), ("common_setup", Errored), ("common_cleanup", Passed)]
    logged = [record.getMessage() for record in caplog.records if record.getMessage().startswith("load_datafiles: ")]
    assert logged[0].startswith("load_datafiles: " + reason.format(dir=tmp_path))


def test_a_fault_while_loading_the_datafiles_ends_the_setup_with_its_traceback(run, caplog, monkeypatch):
    def fault(self, path):
        raise RuntimeError("loader fault")

    caplog.set_level("INFO")
    monkeypatch.setattr(PtsdatafileLoader, "load", fault)
    script = run(pts_features=["show version"])
    assert script.results == [("load_datafiles", Errored), ("common_setup", Errored), ("common_cleanup", Passed)]
    messages = [record.getMessage() for record in caplog.records]
    assert "load_datafiles: the datafiles could not be loaded: loader fault" in messages
    assert any("RuntimeError: loader fault" in message for message in messages)  # its traceback


WRONG_KINDS = [
    ({"config": "devices:\n  R1:\n    1: {jinja2_config: ospf.j2, jinja2_arguments: \"process=1\"}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1: 'jinja2_arguments' must be a mapping of "
     "template variables, not the text 'process=1'"),
    ({"config": "sleep: soon\ndevices: {}\n"},
     "configuration datafile '{dir}/config.yaml': 'sleep' must be a number, not the text 'soon'"),
    ({"config": "sleep: yes\ndevices: {}\n"},
     "configuration datafile '{dir}/config.yaml': 'sleep' must be a number, not the boolean true"),
    ({"config": "devices: {}\nexclude_config_check: (.*Last change.*)\n"},
     "configuration datafile '{dir}/config.yaml': 'exclude_config_check' must be a list of keys and patterns (texts "
     "or numbers), not the text '(.*Last change.*)'"),
    ({"config": "devices:\n  R1:\n    1: {config: r1.cfg, verify: {method: checks.ready, parameters: [x]}}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1, verify: 'parameters' must be a mapping of "
     "argument names to values, not a list"),
    ({"mapping": "devices:\n  R1: {pool_size: two}\n"},
     "mapping datafile '{dir}/mapping.yaml', device 'R1': 'pool_size' must be a whole number or null, not the text "
     "'two'"),
    ({"mapping": "devices:\n  R1: {mapping: {cli: [cli]}}\n"},
     "mapping datafile '{dir}/mapping.yaml', device 'R1': 'mapping' must be a mapping of connection types to testbed "
     "connection names, not a mapping"),
    ({"pts": "show version:\n  devices: R1\n", "pts_features": ["show version"]},
     "profile datafile '{dir}/pts.yaml', feature 'show version': 'devices' must be a list of device names, not the "
     "text 'R1'"),
    ({"pts": "exclude: 5\nshow version: {}\n"},
     "profile datafile '{dir}/pts.yaml': 'exclude' must be a list of keys and patterns (texts or numbers), not the "
     "number 5"),
    ({"pts": "show version: {exclude: [uptime, 10, on]}\n"},
     "profile datafile '{dir}/pts.yaml', feature 'show version': 'exclude' must be a list of keys and patterns "
     "(texts or numbers), not a list holding the boolean true"),
    ({"pts": "show version:\n"},
     "profile datafile '{dir}/pts.yaml', feature 'show version': the entry must be a mapping of its settings ({{}} for "
     "none), not null"),
    ({"pts": "- show version\n"},
     "profile datafile '{dir}/pts.yaml': the top level must be a mapping of feature names to their entries, not a "
     "list"),
    # Entries left empty, as after commenting out what they held.
    ({"config": "devices:\n  R1:\n    1: {jinja2_config: ospf.j2}\n  R2:\n"},
     "configuration datafile '{dir}/config.yaml', device 'R2': the entry must be a mapping of numbered configuration "
     "items ({{}} for none), not null"),
    ({"config": "devices:\n  R1:\n    1:\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1: the item must be a mapping of its settings, "
     "not null"),
    ({"pts": "interface:\n  source:\n"},
     "profile datafile '{dir}/pts.yaml', feature 'interface': 'source' must be a mapping naming the feature's 'class' "
     "(and its 'pkg'), not null"),
]


# Where the keys are a fixed set, a key close to one read there; and items the configure section could not use.
WRONG_KEYS = [
    ({"config": "devices:\n  R1:\n    1: {jinja2_config: ospf.j2, typ: cleanup}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1: unknown key 'typ': did you mean 'type'?"),
    ({"config": "devices:\n  R1:\n    1: {jinja2_config: ospf.j2, Jinja2_Argumnets: {process: 1}}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1: unknown key 'Jinja2_Argumnets': did you mean "
     "'jinja2_arguments'?"),
    ({"config": "devices: {}\nexclude_config_chek: [uptime]\n"},
     "configuration datafile '{dir}/config.yaml': unknown key 'exclude_config_chek': did you mean "
     "'exclude_config_check'?"),
    ({"config": "devices:\n  R1:\n    1: {config: r1.cfg, verify: {method: checks.ready, max_tme: 5}}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1, verify: unknown key 'max_tme': did you mean "
     "'max_time'?"),
    ({"mapping": "devices:\n  R1: {mappnig: {cli: cli}}\n"},
     "mapping datafile '{dir}/mapping.yaml', device 'R1': unknown key 'mappnig': did you mean 'mapping'?"),
    ({"mapping": "device:\n  R1: {}\n"},
     "mapping datafile '{dir}/mapping.yaml': unknown key 'device': did you mean 'devices'?"),
    ({"pts": "show ip route: {exlude: [age]}\n"},
     "profile datafile '{dir}/pts.yaml', feature 'show ip route': unknown key 'exlude': did you mean 'exclude'?"),
    ({"pts": "interface:\n  source: {pkgs: quarl.libs.ops, class: interface.interface.Interface}\n"},
     "profile datafile '{dir}/pts.yaml', feature 'interface', source: unknown key 'pkgs': did you mean 'pkg'?"),
    ({"pts": "exlude: [uptime]\nshow version: {}\n"},  # a feature's entry is a mapping: no feature
     "profile datafile '{dir}/pts.yaml': unknown key 'exlude': did you mean 'exclude'?"),
    ({"config": "devices:\n  R1:\n    1: {config: a.cfg}\n    two: {config: b.cfg}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1': items 1 and 'two' cannot be put in order (a device's "
     "items are applied in the order of their keys: number them 1, 2, 3 ...)"),
    ({"config": "devices:\n  R1:\n    1: {jinja2_config: null, sleep: 1}\n"},
     "configuration datafile '{dir}/config.yaml', device 'R1', item 1: names nothing to configure: give "
     "'jinja2_config' (a template to render) or 'config' (a file of the file-transfer server)"),
]


@pytest.mark.parametrize("datafiles, reason", WRONG_KINDS + WRONG_KEYS, ids=[
    "template arguments as text", "top-level sleep as text", "top-level sleep as boolean", "exclusions as text",
    "verify parameters as list", "pool size as text", "connection names as lists", "profiled devices as text",
    "profile exclusions as number", "profile exclusions holding a boolean", "empty feature entry",
    "profile as list", "empty device entry", "empty item", "empty feature source",
    "item type", "item template arguments in another case", "configuration check exclusions", "verify time",
    "device mapping", "mapping devices", "feature exclusions", "feature source package", "profile exclusions",
    "item keys of two kinds", "item naming nothing"])
def test_a_value_of_the_wrong_kind_or_a_misspelt_key_is_refused_when_the_datafiles_load(run, tmp_path, caplog,
                                                                                         datafiles, reason):
    caplog.set_level("INFO")
    script = run(**datafiles)
    assert script.results == [("load_datafiles", Errored), ("common_setup", Errored), ("common_cleanup", Passed)]
    logged = [record.getMessage() for record in caplog.records if record.getMessage().startswith("load_datafiles: ")]
    assert logged[0] == "load_datafiles: " + reason.format(dir=tmp_path)


def test_keys_the_harness_does_not_read_are_kept_with_a_warning_each(run, tmp_path, caplog):
    caplog.set_level("INFO")
    script = run(config="owner: lab team\ndevices:\n  R1:\n    1: {jinja2_config: ospf.j2, ticket: 42, 7: seven}\n",
                 mapping="devices:\n  R1: {comment: core router}\n",
                 pts="show version: {description: the release}\n", pts_features=["show version"])
    assert script.results[:3] == [("load_datafiles", Passed), ("connect", Passed), ("configure", Passed)]
    assert script.config_data["owner"] == "lab team" and script.pts_data["show version"]["description"]
    where = "{kind} datafile '%s/{file}.yaml'" % tmp_path
    assert [record.getMessage() for record in caplog.records if record.levelname == "WARNING"] == [
        where.format(kind="configuration", file="config") + ": unknown key 'owner' is kept; the harness does not "
                                                            "read it",
        where.format(kind="configuration", file="config") + ", device 'R1', item 1: unknown key 'ticket' is kept; "
                                                            "the harness does not read it",
        where.format(kind="configuration", file="config") + ", device 'R1', item 1: unknown key 7 is kept; the "
                                                            "harness does not read it",
        where.format(kind="profile", file="pts") + ", feature 'show version': unknown key 'description' is kept; the "
                                                   "harness does not read it",
        where.format(kind="mapping", file="mapping") + ", device 'R1': unknown key 'comment' is kept; the harness "
                                                       "does not read it"]


# The misspelling rule at each place it runs, both sides: a key one letter added, left out, changed or swapped with
# its neighbour from a key read there, or nearly the same text, in any case, is refused naming the key meant; a key
# meant as a note is kept with a warning.
ITEM = "devices:\n  R1:\n    1: {jinja2_config: ospf.j2, %s: cleanup}\n"
MISSPELLINGS = [
    # datafile, its content with the key at %s, the key, the place after the file, the key meant (None: kept)
    ("config", ITEM, "tpye", ", device 'R1', item 1", "type"),
    ("config", ITEM, "tyep", ", device 'R1', item 1", "type"),
    ("config", ITEM, "ytpe", ", device 'R1', item 1", "type"),
    ("config", ITEM, "typo", ", device 'R1', item 1", "type"),
    ("config", ITEM, "TYPE", ", device 'R1', item 1", "type"),
    ("config", ITEM, "verf", ", device 'R1', item 1", "vrf"),  # one edit from 'vrf', two from 'verify'
    ("config", ITEM, "jinja2_args", ", device 'R1', item 1", "jinja2_arguments"),  # nearly the same text
    ("config", "%s: 1\ndevices: {}\n", "slepe", "", "sleep"),
    ("config", "devices: {}\n%s: [uptime]\n", "exlude_config_chek", "", "exclude_config_check"),  # two edits
    ("config", "devices:\n  R1:\n    1: {config: r1.cfg, verify: {%s: checks.ready}}\n", "mehtod",
     ", device 'R1', item 1, verify", "method"),
    ("mapping", "%s:\n  R1: {}\n", "Dveices", "", "devices"),
    ("mapping", "devices:\n  R1: {%s: cli}\n", "cnotext", ", device 'R1'", "context"),
    ("pts", "%s: [uptime]\nshow version: {}\n", "exlcude", "", "exclude"),
    ("pts", "show version: {%s: [R1]}\n", "devcies", ", feature 'show version'", "devices"),
    ("pts", "interface:\n  source: {%s: quarl.libs.ops, class: interface.interface.Interface}\n", "pgk",
     ", feature 'interface', source", "pkg"),
    ("config", ITEM, "configured_by", ", device 'R1', item 1", None),
    ("config", ITEM, "verified", ", device 'R1', item 1", None),  # three edits from 'verify'
    ("config", ITEM, "comment", ", device 'R1', item 1", None),
    ("config", ITEM, "owner", ", device 'R1', item 1", None),
    ("config", ITEM, "ref", ", device 'R1', item 1", None),  # two edits from 'vrf'
    ("mapping", "devices:\n  R1: {%s: core router}\n", "note", ", device 'R1'", None),
]
DATAFILE_KINDS = {"config": "configuration", "mapping": "mapping", "pts": "profile"}


@pytest.mark.parametrize("datafile, content, key, place, meant", MISSPELLINGS, ids=[row[2] for row in MISSPELLINGS])
def test_a_close_misspelling_of_a_key_is_refused_and_a_note_is_kept(run, tmp_path, caplog, datafile, content, key,
                                                                     place, meant):
    caplog.set_level("INFO")
    script = run(**{datafile: content % key})
    where = "%s datafile '%s'%s" % (DATAFILE_KINDS[datafile], tmp_path / (datafile + ".yaml"), place)
    messages = [record.getMessage() for record in caplog.records]
    if meant is None:
        assert script.results[0] == ("load_datafiles", Passed)
        assert where + ": unknown key %r is kept; the harness does not read it" % key in messages
    else:
        assert script.results == [("load_datafiles", Errored), ("common_setup", Errored), ("common_cleanup", Passed)]
        assert "load_datafiles: %s: unknown key %r: did you mean %r?" % (where, key, meant) in messages


# Every place whose keys are checked, with the keys read there.
CHECKED_PLACES = {
    "configuration datafile": CONFIG_DATAFILE, "configuration item": CONFIG_ITEM, "item's verify": CONFIG_VERIFY,
    "mapping datafile": MAPPING_DATAFILE, "mapping datafile's device": MAPPING_ENTRY,
    "profile datafile": PROFILE_DATAFILE, "profile datafile's feature": PROFILE_ENTRY,
    "feature's source": PROFILE_SOURCE}
NOTES = ("configured_by configured verified verified_by checked tested comment comments note notes remark remarks "
         "description desc owner author contact team ticket ref refs url link doc docs id name date created updated "
         "changed reviewed status version history reason purpose todo tag tags label labels title info").split()


def test_no_key_read_at_any_place_is_close_to_a_word_meant_as_a_note():
    assert [(place, word) for place, keys in CHECKED_PLACES.items() for word in NOTES if meant_by(word, keys)] == []


@pytest.mark.parametrize("typed, keys, meant", [
    ("verf", CONFIG_ITEM, "vrf"),  # one edit from 'vrf', two from 'verify'
    ("abcdefgh", ("abcdefghij", "abcdefgx"), "abcdefgx"),  # fewer edits before a higher ratio
    ("abcdefgz", ("abcdefgy", "abcdefgx"), "abcdefgy"),  # as close and as alike: the first of the place
])
def test_a_key_close_to_two_keys_of_its_place_names_the_closest(typed, keys, meant):
    assert meant_by(typed, keys) == meant


def one_edit_away(typed, key):
    """Whether a letter added, left out, changed, or swapped with its neighbour, turns `typed` into `key`."""
    if abs(len(typed) - len(key)) > 1:
        return False
    shorter, longer = sorted((typed, key), key=len)
    if len(shorter) < len(longer):
        return any(longer[:index] + longer[index + 1:] == shorter for index in range(len(longer)))
    differ = [index for index in range(len(key)) if typed[index] != key[index]]
    return len(differ) == 1 or (len(differ) == 2 and differ[1] == differ[0] + 1
                                and typed[differ[0]] == key[differ[1]] and typed[differ[1]] == key[differ[0]])


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_a_slip_of_one_letter_in_any_case_of_a_key_read_at_any_place_names_a_key_it_is_one_edit_from(data):
    keys = data.draw(st.sampled_from(list(CHECKED_PLACES.values())))
    key = data.draw(st.sampled_from(sorted(keys)))
    index = data.draw(st.integers(0, len(key) - 1))
    letter = data.draw(st.sampled_from("abcdefghijklmnopqrstuvwxyz_0123456789"))
    typed = data.draw(st.sampled_from([key[:index] + letter + key[index:], key[:index] + key[index + 1:],
                                       key[:index] + letter + key[index + 1:],
                                       key[:index] + key[index + 1:index + 2] + key[index] + key[index + 2:]]))
    upper = data.draw(st.lists(st.booleans(), min_size=len(typed), max_size=len(typed)))
    typed = "".join(character.upper() if up else character for character, up in zip(typed, upper))
    assume(typed not in keys)
    meant = meant_by(typed, keys)
    assert meant == key or meant in keys and (typed.casefold() == meant or one_edit_away(typed.casefold(), meant))
    with pytest.raises(DatafileError, match=re.escape("here: unknown key %r: did you mean %r?" % (typed, meant))):
        misspelt("here", typed, keys)


def test_an_unreachable_device_ends_the_setup_and_the_cleanup_compares_nothing_and_disconnects(run, testbed):
    script = run(mapping="devices:\n  R1: {}\n  R3: {}\n", pts_features=["show version"])
    assert script.results == [
        ("load_datafiles", Passed), ("connect", Errored), ("common_setup", Errored),
        ("check_post_config", Skipped), ("configure", Skipped), ("delete_plugin", Passed), ("disconnect", Passed),
        ("common_cleanup", Passed)]
    assert not testbed.devices["R1"].is_connected()


class LoseR2(trialbook.Testcase):
    """Leaves R2 unreachable, so the cleanup cannot take its configuration snapshot again."""

    @trialbook.test
    def lose(self, testbed):
        testbed.devices["R2"].disconnect(alias="cli")


@pytest.mark.parametrize("serial", ["1", ""])
def test_a_device_whose_configuration_cannot_be_checked_at_cleanup_fails_the_run(run, caplog, monkeypatch, serial):
    """In either mode of the parallel call (KAVEX_PCALL_SERIAL set: one call after another in this process)."""
    caplog.set_level("INFO")
    monkeypatch.setattr(async_, "SERIAL", False)
    monkeypatch.setenv("KAVEX_PCALL_SERIAL", serial)
    script = run(LoseR2)
    assert ("check_post_config", Failed) in script.results and script.results[-1] == ("common_cleanup", Failed)
    rows = [record.getMessage().strip("| ") for record in caplog.records if record.name == "quarl.utils.summary"]
    start = rows.index("Check Post configuration Summary")
    table = rows[start:rows.index("Configuration Summary", start)]  # up to the table of the cleanup's configure
    assert [row for row in table if row.startswith(("* ", "- "))] == [
        "* Summary for device: R2", "- Failed to save configuration snapshot device R2 is not connected",
        "* Summary for device: R2",
        "- Configuration snapshot was taken in Common Setup but failed while taking in the Common Cleanup",
        "* Summary for device: R1",
        "- Comparison between original configuration taken at common setup and OPS object snapshots are equal"]


EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_guide_job(tmp_path, datafile, change):
    """`quarl run` of the guide's harness job in a fresh folder, with the bytes change[0] of one of its files
    replaced by change[1]: (the job's folder, its output lines), after checking that it failed and printed no
    traceback."""
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    folder = tmp_path / "examples" / "guide" / "harness"
    content = (folder / datafile).read_bytes()
    assert change[0] in content
    (folder / datafile).write_bytes(content.replace(change[0], change[1], 1))
    quarl = pathlib.Path(sys.executable).parent / "quarl"
    done = subprocess.run([str(quarl), "run", "examples/guide/harness/job.py", "--testbed-file",
                           "examples/testbed.yaml"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stdout[-3000:] + done.stderr[-3000:]
    assert "Traceback" not in done.stdout + done.stderr
    return folder, done.stdout.splitlines()


def sections_run(folder, lines):
    """The containers and sections of the job's results table, in order."""
    results = lines[lines.index("Task results of job %s" % (folder / "job.py")):]
    return [line.split(".")[0].strip() for line in results[2:-1]]


@pytest.mark.parametrize("datafile, change, reason", [
    ("config.yaml", (b"jinja2_arguments: {process: 1}\n", b'jinja2_arguments: "process=1"\n'),
     "configuration datafile '{dir}/config.yaml', device 'R1', item 2: 'jinja2_arguments' must be a mapping of "
     "template variables, not the text 'process=1'"),
    ("pts.yaml", (b"devices: [R1, R2]", b"devices: R1"),
     "profile datafile '{dir}/pts.yaml', feature 'interface': 'devices' must be a list of device names, not the "
     "text 'R1'"),
    ("pts.yaml", (b"exclude: [uptime]", b"exclude: 5"),
     "profile datafile '{dir}/pts.yaml': 'exclude' must be a list of keys and patterns (texts or numbers), not the "
     "number 5"),
    # A Latin-1 character where the datafiles are read as UTF-8.
    ("config.yaml", (b"# Lines that", b"# Lines th\xe0t"),
     "configuration datafile '{dir}/config.yaml' is not UTF-8 text: byte 0xe0 at line 16, column 11"),
    ("mapping.yaml", (b"# no mapping", b"# n\xf6 mapping"),
     "mapping datafile '{dir}/mapping.yaml' is not UTF-8 text: byte 0xf6 at line 5, column 24"),
    ("pts.yaml", (b"# left out", b"# l\xe9ft out"),
     "profile datafile '{dir}/pts.yaml' is not UTF-8 text: byte 0xe9 at line 2, column 37"),
    # A pasted item that kept its number: the later one alone was applied.
    ("config.yaml", (b"    2:\n", b"    1:\n"),
     "configuration datafile '{dir}/config.yaml' is not valid YAML: key 1 is given twice, at lines 5 and 8"),
    # Two files where the copy takes one.
    ("config.yaml", (b"      type: cleanup", b"      type: cleanup\n      config: [r1.cfg, r2.cfg]"),
     "configuration datafile '{dir}/config.yaml', device 'R1', item 2: 'config' must be a text of one line with no "
     "control character (it goes into a command sent to the device), not a list"),
    # A phase in another case: configure failed it only after connecting.
    ("config.yaml", (b"type: cleanup", b"type: Cleanup"),
     "configuration datafile '{dir}/config.yaml', device 'R1', item 2: 'type' must be 'setup' or 'cleanup', not the "
     "text 'Cleanup'"),
])
def test_a_job_whose_datafile_cannot_be_used_stops_before_any_harness_section(tmp_path, datafile, change, reason):
    """`quarl run` of the guide's harness job, one datafile holding a value of the wrong kind, a key given twice
    or a byte that is no UTF-8: one line names the file, and nothing runs on a half-loaded script."""
    folder, lines = run_guide_job(tmp_path, datafile, change)
    assert "load_datafiles: " + reason.format(dir=folder) in lines
    assert sections_run(folder, lines) == ["common_setup", "load_datafiles", "common_cleanup"]


IN_A_COMMAND = "one line with no control character (it goes into a command sent to the device)"


def server_setting(setting, value, given):
    """A row of the table below: the guide testbed's tftp server with its `setting` `value` given as `given`."""
    return ("../../testbed.yaml", (b"%s: %s" % (setting.encode(), value.encode()),
                                   b'%s: "%s"' % (setting.encode(), given.encode("unicode_escape"))),
            "testbed file 'examples/testbed.yaml', server 'tftp': '%s' must be %s, not the text %r"
            % (setting, IN_A_COMMAND, given))


@pytest.mark.parametrize("file, change, reason", [
    ("config.yaml", (b"      type: cleanup", b'      type: cleanup\n      config: "r1.cfg\\nreload"'),
     "configuration datafile '{dir}/config.yaml', device 'R1', item 2: 'config' must be a text of %s, not the text "
     "'r1.cfg\\nreload'" % IN_A_COMMAND),
    ("config.yaml", (b"      type: cleanup", b'      type: cleanup\n      vrf: "mgmt\\rreload"'),
     "configuration datafile '{dir}/config.yaml', device 'R1', item 2: 'vrf' must be %s, not the text "
     "'mgmt\\rreload'" % IN_A_COMMAND),
    ("job.py", (b'"show ip route"])', b'"show ip route"], debug_plugin="debug.bin\\nreload")'),
     "the script parameters: 'debug_plugin' must be a text of %s or null, not the text 'debug.bin\\nreload'"
     % IN_A_COMMAND),
    server_setting("address", "192.0.2.10", "192.0.2.10\u2028reload"),
    server_setting("path", "/srv/tftp", "/srv/tftp\u2029reload"),
    server_setting("username", "tftp", "tftp\x85reload"),
    ("../../testbed.yaml", (b"    tftp:\n", b'    "tftp\\x1breload":\n'),
     "testbed file 'examples/testbed.yaml': the server name must be %s, not the text 'tftp\\x1breload'"
     % IN_A_COMMAND),
    # A VRF given as a number goes into the command as its text: R1's is taken, R2's line break refused.
    ("config.yaml", (b"      type: cleanup\n  R2:\n    1:\n",
                     b'      type: cleanup\n      vrf: 100\n  R2:\n    1:\n      vrf: "mgmt\\nreload"\n'),
     "configuration datafile '{dir}/config.yaml', device 'R2', item 1: 'vrf' must be %s, not the text "
     "'mgmt\\nreload'" % IN_A_COMMAND),
], ids=["item config", "item vrf", "job debug plugin", "server address", "server path", "server username",
        "server name", "item vrf after a numbered vrf"])
def test_a_job_that_would_put_a_line_break_into_a_device_command_stops_before_connecting(tmp_path, file, change,
                                                                                       reason):
    """`copy tftp://192.0.2.10/r1.cfg<line break>reload running-config` would have run `reload` as a command
    of its own on a line-oriented connection."""
    folder, lines = run_guide_job(tmp_path, file, change)
    assert "load_datafiles: " + reason.format(dir=folder) in lines
    assert sections_run(folder, lines) == ["common_setup", "load_datafiles", "common_cleanup"]


def test_the_job_s_debug_plugin_is_copied_by_the_configure_section(run, tmp_path, caplog):
    """The job parameter debug_plugin: the configure section was handed none, whatever the job gave."""
    caplog.set_level("INFO")
    plugin = tmp_path / "plugin.bin"
    plugin.write_bytes(b"\0")  # a local file: copied to the devices
    run(debug_plugin=str(plugin))
    assert "R1#copy %s bootflash:" % plugin in [record.getMessage() for record in caplog.records]


def test_a_snapshot_file_name_that_leaves_the_run_folder_fails_the_snapshot_and_overwrites_nothing(tmp_path):
    """R1's file_name in the testbed: its running configuration overwrote the file it named, and the job passed."""
    (tmp_path / "victim.cfg").write_text("kept\n")
    folder, lines = run_guide_job(tmp_path, "../../testbed.yaml", (b"    platform: lx9000\n",
                                                                  b"    platform: lx9000\n    file_name: ../../victim.cfg\n"))
    assert (tmp_path / "victim.cfg").read_text() == "kept\n"
    assert any(line.startswith("|     - Failed to save configuration snapshot file_name '../../victim.cfg' names a "
                               "file outside the directory '") for line in lines), lines  # the table's error row
    assert "check_config: Issue while taking configuration snapshot on one of the devices, check summary table for " \
           "details" in lines
    assert [path.name for path in tmp_path.iterdir() if path.is_file()] == ["victim.cfg"]


@pytest.mark.parametrize("typed", ["typ", "tpye"])
def test_a_job_whose_configuration_item_misspells_a_key_stops_before_configuring_naming_the_key_meant(tmp_path,
                                                                                                      typed):
    """The removal item's `type` misspelt: it would have been applied at setup, and the run passed."""
    change = (b"      type: cleanup", b"      owner: lab team\n      %s: cleanup" % typed.encode())
    folder, lines = run_guide_job(tmp_path, "config.yaml", change)
    where = "configuration datafile '%s', device 'R1', item 2" % (folder / "config.yaml")
    assert where + ": unknown key 'owner' is kept; the harness does not read it" in lines
    assert "load_datafiles: " + where + ": unknown key '%s': did you mean 'type'?" % typed in lines
    assert sections_run(folder, lines) == ["common_setup", "load_datafiles", "common_cleanup"]


def test_a_job_whose_device_entry_is_left_empty_stops_before_configuring_naming_the_device(tmp_path):
    """R2's items commented out leave its entry null: configure failed at setup and cleanup with a bare TypeError,
    and no device was configured."""
    items = b"    1:\n      jinja2_config: ospf.j2\n      jinja2_arguments: {process: 1, router_id: 10.255.0.2}\n"
    folder, lines = run_guide_job(tmp_path, "config.yaml", (b"  R2:\n" + items,
                                                            b"  R2:\n" + re.sub(rb"(?m)^    ", b"    # ", items)))
    assert ("load_datafiles: configuration datafile '%s', device 'R2': the entry must be a mapping of numbered "
            "configuration items ({} for none), not null" % (folder / "config.yaml")) in lines
    assert sections_run(folder, lines) == ["common_setup", "load_datafiles", "common_cleanup"]


def test_a_job_whose_template_is_no_utf8_text_fails_its_configuration_naming_the_template(tmp_path):
    folder, lines = run_guide_job(tmp_path, "ospf.j2", (b" router-id", b" router-\xefd"))
    assert ("configure: configuration template '%s' is not UTF-8 text: byte 0xef at line 2, column 9"
            % (folder / "ospf.j2")) in lines
    assert sections_run(folder, lines) == [
        "common_setup", "load_datafiles", "connect", "configure", "common_cleanup", "check_post_config", "configure",
        "delete_plugin", "disconnect"]


VLAN_FEATURE = '''"""VLANs of a device, keyed by their numbers as the device shows them."""
from quarl.libs.ops._feature import Feature


class Vlans(Feature):
    def learn(self):
        for line in self.device.execute("show vlan brief").splitlines()[2:]:
            number, name, status = line.split()
            self.info[int(number)] = {"name": name, "status": status}
'''
VLAN_SCRIPT = '''from kavex import trialbook
from quarl.harness.driver import HarnessCleanup, HarnessSetup


class CommonSetup(HarnessSetup):
    pass


class ChangeVlans(trialbook.Testcase):
    @trialbook.test
    def change(self, testbed):
        shown = testbed.devices["R1"].connection().recording.commands["show vlan brief"]
        shown["output"] = shown["output"].replace("users", "staff").replace("30   lab     active",
                                                                            "30   lab     suspended")
        shown["output"] += "99   temp    active\\n"


class CommonCleanup(HarnessCleanup):
    pass
'''
VLAN_JOB = '''from kavex.jobwarden import run


def main(runtime):
    run(testscript="vlan_script.py", runtime=runtime, mapping_datafile="mapping.yaml",
        config_datafile="config.yaml", pts_datafile="pts.yaml", pts_features=["vlan"])
'''


def test_a_job_whose_exclusions_hold_numbers_leaves_those_keys_out_of_its_comparisons(tmp_path):
    """Numbers in the profile datafile's `exclude` (top level and feature) and in the configuration datafile's
    `exclude_config_check` leave out the keys equal to them: a VLAN that appears and one whose status changes
    are no difference, a renamed VLAN is."""
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    recording = tmp_path / "examples" / "recordings" / "R1.yaml"
    recorded = yaml.safe_load(recording.read_text())
    recorded["commands"]["show vlan brief"] = ("VLAN Name    Status\n---- ------- ------\n1    default active\n"
                                               "10   users   active\n30   lab     active\n")
    recording.write_text(yaml.safe_dump(recorded))
    folder = tmp_path / "vlans"
    folder.mkdir()
    for name, text in [("job.py", VLAN_JOB), ("vlan_script.py", VLAN_SCRIPT), ("lab_vlans.py", VLAN_FEATURE),
                       ("mapping.yaml", "devices:\n  R1: {}\n"),
                       ("config.yaml", "devices: {}\nexclude_config_check: [1, 2.5, (.*Last change.*)]\n"),
                       ("pts.yaml", "exclude: [uptime, 99]\nvlan:\n  source: {class: lab_vlans.Vlans}\n"
                                    "  devices: [R1]\n  exclude: [30]\n")]:
        (folder / name).write_text(text)
    quarl = pathlib.Path(sys.executable).parent / "quarl"
    done = subprocess.run([str(quarl), "run", "vlans/job.py", "--testbed-file", "examples/testbed.yaml"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stdout[-3000:] + done.stderr[-3000:]
    assert "Traceback" not in done.stdout + done.stderr
    lines = done.stdout.splitlines()
    results = lines[lines.index("Task results of job %s" % (folder / "job.py")):]
    assert [" ".join(line.replace(".", " ").split()) for line in results[2:-1]] == [
        "common_setup passed", "load_datafiles passed", "connect passed", "configure passed",
        "check_config passed", "profile_vlan passed",
        "ChangeVlans passed", "change passed",
        "common_cleanup failed", "profile_vlan failed", "check_post_config passed", "configure passed",
        "delete_plugin passed", "disconnect passed"]
    # The cleanup's verdict on the feature: only the renamed VLAN 10; VLANs 30 and 99 are left out.
    start = next(index for index, line in enumerate(lines) if "Vlan PTS Summary" in line
                 and index > lines.index("change: passed"))
    end = next(index for index, line in enumerate(lines) if index > start and line.strip().startswith("|***"))
    assert [line.strip().strip("|").rstrip() for line in lines[start + 2:end]] == [
        " * Summary for device: uut",
        "     - Comparison between Common Setup snapshot and OPS object snapspshot is different as per the "
        "following diffs:",
        "  info:", "   10:", " -  name: users", " +  name: staff"]

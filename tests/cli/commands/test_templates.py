"""The trigger and parser templates: whatever values they get, they write a project inside the output directory
whose code imports and works, or they refuse the values before writing anything, saying which value."""
import os
import pathlib
import tempfile

import pytest
import yaml
from cookiecutter.exceptions import FailedHookException
from cookiecutter.main import cookiecutter
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex import trialbook
from quarl.cli.commands import seedcase, seedshow

from ..conftest import EXAMPLE_TESTBED

# A letter, then letters, digits, blanks and "_.-" (Latin-1 letters too): values that give a name.
NAME_LIKE = st.from_regex(r"[A-Za-zÀ-ÖØ-öø-ÿ][A-Za-z0-9À-ÖØ-öø-ÿ _.-]{0,11}", fullmatch=True)
# Any text, lone surrogates included (what the command line gives for bytes that are not UTF-8).  The template
# engine renders the values it is given as templates, so braces are left out, and line breaks, which it rewrites.
ANY_TEXT = st.text(st.characters(blacklist_categories=(), blacklist_characters="{}\x00\r\n"), max_size=12)
# Names that the generated modules bind for themselves (in any case): a value that gives one must never give
# code that fails to load.
OWN_NAMES = st.sampled_from(["test", "Test", "setup", "log", "re", "Schemer"])
# Mostly values that give a name, so that most examples are accepted and their code is checked; one in ten is
# any text, which the templates mostly refuse, and two in ten a name the generated module uses.
VALUES = st.sampled_from([NAME_LIKE] * 7 + [ANY_TEXT] + [OWN_NAMES] * 2).flatmap(lambda strategy: strategy)

with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as recording:
    SHOW_VERSION = yaml.safe_load(recording)["commands"]["show version"]


@pytest.fixture(autouse=True)
def engine_temporary_folder(tmp_path, monkeypatch):
    """The engine writes each hook script it renders to a file in the temporary folder and leaves it there: a
    folder of the test's own."""
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))


def new_folder(tmp_path):
    """A new, empty folder under tmp_path/out."""
    (tmp_path / "out").mkdir(exist_ok=True)
    return pathlib.Path(tempfile.mkdtemp(dir=tmp_path / "out"))


def generate(template, out, **values):
    """Render `template` into the folder `out` (the engine's own replay files beside it); returns the written
    files' texts by path."""
    cookiecutter(template, no_input=True, extra_context=values, output_dir=str(out),
                 default_config={"replay_dir": str(out.parent.parent / "replay"),
                                 "cookiecutters_dir": str(out.parent.parent / "cookiecutters")})
    return {str(path.relative_to(out)): path.read_text() for path in out.rglob("*") if path.is_file()}


def loaded(out, written, code_file):
    """The module namespace of the one code file `code_file` of the one project written under `out`."""
    assert len(os.listdir(out)) == 1, "one project, inside the output folder"
    [name] = [name for name in written if os.path.basename(name) == code_file]
    namespace = {"__name__": "generated_" + code_file[:-3]}
    exec(compile(written[name], str(out / name), "exec"), namespace)
    return namespace


def assert_refused_naming_a_value(capfd, out, what, values):
    """The refusal wrote nothing into `out` and its reason, on standard error, names one of the values given."""
    assert os.listdir(out) == [], "nothing is written"
    reason = capfd.readouterr().err
    assert "cannot create the %s: the " % what in reason
    assert any(repr(value) in reason for value in values), reason


@pytest.mark.parametrize("values, project, declarations", [
    ({"trigger_name": "TriggerShutNoShut", "action": "shut", "undo_action": "no shut"}, "TriggerShutNoShut",
     ["class TriggerShutNoShut(Testcase):", "def shut(self, uut):", "def no_shut(self, uut):",
      "def verify_shut(self, uut):"]),
    ({"trigger_name": "../Flap-1", "action": 'say "hi"', "undo_action": "Undo\\"}, "Flap_1",
     ["class TriggerFlap_1(Testcase):", "def say_hi(self, uut):", "def undo(self, uut):"]),
    ({"trigger_name": "Ünïcode näme", "action": "Add", "undo_action": "Remove"}, "Unicode_name",
     ["class TriggerUnicode_name(Testcase):", "def add(self, uut):", "def remove(self, uut):"]),
])
def test_trigger_values_become_identifiers(tmp_path, values, project, declarations):
    out = new_folder(tmp_path)
    written = generate(seedcase.DEFAULT_COOKIE, out, **values)
    assert os.listdir(out) == [project]
    loaded(out, written, "trigger.py")
    code = written[os.path.join(project, "trigger.py")]
    assert all(declaration in code for declaration in declarations)
    cls = declarations[0].split()[1].split("(")[0]
    assert "class: trigger.%s" % cls in written[os.path.join(project, "trigger_datafile.yaml")]


@pytest.mark.parametrize("template, values, message", [
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "pass", "undo_action": "b"},
     "the action 'pass' gives no Python name ('pass')"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "a", "undo_action": "1up"},
     "the undo action '1up' gives no Python name ('1up')"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "!!!", "action": "a", "undo_action": "b"},
     "the trigger name '!!!' gives no Python name"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "Up", "undo_action": "up"},
     "the undo action 'up' gives the section name 'up', as the action 'Up' does"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "x", "undo_action": "Verify x"},
     "the undo action 'Verify x' gives the section name 'verify_x', as the action 'x' does"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "prerequisite", "undo_action": "b"},
     "the action 'prerequisite' gives the section name 'verify_prerequisite', which every trigger has"),
    # Names the trigger's test case base uses for itself: a section of that name would replace it.
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "Passed", "undo_action": "b"},
     "the action 'Passed' gives the section name 'passed', which the test case base uses for itself"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "a", "undo_action": "result"},
     "the undo action 'result' gives the section name 'result', which the test case base uses for itself"),
    # Names the trigger module binds: a section "test" would hide the decorator of the sections after it.
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "test", "undo_action": "b"},
     "the action 'test' gives the section name 'test', which the trigger module uses for itself"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "a", "undo_action": "Test"},
     "the undo action 'Test' gives the section name 'test', which the trigger module uses for itself"),
    # Bytes given on the command line that are not UTF-8: no file can hold them.
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "Ab\udcff", "action": "a", "undo_action": "b"},
     "the trigger name 'Ab\\udcff' is not a text that a file can hold"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "Show", "norvane_OS": "lu\udcffmo"},
     "the OS 'lu\\udcffmo' is not a text that a file can hold"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "None", "norvane_OS": "lumo"},
     "the parser name 'None' gives no Python class name ('None')"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "9show", "norvane_OS": "lumo"},
     "the parser name '9show' gives no Python class name ('9show')"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "re", "norvane_OS": "lumo"},
     "the parser name 're' gives the class name 're', which the parser module uses for something else"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "ShowVersion", "norvane_OS": "../.."},
     "the OS '../..' gives no directory name"),
])
def test_values_without_a_usable_name_are_refused_before_anything_is_written(tmp_path, capfd, template, values,
                                                                             message):
    out = new_folder(tmp_path)
    with pytest.raises(FailedHookException):
        generate(template, out, **values)
    assert message in capfd.readouterr().err
    assert os.listdir(out) == []


@pytest.mark.parametrize("name, command", [
    ("ShowVersion", "show version"), ("ShowIPRoute", "show ip route"), ("show_ip_ospf", "show ip ospf"),
    ("ShowIpv6Route", "show ipv6 route"), ("ShowIP", "show ip"), ("ShowBGPSummaryVrf2", "show bgp summary vrf2"),
])
def test_the_parser_parses_the_command_its_name_spells(tmp_path, name, command):
    out = new_folder(tmp_path)
    written = generate(seedshow.DEFAULT_COOKIE, out, parser_name=name, norvane_OS="lumo")
    assert loaded(out, written, "parser.py")[name].cli_command == command


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=VALUES, action=VALUES, undo_action=VALUES)
def test_any_trigger_values_give_a_trigger_that_loads_or_a_refusal_naming_the_value(tmp_path, capfd, name, action,
                                                                                   undo_action):
    capfd.readouterr()
    out = new_folder(tmp_path)
    try:
        written = generate(seedcase.DEFAULT_COOKIE, out, trigger_name=name, action=action, undo_action=undo_action)
    except FailedHookException:
        assert_refused_naming_a_value(capfd, out, "trigger", (name, action, undo_action))
        return
    namespace = loaded(out, written, "trigger.py")
    [datafile] = [text for path, text in written.items() if path.endswith("trigger_datafile.yaml")]
    [entry] = yaml.safe_load(datafile).values()
    trigger = namespace[entry["source"]["class"].split(".", 1)[1]]
    assert issubclass(trigger, trialbook.Testcase) and entry["devices"] == ["uut"]
    first, act, verify_act, undo, last = [section.uid for section in trigger()]
    assert (first, verify_act, last) == ("verify_prerequisite", "verify_" + act, "verify_initial_state")
    assert len({act, verify_act, undo}) == 3 and all(word.isidentifier() for word in (act, undo))


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=VALUES, os_name=VALUES)
def test_any_parser_values_give_a_parser_that_parses_or_a_refusal_naming_the_value(tmp_path, capfd, name, os_name):
    capfd.readouterr()
    out = new_folder(tmp_path)
    try:
        written = generate(seedshow.DEFAULT_COOKIE, out, parser_name=name, norvane_OS=os_name)
    except FailedHookException:
        assert_refused_naming_a_value(capfd, out, "parser", (name, os_name))
        return
    namespace = loaded(out, written, "parser.py")
    [parser] = [value for key, value in namespace.items() if isinstance(value, type) and key + "Schema" in namespace]
    lines = {number: line.strip() for number, line in enumerate(SHOW_VERSION.splitlines(), start=1) if line.strip()}
    assert parser(device=None).parse(output=SHOW_VERSION) == {"line": lines}

"""The trigger and parser templates: whatever values they get, they write Python that compiles, inside the
output directory, or refuse the values before writing anything."""
import os

import pytest
from cookiecutter.exceptions import FailedHookException
from cookiecutter.main import cookiecutter
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quarl.cli.commands import seedcase, seedshow

# The template engine renders the values it is given as templates, so braces are left out of the values drawn.
VALUES = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="{}\x00"), max_size=12)


def generate(template, tmp_path, **values):
    """Render `template` into a fresh folder under tmp_path; returns the folder and the written files' texts."""
    out = tmp_path / ("out%d" % len(list(tmp_path.iterdir())))
    out.mkdir()
    cookiecutter(template, no_input=True, extra_context=values, output_dir=str(out))
    return out, {str(path.relative_to(out)): path.read_text() for path in out.rglob("*") if path.is_file()}


def compiled(out, written, code_file):
    """The code of the one project written under `out`, checked to compile."""
    assert len(os.listdir(out)) == 1, "one project, inside the output folder"
    [name] = [name for name in written if os.path.basename(name) == code_file]
    compile(written[name], code_file, "exec")
    return written[name]


@pytest.mark.parametrize("values, project, declarations", [
    ({"trigger_name": "TriggerShutNoShut", "action": "shut", "undo_action": "no shut"}, "TriggerShutNoShut",
     ["class TriggerShutNoShut(Trigger):", "def shut(self, uut):", "def no_shut(self, uut):",
      "def verify_shut(self, uut):"]),
    ({"trigger_name": "../Flap-1", "action": 'say "hi"', "undo_action": "Undo\\"}, "Flap_1",
     ["class TriggerFlap_1(Trigger):", "def say_hi(self, uut):", "def undo(self, uut):"]),
    ({"trigger_name": "Ünïcode näme", "action": "Add", "undo_action": "Remove"}, "Unicode_name",
     ["class TriggerUnicode_name(Trigger):", "def add(self, uut):", "def remove(self, uut):"]),
])
def test_trigger_values_become_identifiers(tmp_path, values, project, declarations):
    out, written = generate(seedcase.DEFAULT_COOKIE, tmp_path, **values)
    assert os.listdir(out) == [project]
    code = compiled(out, written, "trigger.py")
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
     "two of its sections would be named 'up'"),
    (seedcase.DEFAULT_COOKIE, {"trigger_name": "T", "action": "prerequisite", "undo_action": "b"},
     "two of its sections would be named 'verify_prerequisite'"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "None", "norvane_OS": "lumo"},
     "the parser name 'None' gives no Python class name ('None')"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "9show", "norvane_OS": "lumo"},
     "the parser name '9show' gives no Python class name ('9show')"),
    (seedshow.DEFAULT_COOKIE, {"parser_name": "ShowVersion", "norvane_OS": "../.."},
     "the OS '../..' gives no directory name"),
])
def test_values_without_a_usable_name_are_refused_before_anything_is_written(tmp_path, capfd, template, values,
                                                                             message):
    with pytest.raises(FailedHookException):
        generate(template, tmp_path, **values)
    assert message in capfd.readouterr().err
    assert [os.listdir(out) for out in tmp_path.iterdir()] == [[]]


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=VALUES, action=VALUES, undo_action=VALUES)
def test_any_trigger_values_give_code_that_compiles_or_a_refusal(tmp_path, name, action, undo_action):
    try:
        out, written = generate(seedcase.DEFAULT_COOKIE, tmp_path, trigger_name=name, action=action,
                                undo_action=undo_action)
    except FailedHookException:
        return
    code = compiled(out, written, "trigger.py")
    assert code.count("(Trigger):") == 1 and "class TriggerTrigger" not in code


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=VALUES, os_name=VALUES)
def test_any_parser_values_give_code_that_compiles_or_a_refusal(tmp_path, name, os_name):
    try:
        out, written = generate(seedshow.DEFAULT_COOKIE, tmp_path, parser_name=name, norvane_OS=os_name)
    except FailedHookException:
        return
    compiled(out, written, "parser.py")

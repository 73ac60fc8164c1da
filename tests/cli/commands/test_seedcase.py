import logging
import string

import pytest
from cookiecutter.exceptions import FailedHookException

from quarl.cli.commands import seedcase

CONTEXT_KEYS = ["trigger_name", "action", "undo_action"]
PROMPTS = ["Trigger Name: ", "Action the trigger will perform (ex. Add): ",
           "Undo action the trigger will perform (ex. Remove): "]


def test_allowed_charset_and_string_in():
    expected = set(string.ascii_letters + string.digits + "_.-")
    assert seedcase.ALLOWED_CHARSET == expected and len(expected) == 65
    assert seedcase.string_in("", set()) is True
    assert seedcase.string_in("Tr-1.x_y", seedcase.ALLOWED_CHARSET) is True
    assert seedcase.string_in(s="ab c", charset=seedcase.ALLOWED_CHARSET) is False


def test_string_in_stops_at_the_first_refused_element():
    seen = []

    class Recording:
        def __contains__(self, item):
            seen.append(item)
            return item != "b"

    assert seedcase.string_in("abcd", Recording()) is False
    assert seen == ["a", "b"]
    with pytest.raises(TypeError):
        seedcase.string_in(1, "abc")


def test_class_texts():
    cls = seedcase.CreateTrigger
    assert cls.__bases__ == (seedcase.Subcommand,)
    assert cls.__doc__ == "\n    Creates a new Quarl trigger from cookiecutter template\n    "
    assert (cls.name, cls.help) == ("trigger", "create a new Quarl trigger from template")
    assert cls.description == ("\n    create a Quarl trigger from cookiecutter template, located at:\n    %s\n    "
                               % seedcase.DEFAULT_COOKIE)
    parser = cls(prog="quarl create trigger").parser
    assert [(a.option_strings, a.dest, a.type, a.default, a.required, a.help) for a in parser._actions[1:]] == [
        (["--trigger-name"], "trigger_name", str, None, False, "name of trigger to be generated"),
        (["--action"], "action", str, None, False, "action the trigger will perform"),
        (["--undo-action"], "undo_action", str, None, False, "undo action the trigger will perform")]


def test_values_given_as_options_are_used_unchanged(template_run):
    options = ["--trigger-name", " My Trigger ", "--action", "add!", "--undo-action", "Remove"]
    calls, prompts, records = template_run(seedcase.CreateTrigger, options)
    assert prompts == []
    assert calls == [((seedcase.DEFAULT_COOKIE,), {"no_input": True, "extra_context": {
        "trigger_name": " My Trigger ", "action": "add!", "undo_action": "Remove"}})]
    assert list(calls[0][1]["extra_context"]) == CONTEXT_KEYS
    assert records == [("quarl.cli.commands.create", "INFO", "Checking if cookiecutter is installed..."),
                       ("quarl.cli.commands.seedcase", "INFO", "Generating your project...")]


def test_missing_values_are_asked_for_in_order_until_accepted(template_run):
    refused = ["", "   ", "two words", "semi;colon", "caf\u00e9"]
    calls, prompts, records = template_run(seedcase.CreateTrigger, ["--trigger-name", "T1", "--action", ""],
                                           refused + ["  Add  ", "Re.move-2_x"])
    assert prompts == [PROMPTS[1]] * 6 + [PROMPTS[2]]
    assert calls[0][1]["extra_context"] == {"trigger_name": "T1", "action": "Add", "undo_action": "Re.move-2_x"}
    errors = [record for record in records if record[1] == "ERROR"]
    assert len(errors) == len(refused) and {name for name, _, _ in errors} == {"quarl.cli.commands.seedcase"}


def test_end_of_input_at_a_prompt_ends_the_run_without_generating(template_run):
    with pytest.raises(EOFError):
        template_run(seedcase.CreateTrigger, [], ["Trig"])
    assert template_run.prompts == [PROMPTS[0], PROMPTS[1]]


@pytest.mark.parametrize("error, raised", [
    (FailedHookException("refused"), Exception),  # reported as the command's error
    (RuntimeError("engine fault"), RuntimeError),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
def test_the_hooks_log_is_enabled_again_however_the_engine_ends(monkeypatch, error, raised):
    def engine(*args, **kwargs):
        assert logging.getLogger("cookiecutter.hooks").disabled
        raise error

    monkeypatch.setattr(seedcase, "cookiecutter", engine)
    command = seedcase.CreateTrigger(prog="quarl create")
    with pytest.raises(raised):
        command.run(command.parser.parse_args(["--trigger-name", "T", "--action", "a", "--undo-action", "b"]))
    assert logging.getLogger("cookiecutter.hooks").disabled is False


def test_the_engine_reads_default_cookie_at_call_time(template_run, monkeypatch):
    monkeypatch.setattr(seedcase, "DEFAULT_COOKIE", "/elsewhere")
    calls, _, _ = template_run(seedcase.CreateTrigger, ["--trigger-name", "a", "--action", "b", "--undo-action", "c"])
    assert calls[0][0] == ("/elsewhere",)


def test_create_trigger_from_the_program(quarl, tmp_path):
    result = quarl("create", "trigger", "--trigger-name", "TriggerShutNoShut", "--action", "shut",
                   "--undo-action", "no shut")
    assert result.returncode == 0, result.stderr
    project = tmp_path / "TriggerShutNoShut"
    assert sorted(path.name for path in project.iterdir()) == ["README.md", "trigger.py", "trigger_datafile.yaml"]
    code = (project / "trigger.py").read_text()
    compile(code, "trigger.py", "exec")
    assert "class TriggerShutNoShut(Trigger):" in code and "def shut(self, uut):" in code
    assert "def no_shut(self, uut):" in code
    assert "class: trigger.TriggerShutNoShut" in (project / "trigger_datafile.yaml").read_text()

    result = quarl("create", "trigger", "--trigger-name", "Other", "--action", "up", "--undo-action", "Up")
    assert result.returncode == 1 and "two of its sections would be named 'up'" in result.stderr
    assert "quarl create: error: the template refused the values given" in result.stderr
    assert "Traceback" not in result.stdout + result.stderr  # the refusal is a message, not a dump
    assert not (tmp_path / "Other").exists()


def test_create_trigger_asks_at_the_terminal(quarl, tmp_path):
    result = quarl("create", "trigger", stdin="bad name\nLinkFlap\nAdd\nRemove\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Trigger Name: ") == 2
    assert (tmp_path / "LinkFlap" / "trigger.py").exists()

    result = quarl("create", "trigger", stdin="Other\n")  # input ends before the action is given
    assert result.returncode == 1 and not (tmp_path / "Other").exists()

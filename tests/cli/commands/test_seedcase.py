import logging
import os
import string
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest
from cookiecutter.exceptions import FailedHookException

from quarl.cli.commands import seedcase

from ..conftest import EXAMPLE_TESTBED
from .conftest import Engine, Refusal, Terminal, failing_options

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
    [(args, kwargs)] = calls
    assert kwargs.pop("default_config")["replay_dir"] and kwargs.pop("output_dir")
    assert (args, kwargs) == ((seedcase.DEFAULT_COOKIE,), {"no_input": True, "extra_context": {
        "trigger_name": " My Trigger ", "action": "add!", "undo_action": "Remove"}})
    assert list(calls[0][1]["extra_context"]) == CONTEXT_KEYS
    assert records == [("quarl.cli.commands.create", "INFO", "Checking if cookiecutter is installed..."),
                       ("quarl.cli.commands.seedcase", "INFO", "Generating your project...")]


def test_missing_values_are_asked_for_in_order_until_accepted(template_run):
    # An action is accepted when it gives the template a section name, as the same value given as an option
    # does: "no shut" gives no_shut.
    refused = ["", "   ", "!?", "9lives", "class", "bad\udce9byte"]
    calls, prompts, records = template_run(seedcase.CreateTrigger, ["--trigger-name", "T1", "--action", ""],
                                           refused + ["  no shut  ", "Re.move-2_x"])
    assert prompts == [PROMPTS[1]] * 7 + [PROMPTS[2]]
    assert calls[0][1]["extra_context"] == {"trigger_name": "T1", "action": "no shut", "undo_action": "Re.move-2_x"}
    errors = [record for record in records if record[1] == "ERROR"]
    assert len(errors) == len(refused) and {name for name, _, _ in errors} == {"quarl.cli.commands.seedcase"}


@pytest.mark.parametrize("answer, accepted", [
    ("Shut No Shut", True), ("caf\u00e9", True), ("9", True), ("semi;colon", True), ("!?", False), ("", False),
])
def test_a_trigger_name_is_accepted_when_it_gives_a_class_name(template_run, answer, accepted):
    answers = [answer, "LinkFlap"]
    calls, prompts, _ = template_run(seedcase.CreateTrigger, ["--action", "a", "--undo-action", "b"], answers)
    assert prompts == [PROMPTS[0]] * (1 if accepted else 2)
    assert calls[0][1]["extra_context"]["trigger_name"] == (answer if accepted else "LinkFlap")


TEMPLATE_CODE = "a value may not hold '{{', '{%' or '{#', which the template engine would run as code"
PYTHON_NAME = ("an action must give a Python name: words of letters, digits and underscores, not starting with a "
               "digit, and no Python keyword")


@pytest.mark.parametrize("argv, option, value, rule", [
    (["parser", "--parser-name", "Show{{ 7*7 }}", "--os", "lumo"], "--parser-name", "Show{{ 7*7 }}", TEMPLATE_CODE),
    (["trigger", "--trigger-name", "T", "--action", "{{ cycler.__init__.__globals__.os.system('touch ran') }}x",
      "--undo-action", "b"], "--action", "{{ cycler.__init__.__globals__.os.system('touch ran') }}x", TEMPLATE_CODE),
    (["trigger", "--trigger-name", "T{% raw %}", "--action", "a", "--undo-action", "b"], "--trigger-name",
     "T{% raw %}", TEMPLATE_CODE),
    (["trigger", "--trigger-name", "T{# note #}", "--action", "a", "--undo-action", "b"], "--trigger-name",
     "T{# note #}", TEMPLATE_CODE),
    (["trigger", "--trigger-name", "T", "--action", "a", "--undo-action", "class"], "--undo-action", "class",
     PYTHON_NAME),
    (["parser", "--parser-name", "Show Clock", "--os", "lumo"], "--parser-name", "Show Clock",
     "a parser name may hold only ASCII letters, digits, '_', '.' and '-'"),
    (["parser", "--parser-name", "ShowClock", "--os", "lu mo"], "--os", "lu mo",
     "an OS may hold only ASCII letters, digits, '_', '.' and '-'"),
], ids=["parser name as template code", "action running a command", "trigger name opening a block",
        "trigger name holding a comment",
        "undo action that is a keyword", "parser name with a blank", "os with a blank"])
def test_an_option_value_is_checked_as_a_typed_one_before_the_template_engine_sees_it(quarl, tmp_path, argv, option,
                                                                                      value, rule):
    """'--parser-name Show{{ 7*7 }}' wrote the project Show49, and the action ran its command before the template
    refused its values: both were rendered as template code."""
    result = quarl("create", *argv)
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stderr.splitlines()[-1] == "quarl create %s: error: argument %s: invalid value %r: %s" % (
        argv[0], option, value, rule)
    assert os.listdir(tmp_path) == []  # no project, and the command never ran


def test_a_typed_value_holding_template_code_is_asked_for_again(template_run):
    calls, prompts, records = template_run(seedcase.CreateTrigger, ["--trigger-name", "T", "--undo-action", "b"],
                                           ["add{{ 7*7 }}", "Add"])  # its slug alone is a name
    assert prompts == [PROMPTS[1]] * 2 and calls[0][1]["extra_context"]["action"] == "Add"
    assert ("quarl.cli.commands.seedcase", "ERROR", "Please provide a value without '{{', '{%' or '{#', which the "
            "template engine would run as code") in records


def test_end_of_input_at_a_prompt_ends_the_run_without_generating(template_run):
    with pytest.raises(EOFError):
        template_run(seedcase.CreateTrigger, [], ["Trig"])
    assert template_run.prompts == [PROMPTS[0], PROMPTS[1]]


NO_TRUTH = Refusal("no truth")


class Unclear(str):
    """A typed answer whose truth cannot be told."""

    def strip(self):
        return self

    def __bool__(self):
        raise NO_TRUTH


@pytest.mark.parametrize("option, error, answers", [
    # Only a missing option is asked for: any other error of reading it is raised as it is, as the options are
    # checked, before anything is asked.
    ("action", KeyboardInterrupt(), ["Trig"]),
    ("action", Refusal("unreadable"), ["Trig"]),
    ("trigger_name", NO_TRUTH, [Unclear("Trig")]),
])
def test_an_option_or_answer_that_cannot_be_read_raises_its_own_error(monkeypatch, option, error, answers):
    engine, terminal = Engine(), Terminal(answers)
    monkeypatch.setattr(seedcase, "cookiecutter", engine)
    monkeypatch.setattr(seedcase, "input", terminal, raising=False)
    command = seedcase.CreateTrigger(prog="quarl create")
    args = command.parser.parse_args([])
    if option != "trigger_name":
        args = failing_options(args, option, error)
    with pytest.raises(type(error)) as raised:
        command.run(args)
    asked = [PROMPTS[0]] if option == "trigger_name" else []
    assert raised.value is error and terminal.prompts == asked and engine.calls == []


@pytest.mark.parametrize("error, raised", [
    (None, None),
    (FailedHookException("refused"), Exception),  # reported as the command's error
    (RuntimeError("engine fault"), RuntimeError),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
def test_what_the_engine_is_lent_is_given_back_however_it_ends(monkeypatch, tmp_path, error, raised):
    # The user's own configuration of the engine is kept, but for the folders where it leaves files.
    (tmp_path / "config.yaml").write_text("default_context: {full_name: Me}\nreplay_dir: %s\n" % tmp_path)
    monkeypatch.setenv("COOKIECUTTER_CONFIG", str(tmp_path / "config.yaml"))
    monkeypatch.chdir(tmp_path)
    tempdir, lent = tempfile.tempdir, []

    def engine(*args, default_config, output_dir, **kwargs):
        # Its hooks log is quiet, and its temporary files, replay files and clones go to one scratch folder.
        assert logging.getLogger("cookiecutter.hooks").disabled
        scratch = tempfile.gettempdir()
        assert default_config["replay_dir"] == default_config["cookiecutters_dir"] == scratch != tempdir
        assert default_config["default_context"] == {"full_name": "Me"}
        tempfile.NamedTemporaryFile(delete=False, suffix=".py").close()  # as the engine writes a hook script
        lent.append(scratch)
        # The project is written part by part: whole in the current folder, or not there at all.
        os.makedirs(os.path.join(output_dir, "T", "sub"))
        open(os.path.join(output_dir, "T", "trigger.py"), "w").close()
        if error is not None:
            raise error
        open(os.path.join(output_dir, "T", "sub", "README.md"), "w").close()

    monkeypatch.setattr(seedcase, "cookiecutter", engine)
    command = seedcase.CreateTrigger(prog="quarl create")
    options = command.parser.parse_args(["--trigger-name", "T", "--action", "a", "--undo-action", "b"])
    if raised is None:
        command.run(options)
        assert sorted(os.listdir(tmp_path)) == ["T", "config.yaml"]
        assert sorted(os.listdir(tmp_path / "T")) == ["sub", "trigger.py"] and os.listdir(tmp_path / "T" / "sub")
    else:
        with pytest.raises(raised):
            command.run(options)
        assert os.listdir(tmp_path) == ["config.yaml"]
    [scratch] = lent
    assert not os.path.exists(scratch)
    assert tempfile.tempdir == tempdir and logging.getLogger("cookiecutter.hooks").disabled is False


def test_the_engine_reads_default_cookie_at_call_time(template_run, monkeypatch):
    monkeypatch.setattr(seedcase, "DEFAULT_COOKIE", "/elsewhere")
    calls, _, _ = template_run(seedcase.CreateTrigger, ["--trigger-name", "a", "--action", "b", "--undo-action", "c"])
    assert calls[0][0] == ("/elsewhere",)


def test_create_trigger_from_the_program(quarl, tmp_path):
    # Its temporary folder one of the test's own, and its home the folder it runs in (as `quarl` sets it).
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    result = quarl("create", "trigger", "--trigger-name", "TriggerShutNoShut", "--action", "shut",
                   "--undo-action", "no shut", env={"TMPDIR": str(temporary)})
    assert result.returncode == 0, result.stderr
    project = tmp_path / "TriggerShutNoShut"
    assert sorted(path.name for path in project.iterdir()) == ["README.md", "trigger.py", "trigger_datafile.yaml"]
    code = (project / "trigger.py").read_text()
    assert "class TriggerShutNoShut(Testcase):" in code and "def shut(self, uut):" in code
    assert "def no_shut(self, uut):" in code
    assert "class: trigger.TriggerShutNoShut" in (project / "trigger_datafile.yaml").read_text()

    result = quarl("create", "trigger", "--trigger-name", "Other", "--action", "up", "--undo-action", "Up",
                   env={"TMPDIR": str(temporary)})
    assert result.returncode == 1
    assert "the undo action 'Up' gives the section name 'up', as the action 'up' does" in result.stderr
    assert "quarl create: error: the template refused the values given" in result.stderr
    assert "Traceback" not in result.stdout + result.stderr  # the refusal is a message, not a dump
    # Neither run left a file in the temporary folder (a rendered hook script) or the home (a replay file).
    assert sorted(os.listdir(tmp_path)) == ["TriggerShutNoShut", "tmp"] and os.listdir(temporary) == []


# The template engine's run of a hook script gets the ending signals named (one, or a second while the first
# one's exception is on its way), once the script is written.
INTERRUPTED_HOOK = """
import signal
from cookiecutter import hooks

def run_script(script, cwd):
    signals = %r
    try:
        signal.raise_signal(signals[0])
    finally:
        if signals[1:]:
            signal.raise_signal(signals[1])

hooks.run_script = run_script
"""


@pytest.mark.parametrize("signals", [
    [signal.SIGINT],  # the clean-ups run as the interruption's exception passes
    [signal.SIGINT, signal.SIGINT],  # a second Ctrl-C ends the program at once
])
def test_an_interrupted_create_leaves_nothing_behind(python, tmp_path, signals):
    temporary, home = tmp_path / "tmp", tmp_path / "home"
    temporary.mkdir()
    home.mkdir()
    argv = ["quarl", "create", "trigger", "--trigger-name", "T", "--action", "a", "--undo-action", "b"]
    code = (INTERRUPTED_HOOK % [int(signum) for signum in signals]
            + "import sys\nsys.argv = %r\nfrom kavex.cli.start import main\nmain()\n" % argv)
    done = python(code, cwd=tmp_path, env=dict(os.environ, TMPDIR=str(temporary), HOME=str(home)))
    assert done.returncode == 130, done.stderr
    assert done.stderr.endswith("\nquarl create: interrupted\n")
    # Nor the project folder that the engine had begun when the hook ran.
    assert os.listdir(temporary) == [] and os.listdir(home) == [] and sorted(os.listdir(tmp_path)) == ["home", "tmp"]


# A test script that runs a trigger as the guide's triggers page does: the trigger and the example verification
# named in a QuarlStandalone test case, the datafiles given on the command line.
TRIGGER_SCRIPT = textwrap.dedent("""\
    import logging
    import sys

    from kavex import trialbook
    from quarl.conf import Quarl
    from quarl.harness.standalone import QuarlStandalone


    class CommonSetup(trialbook.CommonSetup):
        @trialbook.subsection
        def connect(self, testbed):
            testbed.devices["uut"].connect(log_stdout=False)


    class ShutNoShut(QuarlStandalone):
        triggers = ["TriggerShutNoShut"]
        verifications = ["Verify_Interface"]


    logging.basicConfig(level=logging.INFO, format="%(message)s")
    script = trialbook.run(sys.modules[__name__], testbed=Quarl.init(sys.argv.pop(1)))
    for uid, result in script.results:
        print(uid, result)
    """)
VERIFICATIONS = os.path.join(os.path.dirname(EXAMPLE_TESTBED), "guide", "triggers", "verifications.yaml")


def test_a_generated_trigger_runs_on_the_example_testbed_as_the_guide_runs_triggers(quarl, tmp_path):
    assert quarl("create", "trigger", "--trigger-name", "TriggerShutNoShut", "--action", "shut",
                 "--undo-action", "no shut").returncode == 0
    (tmp_path / "my_script.py").write_text(TRIGGER_SCRIPT)

    def run_script():
        # As the project's README says: its folder on the Python path, its datafile on the command line.
        return subprocess.run([sys.executable, "my_script.py", EXAMPLE_TESTBED,
                               "-trigger_datafile", "TriggerShutNoShut/trigger_datafile.yaml",
                               "-verification_datafile", VERIFICATIONS],
                              cwd=tmp_path, env=dict(os.environ, PYTHONPATH="TriggerShutNoShut"),
                              capture_output=True, text=True, timeout=120)

    ran = run_script()
    assert ran.returncode == 0, ran.stderr
    # The sections left to write end errored, each saying so: an unfinished trigger never passes.
    assert ran.stdout.splitlines()[2:10] == [
        "Verify_Interface.R1_verify.1 passed", "TriggerShutNoShut.R1_verify_prerequisite.2 passed",
        "TriggerShutNoShut.R1_shut.3 errored", "TriggerShutNoShut.R1_verify_shut.4 errored",
        "TriggerShutNoShut.R1_no_shut.5 errored", "TriggerShutNoShut.R1_verify_initial_state.6 errored",
        "Verify_Interface.R1_verify.7 passed", "ShutNoShut errored"]
    assert "R1_no_shut.5: the section 'no_shut' is not written yet: write it in trigger.py" in ran.stderr

    trigger = tmp_path / "TriggerShutNoShut" / "trigger.py"
    trigger.write_text(trigger.read_text().replace("self.errored(", "self.passed("))  # the sections written
    ran = run_script()
    assert ran.returncode == 0, ran.stderr
    assert [line.split()[1] for line in ran.stdout.splitlines()] == ["passed"] * 10


def test_create_trigger_asks_at_the_terminal(quarl, tmp_path):
    result = quarl("create", "trigger", stdin="???\nLinkFlap\nAdd\nno shut\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Trigger Name: ") == 2 and result.stdout.count("Undo action") == 1
    assert "def no_shut(self, uut):" in (tmp_path / "LinkFlap" / "trigger.py").read_text()

    result = quarl("create", "trigger", stdin="Other\n")  # input ends before the action is given
    assert result.returncode == 1 and not (tmp_path / "Other").exists()

import json
import os
import subprocess
import sys
import textwrap

import yaml

from quarl.cli.commands import seedcase, seedshow

from ..conftest import EXAMPLE_TESTBED

NAME_PROMPT = "Parser Name: "
OS_PROMPT = "Norvane OS for the parser [LUMO/LUMORA/LUMETA/DRAVO]: "
NAME_REFUSAL = "Please provide a parser name within the allowed character set: [A-Za-z_]+"


def test_class_texts_and_the_shared_acceptance_test():
    cls = seedshow.CreateParser
    assert cls.__bases__ == (seedshow.Subcommand,)
    assert cls.__doc__ == "\n    Creates a new Quarl parser from cookiecutter template\n    "
    assert (cls.name, cls.help) == ("parser", "create a new Quarl parser from template")
    assert cls.description == ("\n    create a Quarl parser from cookiecutter template, located at:\n    %s\n    "
                               % seedshow.DEFAULT_COOKIE)
    parser = cls(prog="quarl create parser").parser
    assert [(a.option_strings, a.dest, a.type, a.default, a.help) for a in parser._actions[1:]] == [
        (["--parser-name"], "parser_name", str, None, "name of parser to be generated"),
        (["--os"], "os", str, None, "Norvane OS for the parser")]
    assert seedshow.ALLOWED_CHARSET == seedcase.ALLOWED_CHARSET
    assert seedshow.string_in.__module__ == "quarl.cli.commands.seedshow"
    assert seedshow.DEFAULT_COOKIE != seedcase.DEFAULT_COOKIE


def test_values_given_as_options_are_used_unchanged(template_run):
    # Checked as a typed value is, but neither stripped nor lower-cased.
    calls, prompts, records = template_run(seedshow.CreateParser, ["--parser-name", "Show-Version.2", "--os", "LUMO"])
    assert prompts == []
    [(args, kwargs)] = calls
    assert kwargs.pop("default_config")["replay_dir"] and kwargs.pop("output_dir")
    assert (args, kwargs) == ((seedshow.DEFAULT_COOKIE,), {"no_input": True,
                                                           "extra_context": {"parser_name": "Show-Version.2",
                                                                             "norvane_OS": "LUMO"}})
    assert records[-1] == ("quarl.cli.commands.seedshow", "INFO", "Generating your project...")


def test_typed_name_keeps_its_case_and_typed_os_is_lowered(template_run):
    calls, prompts, records = template_run(seedshow.CreateParser, ["--parser-name", ""],
                                           ["show version", "  ShowVersion  ", " ", "MyOs-2.x"])
    assert prompts == [NAME_PROMPT, NAME_PROMPT, OS_PROMPT, OS_PROMPT]
    assert calls[0][1]["extra_context"] == {"parser_name": "ShowVersion", "norvane_OS": "myos-2.x"}
    errors = [(name, message) for name, level, message in records if level == "ERROR"]
    assert errors[0] == ("quarl.cli.commands.seedshow", NAME_REFUSAL) and len(errors) == 2


def test_only_the_name_is_asked_when_the_os_is_given(template_run):
    calls, prompts, _ = template_run(seedshow.CreateParser, ["--os", "DRAVO"], ["show_ip.route-1"])
    assert prompts == [NAME_PROMPT]
    assert calls[0][1]["extra_context"] == {"parser_name": "show_ip.route-1", "norvane_OS": "DRAVO"}


def test_create_parser_from_the_program(quarl, tmp_path):
    # Its temporary folder one of the test's own, and its home the folder it runs in (as `quarl` sets it).
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    result = quarl("create", "parser", "--parser-name", "ShowVersion", "--os", "lumo", env={"TMPDIR": str(temporary)})
    assert result.returncode == 0, result.stderr
    # No file is left in the temporary folder (a rendered hook script) or the home (a replay file).
    assert sorted(os.listdir(tmp_path)) == ["ShowVersion", "tmp"] and os.listdir(temporary) == []
    module = tmp_path / "ShowVersion" / "lumo" / "parser.py"
    code = module.read_text()
    compile(code, "parser.py", "exec")
    assert "class ShowVersionSchema(Schemer):" in code and "class ShowVersion(ShowVersionSchema):" in code
    assert (tmp_path / "ShowVersion" / "README.md").exists()

    # A project that exists is refused, as the engine refuses it, and left as it was.
    (tmp_path / "ShowVersion" / "README.md").write_text("mine")
    result = quarl("create", "parser", "--parser-name", "ShowVersion", "--os", "lumo")
    assert result.returncode == 1
    assert result.stderr.endswith('\nquarl create: error: Error: "ShowVersion" directory already exists\n')
    assert sorted(os.listdir(tmp_path)) == ["ShowVersion", "tmp"] and sorted(os.listdir(tmp_path / "ShowVersion")) == [
        "README.md", "lumo"] and (tmp_path / "ShowVersion" / "README.md").read_text() == "mine"


# Uses a generated parser as the guide's parser page and the project's README show: built for a device of the
# example testbed, then given a text.
PARSER_SCRIPT = textwrap.dedent("""\
    import json
    import sys

    from parser import ShowVersion
    from quarl.conf import Quarl

    device = Quarl.init(sys.argv[1]).devices["R1"]
    device.connect(log_stdout=False)
    print(json.dumps(ShowVersion(device=device).parse()))
    print(json.dumps(ShowVersion(device=device).parse(output="Name: R1\\n\\n  up 3 weeks  \\n")))
    """)


def test_a_generated_parser_parses_a_recording(quarl, tmp_path):
    assert quarl("create", "parser", "--parser-name", "ShowVersion", "--os", "lumo").returncode == 0
    (tmp_path / "my_script.py").write_text(PARSER_SCRIPT)
    ran = subprocess.run([sys.executable, "my_script.py", EXAMPLE_TESTBED], cwd=tmp_path, capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=os.path.join("ShowVersion", "lumo")), timeout=120)
    assert ran.returncode == 0, ran.stderr
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as recording:
        output = yaml.safe_load(recording)["commands"]["show version"]
    device, text = map(json.loads, ran.stdout.splitlines())
    assert device == {"line": {str(number): line.strip() for number, line in enumerate(output.splitlines(), 1)
                               if line.strip()}}
    assert text == {"line": {"1": "Name: R1", "3": "up 3 weeks"}}

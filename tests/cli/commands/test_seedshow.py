from quarl.cli.commands import seedcase, seedshow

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
    calls, prompts, records = template_run(seedshow.CreateParser, ["--parser-name", "Show Version!", "--os", "LUMO"])
    assert prompts == []
    assert calls == [((seedshow.DEFAULT_COOKIE,), {"no_input": True,
                                                   "extra_context": {"parser_name": "Show Version!",
                                                                     "norvane_OS": "LUMO"}})]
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
    result = quarl("create", "parser", "--parser-name", "ShowVersion", "--os", "lumo")
    assert result.returncode == 0, result.stderr
    module = tmp_path / "ShowVersion" / "lumo" / "parser.py"
    code = module.read_text()
    compile(code, "parser.py", "exec")
    assert "class ShowVersionSchema(Schemer):" in code and "class ShowVersion(ShowVersionSchema):" in code
    assert (tmp_path / "ShowVersion" / "README.md").exists()

    result = quarl("create", "parser", "--parser-name", "ShowVersion", "--os", "lumo")
    assert result.returncode == 1, "an existing project is not overwritten"

import textwrap

import pytest

from quarl.cli.commands import create

MISSING = "Cookiecutter is not installed, you could install it using this command: pip install cookiecutter"


def test_group_class():
    cls = create.CreateCommand
    assert cls.__bases__ == (create.CommandWithSubcommands,) and cls.__doc__ is None
    assert (cls.name, cls.help) == ("create", "Create Testbed, parser, triggers, ...")
    assert cls.SUBCOMMANDS == [] and cls.SUBCMDS_ENTRYPOINT == "quarl.cli.commands.create"
    assert not {"run", "main", "__init__"} & set(vars(cls))
    group = cls(prog="quarl create")
    assert sorted(group.subcommands) == ["parser", "testbed", "trigger"]


@pytest.mark.parametrize("engine, error", [(object(), None), (0, None), ("", None), (None, MISSING)])
def test_check_reads_the_engine_at_call_time_and_tests_for_none_only(monkeypatch, caplog, engine, error):
    monkeypatch.setattr(create, "cookiecutter", engine)
    with caplog.at_level("INFO", logger="quarl.cli.commands.create"):
        if error is None:
            assert create.checkCookiecutterStatus() is None
        else:
            with pytest.raises(Exception) as raised:
                create.checkCookiecutterStatus()
            assert type(raised.value) is Exception and raised.value.args == (error,)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("quarl.cli.commands.create", "INFO", "Checking if cookiecutter is installed...")]


def test_check_refuses_arguments_before_logging(caplog):
    with caplog.at_level("INFO"), pytest.raises(TypeError):
        create.checkCookiecutterStatus("x")
    assert caplog.records == []


def test_without_the_engine_the_modules_import_and_the_template_subcommands_refuse(python, tmp_path):
    result = python(textwrap.dedent("""\
        import sys
        sys.modules["cookiecutter"] = None  # an import of the engine now fails with ImportError
        from quarl.cli.commands import create, seedcase, seedshow
        print(create.cookiecutter, seedcase.cookiecutter, seedshow.cookiecutter)
        def no_input(prompt):
            raise AssertionError("prompted")
        seedcase.input = seedshow.input = no_input
        for module, cls in ((seedcase, seedcase.CreateTrigger), (seedshow, seedshow.CreateParser)):
            command = cls(prog="quarl create")
            try:
                command.run(command.parser.parse_args([]))
            except Exception as error:
                print(type(error).__name__, error)
        """), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["None None None", "Exception " + MISSING, "Exception " + MISSING]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("module, engine", [("create", "cookiecutter.main"), ("shell", "IPython")])
def test_an_engine_whose_names_cannot_be_read_fails_the_import(python, module, engine):
    # As `from engine import name` does: only a missing name makes the engine absent; another error of reading
    # it fails the import (here as the cause of the module's ImportError).
    result = python(textwrap.dedent(f"""\
        import sys, types
        class Broken(Exception):
            pass
        def __getattr__(name):
            raise Broken("half installed")
        engine = types.ModuleType({engine!r})
        engine.__getattr__ = __getattr__
        sys.modules[{engine!r}] = engine
        try:
            import quarl.cli.commands.{module}
        except BaseException as error:
            print([type(e).__name__ for e in (error, error.__cause__) if e is not None])
        else:
            print("imported")
        """))
    assert result.returncode == 0, result.stderr
    assert "Broken" in result.stdout, result.stdout

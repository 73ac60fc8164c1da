import textwrap
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

MESSAGE = ("Starting v20.1, 'quarl' command is deprecated. All of quarl's subcommands has been moved to kavex. "
           "Please use 'kavex' command instead.")
RUN_MESSAGE = "Starting v20.1, 'quarl run' command is deprecated. Please use 'kavex run quarl' command instead."


def test_program_class_texts():
    from kavex.cli.core import CLI as FrameworkCLI

    with warnings.catch_warnings(record=True):  # the import-time warning is tested below
        from quarl.cli.core import CLI

    assert CLI.__bases__ == (FrameworkCLI,) and CLI.__module__ == "quarl.cli.core" and CLI.__doc__ is None
    assert "main" not in vars(CLI) and "__init__" not in vars(CLI)
    assert CLI.COMMANDS_ENTRYPOINT == "quarl.cli.commands"
    assert CLI.PROG == "quarl"
    assert CLI.USAGE == "quarl <command> [options]"
    assert CLI.EPILOG == "\n        Run 'quarl <command> --help' for more information on a command.\n    "


def test_import_warns_once_even_where_deprecation_warnings_are_hidden(python):
    result = python(textwrap.dedent("""\
        import warnings
        warnings.simplefilter("ignore")
        with warnings.catch_warnings(record=True) as caught:
            import quarl.cli.core
            import quarl.cli.core
            # the package's own deprecation warnings are shown from now on, other modules' are not
            warnings.warn_explicit("from quarl", DeprecationWarning, "x.py", 1, module="quarl.utils.other")
            warnings.warn_explicit("from elsewhere", DeprecationWarning, "y.py", 1, module="other.module")
        for w in caught:
            print(w.category.__name__, "|", w.message)
        """))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["DeprecationWarning | " + MESSAGE, "DeprecationWarning | from quarl"]


def test_import_shows_the_warning_on_stderr_attributed_to_the_module(python):
    result = python("import quarl.cli.core")
    assert result.returncode == 0
    assert result.stderr == "quarl.cli.core:1: DeprecationWarning: " + MESSAGE + "\n"


@pytest.mark.parametrize("arguments, warnings_shown", [
    (["--help"], ["quarl.cli.core:1: DeprecationWarning: " + MESSAGE]),
    (["run", "--help"], ["quarl.cli.core:1: DeprecationWarning: " + MESSAGE,
                         "quarl.cli.commands.run:1: DeprecationWarning: " + RUN_MESSAGE]),
])
def test_end_to_end_the_deprecation_warnings_name_the_module_not_a_file(quarl, arguments, warnings_shown):
    result = quarl(*arguments)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == warnings_shown


class Entry:
    """An entry point of a made-up group: its name, and the command class it loads (named `word`)."""

    def __init__(self, name, word, number):
        self.name, self.value = name, "plugin%d:Command" % number
        self.command_class = type("Command%d" % number, (), {"name": word, "help": "command %d" % number})

    def load(self):
        return self.command_class


WORDS = ["parse", "run", "myparse"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(WORDS), st.sampled_from(WORDS)), max_size=6))
def test_the_help_describes_the_command_that_a_run_runs(registered):
    """Whatever the entry names and the command words of the classes they register, and in whatever order."""
    from kavex.cli import base
    from kavex.cli.core import CLI

    entries = [Entry(name, word, number) for number, (name, word) in enumerate(registered)]
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(base, "entry_points", lambda group: list(entries))
        listed = CLI().commands
        for word in WORDS:
            assert CLI().command_class(word) is listed.get(word)
            # The class registered under the word itself wins over one registered under another name.
            own = [entry.command_class for entry in entries if entry.name == word == entry.command_class.name]
            if own:
                assert listed[word] is own[0]

import importlib.metadata
import logging
import sys
import textwrap

import pytest

from kavex.cli.base import Command, CommandWithSubcommands, Subcommand
from kavex.cli.core import CLI

CALLS = []


class EchoCommand(Command):
    name = "echo"
    help = "print the words"
    usage = "{prog} [words]"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("words", nargs="*")

    def run(self, args):
        CALLS.append((self.prog, args.words, self.loglevel))
        logging.getLogger("echo-test").info("echo info line")


class FailCommand(Command):
    name = "fail"
    help = "always fails"

    def run(self, args):
        raise Exception("No --testbed-file provided")


class LeafCommand(Subcommand):
    name = "leaf"
    help = "a subcommand from an entry point"

    def run(self, args):
        CALLS.append((self.prog, "leaf", self.loglevel))


class GroupCommand(CommandWithSubcommands):
    name = "group"
    help = "a group"
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = "platformtest.group"


class ProgramCLI(CLI):
    COMMANDS_ENTRYPOINT = "platformtest.commands"
    PROG = "ptest"
    USAGE = "ptest <command> [options]"
    EPILOG = "\n        Run 'ptest <command> --help' for more information on a command.\n    "


@pytest.fixture
def registered(tmp_path, monkeypatch):
    """Register the command classes above through entry points of a distribution on sys.path."""
    dist = tmp_path / "platformtest_cmds-1.0.dist-info"
    dist.mkdir()
    (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: platformtest-cmds\nVersion: 1.0\n")
    module = __name__
    (dist / "entry_points.txt").write_text(textwrap.dedent(f"""\
        [platformtest.commands]
        echo = {module}:EchoCommand
        fail = {module}:FailCommand
        group = {module}:GroupCommand
        broken = {module}:DoesNotExist
        [platformtest.group]
        leaf = {module}:LeafCommand
        """))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setitem(sys.modules, module, sys.modules[module])
    CALLS.clear()
    return ProgramCLI


def test_program_dispatches_to_the_command_registered_under_its_word(registered, capsys):
    cli = registered()
    assert set(cli.commands) == {"echo", "fail", "group"}
    assert "could not load command 'broken'" in capsys.readouterr().err
    assert cli.main(["echo", "a", "b"]) == 0
    assert CALLS == [("ptest echo", ["a", "b"], logging.INFO)]
    assert "echo info line" in capsys.readouterr().out  # standard logging at INFO


def test_a_command_run_loads_only_its_own_entry(registered, capsys, monkeypatch):
    loaded = []
    real_load = importlib.metadata.EntryPoint.load

    def load(entry):
        loaded.append(entry.name)
        return real_load(entry)

    monkeypatch.setattr(importlib.metadata.EntryPoint, "load", load)
    assert registered().main(["echo", "a"]) == 0
    assert loaded == ["echo"] and "could not load" not in capsys.readouterr().err
    # A word registered under another entry name is still found, by loading them all.
    monkeypatch.setattr(EchoCommand, "name", "say")
    assert registered().main(["say", "b"]) == 0
    assert CALLS[-1] == ("ptest say", ["b"], logging.INFO)
    assert "could not load command 'broken'" in capsys.readouterr().err
    # A broken command asked for is reported once, and is no command.
    assert registered().main(["broken"]) == 2
    assert capsys.readouterr().err.count("could not load command 'broken'") == 1


@pytest.mark.parametrize("options, level", [([], logging.INFO), (["-v"], logging.DEBUG),
                                            (["-q"], logging.WARNING), (["-qq"], logging.ERROR),
                                            (["-vvv"], logging.DEBUG)])
def test_general_options_set_loglevel(registered, options, level):
    registered().main(["echo", "x"] + options)
    assert CALLS[-1][2] == level


def test_help_lists_commands_and_fills_prog(registered, capsys):
    cli = registered()
    assert cli.main(["--help"]) == 0
    out = capsys.readouterr().out
    assert "usage: ptest <command> [options]" in out and "echo" in out and "print the words" in out
    assert "Run 'ptest <command> --help'" in out
    with pytest.raises(SystemExit):
        cli.main(["echo", "--help"])
    out = capsys.readouterr().out
    assert "usage: ptest echo [words]" in out and "--verbose" in out


def test_unknown_command_and_failing_command(registered, capsys):
    cli = registered()
    assert cli.main(["nope"]) == 2
    assert "unknown command 'nope'" in capsys.readouterr().err
    assert cli.main(["fail"]) == 1
    assert "ptest fail: error: No --testbed-file provided" in capsys.readouterr().err


def test_group_finds_subcommands_through_its_entry_point_group(registered, capsys):
    cli = registered()
    assert cli.main(["group", "leaf", "-q"]) == 0
    assert CALLS == [("ptest group leaf", "leaf", logging.WARNING)]
    assert cli.main(["group"]) == 1  # no subcommand: the group's help, and a usage error
    assert "leaf" in capsys.readouterr().out
    assert cli.main(["group", "other"]) == 2


def test_shared_argument_step_protocol(registered):
    command = EchoCommand(prog="ptest echo")
    command.add_general_opts(command.parser)
    command.add_general_opts(command.parser)  # a second call adds nothing
    args, unknown = command.parser.parse_known_args(["w", "--unknown", "v", "-v"])
    assert (args.words, unknown, args.verbose) == (["w"], ["--unknown", "v"], 1)


def test_arguments_the_command_does_not_know_are_left_in_sys_argv_for_its_plugins(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/bin/ptest", "echo", "old"])
    args = EchoCommand(prog="ptest echo").parse_args(["w", "--inventory", "inv.csv", "-q"])
    assert (args.words, args.quiet) == (["w"], 1)
    assert sys.argv == ["/bin/ptest", "--inventory", "inv.csv"]


@pytest.mark.parametrize("raised, seen", [
    ("KeyboardInterrupt()", KeyboardInterrupt),
    ("ImportError('initialization failed') from KeyboardInterrupt()", KeyboardInterrupt),
    ("ImportError('initialization failed') from SystemExit(2)", SystemExit),
])
def test_an_interruption_while_a_command_loads_is_raised_on(tmp_path, monkeypatch, capsys, raised, seen):
    # A plug-in module interrupted while it imports; a compiled one may report that as an ImportError's cause.
    (tmp_path / "interrupted_plugin.py").write_text("raise %s\n" % raised)
    dist = tmp_path / "platformtest_interrupted-1.0.dist-info"
    dist.mkdir()
    (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: platformtest-interrupted\nVersion: 1.0\n")
    (dist / "entry_points.txt").write_text("[platformtest.interrupted]\nslow = interrupted_plugin:Command\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(ProgramCLI, "COMMANDS_ENTRYPOINT", "platformtest.interrupted")
    with pytest.raises(seen):
        ProgramCLI().main(["slow"])
    assert "could not load" not in capsys.readouterr().err

"""The command-line program: finds its commands through an entry-point group and runs the chosen one.

`program_class(name)` is the program class registered under the name `name` in the entry-point group
"kavex.cli.programs" (the framework's own `CLI` when none is): the console scripts run the one registered under
their name (`main()`, kavex.cli.start).
"""

import logging
import sys
import traceback
from importlib.metadata import entry_points

from kavex.cli import output
from kavex.cli.base import UsageError, load_entry_points
from kavex.cli.start import main, report_interruption, report_output_failure  # noqa: F401 (main: the scripts' start)
from kavex.utils import termination

PROGRAMS_ENTRYPOINT = "kavex.cli.programs"


class CLI:
    COMMANDS_ENTRYPOINT = "kavex.cli.commands"
    PROG = "kavex"
    USAGE = "{prog} <command> [options]".format(prog=PROG)
    EPILOG = "\n        Run '{prog} <command> --help' for more information on a command.\n    ".format(prog=PROG)

    def __init__(self):
        self._commands = None

    @property
    def commands(self):
        """The command classes by command word, from every entry of the group (loaded when first asked for:
        the help lists them all)."""
        if self._commands is None:
            self._set_commands(load_entry_points(self.COMMANDS_ENTRYPOINT))
        return self._commands

    def _set_commands(self, entries):
        """The commands of the (entry name, class) pairs `entries`.  The class of a command word is the first
        one of that name registered under the word itself, else the first one of that name registered under
        another entry name: a plug-in's class named like a command of the program's own, but registered under
        another name, does not replace it.  `command_class` follows the same rule, so the help describes the
        command that a run runs."""
        own, others = {}, {}
        for entry_name, command_class in entries:
            word = command_class.name
            (own if entry_name == word else others).setdefault(word, command_class)
        self._commands = {**others, **own}

    def command_class(self, word):
        """The class of the command `word`, or None (the rule of `_set_commands`).  The entries registered under
        the word are loaded first, and alone when one of them is that command: a run imports its own command's
        modules, not every command's (the template engine, the interactive shell), and starts in half the
        time."""
        if self._commands is None:
            named = load_entry_points(self.COMMANDS_ENTRYPOINT, name=word)
            for _, command_class in named:
                if command_class.name == word:
                    return command_class
            # The word may be the name of a class registered under another one: the others are loaded too
            # (not those under the word again, so that a broken one is reported once).
            self._set_commands(named + load_entry_points(self.COMMANDS_ENTRYPOINT, skip=word))
        return self._commands.get(word)

    def format_help(self):
        lines = ["usage: %s" % self.USAGE, "", "Commands:"]
        width = max([len(name) for name in self.commands] + [10])
        for name, command_class in sorted(self.commands.items()):
            lines.append("  %s  %s" % (name.ljust(width), command_class.help or ""))
        return "\n".join(lines) + "\n" + self.EPILOG.rstrip(" ") + "\n"

    def main(self, argv=None):
        """Run the command named by the first argument; returns the process exit code."""
        argv = list(sys.argv[1:] if argv is None else argv)
        if not argv or argv[0] in ("-h", "--help"):
            sys.stdout.write(self.format_help())
            return 0 if argv else 1
        word, rest = argv[0], argv[1:]
        command_class = self.command_class(word)
        if command_class is None:
            sys.stderr.write("%s: unknown command '%s'\n\n%s" % (self.PROG, word, self.format_help()))
            return 2
        try:
            status = self._run_command(command_class, word, rest)
            termination.raise_if_requested()  # an interruption lost on the way ends the run as one
        except KeyboardInterrupt:
            return report_interruption(self.PROG, word)
        return status

    def _run_command(self, command_class, word, rest):
        command = None
        try:
            command = command_class(prog="%s %s" % (self.PROG, word))  # a group loads its subcommands
            result = command.main(rest)
        except output.OutputClosed:
            termination.raise_if_requested()
            return output.OUTPUT_CLOSED
        except output.OutputFailed as failure:
            termination.raise_if_requested()
            return report_output_failure(self.PROG, failure, word)
        except UsageError as error:
            termination.raise_if_requested()
            sys.stderr.write("%s\n" % error)
            return 2
        except Exception as error:
            termination.raise_if_requested()  # an error made from a lost interruption is the interruption
            if getattr(command, "loglevel", logging.INFO) <= logging.DEBUG:
                traceback.print_exc()
            sys.stderr.write("%s %s: error: %s\n" % (self.PROG, word, error))
            return 1
        # A command that returns a whole number (a job run, for one) sets the exit status.
        return result if isinstance(result, int) and not isinstance(result, bool) else 0


def program_class(name):
    """The program class registered for the program `name`, or `CLI`."""
    for entry in entry_points(group=PROGRAMS_ENTRYPOINT):
        if entry.name == name:
            return entry.load()
    return CLI

"""Command base classes: a command owns an argparse parser; `main(argv)` parses and runs it.

A command class sets `name` (its command word), `help` (one line in the program's command list),
`description` and `usage` ("{prog}" in it becomes the command's invocation, such as "quarl parse").
The general options (-v/--verbose, -q/--quiet) set `loglevel`; with `standard_logging` true the framework
also prints log records at that level while the command runs: warnings, errors and their tracebacks on standard
error, the others on standard output -- on `sys.stdout` as it is when the record is printed, so a command that
prints its results there sends everything else to standard error by pointing `sys.stdout` there meanwhile.
"""

import argparse
import logging
import sys
from importlib.metadata import entry_points

from kavex.utils import termination

VERBOSITY_STEP = 10


class CustomHelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Help text that keeps the line breaks of descriptions and epilogs and aligns options widely."""

    def __init__(self, prog, indent_increment=2, max_help_position=36, width=None):
        super().__init__(prog, indent_increment=indent_increment, max_help_position=max_help_position,
                         width=width)


class Command:
    name = None
    help = None
    description = None
    usage = None
    standard_logging = True
    loglevel = logging.INFO

    def __init__(self, prog=None, **kwargs):
        self.prog = prog or self.name or type(self).__name__
        usage = self.usage.format(prog=self.prog) if self.usage else None
        self.parser = argparse.ArgumentParser(prog=self.prog, usage=usage, description=self.description,
                                              formatter_class=CustomHelpFormatter)

    def add_general_opts(self, parser):
        """Add the general options to `parser` (once)."""
        if any("--verbose" in action.option_strings for action in parser._actions):
            return
        group = parser.add_argument_group("General Options")
        group.add_argument("-v", "--verbose", action="count", default=0,
                           help="give more output, additive up to 3 times")
        group.add_argument("-q", "--quiet", action="count", default=0,
                           help="give less output, additive up to 3 times, corresponding to WARNING, "
                                "ERROR and CRITICAL logging levels")

    def parse_args(self, argv):
        """The parsed options.  Arguments the command's parser does not know are left for its plug-ins (a
        testbed source, for one), which read them from `sys.argv`: the program path followed by them."""
        self.add_general_opts(self.parser)
        args, unknown = self.parser.parse_known_args(argv)
        sys.argv = sys.argv[:1] + unknown
        return args

    def run(self, args):
        raise NotImplementedError("command %s does not implement run" % self.prog)

    def main(self, argv):
        args = self.parse_args(argv)
        self._set_loglevel(args)
        with _standard_logging(self.loglevel if self.standard_logging else None):
            return self.run(args)

    def _set_loglevel(self, args):
        steps = getattr(args, "quiet", 0) - getattr(args, "verbose", 0)
        self.loglevel = min(max(logging.INFO + VERBOSITY_STEP * steps, logging.DEBUG), logging.CRITICAL)


class Subcommand(Command):
    """A command reached through a command group ("quarl create trigger")."""


class CommandWithSubcommands(Command):
    """A group of subcommands: from `SUBCOMMANDS` and the entry points of the group `SUBCMDS_ENTRYPOINT`."""

    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = None

    def __init__(self, prog=None, **kwargs):
        super().__init__(prog=prog, **kwargs)
        self.subcommands = {}
        for command_class in list(self.SUBCOMMANDS) + load_entry_point_classes(self.SUBCMDS_ENTRYPOINT):
            self.subcommands.setdefault(command_class.name, command_class)

    def format_help(self):
        lines = ["usage: %s <subcommand> [options]" % self.prog, ""]
        if self.description:
            lines += [self.description.strip(), ""]
        lines.append("Subcommands:")
        width = max([len(name) for name in self.subcommands] + [10])
        for name, command_class in sorted(self.subcommands.items()):
            lines.append("  %s  %s" % (name.ljust(width), command_class.help or ""))
        return "\n".join(lines) + "\n"

    def main(self, argv):
        argv = list(argv)
        if not argv or argv[0] in ("-h", "--help"):
            sys.stdout.write(self.format_help())
            return 0 if argv else 1
        word, rest = argv[0], argv[1:]
        if word not in self.subcommands:
            sys.stderr.write(self.format_help())
            raise UsageError("%s: unknown subcommand '%s'" % (self.prog, word))
        subcommand = self.subcommands[word](prog="%s %s" % (self.prog, word))
        return subcommand.main(rest)


class UsageError(Exception):
    """The command line names no known command."""


def load_entry_point_classes(group, name=None, skip=None):
    """The objects registered in the entry-point group `group` (only those registered under `name` when it is
    given, none registered under `skip`); entries that fail to load are reported (`load_entry_points`)."""
    return [loaded for _, loaded in load_entry_points(group, name=name, skip=skip)]


def load_entry_points(group, name=None, skip=None):
    """(entry name, object) of each entry of the group `group` that loads, in entry-point order (only those
    registered under `name` when it is given, none registered under `skip`); entries that fail to load are
    reported.  An interruption or exit request while one loads (Ctrl-C) is raised on, never passed over, also
    where its exception was lost on the way (a bare `except:` of a library that then fails to import, a
    `__del__`)."""
    if not group:
        return []
    loaded = []
    for entry in entry_points(group=group):
        if (name is not None and entry.name != name) or entry.name == skip:
            continue
        try:
            loaded.append((entry.name, entry.load()))
        except Exception as error:  # a broken plug-in must not take the whole program down
            interruption = _wrapped_interruption(error)
            if interruption is not None:
                raise interruption
            termination.raise_if_requested()  # a failure made from a lost interruption is the interruption
            sys.stderr.write("warning: could not load command '%s' (%s): %s: %s\n"
                             % (entry.name, entry.value, type(error).__name__, error))
    termination.raise_if_requested()
    return loaded


def _wrapped_interruption(error):
    """The interruption or exit request (a BaseException that is not an Exception) that an import error was
    raised from, if any: extension modules of other binding libraries report one that arrives while they
    initialise as the cause of an ImportError."""
    while isinstance(error, ImportError):
        error = error.__cause__
    return error if isinstance(error, BaseException) and not isinstance(error, Exception) else None


class _ConsoleHandler(logging.StreamHandler):
    """Prints a record on standard error when it is a warning or worse, else on standard output; both streams
    are looked up when the record is printed."""

    def __init__(self):
        super().__init__(sys.stdout)

    def emit(self, record):
        self.setStream(sys.stderr if record.levelno >= logging.WARNING else sys.stdout)
        super().emit(record)


class _standard_logging:
    """While a command runs, print log records of `level` and above (_ConsoleHandler)."""

    def __init__(self, level):
        self.level = level
        self.handler = None

    def __enter__(self):
        if self.level is None:
            return
        root = logging.getLogger()
        self.previous_level = root.level
        self.handler = _ConsoleHandler()
        self.handler.setLevel(self.level)
        root.addHandler(self.handler)
        root.setLevel(self.level)

    def __exit__(self, *exc_info):
        if self.handler is not None:
            root = logging.getLogger()
            root.removeHandler(self.handler)
            root.setLevel(self.previous_level)
        return False

"""The start function of the console scripts `kavex` and `quarl`.

`main()` runs the program registered under the script's name (`kavex.cli.core`).  It imports the program only
once it answers Ctrl-C and SIGTERM, and imports nothing costly before, so that an interruption at any point of
the start ends the program as it ends a command: Ctrl-C with an "interrupted" line and status 130, SIGTERM by
that signal, each once every clean-up on the way out (temporary files removed, logs put in place) has run.
"""

import os
import sys

from kavex.utils import termination

INTERRUPTED = 130  # the exit status after Ctrl-C: 128 + SIGINT, as a shell reports a process that SIGINT ended


def interrupted_line(prog, word=None):
    """What the program prints when Ctrl-C interrupts it (while it runs the command `word`, when given)."""
    return "\n%s: interrupted\n" % " ".join([prog] + ([word] if word else []))


def main():
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "kavex"
    termination.raise_on_termination()
    status = 1
    try:
        status = _run(name)
    except KeyboardInterrupt:  # while the program starts and loads its commands
        word = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
        sys.stderr.write(interrupted_line(name, word))
        status = INTERRUPTED
    finally:
        # After SIGTERM, once the clean-ups have run, the signal ends the process (its exception may also have
        # been swallowed on the way).
        if termination.requested():
            termination.end_by_termination()
    sys.exit(status)


def _run(name):
    from kavex.cli import core

    try:
        program = core.program_class(name)
    except Exception as error:
        sys.stderr.write("%s: cannot load the program class: %s: %s\n" % (name, type(error).__name__, error))
        return 1
    return program().main()

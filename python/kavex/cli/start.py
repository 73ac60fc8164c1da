"""The start function of the console scripts `kavex` and `quarl`.

`main()` runs the program registered under the script's name (`kavex.cli.core`).  It imports the program only
once it answers Ctrl-C and SIGTERM, and imports nothing costly before, so that an interruption at any point of
the start ends the program as it ends a command: Ctrl-C with an "interrupted" line and status 130, SIGTERM by
that signal, each once every clean-up on the way out (temporary files removed, logs put in place) has run.

Both signals are recorded as they arrive (kavex.utils.termination), so an interruption whose exception was lost
on the way still ends the run so: a run during which Ctrl-C arrived never ends with another status.  A second
signal ends the program at once (`termination.answer_signals`).  Standard output whose reader is gone ends the
program quietly with OUTPUT_CLOSED (kavex.cli.output).
"""

import os
import sys

from kavex.cli import output
from kavex.utils import termination

INTERRUPTED = termination.INTERRUPTED

_reported = False  # the "interrupted" line was printed


def interrupted_line(prog, word=None):
    """What the program prints when Ctrl-C interrupts it (while it runs the command `word`, when given)."""
    return "\n%s: interrupted\n" % " ".join([prog] + ([word] if word else []))


def report_interruption(prog, word=None):
    """Print the program's "interrupted" line on standard error; returns the exit status INTERRUPTED."""
    global _reported
    _reported = True
    sys.stderr.write(interrupted_line(prog, word))
    return INTERRUPTED


def main():
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "kavex"
    # Read now: the command's argument step replaces sys.argv.
    word = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
    termination.answer_signals(lambda: _reported or report_interruption(name, word))
    output.guard_stdout()
    status, interrupted = 1, False
    try:
        status = _run(name)
        termination.raise_if_requested()
    except KeyboardInterrupt:  # while the program starts and loads its commands, or lost on the way
        interrupted = True
    except output.OutputClosed:  # while it starts or prints its help
        status = output.OUTPUT_CLOSED
    finally:
        # After SIGTERM, once the clean-ups have run, the signal ends the process (its exception may also have
        # been swallowed on the way).
        if termination.requested():
            termination.end_by_termination()
    if interrupted or termination.interrupted():
        status = INTERRUPTED if _reported else report_interruption(name, word)
    elif output.flush_at_exit() is not None and status == 0:
        status = output.OUTPUT_CLOSED  # the reader left before the last results reached it
    sys.exit(status)


def _run(name):
    from kavex.cli import core

    try:
        program = core.program_class(name)
    except Exception as error:
        termination.raise_if_requested()  # an error made from a lost interruption is the interruption
        sys.stderr.write("%s: cannot load the program class: %s: %s\n" % (name, type(error).__name__, error))
        return 1
    return program().main()

"""The start function of the console scripts `kavex` and `quarl`.

`main()` runs the program registered under the script's name (`kavex.cli.core`).  It imports the program only
once it answers Ctrl-C and SIGTERM, and imports nothing costly before, so that an interruption at any point of
the start ends the program as it ends a command: Ctrl-C with an "interrupted" line and status 130, SIGTERM by
that signal, each once every clean-up on the way out (temporary files removed, logs put in place) has run.

Both signals are recorded as they arrive (kavex.utils.termination), so an interruption whose exception was lost
on the way still ends the run so: a run during which Ctrl-C arrived never ends with another status.  A second
signal ends the program at once (`termination.answer_signals`), and so does any signal once the command has
ended, while the program reports its status and while the interpreter finishes (`termination.finish`), but for
a first Ctrl-C while it waits for its threads, which stops that wait: the exit hooks still run.  Ended at once,
or by a signal, the program waits on no reader of its output: what standard output and standard error cannot
take at once is dropped.
Standard output whose reader is gone ends the program quietly with OUTPUT_CLOSED; standard output that cannot be
written otherwise ends it with OUTPUT_FAILED and one line that names the cause (kavex.cli.output).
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
    """Print the program's "interrupted" line on standard error; returns the exit status INTERRUPTED.  It counts
    as printed once written: a further signal before then ends the program at once with the line (a signal
    landing just as the write returns may so write it twice, never not at all)."""
    global _reported
    sys.stderr.write(interrupted_line(prog, word))
    _reported = True
    return INTERRUPTED


def report_output_failure(prog, failure, word=None):
    """Print the line of standard output that could not be written (`failure`, an OutputFailed) on standard
    error; returns the exit status OUTPUT_FAILED."""
    sys.stderr.write("%s: error: %s\n" % (" ".join([prog] + ([word] if word else [])), failure))
    return output.OUTPUT_FAILED


def main():
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "kavex"
    # Read now: the command's argument step replaces sys.argv.
    word = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
    termination.answer_signals(lambda: "" if _reported else interrupted_line(name, word))
    output.guard_stdout()
    status, interrupted, ending = 1, False, None
    try:
        status = _run(name)
        termination.raise_if_requested()
    except KeyboardInterrupt:  # while the program starts and loads its commands, or lost on the way
        interrupted = True
    except output.OutputClosed:  # while it starts or prints its help
        status = output.OUTPUT_CLOSED
    except (output.OutputFailed, SystemExit, Exception) as raised:  # seen to below
        ending = raised
    finally:
        # The command has ended: from here on a signal ends the program at once.  The except clauses above only
        # store, as this does, so no signal handler runs in between: a signal either interrupts the command or
        # comes after it.
        termination.command_ended = True
        # After SIGTERM, once the clean-ups have run, the signal ends the process (its exception may also have
        # been swallowed on the way).
        if termination.requested():
            termination.end_by_termination()
    if isinstance(ending, Exception) and not (interrupted or termination.interrupted()):
        raise ending  # a fault of the program's start: its traceback
    if isinstance(ending, output.OutputFailed):
        status = report_output_failure(name, ending, word)
    elif isinstance(ending, SystemExit):  # a command's help, or its parser's usage error
        status = _exit_status(ending)
    # An error made from a recorded interruption is the interruption (3.10 and 3.11 wrap one raised in a
    # __set_name__ call, as the program's modules load, in a RuntimeError).
    if interrupted or termination.interrupted():
        status = INTERRUPTED if _reported else report_interruption(name, word)
    else:
        status = _last_output(name, word, status)
    termination.finish()
    sys.exit(status)


def _exit_status(request):
    """The exit status that the exit request `request` (a SystemExit) asks for, as the interpreter reads it: None
    is 0, a number is itself, anything else is printed on standard error and is 1."""
    if request.code is None:
        return 0
    if isinstance(request.code, int):
        return request.code
    sys.stderr.write("%s\n" % (request.code,))
    return 1


def _last_output(name, word, status):
    """The exit status once what is left of the output is flushed: a reader that left before the last results
    reached it makes a success OUTPUT_CLOSED; output that cannot be written is reported, and makes a success
    OUTPUT_FAILED."""
    lost = output.flush_at_exit()
    if isinstance(lost, output.OutputFailed):
        failed = report_output_failure(name, lost, word)
        return status or failed
    if lost is not None and status == 0:
        return output.OUTPUT_CLOSED
    return status


def _run(name):
    from quarl.cli import _exitsignals  # noqa: F401 (an ending at once finds it loaded)
    from kavex.cli import core

    try:
        program = core.program_class(name)
    except Exception as error:
        termination.raise_if_requested()  # an error made from a lost interruption is the interruption
        sys.stderr.write("%s: cannot load the program class: %s: %s\n" % (name, type(error).__name__, error))
        return 1
    return program().main()

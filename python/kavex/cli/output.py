"""Standard output that cannot take what the program writes.

Its reader is gone (`kavex learn all | head -1`): the program ends quietly, with status OUTPUT_CLOSED, as a
command-line tool that the closed pipe ends (128 + SIGPIPE).  Any other failure to write it (no space left on
the device, a closed or bad descriptor, an I/O error): the program ends with status OUTPUT_FAILED and one line
on standard error that names the cause.

The program (`kavex.cli.start.main`) guards its standard output (`guard_stdout`): a write or flush that fails
points the stream at the null device, so that nothing written later (a clean-up's log record, the interpreter's
flush at exit) fails again, and raises `OutputClosed` or `OutputFailed`.  That ends the command wherever the
write was made: a print, a log record of any handler that writes there, a worker of the parallel call.  Neither
is an Exception, so code that handles ordinary errors (a log handler among them) lets them pass, and the
clean-ups on the way out run.  A program started with its standard output closed gets a stream whose first write
fails so, and the null device in the place of the descriptor, so that no file the program opens takes it.

The first failure is recorded (`lost`), and from then on the program is on its way out as after a first Ctrl-C
(kavex.utils.termination.output_gone).  Where signals only are recorded (`termination.endings_deferred`: the
test engine's and the job runner's own bookkeeping), a failure is only recorded too, and the write returns as
if it was made: the code there acts on the record at its own points.  So it is in a `failures_recorded` block
(a cleanup section, which removes what a test left on the devices and must not be cut short by its screen
output): what it writes once the output has failed is dropped, and its code runs on.

The guarded stream writes what its encoding cannot hold (a lone surrogate: a stray byte of a device's output) as
its escape, as standard error does, instead of failing the write; an error handler other than the strict one
(the C locale's surrogateescape) is kept.
"""

import errno
import io
import os
import signal
import sys

from kavex.utils import termination

OUTPUT_CLOSED = 128 + signal.SIGPIPE
OUTPUT_FAILED = 1


class OutputClosed(BaseException):
    """The reader of standard output is gone: the command ends quietly."""


class OutputFailed(BaseException):
    """Standard output cannot be written: the command ends with the line `str(self)`.  Its argument is the
    text of the error that the write met."""

    def __str__(self):
        return "cannot write to standard output: %s" % (self.args[0] if self.args else "")


_lost = None  # the first OutputClosed or OutputFailed of this process
_recording = 0  # the `failures_recorded` blocks running: a failure is only recorded while there is one


def lost():
    """What kept standard output from its reader first (an `OutputClosed` or `OutputFailed`), raised or only
    recorded; None while it is written."""
    return _lost


class failures_recorded:
    """While the block runs, standard output that fails is only recorded, as where signals are deferred: the write
    returns as if it was made, and whoever runs the block acts on the record (`lost`) once it has ended.  For the
    whole process, its other threads and the workers it forks meanwhile included."""

    def __enter__(self):
        global _recording
        _recording += 1
        return self

    def __exit__(self, *exc_info):
        global _recording
        _recording -= 1
        return False


def _only_recorded():
    """Whether a failure to write is only recorded here and now."""
    return _recording > 0 or termination.deferring()


def _record(failure):
    """Record `failure`, the first one, and return it."""
    global _lost
    if _lost is None:
        _lost = failure
        termination.output_gone()
    return failure


def _failed(stream, error):
    """The exception that a failed write of the standard output `stream` raises, recorded, once the stream points
    at the null device."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, stream.fileno())
    finally:
        os.close(devnull)
    if isinstance(error, BrokenPipeError):
        return _record(OutputClosed())
    return _record(OutputFailed(str(error)))


class _GuardedStream(io.TextIOWrapper):
    """Standard output, which raises `OutputClosed` once its reader is gone and `OutputFailed` when it cannot be
    written otherwise (records it only, where endings are deferred)."""

    def write(self, text):
        try:
            return super().write(text)
        except OSError as error:
            failure = _failed(self, error)
        if _only_recorded():
            return len(text)
        raise failure from None

    def flush(self):
        try:
            return super().flush()
        except OSError as error:
            failure = _failed(self, error)
        if not _only_recorded():
            raise failure from None


class _ClosedStream(io.TextIOBase):
    """Standard output of a program started with it closed: writing any text fails as a write to the closed
    descriptor does."""

    encoding = "utf-8"
    errors = "backslashreplace"

    def writable(self):
        return True

    def write(self, text):
        if not text or _lost is not None:  # what is written once the failure is known is dropped
            return len(text)
        failure = _record(OutputFailed(str(OSError(errno.EBADF, os.strerror(errno.EBADF)))))
        if _only_recorded():
            return len(text)
        raise failure


def _closed_at_start():
    """Whether the program was started with its standard output closed; the null device then takes its
    descriptor."""
    try:
        os.fstat(1)
        return False
    except OSError:
        pass
    devnull = os.open(os.devnull, os.O_WRONLY)
    if devnull != 1:
        os.dup2(devnull, 1)
        os.close(devnull)
    return True


def guard_stdout():
    """Make standard output one that raises `OutputClosed` once its reader is gone and `OutputFailed` when it
    cannot be written otherwise.  Only the interpreter's own standard output is guarded (not one that a caller
    put in its place)."""
    stream = sys.stdout
    if stream is None and sys.__stdout__ is None and _closed_at_start():
        sys.stdout = sys.__stdout__ = _ClosedStream()
        return
    if stream is None or stream is not sys.__stdout__ or type(stream) is not io.TextIOWrapper:
        return
    stream.flush()
    errors = "backslashreplace" if stream.errors == "strict" else stream.errors
    settings = dict(encoding=stream.encoding, errors=errors, line_buffering=stream.line_buffering,
                    write_through=stream.write_through)
    sys.stdout = sys.__stdout__ = _GuardedStream(stream.detach(), **settings)


def flush_at_exit():
    """Flush standard output before the program exits.  Returns what kept the last output from its reader (an
    `OutputClosed` or `OutputFailed`), else None."""
    try:
        sys.stdout.flush()
    except (OutputClosed, OutputFailed) as lost:
        return lost
    except (AttributeError, ValueError, OSError):
        pass
    return None

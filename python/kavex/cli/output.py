"""Standard output whose reader is gone (`kavex learn all | head -1`): the program ends quietly, with status
OUTPUT_CLOSED, as a command-line tool that the closed pipe ends (128 + SIGPIPE).

The program (`kavex.cli.start.main`) guards its standard output (`guard_stdout`): a write or flush that meets
the closed pipe points the stream at the null device, so that nothing written later (the interpreter's flush at
exit included) meets it again, and raises `OutputClosed`.  That ends the command wherever the write was made: a
print, a log record of any handler that writes there, a worker of the parallel call.  It is not an Exception,
so code that handles ordinary errors (a log handler among them) lets it pass, and the clean-ups on the way out
run.

The guarded stream writes what its encoding cannot hold (a lone surrogate: a stray byte of a device's output) as
its escape, as standard error does, instead of failing the write; an error handler other than the strict one
(the C locale's surrogateescape) is kept.
"""

import io
import os
import signal
import sys

OUTPUT_CLOSED = 128 + signal.SIGPIPE


class OutputClosed(BaseException):
    """The reader of standard output is gone: the command ends quietly."""


class _GuardedStream(io.TextIOWrapper):
    """Standard output, which raises `OutputClosed` once its reader is gone."""

    def write(self, text):
        try:
            return super().write(text)
        except BrokenPipeError:
            self._reader_gone()

    def flush(self):
        try:
            return super().flush()
        except BrokenPipeError:
            self._reader_gone()

    def _reader_gone(self):
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, self.fileno())
        finally:
            os.close(devnull)
        raise OutputClosed() from None


def guard_stdout():
    """Make standard output one that raises `OutputClosed` once its reader is gone.  Only the interpreter's
    own standard output is guarded (not one that a caller put in its place)."""
    stream = sys.stdout
    if stream is None or stream is not sys.__stdout__ or type(stream) is not io.TextIOWrapper:
        return
    stream.flush()
    errors = "backslashreplace" if stream.errors == "strict" else stream.errors
    settings = dict(encoding=stream.encoding, errors=errors, line_buffering=stream.line_buffering,
                    write_through=stream.write_through)
    sys.stdout = sys.__stdout__ = _GuardedStream(stream.detach(), **settings)


def flush_at_exit():
    """Flush standard output before the program exits.  Returns OUTPUT_CLOSED when its reader is gone (the last
    results were lost), else None."""
    try:
        sys.stdout.flush()
    except OutputClosed:
        return OUTPUT_CLOSED
    except (AttributeError, ValueError, OSError):
        pass
    return None

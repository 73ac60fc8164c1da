"""A termination request (SIGTERM) ends a process the way an interruption (SIGINT) does: first as an exception
raised in the main thread, so that every clean-up on the way out runs (temporary files are removed, logs are
put in place), then by the signal itself, so that whoever waits for the process sees that it was terminated.

Both are recorded as they arrive: an exception can be lost on the way (a bare `except:`, a weakref or gc
callback or a `__del__` whose error the interpreter only prints, a library that clears errors while it starts),
and the program asks the record where it can act on it (`raise_if_requested`, `interrupted`, `requested`).

The program (`kavex.cli.start.main`, through `answer_signals`) and the workers of `pcall` install the handler;
a library never installs it in a process of its own accord.
"""

import os
import signal
import sys


class Terminated(BaseException):
    """The process received SIGTERM.  Not an Exception: code that handles ordinary errors lets it pass, as it
    lets KeyboardInterrupt pass."""


INTERRUPTED = 130  # the exit status after Ctrl-C: 128 + SIGINT, as a shell reports a process that SIGINT ended

_requested = False  # SIGTERM arrived
_interrupted = False  # Ctrl-C arrived, in a process that records it


def _on_signal(signum, frame):
    global _requested, _interrupted
    if signum == signal.SIGTERM:
        _requested = True
        raise Terminated()
    _interrupted = True
    raise KeyboardInterrupt()


def raise_on_termination():
    """From now on SIGTERM raises `Terminated` in the main thread, and is recorded.  Call from the main
    thread."""
    global _requested
    _requested = False
    signal.signal(signal.SIGTERM, _on_signal)


def record_interruptions():
    """From now on Ctrl-C raises KeyboardInterrupt in the main thread, as the interpreter's own handler does,
    and is recorded.  Call from the main thread."""
    global _interrupted
    _interrupted = False
    signal.signal(signal.SIGINT, _on_signal)


def answer_signals():
    """The program's answer to Ctrl-C and SIGTERM: both raise their exception and are recorded.  Unraisable
    interruptions (in a `__del__` or a weakref callback) are not printed: the record answers for them."""
    raise_on_termination()
    record_interruptions()
    sys.unraisablehook = _unraisable_hook(sys.unraisablehook)


def requested():
    """Whether SIGTERM arrived since `raise_on_termination`, even where its exception was swallowed."""
    return _requested


def interrupted():
    """Whether Ctrl-C arrived in a process whose program records it, even where its exception was swallowed."""
    return _interrupted


def raise_if_requested():
    """At a point where the program can act on it (between devices, commands or features): raise the ending
    that a signal asked for when its exception was swallowed on the way (a bare `except:`, a callback whose
    error the interpreter only prints): `Terminated` after SIGTERM, KeyboardInterrupt after Ctrl-C.  Does
    nothing in a process where no handler records them."""
    if _requested:
        raise Terminated()
    if interrupted():
        raise KeyboardInterrupt()


def end_by_termination():
    """End the process by SIGTERM with its default action, once what it printed is written out."""
    _flush_streams()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)
    os._exit(128 + signal.SIGTERM)  # reached only where the signal is held up elsewhere


def _flush_streams():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass


def _unraisable_hook(previous):
    def hook(unraisable):
        if isinstance(unraisable.exc_value, (KeyboardInterrupt, Terminated)) and (_interrupted or _requested):
            return
        previous(unraisable)

    return hook

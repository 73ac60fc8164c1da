"""A termination request (SIGTERM) ends a process the way an interruption (SIGINT) does: first as an exception
raised in the main thread, so that every clean-up on the way out runs (temporary files are removed, logs are
put in place), then by the signal itself, so that whoever waits for the process sees that it was terminated.

The program (`kavex.cli.start.main`) and the workers of `pcall` turn termination into `Terminated` this way; a
library never installs the handler in a process of its own accord.
"""

import os
import signal
import sys


class Terminated(BaseException):
    """The process received SIGTERM.  Not an Exception: code that handles ordinary errors lets it pass, as it
    lets KeyboardInterrupt pass."""


_requested = False


def _raise_terminated(signum, frame):
    global _requested
    _requested = True
    raise Terminated()


def raise_on_termination():
    """From now on SIGTERM raises `Terminated` in the main thread.  Call from the main thread."""
    global _requested
    _requested = False
    signal.signal(signal.SIGTERM, _raise_terminated)


def requested():
    """Whether SIGTERM arrived since `raise_on_termination`, even where its exception was swallowed."""
    return _requested


def raise_if_requested():
    """At a point where the program can act on it (between devices, commands or features): raise the ending
    that a signal asked for when its exception was swallowed on the way (a bare `except:`, a callback whose
    error the interpreter only prints): `Terminated` after SIGTERM, KeyboardInterrupt after Ctrl-C.  Does
    nothing in a process where no handler records them."""
    if _requested:
        raise Terminated()
    if interrupted():
        raise KeyboardInterrupt()


def interrupted():
    """Whether Ctrl-C arrived in a process whose program records it, even where its exception was swallowed."""
    return False


def end_by_termination():
    """End the process by SIGTERM with its default action, once what it printed is written out."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)
    os._exit(128 + signal.SIGTERM)  # reached only where the signal is held up elsewhere

"""A termination request (SIGTERM) ends a process the way an interruption (SIGINT) does: first as an exception
raised in the main thread, so that every clean-up on the way out runs (temporary files are removed, logs are
put in place), then by the signal itself, so that whoever waits for the process sees that it was terminated.

Both are recorded as they arrive: an exception can be lost on the way (a bare `except:`, a weakref or gc
callback or a `__del__` whose error the interpreter only prints, a library that clears errors while it starts),
and the program asks the record where it can act on it (`raise_if_requested`, `interrupted`, `requested`).
Code that acts on an ending (a test run that runs its cleanup after Ctrl-C) does so in an `acting_on_ending`
block, where the record does not raise that ending again.

The program (`kavex.cli.start.main`, through `answer_signals`) and the workers of `pcall` install the handler;
a library never installs it in a process of its own accord.  In the program a further signal, once an ending
was asked for, ends the process at once: its workers are killed, the temporary files that it and they were
writing are removed, and it ends by SIGTERM when a termination was asked for, else with status 130 and the
program's "interrupted" line.
"""

import os
import signal
import sys


class Terminated(BaseException):
    """The process received SIGTERM.  Not an Exception: code that handles ordinary errors lets it pass, as it
    lets KeyboardInterrupt pass."""


INTERRUPTED = 130  # the exit status after Ctrl-C: 128 + SIGINT, as a shell reports a process that SIGINT ended

# Child processes that end with this one when it ends at once (pcall's workers), by process id.  A process
# leaves the set before it is reaped, so an id in it never belongs to another process.
workers = set()

_requested = False  # SIGTERM arrived
_interrupted = False  # Ctrl-C arrived, in a process that records it
_arrivals = 0  # the signals recorded
_acted_on = 0  # how many of them an `acting_on_ending` block acts on; 0 outside such a block
_say_interrupted = None  # the program's report of an ending at once by Ctrl-C; None: no ending at once
_ending_at_once = False
ENDING_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM})


def _on_signal(signum, frame):
    global _requested, _interrupted, _arrivals
    if _ending_at_once:
        return  # already on its way out
    if _say_interrupted is not None and (_requested or _interrupted):
        _end_at_once(signum)
    _arrivals += 1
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


def answer_signals(say_interrupted):
    """The program's answer to Ctrl-C and SIGTERM: both raise their exception and are recorded; a further
    signal ends the process at once, calling `say_interrupted()` (which prints the program's "interrupted"
    line) when it ends by Ctrl-C.  Unraisable interruptions (in a `__del__` or a weakref callback) are not
    printed: the record answers for them.  A signal that the process was started with ignored (Ctrl-C for a
    job that a shell runs in the background, or under nohup) stays ignored, as the interpreter leaves it."""
    global _say_interrupted
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
        raise_on_termination()
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        record_interruptions()
    _say_interrupted = say_interrupted
    sys.unraisablehook = _unraisable_hook(sys.unraisablehook)


def as_worker():
    """In a worker process just forked from its caller: SIGTERM raises `Terminated`, Ctrl-C is recorded where
    the caller's handler raises KeyboardInterrupt (others are kept), no signal ends the worker at once (its
    caller ends it), and it has no workers of its own yet."""
    global _say_interrupted, _ending_at_once, _arrivals, _acted_on
    _say_interrupted, _ending_at_once = None, False
    _arrivals = _acted_on = 0
    workers.clear()
    raise_on_termination()
    if signal.getsignal(signal.SIGINT) in (_on_signal, signal.default_int_handler):
        record_interruptions()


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
    nothing in a process where no handler records them, nor for the signals an `acting_on_ending` block acts
    on."""
    if _acted_on and _arrivals <= _acted_on:
        return
    if _requested:
        raise Terminated()
    if interrupted():
        raise KeyboardInterrupt()


class acting_on_ending:
    """While the block runs, the ending that the signals so far asked for is being acted on (a test run runs its
    cleanup after Ctrl-C): `raise_if_requested` does not raise it again.  A signal that arrives meanwhile is a
    further one: in the program it ends the process at once; elsewhere its exception is raised as usual, and
    the record raises it too.  After the block the record raises as before, so that the process still ends
    by the ending."""

    def __enter__(self):
        global _acted_on
        self.previous, _acted_on = _acted_on, _arrivals
        return self

    def __exit__(self, *exc_info):
        global _acted_on
        _acted_on = self.previous
        return False


def end_by_termination():
    """End the process by SIGTERM with its default action, once what it printed is written out."""
    _flush_streams()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)
    os._exit(128 + signal.SIGTERM)  # reached only where the signal is held up elsewhere


def end_at_once(pids):
    """Kill now those of the workers `pids` that still run (are in `workers`), and remove the temporary files
    they were writing, but for those this process is writing itself (inherited when they were forked).  Each
    is stopped first, so that what it holds open is read before it dies."""
    pids = [pid for pid in pids if pid in workers]
    if not pids:
        return
    with signals_held():  # a further Ctrl-C cannot cut it short
        stopped = []
        for pid in pids:
            workers.discard(pid)
            try:
                os.kill(pid, signal.SIGSTOP)
                _, status = os.waitpid(pid, os.WUNTRACED)
            except (ProcessLookupError, ChildProcessError):
                continue
            if os.WIFSTOPPED(status):  # else it has ended, and is reaped
                stopped.append(pid)
        temporaries = set()
        for pid in stopped:
            temporaries |= open_temporaries(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        _remove(temporaries - open_temporaries("self"))


class signals_held:
    """While the block runs, SIGINT and SIGTERM wait: they take effect when it ends."""

    def __enter__(self):
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)

    def __exit__(self, *exc_info):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)
        return False


def open_temporaries(pid):
    """The temporary files that the process `pid` ("self": this one) holds open: files written whole are
    written under a temporary name beside their target (".<name>.<12 hex digits>.tmp") and moved into place
    once complete, so an open one is unfinished."""
    folder = "/proc/%s/fd" % pid
    try:
        descriptors = os.listdir(folder)
    except OSError:
        return set()
    found = set()
    for descriptor in descriptors:
        try:
            path = os.readlink(os.path.join(folder, descriptor))
        except OSError:
            continue
        if _is_temporary(os.path.basename(path)):
            found.add(path)
    return found


def _is_temporary(name):
    stem, _, token = name[1:-len(".tmp")].rpartition(".")
    return (name.startswith(".") and name.endswith(".tmp") and stem != "" and len(token) == 12
            and all(digit in "0123456789abcdef" for digit in token))


def _remove(paths):
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass


def _end_at_once(signum):
    """A further signal after an ending was asked for: end the workers and the process now, with no temporary
    file left behind (a file never replaces its target unfinished: an unfinished one is only removed)."""
    global _ending_at_once
    _ending_at_once = True
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    end_at_once(list(workers))
    _remove(open_temporaries("self"))
    if signum == signal.SIGTERM or _requested:
        end_by_termination()
    try:
        _say_interrupted()
    finally:
        _flush_streams()
        os._exit(INTERRUPTED)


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

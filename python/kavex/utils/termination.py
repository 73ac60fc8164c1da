"""A termination request (SIGTERM) ends a process the way an interruption (SIGINT) does: first as an exception
raised in the main thread, so that every clean-up on the way out runs (temporary files are removed, logs are
put in place), then by the signal itself, so that whoever waits for the process sees that it was terminated.

Both are recorded as they arrive: an exception can be lost on the way (a bare `except:`, a weakref or gc
callback or a `__del__` whose error the interpreter only prints, a library that clears errors while it starts),
and the program asks the record where it can act on it (`raise_if_requested`, `interrupted`, `requested`).
Code that acts on an ending (a test run that runs its cleanup after Ctrl-C) does so in an `acting_on_ending`
block, where the record does not raise that ending again.

Code whose own bookkeeping must not be cut short at an arbitrary line (the test engine and the job runner:
recording and logging results, moving between sections and tasks, printing the results, closing the log) runs
in an `endings_deferred` block, where a first signal is only recorded, and acts on the record at its own points;
the code it calls for its user (a section, a job's main, loading a script) runs in an `endings_raised` block
within it, where a signal raises its exception as anywhere else.  A further signal still ends the program at
once, deferred or not.  This holds where this module's handler answers the signal (the program, and a plain
script that records signals); the interpreter's own Ctrl-C handler raises wherever it lands.

The program (`kavex.cli.start.main`, through `answer_signals`) and the workers of `pcall` install the handler;
a library never installs it in a process of its own accord.  In the program a further signal, once an ending
was asked for (a signal, or standard output that could not be written: `output_gone`), ends the process at once:
its workers are killed, the temporary files that it and they were writing are removed, and it ends by SIGTERM
when a termination was asked for, else with status 130 and the program's "interrupted" line.  So does any
signal once the program's command has ended (`command_ended`), until the process's last instant (`finish`), but
for a first Ctrl-C while the program waits for its threads: that stops the wait, and the program runs its exit
hooks before it ends so.  A job's log says how the program ended (`log_endings`): a signal that ends the
program at once while a job has its log open, or that ends it once the job has closed its log, until the
process's last instant, adds its line to that log.

An ending at once, and a process's last steps once a signal ended its command, wait on no reader of its output:
standard output and standard error take what they can at once and the rest is dropped (`flush_at_once`), so
that a pager waiting for a key or a stalled pipe cannot hold the process up once it is to end.

The temporary files are those of the whole-file writer, which records each one it creates
(`temporary_created`) until it is moved into place or removed (`temporary_ended`): in the program in memory, in
a worker also in a record file that its caller reads once the worker has ended.  A scratch folder is recorded
the same way and removed with all it holds.  Only recorded files are ever removed.
"""

import atexit
import errno
import os
import signal
import sys


class Terminated(BaseException):
    """The process received SIGTERM.  Not an Exception: code that handles ordinary errors lets it pass, as it
    lets KeyboardInterrupt pass."""


INTERRUPTED = 130  # the exit status after Ctrl-C: 128 + SIGINT, as a shell reports a process that SIGINT ended

# Child processes that end with this one when it ends at once (pcall's workers): process id -> the descriptor of
# the worker's record file (`temporary_created`).  A process leaves the books as it is reaped, with the ending
# signals held, so an id in them never belongs to another process, and no worker off them is left unreaped.
workers = {}

_requested = False  # SIGTERM arrived
_interrupted = False  # Ctrl-C arrived, in a process that records it
_arrivals = 0  # the signals recorded
_acted_on = 0  # how many of them an `acting_on_ending` block acts on; 0 outside such a block
_interrupted_line = None  # the program's "interrupted" line, for an ending by Ctrl-C; None: no ending at once
_ending_at_once = False
_deferred = False  # a first signal is only recorded (`endings_deferred`); the main thread's mode
_output_gone = False  # standard output could not be written: the program is on its way out (`output_gone`)
_joining_threads = False  # the program waits for its threads once its command has ended (`finish`)
# Set by the program once its command has ended and its clean-ups have run: from then on a signal ends it at
# once.  The program sets it with a plain store, between whose bytecodes no signal handler runs: a signal comes
# either before, when its exception still reaches the command's handlers, or after.
command_ended = False
ENDING_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM})
# How long an ending at once lets output that waits all the same (a socket, a stream whose lock another thread
# holds) hold it up: then it ends regardless.
OUTPUT_BOUND = 1.0

_temporaries = set()  # the temporary files this process is writing, by absolute path
_callers_temporaries = None  # in a worker, its caller's, kept untouched
# In the program, while a job runs and once it has ended with its log closed: (path of that log, the function
# that makes the text of the line it gets for an ending) (`log_endings`); None: no such log, or its line was
# written.
_job_log = None
_record = None  # in a worker: the descriptor of the record file its caller reads
# Signal number -> the disposition that this module's handler replaced (what the program was started with, or a
# handler of the script's own): what a process forked here gets back.  Inherited by the processes forked from this one.
_beneath = {}


def _on_signal(signum, frame):
    global _requested, _interrupted, _arrivals
    if _ending_at_once:
        return  # already on its way out
    if _interrupted_line is not None and (_requested or _interrupted or command_ended or _output_gone):
        # Once the command has ended, a first Ctrl-C while the program waits for its threads only stops that
        # wait (`finish`): the exit hooks still run.
        if not (_joining_threads and signum == signal.SIGINT and not (_requested or _interrupted)):
            _end_at_once(signum)
    _arrivals += 1
    if signum == signal.SIGTERM:
        _requested = True
    else:
        _interrupted = True
    if _deferred or _in_unraisable_hook(frame):
        return  # deferred, or raised where it would only be printed: the record answers for it
    raise Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()


def raise_on_termination():
    """From now on SIGTERM raises `Terminated` in the main thread, and is recorded.  Call from the main
    thread."""
    global _requested
    _requested = False
    _install(signal.SIGTERM)


def record_interruptions():
    """From now on Ctrl-C raises KeyboardInterrupt in the main thread, as the interpreter's own handler does,
    and is recorded.  Call from the main thread."""
    global _interrupted
    _interrupted = False
    _install(signal.SIGINT)


def _install(signum):
    """This module's handler answers `signum` from now on; what it replaces, unless it is this module's handler
    already, is the disposition that a process forked here by other code gets back (`_after_fork_in_child`)."""
    current = signal.getsignal(signum)
    if current is not _on_signal:
        _beneath[signum] = current
    signal.signal(signum, _on_signal)


# A process forked here, by whatever code (a process pool that a call of pcall opens, a library's helper, pcall
# itself), gets back the dispositions of the ending signals that this module's handler replaced (what the program was
# started with, a script's handler of its own): it is neither the program nor a worker of pcall, whose answers are
# theirs alone, and a SIGTERM that its pool sends ends it by its default action where the program had that, whatever
# line it waits on.  A worker of pcall sets up its answers again as it starts.  The ending signals are held across the
# fork, so that one sent to the new process before its dispositions are back is answered as they are then (the
# interpreter drops one that a handler of its own takes in before the child is ready).

_fork_mask = None  # the signal mask of the thread that forks, where the ending signals are held across its fork


def _before_fork():
    global _fork_mask
    if any(signal.getsignal(signum) is _on_signal for signum in ENDING_SIGNALS):
        _fork_mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)


def _after_fork_in_parent():
    global _fork_mask
    mask, _fork_mask = _fork_mask, None
    if mask is not None:
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        except (KeyboardInterrupt, Terminated):  # one that came as the process forked: on record, acted on there
            pass


def _after_fork_in_child():
    global _fork_mask
    mask, _fork_mask = _fork_mask, None
    for signum in ENDING_SIGNALS:
        if signal.getsignal(signum) is _on_signal:
            signal.signal(signum, _beneath.get(signum, signal.SIG_DFL))
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def answer_signals(interrupted_line):
    """The program's answer to Ctrl-C and SIGTERM: both raise their exception and are recorded; a further
    signal ends the process at once, writing what `interrupted_line()` returns (the program's "interrupted"
    line, or "" once the program printed it) when it ends by Ctrl-C.  Unraisable interruptions (in a `__del__`
    or a weakref callback) are not printed: the record answers for them.  A signal that the process was started
    with ignored (Ctrl-C for a job that a shell runs in the background, or under nohup) stays ignored, as the
    interpreter leaves it."""
    global _interrupted_line
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
        raise_on_termination()
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        record_interruptions()
    _interrupted_line = interrupted_line
    sys.unraisablehook = _unraisable_hook(sys.unraisablehook)


def raises_only(handler):
    """Whether the signal handler `handler` answers its signal only by raising its exception (and recording
    it), with no ending at once for a further signal: the interpreter's own Ctrl-C handler, and this module's
    outside the program (in a plain script that records signals, in a worker)."""
    return handler is signal.default_int_handler or (handler is _on_signal and _interrupted_line is None)


def _answers_ctrl_c(handler):
    return handler in (_on_signal, signal.default_int_handler)


def worker_ending_signal():
    """The signal by which a caller asks its workers to end, so that their clean-up runs: SIGTERM, unless the
    caller has it ignored (as it was started), which its workers keep; then SIGINT where they answer it with
    KeyboardInterrupt.  None when they answer neither: they can only be killed."""
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
        return signal.SIGTERM
    if _answers_ctrl_c(signal.getsignal(signal.SIGINT)):
        return signal.SIGINT
    return None


def as_worker(record):
    """In a worker process just forked from its caller: SIGTERM raises `Terminated` (unless the caller has it
    ignored: it stays ignored), Ctrl-C is recorded where the caller's handler raises KeyboardInterrupt (others
    are kept), no signal ends the worker at once (its caller ends it), it has no workers of its own yet, no
    job's log to add its ending to, and the temporary files it writes are recorded in the file `record` (a
    descriptor) as well."""
    global _interrupted_line, _ending_at_once, _requested, _interrupted, _arrivals, _acted_on, _record
    global command_ended, _joining_threads, _deferred, _output_gone, _job_log, _temporaries, _callers_temporaries
    _interrupted_line, _ending_at_once, command_ended, _joining_threads = None, False, False, False
    _job_log = None  # the caller's job's: a worker that a signal ends adds nothing to it
    _deferred = _output_gone = False
    _requested = _interrupted = False
    _arrivals = _acted_on = 0
    leave_books()
    # The caller's set is left as it is: emptying or dropping it would write into each of its paths (one per
    # connected device's log, in the device commands), a page of the caller's copied for every few of them.
    _callers_temporaries, _temporaries = _temporaries, set()
    _record = record
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
        raise_on_termination()
    if _answers_ctrl_c(signal.getsignal(signal.SIGINT)):
        record_interruptions()


def leave_books():
    """In a process just forked from a caller of pcall: the caller's books of workers are not its own (their record
    files are closed, and the books emptied)."""
    for inherited in workers.values():
        os.close(inherited)
    workers.clear()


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


class endings_deferred:
    """While the block runs, a first Ctrl-C or SIGTERM is recorded and its exception not raised: the code in the
    block acts on the record at its own points (`raise_if_requested`), so that none of its lines is cut short.
    Code it calls that may be cut short runs in an `endings_raised` block within it.  A further signal is
    answered as it is outside (in the program it ends the process at once).  Leaving the block for code where
    signals raise, a signal recorded meanwhile that the block did not act on is raised.  Only the main thread,
    where signal handlers run, changes how they are answered: elsewhere the block does nothing."""

    deferred = True

    def __enter__(self):
        global _deferred
        self.previous = None  # None: the block does nothing
        if not _in_main_thread():
            return self
        previous = _deferred
        try:
            _deferred = self.deferred
            if not self.deferred and self.recorded:
                raise_if_requested()
        except BaseException:
            _deferred = previous
            raise
        self.previous = previous
        return self

    def __exit__(self, exc_type, exc, tb):
        global _deferred
        if self.previous is None:
            return False
        _deferred = self.previous
        if exc is None and self.deferred and not self.previous:
            raise_if_requested()
        return False


class endings_raised(endings_deferred):
    """Within an `endings_deferred` block, code that the block lets a signal cut short (a user's code): a first
    signal raises its exception there, and one recorded before the block starts is raised as it starts (unless
    it is being acted on, `acting_on_ending`, or `recorded` is false: the code acts on it once the block
    ends)."""

    deferred = False

    def __init__(self, recorded=True):
        self.recorded = recorded


def deferring():
    """Whether a first signal is only recorded here and now (`endings_deferred`)."""
    return _deferred


def output_gone():
    """Standard output could not be written (its reader left, or it failed otherwise): the program is on its way
    out as after a first signal, and in the program a signal from now on ends it at once."""
    global _output_gone
    _output_gone = True


def log_endings(path, line=None):
    """In the program, the log file `path` (an absolute path) of the job it runs: a signal that ends the program
    at once from now on (a further signal while the job runs), or, once the job has ended and closed its log, one
    that ends the program from then on until its last instant, is added to that file as the line `line(ending)`
    gives (a text ending with a newline, for KeyboardInterrupt() or Terminated()), so that the log of a job that
    the program's exit status says was interrupted says so too.  At most one line is added, to the file that
    exists, as far as it takes it at once; after a record cut short (the ending came as it was written) the line
    starts a line of its own.  `path` None: nothing is added any more (the caller logged the ending itself)."""
    global _job_log
    _job_log = (path, line) if path is not None else None


def _log_ending(by_termination):
    """Add the line of `log_endings` for an ending by SIGTERM (`by_termination`) or Ctrl-C, once."""
    texts = _log_line_texts()
    if texts is None:
        return
    path, interrupted, terminated = texts
    line = terminated if by_termination else interrupted
    try:  # never a file of its own: the log exists, or the run folder is gone and the ending goes on all the same
        descriptor = os.open(path, os.O_RDWR | os.O_APPEND | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.write(descriptor, _on_a_line_of_its_own(descriptor, line))
    except OSError:
        pass
    finally:
        os.close(descriptor)


def _on_a_line_of_its_own(descriptor, line):
    """`line`, after a newline where the file `descriptor` ends with a record cut short (no newline last)."""
    try:
        size = os.fstat(descriptor).st_size
        cut_short = size > 0 and os.pread(descriptor, 1, size - 1) != b"\n"
    except OSError:  # no file to read from: the line as it is
        return line
    return b"\n" + line if cut_short else line


def _log_line_texts():
    """(path, line for Ctrl-C, line for SIGTERM), encoded, of `log_endings`; None when there is none, or when the
    lines cannot be made (the ending goes on all the same).  Whoever takes them adds the line: no other is added
    from then on."""
    global _job_log
    registered, _job_log = _job_log, None
    if registered is None:
        return None
    path, line = registered
    try:
        return (os.fsencode(path), line(KeyboardInterrupt()).encode("utf-8", "backslashreplace"),
                line(Terminated()).encode("utf-8", "backslashreplace"))
    except Exception:
        return None


def _in_main_thread():
    """Whether this is the main thread, where signal handlers run (True when threading was never loaded: there is
    no other thread then)."""
    threading = sys.modules.get("threading")
    return threading is None or threading.current_thread() is threading.main_thread()


def temporary_created(path):
    """Record `path` as a temporary file this process writes (files written whole are written under a temporary
    name beside their target and moved into place once complete), or a scratch folder it fills.  Call before the
    file is created (or with the ending signals held while it is): an ending at once removes it, a folder with
    all it holds."""
    path = os.path.abspath(path)
    if _record is not None:
        os.write(_record, b"+" + os.fsencode(path) + b"\0")
    _temporaries.add(path)


def temporary_ended(path):
    """The temporary file `path` was moved into place or removed: an ending at once leaves that name alone.
    Call once it is."""
    path = os.path.abspath(path)
    _temporaries.discard(path)
    if _record is not None:
        os.write(_record, b"-" + os.fsencode(path) + b"\0")


def new_worker_record():
    """A new record file for a worker about to be forked (a descriptor, closed on exec)."""
    if hasattr(os, "memfd_create"):
        return os.memfd_create("worker-temporaries", os.MFD_CLOEXEC)
    import tempfile

    with tempfile.TemporaryFile() as file:
        return os.dup(file.fileno())


def discard_record(record):
    """Remove the temporary files that the record file `record` (a descriptor) of a worker holds as unfinished,
    and close it: call once the worker has ended, when nothing is added to it any more."""
    try:
        _remove(_recorded_temporaries(record))
    finally:
        os.close(record)


def _recorded_temporaries(record):
    """The temporary files that a worker's record file holds, created and not yet ended."""
    chunks, offset = [], 0
    while True:
        chunk = os.pread(record, 1 << 16, offset)
        if not chunk:
            break
        chunks.append(chunk)
        offset += len(chunk)
    # Every entry ends with a NUL: a piece after the last one, cut short, names no file.
    entries = b"".join(chunks).split(b"\0")[:-1]
    live = set()
    for entry in entries:
        (live.add if entry[:1] == b"+" else live.discard)(entry[1:])
    return live


def end_by_termination():
    """End the process by SIGTERM with its default action, once what it printed is written out as far as
    standard output and standard error take it at once (`flush_at_once`)."""
    _log_ending(True)
    flush_at_once()
    _end_by_sigterm()


def _end_by_sigterm():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)
    os._exit(128 + signal.SIGTERM)  # reached only where the signal is held up elsewhere


def finish():
    """The program's way out, once its command has ended (`command_ended`): call from the main thread, then exit
    with the program's status.  The steps the interpreter takes first on its way out, joining the threads that
    still run and running the exit hooks (atexit), are taken here, while the program's handler answers signals:
    a signal there ends the program at once, so a hang there ends at Ctrl-C; a first Ctrl-C while it waits for
    its threads stops the wait, and the program ends with 130 and its "interrupted" line once its exit hooks have
    run (a further signal ends them at once).  Then its output is flushed: after a signal, as far as it goes at
    once (`flush_at_once`); else as a program's output is, waiting for its reader, a signal meanwhile ending the
    program at once.  For the rest, the teardown of the interpreter's modules, where no Python handler runs,
    Ctrl-C is answered by a handler of the C library's (quarl.cli._exitsignals) that ends the process with status
    130 after writing the program's line (if not printed yet) as far as it goes at once, and SIGTERM by its
    default action.  A signal the program was started with ignored stays ignored."""
    global command_ended
    command_ended = True
    stopped = _join_threads()
    try:
        atexit._run_exitfuncs()  # each hook runs once: the interpreter then finds none
    except BaseException:
        pass  # printed already; 3.10 raises the last error again, which the interpreter drops
    if stopped:  # the threads still run: the interpreter would wait for them again
        _end_at_once(signal.SIGINT)
    if _interrupted or _requested:
        _log_ending(_requested)
        flush_at_once()
    else:
        _flush_streams()
    with signals_held():
        # The interpreter's finish gives a signal answered by a Python function its default action again, and
        # leaves the others as they are.  Changing the handler runs those of signals that arrived before; one
        # that arrives now waits until the block ends.
        late = _log_line_texts()
        if late is not None:
            _exit_signals().set_log(*late)
        if signal.getsignal(signal.SIGTERM) is _on_signal:
            if late is not None:  # the handler adds the line to the job's log, then ends the process by SIGTERM
                _exit_signals().answer_sigterm_at_exit()
            else:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if signal.getsignal(signal.SIGINT) is _on_signal:
            exitsignals = _exit_signals()
            exitsignals.set_line(_encoded(_interrupted_line()))
            exitsignals.answer_ctrl_c_at_exit()


def _join_threads():
    """Wait for the threads that still run, as the interpreter does on its way out; returns whether a first
    Ctrl-C stopped the wait."""
    global _joining_threads
    threading = sys.modules.get("threading")
    if threading is None:
        return False
    interrupted_before = _interrupted
    try:
        _joining_threads = True
        threading._shutdown()  # the interpreter then finds the threads joined
    except KeyboardInterrupt:  # raised only for a first Ctrl-C (`_on_signal`)
        return True
    except Exception as error:  # an exit hook of the threading module's: reported as the interpreter does
        import traceback

        sys.stderr.write("Exception ignored in: %r\n" % (threading,))
        traceback.print_exception(error)
    finally:
        _joining_threads = False
    # 3.13 reports the interruption of the wait as unraisable (the record answers for it), and returns.
    return _interrupted and not interrupted_before


def _encoded(line):
    return line.encode(getattr(sys.stderr, "encoding", None) or "utf-8", "backslashreplace")


def end_at_once(pids):
    """Kill now those of the workers `pids` that still run (are in `workers`), in the order given, and remove the
    temporary files they recorded and had not ended.  A worker that a forker of pcall forked is a child of this
    process once its forker has ended and been reaped (this process takes in the orphans of its descendants while
    it has forkers), and forkers come before their workers: a worker that is no child of this one when its turn
    comes was reaped by its forker, and its id may be another process's by now, so it is not signalled."""
    with signals_held():  # a further Ctrl-C cannot cut it short
        for pid in [pid for pid in pids if pid in workers]:
            record = workers.pop(pid)
            try:
                os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)  # a child of this process's
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            discard_record(record)


class signals_held:
    """While the block runs, SIGINT and SIGTERM wait: they take effect when it ends."""

    def __enter__(self):
        # Changing the mask runs the handler of a signal that arrived just before: its exception must not leave
        # the signals held with no block to release them.  The first call holds nothing; if the second one
        # raises, the mask it found is put back.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
        except BaseException:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            raise
        self.mask = mask

    def __exit__(self, *exc_info):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)
        return False


def _remove(paths):
    for path in paths:
        try:
            os.unlink(path)
        except IsADirectoryError:  # a scratch folder, with all it holds
            import shutil  # not at start-up: whoever made the folder has loaded it

            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass


def _end_at_once(signum):
    """A further signal after an ending was asked for: end the workers and the process now, with no temporary
    file left behind (a file never replaces its target unfinished: an unfinished one is only removed), and
    without waiting on a reader of its output."""
    global _ending_at_once
    _ending_at_once = True
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    end_at_once(list(workers))
    _remove(list(_temporaries))
    by_termination = signum == signal.SIGTERM or _requested
    _log_ending(by_termination)
    exitsignals = _exit_signals()
    if not by_termination:
        exitsignals.set_line(_encoded(_interrupted_line()))
    exitsignals.end_within(OUTPUT_BOUND, by_termination)
    flush_at_once()
    if by_termination:
        _end_by_sigterm()
    exitsignals.write_line()
    os._exit(INTERRUPTED)


def flush_at_once():
    """Flush standard output and standard error without waiting on a reader: each takes what it can at once,
    and the rest is dropped.  From then on neither waits in this process: a pipe or terminal has a description
    of its own that does not wait (`stop_waiting`), and a stream that could not take everything writes to the
    null device."""
    for stream in (sys.stdout, sys.stderr):
        try:
            descriptor = stream.fileno()
        except Exception:  # no stream, or one with no descriptor of its own: flushed as it is
            descriptor = None
        if descriptor is not None:
            stop_waiting(descriptor)
        try:
            stream.flush()
            continue
        except (AttributeError, ValueError):
            continue
        except BaseException as error:  # a write that waited, or any other failure: what is left is dropped
            if isinstance(error, (KeyboardInterrupt, Terminated)):
                raise
        if descriptor is not None:
            _point_at_null_device(descriptor)
            try:
                stream.flush()
            except BaseException as error:  # still owned by a write this one interrupts: dropped with the process
                if isinstance(error, (KeyboardInterrupt, Terminated)):
                    raise


def stop_waiting(descriptor):
    """From now on writes to `descriptor` in this process write what it takes at once, and no more; returns
    whether they never wait.  A pipe or terminal gets a description of its own, opened again through /proc with
    O_NONBLOCK: the description it shares with other processes (a terminal shared with the shell, a pipe shared
    with another writer) keeps its flags.  A pipe whose reader is gone gets the null device.  Files and devices
    that are no terminal never wait on a reader; a socket, a terminal that this process may not open again, or a
    system without /proc is left as it is (False): an ending at once bounds how long it waits
    (OUTPUT_BOUND)."""
    import fcntl
    import stat

    try:
        named = os.fstat(descriptor)
        flags = fcntl.fcntl(descriptor, fcntl.F_GETFL)
    except OSError:
        return False
    if flags & os.O_ACCMODE == os.O_RDONLY:
        return False
    if flags & os.O_NONBLOCK:
        return True
    if not (stat.S_ISFIFO(named.st_mode) or os.isatty(descriptor)):
        return not stat.S_ISSOCK(named.st_mode)
    try:
        fresh = os.open("/proc/self/fd/%d" % descriptor, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        opened = os.fstat(fresh)
    except OSError as error:
        if error.errno != errno.ENXIO:
            return False
        fresh, opened = os.open(os.devnull, os.O_WRONLY), None  # the reader is gone
    try:
        if opened is not None and (opened.st_dev, opened.st_ino) != (named.st_dev, named.st_ino):
            return False
        os.dup2(fresh, descriptor, inheritable=os.get_inheritable(descriptor))
    finally:
        os.close(fresh)
    return True


def _exit_signals():
    """quarl.cli._exitsignals: the program loads it as it starts (kavex.cli.start), so that an ending at once
    finds it loaded."""
    from quarl.cli import _exitsignals

    return _exitsignals


def _point_at_null_device(descriptor):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, descriptor, inheritable=os.get_inheritable(descriptor))
    finally:
        os.close(devnull)


def _flush_streams():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


def _unraisable_hook(previous):
    def hook(unraisable):
        if isinstance(unraisable.exc_value, (KeyboardInterrupt, Terminated)) and (_interrupted or _requested):
            return
        previous(unraisable)

    return hook


_HOOK_CODE = _unraisable_hook(None).__code__


def _in_unraisable_hook(frame):
    """Whether the signal handler runs inside the unraisable hook (which decides whether to print an exception
    that was lost): the frame where the handler runs, or one of those that called it, is the hook's."""
    while frame is not None:
        if frame.f_code is _HOOK_CODE:
            return True
        frame = frame.f_back
    return False

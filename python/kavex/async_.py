"""Parallel call: run one call of a function per element of per-call argument sequences.

`pcall(target, iargs=..., ikwargs=..., ckwargs=..., <name>=<sequence>)` makes one call of `target` per
element of the per-call sequences, all of equal length:

- `iargs`: positional-argument tuples, one per call;
- `ikwargs`: keyword dictionaries, one per call;
- any other keyword: a sequence whose elements go, one per call, under that keyword;
- `ckwargs`: keywords passed to every call.

`target` is one callable for every call, or a sequence of callables: call i runs the i-th (targets beyond the
number of calls are not used; fewer targets than calls is an error).

Every call runs in a process of its own, forked for it, and starts from the caller's state as it stood when
`pcall` was called: its arguments as the caller holds them (no copy of them is made), the caller's connected
devices, module globals, loggers.  What a call does (a write into its arguments, a global it sets, a device it
disconnects) reaches no other call and not the caller.  At most `MAX_WORKERS` such processes are alive at once;
the calls are given out in call order, each as soon as a process is free, so a slow call holds up no other.
Each process ends with its call: nothing a call leaves behind in its process outlives it.  A process that a call
forks and that leaves the call (returns from it, or raises out of it: `sys.exit()` where `os._exit()` was meant)
ends at once, reading and writing nothing of pcall's: only the process a call was given to writes its outcome.

Who forks.  Every process of pcall is made by the interpreter's own fork (os.fork, the C library's fork), so that the
fork handlers that C libraries register run in it and the C library's state (thread ids, locks, the signal mask) is as
after any fork.  A fork costs in proportion to the memory of the process forked, which grows with the devices the
caller has connected, and most of what a trivial call costs is that fork.  When every call can run at once (no more
calls than MAX_WORKERS), the caller forks each call's process itself.  When the calls are more, the caller first forks
up to `FORKERS` forker processes, which never run a call and so keep the caller's state as it was: each call's process
is forked by a forker, as its own child, from that untouched copy, as the calls are given out, so that the forks run
in parallel, off the caller, whose own work per call stays small and flat however many devices it holds.  The forker
tells the caller which process it forked for a call, reaps it and tells how it ended.  While it has forkers the caller
takes in the orphans of its descendants (a child subreaper): a forker that ends takes the processes of the calls it
forked with it (they end as at an ending of pcall, their clean-up run), and they become the caller's children, which
it reaps as its own; the calls the forker was given and never forked go out again.  A forker takes in the orphans of
its calls' processes (a process a call leaves running), which go where they would have gone without pcall once it
ends.  Where the system offers no child subreaper, the caller forks every call itself.  The forkers count among the
MAX_WORKERS processes.  A forker answers SIGCHLD with its default action (it learns how each call's process ended by
reaping it), whatever the caller's answer; a call's process answers it as the caller does, a C library's handler
included.  A fork and the ending of the process forked cost in proportion to the page-table entries of the memory
forked: before it forks its forkers, the caller has huge pages back those 2 MiB ranges of its anonymous memory whose
every page it holds already, written and alone (`_in_huge_pages`, Linux 6.7), so that the forks copy an entry for
every 2 MiB of them, not for every 4 KiB.  A range with a page not in memory (of a table of zeros written here and
there, memory that the caller's threads or the C library gave back) or one shared with a child of the caller's stays
as it is: a huge page would fill it, or copy it, and the caller would hold that much more memory from then on.
Huge pages do not stay: one that a process frees a part of, or that the system splits, is mapped by small pages again
in every process that shares it.  Before it forks, the caller freezes the objects it holds for the garbage collector
(unless it froze some itself: a call's process then freezes them as it starts), so that neither it nor a call's
process walks them, which would copy every page of them into the process walking; it thaws them once every call has
ended (unless it froze more meanwhile).  A pool of workers that run
one call after another would save the forks, but its calls would share what an earlier call left in its worker: pcall
gives each call a process of its own instead.

What a call costs, in all the processes (the caller's, the forkers' and the call's), measured by bench/bench_pcall.py
(320 calls) on 2 cores and on 4: a trivial call 1.9 and 2.2 ms of CPU with 50 connected devices, 3.4 and 2.6 ms with
3,000, and about 610 page faults at any size (ProcessPoolExecutor, whose calls share their workers: 0.3-0.5 ms, 60
faults; a bare os.fork per call that does nothing else, the floor of a process per call: 1.1-2.0 ms, 300 faults); the
learn command's worker for one device (learn interface), its feature's modules imported by the caller as the command
imports them, 5.8 and 5.3 ms with 50 devices, 6.5 and 8.4 ms with 3,000, 1,340 page faults (the pool: 2.4-3.1 ms;
pcall takes 0.9-1.3 times the CPU of the bare fork).  `quarl learn interface` on 300 and 3,000 mock devices
(bench/bench_inventory.py): CPU per device of all its processes 5.8 and 6.6 ms on 2 cores, with 1,320 and 1,480 page
faults per device (`--single-process`: 1.3-1.6 ms); per device, 3,000 devices cost 0.97-1.29 times the CPU of 300 and
1.07-1.10 times the page faults, on 2 cores and on 4.  About half of a call's CPU is the fork and the end of its
process and the pages its work copies (every object it touches whose reference count it writes); the interpreter's own
steps after a fork take about 170 page faults of them, pcall's set-up in the call's process about as many.

A call's process that ends without sending its outcome (killed, or its call ended the process) fails that call
only.  A child forked while other threads run may inherit a lock one of them held and hang on it, so the one helper
thread the commands start, the progress bars' monitor, is stopped before the first fork (the bar library starts a
new one with its next bar).  A process that a call forks (a process pool it opens) answers the ending signals as
the caller's program did, not as pcall has the call's own process answer them (kavex.utils.termination).  `pcall`
returns when every call has ended, with their results in call order.  Results and exceptions travel back pickled;
each is rebuilt in the caller as it comes, its pickled bytes dropped, wherever no later call can see the rebuilding
(a later call is forked by a forker, or none is left to fork), else once no later call is forked here; when calls
raise, the
exception of the first failing call (in call order) is raised in the caller, its worker traceback attached as its
cause; a `WorkerError` (a call whose process ended without a result) holds the outcomes of every call.  A result
call of the test engine that a call makes on a section or step of the caller's (`section.failed(...)` on the test
case it is handed, `step.failed(...)`) travels back with the call's result or exception, whatever caught its signal
in the worker, and the caller's section or step records it as if made there (in call order, before pcall returns
or raises).

When the caller is interrupted while calls run (Ctrl-C, or SIGTERM in the program), it ends its forkers at once (so
that no further call starts), then terminates the calls' processes and waits for them (those a forker forked are
terminated as their forker ends, once only; a process whose forker's word on it was lost is waited for until it tells
of itself, then ends before its call starts): a worker turns SIGTERM into an exception, so its clean-up runs as the
caller's does (temporary files are removed), and then ends by that signal.  A worker that has not ended after
`WORKER_GRACE` seconds, or once a further signal comes, is killed, and the temporary files it recorded as being
written are removed (as are those a worker left however it ended); every worker is reaped before `pcall` raises.  No
further signal cuts that ending short: in the program its handler ends everything at once, workers included; where the
caller's handler only raises (a plain script, with the interpreter's own handler; a worker), or where it leaves the
signal its default action (a plain script's SIGTERM), `pcall` answers Ctrl-C and SIGTERM itself while it has workers
(in the main thread), and hands the signals to that handler once every worker is reaped (a default action then ends
the caller by the signal, as it would have at once).  A caller that ends however else (killed outright, or by a signal
while its pcall runs in another thread) takes its workers with it: the system tells each call's process that its
parent has ended (by the highest real-time signal, answered by a handler of the C library's), which then gets the
ending signal, so that its clean-up runs, and is killed by a timer of the system's WORKER_GRACE seconds later,
whatever it is doing (its ending signals held or ignored, a lock it waits for that no thread will release); the
temporary files of one so killed stay, with no process left to remove them.  A forker is killed as its caller ends.
Workers set up these answers themselves, so they hold in a plain script, whose caller keeps the interpreter's own
handlers, as in the program; a signal the caller has ignored stays ignored in its workers (where SIGTERM is, they are
ended by SIGINT instead).  An interruption whose exception was lost on the way (kavex.utils.termination records it)
stops `pcall` before it starts workers, between serial calls and once the workers have ended, and ends a worker's call
as if it had been raised there.

With `SERIAL` true (or the environment variable KAVEX_PCALL_SERIAL set to a non-empty value other than "0")
the calls run one after another in the caller's process: the mode for unit tests.  Results still make the
pickle round trip, so a result that could not come back from a worker fails there as well.
"""

import bisect
import collections
import errno
import gc
import mmap
import os
import pickle
import selectors
import signal
import socket
import struct
import sys
import threading
import time
import traceback

from kavex.utils import termination

MAX_WORKERS = 32  # at most this many processes of a pcall (its calls' and its forkers') alive at once
FORKERS = 4  # at most this many forkers, where the calls outnumber MAX_WORKERS
SERIAL = False
WORKER_GRACE = 10  # seconds a terminated worker has to clean up before it is killed

_OK, _RAISED = "ok", "raised"


class RemoteTraceback(Exception):
    """The traceback text of an exception raised in a worker process."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text

    def __str__(self):
        return "\n\"\"\"\n%s\"\"\"" % self.text


class WorkerError(RuntimeError):
    """A worker process ended without returning a result, or its result or exception could not be pickled.

    Raised by pcall for the first failing call, it holds every call's outcome (`outcomes`: in call order, the
    result of each call that returned and the exception of each that raised, this one included), so that a caller
    whose calls report their own failures keeps the results of the others."""

    outcomes = None



def pcall(target, /, *, iargs=None, ikwargs=None, ckwargs=None, **per_call):
    calls, common = _calls(iargs, ikwargs, ckwargs, per_call)
    targets = _targets(target, len(calls))
    termination.raise_if_requested()
    if _serial():
        results = []
        for call, (args, kwargs) in zip(targets, calls):
            results.append(_round_trip(call(*args, **_merged(common, kwargs))))
            termination.raise_if_requested()
        return results
    records = _open_records()
    outcomes = _run_forked(targets, calls, common)
    for _, _, handed in outcomes:
        _take_handed_back(records, handed)
    termination.raise_if_requested()
    for status, value, _ in outcomes:
        if status == _RAISED:
            if isinstance(value, WorkerError):
                value.outcomes = [outcome for _, outcome, _ in outcomes]
            raise value
    return [value for _, value, _ in outcomes]


def _serial():
    env = os.environ.get("KAVEX_PCALL_SERIAL", "")
    return SERIAL or (env not in ("", "0"))


def _calls(iargs, ikwargs, ckwargs, per_call):
    sequences = {}
    if iargs is not None:
        sequences["iargs"] = [tuple(args) for args in iargs]
    if ikwargs is not None:
        sequences["ikwargs"] = [dict(kwargs) for kwargs in ikwargs]
    for name, values in per_call.items():
        if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
            raise TypeError("pcall: keyword '%s' must be a sequence with one element per call, not %s"
                            % (name, type(values).__name__))
        sequences[name] = list(values)
    if not sequences:
        raise TypeError("pcall needs a per-call sequence: iargs, ikwargs or a sequence keyword")
    lengths = {name: len(values) for name, values in sequences.items()}
    if len(set(lengths.values())) > 1:
        raise ValueError("pcall: the per-call sequences differ in length: %s"
                         % ", ".join("%s=%d" % item for item in lengths.items()))
    count = next(iter(lengths.values()))
    calls = []
    for index in range(count):
        args = sequences["iargs"][index] if "iargs" in sequences else ()
        kwargs = {}
        if "ikwargs" in sequences:
            kwargs.update(sequences["ikwargs"][index])
        for name, values in per_call.items():
            kwargs[name] = sequences[name][index]
        calls.append((args, kwargs))
    return calls, dict(ckwargs or {})


def _merged(common, kwargs):
    """The keyword arguments of a call: those common to every call, then its own."""
    merged = dict(common)
    merged.update(kwargs)
    return merged


def _targets(target, count):
    """The callable of each call."""
    if callable(target):
        return [target] * count
    if not isinstance(target, (list, tuple)) or not all(callable(item) for item in target):
        raise TypeError("pcall: the target must be a callable or a sequence of callables, not %r" % (target,))
    if len(target) < count:
        raise ValueError("pcall: %d target(s) for %d call(s)" % (len(target), count))
    return list(target[:count])


def _round_trip(value):
    return pickle.loads(pickle.dumps(value))


def _stop_bar_monitor():
    bars = sys.modules.get("tqdm.std")
    monitor = getattr(getattr(bars, "tqdm", None), "monitor", None)
    if monitor is None:
        return
    monitor.exit()
    bars.tqdm.monitor = None
    # A joined thread can outlive its join by a moment in the system's books, where a fork still meets it.
    task = "/proc/self/task/%d" % monitor.native_id
    deadline = time.monotonic() + 1
    while os.path.exists(task) and time.monotonic() < deadline:
        time.sleep(0.0005)



def _run_forked(targets, calls, common):
    """The outcomes of the calls, each run in a process of its own: (status, value, result calls handed back) of
    each, in call order."""
    _stop_bar_monitor()
    return _Run(targets, calls, common).run()


def _forker_count(calls):
    """How many forkers fork the calls' processes: none when every call can run at once (the caller forks them
    itself), else up to FORKERS, each taking one of the MAX_WORKERS processes."""
    if calls <= max(1, MAX_WORKERS):
        return 0
    return max(0, min(FORKERS, MAX_WORKERS // 4))


class _Run:
    """The calls of one pcall, run in processes of their own: at most MAX_WORKERS processes (the calls' and the
    forkers') at once, the calls given out in call order as processes end.  `outcomes` holds, per call, its
    outcome once its process has ended (its payload until it is rebuilt)."""

    def __init__(self, targets, calls, common):
        self.targets, self.calls, self.common = targets, calls, common
        self.caller = os.getpid()
        self.ending = termination.worker_ending_signal()  # the caller's own answer, read before pcall answers them
        self.end_with_caller = _end_with_caller_call()
        self.child_signal = None  # in forkers' mode, the caller's answer to its children's ends
        self.outcomes = [None] * len(calls)
        self.kept = []  # the calls whose payload waits to be rebuilt until no later call is forked here
        self.pending = collections.deque(range(len(calls)))  # the calls not given out yet, in call order
        self.running = []  # the _Call of each call given out whose process has not been reaped yet
        self.forkers = []  # the _Forker of each forker not reaped yet
        self.stopping = None  # in forkers' mode, a byte shared with the calls' processes: 1 once pcall ends them
        self.subreaper = None  # in forkers' mode, whether the caller took in orphans before pcall made it do so
        self.selector = selectors.DefaultSelector()
        self.answer = _Answer(self.selector)
        self.polled = time.monotonic()
        self.failure = None  # a forker's failure to fork a call, raised by `wait`

    def run(self):
        raised = None
        try:
            try:
                self.answer.take_over()
                self.answer.freeze()
                self.start_forkers(_forker_count(len(self.calls)))
                while self.pending or self.running:
                    self.give_out()
                    self.wait()
                    self.rebuild()
                    if self.answer.signals:
                        raise _Signalled()
                self.release_forkers()
                while self.forkers:
                    self.wait()
                    if self.answer.signals:
                        raise _Signalled()
            except BaseException as error:
                raised = error
                self.end()
        finally:
            self.selector.close()
            self.give_back_orphans()
            self.answer.give_back()
        self.answer.deliver()  # the recorded signals: their handlers raise their exceptions
        if isinstance(raised, _Signalled):  # a handler that raised nothing after all
            raise KeyboardInterrupt()
        if raised is not None:
            raise raised
        self.rebuild()
        return self.outcomes

    # ---- giving out the calls

    def alive(self):
        return len(self.running) + len(self.forkers)

    def give_out(self):
        """Give out the calls in call order, as long as processes are free: to the forkers that still fork, else
        forked here."""
        while self.pending and self.alive() < max(1, MAX_WORKERS):
            # The forker with the fewest forks to make: the forks are spread, so that they run in parallel.
            forker = min((forker for forker in self.forkers if forker.forks), default=None,
                         key=lambda forker: len(forker.unconfirmed))
            if forker is None:
                self.fork_call()
            else:
                self.give_to(forker)

    def give_again(self, index):
        """Put the call `index` back among those to give out, in call order: it goes before the calls not given out
        yet, and with the calls given back before it, in their order."""
        bisect.insort(self.pending, index)

    def fork_call(self):
        """Fork the process of the next call here.  From the fork to the books (the run's and the program's) nothing
        comes between: the signals are held."""
        _flush_streams()
        with termination.signals_held():
            index = self.pending[0]
            outcome, outcome_write = os.pipe()
            try:
                os.set_blocking(outcome, False)
                pid, record = self.fork_here(lambda record: (os.close(outcome),
                                                             self.call_process(index, outcome_write, record)))
            except BaseException:
                os.close(outcome)
                raise
            finally:
                os.close(outcome_write)
            self.pending.popleft()
            call = _Call(index, outcome, record)
            call.pid = pid
            self.running.append(call)
            self.selector.register(outcome, selectors.EVENT_READ, call)

    def fork_here(self, child):
        """Fork a process of this pcall here, with the signals held: in the child, `child(record)`, which never returns
        (`record`: the descriptor of its record of temporary files); in the caller, (its process id, its record), on
        the books of running workers."""
        record = termination.new_worker_record()
        try:
            self.answer.forking = True
            pid = os.fork()
        except BaseException:
            os.close(record)
            raise
        finally:
            self.answer.forking = False
        if pid == 0:
            child(record)
        termination.workers[pid] = record
        self.answer.pids.add(pid)
        return pid, record

    def give_to(self, forker):
        """Give the next call to `forker`, with the write end of its outcome pipe and its record; a forker that has
        ended forks nothing more, and the call stays to give out.  From the handing over to the books nothing comes
        between: the signals are held."""
        with termination.signals_held():
            index = self.pending[0]
            outcome, outcome_write = os.pipe()
            record = None
            try:
                os.set_blocking(outcome, False)
                record = termination.new_worker_record()
                # A packet socket whose reader has gone raises EPIPE, with no SIGPIPE.
                socket.send_fds(forker.socket, [_TASK.pack(index)], [outcome_write, record])
            except BaseException as error:
                os.close(outcome)
                if record is not None:
                    os.close(record)
                if not isinstance(error, OSError) or forker.socket is None:
                    raise
                self.hear_all(forker)  # it has ended: the call goes elsewhere
                return
            finally:
                os.close(outcome_write)
            self.pending.popleft()
            call = _Call(index, outcome, record, forker)
            forker.calls[index] = forker.unconfirmed[index] = call
            self.running.append(call)
            self.selector.register(outcome, selectors.EVENT_READ, call)

    def on_books(self, call, pid):
        """The process of `call` is `pid`: on the books of running workers (so that an ending ends it), with its
        record."""
        with termination.signals_held():
            call.pid = pid
            termination.workers[pid] = call.record
            self.answer.pids.add(pid)
        if call.forker is not None:
            call.forker.unconfirmed.pop(call.index, None)

    # ---- waiting for what comes

    def wait(self):
        """Wait for what comes (outcomes, forkers' word, a signal) and take it in; reap the processes that have
        ended."""
        # A call's process whose outcome is in, and a forker whose socket has closed, end now: looked for often.
        finishing = (any(call.reaped_here() and call.finished() for call in self.running) or
                     any(forker.silent for forker in self.forkers))
        for key, _ in self.selector.select(_END_POLL if finishing else _RUN_POLL):
            if isinstance(key.data, _Call):
                self.take_in(key.data)
            elif isinstance(key.data, _Forker):
                self.hear(key.data)
        polling = time.monotonic() - self.polled >= _RUN_POLL
        if polling:
            self.polled = time.monotonic()
        for call in list(self.running):
            if call.reaped_here() and (polling or call.finished()) and _has_ended(call.pid):
                self.reaped(call, _reap(call.pid))
        for forker in [forker for forker in self.forkers if not forker.forks and _has_ended(forker.pid)]:
            self.forker_ended(forker)
        if self.failure is not None:
            raise self.failure

    def take_in(self, call):
        """Read what has come of the outcome of `call`; at its end, settle a call whose process never came."""
        if not call.read():
            return
        if call.pid is None and call.header() is not None:
            self.on_books(call, call.header())
        if call.closed:
            self.unwatch(call)
            self.settle(call)

    def hear(self, forker):
        """Take in what `forker` says: the process it forked for a call (or that it could not fork it), or that the
        process of a call has ended, and how; or that it has ended itself.  Returns whether it said anything."""
        try:
            message = forker.socket.recv(_WORD.size, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return False
        except OSError:
            message = b""
        if not message:
            self.selector.unregister(forker.socket)
            forker.close()
            self.forker_silent(forker)
            return True
        kind, index, value = _WORD.unpack(message)
        call = forker.calls.get(index)
        if call is None:
            return True
        if kind == _ENDED:
            self.ended_at_forker(call, value)
        elif value > 0:
            if call.pid is None:  # else its process told of itself first
                self.on_books(call, value)
        else:
            self.never_started(call)
            if self.failure is None:  # the first, raised once the forkers' word is all in (`wait`)
                self.failure = OSError(-value, "a forker of pcall could not fork a call: %s" % os.strerror(-value))
        return True

    def hear_all(self, forker):
        """`forker` has ended, or is ending: take in all it said before, then let it be silent."""
        while forker.socket is not None and self.hear(forker):
            pass
        if forker.socket is not None:  # its socket shared with a process that holds it still
            self.selector.unregister(forker.socket)
            forker.close()
        self.forker_silent(forker)

    def forker_silent(self, forker):
        """`forker` has ended, or is ending: it forks nothing more, and the calls it was given that it never forked
        are given out again."""
        forker.forks, forker.silent = False, True
        for call in list(forker.unconfirmed.values()):
            if call.closed:
                self.settle(call)
            else:  # a pipe that the forker alone held has closed with it: known now, the call goes out in its turn
                self.take_in(call)

    def forker_ended(self, forker):
        """The process of `forker` has ended: what it said before it ended is taken in, and it is reaped.  The
        processes it forked whose end it did not tell are the caller's children from now on (it takes in the orphans
        of its descendants while it has forkers), and reaped here."""
        self.hear_all(forker)
        self.forkers.remove(forker)
        _reap(forker.pid)
        for call in forker.calls.values():
            call.forker = None
        forker.calls.clear()

    def settle(self, call):
        """A call whose pipe has closed before its process told of itself: when the forker it was given to has ended
        too, no process was forked for it (a process forked for it tells of itself first, and its forker says
        which it forked before anything else), and it is given out again; else the forker's word is awaited."""
        if call.pid is None and call.closed and (call.forker is None or call.forker.silent):
            self.never_started(call)

    def never_started(self, call):
        """`call` was given out and its process never began it (its forker ended first): it is given out again."""
        self.unwatch(call)
        os.close(call.record)
        self.forget(call)
        self.give_again(call.index)

    def ended_at_forker(self, call, status):
        """The forker of `call` reaped its process, which had ended with the wait status `status`."""
        with termination.signals_held():
            record = termination.workers.pop(call.pid, None)
            if record is not None:
                termination.discard_record(record)
        self.reaped(call, status)

    def reaped(self, call, status):
        """The process of `call` has ended with the wait status `status` and is reaped: its outcome, whole, or
        none."""
        if call.outcome_read is not None:
            call.read()  # what it wrote before it ended, which the pipe may still hold
            self.unwatch(call)
        payload = call.payload()
        call.body = None
        self.forget(call)
        if payload is None:
            self.outcomes[call.index] = _no_outcome(status)
        elif self.forks_no_later_call():
            self.outcomes[call.index] = _outcome(payload)
        else:
            self.outcomes[call.index] = payload
            self.kept.append(call.index)

    def forget(self, call):
        self.running.remove(call)
        if call.forker is not None:
            call.forker.calls.pop(call.index, None)
            call.forker.unconfirmed.pop(call.index, None)

    def unwatch(self, call):
        if call.outcome_read is not None:
            self.selector.unregister(call.outcome_read)
            call.close_outcome()

    # ---- results

    def forks_no_later_call(self):
        """Whether no call is left that the caller would fork itself: what rebuilding a result does in the caller then
        reaches no call (the forkers' copy of the caller is the one from which later calls start)."""
        return not self.pending or any(forker.forks for forker in self.forkers)

    def rebuild(self):
        """Rebuild the results kept, once no later call is forked here."""
        if self.kept and self.forks_no_later_call():
            kept, self.kept = self.kept, []
            for index in kept:
                self.outcomes[index] = _outcome(self.outcomes[index])

    # ---- forkers

    def start_forkers(self, count):
        if not count or not self.take_in_orphans():
            return
        _in_huge_pages()
        self.child_signal = _child_signal_answer()
        self.stopping = mmap.mmap(-1, 1)  # anonymous and shared: what the caller writes, the calls' processes see
        for _ in range(count):
            self.start_forker()

    def take_in_orphans(self):
        """Make the caller take in the orphans of its descendants (the processes of a forker that ends before them
        become its children): whether it does."""
        try:
            self.subreaper = _subreaper()
            if not self.subreaper:
                _set_subreaper(True)
        except OSError:
            self.subreaper = None
            return False
        return True

    def give_back_orphans(self):
        """The caller takes in orphans as it did before pcall."""
        subreaper, self.subreaper = self.subreaper, None
        if subreaper is False:
            _set_subreaper(False)

    def start_forker(self):
        """Fork a forker.  From the making of its socket to the books nothing comes between: the signals are held."""
        _flush_streams()
        with termination.signals_held():
            mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                pid, _ = self.fork_here(lambda record: self.as_forker(mine, theirs, record))
            except BaseException:
                mine.close()
                raise
            finally:
                theirs.close()
            forker = _Forker(pid, mine)
            self.forkers.append(forker)
            self.selector.register(mine, selectors.EVENT_READ, forker)

    def as_forker(self, mine, tasks, record):
        """The forker's life: it runs no call, so its state stays the caller's as pcall began.  It forks each call's
        process as its own child as the call comes on `tasks`, says which process it forked, and reaps it, saying how
        it ended, until the caller has no call left for it and its calls have ended.  The ending signals stay held
        in it (the caller kills it: it has nothing to clean up), and it dies with its caller."""
        try:
            mine.close()
            for forker in self.forkers:  # the caller's ends of the forkers before it
                forker.close()
            os.close(record)
            self.selector.close()
            termination.leave_books()
            self.answer.in_worker()  # the calls' processes start with the caller's handlers
            self.end_with_caller(None, None)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)  # it learns how each of its calls' processes ended, and when
            _set_subreaper(True)  # the orphans of its calls' processes are its own to reap
            if os.getppid() == self.caller:
                _ForkerProcess(self, tasks).serve()
        finally:
            os._exit(0)

    def release_forkers(self):
        """Every call has ended: the forkers end, and the orphans of their calls' processes that they hold go where
        they would have gone without pcall."""
        self.give_back_orphans()
        for forker in self.forkers:
            forker.release()

    def end_forkers(self):
        """End the forkers at once, so that no call's process is forked after this, and take in what they said of
        the processes they forked; those processes are the caller's children from now on."""
        if self.stopping is not None:
            self.stopping[0] = 1  # a call's process not known yet ends before its call starts
        termination.end_at_once([forker.pid for forker in self.forkers])
        for forker in list(self.forkers):
            self.forker_ended(forker)

    # ---- ending

    def end(self):
        """End every process of the calls (the caller was interrupted, or failed): the forkers at once, then each
        call's process asked to end with `ending` (SIGTERM, or SIGINT where the caller keeps SIGTERM ignored),
        which a worker turns into an exception so that its clean-up runs (temporary files removed), and waited
        for, up to WORKER_GRACE seconds; those still running then, or that answer neither signal, or all once a
        further signal comes, are killed, and the temporary files they recorded removed.  Every one is reaped.
        Where pcall answers the signals (`_Answer`) no signal cuts this short; in the program a further one ends
        the program at once, workers included."""
        seen = len(self.answer.signals)
        try:
            self.end_forkers()
            # A call given to a forker whose process has not told of itself yet: a process forked for it tells of
            # itself first (then ends, seeing the ending, or is ended as the others), else its pipe closes unread.
            telling = [call for call in self.running if call.pid is None]
            left = self.told_to_end([call for call in self.running if call.pid is not None])
            deadline = time.monotonic() + (WORKER_GRACE if self.ending is not None else 0)
            while (left or telling) and time.monotonic() <= deadline and not self.answer.further(seen):
                for call in telling:
                    self.take_in(call)  # a pipe closed unread: never started, given out again
                left += self.told_to_end([call for call in telling if call.pid is not None])
                telling = [call for call in telling if call.pid is None and call in self.running]
                left = [pid for pid in left if not _reaped(pid)]
                if left or telling:
                    time.sleep(0.005)
        finally:  # those left on the books (all, where the ending itself failed)
            termination.end_at_once([forker.pid for forker in self.forkers] +
                                    [call.pid for call in self.running if call.pid is not None])
            for call in self.running:
                if call.pid is None:
                    self.unwatch(call)
                    os.close(call.record)
            self.pending.clear()

    def told_to_end(self, calls):
        """Ask the processes of `calls` that are on the books to end (with `ending`; those that forkers forked were
        asked as their forkers ended), no longer reading what they write (a worker writing its outcome waits for no
        reader); returns their process ids."""
        pids = [call.pid for call in calls if call.pid in termination.workers]
        with termination.signals_held():
            for call in calls if self.ending is not None else ():
                if call.pid in pids and not call.ends_with_forker:
                    _signal(call.pid, self.ending)
            for call in calls:
                self.unwatch(call)
        return pids

    # ---- a call's process

    def call_process(self, index, outcome_write, record, forker=None):
        """The life of the process forked for the call `index` (here, or by a forker: `forker`, its process in the
        forker): it says which process it is, runs the call, sends its outcome on `outcome_write`, and ends; it
        never leaves this function."""
        code = 1
        owner = os.getpid()
        try:
            _write_all(outcome_write, _PID.pack(owner))
            if self.stopping is not None and self.stopping[0]:  # pcall is ending its calls: this one never starts
                os._exit(0)
            parent = self.caller if forker is None else forker.pid
            if forker is not None:
                forker.leave()
                _answer_child_signal(*self.child_signal)  # as the caller answers it, not as its forker does
            else:
                self.leave_caller()
            self.answer.in_worker()
            termination.as_worker(record)
            # It ends with its parent, the caller or a forker (which ends with the caller), as pcall would end it,
            # however that parent ends: asked to end, then killed after the grace.
            self.end_with_caller(self.ending, WORKER_GRACE)
            if os.getppid() != parent:  # the parent died before the process asked to be ended with it
                termination.end_by_termination()
            # The objects it shares with its caller stay shared: a collection of the process's never touches them.
            gc.freeze()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, termination.ENDING_SIGNALS)
            payload = _run_call(self.targets[index], lambda: self.arguments(index), owner)
            _write_all(outcome_write, _SIZE.pack(len(payload)) + payload)
            code = 0
        finally:  # whatever was raised: a termination ends the process by its signal, all else by the code
            try:  # a process that a signal ends waits on no reader of its output
                if termination.requested() or termination.interrupted():
                    termination.flush_at_once()
                else:
                    _flush_streams()
            except BaseException:
                pass
            if termination.requested():
                termination.end_by_termination()
            os._exit(code)

    def leave_caller(self):
        """In a call's process forked here: the caller's ends of pcall's channels are not its own."""
        for call in self.running:  # the other calls' channels
            call.close_outcome()
        for forker in self.forkers:
            forker.close()
        self.selector.close()

    def arguments(self, index):
        """(positional arguments, keyword arguments) of the call `index`: those the caller gave."""
        args, kwargs = self.calls[index]
        return args, _merged(self.common, kwargs)


class _ForkerProcess:
    """A forker, in its own process: the calls come on `tasks`, each with the write end of its outcome pipe and its
    record; it forks each call's process, says which process it forked (or that the fork failed), and once that
    process has ended, reaps it and says how it ended.  It reaps the orphans of its calls' processes too (it takes
    them in)."""

    def __init__(self, run, tasks):
        self.run, self.tasks = run, tasks
        self.pid = os.getpid()
        self.forked = {}  # process id -> (the index of its call, its process descriptor or None), until reaped
        self.selector = selectors.DefaultSelector()
        self.selector.register(tasks, selectors.EVENT_READ)
        self.released = False

    def serve(self):
        while not (self.released and not self.forked):
            for key, _ in self.selector.select(_RUN_POLL):  # the orphans it took in have no process descriptor
                if key.fileobj is self.tasks:
                    self.take_task()
            if not self.reap():
                return

    def take_task(self):
        message, descriptors, _, _ = socket.recv_fds(self.tasks, _TASK.size, 2, socket.MSG_CMSG_CLOEXEC)
        if not message:
            self.released = True
            self.selector.unregister(self.tasks)
            return
        index = _TASK.unpack(message)[0]
        outcome_write, record = descriptors
        try:
            pid = self.fork(index, outcome_write, record)
        except OSError as error:
            pid = -(error.errno or errno.EIO)
        finally:
            os.close(outcome_write)
            os.close(record)
        self.tell(_FORKED, index, pid)

    def fork(self, index, outcome_write, record):
        pid = os.fork()
        if pid == 0:
            self.run.call_process(index, outcome_write, record, self)
        try:
            descriptor = os.pidfd_open(pid)
        except (AttributeError, OSError):  # no process descriptors here: its end is found at the next look
            descriptor = None
        self.forked[pid] = (index, descriptor)
        if descriptor is not None:
            self.selector.register(descriptor, selectors.EVENT_READ)
        return pid

    def reap(self):
        """Reap what has ended, saying how each call's process ended; False once the caller is gone."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return True
            if pid == 0:
                return True
            index, descriptor = self.forked.pop(pid, (None, None))
            if descriptor is not None:
                self.selector.unregister(descriptor)
                os.close(descriptor)
            if index is not None and not self.tell(_ENDED, index, status):
                return False

    def tell(self, kind, index, value):
        try:
            self.tasks.send(_WORD.pack(kind, index, value))
        except OSError:  # the caller is gone, or ending its forkers
            return False
        return True

    def leave(self):
        """In a call's process it forked: the forker's channels are not the call's."""
        self.tasks.close()
        for _, descriptor in self.forked.values():
            if descriptor is not None:
                os.close(descriptor)
        self.selector.close()


class _Call:
    """A call given out, as the caller sees it: its index, the read end of the pipe on which its process writes
    its process id, then the size of its outcome and the outcome (pickled), that process's record of temporary
    files (on the books once its process id is known), the forker it was given to (None: forked by the caller, or
    its forker has ended: the caller reaps its process)."""

    def __init__(self, index, outcome_read, record, forker=None):
        self.index = index
        self.outcome_read = outcome_read
        self.record = record
        self.forker = forker
        # Its process, if a forker forked it, ends with that forker, by the ending signal (pcall's ending kills the
        # forkers): a further signal from the caller would cut its clean-up short.
        self.ends_with_forker = forker is not None
        self.pid = None
        self.head = bytearray()  # the process id and the outcome's size, as they come
        self.body = None  # a buffer of the outcome's size, once that has come, filled as the outcome comes
        self.filled = 0
        self.closed = False  # its process, and whatever it forked, closed the pipe

    def read(self):
        """Read all that the pipe holds now; returns whether anything came.  What is read is kept before a signal
        can act (the signals are held from the read to the keeping): the exception of a signal between the two
        lost the process id that a call's process sends first, which may be all that tells of it."""
        came = False
        while self.outcome_read is not None and not self.closed:
            try:
                with termination.signals_held():
                    data = self.read_once()
            except BlockingIOError:
                return came
            came = True
            if not data:
                self.closed = True
        return came

    def read_once(self):
        if self.body is None:
            data = os.read(self.outcome_read, _HEAD_SIZE - len(self.head))
            self.head += data
            if len(self.head) == _HEAD_SIZE:
                self.body = bytearray(_SIZE.unpack_from(self.head, _PID.size)[0])
            return data
        if self.filled < len(self.body):
            data = os.readv(self.outcome_read, [memoryview(self.body)[self.filled:]])
            self.filled += data
            return data
        return os.read(self.outcome_read, 1 << 16)  # nothing more is written: its end, or dropped

    def header(self):
        """The process id its process wrote first; None until it has."""
        return _PID.unpack_from(self.head)[0] if len(self.head) >= _PID.size else None

    def payload(self):
        """The outcome, pickled, once it has come whole; else None."""
        return self.body if self.body is not None and self.filled == len(self.body) else None

    def finished(self):
        """Whether its process is known, and has closed the pipe or sent its outcome whole: it ends now."""
        return self.pid is not None and (self.closed or self.payload() is not None)

    def reaped_here(self):
        """Whether the caller reaps its process (not its forker), once known."""
        return self.pid is not None and self.forker is None

    # A descriptor is forgotten before it is closed: one that an interruption leaves open is never closed twice
    # (another file may have its number by then).
    def close_outcome(self):
        outcome_read, self.outcome_read = self.outcome_read, None
        if outcome_read is not None:
            os.close(outcome_read)


class _Forker:
    """A forker as the caller sees it: the process, its socket (calls go out on it, each with its pipe and record;
    word of the processes forked for them comes back), the calls given to it whose process has not ended, those of
    them whose process it has not named yet, whether it is still given calls (`forks`), and whether it has ended or
    is ending (`silent`: its socket has closed)."""

    def __init__(self, pid, socket_):
        self.pid = pid
        self.socket = socket_
        self.calls = {}  # index -> _Call
        self.unconfirmed = {}  # index -> _Call
        self.forks = True
        self.silent = False

    def release(self):
        """Give it no further call: it ends once it has read the calls it was given and they have ended."""
        if self.forks:
            self.forks = False
            if self.socket is not None:
                self.socket.shutdown(socket.SHUT_WR)

    def close(self):
        socket_, self.socket = self.socket, None
        if socket_ is not None:
            socket_.close()


_TASK = struct.Struct("<I")  # the index of a call, caller to forker
_WORD = struct.Struct("<BIi")  # forker to caller: what (_FORKED, _ENDED), the index of a call, and a number:
_FORKED, _ENDED = 0, 1  # its process (-errno: not forked); the wait status of its process, reaped
_PID = struct.Struct("<i")  # what a call's process writes first, before its call starts
_SIZE = struct.Struct("<Q")  # the size of its outcome, which follows
_HEAD_SIZE = _PID.size + _SIZE.size
_END_POLL = 0.005  # seconds between looks for the end of a call's process whose outcome is in
_RUN_POLL = 0.05  # seconds between looks for the end of the others (a process a call forked may hold the pipe)
# What was frozen when this module was imported: the interpreter's own (3.12 keeps its immortal static tuples
# there), which pcall's thawing takes along.  What pcall finds frozen beyond it, the caller froze.
_FROZEN_BY_INTERPRETER = gc.get_freeze_count()


def _leave_unless(owner, ending):
    """In a process that a call forked and that has left the call (it returned or raised from it): end at once,
    writing nothing (no outcome, none of the output it inherited unwritten), with the status `ending` (an exit code,
    or the signal whose exception it left by, as the interpreter ends by it); in the call's own process (`owner`),
    nothing."""
    if os.getpid() == owner:
        return
    if isinstance(ending, signal.Signals):
        signal.signal(ending, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {ending})
        os.kill(os.getpid(), ending)
        ending = 128 + ending  # reached only where the signal is held up elsewhere
    os._exit(ending)


def _exit_status(error):
    """How a process that `error` ends ends, as the interpreter gives it: by SIGINT for KeyboardInterrupt, with the
    code of a SystemExit, else with 1."""
    if isinstance(error, KeyboardInterrupt):
        return signal.SIGINT
    if not isinstance(error, SystemExit):
        return 1
    if error.code is None:
        return 0
    return error.code if isinstance(error.code, int) else 1


_PR_SET_CHILD_SUBREAPER, _PR_GET_CHILD_SUBREAPER = 36, 37
_MADV_COLLAPSE = 25  # madvise advice: back the whole huge pages inside a range by huge pages now (Linux 6.1)
_HUGE_PAGE = 2 << 20
_PAGE = mmap.PAGESIZE
# The pages of a range that are in memory, as the system tells them (PAGEMAP_SCAN, an ioctl of /proc/self/pagemap,
# Linux 6.7): the argument (struct pm_scan_arg: its size, flags, start, end, where the walk ended, the vector of
# regions and its length, the most pages, and the categories asked: inverted, all of, any of, told) and each region
# of the vector (start, end, categories).
_PAGEMAP_SCAN = 0xC0606610
_SCAN = struct.Struct("<12Q")
_PAGE_IS_PRESENT = 1 << 3
_REGIONS = 256
# The top byte of a page's entry in /proc/self/pagemap of a page that this process alone maps (bit 56), which it
# wrote: not the system's zero page, which a page read and never written maps, nor one it shares with a process
# forked from it.
_OWN_PAGE_TOP = bytes(range(1, 256, 2))


def _in_huge_pages():
    """Back by huge pages the 2 MiB ranges of the process's anonymous memory whose every page it holds already,
    written, and alone (Linux 6.7 and later: elsewhere the system cannot tell those ranges cheaply, and nothing
    changes): a fork then copies a page-table entry for every 2 MiB of such a range, where it copied one for every
    4 KiB, and the process forked tears down as few as it ends.  The memory the caller holds stays what it was: a
    range that holds a page not written (a table of zeros written here and there, memory its threads or the C
    library gave back, the sparse pages of a large mapping) would be filled by a whole huge page, and one that holds
    a page shared with another process (a child forked before) copied; both are left as they are.  A process forked
    from the caller that writes into a huge page copies 4 KiB of it, as before."""
    try:
        _, madvise = _c_call("madvise", lambda ctypes: [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int])
        with open("/proc/self/maps") as maps:
            ranges = [line.split() for line in maps]
        with open("/proc/self/pagemap", "rb", buffering=0) as pagemap:
            for fields in ranges:
                # Anonymous, private and writable: the interpreter's and the C library's heaps, not files or stacks.
                if fields[1] == "rw-p" and (len(fields) == 5 or fields[5] == "[heap]"):
                    low, high = (int(bound, 16) for bound in fields[0].split("-"))
                    for start in _held_whole(low, high, pagemap.fileno()):
                        madvise(start, _HUGE_PAGE, _MADV_COLLAPSE)  # what it cannot back stays as it is
    except OSError:  # no madvise, no such files here, or no such ioctl: nothing is backed
        pass


def _held_whole(low, high, pagemap):
    """The starts of the 2 MiB ranges within [low, high) whose every page the process holds, written and alone: the
    system tells first the runs of pages in memory (at a cost that grows with the memory held, not with the size of
    the mapping, which may be a reservation of terabytes), then, for each range that such a run covers, what each of
    its pages is."""
    import ctypes
    import fcntl

    regions = (ctypes.c_uint64 * (3 * _REGIONS))()
    runs, start = [], low
    while start < high:
        asked = bytearray(_SCAN.pack(_SCAN.size, 0, start, high, 0, ctypes.addressof(regions), _REGIONS, 0, 0,
                                     _PAGE_IS_PRESENT, 0, _PAGE_IS_PRESENT))
        runs += [(regions[3 * region], regions[3 * region + 1])
                 for region in range(fcntl.ioctl(pagemap, _PAGEMAP_SCAN, asked, True))]
        walked = _SCAN.unpack_from(asked)[4]
        if walked <= start:
            break
        start = walked
    found = []
    for first, last in runs:
        for range_start in range(-(-first // _HUGE_PAGE) * _HUGE_PAGE, last - _HUGE_PAGE + 1, _HUGE_PAGE):
            entries = os.pread(pagemap, _HUGE_PAGE // _PAGE * 8, range_start // _PAGE * 8)
            if not entries[7::8].translate(None, _OWN_PAGE_TOP):
                found.append(range_start)
    return found


def _subreaper():
    """Whether this process takes in the orphans of its descendants; OSError where the system cannot say."""
    ctypes, prctl = _prctl_call()
    taken = ctypes.c_int()
    if prctl(_PR_GET_CHILD_SUBREAPER, ctypes.addressof(taken), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "no child subreaper here")
    return bool(taken.value)


def _set_subreaper(on):
    ctypes, prctl = _prctl_call()
    if prctl(_PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "no child subreaper here")


class _Signalled(BaseException):
    """Ctrl-C or SIGTERM arrived while pcall answers them (`_Answer`): it ends its workers, then the signal is
    delivered to the caller's handler."""


class _Answer:
    """pcall's answer to Ctrl-C and SIGTERM while its workers run, in a caller whose handler of the signal only
    raises its exception (`termination.raises_only`: a plain script, with the interpreter's own Ctrl-C handler; a
    worker), or that leaves the signal its default action (a plain script's SIGTERM), which would end the caller at
    once and leave the workers to end as orphans, those that cannot run their clean-up never.  Raised in the middle
    of pcall's own ending of its workers, the exception of a further signal would leave them running and on the
    books, whatever line it lands on; so while this pcall has a worker on the books, the signal is recorded instead,
    and pcall's wait woken (`wake_end`): pcall then ends its workers (kills them, for a signal that comes once it
    has begun), reaps every one, puts the caller's handlers back and delivers the recorded signals to them, which
    raise their exceptions (a default action ends the caller by the signal then, as it would have at once).  The
    handler replaced is the caller's own, for as long as pcall runs in the main thread (the only one that may change
    handlers), and put back before pcall returns or raises; a signal while no worker of it runs goes to the handler
    replaced at once, and puts it back first.  A worker starts with the caller's handlers."""

    def __init__(self, selector):
        self.selector = selector
        self.replaced = {}  # signal number -> the caller's handler
        self.signals = []  # the signals recorded, in the order they came
        self.pids = set()  # this pcall's workers; those still on the books (termination.workers) run
        self.forking = False  # a worker is being forked: not on the books yet
        self.wake_end = self.wake_write_end = None
        self.frozen = None  # the count of objects frozen once pcall froze the caller's for the calls: thawed as the
        # handlers go back

    def freeze(self):
        """Freeze the caller's objects for the collector while the calls run (so that no process's collection walks
        them, which would write into every page of them), unless the caller froze some itself."""
        if gc.get_freeze_count() <= _FROZEN_BY_INTERPRETER:
            self.frozen = sys.maxsize  # first: a signal that pcall answers from now on thaws them
            gc.freeze()
            self.frozen = gc.get_freeze_count()

    def take_over(self):
        if threading.current_thread() is not threading.main_thread():
            return
        handlers = {signum: signal.getsignal(signum) for signum in sorted(termination.ENDING_SIGNALS)}
        handlers = {signum: handler for signum, handler in handlers.items()
                    if termination.raises_only(handler) or handler is signal.SIG_DFL}
        if not handlers:
            return
        self.wake_end, self.wake_write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.selector.register(self.wake_end, selectors.EVENT_READ)
        for signum, handler in handlers.items():
            self.replaced[signum] = handler  # first: a signal now finds it to go back to
            signal.signal(signum, self.answer)

    def answer(self, signum, frame):
        if not (self.forking or any(pid in termination.workers for pid in self.pids)):
            handler = self.replaced.get(signum)
            self.give_back()
            return _delivered(signum, handler, frame)
        self.signals.append(signum)
        if self.wake_write_end is not None:
            try:
                os.write(self.wake_write_end, b"\0")
            except OSError:  # woken already
                pass
        return None

    def further(self, seen):
        """Whether a signal came beyond the first `seen`."""
        return len(self.signals) > seen

    def give_back(self):
        """Thaw what pcall froze, unless the caller has frozen more meanwhile (what it freezes stays frozen: the two
        cannot be told apart; objects frozen only leave the frozen ones as they are freed), then put the caller's
        handlers back (where they are still pcall's): a signal that comes meanwhile, answered here, thaws them before
        its handler raises."""
        if self.frozen is not None:  # cleared once thawed: a signal answered meanwhile thaws them first
            if gc.get_freeze_count() <= self.frozen:
                gc.unfreeze()
            self.frozen = None
        for signum, handler in list(self.replaced.items()):
            if signal.getsignal(signum) == self.answer:
                signal.signal(signum, handler)
        watched = self.selector.get_map()  # None once the selector is closed
        if watched is not None and self.wake_end in watched:  # not watched once closed: another file may take it
            self.selector.unregister(self.wake_end)
        self.close_wake()

    def in_worker(self):
        """In a worker just forked, with the signals held: the caller's handlers, and none of pcall's pipe."""
        for signum, handler in self.replaced.items():
            signal.signal(signum, handler)
        self.close_wake()  # a process forked from this one has none of it either

    def close_wake(self):
        ends, (self.wake_end, self.wake_write_end) = (self.wake_end, self.wake_write_end), (None, None)
        for end in ends:
            if end is not None:
                os.close(end)

    def deliver(self):
        """Deliver the recorded signals to the caller's handlers, each kind once, in the order they came: the
        exception of the first is raised."""
        raised = None
        for signum in dict.fromkeys(self.signals):
            try:
                _delivered(signum, self.replaced[signum], None)
            except BaseException as error:
                raised = raised or error
        self.signals.clear()
        if raised is not None:
            raise raised



def _delivered(signum, handler, frame):
    """The signal `signum` delivered to the caller's `handler` for it, which pcall had replaced and has put back: a
    function is called; the default action is taken (the signal is raised again)."""
    if handler is signal.SIG_DFL:
        signal.raise_signal(signum)
    elif callable(handler):
        return handler(signum, frame)
    return None


def _signal(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def _has_ended(pid):
    """Whether the worker `pid` has ended (not reaped yet)."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def _reaped(pid):
    """Whether the worker `pid` has ended; it is reaped then (`_reap`)."""
    if not _has_ended(pid):
        return False
    _reap(pid)
    return True


def _reap(pid):
    """Reap the worker `pid`, which has ended, and return its wait status (None when it was reaped already).  A
    temporary file that it recorded and left behind is removed.  A worker stays on the books of running workers
    until then, its result in or not, so that an interruption before it has ended still ends it; leaving the books
    and being reaped happen together, with the signals held: a process id on the books is never another
    process's, and a worker off them is never left unreaped."""
    with termination.signals_held():
        record = termination.workers.pop(pid, None)
        try:
            return os.waitpid(pid, 0)[1]  # it has ended: at once
        except ChildProcessError:
            return None
        finally:
            if record is not None:
                termination.discard_record(record)


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


_PR_SET_PDEATHSIG = 1  # prctl option: the signal the process receives when the thread that forked it ends
_c_calls = {}  # name -> (ctypes, the C library's function of that name) once looked up; False: none here


def _c_call(name, argument_types):
    """(ctypes, the C library's function `name`, which takes `argument_types(ctypes)` and returns an int), looked
    up once (in the caller, so that the processes forked from it find it); OSError where the system has none."""
    found = _c_calls.get(name)
    if found is None:
        try:
            import ctypes

            call = getattr(ctypes.CDLL(None, use_errno=True), name)
            call.argtypes = argument_types(ctypes)
            call.restype = ctypes.c_int
            found = (ctypes, call)
        except (OSError, AttributeError, ImportError):
            found = False
        _c_calls[name] = found
    if not found:
        raise OSError(errno.ENOSYS, "no %s here" % name)
    return found


def _prctl_call():
    return _c_call("prctl", lambda ctypes: [ctypes.c_int] + [ctypes.c_ulong] * 4)


def _sigaction_call():
    return _c_call("sigaction", lambda ctypes: [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p])


def _end_with_caller_call():
    """A function `(signum, grace)` that asks the system to end the calling process when the thread that forked it
    ends, however its process ends (killed outright included): sent the signal `signum` (the one its caller ends
    workers with; None: killed at once), and killed `grace` seconds later, whatever it is doing then (its ending
    signals held or ignored, a lock it waits on for ever), or only sent the signal where the system's notice of that
    end is another's signal already; one that does nothing where the C library offers no way.  Looked up in the
    caller, once, so that workers start quickly."""
    try:
        _prctl_call()
    except OSError:
        return _no_request
    try:
        from quarl.cli import _exitsignals
    except ImportError:
        _exitsignals = None

    def ask(signum, grace):
        if signum is not None and _exitsignals is not None:
            try:
                return _exitsignals.end_with_parent(int(signum), grace)
            except OSError:  # the system's notice is another's signal already, or no timer here: the signal alone
                pass
        _prctl_call()[1](_PR_SET_PDEATHSIG, int(signum or signal.SIGKILL), 0, 0, 0)

    return ask


def _no_request(signum, grace):
    pass


# SIGCHLD: a forker answers it with its default action, since it learns how each of its calls' processes ended by
# reaping them (where SIGCHLD is ignored the system reaps them as they end, their wait status lost; a handler may reap
# them first), and a call's process it forks answers it as the caller does: as Python has it (its handler, or
# "ignored"), and as the C library has it (a C library's handler, which Python does not know of, included).

def _child_signal_answer():
    """(the caller's SIGCHLD handler as Python has it, its disposition as the C library has it: the bytes of a
    `struct sigaction`, or None where it cannot be read)."""
    try:
        ctypes, sigaction = _sigaction_call()
    except OSError:
        return signal.getsignal(signal.SIGCHLD), None
    action = ctypes.create_string_buffer(_SIGACTION_ROOM)
    return signal.getsignal(signal.SIGCHLD), action.raw if sigaction(signal.SIGCHLD, None, action) == 0 else None


_SIGACTION_ROOM = 512  # bytes: more than a `struct sigaction` takes on any C library


def _answer_child_signal(handler, action):
    """In a call's process just forked by a forker: SIGCHLD is answered as the caller answers it (`handler`, `action`:
    `_child_signal_answer`)."""
    if handler is not None:
        signal.signal(signal.SIGCHLD, handler)
    if action is not None:
        _sigaction_call()[1](signal.SIGCHLD, action, None)


def _run_call(target, arguments, owner):
    """Run one call in its process (`owner`), with the (positional, keyword) arguments that `arguments()` gives,
    and return the pickled outcome: (status, value, traceback text, result calls handed back).  A termination of
    the process is no outcome of the call: it ends the process.  An interruption whose exception the call lost on
    the way is its outcome.  A process that the call forked and that leaves the call ends there."""
    marks = _result_call_marks()
    try:
        args, kwargs = arguments()
        result = target(*args, **kwargs)
        _leave_unless(owner, 0)
        termination.raise_if_requested()
    except termination.Terminated:
        _leave_unless(owner, signal.SIGTERM)
        raise
    except BaseException as error:  # everything else a call raises goes back to the caller
        _leave_unless(owner, _exit_status(error))
        text = "".join(traceback.format_exception(error))
        return _pickled((_RAISED, error, text), _handed_back(marks), "exception %r" % (error,), target)
    return _pickled((_OK, result, None), _handed_back(marks), "result", target)


def _pickled(outcome, handed, what, target):
    """The payload of `outcome` and of the result calls `handed` back.  Pickled in one go, a result call that the
    call raised is the one handed back (it is recorded once); a signal pickles whatever its arguments are."""
    try:
        payload = pickle.dumps(outcome + (handed,))
        pickle.loads(payload)  # an exception class that cannot be rebuilt fails here, not in the caller
        return payload
    except Exception as error:
        failure = WorkerError("the %s of %s could not be pickled: %s" % (what, _name(target), error))
        return pickle.dumps((_RAISED, failure, outcome[2], handed))


def _flush_streams():
    """Flush standard output and standard error, so that no process forked now inherits what they hold unwritten; a
    stream that cannot be written is left as it is (a signal meanwhile is raised)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass


def _outcome(payload):
    """(status, value, result calls handed back) of a call, rebuilt from what its process sent (its payload); a
    payload that cannot be rebuilt here gives its error as the call's."""
    try:
        status, value, text, handed = pickle.loads(payload)
    except Exception as error:
        return _RAISED, error, []
    if text is not None:
        value.__cause__ = RemoteTraceback(text)
    return status, value, handed


# ---- result calls of the test engine, handed back -----------------------------------------------------------
# A call may make a result call (`section.failed(...)`, `step.failed(...)`) on a section or step of its caller's
# that runs: in a worker it is recorded on the worker's copy, and the worker hands it back with its outcome, so that
# the caller's section records it as if made there, whatever caught its signal on the way.  The test engine keeps
# the books (kavex.trialbook.sections); none are kept where it is not loaded.


def _engine():
    return sys.modules.get("kavex.trialbook.sections")


def _open_records():
    engine = _engine()
    return engine.open_records() if engine is not None else []


def _result_call_marks():
    engine = _engine()
    return engine.record_marks() if engine is not None else []


def _handed_back(marks):
    engine = _engine()
    return engine.recorded_since(marks) if engine is not None and marks else []


def _take_handed_back(records, handed):
    if handed:
        _engine().handed_back(records, handed)


def _no_outcome(status):
    """The outcome of a call whose worker ended without sending it, having ended with the wait status
    `status`."""
    return (_RAISED, WorkerError("the worker process of a pcall call ended without a result (%s)"
                                 % _describe(status)), [])


def _describe(status):
    if status is None:
        return "reaped elsewhere"
    if os.WIFSIGNALED(status):
        return "killed by signal %d" % os.WTERMSIG(status)
    return "exit status %d" % os.WEXITSTATUS(status)


def _name(target):
    return getattr(target, "__qualname__", None) or repr(target)

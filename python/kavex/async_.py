"""Parallel call: run one call of a function per element of per-call argument sequences.

`pcall(target, iargs=..., ikwargs=..., ckwargs=..., <name>=<sequence>)` makes one call of `target` per
element of the per-call sequences, all of equal length:

- `iargs`: positional-argument tuples, one per call;
- `ikwargs`: keyword dictionaries, one per call;
- any other keyword: a sequence whose elements go, one per call, under that keyword;
- `ckwargs`: keywords passed to every call.

`target` is one callable for every call, or a sequence of callables: call i runs the i-th (targets beyond the
number of calls are not used; fewer targets than calls is an error).

Each call runs in a worker process forked from the caller, so it sees everything the caller holds (connected
devices included).  The calls go to a pool of at most `MAX_WORKERS` workers (no more than there are calls),
forked when `pcall` begins: a worker is given one call at a time, the first that no worker has been given yet,
and its next one once its outcome is in, so the calls start in call order and a slow call holds up no other.  A
fork costs in proportion to the caller's memory, which grows with the devices it has connected; forking a
bounded number of workers, whatever the number of calls, keeps the cost of a call flat as an inventory grows.
The calls of one worker run one after another in it, as they run in the caller in serial mode: what a call
leaves in the process (a logger's handlers, a module's globals, a change to a device) is there for the worker's
next call.  Each call starts from its arguments as the caller gave them all the same: the plain data in them
(dicts, lists, sets, tuples and bytearrays, at any depth) is a fresh copy for each call, so that what a call
writes into it reaches no other call, while every other object in them (a device, a function) is the worker's
own copy of the caller's.  A worker that ends during a call (killed, or its call exits the process) fails that
call only: a new worker takes the calls left.  A child forked while other threads run may inherit a lock one of
them held and hang on it, so the one helper thread the commands start, the progress bars' monitor, is stopped
before the first fork (the bar library starts a new one with its next bar).  `pcall` returns when every call has
ended, with their results in call order.  Results and exceptions travel back pickled; when calls raise, the
exception of the first failing call (in call order) is raised in the caller, its worker traceback attached as
its cause; a `WorkerError` (a call whose worker ended without a result) holds the outcomes of every call.  A result call of the test engine that a call makes on a section or step of the caller's
(`section.failed(...)` on the test case it is handed, `step.failed(...)`) travels back with the call's result or
exception, whatever caught its signal in the worker, and the caller's section or step records it as if made there
(in call order, before pcall returns or raises).

When the caller is interrupted while workers run (Ctrl-C, or SIGTERM in the program), it terminates them and
waits for them: a worker turns SIGTERM into an exception, so its clean-up runs as the caller's does (temporary
files are removed), and then ends by that signal.  A worker that has not ended after `WORKER_GRACE` seconds, or
once a further signal comes, is killed, and the temporary files it recorded as being written are removed (as are
those a worker left however it ended); every worker is reaped before `pcall` raises.  No further signal cuts that
ending short: in the program its handler ends everything at once, workers included; where the caller's handler
only raises (a plain script, with the interpreter's own handler; a worker), `pcall` answers Ctrl-C and SIGTERM
itself while it has workers, and hands the signals to that handler once every worker is reaped.  A worker whose
caller dies (SIGTERM with the interpreter's default action, say) is terminated as well.  Workers set up these
answers themselves, so they hold in a plain script, whose caller keeps the interpreter's own handlers, as in the
program; a signal the caller has ignored stays ignored in its workers (where SIGTERM is, they are ended by SIGINT
instead).  An interruption whose exception was lost on the way (kavex.utils.termination records it) stops `pcall`
before it starts workers, between serial calls and once the workers have ended, and ends a worker's call as if it
had been raised there; a worker that Ctrl-C reached takes no further call.

With `SERIAL` true (or the environment variable KAVEX_PCALL_SERIAL set to a non-empty value other than "0")
the calls run one after another in the caller's process: the mode for unit tests.  Results still make the
pickle round trip, so a result that could not come back from a worker fails there as well.
"""

import collections
import gc
import io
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

MAX_WORKERS = 32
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
    _stop_bar_monitor()
    ending = termination.worker_ending_signal()  # the caller's own answer, read before pcall answers them
    arguments = _Arguments(calls, common)
    outcomes = [None] * len(calls)
    pending = collections.deque(range(len(calls)))  # the calls no worker has been given yet, in call order
    running = {}  # read end of its outcomes -> _Worker: workers that run, a call or waiting for one
    ending_workers = {}  # pid -> _Worker: workers whose outcomes have all come, while they end
    selector = selectors.DefaultSelector()
    answer = _Answer(selector)
    size = min(max(1, MAX_WORKERS), len(calls))
    raised = None
    try:
        try:
            answer.take_over()
            while pending or running or ending_workers:
                while pending and len(running) + len(ending_workers) < size:
                    # No interruption between the fork and the books: every worker is known, so ended if need be.
                    with termination.signals_held():
                        record = termination.new_worker_record()
                        try:
                            answer.forking = True
                            worker = _start_worker(targets, arguments, running, record, ending, answer)
                        except BaseException:
                            os.close(record)
                            raise
                        running[worker.outcomes] = worker
                        termination.workers[worker.pid] = record
                        answer.pids.add(worker.pid)
                        answer.forking = False
                    selector.register(worker.outcomes, selectors.EVENT_READ)
                    worker.give_next(pending)
                # A worker told that no call is left ends at once, in general: its end is looked for every few ms.
                for key, _ in selector.select(_END_POLL if ending_workers else None):
                    if key.fd == answer.wake_end:
                        continue
                    worker = running[key.fd]
                    data = os.read(key.fd, 1 << 16)
                    if data:
                        payload = worker.received(data)
                        if payload is not None:
                            outcomes[worker.call] = _outcome(payload)
                            worker.call = None
                            if worker.last:
                                worker.release()
                            else:
                                worker.give_next(pending)
                        continue
                    del running[key.fd]
                    ending_workers[worker.pid] = worker
                    selector.unregister(key.fd)
                    worker.close_outcomes()
                    worker.release()
                for pid in [pid for pid in ending_workers if _has_ended(pid)]:
                    worker = ending_workers.pop(pid)
                    status = _reap(pid)
                    if worker.call is not None:  # it ended during its call
                        outcomes[worker.call] = _no_outcome(status)
                if answer.signals:
                    raise _Signalled()
        except BaseException as error:
            raised = error
            _end_workers(list(answer.pids), list(running.values()), ending, answer)
    finally:
        selector.close()
        answer.give_back()
    answer.deliver()  # the recorded signals: their handlers raise their exceptions
    if isinstance(raised, _Signalled):  # a handler that raised nothing after all
        raise KeyboardInterrupt()
    if raised is not None:
        raise raised
    return outcomes


class _Worker:
    """A worker of the pool as its caller sees it: the process, the socket on which it is given the index of its
    next call (`tasks`; closed once no call is left for it, and it then ends), the read end of the pipe on which
    each outcome comes back after its header (`outcomes`), and the call it makes."""

    def __init__(self, pid, tasks, outcomes):
        self.pid = pid
        self.tasks = tasks
        self.outcomes = outcomes
        self.call = None  # the index of the call it makes; None while it waits for one
        self.data = bytearray()  # what has come of the outcome of its call
        self.last = False  # it takes no further call

    def give_next(self, pending):
        """Give the worker the first call that no worker has been given, or tell it that none is left."""
        if not pending:
            self.release()
            return
        index = pending.popleft()
        try:
            self.tasks.send(_TASK.pack(index), socket.MSG_NOSIGNAL)
        except (BrokenPipeError, ConnectionResetError):  # it has ended: the call goes to another worker
            pending.appendleft(index)
            self.release()
            return
        self.call = index

    def received(self, data):
        """Add what was read of the outcome of the call; returns the outcome (pickled) once it is whole, else
        None.  `last` then says whether the worker takes a further call."""
        self.data += data
        if len(self.data) < _HEADER.size:
            return None
        size, self.last = _HEADER.unpack_from(self.data)
        if len(self.data) < _HEADER.size + size:
            return None
        payload = bytes(self.data[_HEADER.size:_HEADER.size + size])
        del self.data[:_HEADER.size + size]
        return payload

    # Each descriptor is forgotten before it is closed: one that an interruption leaves open is never closed
    # twice (another file may have its number by then).
    def release(self):
        """Tell the worker that no call is left for it."""
        tasks, self.tasks = self.tasks, None
        if tasks is not None:
            tasks.close()

    def close_outcomes(self):
        outcomes, self.outcomes = self.outcomes, None
        if outcomes is not None:
            os.close(outcomes)


_TASK = struct.Struct("<I")  # the index of a call, caller to worker
# Before each outcome, worker to caller: its size, and whether the worker takes no further call.
_HEADER = struct.Struct("<Q?")


class _Arguments:
    """The arguments of every call, taken when pcall begins, so that each call starts from them as the caller
    gave them, in whichever worker it runs and whatever the worker's earlier calls did: the plain data in them
    (dicts, lists, sets, tuples and bytearrays, at any depth) is a fresh copy for each call, made from a pickle
    taken in the caller; every other object in them (a device, a function, an object of the caller's classes,
    a text) is the worker's copy of the caller's, which calls of the same worker share.  The keywords common to
    every call are taken once.  Arguments whose plain data cannot be so taken (nested deeper than the
    interpreter's recursion limit) are handed over as the worker holds them."""

    def __init__(self, calls, common):
        self.kept = []  # the objects handed over as they are, by their index in the pickles
        self.indexes = {}  # id() of a kept object -> its index
        self.common = self.taken(common)
        self.calls = [self.taken(call) for call in calls]

    def taken(self, value):
        """The pickle of `value`'s plain data, or `value` itself where it cannot be made."""
        stream = io.BytesIO()
        try:
            _PlainDataPickler(stream, self).dump(value)
        except RecursionError:
            return value
        return stream.getvalue()

    def keep(self, value):
        index = self.indexes.get(id(value))
        if index is None:
            index = self.indexes[id(value)] = len(self.kept)
            self.kept.append(value)
        return index

    def fresh(self, taken):
        if type(taken) is not bytes:
            return taken
        return _PlainDataUnpickler(io.BytesIO(taken), self.kept).load()

    def of(self, index):
        """(positional arguments, keyword arguments) of the call `index`, fresh."""
        args, kwargs = self.fresh(self.calls[index])
        return args, _merged(self.fresh(self.common), kwargs)


_PLAIN_DATA = frozenset({dict, list, set, tuple, bytearray})


class _PlainDataPickler(pickle.Pickler):
    def __init__(self, stream, arguments):
        super().__init__(stream, pickle.HIGHEST_PROTOCOL)
        self.arguments = arguments

    def persistent_id(self, value):
        if type(value) in _PLAIN_DATA:
            return None
        return self.arguments.keep(value)


class _PlainDataUnpickler(pickle.Unpickler):
    def __init__(self, stream, kept):
        super().__init__(stream)
        self.kept = kept

    def persistent_load(self, index):
        return self.kept[index]


_END_POLL = 0.005  # seconds between looks for the end of a worker whose result is in


class _Signalled(BaseException):
    """Ctrl-C or SIGTERM arrived while pcall answers them (`_Answer`): it ends its workers, then the signal is
    delivered to the caller's handler."""


class _Answer:
    """pcall's answer to Ctrl-C and SIGTERM while its workers run, in a caller whose handler of the signal only
    raises its exception (`termination.raises_only`: a plain script, with the interpreter's own Ctrl-C handler;
    a worker).  Raised in the middle of pcall's own ending of its workers, the exception of a further signal
    would leave them running and on the books, whatever line it lands on; so while this pcall has a worker on
    the books, the signal is recorded instead, and pcall's wait woken (`wake_end`): pcall then ends its workers
    (kills them, for a signal that comes once it has begun), reaps every one, puts the caller's handlers back
    and delivers the recorded signals to them, which raise their exceptions.  The handler replaced is the
    caller's own, for as long as pcall runs in the main thread (the only one that may change handlers), and put
    back before pcall returns or raises; a signal while no worker of it runs goes to the handler replaced at
    once, and puts it back first.  A worker starts with the caller's handlers."""

    def __init__(self, selector):
        self.selector = selector
        self.replaced = {}  # signal number -> the caller's handler
        self.signals = []  # the signals recorded, in the order they came
        self.pids = set()  # this pcall's workers; those still on the books (termination.workers) run
        self.forking = False  # a worker is being forked: not on the books yet
        self.wake_end = self.wake_write_end = None

    def take_over(self):
        if threading.current_thread() is not threading.main_thread():
            return
        handlers = {signum: signal.getsignal(signum) for signum in sorted(termination.ENDING_SIGNALS)}
        handlers = {signum: handler for signum, handler in handlers.items() if termination.raises_only(handler)}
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
            if callable(handler):
                return handler(signum, frame)
            return None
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
        """Put the caller's handlers back (where they are still pcall's)."""
        for signum, handler in list(self.replaced.items()):
            if signal.getsignal(signum) == self.answer:
                signal.signal(signum, handler)
        for end in (self.wake_end, self.wake_write_end):
            if end is not None:
                os.close(end)
        self.wake_end = self.wake_write_end = None

    def in_worker(self):
        """In a worker just forked, with the signals held: the caller's handlers, and none of pcall's pipe."""
        for signum, handler in self.replaced.items():
            signal.signal(signum, handler)
        for end in (self.wake_end, self.wake_write_end):
            if end is not None:
                os.close(end)

    def deliver(self):
        """Deliver the recorded signals to the caller's handlers, each kind once, in the order they came: the
        exception of the first is raised."""
        raised = None
        for signum in dict.fromkeys(self.signals):
            try:
                self.replaced[signum](signum, None)
            except BaseException as error:
                raised = raised or error
        self.signals.clear()
        if raised is not None:
            raise raised


def _end_workers(pids, running, ending, answer):
    """End the workers `pids` (the caller was interrupted, or failed), whose pipes are those of `running`: each is
    asked to end with `ending` (SIGTERM, or SIGINT where the caller keeps SIGTERM ignored), which a worker turns
    into an exception so that its clean-up runs (temporary files removed), and waited for, up to WORKER_GRACE
    seconds; those still running then, or that answer neither signal, or all once a further signal comes, are
    killed, and the temporary files they recorded removed.  Every one is reaped.  Where pcall answers the signals
    (`_Answer`) no signal cuts this short; in the program a further one ends the program at once, workers
    included."""
    seen = len(answer.signals)
    left = [pid for pid in pids if pid in termination.workers]
    try:
        with termination.signals_held():
            for pid in left if ending is not None else ():
                _signal(pid, ending)
            for worker in running:  # a worker writing an outcome does not wait for a reader, nor one for a call
                worker.release()
                worker.close_outcomes()
        deadline = time.monotonic() + (WORKER_GRACE if ending is not None else 0)
        while left and time.monotonic() <= deadline and not answer.further(seen):
            left = [pid for pid in left if not _reaped(pid)]
            if left:
                time.sleep(0.005)
    finally:
        termination.end_at_once(left)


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


def _start_worker(targets, arguments, running, record, ending, answer):
    """Fork a worker of the pool; `running` holds the workers started before it, whose ends it closes."""
    # The calls go on a socket, whose send can say that the worker has ended: a write to a pipe with no reader
    # would end a caller that has SIGPIPE's default action.
    tasks, tasks_read = socket.socketpair()
    outcomes, outcomes_write = os.pipe()
    _flush_streams()
    end_with_caller, caller = _end_with_caller_call(), os.getpid()
    try:
        pid = os.fork()
    except BaseException:
        tasks.close()
        tasks_read.close()
        os.close(outcomes)
        os.close(outcomes_write)
        raise
    if pid == 0:  # worker: it never leaves this block
        code = 1
        try:
            tasks.close()
            os.close(outcomes)
            for other in running.values():  # else a worker told that no call is left would wait for more
                other.release()
                other.close_outcomes()
            answer.in_worker()
            termination.as_worker(record)
            end_with_caller(ending or signal.SIGKILL)
            if os.getppid() != caller:  # the caller died before the worker asked to be ended with it
                termination.end_by_termination()
            # The objects it shares with its caller stay shared: a collection of the worker's never touches them.
            gc.freeze()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, termination.ENDING_SIGNALS)
            _serve(tasks_read.detach(), outcomes_write, targets, arguments)
            code = 0
        finally:  # whatever was raised: a termination ends the worker by its signal, all else by the code
            try:  # a worker that a signal ends waits on no reader of its output
                if termination.requested() or termination.interrupted():
                    termination.flush_at_once()
                else:
                    _flush_streams()
            except BaseException:
                pass
            if termination.requested():
                termination.end_by_termination()
            os._exit(code)
    tasks_read.close()
    os.close(outcomes_write)
    return _Worker(pid, tasks, outcomes)


def _serve(tasks, outcomes, targets, arguments):
    """The worker's work: the calls whose indexes come on `tasks`, one after another, each outcome sent back on
    `outcomes` after its header, until the caller says that none is left.  A worker that Ctrl-C reached takes no
    further call, and says so with the outcome of the call it reached."""
    while True:
        index = _next_call(tasks)
        if index is None:
            return
        payload = _run_call(targets[index], lambda: arguments.of(index))
        last = termination.interrupted()
        _write_all(outcomes, _HEADER.pack(len(payload), last) + payload)
        _flush_streams()
        if last:
            return


def _next_call(tasks):
    """The index of the next call the caller gives, or None once it says that none is left."""
    data = b""
    while len(data) < _TASK.size:
        chunk = os.read(tasks, _TASK.size - len(data))
        if not chunk:
            return None
        data += chunk
    return _TASK.unpack(data)[0]


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


_PR_SET_PDEATHSIG = 1  # prctl option: the signal the process receives when the thread that forked it ends
_prctl = None


def _end_with_caller_call():
    """A function that asks the system to end the calling process with the signal it is given (the one its
    caller ends workers with) when the thread that forked it ends: one that does nothing where the C library
    offers no way.  Looked up in the caller, once, so that workers start quickly."""
    global _prctl
    if _prctl is None:
        try:
            import ctypes

            _prctl = ctypes.CDLL(None, use_errno=True).prctl
            _prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
            _prctl.restype = ctypes.c_int
        except (OSError, AttributeError, ImportError):
            _prctl = False
    return _ask_to_end_with_caller if _prctl else _no_request


def _ask_to_end_with_caller(signum):
    _prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0)


def _no_request(signum):
    pass


def _run_call(target, arguments):
    """Run one call in the worker, with the (positional, keyword) arguments that `arguments()` gives, and return
    the pickled outcome: (status, value, traceback text, result calls handed back).  A termination of the worker
    is no outcome of the call: it ends the worker.  An interruption whose exception the call lost on the way is its
    outcome."""
    marks = _result_call_marks()
    try:
        args, kwargs = arguments()
        result = target(*args, **kwargs)
        termination.raise_if_requested()
    except termination.Terminated:
        raise
    except BaseException as error:  # everything else a call raises goes back to the caller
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
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BaseException:
            pass


def _outcome(payload):
    """(status, value, result calls handed back) of a call, from its worker's `payload`."""
    status, value, text, handed = pickle.loads(payload)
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

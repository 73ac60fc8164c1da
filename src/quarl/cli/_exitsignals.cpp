// quarl.cli._exitsignals: endings that wait on nobody, for the program's last instants, where no Python code
// runs.  Handlers of the C library's end the process the way it is ending; the program's "interrupted" line
// (`set_line`) is written once, as far as standard error takes it at once, so that neither a reader that
// stopped reading (a pager waiting for a key, a stalled pipe) nor one that is gone holds the process up:
//
// - `answer_ctrl_c_at_exit()` answers Ctrl-C in the interpreter's teardown, where no Python handler runs;
// - `end_within(seconds, by_termination)` bounds an ending at once whose output waits all the same (a socket,
//   a terminal the process may not open again, a stream whose lock another thread holds while it waits): a
//   timer whose handler ends the process;
// - `write_line()` writes the line from Python, unless a handler does first;
// - `set_log(path, interrupted, terminated)` and `answer_sigterm_at_exit()`: once a job's log is closed, the
//   handlers of the teardown add the line of their ending to it, once;
// - `end_with_parent(signum, seconds)`: a worker of the parallel call whose parent ends, however it ends (killed
//   outright included), gets `signum` so that its clean-up runs, and is killed `seconds` later by a timer of the
//   system's, whatever it is doing then (its ending signals held or ignored, a lock it waits on for ever).
//
// A pipe or terminal is written through a description of its own, opened again through /proc with O_NONBLOCK
// (kavex.utils.termination.stop_waiting does the same for the streams): the description it shares with other
// processes (a terminal shared with the shell, a pipe shared with another writer) keeps its file status flags.
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace nb = nanobind;
using pyglue::Args;

constexpr int interrupted_status = 128 + SIGINT;
constexpr int terminated_status = 128 + SIGTERM;

// What an ending by Ctrl-C writes.  Set before a handler that writes it is put in place and never freed: a
// handler may run until the process's last instruction, after every destructor.  Global state of plain
// memory, owning no Python object, which a forked process may keep.
const char* volatile line_text = nullptr;
volatile size_t line_size = 0;
volatile sig_atomic_t line_taken = 0;  // written, or being written: never twice
volatile sig_atomic_t ending_by_termination = 0;  // what the timer of `end_within` ends the process by
// The log file a handler of the teardown adds the line of its ending to (`set_log`), and those lines: set once,
// before the handlers, and never freed.
const char* volatile log_path = nullptr;
const char* volatile log_interrupted = nullptr;
volatile size_t log_interrupted_size = 0;
const char* volatile log_terminated = nullptr;
volatile size_t log_terminated_size = 0;
volatile sig_atomic_t log_taken = 0;  // added, or being added: never twice

// `end_with_parent`: the signal the process is sent once its parent has ended, the system's timer that kills it,
// and when.  A process forked from it inherits them but not the request: the system tells it of no parent's end.
volatile sig_atomic_t orphan_ending = 0;
int orphan_timer = -1;
struct itimerspec orphan_grace {};

// Everything below that a handler calls is async-signal-safe: open, close, fstat, fcntl, tcgetattr, poll,
// write, send, sigaction, pthread_sigmask, kill, _exit, getpid, and the timer's system call itself.

bool is_terminal(int fd) {
    struct termios settings;
    return tcgetattr(fd, &settings) == 0;
}

// A new description of what the descriptor `fd` names, write-only and non-blocking: -1 where none can be made
// (no /proc, a terminal the process may not open, a socket), errno telling why (ENXIO: a pipe whose reader is
// gone).  Made through /proc/self/fd, with the path built by hand (no snprintf in a handler).
int reopen_without_waiting(int fd, const struct stat& named) {
    char path[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(fd); count == 0 || value > 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    size_t at = std::strlen(path);
    while (count > 0) path[at++] = digits[--count];
    path[at] = '\0';
    int fresh = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fresh < 0) return -1;
    struct stat opened;
    if (fstat(fresh, &opened) < 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(fresh);
        errno = EINVAL;
        return -1;
    }
    return fresh;
}

// How writes to a descriptor can wait on whoever reads it.
enum class Waits {
    never,       // a file, a device that is no terminal, a description already non-blocking
    reopenable,  // a pipe or a terminal: a description of its own can be made
    socket,
    unknown,     // not writable, or not to be told
};

Waits how_writes_wait(int fd, struct stat& named) {
    if (fstat(fd, &named) < 0) return Waits::unknown;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return Waits::unknown;
    if (flags & O_NONBLOCK) return Waits::never;
    if (S_ISFIFO(named.st_mode) || (S_ISCHR(named.st_mode) && is_terminal(fd))) return Waits::reopenable;
    if (S_ISSOCK(named.st_mode)) return Waits::socket;
    if (S_ISREG(named.st_mode) || S_ISBLK(named.st_mode) || S_ISCHR(named.st_mode)) return Waits::never;
    return Waits::unknown;
}

// Write `size` bytes of `text` to `fd` as far as it takes them without waiting; stops at the first refusal.
void write_what_goes(int fd, const char* text, size_t size, bool socket) {
    while (size > 0) {
        ssize_t written = socket ? send(fd, text, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        size -= static_cast<size_t>(written);
    }
}

// Write what `fd` takes of `text` at once, and drop the rest.  Async-signal-safe.
void write_at_once(int fd, const char* text, size_t size) {
    struct stat named;
    switch (how_writes_wait(fd, named)) {
        case Waits::never:
            write_what_goes(fd, text, size, false);
            return;
        case Waits::socket:
            write_what_goes(fd, text, size, true);
            return;
        case Waits::reopenable: {
            int fresh = reopen_without_waiting(fd, named);
            if (fresh >= 0) {
                write_what_goes(fresh, text, size, false);
                close(fresh);
                return;
            }
            if (errno == ENXIO) return;  // the reader is gone
            // One write the system reports room for, no larger than what a pipe takes whole: it waits only
            // where another writer takes that room first.
            struct pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT))
                write_what_goes(fd, text, size < PIPE_BUF ? size : PIPE_BUF, false);
            return;
        }
        case Waits::unknown:
            return;
    }
}

void write_line_once() {
    if (line_taken) return;
    line_taken = 1;
    write_at_once(STDERR_FILENO, line_text, line_size);
}

// Add the line of the ending (by SIGTERM when `by_termination`, else by Ctrl-C) to the log of `set_log`, once.
// Only a file that exists is written: the line is never the start of a new one.
void add_to_log_once(bool by_termination) {
    if (log_taken || log_path == nullptr) return;
    log_taken = 1;
    int fd = open(log_path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (by_termination)
        write_what_goes(fd, log_terminated, log_terminated_size, false);
    else
        write_what_goes(fd, log_interrupted, log_interrupted_size, false);
    close(fd);
}

// End the process by SIGTERM with its default action, so that whoever waits for it sees that it was
// terminated.
void end_terminated() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
    kill(getpid(), SIGTERM);
    _exit(terminated_status);  // reached only where the signal is held up elsewhere
}

extern "C" void end_interrupted(int) {
    add_to_log_once(false);
    write_line_once();
    _exit(interrupted_status);
}

extern "C" void end_terminated_at_exit(int) {
    add_to_log_once(true);
    end_terminated();
}

extern "C" void end_late(int) {
    if (ending_by_termination) end_terminated();
    write_line_once();
    _exit(interrupted_status);
}

// The parent of the process has ended: the timer that kills it starts, and it gets its ending signal.
extern "C" void on_parent_ended(int) {
    int saved = errno;
    syscall(SYS_timer_settime, orphan_timer, 0, &orphan_grace, nullptr);
    if (orphan_ending) kill(getpid(), orphan_ending);
    errno = saved;
}

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    pyglue::throw_pending();
}

void install(int signum, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(signum, &action, nullptr) < 0) raise_os_error();
}

// A copy of the bytes object `bytes` in plain memory that is never freed (a handler may be writing it), with a
// terminating NUL; its size in `size`.
const char* lasting_copy(PyObject* bytes, size_t& size) {
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &length) < 0) pyglue::throw_pending();
    char* copy = static_cast<char*>(PyMem_RawMalloc(static_cast<size_t>(length) + 1));
    if (!copy) {
        PyErr_NoMemory();
        pyglue::throw_pending();
    }
    std::memcpy(copy, data, static_cast<size_t>(length));
    copy[length] = '\0';
    size = static_cast<size_t>(length);
    return copy;
}

nb::object set_line(Args a) {
    enum { p_line };
    // A call replaces the line of an earlier one, which is left allocated: a handler may be writing it.
    size_t size = 0;
    const char* copy = lasting_copy(a.raw(p_line), size);
    line_size = 0;
    line_text = copy;
    line_size = size;
    return nb::none();
}

nb::object set_log(Args a) {
    enum { p_path, p_interrupted, p_terminated };
    size_t path_size = 0, interrupted_size = 0, terminated_size = 0;
    const char* path = lasting_copy(a.raw(p_path), path_size);
    if (std::strlen(path) != path_size) {
        PyErr_SetString(PyExc_ValueError, "set_log: the path holds a NUL byte");
        pyglue::throw_pending();
    }
    const char* interrupted = lasting_copy(a.raw(p_interrupted), interrupted_size);
    const char* terminated = lasting_copy(a.raw(p_terminated), terminated_size);
    log_path = nullptr;  // a handler that runs meanwhile adds nothing
    log_interrupted = interrupted;
    log_interrupted_size = interrupted_size;
    log_terminated = terminated;
    log_terminated_size = terminated_size;
    log_path = path;
    return nb::none();
}

nb::object write_line(Args) {
    write_line_once();
    return nb::none();
}

nb::object end_within(Args a) {
    enum { p_seconds, p_by_termination };
    double seconds = PyFloat_AsDouble(a.raw(p_seconds));
    if (seconds == -1.0 && PyErr_Occurred()) pyglue::throw_pending();
    int by_termination = PyObject_IsTrue(a.raw(p_by_termination));
    if (by_termination < 0) pyglue::throw_pending();
    ending_by_termination = by_termination;
    install(SIGALRM, end_late);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    struct itimerval timer {};
    long micro = static_cast<long>(seconds * 1e6);
    timer.it_value.tv_sec = micro / 1000000;
    timer.it_value.tv_usec = micro % 1000000;
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    if (setitimer(ITIMER_REAL, &timer, nullptr) < 0) raise_os_error();
    return nb::none();
}

// The signal the system sends a process whose parent has ended (PR_SET_PDEATHSIG), answered by
// `on_parent_ended`: one of the real-time signals, which no ending signal held or ignored holds up, taken from the
// top of their range, away from those that the C library and threads libraries take from its bottom.
int parent_ended_signal() { return SIGRTMAX; }

nb::object end_with_parent(Args a) {
    enum { p_signum, p_seconds };
    long signum = PyLong_AsLong(a.raw(p_signum));
    if (signum == -1 && PyErr_Occurred()) pyglue::throw_pending();
    double seconds = PyFloat_AsDouble(a.raw(p_seconds));
    if (seconds == -1.0 && PyErr_Occurred()) pyglue::throw_pending();
    if (signum < 0 || signum >= NSIG || !(seconds >= 0)) {
        PyErr_SetString(PyExc_ValueError, "end_with_parent: a signal number and a number of seconds, at least 0");
        pyglue::throw_pending();
    }
    // A handler of the signal that is not this one (a worker's parent may be a worker, whose handler it inherits)
    // is the program's own: the signal stays its.
    int notice = parent_ended_signal();
    struct sigaction current {};
    if (sigaction(notice, nullptr, &current) < 0) raise_os_error();
    if (current.sa_handler != SIG_DFL && current.sa_handler != on_parent_ended) {
        PyErr_Format(PyExc_OSError, "end_with_parent: signal %d is in use already", notice);
        pyglue::throw_pending();
    }
    struct sigevent kill_at_expiry {};  // timers are the process's own: one forked from another has none of them
    kill_at_expiry.sigev_notify = SIGEV_SIGNAL;
    kill_at_expiry.sigev_signo = SIGKILL;
    int timer = -1;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &kill_at_expiry, &timer) < 0) raise_os_error();
    orphan_timer = timer;
    long long nanoseconds = static_cast<long long>(std::min(seconds, 1e9) * 1e9);
    orphan_grace.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    orphan_grace.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    if (nanoseconds == 0) orphan_grace.it_value.tv_nsec = 1;  // an it_value of zero would disarm the timer
    orphan_ending = static_cast<sig_atomic_t>(signum);
    struct sigaction action {};
    action.sa_handler = on_parent_ended;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(notice, &action, nullptr) < 0) raise_os_error();
    // The thread that forked the process may hold every signal (a program's threads but one often do).
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, notice);
    pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
    if (prctl(PR_SET_PDEATHSIG, notice, 0, 0, 0) < 0) raise_os_error();
    return nb::none();
}

nb::object answer_ctrl_c_at_exit(Args) {
    // The interpreter's teardown gives a signal answered by a Python function its default action again, so
    // the interpreter must first be told that SIGINT has its default action: setting that keeps a Ctrl-C
    // that is pending (held in this thread), where setting "ignore" would discard it.  The handler follows at
    // once; a Ctrl-C that another thread receives in between ends the process by SIGINT.
    nb::object signal = nb::module_::import_("signal");
    signal.attr("signal")(SIGINT, signal.attr("SIG_DFL"));
    install(SIGINT, end_interrupted);
    return nb::none();
}

nb::object answer_sigterm_at_exit(Args) {
    // As for Ctrl-C above: the interpreter is told that SIGTERM has its default action, which the handler's own
    // ending gives it again before the signal is sent once more.
    nb::object signal = nb::module_::import_("signal");
    signal.attr("signal")(SIGTERM, signal.attr("SIG_DFL"));
    install(SIGTERM, end_terminated_at_exit);
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(_exitsignals, m) {
    pyglue::Module mod(m);
    mod.def({"set_line", "(line)", pyglue::adapt<set_line>,
             "The bytes `line` are what an ending by Ctrl-C writes on standard error (the program's "
             "\"interrupted\" line; b\"\" once it was printed)."});
    mod.def({"write_line", "()", pyglue::adapt<write_line>,
             "Write the line of `set_line` on standard error, as far as it takes it at once, unless it was "
             "written (or is being written) already."});
    mod.def({"end_within", "(seconds, by_termination)", pyglue::adapt<end_within>,
             "Unless the process has ended `seconds` from now, end it then: by SIGTERM when "
             "`by_termination`, else with status 130 after the line of `set_line`.  A timer (SIGALRM) with a "
             "handler of the C library's, for output that waits all the same."});
    mod.def({"set_log", "(path, interrupted, terminated)", pyglue::adapt<set_log>,
             "The handlers of the interpreter's teardown (`answer_ctrl_c_at_exit`, `answer_sigterm_at_exit`) add "
             "the bytes `interrupted` (Ctrl-C) or `terminated` (SIGTERM) to the existing file at the bytes "
             "`path` before they end the process, once."});
    mod.def({"answer_sigterm_at_exit", "()", pyglue::adapt<answer_sigterm_at_exit>,
             "From now on SIGTERM ends the process at once by SIGTERM, after the line of `set_log` is added to "
             "its file, also while the interpreter finishes.  Call with SIGTERM held."});
    mod.def({"end_with_parent", "(signum, seconds)", pyglue::adapt<end_with_parent>,
             "Once the parent of this process has ended, however it ended, send this process the signal `signum` "
             "(0: none), and kill it `seconds` later, whatever it is doing then.  The system tells of the parent's "
             "end by a real-time signal (the highest), answered by a handler of the C library's; OSError where that "
             "signal has another handler already or the system offers no such timer.  Check the parent afterwards: "
             "one that ended before the call is not told of."});
    mod.def({"answer_ctrl_c_at_exit", "()", pyglue::adapt<answer_ctrl_c_at_exit>,
             "From now on Ctrl-C ends the process at once with status 130, after the line of `set_line` (and "
             "that of `set_log`), also while the interpreter finishes, where no Python handler runs.  Call with "
             "SIGINT held; the interpreter is told that SIGINT has its default action, so that its finish "
             "leaves the handler in place."});
}

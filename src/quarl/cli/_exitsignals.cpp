// quarl.cli._exitsignals: the program's answer to Ctrl-C in its last moments.  Once the interpreter has
// begun to tear its modules down it runs no Python signal handler, and it gives a signal answered by one
// the default action again, by which Ctrl-C would end the program by SIGINT instead of with the status
// 130 of an interrupted command.  `answer_ctrl_c_at_exit(line)` puts a handler of the C library's in its
// place: Ctrl-C ends the process at once with status 130, after writing `line` (the program's
// "interrupted" line, or nothing once it was printed) on standard error.
#include "pyglue/pyglue.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

namespace nb = nanobind;
using pyglue::Args;

constexpr int interrupted_status = 128 + SIGINT;

// What the handler writes.  Set before the handler is put in place and never freed: the handler may run
// until the process's last instruction, after every destructor.
const char* line_text = nullptr;
size_t line_size = 0;

// Async-signal-safe: write(2) and _exit(2) only.
extern "C" void end_interrupted(int) {
    const char* text = line_text;
    size_t left = line_size;
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        text += written;
        left -= static_cast<size_t>(written);
    }
    _exit(interrupted_status);
}

nb::object answer_ctrl_c_at_exit(Args a) {
    enum { p_line };
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(a.raw(p_line), &bytes, &size) < 0) pyglue::throw_pending();
    // A call replaces the line of an earlier one, which is left allocated: its handler may be running.
    char* copy = static_cast<char*>(PyMem_RawMalloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (!copy) {
        PyErr_NoMemory();
        pyglue::throw_pending();
    }
    std::memcpy(copy, bytes, static_cast<size_t>(size));
    line_text = copy;
    line_size = static_cast<size_t>(size);

    struct sigaction action {};
    action.sa_handler = end_interrupted;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        pyglue::throw_pending();
    }
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(_exitsignals, m) {
    pyglue::Module mod(m);
    mod.def({"answer_ctrl_c_at_exit", "(line)", pyglue::adapt<answer_ctrl_c_at_exit>,
             "From now on Ctrl-C ends the process at once with status 130, after writing the bytes `line` on "
             "standard error, also while the interpreter finishes, where no Python handler runs.  The Python "
             "handler of SIGINT is to be set aside first (signal.SIG_IGN): the interpreter's finish restores "
             "the default action of a signal that a Python function answers."});
}

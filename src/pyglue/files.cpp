// Files written whole: new content goes to a temporary file beside the target and replaces the target
// only once it is complete, so a failure (a full disk, an encoding error, an interruption) never leaves a
// half-written file where a good one was.  Files that logging handlers write (LoggedFile) are made the
// same way.
#include "pyglue/pyglue.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace pyglue {

namespace {

// A new name beside `path`: ".<name>.<random>.tmp" in the same folder, so that os.replace stays on one
// file system and a directory listing passes over it.
nb::object temporary_name(nb::handle os, nb::handle path) {
    nb::object os_path = os.attr("path");
    nb::object token = os.attr("urandom")(6).attr("hex")();
    nb::object name = nb::str(".{}.{}.tmp").format(os_path.attr("basename")(path), token);
    return os_path.attr("join")(os_path.attr("dirname")(path), name);
}

// The record of the temporary files this process writes (kavex.utils.termination): `event` is
// "temporary_created", called before the file may exist, or "temporary_ended", once it was moved into
// place or removed.  An ending at once removes exactly the files created and not ended.
void record_temporary(const char* event, nb::handle temporary) {
    nb::module_::import_("kavex.utils.termination").attr(event)(temporary);
}

// "w" -> "x", "wb" -> "xb", "w+" -> "x+": the temporary file is always a new one.
nb::object exclusive_mode(const char* mode) {
    std::string text(mode);
    if (text.empty() || text[0] != 'w') throw_error(PyExc_ValueError, "a file written whole is opened with a \"w\" mode");
    text[0] = 'x';
    return nb::str(text.c_str());
}

// Remove `temporary` when it exists, while the error that made it useless is being handled.  The C
// library's unlink with no Python code on the way: no signal handler can run in between and cut the
// removal short (a second Ctrl-C, or the termination that follows an interruption).
void remove_quietly(nb::handle temporary) noexcept {
    cleanup_keeping_error([&] {
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(temporary.ptr(), &encoded)) throw_pending();
        nb::object name = nb::steal(encoded);
        unlink(PyBytes_AS_STRING(name.ptr()));
        record_temporary("temporary_ended", temporary);
    });
}

// handleError(record) of a watched handler: the write error being handled joins the file's errors (the
// function's bound data), and nothing is printed.
void record_write_error(Args a) {
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    nb::object error = nb::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (error.is_valid() && !error.is_none()) append(a.data, error);
}

// An item of a tuple (borrowed from it).
nb::handle item(nb::handle tuple, Py_ssize_t i) { return PyTuple_GET_ITEM(tuple.ptr(), i); }

// An entry of the watched handlers: (handler, logger, kept).
enum { w_handler, w_logger, w_kept };

// Watch `handler` of `logger`: its write errors go to the errors that `recorder` keeps, and it joins
// `watched`.
void watch_handler(nb::handle watched, nb::handle recorder, nb::handle handler, nb::handle logger, bool kept) {
    append(watched, nb::make_tuple(handler, logger, kept));
    handler.attr("handleError") = recorder;
}

// Watch, as kept, each handler of `logger` for the file `target` (an absolute name) not yet in `watched`.
void adopt_handlers(nb::handle logger, nb::handle target, nb::handle watched, nb::handle recorder) {
    auto known = [&](nb::handle handler) {
        for (nb::handle entry : watched)
            if (item(entry, w_handler).is(handler)) return true;
        return false;
    };
    for (const nb::object& handler : held_items(logger.attr("handlers"))) {
        nb::object name = optional_attr(handler, "baseFilename");
        if (name.is_valid() && equal(name, target) && !known(handler))
            watch_handler(watched, recorder, handler, logger, true);
    }
}

// A filter of the logger while another library opens its handlers: before the logger hands a record to
// them, a new handler for the file is watched (bound data: logger, target, watched, recorder).  Lets every
// record through.
nb::object adopt_on_record(Args a) {
    enum { d_logger, d_target, d_watched, d_recorder };
    nb::handle data = a.data;
    adopt_handlers(item(data, d_logger), item(data, d_target), item(data, d_watched), item(data, d_recorder));
    return nb::bool_(true);
}

// Flush the file handler `handler` and close its file, which it opens again -- appending -- at its next record
// (logging's file handlers open their file when they have none): a handler that waits costs no descriptor.  A
// handler of another kind (no file of its own) is left as it is.
void release_file(nb::handle handler) {
    if (!optional_attr(handler, "baseFilename").is_valid() || !optional_attr(handler, "stream").is_valid()) return;
    nb::object mode = optional_attr(handler, "mode");
    if (mode.is_valid() && PyUnicode_Check(mode.ptr())) handler.attr("mode") = mode.attr("replace")("w", "a");
    nb::object stream = handler.attr("setStream")(nb::none());
    if (!stream.is_none()) stream.attr("close")();
}

// An error about the temporary file alone (its folder is missing, say) names the file the caller asked for.
void name_the_target(nb::handle error, nb::handle temporary, nb::handle target) noexcept {
    cleanup_keeping_error([&] {
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError) &&
            error.attr("filename").equal(temporary) && error.attr("filename2").is_none())
            nb::setattr(error, "filename", target);
    });
}

}  // namespace

void replace_from_temporary(nb::handle path, const std::function<void(nb::handle)>& produce) {
    nb::object os = nb::module_::import_("os");
    nb::object target = os.attr("fspath")(path);
    nb::object temporary = temporary_name(os, target);
    record_temporary("temporary_created", temporary);
    try {
        produce(temporary);
        os.attr("replace")(temporary, target);
    } catch (...) {
        translate_current_exception();
        HandledError failed;
        remove_quietly(temporary);
        name_the_target(failed.value(), temporary, target);
        failed.reraise();
    }
    record_temporary("temporary_ended", temporary);
}

void write_file(nb::handle path, const char* mode, const std::function<void(nb::handle)>& body, nb::handle open,
                nb::handle options) {
    nb::object opener = open ? nb::borrow(open) : nb::module_::import_("builtins").attr("open");
    nb::object file_mode = exclusive_mode(mode);
    replace_from_temporary(path, [&](nb::handle temporary) {
        nb::tuple args = nb::make_tuple(temporary, file_mode);
        nb::object file = steal_checked(PyObject_Call(opener.ptr(), args.ptr(), options ? options.ptr() : nullptr));
        try {
            body(file);
        } catch (...) {
            translate_current_exception();
            HandledError failed;
            cleanup_keeping_error([&] { file.attr("close")(); });
            failed.reraise();
        }
        // A full disk often shows only here, when the last buffer is flushed: then this is the failure.
        file.attr("close")();
    });
}

namespace {

// A character that cannot stand in a part of a file name: a path separator, or a control character or line
// break (C0, DEL, C1, U+2028, U+2029), which a listing or a summary line would not show as the file has it.
bool unfit_in_file_name(Py_UCS4 c) {
    return c == '/' || c == '\\' || c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

}  // namespace

nb::object file_part(nb::handle value) {
    nb::object text = str_of(value);
    PyObject* t = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    Py_ssize_t i = 0;
    while (i < length && !unfit_in_file_name(PyUnicode_READ(kind, data, i))) ++i;
    if (i == length) return text;
    nb::object cleaned = steal_checked(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(t)));
    if (PyUnicode_CopyCharacters(cleaned.ptr(), 0, t, 0, length) < 0) throw_pending();
    for (; i < length; ++i)
        if (unfit_in_file_name(PyUnicode_READ(kind, data, i)) && PyUnicode_WriteChar(cleaned.ptr(), i, '-') < 0)
            throw_pending();
    return cleaned;
}

nb::object inside_directory(nb::handle directory, nb::handle path, const char* what, nb::handle name) {
    nb::object os_path = nb::module_::import_("os.path");
    nb::object root = os_path.attr("realpath")(directory);
    nb::object target = os_path.attr("realpath")(path);
    nb::object common = os_path.attr("commonpath")(nb::make_tuple(root, target));
    if (!common.equal(root) || target.equal(root)) {
        nb::object message = steal_checked(PyUnicode_FromFormat(
            "%s %R names a file outside the directory %R it is written to", what, name.ptr(), directory.ptr()));
        raise(make_exception(PyExc_ValueError, message));
    }
    return nb::borrow(path);
}

LoggedFile::LoggedFile(nb::handle path) : os_(nb::module_::import_("os")) {
    path_ = os_.attr("fspath")(path);
    temporary_ = temporary_name(os_, path_);
    recorder_ = make_function({"handleError", "(record)", adapt<record_write_error>}, nb::str("pyglue"), nb::handle(),
                              nb::handle(), nb::handle(), errors_);
    record_temporary("temporary_created", temporary_);
}

// A log cut short by an error elsewhere still holds every record written so far: it is put in place, unless
// writing it failed -- or unless an ending (Ctrl-C, SIGTERM: an error that is no Exception) cut it short and it
// would take the place of a file of that name that holds something (an earlier run's whole file): a file is
// replaced only by a whole new one.
LoggedFile::~LoggedFile() {
    if (finished_) return;
    PyObject* pending = PyErr_Occurred();
    bool ending = pending && !PyErr_GivenExceptionMatches(pending, PyExc_Exception);
    cleanup_keeping_error([&] {
        // The error that leaves the scope may be held by a C++ exception on its way; the program's record of
        // signals tells an ending all the same.
        nb::object termination = nb::module_::import_("kavex.utils.termination");
        ending = ending || truthy(termination.attr("requested")()) || truthy(termination.attr("interrupted")());
        complete(ending ? CutShort::by_ending : CutShort::by_error);
    });
    if (!finished_) discard();
}

void LoggedFile::watch(nb::handle handler, nb::handle logger, Afterwards afterwards) {
    watch_handler(watched_, recorder_, handler, logger, afterwards == Afterwards::keep);
}

void LoggedFile::adopt(nb::handle logger, const std::function<void()>& open) {
    nb::object target = os_.attr("path").attr("abspath")(temporary_);
    nb::object scan = make_function({"adopt_handlers", "(record)", adapt<adopt_on_record>}, nb::str("pyglue"),
                                    nb::handle(), nb::handle(), nb::handle(),
                                    nb::make_tuple(logger, target, watched_, recorder_));
    logger.attr("addFilter")(scan);
    try {
        open();
    } catch (...) {
        translate_current_exception();
        HandledError failed;
        cleanup_keeping_error([&] { logger.attr("removeFilter")(scan); });
        // The handlers name the temporary file by its absolute name.
        name_the_target(failed.value(), target, path_);
        failed.reraise();
    }
    logger.attr("removeFilter")(scan);
    adopt_handlers(logger, target, watched_, recorder_);
}

// Every handler writes as logging does again; the kept ones are flushed and their file closed (release_file),
// the others detached and closed.
// Returns the first error: a recorded write error, else one of flushing or closing (null when none).  (The
// loops over the watched handlers go over held copies: the handlers run Python code, which may change or
// empty any list holding them.)
nb::object LoggedFile::settle() {
    nb::object failed;
    for (const nb::object& entry : held_items(watched_)) {
        nb::handle handler = item(entry, w_handler), logger = item(entry, w_logger);
        bool kept = truthy(item(entry, w_kept));
        cleanup_keeping_error([&] { handler.attr("__dict__").attr("pop")("handleError", nb::none()); });
        nb::object error = catch_error([&] {
            if (kept) {
                release_file(handler);
                return;
            }
            logger.attr("removeHandler")(handler);
            handler.attr("close")();
        });
        if (!failed.is_valid()) failed = error;
    }
    if (errors_.size() > 0) failed = errors_[0];
    return failed;
}

// What an unfinished or failed file ends with: no handler writes it any more, and it is gone.
void LoggedFile::discard() noexcept {
    cleanup_keeping_error([&] {
        for (const nb::object& entry : held_items(watched_)) {
            nb::handle handler = item(entry, w_handler), logger = item(entry, w_logger);
            cleanup_keeping_error([&] { handler.attr("__dict__").attr("pop")("handleError", nb::none()); });
            cleanup_keeping_error([&] { logger.attr("removeHandler")(handler); });
            cleanup_keeping_error([&] { handler.attr("close")(); });
        }
        watched_.clear();
        errors_.clear();
    });
    remove_quietly(temporary_);
}

void LoggedFile::name_in(nb::handle error) const noexcept {
    cleanup_keeping_error([&] {
        name_the_target(error, temporary_, path_);
        name_the_target(error, os_.attr("path").attr("abspath")(temporary_), path_);
    });
}

void LoggedFile::park() {
    for (const nb::object& entry : held_items(watched_)) {
        nb::object error = catch_error([&] { release_file(item(entry, w_handler)); });
        if (error.is_valid()) append(errors_, error);
    }
}

void LoggedFile::finish() { complete(CutShort::no); }

// Whether the file that the cut-short log would replace stays: an ending cut the log short, and a regular file of
// that name holds something (an empty one, such as the file that took the name for the run, is no earlier result).
bool LoggedFile::keeps_earlier_file(CutShort cut_short) const {
    if (cut_short != CutShort::by_ending) return false;
    nb::object status;
    if (catch_error([&] { status = os_.attr("lstat")(path_); }).is_valid()) return false;  // none there
    return S_ISREG(nb::cast<long>(status.attr("st_mode"))) && nb::cast<long long>(status.attr("st_size")) > 0;
}

void LoggedFile::complete(CutShort cut_short) {
    nb::object failed = settle();
    bool keep_earlier = false;
    if (!failed.is_valid()) failed = catch_error([&] { keep_earlier = keeps_earlier_file(cut_short); });
    if (!failed.is_valid() && !keep_earlier)
        failed = catch_error([&] {
            // No handler may have opened it: then there is no file to show.
            if (truthy(os_.attr("path").attr("lexists")(temporary_))) os_.attr("replace")(temporary_, path_);
        });
    if (failed.is_valid() || keep_earlier) {
        discard();
        finished_ = true;
        if (!failed.is_valid()) return;
        restore_error(failed);
        throw error_already_set();
    }
    record_temporary("temporary_ended", temporary_);
    // A kept handler opens the file under its final name at its next record.
    nb::object final_name = os_.attr("path").attr("abspath")(path_);
    for (const nb::object& entry : held_items(watched_))
        if (truthy(item(entry, w_kept))) item(entry, w_handler).attr("baseFilename") = final_name;
    watched_.clear();
    errors_.clear();
    finished_ = true;
}

}  // namespace pyglue

// Files written whole: new content goes to a temporary file beside the target and replaces the target
// only once it is complete, so a failure (a full disk, an encoding error, an interruption) never leaves a
// half-written file where a good one was.
#include "pyglue/pyglue.hpp"

namespace pyglue {

namespace {

// Run a clean-up step whose own failure must not hide the error being handled.
template <class Step>
void quietly(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
        translate_current_exception();
        PyErr_Clear();
    }
}

// A new name beside `path`: ".<name>.<random>.tmp" in the same folder, so that os.replace stays on one
// file system and a directory listing passes over it.
nb::object temporary_name(nb::handle os, nb::handle path) {
    nb::object os_path = os.attr("path");
    nb::object token = os.attr("urandom")(6).attr("hex")();
    nb::object name = nb::str(".{}.{}.tmp").format(os_path.attr("basename")(path), token);
    return os_path.attr("join")(os_path.attr("dirname")(path), name);
}

// "w" -> "x", "wb" -> "xb", "w+" -> "x+": the temporary file is always a new one.
nb::object exclusive_mode(const char* mode) {
    std::string text(mode);
    if (text.empty() || text[0] != 'w') throw_error(PyExc_ValueError, "a file written whole is opened with a \"w\" mode");
    text[0] = 'x';
    return nb::str(text.c_str());
}

}  // namespace

void replace_from_temporary(nb::handle path, const std::function<void(nb::handle)>& produce) {
    nb::object os = nb::module_::import_("os");
    nb::object target = os.attr("fspath")(path);
    nb::object temporary = temporary_name(os, target);
    try {
        produce(temporary);
        os.attr("replace")(temporary, target);
    } catch (...) {
        translate_current_exception();
        HandledError failed;
        quietly([&] {
            if (truthy(os.attr("path").attr("lexists")(temporary))) os.attr("unlink")(temporary);
        });
        failed.reraise();
    }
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
            quietly([&] { file.attr("close")(); });
            failed.reraise();
        }
        // A full disk often shows only here, when the last buffer is flushed: then this is the failure.
        file.attr("close")();
    });
}

}  // namespace pyglue

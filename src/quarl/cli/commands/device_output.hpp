// What the device commands (parse, learn, vantor) write into their output directory: file names kept inside
// it, one JSON writer, text files written whole, logging handlers of text files, exception files and the summary
// rows that stand in for them, and the snapshot archive of the directory.
#pragma once

#include "scratch_folder.hpp"
#include "support.hpp"

#include <initializer_list>

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// A text that stands in a file name inside the output directory (a device name, a command or feature word).
using pyglue::file_part;

// The file `name` in the output directory, joined with "/" as given; an empty (or absent) directory is the
// current folder, so the name stands alone and never lands at the file-system root.
inline nb::object output_path(nb::handle directory, nb::handle name) {
    if (directory.is_none() || !pyglue::truthy(directory)) return nb::borrow(name);
    return nb::str("{}/{}").format(directory, name);
}

// `value` with every mapping key made a text as the JSON encoder writes it; two keys that would become the
// same text are refused (ValueError) rather than one of them silently dropped.  The entries of a mapping are
// read first and held: a key's hash or the code of what it holds may change the mapping meanwhile.
inline nb::object textual_keys(nb::handle json, nb::handle value) {
    pyglue::RecursionGuard guard(" while encoding output as JSON");
    guard.check();
    if (PyDict_Check(value.ptr())) {
        nb::dict converted, originals;
        for (const nb::object& entry : pyglue::held_items(pyglue::steal_checked(PyDict_Items(value.ptr())))) {
            auto [key, item] = pyglue::unpack_pair(entry);
            nb::object name = PyUnicode_Check(key.ptr()) ? nb::borrow(key) : json.attr("dumps")(key);
            if (converted.contains(name))
                pyglue::throw_error(PyExc_ValueError, nb::str("keys {!r} and {!r} of the output are both {!r} in JSON")
                                                          .format(originals[name], key, name));
            converted[name] = textual_keys(json, item);
            originals[name] = key;
        }
        return std::move(converted);
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list converted;
        for (nb::handle item : value) converted.append(textual_keys(json, item));
        return std::move(converted);
    }
    return nb::borrow(value);
}

// The JSON text of an output (a parsed, learnt or fetched structure), through the module's `json`: keys
// sorted at every level, indented by two, "," and ": " as separators.  Keys of mixed kinds cannot be sorted
// together; they are then all written as texts (textual_keys).  A value that JSON cannot hold raises.
inline nb::object json_text(const Args& a, nb::handle value) {
    nb::object json = global(a, PYGLUE_ID("json"));
    auto encode = [&](nb::handle structure) {
        return json.attr("dumps")(structure, nb::arg("sort_keys") = true, nb::arg("indent") = 2,
                                  nb::arg("separators") = nb::make_tuple(",", ": "));
    };
    nb::object text;
    if (!pyglue::catch_error([&] { text = encode(value); }).is_valid()) return text;
    return encode(textual_keys(json, value));
}

// `_exclude` of an output: what the exclusion lookup gives for (name, device), or an empty list when the
// lookup (or storing its result) fails.
inline void add_exclude(nb::handle output, nb::handle lookup, nb::handle name, nb::handle device) {
    nb::object failed = pyglue::catch_error([&] { output["_exclude"] = lookup(name, device); });
    if (failed.is_valid()) output["_exclude"] = nb::list();
}

// The encoding options of every text file the commands write: UTF-8, with a character that UTF-8 cannot hold
// -- a lone surrogate, which a connection that decodes with surrogateescape gives for a stray byte of the
// device -- written as its escape (\udce9), so that the device's text is kept and the file is whole.
inline nb::dict text_file_options() {
    nb::dict options;
    options["encoding"] = "utf-8";
    options["errors"] = "backslashreplace";
    return options;
}

// A logging handler that writes the text file `path` (appending), with the options of text_file_options.
inline nb::object text_file_handler(const Args& a, nb::handle path) {
    nb::object handler_class = global(a, PYGLUE_ID("logging")).attr("FileHandler");
    return pyglue::call_with(handler_class, nb::make_tuple(path), text_file_options());
}

// Write texts one after another into the file `path`, opened for writing text with the module's `open` (and
// text_file_options) and written whole: a failure (a full disk) leaves no partial file and an earlier file of
// that name untouched, and raises.
inline void write_text_file(const Args& a, nb::handle path, std::initializer_list<nb::handle> texts) {
    pyglue::write_file(path, "w", [&](nb::handle file) {
        for (nb::handle text : texts) file.attr("write")(text);
    }, global(a, PYGLUE_ID("open")), text_file_options());
}

// An exception file: the heading `message`, then the framework's traceback text of `error`.
inline void write_exception_file(const Args& a, nb::handle path, nb::handle message, nb::handle error) {
    nb::object trace = global(a, PYGLUE_ID("format_filter_exception"))(
        nb::arg("exc_type") = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), nb::arg("exc_value") = error,
        nb::arg("tb") = error.attr("__traceback__"));
    write_text_file(a, path, {message, trace});
}


// The summary row that says why something failed when no exception file says it (one could not be
// written, or the reason is the whole story).
inline nb::object reason_row(nb::handle reason) { return nb::str(" -  Reason:         {}").format(reason); }

// The exception file of a failure `error`, written when possible.  Returns a null object when it was
// written, else the reason text (error_line) of `error` for a row in its place: on a full disk the summary
// still says why the command failed, and names no file that does not exist.
inline nb::object write_exception_file_if_possible(const Args& a, nb::handle path, nb::handle message,
                                                   nb::handle error) {
    nb::object failed = pyglue::catch_error([&] { write_exception_file(a, path, message, error); });
    return failed.is_valid() ? error_line(error) : nb::object();
}

// The zip archive <archive_dir>/snapshot.zip of the output directory, announced on the module's `log`.  It is
// made in a scratch folder in the system's temporary folder (an archive directory inside the output directory
// never holds a half-made copy of the archive itself) and then written whole into place.
inline void write_snapshot_archive(const Args& a, nb::handle output, nb::handle archive_dir) {
    nb::object os = global(a, PYGLUE_ID("os")), shutil = global(a, PYGLUE_ID("shutil"));
    nb::object base = os.attr("path").attr("join")(archive_dir, "snapshot");
    global(a, PYGLUE_ID("log")).attr("info")(nb::str("Creating archive file: {a}.zip").format(nb::arg("a") = base));
    ScratchFolder scratch;
    try {
        scratch.make("quarl-archive-");
        nb::object made =
            shutil.attr("make_archive")(os.attr("path").attr("join")(scratch.path(), "snapshot"), "zip", output);
        os.attr("makedirs")(archive_dir, nb::arg("exist_ok") = true);
        pyglue::replace_from_temporary(base + nb::str(".zip"),
                                       [&](nb::handle temporary) { shutil.attr("copyfile")(made, temporary); });
    } catch (...) {
        pyglue::translate_current_exception();
        pyglue::HandledError failed;
        scratch.remove();
        failed.reraise();
    }
    scratch.remove();
}

}  // namespace quarl_cli

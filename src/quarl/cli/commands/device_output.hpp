// What the device commands (parse, learn, vantor) write into their output directory: file names kept inside
// it, one JSON writer, text files written whole, logging handlers of text files, exception files and the summary
// rows that stand in for them, and the snapshot archive of the directory.
#pragma once

#include "scratch_folder.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// ---- the snapshot archive

// What an entry that is not a regular file nor a folder is, as the archive's warning names it.
inline const char* entry_kind(long mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "an entry that is no regular file";
}

// A zip archive of a folder that holds its regular files and folders only, each looked at without following a
// link and opened so that none is followed (O_NOFOLLOW, relative to its folder, which is opened the same way from
// the top): a link that someone put there never brings what it points to into the archive.  Anything else is left
// out and named (left_out), and so is an entry that is gone by the time it is looked at or opened (another program
// writing into the folder removes its temporary files) and one whose name a zip cannot hold (not UTF-8).
class FolderArchive {
public:
    explicit FolderArchive(nb::handle zip)
        : os_(nb::module_::import_("os")),
          zipfile_(nb::module_::import_("zipfile")),
          copy_file_(nb::module_::import_("shutil").attr("copyfileobj")),
          local_time_(nb::module_::import_("time").attr("localtime")),
          zip_(nb::borrow(zip)) {}

    // Add everything below the folder `top` (its own name left out of the entries' names): the files of a folder,
    // then each folder inside it with what it holds.  A folder's own entry is added once it is open.
    void add_folder(nb::handle top) {
        std::vector<std::vector<nb::object>> pending{{}};  // the folders to add, as names below `top`
        while (!pending.empty()) {
            std::vector<nb::object> folder = std::move(pending.back());
            pending.pop_back();
            nb::object descriptor = open_folder(top, folder);
            if (!descriptor.is_valid()) continue;
            std::vector<std::vector<nb::object>> inner;
            then_always(
                [&] {
                    if (!folder.empty()) add_folder_entry(folder, os_.attr("fstat")(descriptor));
                    nb::list names = nb::borrow<nb::list>(os_.attr("listdir")(descriptor));
                    names.sort();
                    for (nb::handle name : names) {
                        std::vector<nb::object> path = folder;
                        path.push_back(nb::borrow(name));
                        if (add_entry(top, descriptor, path)) inner.push_back(std::move(path));
                    }
                },
                [&] { os_.attr("close")(descriptor); });
            for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.push_back(std::move(*it));
        }
    }

    // Each entry that was left out: its path below the folder with what it is ("notes.txt (a symbolic link)").
    const nb::list& left_out() const { return left_out_; }

private:
    nb::object arcname(const std::vector<nb::object>& path) const {
        nb::list parts;
        for (const nb::object& part : path) parts.append(part);
        return nb::str("/").attr("join")(parts);
    }

    // The entry is named as the file system gives its name: a byte that is no UTF-8 shows as its escape (\xff).
    void leave_out(nb::handle top, const std::vector<nb::object>& path, const char* kind) {
        nb::object shown = os_.attr("fsencode")(os_.attr("path").attr("join")(top, arcname(path)))
                               .attr("decode")("utf-8", "backslashreplace");
        left_out_.append(nb::str("{} ({})").format(shown, kind));
    }

    // Whether `error`, of looking at or opening an entry, says that the entry is gone: a file or folder that
    // another program removed after the folder was listed.
    static bool is_gone(nb::handle error) { return pyglue::is_instance(error, PyExc_FileNotFoundError); }

    // Whether a zip entry can be named `name`: its names are UTF-8, which a name that holds bytes of no text (a
    // lone surrogate, as the file system's name is decoded) is not.
    static bool holdable(nb::handle name) {
        return !pyglue::catch_error([&] { name.attr("encode")("utf-8"); }).is_valid();
    }

    static constexpr const char* kGone = "gone before it was read";

    // The folder `path` below `top`, opened one name after another without following a link; an invalid object
    // when it is no folder any more (it was left out).
    nb::object open_folder(nb::handle top, const std::vector<nb::object>& path) {
        nb::object flags = nb::int_(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        nb::object descriptor = os_.attr("open")(top, flags);
        for (const nb::object& name : path) {
            nb::object inner;
            nb::object failed = pyglue::catch_error([&] {
                inner = os_.attr("open")(name, flags | nb::int_(O_NOFOLLOW), nb::arg("dir_fd") = descriptor);
            });
            os_.attr("close")(descriptor);
            if (failed.is_valid()) {
                bool gone = is_gone(failed);
                if (!gone && !pyglue::is_instance(failed, PyExc_NotADirectoryError) && !is_loop(failed)) {
                    pyglue::restore_error(failed);
                    throw pyglue::error_already_set();
                }
                leave_out(top, path, gone ? kGone : "no folder when it was opened");
                return nb::object();
            }
            descriptor = inner;
        }
        return descriptor;
    }

    static bool is_loop(nb::handle error) {
        nb::object number = pyglue::optional_attr(error, "errno");
        return number.is_valid() && pyglue::equal(number, nb::int_(ELOOP));
    }

    // The entry of the folder `path`, whose status (of the folder as opened) is `status`.
    void add_folder_entry(const std::vector<nb::object>& path, nb::handle status) {
        nb::object info = entry_info(arcname(path) + nb::str("/"), status);
        info.attr("external_attr") = info.attr("external_attr") | nb::int_(0x10);  // MS-DOS folder flag
        zip_.attr("writestr")(info, nb::bytes(""));
    }

    // The entry `path` (its last name in the folder open as `folder`): a regular file is added, a folder returns
    // true (it is added with its own entries when it is opened), anything else is left out.
    bool add_entry(nb::handle top, nb::handle folder, const std::vector<nb::object>& path) {
        if (!holdable(path.back())) {
            leave_out(top, path, "a name that is not UTF-8");
            return false;
        }
        nb::object status;
        nb::object missing = pyglue::catch_error([&] {
            status = os_.attr("stat")(path.back(), nb::arg("dir_fd") = folder, nb::arg("follow_symlinks") = false);
        });
        if (missing.is_valid()) {
            if (!is_gone(missing)) {
                pyglue::restore_error(missing);
                throw pyglue::error_already_set();
            }
            leave_out(top, path, kGone);
            return false;
        }
        long mode = nb::cast<long>(status.attr("st_mode"));
        if (S_ISDIR(mode)) return true;
        if (!S_ISREG(mode)) {
            leave_out(top, path, entry_kind(mode));
            return false;
        }
        // O_NONBLOCK: a named pipe put in its place meanwhile is not waited on.
        nb::object flags = nb::int_(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        nb::object descriptor;
        nb::object failed = pyglue::catch_error(
            [&] { descriptor = os_.attr("open")(path.back(), flags, nb::arg("dir_fd") = folder); });
        if (failed.is_valid()) {
            bool gone = is_gone(failed);
            if (!gone && !is_loop(failed)) {
                pyglue::restore_error(failed);
                throw pyglue::error_already_set();
            }
            leave_out(top, path, gone ? kGone : "a symbolic link");
            return false;
        }
        nb::object file = os_.attr("fdopen")(descriptor, "rb");
        pyglue::with_block(file, [&](nb::handle source) {
            nb::object opened = os_.attr("fstat")(descriptor);
            long opened_mode = nb::cast<long>(opened.attr("st_mode"));
            if (!S_ISREG(opened_mode)) {
                leave_out(top, path, entry_kind(opened_mode));
                return;
            }
            nb::object info = entry_info(arcname(path), opened);
            info.attr("compress_type") = zipfile_.attr("ZIP_DEFLATED");
            info.attr("file_size") = opened.attr("st_size");
            pyglue::with_block(zip_.attr("open")(info, "w"), [&](nb::handle target) {
                copy_file_(source, target, 1 << 20);
            });
        });
        return false;
    }

    // The entry's information: its name, its time of change (within the years a zip archive can hold) and its
    // permissions.
    nb::object entry_info(nb::handle name, nb::handle status) {
        nb::object local = local_time_(status.attr("st_mtime"));
        nb::object when = nb::tuple(local[nb::slice(0, 6)]);
        if (pyglue::less(when[0], nb::int_(1980))) when = nb::make_tuple(1980, 1, 1, 0, 0, 0);
        if (pyglue::less(nb::int_(2107), when[0])) when = nb::make_tuple(2107, 12, 31, 23, 59, 59);
        nb::object info = zipfile_.attr("ZipInfo")(name, when);
        info.attr("external_attr") = (status.attr("st_mode") & nb::int_(0xFFFF)) << nb::int_(16);
        return info;
    }

    nb::object os_, zipfile_, copy_file_, local_time_, zip_;
    nb::list left_out_;
};

// The zip archive <archive_dir>/snapshot.zip of the output directory, announced on the module's `log`.  It is
// made in a scratch folder in the system's temporary folder (an archive directory inside the output directory
// never holds a half-made copy of the archive itself) and then written whole into place.  It holds the regular
// files and folders of the output directory (FolderArchive); one warning line on the module's `log` names
// what else was there and was left out (a symbolic link, a named pipe, an entry gone meanwhile, a name that is not
// UTF-8), and the archive is made all the same.
inline void write_snapshot_archive(const Args& a, nb::handle output, nb::handle archive_dir) {
    nb::object os = global(a, PYGLUE_ID("os")), shutil = global(a, PYGLUE_ID("shutil"));
    nb::object base = os.attr("path").attr("join")(archive_dir, "snapshot");
    nb::object log = global(a, PYGLUE_ID("log"));
    log.attr("info")(nb::str("Creating archive file: {a}.zip").format(nb::arg("a") = base));
    ScratchFolder scratch;
    nb::list left_out;
    try {
        scratch.make("quarl-archive-");
        nb::object made = os.attr("path").attr("join")(scratch.path(), "snapshot.zip");
        nb::object zipfile = nb::module_::import_("zipfile");
        nb::object zip = zipfile.attr("ZipFile")(made, "w", zipfile.attr("ZIP_DEFLATED"));
        pyglue::with_block(zip, [&](nb::handle opened) {
            FolderArchive archive(opened);
            archive.add_folder(output);
            left_out = archive.left_out();
        });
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
    if (pyglue::truthy(left_out))
        log.attr("warning")(nb::str("left out of the archive {}.zip, which holds regular files only: {}")
                                .format(base, pyglue::join(", ", left_out)));
}

}  // namespace quarl_cli

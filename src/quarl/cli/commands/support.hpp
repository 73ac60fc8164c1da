// Pieces that several command modules of the `quarl` program share: the cooperative constructor of a
// command, the shared argument step, the --via table of the device commands (parse, learn, vantor) and the
// connection it chooses for a device, what the device commands write -- file names kept inside the output
// directory, one JSON writer, files written whole, exception files, the output folder's record of whose each
// result is (and of the names that the programs writing into it have claimed), and the snapshot archive -- and
// the prompting and template generation of the create subcommands.
#pragma once

#include "pyglue/pyglue.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// The globals of the module that defines the function being called.
inline nb::dict module_globals(const Args& a) { return nb::borrow<nb::dict>(a.globals); }

using pyglue::global;
using pyglue::call_super;

// The parameters of every command's __init__, named in the order of their text.
namespace init_parameters {
constexpr const char* text = "(self, *args, **kwargs)";
enum { p_self, p_args, p_kwargs };
}  // namespace init_parameters

// The first step of a command's __init__: the next class's __init__ with the same arguments.  Returns self.
inline nb::handle init_command(const Args& a) {
    using namespace init_parameters;
    call_super(a, a[p_self], "__init__", a[p_args], a[p_kwargs]);
    return a[p_self];
}

// from <module> import <name>, or None when that import fails with ImportError (other errors propagate).
inline nb::object import_optional(const char* module, const char* name) {
    nb::object found;
    try {
        found = nb::module_::import_(module);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
    // A module without the name is an ImportError of the from-import, too; any other error of reading the name
    // fails as the from-import does.
    nb::object value = pyglue::optional_attr(found, name);
    return value.is_valid() ? value : nb::none();
}

// One option of a command: add_argument(*flags, **keywords) on the command's parser.
inline void add_argument(nb::handle parser, std::initializer_list<const char*> flags, nb::dict keywords) {
    nb::list positional;
    for (const char* flag : flags) positional.append(nb::str(flag));
    nb::object add = parser.attr("add_argument");
    pyglue::steal_checked(PyObject_Call(add.ptr(), nb::tuple(positional).ptr(), keywords.ptr()));
}

// ---- the shared argument step ---------------------------------------------------------------------------

// Dashes that a document or a keyboard layout puts where "-" was meant: the hyphen, the non-breaking hyphen,
// the figure, en and em dashes, the horizontal bar, the minus sign, and their small and full-width forms.
// argparse never reads a word that starts with one as an option.
constexpr const char* kLookalikeDashes = "\u2010\u2011\u2012\u2013\u2014\u2015\u2212\ufe58\ufe63\uff0d";

// An option as typed (`option`: a word up to its "="), and the same in ASCII: a leading run of dashes that
// holds a look-alike one becomes "--", or "-" before a single character ("—devices" is "--devices").
struct TypedOption {
    nb::object typed, ascii, body;  // body: what follows the leading dashes
    bool lookalike = false;         // the leading dashes hold a look-alike one

    explicit TypedOption(nb::handle option) : typed(nb::borrow(option)), ascii(nb::borrow(option)) {
        nb::str lookalikes(kLookalikeDashes);
        body = typed.attr("lstrip")(nb::str("-") + lookalikes);
        nb::object lead = pyglue::steal_checked(
            PyUnicode_Substring(typed.ptr(), 0, pyglue::length(typed) - pyglue::length(body)));
        lookalike = pyglue::truthy(lead.attr("strip")("-"));
        if (lookalike) ascii = nb::str(pyglue::length(body) == 1 ? "-" : "--") + body;
    }
};

// What the options of a command say of an option typed with a look-alike dash or in another case: the option it
// is but for that (`meant`), or the long options that its ASCII form begins, as argparse reads an abbreviation
// (`begun`).
struct Resemblance {
    nb::object meant;
    nb::list begun;
};

// The option of `options` that `option` looks like without being it: the same but for the case ("--DEVICES")
// or a look-alike dash ("—devices"); else -- when it has a look-alike dash, or is an ASCII long option that
// argparse matches with no option because of its case ("--DEV") -- the long options whose ASCII form, in any
// case, it begins.  An ASCII word that begins an option as typed is argparse's own abbreviation: it is left to
// argparse, which takes it or refuses it as ambiguous.
inline Resemblance lookalike_option(nb::handle options, const TypedOption& option) {
    nb::object folded = option.ascii.attr("casefold")();
    Resemblance found;
    bool long_option = pyglue::truthy(option.ascii.attr("startswith")("--")), abbreviation = false;
    for (nb::handle candidate : options) {
        if (pyglue::equal(candidate.attr("casefold")(), folded)) return {nb::borrow(candidate), nb::list()};
        if (!long_option || !pyglue::truthy(candidate.attr("startswith")("--"))) continue;
        if (pyglue::truthy(candidate.attr("casefold")().attr("startswith")(folded))) found.begun.append(candidate);
        abbreviation = abbreviation || pyglue::truthy(candidate.attr("startswith")(option.ascii));
    }
    if (abbreviation && !option.lookalike) found.begun = nb::list();
    if (found.begun.size() == 1) found.meant = found.begun[0];
    return found;
}

// Whether the option `negation` is the negation of `option`: "--no-x" of "--x".
inline bool negates(nb::handle negation, nb::handle option) {
    return pyglue::truthy(option.attr("startswith")("--")) &&
           pyglue::equal(negation, nb::str("--no-") + pyglue::steal_checked(PyUnicode_Substring(option.ptr(), 2, PY_SSIZE_T_MAX)));
}

// The option of `options` that the ASCII `option` is a close misspelling of ("--devcies": "--devices"), or an
// invalid object.  A suggestion is never the word itself, nor its negation or the option it negates: "--ipython"
// is no misspelling of "--no-ipython".
inline nb::object misspelt_option(nb::handle options, nb::handle option) {
    nb::object close_matches = nb::module_::import_("difflib").attr("get_close_matches");
    nb::object close = close_matches(option, options, nb::arg("n") = pyglue::length(options), nb::arg("cutoff") = 0.8);
    for (nb::handle candidate : close)
        if (!pyglue::equal(candidate, option) && !negates(candidate, option) && !negates(option, candidate))
            return nb::borrow(candidate);
    return nb::object();
}

// The words of `argv` that may be options: those before its first "--" (after it, every word is an argument).
inline nb::list option_words(nb::handle argv) {
    nb::list words;
    for (nb::handle word : argv) {
        if (PyUnicode_Check(word.ptr()) && pyglue::equal(word, "--")) break;
        words.append(word);
    }
    return words;
}

// The option part of a word that may be an option: up to its "=", when the word starts with a dash (ASCII or
// look-alike) and holds no blank (argparse reads a word with a blank as an argument).  Invalid otherwise.
inline nb::object option_part(nb::handle word) {
    if (!PyUnicode_Check(word.ptr()) || pyglue::length(word) < 2 || pyglue::truthy(word.attr("__contains__")(" ")))
        return nb::object();
    nb::object first = word[0];
    if (!pyglue::equal(first, "-") && !pyglue::truthy(nb::str(kLookalikeDashes).attr("__contains__")(first)))
        return nb::object();
    return word.attr("split")("=", 1)[0];
}

// Refuse, as a usage error of `parser`, a word among `words` (the command line before "--") that looks like one
// of the parser's options without being it (lookalike_option), naming the option meant; that begins two or more
// of them so, naming them as argparse names those an ambiguous abbreviation could match; or that starts with a
// look-alike dash and is a close misspelling of one (misspelt_option).  Run before the parser reads the line:
// argparse takes a word with a look-alike dash for an argument (parse would run it as a show command).
inline void refuse_lookalike_options(nb::handle parser, nb::handle words) {
    nb::list options = pyglue::new_list(parser.attr("_option_string_actions"));
    for (nb::handle word : words) {
        nb::object part = option_part(word);
        if (!part.is_valid() || pyglue::contains(options, part)) continue;
        TypedOption option(part);
        if (!pyglue::truthy(option.body)) continue;
        Resemblance resemblance = lookalike_option(options, option);
        if (resemblance.begun.size() > 1)
            parser.attr("error")(nb::str("ambiguous option: {} could match {}")
                                     .format(word, pyglue::join(", ", resemblance.begun)));
        nb::object meant = resemblance.meant;
        if (!meant.is_valid() && option.lookalike) meant = misspelt_option(options, option.ascii);
        if (meant.is_valid())
            parser.attr("error")(nb::str("unknown option '{}': did you mean '{}'?").format(part, meant));
    }
}

// The words of a command line that the command's `parser` does not know (`unknown`, in their order), of which
// those among `words` (before "--") may be options.  One of those that starts with "-" and is a close
// misspelling of one of the parser's options ("--devcies", "--ouput=snap") is a usage error that names the
// option meant (the parser's error: exit status 2, before anything runs).  The other words are left to later
// readers of the process arguments; one warning line on standard error names them, so that a word that nobody
// reads is not dropped unseen.
inline void check_unknown_words(nb::handle parser, nb::handle unknown, nb::handle words) {
    if (!pyglue::truthy(unknown)) return;
    nb::list options = pyglue::new_list(parser.attr("_option_string_actions"));
    for (nb::handle word : unknown) {
        nb::object part = option_part(word);
        if (!part.is_valid() || !pyglue::equal(part[0], "-") || !pyglue::contains(words, word)) continue;
        nb::object meant = misspelt_option(options, part);
        if (meant.is_valid())
            parser.attr("error")(nb::str("unknown option '{}': did you mean '{}'?").format(part, meant));
    }
    nb::object text = nb::module_::import_("shlex").attr("join")(unknown);
    nb::object line = nb::str("{}: warning: unrecognised arguments (left in the process arguments for other "
                              "readers): {}\n")
                          .format(parser.attr("prog"), text);
    nb::module_::import_("sys").attr("stderr").attr("write")(line);
}

// The shared argument step of the commands that read the framework's general options: refuse a word that looks
// like an option without being it (refuse_lookalike_options), parse the known arguments, refuse a misspelt
// option and name the other unknown words (check_unknown_words), and leave only the program path and the
// unrecognised arguments in sys.argv.
inline nb::object shared_parse_args(Args a) {
    enum { p_self, p_argv };
    nb::handle self = a[p_self];
    nb::object parser = self.attr("parser");
    self.attr("add_general_opts")(parser);
    nb::object sys = nb::module_::import_("sys");
    // The line is read twice: an argv of None is the process arguments, as the parser reads it.
    nb::object given = nb::borrow(a[p_argv]);
    if (given.is_none()) given = pyglue::steal_checked(PySequence_GetSlice(sys.attr("argv").ptr(), 1, PY_SSIZE_T_MAX));
    nb::list line = pyglue::new_list(given);
    nb::list words = option_words(line);
    refuse_lookalike_options(parser, words);
    nb::object parsed = parser.attr("parse_known_args")(line);
    nb::object args = parsed[0], unknown = parsed[1];
    check_unknown_words(parser, unknown, words);
    nb::list argv;
    argv.append(sys.attr("argv")[0]);
    nb::object extend = argv.attr("extend");
    extend(unknown);
    sys.attr("argv") = argv;
    return args;
}

// ---- the device commands (parse, learn, vantor) --------------------------------------------------------------

// Between devices, between commands on a device and between features: an ending of the program (Ctrl-C,
// SIGTERM) that was recorded although its exception was swallowed on the way (a bare except in a parser, a
// __del__) is raised here, so the run stops before the next one.  The framework's check, read through the
// command module's `termination`.
inline void stop_if_ending_requested(const Args& a) {
    global(a, PYGLUE_ID("termination")).attr("raise_if_requested")();
}

// self.vias, the --via table, from the words "device:connection" (none or an empty list: no word); a later word
// for the same device wins.  The table is set on the command first, so the pairs before a malformed word stay
// in it.
inline void fill_via_table(nb::handle self, nb::handle words) {
    nb::dict vias;
    self.attr("vias") = vias;
    if (!pyglue::truthy(words)) return;
    for (nb::handle word : words) {
        nb::list parts = nb::list(word.attr("split")(":"));
        if (parts.size() != 2)
            pyglue::throw_error(PyExc_ValueError,
                                nb::str("--via {!r}: expected one device and one connection as "
                                        "DEVICE:CONNECTION, such as \"dravo-1:ssh\"")
                                    .format(word));
        vias[parts[0]] = parts[1];
    }
}

// Every entry of the --via table `vias` names a device of the testbed's `devices`, by its name or its alias:
// an entry for none (a misspelt name) would leave that device on its default connection unnoticed, so it
// fails the run, in one line, before any device is contacted.  (The entries and the names are held: the code of
// the devices -- an alias, a comparison, the mapping's lookup -- may change or empty any list or table holding
// them.)
inline void check_via_devices(nb::handle vias, nb::handle devices) {
    for (const nb::object& entry : pyglue::held_items(vias.attr("items")())) {
        auto [key, connection] = pyglue::unpack_pair(entry);
        if (pyglue::contains(devices, key)) continue;
        bool aliased = false;
        for (const nb::object& name : pyglue::held_items(devices)) {
            nb::object device = devices[name];
            nb::object alias = pyglue::optional_attr(device, "alias");
            aliased = aliased || (alias.is_valid() && pyglue::equal(alias, key));
        }
        if (!aliased)
            pyglue::throw_error(PyExc_Exception, nb::str("--via '{}:{}': the testbed has no device named or aliased "
                                                         "'{}'").format(key, connection, key));
    }
}

// What no file name or summary line can show in a device name: a lone surrogate (what a testbed file or the
// command line give for bytes that are not UTF-8) or a NUL byte.  Null when the name holds neither.  (Other
// control characters and line breaks are cleaned in file names, see file_part.)
inline const char* unshowable_in_name(nb::handle name) {
    if (pyglue::catch_error([&] { name.attr("encode")("utf-8"); }).is_valid())
        return "a lone surrogate (a byte that is not UTF-8 text)";
    if (PyUnicode_FindChar(name.ptr(), 0, 0, PyUnicode_GET_LENGTH(name.ptr()), 1) != -1) return "a NUL byte";
    return nullptr;
}

// The selected devices (`names`, looked up in the testbed's `devices`; a name it lacks is reported elsewhere) are
// named in files and summary lines: a device whose name holds what neither can show (unshowable_in_name) is
// refused, in one line that names it, before any device is contacted.  (The names are held: a device's code may
// empty any list holding them.)
inline void check_device_names(nb::handle devices, nb::handle names) {
    for (const nb::object& name : pyglue::held_items(names)) {
        if (!pyglue::contains(devices, name)) continue;
        nb::object device = devices[name];
        nb::object device_name = device.attr("name");
        if (!PyUnicode_Check(device_name.ptr())) continue;
        const char* unshowable = unshowable_in_name(device_name);
        if (!unshowable) continue;
        pyglue::throw_error(PyExc_Exception, nb::str("device {!r}: its name holds {}, which no file name or summary "
                                                     "line can show; rename it in the testbed file")
                                                 .format(device_name, unshowable));
    }
}

// The connection chosen for a device in the --via table `vias`: the entry of its name, else of its alias; an
// invalid object when there is neither.
inline nb::object chosen_via(nb::handle vias, nb::handle device) {
    for (const char* key : {"name", "alias"}) {
        nb::object value = device.attr(key);
        if (pyglue::contains(vias, value)) return vias[value];
    }
    return nb::object();
}

// ---- what the device commands write ------------------------------------------------------------------------

// A text that stands in a file name inside the output directory (a device name, a command or feature word).
using pyglue::file_part;

// The file `name` in the output directory, joined with "/" as given; an empty (or absent) directory is the
// current folder, so the name stands alone and never lands at the file-system root.
inline nb::object output_path(nb::handle directory, nb::handle name) {
    if (directory.is_none() || !pyglue::truthy(directory)) return nb::borrow(name);
    return nb::str("{}/{}").format(directory, name);
}

// The run's record of the files its devices, commands and features write (file name -> owner), kept on the
// command (`_output_names`) -- with the names that the output folder's record of results gives to owners
// (ResultRecord) --, and of the files each of them owns by itself, under its own name (`_own_names`, file name
// -> owner); both made anew by each run (start_output_names), and on first use when the steps are called on
// their own.
inline nb::object output_names(nb::handle self) {
    return self.attr("__dict__").attr("setdefault")("_output_names", nb::dict());
}
inline nb::object own_names(nb::handle self) {
    return self.attr("__dict__").attr("setdefault")("_own_names", nb::dict());
}
inline void start_output_names(nb::handle self) {
    self.attr("_output_names") = nb::dict();
    self.attr("_own_names") = nb::dict();
}

// Who a file of the device commands belongs to (its owner): the program that writes it ("parse", "learn",
// "vantor"; "connection log" for a device's connection log, which parse and learn both write), the command or
// feature ("" for a connection log), and the device's name -- all three as texts, as the output folder's record
// of results keeps them (ResultRecord).
inline nb::object result_owner(const char* program, nb::handle what, nb::handle device_name) {
    return nb::make_tuple(nb::str(program), pyglue::str_of(what), pyglue::str_of(device_name));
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

// The one-line text of an error for a summary row: "Type: message".
inline nb::object error_line(nb::handle error) {
    nb::object text = nb::str("{}: {}").format(pyglue::class_name(error), error);
    return nb::str(" ").attr("join")(text.attr("split")());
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

// ---- the record of results ----------------------------------------------------------------------------------

// The record that an output folder keeps of the files the device commands wrote in it: a hidden JSON file,
// ".quarl-results.json", which gives each file name to its owner (result_owner) under "files".  By it a run tells
// an earlier result of its own command or feature and device from a file of the same name that another device,
// command or program wrote, or that a user put there: a file name alone cannot tell them apart (two names that
// clean alike, learn's and vantor's files of one feature, a folder of an earlier version).  Under "claims" it
// lists the names that the programs writing into the folder now have taken (ResultRecord::claim), each with its
// owner, grouped by program: no other program takes them while that program runs.  (Earlier versions read
// "files" only, and wrote no "claims".)
constexpr const char* kResultRecordName = ".quarl-results.json";
constexpr const char* kResultRecordAbout =
    "The owner of each file that quarl parse, learn and vantor wrote in this folder: [program, command or "
    "feature, device]. A later run removes an earlier result only when this record gives it to the same owner, "
    "and gives no name of one owner to another. Under \"claims\", the names that programs writing into this "
    "folder have taken while they run, with their owner and whether a file had the name then; no other program "
    "takes them until that program has ended.";

// The folder of an output directory text: an empty (or absent) one is the current folder.
inline nb::object output_folder(nb::handle directory) {
    if (directory.is_none() || !pyglue::truthy(directory)) return nb::str(".");
    return nb::borrow(directory);
}

// "parse's 'show version' on R1": the owner of a command's or feature's files as a warning names it.
inline nb::object owner_text(nb::handle owner) {
    return nb::str("{}'s {!r} on {}").format(owner[0], owner[1], owner[2]);
}

// Whether `error` says that a file or its folder is not there (the folder may not be made yet, or be a file).
inline bool not_there(nb::handle error) {
    return pyglue::is_instance(error, PyExc_FileNotFoundError) || pyglue::is_instance(error, PyExc_NotADirectoryError);
}

// ---- the programs that claim names in a folder

// What /proc says of the process `pid`: whether it has an entry there, whether it is a zombie (it has ended and
// is not yet reaped), and when it started (clock ticks after the machine's start; -1 when not told).
struct ProcessEntry {
    bool found = false, zombie = false;
    long long start = -1;
};

inline ProcessEntry process_entry(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, the fields after its last ")" do
    // not.  The start is the 22nd field.
    std::string::size_type name_end = text.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(text.substr(name_end + 1));
    ProcessEntry entry;
    std::string state, skipped;
    fields >> state;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    entry.found = true;
    entry.zombie = state == "Z";
    if (!(fields >> entry.start)) entry.start = -1;
    return entry;
}

// The identity of this start of the machine (the kernel's boot id), or "" where it is not told.
inline nb::object machine_start() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return nb::str(id.c_str());
}

// This program, as its claims name it: (host name, machine start, process id, process start or None).  The
// machine start and the process start tell this process from one that gets its id after it has ended, on this
// start of the machine or a later one.
inline nb::object this_program() {
    long pid = static_cast<long>(getpid());
    ProcessEntry entry = process_entry(pid);
    nb::object start = entry.start >= 0 ? nb::object(nb::int_(entry.start)) : nb::none();
    return nb::make_tuple(nb::module_::import_("socket").attr("gethostname")(), machine_start(), nb::int_(pid),
                          start);
}

// Whether the program `program` (as this_program gives it; `here` is this program) has ended: one of this host
// whose process is gone -- the machine has started again since, no process has its id, or the one that has it is
// a zombie or started at another time.  A program of another host (a folder shared over the network) counts as
// running: its end cannot be seen from here.
inline bool program_ended(nb::handle program, nb::handle here) {
    if (!pyglue::equal(program[0], here[0])) return false;
    nb::object boot = program[1], this_boot = here[1];
    if (pyglue::truthy(boot) && pyglue::truthy(this_boot) && !pyglue::equal(boot, this_boot)) return true;
    long pid = nb::cast<long>(nb::object(program[2]));  // a positive pid_t (claiming_program)
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    ProcessEntry entry = process_entry(pid);
    if (!entry.found) return false;
    nb::object start = program[3];
    return entry.zombie || (!start.is_none() && entry.start >= 0 && nb::cast<long long>(start) != entry.start);
}

// ---- reading and writing the record

// What a record holds: its files (file name -> owner tuple) and its claims (file name -> (owner tuple, program,
// whether the name was new: no file had it when it was claimed)).
struct RecordTables {
    nb::dict files, claims;
};

// Whether `value` is a list of `count` texts.
inline bool text_list(nb::handle value, Py_ssize_t count) {
    if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) != count) return false;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(value.ptr(), i))) return false;
    return true;
}

// The program of a group of claims, {"host", "boot", "pid", "start"} as this_program gives it, or an invalid
// object when it is not one: a host and a boot text, a process id that names one process (kill() reads 0 and
// negative ids as groups), a start that is a count or null.
inline nb::object claiming_program(nb::handle value) {
    if (!PyDict_Check(value.ptr()) || PyDict_GET_SIZE(value.ptr()) != 4) return nb::object();
    nb::dict fields = nb::borrow<nb::dict>(value);
    nb::object host = fields.get("host", nb::none()), boot = fields.get("boot", nb::none());
    nb::object pid = fields.get("pid", nb::none()), start = fields.get("start", nb::none());
    auto count = [](nb::handle number, long long most) {
        if (!PyLong_CheckExact(number.ptr())) return false;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        return !overflow && n >= 0 && n <= most;
    };
    if (!PyUnicode_Check(host.ptr()) || !PyUnicode_Check(boot.ptr()) || !count(pid, INT_MAX) ||
        nb::cast<long long>(pid) == 0 || !(start.is_none() || count(start, LLONG_MAX)))
        return nb::object();
    return nb::make_tuple(host, boot, pid, start);
}

// The claims of a record's data (RecordTables::claims); raises ValueError, naming what is wrong, when they are
// not a list of {"program": ..., "names": {file name: [program, command or feature, device, "new" or
// "existing"]}}.
inline nb::dict read_claims(nb::handle data) {
    nb::dict claims;
    nb::object groups = data.attr("get")("claims", nb::list());
    if (!PyList_Check(groups.ptr()))
        pyglue::throw_error(PyExc_ValueError, "its \"claims\" are not a list of programs with the names they claimed");
    for (nb::handle group : groups) {
        nb::object program, names;
        if (PyDict_Check(group.ptr())) {
            program = claiming_program(nb::borrow<nb::dict>(group).get("program", nb::none()));
            names = nb::borrow<nb::dict>(group).get("names", nb::none());
        }
        if (!program.is_valid() || !PyDict_Check(names.ptr()))
            pyglue::throw_error(PyExc_ValueError, nb::str("its claims {!r} are not a program with the names it "
                                                          "claimed").format(group));
        for (auto [name, claim] : nb::borrow<nb::dict>(names)) {
            nb::object kind = text_list(claim, 4) ? nb::object(claim[3]) : nb::none();
            if (!PyUnicode_Check(name.ptr()) || !(pyglue::equal(kind, "new") || pyglue::equal(kind, "existing")))
                pyglue::throw_error(PyExc_ValueError, nb::str("its claim {!r} is not a file name with its [program, "
                                                              "command or feature, device, \"new\" or \"existing\"]")
                                                          .format(name));
            nb::object owner = pyglue::steal_checked(PyList_GetSlice(claim.ptr(), 0, 3));
            claims[name] = nb::make_tuple(nb::tuple(owner), program, nb::bool_(pyglue::equal(kind, "new")));
        }
    }
    return claims;
}

// What the record at `path` holds: empty tables when there is no such file.  Raises when it cannot be read, or
// holds something other than a record: ValueError, naming what is wrong.
inline RecordTables read_result_record(nb::handle path) {
    RecordTables tables;
    nb::object data;
    nb::object missing = pyglue::catch_error([&] {
        nb::dict options;
        options["encoding"] = "utf-8";
        nb::object file = pyglue::call_with(nb::module_::import_("builtins").attr("open"), nb::make_tuple(path, "r"),
                                            options);
        pyglue::with_block(file, [&](nb::handle opened) { data = nb::module_::import_("json").attr("load")(opened); });
    });
    if (missing.is_valid()) {
        if (not_there(missing)) return tables;
        pyglue::restore_error(missing);
        throw pyglue::error_already_set();
    }
    nb::object files = PyDict_Check(data.ptr()) ? nb::object(data.attr("get")("files")) : nb::none();
    if (!PyDict_Check(files.ptr()))
        pyglue::throw_error(PyExc_ValueError, "it holds no mapping of file names under \"files\"");
    for (auto [name, owner] : nb::borrow<nb::dict>(files)) {
        if (!PyUnicode_Check(name.ptr()) || !text_list(owner, 3))
            pyglue::throw_error(PyExc_ValueError, nb::str("its entry {!r} is not a file name with its [program, "
                                                          "command or feature, device]").format(name));
        tables.files[name] = pyglue::steal_checked(PySequence_Tuple(owner.ptr()));
    }
    tables.claims = read_claims(data);
    return tables;
}

// The lines of a JSON mapping of file names to lists, one entry a line after `indent`.  JSON's own encoder writes
// the entries in one call (a record of a large folder is written after each device or feature); an entry ends
// where '"], "' stands, which no text in it can hold (a quote in a text is escaped).
inline nb::object entry_lines(nb::handle entries, const char* indent) {
    nb::object text = nb::module_::import_("json").attr("dumps")(entries, nb::arg("sort_keys") = true);
    return text[nb::slice(1, -1)].attr("replace")("\"], \"", nb::str("\"],\n{}\"").format(indent));
}

// The text of a record of `tables`: its files, then -- when there are any -- its claims, a group per program.
inline nb::object result_record_text(const RecordTables& tables) {
    nb::object dumps = nb::module_::import_("json").attr("dumps");
    nb::object text = nb::str("{{\n \"about\": {},\n \"files\": {{\n  {}\n }}")
                          .format(dumps(kResultRecordAbout), entry_lines(tables.files, "  "));
    if (pyglue::truthy(tables.claims)) {
        nb::dict groups;  // program -> {file name: [program, command or feature, device, "new" or "existing"]}
        for (auto [name, claim] : tables.claims) {
            nb::object program = claim[1];
            if (!groups.contains(program)) groups[program] = nb::dict();
            nb::list entry = pyglue::new_list(claim[0]);
            entry.append(pyglue::truthy(claim[2]) ? "new" : "existing");
            groups[program][name] = entry;
        }
        nb::list parts;
        static const char* const kProgramFields[] = {"host", "boot", "pid", "start"};
        for (auto [program, names] : groups) {
            nb::dict fields;
            for (int i = 0; i < 4; ++i) fields[kProgramFields[i]] = program[i];
            parts.append(nb::str("  {{\"program\": {}, \"names\": {{\n   {}\n  }}}}")
                             .format(dumps(fields, nb::arg("sort_keys") = true), entry_lines(names, "   ")));
        }
        text = text + nb::str(",\n \"claims\": [\n{}\n ]").format(pyglue::join(",\n", parts));
    }
    return text + nb::str("\n}\n");
}

// ---- the record as a command uses it

// Run `work`, then `ending`, also when `work` raised: its error is then raised as it was (an error of `ending`
// is dropped).
template <class Work, class Ending>
void then_always(Work&& work, Ending&& ending) {
    try {
        work();
    } catch (...) {
        pyglue::translate_current_exception();
        pyglue::HandledError failed;
        pyglue::cleanup_keeping_error(ending);
        failed.reraise();
    }
    ending();
}

// The record of results of an output folder, as a command uses it (a view on its state, which is kept on the
// command as `_result_record`, so that every step of a run, and the worker processes it forks, share it).
// A run reads the record when it starts (open): the names it gives to owners are then not given to other ones
// (name_files), so that two names that clean alike keep the numbered names they had, whatever devices a run
// takes.  Before it writes a file, a run claims its name in the record (claim), under a lock of the folder, so
// that two programs writing into one folder at once never take the same name; it gives its claims back when it
// ends (close), and a later run takes over those of a program that ended without giving them back (killed, or
// stopped at once by a second Ctrl-C).  The run notes each result file it writes, and merges its notes into the
// record file after each device (parse) or feature (learn, vantor) -- written whole, under the folder's lock.
// Worker processes claim and note nothing for good: their caller claims their names before it starts them, and
// notes what their results name.  A step called on its own (no run opened the folder's record) reads the record
// anew, and saves its notes and gives back its claims when it is done.  A record that cannot be read is taken as
// none, and one that cannot be written is only warned about, each in one line on the module's `log`: the
// results are written all the same.
class ResultRecord {
public:
    ResultRecord(const Args& a, nb::handle self, nb::handle directory) : a_(a) {
        nb::object held = self.attr("__dict__").attr("get")("_result_record");
        if (!held.is_none() && pyglue::equal(held["directory"], directory)) {
            state_ = nb::borrow<nb::dict>(held);
            return;
        }
        state_ = read(a, self, directory, false);
    }
    // A step called on its own that leaves by an error gives back its claims all the same.
    ~ResultRecord() {
        if (!batched() && pyglue::truthy(state_["claims"])) pyglue::cleanup_keeping_error([&] { settle(true); });
    }
    ResultRecord(const ResultRecord&) = delete;
    ResultRecord& operator=(const ResultRecord&) = delete;

    // Read the record of the folder `directory` for a run of the command `self`, which saves its notes when
    // told to (save) and gives back its claims when it ends (close).
    static void open(const Args& a, nb::handle self, nb::handle directory) {
        self.attr("_result_record") = read(a, self, directory, true);
    }

    // The end of the run of the command `self`, if it opened a record: its notes are saved and its claims given
    // back.
    static void close(const Args& a, nb::handle self) {
        nb::object held = self.attr("__dict__").attr("get")("_result_record");
        if (held.is_none()) return;
        ResultRecord record(a, self, held["directory"]);
        self.attr("__dict__").attr("pop")("_result_record");
        record.settle(true);
    }

    // The owner the record gives the file `path` of the folder to, or None.
    nb::object owner_of(nb::handle path) const {
        return state_["owners"].attr("get")(os().attr("path").attr("basename")(path));
    }

    // This run wrote the file `path` of the folder for `owner`.
    void note(nb::handle path, nb::handle owner) {
        nb::object name = os().attr("path").attr("basename")(path);
        state_["owners"][name] = owner;
        state_["pending"][name] = owner;
    }

    // Claim the files `files` (paths in the folder) for `owner`, in the record as it is now, under the folder's
    // lock: true when they are this run's to write -- no other owner has one of them (in the record's files, or in
    // a claim of a program that runs), nor does another program for the same owner --, and then the record says
    // so until the run ends; false when one of them is taken, and then `names` (the run's own record of names,
    // output_names) says what holds it, so that the run does not ask again.  Names the run claimed already need
    // no new claim, nor do those of a worker process (its caller claimed them before it started the worker).
    // Where the record cannot be written the files are the run's as far as it knows, and a warning says so, once.
    bool claim(nb::handle files, nb::handle owner, nb::handle names) {
        nb::object os = this->os();
        nb::dict claimed = state_["claims"];
        std::vector<std::pair<nb::object, nb::object>> paths;  // (path, its name in the folder)
        bool ours = true;
        for (nb::handle file : files) {
            paths.emplace_back(nb::borrow(file), os.attr("path").attr("basename")(file));
            ours = ours && pyglue::equal(claimed.get(paths.back().second, nb::none()), owner);
        }
        if (ours || in_worker()) return true;
        bool free = true;
        nb::object failed = transact([&](RecordTables& tables) {
            nb::object program = state_["program"];
            for (const auto& [path, name] : paths) {
                nb::object holder = tables.files.get(name, nb::none()), held = tables.claims.get(name, nb::none());
                if (!holder.is_none() && !pyglue::equal(holder, owner)) names[path] = holder;
                else if (!held.is_none() && !(pyglue::equal(held[0], owner) && pyglue::equal(held[1], program)))
                    names[path] = held;
                else continue;
                free = false;
            }
            if (!free) return false;
            for (const auto& [path, name] : paths) {
                bool fresh = !pyglue::truthy(os.attr("path").attr("lexists")(path));
                tables.claims[name] = nb::make_tuple(owner, program, nb::bool_(fresh));
                claimed[name] = owner;
            }
            return true;
        });
        if (failed.is_valid() && !not_there(failed)) warn_unwritten(failed);
        return free;
    }

    // Run `work` with the folder's lock held from its first claim to its end, so that the names it claims are
    // written into the record at once.
    template <class Work>
    void claiming(Work&& work) {
        claiming_ = true;
        then_always(work, [&] {
            claiming_ = false;
            if (!tables_) return;
            nb::object failed = pyglue::catch_error([&] { finish(); });
            if (failed.is_valid()) warn_unwritten(failed);
        });
    }

    // The notes of a step called on its own are saved, and its claims given back, once it is done; a run's wait
    // for save and close.
    void done() {
        if (!batched()) settle(true);
    }

    // Merge the notes into the record file (settle).
    void save() { settle(false); }

private:
    static nb::dict read(const Args& a, nb::handle self, nb::handle directory, bool batched) {
        nb::object os = global(a, PYGLUE_ID("os"));
        nb::dict state;
        state["directory"] = directory;
        state["path"] = os.attr("path").attr("join")(output_folder(directory), kResultRecordName);
        state["batched"] = batched;
        state["warned"] = false;
        state["pending"] = nb::dict();
        state["claims"] = nb::dict();  // file name -> owner: the names this run has claimed in the record
        state["program"] = this_program();
        nb::dict owners;
        nb::object failed = pyglue::catch_error([&] { owners = read_result_record(state["path"]).files; });
        if (failed.is_valid())
            global(a, PYGLUE_ID("log")).attr("warning")(
                nb::str("cannot read the folder's record of results {} ({}): it is taken as none (no earlier result "
                        "is removed), and replaced by this run's")
                    .format(state["path"], error_line(failed)));
        state["owners"] = owners;
        // The names it gives away are taken for this run's naming (name_files), before any is claimed.
        nb::object names = output_names(self);
        for (auto [name, owner] : owners) names.attr("setdefault")(output_path(directory, name), owner);
        return state;
    }

    bool batched() const { return pyglue::truthy(state_["batched"]); }

    // Whether this is a worker process that a run forked (its state is the run's, its process another).
    bool in_worker() const {
        return nb::cast<long>(nb::object(state_["program"][2])) != static_cast<long>(getpid());
    }

    // Merge the notes into the record file, and with `release` give back the names this run claimed (give_back:
    // a file that an interruption put in place unnoted -- a connection log, the console file of the command it
    // cut short -- stays the run's).  When it cannot be written, the notes are kept for a later try and a warning
    // says so, once; claims that cannot be given back are taken over once this program has ended.
    void settle(bool release) {
        nb::dict claimed = state_["claims"];
        bool releasing = release && pyglue::truthy(claimed) && !in_worker();
        if (!pyglue::truthy(state_["pending"]) && !releasing) return;
        nb::object program = state_["program"];
        nb::object failed = transact([&](RecordTables& tables) {
            bool changed = false;
            for (auto [name, owner] : nb::borrow<nb::dict>(state_["pending"])) {
                changed = changed || !tables.files.contains(name) || !pyglue::equal(tables.files[name], owner);
                tables.files[name] = owner;
            }
            if (!releasing) return changed;
            for (auto [name, owner] : claimed) {
                nb::object held = tables.claims.get(name, nb::none());
                if (held.is_none() || !pyglue::equal(held[1], program)) continue;
                give_back(tables, name, held);
                changed = true;
            }
            return changed;
        });
        if (releasing) claimed.clear();
        // A folder that is gone holds none of the files noted.
        if (!failed.is_valid() || not_there(failed)) {
            state_["pending"].attr("clear")();
            return;
        }
        warn_unwritten(failed);
    }

    void warn_unwritten(nb::handle error) {
        if (pyglue::truthy(state_["warned"])) return;
        state_["warned"] = true;
        warn(nb::str("could not write the folder's record of results {} ({}): a later run cannot tell this run's "
                     "results from another's, and keeps them")
                 .format(state_["path"], error_line(error)));
    }

    // Change the record: under an exclusive lock of the folder (flock; where the folder cannot be locked, without
    // one), the record file as it is now -- read again: another program may have changed it; one that cannot be
    // read counts as empty --, with the claims of programs that have ended taken over (take_over_ended), changed
    // by `change` (which returns whether it changed the tables), and written whole when changed.  Within
    // claiming() the lock, and the tables, are kept to its end.  Returns the error that kept it from being done
    // (the folder may be gone), else a null object.
    template <class Change>
    nb::object transact(Change&& change) {
        return pyglue::catch_error([&] {
            if (!tables_) begin();
            then_always([&] { changed_ = change(*tables_) || changed_; },
                        [&] {
                            if (!claiming_) finish();
                        });
        });
    }

    // Lock the folder and read the record (transact).
    void begin() {
        nb::object os = this->os();
        lock_ = os.attr("open")(output_folder(state_["directory"]), os.attr("O_RDONLY"));  // may be gone
        then_always(
            [&] {
                nb::object fcntl = nb::module_::import_("fcntl");
                pyglue::catch_error([&] { fcntl.attr("flock")(lock_, fcntl.attr("LOCK_EX")); });
                RecordTables tables;
                pyglue::catch_error([&] { tables = read_result_record(state_["path"]); });
                changed_ = take_over_ended(tables);
                tables_ = tables;
            },
            [&] {
                if (!tables_) unlock();
            });
    }

    // Write the record when it changed, and unlock the folder (transact).
    void finish() {
        then_always(
            [&] {
                if (changed_) write_text_file(a_, state_["path"], {result_record_text(*tables_)});
            },
            [&] { unlock(); });
    }

    void unlock() {
        tables_.reset();
        changed_ = false;
        nb::object folder = std::move(lock_);
        lock_ = nb::object();
        if (folder.is_valid()) os().attr("close")(folder);
    }

    // The claim `held` of the name `name` leaves the record.  A file that its program wrote under the name -- one
    // is there now, and none was when the name was claimed -- and that the record does not give to anyone yet is
    // given to the claim's owner, as the program would have noted it.  (A file that had the name before stays the
    // record's as it was: none can tell whether the program replaced it.)
    void give_back(RecordTables& tables, nb::handle name, nb::handle held) const {
        if (pyglue::truthy(held[2]) && !tables.files.contains(name) &&
            pyglue::truthy(os().attr("path").attr("lexists")(output_path(state_["directory"], name))))
            tables.files[name] = held[0];
        nb::del(tables.claims[name]);
    }

    // The claims of programs that have ended without giving them back (program_ended) are given back for them
    // (give_back).  Returns whether it changed the tables.
    bool take_over_ended(RecordTables& tables) {
        if (!pyglue::truthy(tables.claims)) return false;
        nb::object here = state_["program"];
        nb::dict ended;  // program -> whether it has ended
        bool changed = false;
        for (const nb::object& entry : pyglue::held_items(tables.claims.attr("items")())) {
            auto [name, held] = pyglue::unpack_pair(entry);
            nb::object program = held[1];
            if (!ended.contains(program)) ended[program] = nb::bool_(program_ended(program, here));
            if (!pyglue::truthy(ended[program])) continue;
            give_back(tables, name, held);
            changed = true;
        }
        return changed;
    }

    nb::object os() const { return global(a_, PYGLUE_ID("os")); }
    void warn(nb::handle text) const { global(a_, PYGLUE_ID("log")).attr("warning")(text); }

    const Args& a_;
    nb::dict state_;
    // While the record is being changed (transact): the folder, open and locked, and the record as read.
    nb::object lock_;
    std::optional<RecordTables> tables_;
    bool changed_ = false;
    bool claiming_ = false;  // within claiming()
};

// Save the notes of the run's record of results of the command `self`, if its run opened one.
inline void save_result_record(const Args& a, nb::handle self) {
    nb::object held = self.attr("__dict__").attr("get")("_result_record");
    if (!held.is_none()) ResultRecord(a, self, held["directory"]).save();
}

// Run `work`, then save the notes of the run's record of results (save_result_record), also when `work`
// raised (its error is then raised as it was): an interrupted run leaves its record saying whose are the
// results it wrote.
template <class Work>
void with_record_saved(const Args& a, nb::handle self, Work&& work) {
    then_always(work, [&] { save_result_record(a, self); });
}

// Run `work`, the part of a run that uses the record of results it opened, then end the run's use of the record
// (ResultRecord::close), also when `work` raised: its claims never outlive it.
template <class Work>
void with_record_closed(const Args& a, nb::handle self, Work&& work) {
    then_always(work, [&] { ResultRecord::close(a, self); });
}

// A command or feature on a device has result files of kinds that say different things (its parsed structure
// and its exception file, say), named `prefix` followed by an ending.  Once a run has reached an outcome for it,
// the files of the other kinds (`endings`) that an earlier run left would stand beside it as though this run had
// produced them: each is removed with the module's `os` when the record of results gives it to the same owner.
// One that the record does not give to that owner -- another's, or one it cannot tell (a folder of an earlier
// version, a file a user put there) -- is kept, and named in one warning line on the module's `log`, as is one
// that cannot be removed.  (Where a run wrote no result because its files could not be written, nothing is
// removed: the earlier files stay as they were, as a failed write leaves them.)
inline void remove_earlier_results(const Args& a, const ResultRecord& record, nb::handle owner, nb::handle prefix,
                                   std::initializer_list<const char*> endings) {
    nb::object os = global(a, PYGLUE_ID("os")), log = global(a, PYGLUE_ID("log"));
    for (const char* ending : endings) {
        nb::object path = prefix + nb::str(ending);
        if (!pyglue::truthy(os.attr("path").attr("lexists")(path))) continue;
        if (!pyglue::equal(record.owner_of(path), owner)) {
            log.attr("warning")(nb::str("kept {}: the folder's record of results does not say it is an earlier result "
                                        "of {} (remove it by hand if it is)").format(path, owner_text(owner)));
            continue;
        }
        nb::object failed = pyglue::catch_error([&] { os.attr("remove")(path); });
        if (failed.is_valid() && !pyglue::is_instance(failed, PyExc_FileNotFoundError))
            log.attr("warning")(
                nb::str("could not remove {}, a result of an earlier run: {}").format(path, error_line(failed)));
    }
}

// ---- naming the files ----------------------------------------------------------------------------------------

// What naming the files of an owner does: `reserve` notes its own name before the run claims any (so that no
// other owner's numbered name takes it), `claim` gives it the name its files are written under.
enum class Naming { reserve, claim };

// The prefix of the files that `owner` (a device's connection log, a command or feature on a device) writes:
// its files are the prefix followed by each of `endings`.  It is `prefix` when none of those files is another
// owner's yet, else the first of `prefix`-2, `prefix`-3 ... whose files are all free and none of which another
// owner owns by itself (own_names); the files are then recorded as the owner's (output_names).  Two devices,
// commands or features whose texts clean to the same file part ("a/b" and "a-b") thus never write the same
// file, and a numbered name never takes the own name of another one of the run ("a-b-2"): the later one gets
// the numbered prefix, which its summary names -- and keeps it in later runs into the folder, whose record of
// results gives its names to it.  With the folder's `record`, the files are claimed in it (ResultRecord::claim)
// before they are the owner's: a name that another program writing into the folder at once has taken is not
// given either.  With Naming::reserve the files of `prefix` are only noted as owned by `owner`, and `prefix` is
// returned.
inline nb::object name_files(nb::handle self, nb::handle owner, nb::handle prefix,
                             std::initializer_list<const char*> endings, Naming naming = Naming::claim,
                             ResultRecord* record = nullptr) {
    nb::object names = output_names(self), own = own_names(self);
    if (naming == Naming::reserve) {
        for (const char* ending : endings) own.attr("setdefault")(prefix + nb::str(ending), owner);
        return nb::borrow(prefix);
    }
    for (int n = 1;; ++n) {
        nb::object candidate = n == 1 ? nb::borrow(prefix) : nb::object(prefix + nb::str("-{}").format(n));
        nb::list files;
        for (const char* ending : endings) files.append(candidate + nb::str(ending));
        bool free = true;
        for (nb::handle file : files) {
            nb::object holder = names.attr("get")(file);
            free = free && (holder.is_none() || holder.equal(owner));
            nb::object own_holder = own.attr("get")(file);
            free = free && (n == 1 || own_holder.is_none() || own_holder.equal(owner));
        }
        if (!free || (record && !record->claim(files, owner, names))) continue;
        for (nb::handle file : files) names[file] = owner;
        return candidate;
    }
}

// The connection log of a device: connection_<name>.txt in the output directory, its name cleaned as the
// other file names are and kept apart from the other devices' (name_files).
inline nb::object connection_log_path(nb::handle self, nb::handle directory, nb::handle device_name,
                                      Naming naming = Naming::claim, ResultRecord* record = nullptr) {
    nb::object prefix = output_path(directory, nb::str("connection_{}").format(file_part(device_name)));
    return name_files(self, result_owner("connection log", nb::str(""), device_name), prefix, {".txt"}, naming,
                      record) +
           nb::str(".txt");
}

// ---- scratch folders --------------------------------------------------------------------------------------

// A scratch folder recorded for its lifetime: a new folder (tempfile.mkdtemp) that is recorded with the
// program's temporary files (kavex.utils.termination) for as long as it exists, so that an ending at once (a
// second Ctrl-C or SIGTERM) removes it with all it holds.  It is made and recorded, and removed and un-recorded,
// with the ending signals held: none comes between making and recording it, nor cuts its removal short.
class ScratchFolder {
public:
    ScratchFolder() : termination_(nb::module_::import_("kavex.utils.termination")) {}

    // Make it, under a new name of `prefix`, random letters and `suffix`, in the folder `where` (an invalid
    // handle: the system's temporary folder).
    void make(const char* prefix, const char* suffix = "", nb::handle where = nb::handle()) {
        nb::object mkdtemp = nb::module_::import_("tempfile").attr("mkdtemp");
        pyglue::with_block(termination_.attr("signals_held")(), [&](nb::handle) {
            path_ = mkdtemp(nb::arg("suffix") = suffix, nb::arg("prefix") = prefix,
                            nb::arg("dir") = where.is_valid() ? where : nb::handle(Py_None));
            termination_.attr("temporary_created")(path_);
        });
    }

    // Its path, once made.
    const nb::object& path() const { return path_; }

    // Remove it with all it holds, when it was made; a second call does nothing.
    void remove() {
        if (!path_.is_valid()) return;
        nb::object rmtree = nb::module_::import_("shutil").attr("rmtree");
        pyglue::with_block(termination_.attr("signals_held")(), [&](nb::handle) {
            rmtree(path_, nb::arg("ignore_errors") = true);
            termination_.attr("temporary_ended")(path_);
            path_ = nb::object();
        });
    }

private:
    nb::object termination_, path_;
};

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

// string_in(s, charset): whether every element of s is in charset; stops at the first that is not.
inline PyObject* string_in(Args a) noexcept {
    enum { p_s, p_charset };
    PyObject* it = PyObject_GetIter(a.raw(p_s));
    if (!it) return nullptr;
    PyObject* item;
    while ((item = PyIter_Next(it))) {
        int member = PySequence_Contains(a.raw(p_charset), item);
        Py_DECREF(item);
        if (member <= 0) {
            Py_DECREF(it);
            if (member < 0) return nullptr;
            Py_RETURN_FALSE;
        }
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

// The characters accepted in typed values: ASCII letters, digits and "_.-".
inline nb::object allowed_charset() {
    nb::object string = nb::module_::import_("string");
    nb::object text = string.attr("ascii_lowercase") + string.attr("ascii_uppercase") + string.attr("digits") +
                      nb::str("_.-");
    return pyglue::steal_checked(PySet_New(text.ptr()));
}

// Whether a typed value (stripped, not empty) is accepted; the default test is string_in with ALLOWED_CHARSET.
using Acceptance = bool (*)(const Args& a, nb::handle value);

// One value of a create subcommand that is asked for while it is missing or empty on the parsed options.
struct Prompt {
    const char* dest;
    const char* text;
    const char* refusal;              // logged at error level for each refused entry
    bool lower = false;               // lower-case the typed text
    Acceptance accepts = nullptr;     // the test of a typed value, when not the character set's
};

inline void prompt_while_missing(const Args& a, nb::handle args, const Prompt& p) {
    nb::dict globals = module_globals(a);
    nb::object logger = pyglue::global(globals, PYGLUE_ID("logger"));
    // Absent means missing: any other error of reading the option is raised as it is.
    auto missing = [&]() {
        nb::object given = pyglue::optional_attr(args, p.dest);
        return !given.is_valid() || !pyglue::truthy(given);
    };
    while (missing()) {
        nb::object line = pyglue::global(globals, PYGLUE_ID("input"))(nb::str(p.text));
        nb::object value = line.attr("strip")();
        if (p.lower) value = value.attr("lower")();
        if (pyglue::truthy(value)) {
            bool accepted = p.accepts ? p.accepts(a, value)
                                      : pyglue::truthy(pyglue::global(globals, PYGLUE_ID("string_in"))(
                                            value, pyglue::global(globals, PYGLUE_ID("ALLOWED_CHARSET"))));
            if (accepted) {
                nb::setattr(args, p.dest, value);
                return;
            }
        }
        logger.attr("error")(nb::str(p.refusal));
    }
}

// What the template engine is lent for one run and gives back however the run ends, an interruption included:
// two scratch folders (ScratchFolder), both removed with all they hold afterwards.
// - Its own folder, in the system's temporary folder.  The engine writes each hook script that it renders to a
//   new file in the system's temporary folder and never removes it, and keeps a replay file of every run (and
//   the clone of a template named by its URL) in the user's home: the command asks for none of them.  For the
//   run, this folder is the engine's temporary folder (tempfile.tempdir) and the folder of its replay files and
//   clones (config(): the user's configuration with those two folders changed).
// - The folder it writes the project into (output()), a hidden one in the current folder.  Once the engine has
//   written the whole project there, deliver() moves it into the current folder in one rename; an interrupted
//   or failed run thus leaves no project folder, empty or part-written.
// The engine's hooks logger is disabled meanwhile (see generate_from_template).
class EngineLoan {
public:
    explicit EngineLoan(nb::handle logging)
        : tempfile_(nb::module_::import_("tempfile")), hooks_log_(logging.attr("getLogger")("cookiecutter.hooks")) {}

    void lend() {
        here_ = nb::module_::import_("os").attr("getcwd")();  // the engine changes the current folder as it works
        engine_folder_.make("quarl-create-");
        output_.make(".quarl-create.", ".tmp", here_);
        was_disabled_ = hooks_log_.attr("disabled");
        hooks_log_.attr("disabled") = nb::bool_(true);
        previous_tempdir_ = tempfile_.attr("tempdir");
        tempfile_.attr("tempdir") = engine_folder_.path();
    }

    // The engine's configuration for the run (its default_config): the user's own, read as the engine reads it,
    // with the replay files and clones in its own folder.
    nb::dict config() const {
        nb::object user = nb::module_::import_("cookiecutter.config").attr("get_user_config")();
        nb::dict config = nb::borrow<nb::dict>(pyglue::steal_checked(PyDict_Copy(user.ptr())));
        config["replay_dir"] = engine_folder_.path();
        config["cookiecutters_dir"] = engine_folder_.path();
        return config;
    }

    // The folder the engine writes the project into (its output_dir).
    const nb::object& output() const { return output_.path(); }

    // Move what the engine wrote into output(), the project folder, into the current folder (put_in_place).
    void deliver() {
        nb::object names = nb::module_::import_("os").attr("listdir")(output());
        for (nb::handle name : nb::module_::import_("builtins").attr("sorted")(names)) put_in_place(name);
    }

    // Take back what lend() gave, as far as it got; a second call does nothing.
    void give_back() {
        if (previous_tempdir_.is_valid()) {
            tempfile_.attr("tempdir") = previous_tempdir_;
            previous_tempdir_ = nb::object();
        }
        if (was_disabled_.is_valid()) {
            hooks_log_.attr("disabled") = was_disabled_;
            was_disabled_ = nb::object();
        }
        engine_folder_.remove();
        output_.remove();
    }

private:
    // Move the folder `name` of output() into the current folder under that name.  A name that is taken there
    // (by a folder, a file or a link) is refused as the engine refuses it, and what holds it is left untouched.
    // The name is claimed by making an empty folder of it, which the project then replaces in one rename: a
    // folder that someone else makes meanwhile is refused too, never replaced.  Claim and rename are made with
    // the ending signals held, so that no claimed folder is left empty.
    void put_in_place(nb::handle name) {
        nb::object os = nb::module_::import_("os");
        nb::object target = os.attr("path").attr("join")(here_, name);
        nb::object held = nb::module_::import_("kavex.utils.termination").attr("signals_held")();
        pyglue::with_block(held, [&](nb::handle) {
            pyglue::try_except([&] { os.attr("mkdir")(target); }, [&](pyglue::HandledError& taken) {
                if (!taken.matches(PyExc_FileExistsError)) taken.reraise();
                nb::object refusal = nb::module_::import_("cookiecutter.exceptions").attr("OutputDirExistsException");
                nb::str text = nb::str("Error: \"{}\" directory already exists").format(name);
                pyglue::raise(pyglue::make_exception(refusal, text), nb::none());
            });
            try {
                os.attr("rename")(os.attr("path").attr("join")(output(), name), target);
            } catch (...) {
                pyglue::translate_current_exception();
                pyglue::HandledError failed;
                pyglue::cleanup_keeping_error([&] { os.attr("rmdir")(target); });
                failed.reraise();
            }
        });
    }

    nb::object tempfile_, hooks_log_;
    nb::object here_;  // the current folder when the run began
    nb::object was_disabled_, previous_tempdir_;  // what lend() changed, while it is lent
    ScratchFolder engine_folder_, output_;
};

// The run of a template subcommand: check the engine, ask for what is missing, then have the engine render
// the template at DEFAULT_COOKIE with the values, as `context` pairs (template variable, option destination),
// and put the project it wrote in the current folder (EngineLoan).  `a` holds the arguments of run,
// "(self, args)".
inline void generate_from_template(const Args& a, std::initializer_list<Prompt> prompts,
                                   std::initializer_list<std::pair<const char*, const char*>> context) {
    enum { p_self, p_args };
    nb::handle args = a[p_args];
    nb::dict globals = module_globals(a);
    pyglue::global(globals, PYGLUE_ID("checkCookiecutterStatus"))();
    for (const Prompt& p : prompts) prompt_while_missing(a, args, p);
    pyglue::global(globals, PYGLUE_ID("logger")).attr("info")(nb::str("Generating your project..."));
    nb::dict extra_context;
    for (const auto& [key, dest] : context) extra_context[key] = args.attr(dest);
    // A template's pre-generation hook refuses values that give no usable name: it prints why and exits
    // before anything is written.  The engine then logs its own traceback on its hooks logger, which the user
    // is spared: the refusal is reported as an error of the command.
    EngineLoan loan(pyglue::global(globals, PYGLUE_ID("logging")));
    try {
        loan.lend();
        pyglue::global(globals, PYGLUE_ID("cookiecutter"))(pyglue::global(globals, PYGLUE_ID("DEFAULT_COOKIE")),
                                                          nb::arg("no_input") = true,
                                                          nb::arg("extra_context") = extra_context,
                                                          nb::arg("default_config") = loan.config(),
                                                          nb::arg("output_dir") = loan.output());
        loan.deliver();
    } catch (...) {
        pyglue::translate_current_exception();
        pyglue::HandledError error;
        loan.give_back();
        nb::object refused = nb::module_::import_("cookiecutter.exceptions").attr("FailedHookException");
        if (!error.matches(refused.ptr())) error.reraise();
        pyglue::throw_error(PyExc_Exception,
                            "the template refused the values given (the reason is printed above); nothing was written");
    }
    loan.give_back();
}

// Options of a template subcommand: each takes one text.
struct TextOption {
    const char* flag;
    const char* dest;
    const char* help;
};

inline void add_text_options(nb::handle parser, std::initializer_list<TextOption> options) {
    for (const TextOption& option : options) {
        nb::dict keywords;
        keywords["type"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        keywords["dest"] = option.dest;
        keywords["help"] = option.help;
        add_argument(parser, {option.flag}, keywords);
    }
}

// The location of a template shipped with the package, under quarl/cli/templates.
inline nb::object shipped_template(const char* name) {
    nb::object package = nb::module_::import_("quarl.cli");
    nb::object path = nb::module_::import_("os.path");
    nb::object directory = path.attr("dirname")(path.attr("abspath")(package.attr("__file__")));
    return path.attr("join")(directory, "templates", name);
}

// What a template subcommand's class says about itself.
struct TemplateSubcommand {
    const char* template_name;  // the shipped template, under quarl/cli/templates
    const char* class_name;
    const char* doc;
    const char* name;
    const char* help;
    const char* description;  // "%s" takes DEFAULT_COOKIE
    pyglue::Impl init;
    pyglue::Impl run;
};

// The module body of a template subcommand: the engine, the engine check of the create group, the logger,
// DEFAULT_COOKIE, ALLOWED_CHARSET and string_in, then the subcommand class.
inline void define_template_module(pyglue::Module& mod, const TemplateSubcommand& sub) {
    mod.attr("logging", nb::module_::import_("logging"));
    mod.attr("string", nb::module_::import_("string"));
    nb::object base = nb::module_::import_("kavex.cli.base");
    nb::object subcommand = base.attr("Subcommand");
    mod.attr("Subcommand", subcommand);
    mod.attr("CustomHelpFormatter", base.attr("CustomHelpFormatter"));
    mod.attr("cookiecutter", import_optional("cookiecutter.main", "cookiecutter"));
    mod.attr("checkCookiecutterStatus",
             nb::module_::import_("quarl.cli.commands.create").attr("checkCookiecutterStatus"));
    mod.attr("logger", pyglue::get_logger(mod.name()));
    nb::object cookie = shipped_template(sub.template_name);
    mod.attr("DEFAULT_COOKIE", cookie);
    mod.attr("ALLOWED_CHARSET", allowed_charset());
    mod.def({"string_in", "(s, charset)", string_in});

    nb::str description(sub.description);
    pyglue::ClassBuilder cls(mod, sub.class_name, subcommand, sub.doc);
    cls.attr("name", nb::str(sub.name))
        .attr("help", nb::str(sub.help))
        .attr("description", pyglue::steal_checked(PyUnicode_Format(description.ptr(), nb::make_tuple(cookie).ptr())))
        .def({"__init__", init_parameters::text, sub.init})
        .def({"parse_args", "(self, argv)", pyglue::adapt<shared_parse_args>})
        .def({"run", "(self, args)", sub.run});
    cls.finish();
}

}  // namespace quarl_cli

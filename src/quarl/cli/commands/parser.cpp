// quarl.cli.commands.parser: the `parse` command.  It connects to the devices of a testbed one
// after another, runs show commands raw, over REST, from the running configuration or through the
// feature library's parsers, and prints the results as JSON or writes console, parsed, exception and
// developer files per device and command, with an 80-wide summary per device.
#include "arguments.hpp"
#include "device_output.hpp"
#include "devices.hpp"
#include "result_record.hpp"
#include "support.hpp"

#include <optional>

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;
using pyglue::catch_error;
using pyglue::fmt;
using pyglue::new_list;
using pyglue::truthy;


// A module global, read when used: the driver rebinds `re`, and every outside call goes through the
// module's names so that they can be replaced.
#define GLOBAL(name) pyglue::global(a.globals, PYGLUE_ID(name))

// ---- options and the argument step ----------------------------------------------------------------

nb::object parser_command_init(Args a) {
    nb::handle self = quarl_cli::init_command(a);
    nb::object add = self.attr("parser").attr("add_argument");
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::object int_type = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    add("commands", "type"_a = str_type, "metavar"_a = "COMMANDS", "nargs"_a = "*",
        "help"_a = "Show command(s) to parse, all can instead be provided to parse all commands");
    add("--testbed-file", "required"_a = true, "type"_a = str_type, "help"_a = "specify testbed_file yaml");
    add("--devices", "type"_a = str_type, "nargs"_a = "*", "help"_a = "Devices to issue commands to");
    add("--output",
        "help"_a = "Directory to store output files to.\nWhen not provided, prints parsed JSON output to screen. (Optional)");
    add("--via", "nargs"_a = "*", "help"_a = "List of connection to use per device \"dravo-1:ssh\"");
    add("--fuzzy", "action"_a = "store_true", "help"_a = "Enable fuzzy matching for commands");
    add("--raw", "action"_a = "store_true", "help"_a = "Store device output without parsing it");
    add("--timeout", "type"_a = int_type, "help"_a = "Devices execution timeout");
    add("--developer", "action"_a = "store_true", "help"_a = "Parser coloured developer mode");
    add("--archive-dir", "type"_a = str_type, "metavar"_a = "", "dest"_a = "archive_dir",
        "help"_a = "Directory to store a .zip of the output");
    add("--learn-hostname", "action"_a = "store_true",
        "help"_a = "Learn the device hostname during connection (Optional)");
    add("--learn-os", "action"_a = "store_true", "help"_a = "Learn the device OS during connection (Optional)");
    add("--rest", "action"_a = "store_true", "help"_a = "run rest commands");
    return nb::none();
}

// The catalogue's commands that the device's OS supports and that need no argument.
nb::object parser_command_filter_all_commands(Args a) {
    enum { p_self, p_data, p_device };
    nb::handle data = a[p_data], device = a[p_device];
    nb::list selected;
    nb::object items = nb::steal(PyObject_CallMethod(data.ptr(), "items", nullptr));
    if (!items) pyglue::throw_pending();
    for (nb::handle pair : items) {
        nb::object key = pair[0], entry = pair[1];
        if (truthy(key.attr("__contains__")("{"))) continue;
        if (nb::str("tokens").equal(key)) continue;
        int member = PySequence_Contains(entry.ptr(), device.attr("os").ptr());
        if (member < 0) pyglue::throw_pending();
        if (!member) continue;
        selected.append(key);
    }
    return selected;
}

// ---- the run ---------------------------------------------------------------------------------------------

// What every device of a run shares.
struct Run {
    const Args& a;
    nb::handle self, args;
    nb::object output;     // the output directory option, a text or None
    bool has_output;       // a non-empty output directory
    nb::object catalogue;  // the parser catalogue
    nb::object info;       // logging.INFO
    // With --learn-os: each (OS before connecting, command texts) whose names were claimed for every later device
    // of that OS (claim_learnt_names).
    nb::list claimed_outcomes = nb::list();
};

// The command's `loglevel` compared with INFO as Python compares them: a level is any integer, of any size.
bool level_below(const Run& run) { return pyglue::less(run.self.attr("loglevel"), run.info); }
bool level_above(const Run& run) { return pyglue::less(run.info, run.self.attr("loglevel")); }

// The files of one command on one device (a null `parsed` in raw mode); every name lies inside the output
// directory.
struct CommandFiles {
    nb::object prefix, console, parsed;

    nb::object exception() const { return prefix + nb::str("_exception.txt"); }
    // The console file's name with "_dev" before its extension.
    nb::object developer() const {
        nb::object parts = console.attr("rsplit")(".", 1);
        return parts[0] + nb::str("_dev.") + parts[1];
    }
};

// The names: "{d}/{device}_{cmd}" and a suffix, kept apart from the run's other files: two commands of one
// device whose stems coincide ("show a/b" and "show a b"), or two devices whose names do, get distinct files,
// the later one a numbered prefix.  With the output folder's `record`, they are claimed in it
// (quarl_cli::name_files).
CommandFiles command_files(nb::handle self, nb::handle device, nb::handle directory, nb::handle command, bool raw,
                           quarl_cli::Naming naming = quarl_cli::Naming::claim,
                           quarl_cli::ResultRecord* record = nullptr) {
    nb::object stem = quarl_cli::file_part(nb::str(command).attr("replace")(" ", "-")).attr("replace")("|", "pipe");
    nb::object name = device.attr("name");
    nb::object prefix = quarl_cli::output_path(directory, nb::str("{}_{}").format(quarl_cli::file_part(name), stem));
    prefix = quarl_cli::name_files(self, quarl_cli::result_owner("parse", command, name), prefix,
                                   {"_console.txt", "_parsed.txt", "_exception.txt", "_console_dev.txt"}, naming,
                                   record);
    return {prefix, prefix + nb::str("_console.txt"), raw ? nb::none() : nb::object(prefix + nb::str("_parsed.txt"))};
}

// The commands of a device: the command list, or "all" selected from the catalogue for the device's OS.
nb::object device_commands(const Run& run, nb::handle device, nb::list commands) {
    if (commands.size() == 1 && nb::str("all").equal(commands[0]))
        return run.self.attr("_filter_all_commands")(run.catalogue, device);
    return std::move(commands);
}

// Step 3: in developer mode the recorder stands in for `re`; either way the module's `re` is what an import
// of it gives now.
void bind_regular_expressions(const Args& a, nb::handle args) {
    if (truthy(args.attr("developer"))) nb::module_::import_("quarl.hue");
    if (PyDict_SetItemString(a.globals, "re", nb::module_::import_("re").ptr()) < 0) pyglue::throw_pending();
}

// Steps 4 and 5: the parser catalogue, parsers.json of the parser library, read within a with-block.
nb::object load_catalogue(const Args& a) {
    nb::object package = GLOBAL("importlib").attr("import_module")("quarl.libs.parser");
    nb::object os_path = GLOBAL("os").attr("path");
    nb::object path = os_path.attr("join")(package.attr("__path__")[0], "parsers.json");
    if (!truthy(os_path.attr("isfile")(path)))
        pyglue::throw_error(PyExc_Exception, "parsers.json does not exists, make sure you are running with latest "
                                             "version of quarl.libs.parsers");
    nb::object catalogue, file = GLOBAL("open")(path);
    pyglue::with_block(file, [&](nb::handle opened) { catalogue = GLOBAL("json").attr("load")(opened); });
    return catalogue;
}

// Step b: the device of a selected name; an unknown name ends the run.
nb::object find_device(nb::handle devices, nb::handle name) {
    return pyglue::try_except([&] { return nb::object(devices[name]); },
                              [&](nb::handle) -> nb::object {
                                  pyglue::throw_error(PyExc_Exception,
                                                      fmt("Could not find device '{d}' in Testbed file", "d"_a = name));
                              });
}

// Step c: with an output directory, the directory (made again for every device) and the device summary.
nb::object device_summary(const Run& run, nb::handle device) {
    const Args& a = run.a;
    if (!run.has_output) return nb::none();
    GLOBAL("os").attr("makedirs")(run.output, "exist_ok"_a = true);
    nb::object title = fmt("Quarl {prog_name} Summary for {d}", "prog_name"_a = truthy(run.self.attr("raw")) ? "Execute" : "Parse",
                           "d"_a = device.attr("name"));
    return GLOBAL("Summary")(title, 80);
}

// Step d: the keyword arguments of device.connect; `log_path` is where the connection log is written.
nb::dict connection_settings(const Run& run, nb::handle device, nb::handle log_path) {
    nb::dict settings;
    settings["log_stdout"] = false;
    settings["learn_hostname"] = run.args.attr("learn_hostname");
    settings["learn_os"] = run.args.attr("learn_os");
    if (run.has_output) settings["logfile"] = log_path;
    if (level_below(run)) settings["log_stdout"] = true;
    nb::object via = quarl_cli::chosen_via(run.self.attr("vias"), device);
    if (via.is_valid()) settings["via"] = via;
    settings["init_config_commands"] = nb::list();
    return settings;
}

// Step e: in REST mode the device logs through the one process-wide REST logger, which keeps its records to
// itself when they go to a connection log.  Returns that logger, or an invalid object outside REST mode.
nb::object use_rest_log(const Run& run, nb::handle device, bool connection_log) {
    const Args& a = run.a;
    if (!truthy(run.self.attr("rest"))) return nb::object();
    nb::object logger = GLOBAL("logging").attr("getLogger")("restlink.libs.cordel.implementation");
    device.attr("log") = logger;
    if (connection_log) logger.attr("propagate") = false;
    return logger;
}

// The handlers of `logger` that write the file `path`.  (Held: a handler's code -- its file name, its
// comparison, its closing -- may empty any list holding it.)
pyglue::Held handlers_writing(const Args& a, nb::handle logger, nb::handle path) {
    nb::object target = GLOBAL("os").attr("path").attr("abspath")(path);
    pyglue::Held found;
    for (const nb::object& handler : pyglue::held_items(logger.attr("handlers"))) {
        nb::object name = pyglue::optional_attr(handler, "baseFilename");
        if (name.is_valid() && name.equal(target)) found.push_back(handler);
    }
    return found;
}

// After connecting in REST mode, the REST logger's records reach the connection log once: through the handler
// that connect attached for it to the device's log (the REST logger), else through one of the command's own,
// which the connection log detaches when it ends.
void log_rest_records(const Run& run, nb::handle logger, pyglue::LoggedFile& connection_log) {
    const Args& a = run.a;
    if (!handlers_writing(a, logger, connection_log.temporary()).empty()) return;
    nb::object handler = quarl_cli::text_file_handler(a, connection_log.temporary());
    connection_log.watch(handler, logger);
    logger.attr("addHandler")(handler);
}

// Once a device is handled in REST mode, its connection log leaves the shared REST logger, so that the next
// devices' records stay out of it.
void leave_rest_log(const Run& run, nb::handle logger, nb::handle log_path) {
    for (const nb::object& handler : handlers_writing(run.a, logger, log_path)) {
        logger.attr("removeHandler")(handler);
        handler.attr("close")();
    }
}

// Step f: connect; false when the connection library's ConnectionError says that the connection failed.
bool connect(const Args& a, nb::handle device, nb::handle settings) {
    nb::object refused = GLOBAL("ConnectionError");
    nb::object no_args = nb::tuple();
    nb::object connected = nb::steal(PyObject_Call(device.attr("connect").ptr(), no_args.ptr(), settings.ptr()));
    if (connected) return true;
    if (!PyErr_ExceptionMatches(refused.ptr())) pyglue::throw_pending();
    PyErr_Clear();
    return false;
}

// The rows of a summary that name a file which is written only later: the slice [start, end) of its stored rows
// (summary_msgs), taken out again when the file cannot be written, so that the summary names only files that
// exist.
struct FileRows {
    nb::object rows;  // the summary's stored rows; invalid without a summary that has them
    Py_ssize_t start = 0, end = 0;

    void take_out() const {
        if (rows.is_valid() && PySequence_DelSlice(rows.ptr(), start, end) < 0) pyglue::throw_pending();
    }
};

// Step h: the connection rows of the device summary; returns where its Log row is.
FileRows connection_rows(nb::handle summary, nb::handle device, bool connected, nb::handle log_path) {
    FileRows log_row;
    if (!truthy(summary)) return log_row;
    summary.attr("add_message")(fmt(connected ? " Connected to {d}" : " Failed to connect to {d}", "d"_a = device.attr("name")));
    log_row.rows = pyglue::optional_attr(summary, "summary_msgs");
    if (log_row.rows.is_valid()) log_row.start = pyglue::length(log_row.rows);
    summary.attr("add_message")(fmt(" -  Log: {log}", "log"_a = log_path));
    if (log_row.rows.is_valid()) log_row.end = pyglue::length(log_row.rows);
    summary.attr("add_sep_line")();
    return log_row;
}

// Steps i and j: the device's command list, "all" selected from the catalogue, under a completion bar unless
// the level is quieter than INFO.
nb::object command_list(const Run& run, nb::handle device, nb::list commands) {
    const Args& a = run.a;
    nb::object selected = device_commands(run, device, commands);
    if (!level_above(run)) selected = GLOBAL("tqdm")(selected);
    return selected;
}

// Command step 2: a command without a parser, reported.
void report_lookup_failure(const Args& a, nb::handle summary, nb::handle command, nb::handle error) {
    nb::object message = fmt("Could not find parser for '{c}'", "c"_a = command) + fmt("\n\nDetails:\n{d}", "d"_a = nb::str(error));
    if (truthy(summary)) {
        summary.attr("add_message")(message);
        summary.attr("add_sep_line")();
    } else {
        GLOBAL("log").attr("error")(message);
    }
}

// With an output directory, once a command has no parser for the device: the parsed structure and the exception
// file of the command that an earlier run left say what this run did not find, and are removed (as far as the
// record of results gives them to the command on this device: remove_earlier_results).
void forget_earlier_results(const Run& run, nb::handle device, nb::handle command) {
    quarl_cli::ResultRecord record(run.a, run.self, run.output);
    CommandFiles files = command_files(run.self, device, run.output, command, truthy(run.self.attr("raw")),
                                       quarl_cli::Naming::claim, &record);
    quarl_cli::remove_earlier_results(run.a, record, quarl_cli::result_owner("parse", command, device.attr("name")),
                                      files.prefix, {"_parsed.txt", "_exception.txt"});
}

// A fuzzy match's command text with its placeholders filled, one (name, value) pair after another.
nb::object filled_command(nb::handle match) {
    nb::object text = match[0];
    for (nb::handle pair : match[2].attr("items")())
        text = text.attr("replace")(nb::str("{") + nb::str(pair[0]) + nb::str("}"), pair[1]);
    return text;
}

// What a hand-over to `parse` says of the command: false when it produced no result (a `parse` that returns
// something else, None included, counts as having produced one).
bool produced(nb::handle outcome) { return !outcome.is(nb::handle(Py_False)); }

// Command step 1 for one command: what the lookup returned, or the error it raised.
struct CommandLookup {
    nb::object command;  // the command text looked up
    nb::object found, error;
};

CommandLookup look_up(const Run& run, nb::handle device, nb::handle command) {
    const Args& a = run.a;
    CommandLookup lookup{nb::borrow(command), nb::object(), nb::object()};
    lookup.error = catch_error(
        [&] { lookup.found = GLOBAL("get_parser")(command, device, "fuzzy"_a = run.self.attr("fuzzy")); });
    return lookup;
}

// The lookups of one device's commands, in order, made before its turn (look_up_ahead).
using DeviceLookups = std::vector<CommandLookup>;

// The lookups made ahead for the device at `position` of the selected names, or null.
const DeviceLookups* lookups_at(const std::vector<DeviceLookups>& ahead, size_t position) {
    return position < ahead.size() ? &ahead[position] : nullptr;
}

// Command steps 2 and 3 for one command, given its lookup; true when a hand-over produced a result.
bool run_command(const Run& run, nb::handle device, nb::handle summary, const CommandLookup& lookup) {
    const Args& a = run.a;
    nb::handle self = run.self, command = lookup.command, found = lookup.found;
    bool rest = truthy(self.attr("rest"));
    if (lookup.error.is_valid() && !rest) {
        report_lookup_failure(a, summary, command, lookup.error);
        if (run.has_output) forget_earlier_results(run, device, command);
        return false;
    }
    nb::object parse = self.attr("parse"), output = run.output, developer = run.args.attr("developer");
    // The elements of a lookup result are read each in a statement of its own, never as a call's lazy arguments:
    // those are read one after another, and an error of one would be pending while the next is read.
    if (truthy(self.attr("fuzzy"))) {
        if (!found.is_valid()) return false;  // REST and fuzzy without a match: nothing to hand over
        bool any = false;
        for (nb::handle match : found) {
            nb::object data = match[1];
            nb::object text = filled_command(match);
            nb::object values = match[2];
            any |= produced(parse(data, device, output, text, summary, developer, values));
        }
        return any;
    }
    if (rest) return produced(parse("", device, output, command, summary));
    nb::object data = found[0];
    nb::object values = found[1];
    return produced(parse(data, device, output, command, summary, developer, values));
}

// The connection log `log_path`, written whole once the device is handled (and noted in the record of results);
// when it cannot be, the device fails and its summary says why instead of naming it.
bool finish_connection_log(const Run& run, nb::handle device, nb::handle summary, pyglue::LoggedFile& log,
                           nb::handle log_path, const FileRows& log_row) {
    nb::object error = catch_error([&] { log.finish(); });
    if (!error.is_valid()) {
        quarl_cli::ResultRecord(run.a, run.self, run.output)
            .note(log_path, quarl_cli::result_owner("connection log", nb::str(""), device.attr("name")));
        return true;
    }
    if (truthy(summary)) {
        log_row.take_out();
        summary.attr("add_message")(" Could not write the connection log");
        summary.attr("add_message")(quarl_cli::reason_row(quarl_cli::error_line(error)));
        summary.attr("add_sep_line")();
    }
    return false;
}

// The devices that the run comes to, in order: those of the selected names before the first name that the
// testbed lacks, where the run ends.
pyglue::Held devices_reached(nb::handle devices, nb::handle names) {
    pyglue::Held reached;
    for (const nb::object& name : pyglue::held_items(names)) {
        nb::object device;
        if (catch_error([&] { device = devices[name]; }).is_valid()) break;
        reached.push_back(device);
    }
    return reached;
}

// The lookups of the commands of `device`, in order.  Only a failure's text is reported: its traceback (the
// lookup's frames) is not kept until the device's turn.
DeviceLookups look_up_commands(const Run& run, nb::handle device) {
    DeviceLookups lookups;
    for (const nb::object& command :
         pyglue::held_items(device_commands(run, device, new_list(run.args.attr("commands"))))) {
        CommandLookup& lookup = lookups.emplace_back(look_up(run, device, command));
        if (lookup.error.is_valid() && PyException_SetTraceback(lookup.error.ptr(), Py_None) < 0)
            pyglue::throw_pending();
    }
    return lookups;
}

// With an output directory and fuzzy matching, before the first device: the lookups of the commands of each
// device that the run comes to (devices_reached), which its turn then takes from here -- one that failed is
// reported there, as a lookup made at the turn is --, so that the texts of their matches are known, and their
// files' names claimed, with the run's other names at once (claim_run_names).  Where the run learns each device's
// OS as it connects (--learn-os), what its lookups find is known only then: none is made ahead (the list is empty),
// and each match's names are claimed when it comes.
std::vector<DeviceLookups> look_up_ahead(const Run& run, const pyglue::Held& reached) {
    std::vector<DeviceLookups> ahead;
    if (!run.has_output || !truthy(run.self.attr("fuzzy")) || truthy(run.args.attr("learn_os"))) return ahead;
    for (const nb::object& device : reached) ahead.push_back(look_up_commands(run, device));
    return ahead;
}

// The command texts under which a device's turn names its commands' files (command_files): its commands, or,
// given their lookups made ahead (look_up_ahead), the filled text of each match found, and the command of each
// lookup that failed (its earlier results are forgotten under it) but in REST mode.  A lookup result that is not a
// list or a tuple (it could be read only once), or whose match cannot be read, has the texts of its matches named
// at the turn.
nb::object named_commands(const Run& run, nb::handle device, const DeviceLookups* lookups) {
    if (!lookups) return device_commands(run, device, new_list(run.args.attr("commands")));
    nb::list named;
    bool rest = truthy(run.self.attr("rest"));
    for (const CommandLookup& lookup : *lookups) {
        if (lookup.error.is_valid()) {
            if (!rest) named.append(lookup.command);
            continue;
        }
        nb::handle found = lookup.found;
        if (!PyList_CheckExact(found.ptr()) && !PyTuple_CheckExact(found.ptr())) continue;
        for (const nb::object& match : pyglue::held_items(found)) {
            nb::object text;
            if (catch_error([&] { text = filled_command(match); }).is_valid()) break;
            named.append(text);
        }
    }
    return named;
}

// With an output directory, before the first device is handled: the names of the connection log and of the
// commands' files of every device that the run comes to (`reached`), claimed in the folder's record of results at
// once -- one change of the record for the whole run, whatever the number of devices.  The folder is made first.
// With fuzzy matching, the files of the matches that were looked up ahead (`ahead`, look_up_ahead); without such
// lookups, each match is claimed when it comes.
void claim_run_names(const Run& run, const pyglue::Held& reached, const std::vector<DeviceLookups>& ahead) {
    const Args& a = run.a;
    if (!run.has_output || reached.empty()) return;
    GLOBAL("os").attr("makedirs")(run.output, "exist_ok"_a = true);
    quarl_cli::ResultRecord record(a, run.self, run.output);
    bool raw = truthy(run.self.attr("raw")), fuzzy = truthy(run.self.attr("fuzzy"));
    record.claiming([&] {
        for (size_t i = 0; i < reached.size(); ++i) {
            nb::handle device = reached[i];
            quarl_cli::connection_log_path(run.self, run.output, device.attr("name"), quarl_cli::Naming::claim,
                                           &record);
            const DeviceLookups* lookups = lookups_at(ahead, i);
            if (fuzzy && !lookups) continue;
            for (const nb::object& command : pyglue::held_items(named_commands(run, device, lookups)))
                command_files(run.self, device, run.output, command, raw, quarl_cli::Naming::claim, &record);
        }
    });
}

// What the testbed gives as the OS of `device` (None when it gives none).
nb::object os_of(nb::handle device) {
    nb::object os = pyglue::optional_attr(device, "os");
    return os.is_valid() ? os : nb::none();
}

// With an output directory and --learn-os, once `device` (the device at `position` of the devices that the run
// comes to, `reached`) has connected: the names of its commands' files as its OS now gives them (with fuzzy
// matching, from `lookups`, made now), claimed in the folder's record of results -- together with the same names
// for every later device whose OS was the same as this one's before it connected (`os_before`), as that device is
// likely to learn the same OS.  Names that a device's turn finds claimed need no new writing of the record, so that
// it is written once for each outcome that its devices' OS gives (what the devices of an inventory share), not once
// for each device; a later device whose names come out otherwise has them claimed at its turn, for the devices
// after it in the same way.  Where the record cannot be written, names are claimed by creating their files, and
// only this device's are.
void claim_learnt_names(Run& run, nb::handle device, nb::handle os_before, const DeviceLookups* lookups,
                        const pyglue::Held& reached, size_t position) {
    if (!run.has_output || !truthy(run.args.attr("learn_os"))) return;
    bool raw = truthy(run.self.attr("raw"));
    nb::object named = named_commands(run, device, lookups);
    nb::object outcome = nb::make_tuple(os_before, nb::tuple(named));
    bool known = false;
    for (nb::handle claimed : run.claimed_outcomes) known = known || pyglue::equal(claimed, outcome);
    quarl_cli::ResultRecord record(run.a, run.self, run.output);
    auto claim_for = [&](nb::handle owner_device) {
        for (const nb::object& command : pyglue::held_items(named))
            command_files(run.self, owner_device, run.output, command, raw, quarl_cli::Naming::claim, &record);
    };
    record.claiming([&] {
        claim_for(device);
        if (known || !record.recorded()) return;
        for (size_t later = position + 1; later < reached.size(); ++later)
            if (pyglue::equal(os_of(reached[later]), os_before)) claim_for(reached[later]);
    });
    if (!known) run.claimed_outcomes.append(outcome);
}

// Device steps a and c to l, the device's commands looked up at their turn or, given `lookups`, taken from them;
// true when the device produced a result, or connected with nothing to run, and its connection log (with an
// output directory) was written.  `reached` and `position`: the devices that the run comes to (with an output
// directory), and where this one is among them.
bool run_device(Run& run, nb::handle device, const DeviceLookups* lookups, const pyglue::Held& reached,
                size_t position) {
    nb::list commands = new_list(run.args.attr("commands"));
    nb::object summary = device_summary(run, device);
    nb::object log_path = nb::none();
    std::optional<pyglue::LoggedFile> connection_log;
    if (run.has_output) {
        quarl_cli::ResultRecord record(run.a, run.self, run.output);  // its names are claimed (claim_run_names)
        log_path = quarl_cli::connection_log_path(run.self, run.output, device.attr("name"), quarl_cli::Naming::claim,
                                                  &record);
        connection_log.emplace(log_path);
    }
    pyglue::LoggedFile* log = connection_log ? &*connection_log : nullptr;
    nb::object rest_log = use_rest_log(run, device, log != nullptr);
    // The connection library writes the log under a temporary name until the device is handled.
    nb::object logfile = log ? nb::borrow(log->temporary()) : nb::none();
    bool connected = false;
    nb::object os_before = os_of(device);
    auto connect_device = [&] { connected = connect(run.a, device, connection_settings(run, device, logfile)); };
    if (log) log->adopt(device.attr("log"), connect_device);
    else connect_device();
    if (log && rest_log.is_valid()) log_rest_records(run, rest_log, *log);
    nb::object timeout = run.self.attr("timeout");
    if (truthy(timeout)) device.attr("execute").attr("timeout") = timeout;
    FileRows log_row = connection_rows(summary, device, connected, log_path);
    // With --learn-os what the lookups find is known only now (look_up_ahead made none).
    DeviceLookups learnt;
    if (!lookups && run.has_output && truthy(run.args.attr("learn_os")) && truthy(run.self.attr("fuzzy"))) {
        learnt = look_up_commands(run, device);
        lookups = &learnt;
    }
    if (position < reached.size()) claim_learnt_names(run, device, os_before, lookups, reached, position);
    bool attempted = false, any = false;
    size_t next = 0;  // the next of `lookups`
    for (nb::handle command : command_list(run, device, commands)) {
        quarl_cli::stop_if_ending_requested(run.a);
        attempted = true;
        // The lookup made ahead of the command, as long as the commands come as they were looked up.
        bool ahead = lookups && next < lookups->size() && pyglue::equal((*lookups)[next].command, command);
        any |= run_command(run, device, summary, ahead ? (*lookups)[next++] : look_up(run, device, command));
    }
    bool logged = !log || finish_connection_log(run, device, summary, *log, log_path, log_row);
    if (log && rest_log.is_valid()) leave_rest_log(run, rest_log, log_path);
    if (truthy(summary)) summary.attr("print")();
    return logged && (any || (connected && !attempted));
}

// With an output directory, before any device is handled: the names that each device of the run and each of
// its commands own by themselves, so that a numbered name given to a clash never takes one of them.  (With fuzzy
// matching, those of the matches looked up ahead, `ahead`; without such lookups, the texts of matches are known
// only once looked up: each is named when it comes.)
void reserve_own_names(const Run& run, nb::handle devices, nb::handle names, const std::vector<DeviceLookups>& ahead) {
    if (!run.has_output) return;
    bool raw = truthy(run.self.attr("raw"));
    size_t position = 0;
    for (const nb::object& name : pyglue::held_items(names)) {
        const DeviceLookups* lookups = lookups_at(ahead, position++);
        nb::object device;
        if (catch_error([&] { device = devices[name]; }).is_valid()) continue;  // reported at its turn
        quarl_cli::connection_log_path(run.self, run.output, device.attr("name"), quarl_cli::Naming::reserve);
        for (const nb::object& command : pyglue::held_items(named_commands(run, device, lookups)))
            command_files(run.self, device, run.output, command, raw, quarl_cli::Naming::reserve);
    }
}

// Steps 1 to 11; whether any device produced a result.
bool run_devices(const Args& a, nb::handle self, nb::handle args) {
    for (const char* flag : {"raw", "timeout", "fuzzy", "rest"}) self.attr(flag) = args.attr(flag);
    quarl_cli::start_output_names(self);
    nb::object output = args.attr("output"), archive_dir = args.attr("archive_dir");
    bind_regular_expressions(a, args);
    Run run{a, self, args, output, truthy(output), load_catalogue(a), GLOBAL("logging").attr("INFO")};
    quarl_cli::fill_via_table(self, args.attr("via"));
    nb::object devices = GLOBAL("Quarl").attr("init")(args.attr("testbed_file")).attr("devices");
    quarl_cli::check_via_devices(self.attr("vias"), devices);
    nb::object names = truthy(args.attr("devices")) ? args.attr("devices") : devices;
    quarl_cli::check_device_names(devices, names);
    quarl_cli::ensure_open_files(static_cast<long>(pyglue::length(names)));
    if (run.has_output) quarl_cli::ResultRecord::open(a, self, output);
    bool any = false;
    // The record of results is written when the run's names are claimed and when it ends (with_record_closed):
    // what it notes of each device meanwhile stays in memory.
    quarl_cli::with_record_closed(a, self, [&] {
        pyglue::Held reached = run.has_output ? devices_reached(devices, names) : pyglue::Held();
        std::vector<DeviceLookups> ahead = look_up_ahead(run, reached);
        reserve_own_names(run, devices, names, ahead);
        claim_run_names(run, reached, ahead);
        size_t position = 0;
        for (nb::handle name : names) {
            const DeviceLookups* lookups = lookups_at(ahead, position++);
            quarl_cli::stop_if_ending_requested(a);
            nb::object device = find_device(devices, name);
            any |= run_device(run, device, lookups, reached, position - 1);
        }
    });
    if (run.has_output && truthy(archive_dir)) quarl_cli::write_snapshot_archive(a, output, archive_dir);
    return any;
}

// Usage errors of the options, before anything runs (exit status 2, as a missing option is).
void check_options(nb::handle self, nb::handle args) {
    nb::object parser = self.attr("parser");
    // A run without a command would run nothing.
    if (!truthy(args.attr("commands")))
        parser.attr("error")("the following arguments are required: COMMANDS (show commands, or all)");
    nb::object timeout = args.attr("timeout");
    if (!timeout.is_none() && pyglue::less(timeout, nb::int_(0)))
        parser.attr("error")(fmt("argument --timeout: expected 0 (no timeout) or more, not {t}", "t"_a = timeout));
}

nb::object parser_command_run(Args a) {
    enum { p_self, p_args };
    nb::handle self = a[p_self], args = a[p_args];
    check_options(self, args);
    // Printed results are all that standard output gets: parse prints them on the stream that was standard
    // output, which meanwhile points to standard error for everything else (log records, a device's echo).
    nb::object sys = nb::module_::import_("sys");
    self.attr("_results_stream") = sys.attr("stdout");
    bool any = false;
    if (truthy(args.attr("output")))
        any = run_devices(a, self, args);
    else
        pyglue::with_block(nb::module_::import_("contextlib").attr("redirect_stdout")(sys.attr("stderr")),
                           [&](nb::handle) { any = run_devices(a, self, args); });
    // A run in which no device produced any result ends with a non-zero exit status.
    if (!any) return nb::int_(1);
    return nb::none();
}

// ---- one command on one device -------------------------------------------------------------------------

// Steps 3 to 5 and 9: while the command runs, the records at INFO and above of the root logger and of the
// device's logger go to the console file (with a directory); at a quiet level nothing else receives them.
// close() -- or leaving the scope by an error -- puts both loggers' handler lists back and the console file in
// place whole (pyglue::LoggedFile).
class ConsoleCapture {
public:
    ConsoleCapture(const Args& a, nb::handle self, nb::handle device, nb::handle directory, nb::handle console, bool rest)
        : root_(GLOBAL("log").attr("root")), device_log_(device.attr("log")),
          root_handlers_(new_list(root_.attr("handlers"))), device_handlers_(new_list(device_log_.attr("handlers"))) {
        try {
            install(a, self, directory, console, rest);
        } catch (...) {
            pyglue::translate_current_exception();
            pyglue::HandledError failed;
            if (file_) file_->name_in(failed.value());
            pyglue::cleanup_keeping_error([&] { put_back(); });
            failed.reraise();
        }
    }
    ~ConsoleCapture() {
        if (!closed_) pyglue::cleanup_keeping_error([&] { put_back(); });
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Raises the first error of writing the console file (a full disk), which then does not exist.
    void close() {
        closed_ = true;
        put_back();
        if (file_) file_->finish();
    }

private:
    void put_back() {
        root_.attr("handlers") = root_handlers_;
        device_log_.attr("handlers") = device_handlers_;
    }

    void install(const Args& a, nb::handle self, nb::handle directory, nb::handle console, bool rest) {
        nb::object logging = GLOBAL("logging");
        nb::object info = logging.attr("INFO");
        if (pyglue::less(info, self.attr("loglevel"))) {
            device_log_.attr("handlers") = nb::list();
            root_.attr("handlers") = nb::list();
        }
        if (!truthy(directory)) return;
        file_.emplace(console);
        nb::object file_handler = quarl_cli::text_file_handler(a, file_->temporary());
        file_->watch(file_handler, root_);
        file_handler.attr("setLevel")(info);
        root_.attr("addHandler")(file_handler);
        pyglue::set_logger_level(root_, info);
        if (rest) {
            // Held: the handler's closing may empty any list holding it.
            pyglue::Held handlers = pyglue::held_items(device_log_.attr("handlers"));
            if (!handlers.empty()) {
                handlers.front().attr("close")();
                device_log_.attr("removeHandler")(handlers.front());
            }
            device_log_.attr("addHandler")(file_handler);
        } else {
            nb::object connix_handler = GLOBAL("ConnixFileHandler")(file_->temporary(), "w+");
            file_->watch(connix_handler, device_log_);
            connix_handler.attr("setLevel")(info);
            device_log_.attr("addHandler")(connix_handler);
        }
        pyglue::set_logger_level(device_log_, info);
    }

    nb::object root_, device_log_, root_handlers_, device_handlers_;
    std::optional<pyglue::LoggedFile> file_;  // the console file, with a directory
    bool closed_ = false;
};

// Step 6: the command's output, read raw, over REST, from the running configuration or through its parser.
nb::object read_output(const Args& a, nb::handle device, nb::handle command, bool raw, bool rest) {
    if (raw) return device.attr("execute")(command);
    if (rest) return device.attr("get")(command);
    if (pyglue::contains(GLOBAL("CONFIG_CMDS"), command)) return device.attr("api").attr("get_running_config_dict")();
    return device.attr("parse")(command);
}

// The outcome of one command as summary rows, or in the log without a summary.
struct Outcome {
    const Args& a;
    nb::handle device, command, summary;
    const CommandFiles& files;
    bool raw;
    bool console_written = true;  // a summary names only files that exist

    void add(nb::handle row) const { summary.attr("add_message")(row); }
    void add_console_row(const char* row) const {
        if (console_written) add(fmt(row, "l"_a = files.console));
    }

    // Step 7: an empty parse.
    void empty() const {
        nb::object message = fmt(" Parsed command '{c}' but it returned empty", "c"_a = command);
        if (!truthy(summary)) {
            GLOBAL("log").attr("error")(message);
            return;
        }
        add(message);
        add_console_row(" -  Device Console: {l}");
        summary.attr("add_sep_line")();
    }

    // Step 8, and any later failure (an output that JSON cannot hold, a file that cannot be written): rows and
    // an exception file -- or, when that cannot be written either, a row with the reason -- with a summary;
    // a log record without one.  Returns whether the exception file was written.
    bool failure(nb::handle error) const {
        nb::object heading = fmt("Issue with the {prog_name} {cls}\n\n", "prog_name"_a = raw ? "show command" : "parser",
                                 "cls"_a = command);
        if (!truthy(summary)) {
            GLOBAL("log").attr("exception")(heading, "exc_info"_a = error);
            return false;
        }
        nb::object exception_file = files.exception();
        nb::object reason = quarl_cli::write_exception_file_if_possible(a, exception_file, heading, error);
        add(fmt(" Could not {prog_name} '{c}'", "prog_name"_a = raw ? "execute" : "parse", "c"_a = command));
        add(reason.is_valid() ? quarl_cli::reason_row(reason) : fmt(" -  Exception:      {l}", "l"_a = exception_file));
        if (nb::str("generic").equal(device.attr("os")))
            add(nb::str(" -  Mandatory field 'os' was not given in the yaml file"));
        else
            add_console_row(" -  Device Console: {l}");
        summary.attr("add_sep_line")();
        return !reason.is_valid();
    }

    // Step 10.2: the command's files are written.
    void success(nb::handle developer, nb::handle dev_file) const {
        if (!truthy(summary)) return;
        add(fmt(" {prog_name} command '{c}'", "prog_name"_a = raw ? "Executed" : "Parsed", "c"_a = command));
        if (!raw) {
            add(fmt(" -  Parsed structure: {l}", "l"_a = files.parsed));
            if (truthy(developer)) add(fmt(" -  Developer console: {l}", "l"_a = dev_file));
        }
        add_console_row(" -  Device Console:   {l}");
        summary.attr("add_sep_line")();
    }
};

// Steps 10.1 and 11.2, files only: the developer file (developer mode, with a summary) and the parsed file
// (with a directory, not raw), each written whole.  Returns the developer file's name, or None.
nb::object write_files(const Args& a, const CommandFiles& files, nb::handle summary, nb::handle developer,
                       nb::handle directory, nb::handle encoded) {
    nb::object dev_file = nb::none();
    if (truthy(summary) && truthy(developer)) {
        dev_file = files.developer();
        nb::object recorder = GLOBAL("re");
        nb::object colour = recorder.attr("colour_output")();
        nb::object percentage = nb::str("\nDeveloper percentage: {p}").format("p"_a = recorder.attr("percentage")());
        quarl_cli::write_text_file(a, dev_file, {colour, percentage});
        recorder.attr("reset")();
    }
    if (!files.parsed.is_none() && truthy(directory)) quarl_cli::write_text_file(a, files.parsed, {encoded});
    return dev_file;
}

// Step 11 without a directory: the result printed on the stream that the run keeps for results (standard
// output), else on standard output, and flushed: the results show as each comes, and a reader that closed the
// stream is met at once (the program then ends quietly), not at exit.
void print_result(nb::handle self, nb::handle text) {
    nb::object stream = pyglue::optional_attr(self, "_results_stream");
    if (!stream.is_valid()) stream = nb::module_::import_("sys").attr("stdout");
    // A character that the stream's encoding cannot hold (a lone surrogate: a stray byte of the device) is
    // printed as its escape, as the files have it.
    nb::object printed = nb::borrow(text), encoding = pyglue::optional_attr(stream, "encoding");
    if (PyUnicode_Check(text.ptr()) && encoding.is_valid() && PyUnicode_Check(encoding.ptr()))
        printed = text.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding);
    nb::module_::import_("builtins").attr("print")(printed, "file"_a = stream);
    stream.attr("flush")();
}

// What one command on one device gave, and the files of it that were written (in an output directory).
struct Parsed {
    enum Kind {
        produced,   // a result: its parsed structure (in raw mode, its console file)
        failed,     // a failure, filed in its exception file
        empty,      // a parse that returned empty
        unwritten,  // a failure whose exception file could not be written either
    } kind = unwritten;
    pyglue::Held written;  // held: noting a file runs the module's `os`, which may empty any list holding it
};

// One command on one device, its files named (`files`).
Parsed parse_command(const Args& a, const CommandFiles& files) {
    // kwargs, the placeholder values, are already in the command text.
    enum { p_self, p_data, p_device, p_directory, p_command, p_summary, p_developer, p_kwargs };
    nb::handle self = a[p_self], data = a[p_data], device = a[p_device], directory = a[p_directory];
    nb::handle command = a[p_command], summary = a[p_summary], developer = a[p_developer];
    bool raw = truthy(self.attr("raw")), rest = truthy(self.attr("rest"));
    Outcome outcome{a, device, command, summary, files, raw};
    Parsed parsed;
    auto wrote = [&](nb::handle file) {
        if (truthy(directory)) parsed.written.push_back(nb::borrow(file));
    };
    auto failure = [&](nb::handle error) {
        bool filed = outcome.failure(error);
        if (filed) wrote(files.exception());
        parsed.kind = filed ? Parsed::failed : Parsed::unwritten;
        return parsed;
    };

    nb::object output, error;
    {
        ConsoleCapture capture(a, self, device, directory, files.console, rest);
        error = catch_error([&] { output = read_output(a, device, command, raw, rest); });
        // A console file that cannot be written whole fails the command too.
        nb::object closing = catch_error([&] { capture.close(); });
        outcome.console_written = !closing.is_valid();
        if (!error.is_valid()) error = closing;
    }
    if (outcome.console_written) wrote(files.console);
    if (error.is_valid()) {
        if (!pyglue::is_instance(error, GLOBAL("SchemaEmptyParserError"))) return failure(error);
        outcome.empty();
        parsed.kind = Parsed::empty;
        return parsed;
    }
    nb::object encoded, dev_file;
    error = catch_error([&] {
        if (!raw) {
            if (truthy(directory) && truthy(data)) quarl_cli::add_exclude(output, GLOBAL("get_parser_exclude"), command, device);
            encoded = quarl_cli::json_text(a, output);
        }
        dev_file = write_files(a, files, summary, developer, directory, encoded);
    });
    if (error.is_valid()) return failure(error);
    outcome.success(developer, dev_file);
    if (!truthy(directory)) print_result(self, raw ? output : encoded);
    if (!raw) wrote(files.parsed);
    if (!dev_file.is_none()) wrote(dev_file);
    parsed.kind = Parsed::produced;
    return parsed;
}

// In an output directory, once a command on a device has reached an outcome: the files of it that this run wrote
// are noted in the record of results, and the results of an earlier run that say otherwise are removed
// (remove_earlier_results): its exception file once it gave a result (its parsed structure, or in raw mode its
// console file), its parsed structure once its failure was filed, both when its parse returned empty.  A failure
// whose exception file could not be written removes nothing.
void settle_results(const Args& a, quarl_cli::ResultRecord& record, nb::handle owner, const CommandFiles& files,
                    const Parsed& parsed) {
    for (const nb::object& file : parsed.written) record.note(file, owner);
    switch (parsed.kind) {
    case Parsed::produced:
        quarl_cli::remove_earlier_results(a, record, owner, files.prefix, {"_exception.txt"});
        break;
    case Parsed::failed:
        quarl_cli::remove_earlier_results(a, record, owner, files.prefix, {"_parsed.txt"});
        break;
    case Parsed::empty:
        quarl_cli::remove_earlier_results(a, record, owner, files.prefix, {"_parsed.txt", "_exception.txt"});
        break;
    case Parsed::unwritten:
        break;
    }
    record.done();
}

// One command on one device.  Returns whether it produced a result: false when the read, the JSON form or
// a file failed (each reported as the command's failure), or the parse returned empty.  In an output directory
// the folder's record of results is read first (its names are not given to another command or device), the
// files' names are claimed in it, and the outcome is settled in it (settle_results).
nb::object parser_command_parse(Args a) {
    enum { p_self, p_data, p_device, p_directory, p_command };
    nb::handle self = a[p_self], device = a[p_device], directory = a[p_directory], command = a[p_command];
    std::optional<quarl_cli::ResultRecord> record;
    if (truthy(directory)) record.emplace(a, self, directory);
    CommandFiles files = command_files(self, device, directory, command, truthy(self.attr("raw")),
                                       quarl_cli::Naming::claim, record ? &*record : nullptr);
    Parsed parsed = parse_command(a, files);
    if (record) settle_results(a, *record, quarl_cli::result_owner("parse", command, device.attr("name")), files,
                               parsed);
    return nb::bool_(parsed.kind == Parsed::produced);
}

}  // namespace

PYGLUE_MODULE(parser, m) {
    pyglue::Module mod(m);
    auto import = [](const char* name) { return nb::module_::import_(name); };
    for (const char* name : {"os", "json", "logging", "importlib", "shutil", "re"}) mod.attr(name, import(name));
    mod.attr("tqdm", import("tqdm").attr("tqdm"));
    import("quarl.libs.parser");
    mod.attr("parser", import("quarl.libs").attr("parser"));
    mod.attr("Quarl", import("quarl.conf").attr("Quarl"));
    mod.attr("Command", import("kavex.cli.base").attr("Command"));
    mod.attr("Lookup", import("quarl.abstract").attr("Lookup"));
    mod.attr("Config", import("quarl.utils.config").attr("Config"));
    mod.attr("Summary", import("quarl.utils.summary").attr("Summary"));
    mod.attr("ConnixFileHandler", import("connix.logs").attr("ConnixFileHandler"));
    mod.attr("CONFIG_CMDS", import("quarl.conf.base.device").attr("CONFIG_CMDS"));
    nb::object parser_utils = import("quarl.libs.parser.utils");
    mod.attr("get_parser_exclude", parser_utils.attr("get_parser_exclude"));
    mod.attr("get_parser", parser_utils.attr("get_parser"));
    mod.attr("format_filter_exception", import("kavex.trialbook.utils").attr("format_filter_exception"));
    mod.attr("SchemaEmptyParserError", import("quarl.schemer.util.exceptions").attr("SchemaEmptyParserError"));
    mod.attr("ConnectionError", import("connix.core.errors").attr("ConnectionError"));
    mod.attr("termination", import("kavex.utils.termination"));
    mod.attr("log", pyglue::get_logger(mod.name()));

    pyglue::ClassBuilder cls(mod, "ParserCommand", mod.globals()["Command"], "\n    Command to parse device show commands\n    ");
    cls.attr("name", nb::str("parse"))
        .attr("help", nb::str("Command to parse show commands"))
        .attr("description", nb::str("\nParse CLI commands into Pythonic datastructures\n    "))
        .attr("usage", nb::str("{prog} [commands] [options]\n"
                               "\n"
                               "Example\n"
                               "-------\n"
                               "  {prog} \"show interfaces\" --testbed-file /path/to/testbed.yaml --devices uut\n"
                               "  {prog} \"show interfaces\" --testbed-file /path/to/testbed.yaml --devices uut "
                               "--output my_parsed_output/\n"
                               "  {prog} \"show interfaces\" \"show version\" --testbed-file /path/to/testbed.yaml "
                               "--devices helper\n"))
        .def({"__init__", quarl_cli::init_parameters::text, pyglue::adapt<parser_command_init>})
        .def({"parse_args", "(self, argv)", pyglue::adapt<quarl_cli::shared_parse_args>})
        .def({"run", "(self, args)", pyglue::adapt<parser_command_run>})
        .def({"_filter_all_commands", "(self, data, device)", pyglue::adapt<parser_command_filter_all_commands>})
        .def({"parse", "(self, data, device, directory, command, summary, developer=None, kwargs=None)",
              pyglue::adapt<parser_command_parse>});
    cls.finish();
}

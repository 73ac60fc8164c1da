// quarl.cli.commands.parser: the `parse` command.  It connects to the devices of a testbed one
// after another, runs show commands raw, over REST, from the running configuration or through the
// feature library's parsers, and prints the results as JSON or writes console, parsed, exception and
// developer files per device and command, with an 80-wide summary per device.
#include "support.hpp"

#include <functional>
#include <string>

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;
using pyglue::catch_error;
using pyglue::fmt;
using pyglue::new_list;
using pyglue::truthy;

PyObject* parser_command_type = nullptr;  // the class ParserCommand, made at import

// A module global, read when used: the driver rebinds `re`, and every outside call goes through the
// module's names so that they can be replaced.
#define GLOBAL(name) pyglue::global(a.globals, PYGLUE_ID(name))

// ---- options and the argument step ----------------------------------------------------------------

nb::object parser_command_init(Args a) {
    nb::handle self = a[0];
    nb::object super = nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type));
    super(nb::handle(parser_command_type), self).attr("__init__")(*nb::borrow<nb::tuple>(a[1]),
                                                                   **nb::borrow<nb::dict>(a[2]));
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
    nb::handle data = a[1], device = a[2];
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

// ---- the driver ---------------------------------------------------------------------------------------

nb::object parser_command_run(Args a) {
    nb::handle self = a[0], args = a[1];
    for (const char* flag : {"raw", "timeout", "fuzzy", "rest"}) self.attr(flag) = args.attr(flag);
    self.attr("_output_stems") = nb::dict();
    nb::object output = args.attr("output"), archive_dir = args.attr("archive_dir");
    bool has_output = truthy(output);

    if (truthy(args.attr("developer"))) nb::module_::import_("quarl.hue");
    PyDict_SetItemString(a.globals, "re", nb::module_::import_("re").ptr());

    nb::object package = GLOBAL("importlib").attr("import_module")("quarl.libs.parser");
    nb::object os_path = GLOBAL("os").attr("path");
    nb::object catalogue_path = os_path.attr("join")(package.attr("__path__")[0], "parsers.json");
    if (!truthy(os_path.attr("isfile")(catalogue_path)))
        pyglue::raise(pyglue::make_exception(
            nb::handle(PyExc_Exception),
            nb::str("parsers.json does not exists, make sure you are running with latest version of "
                    "quarl.libs.parsers")));
    nb::object catalogue;
    {
        nb::object file = nb::module_::import_("builtins").attr("open")(catalogue_path);
        nb::object closing = file.attr("__exit__");
        try {
            catalogue = GLOBAL("json").attr("load")(file);
        } catch (...) {
            closing(nb::none(), nb::none(), nb::none());
            throw;
        }
        closing(nb::none(), nb::none(), nb::none());
    }

    nb::dict vias;
    self.attr("vias") = vias;
    nb::object via_option = args.attr("via");
    if (truthy(via_option)) {
        for (nb::handle element : via_option) {
            nb::list parts = nb::list(element.attr("split")(":"));
            if (parts.size() != 2) {
                PyErr_Format(PyExc_ValueError, parts.size() < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                                                : "too many values to unpack (expected 2)",
                             (Py_ssize_t)parts.size());
                pyglue::throw_pending();
            }
            vias[parts[0]] = parts[1];
        }
    }

    nb::object testbed = GLOBAL("Quarl").attr("init")(args.attr("testbed_file"));
    nb::object devices = testbed.attr("devices");
    nb::object names = truthy(args.attr("devices")) ? args.attr("devices") : devices;
    nb::object logging = GLOBAL("logging");
    int info = nb::cast<int>(logging.attr("INFO"));
    nb::object log_path = nb::none();

    for (nb::handle name : names) {
        nb::list commands = new_list(args.attr("commands"));
        nb::object device;
        {
            PyObject* found = PyObject_GetItem(devices.ptr(), name.ptr());
            if (!found) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
                pyglue::HandledError missing;
                pyglue::raise(pyglue::make_exception(nb::handle(PyExc_Exception),
                                                     fmt("Could not find device '{d}' in Testbed file",
                                                         "d"_a = name)));
            }
            device = nb::steal(found);
        }
        nb::object summary = nb::none();
        if (has_output) {
            GLOBAL("os").attr("makedirs")(output, "exist_ok"_a = true);
            summary = GLOBAL("Summary")(
                fmt("Quarl {prog_name} Summary for {d}",
                    "prog_name"_a = truthy(self.attr("raw")) ? "Execute" : "Parse", "d"_a = device.attr("name")),
                80);
        }
        int loglevel = nb::cast<int>(self.attr("loglevel"));
        nb::dict settings;
        settings["log_stdout"] = false;
        settings["learn_hostname"] = args.attr("learn_hostname");
        settings["learn_os"] = args.attr("learn_os");
        if (has_output) {
            log_path = nb::str("{}/connection_{}.txt").format(output, device.attr("name"));
            settings["logfile"] = log_path;
        }
        if (loglevel < info) settings["log_stdout"] = true;
        if (vias.contains(device.attr("name"))) settings["via"] = vias[device.attr("name")];
        else if (vias.contains(device.attr("alias"))) settings["via"] = vias[device.attr("alias")];
        settings["init_config_commands"] = nb::list();

        // REST reads log through one process-wide logger; the file handler added for this device is
        // removed again once the device is done, so later devices' records stay out of its file.
        nb::object rest_handler, rest_logger;
        if (truthy(self.attr("rest"))) {
            rest_logger = logging.attr("getLogger")("restlink.libs.cordel.implementation");
            device.attr("log") = rest_logger;
            if (!log_path.is_none()) {
                rest_handler = logging.attr("FileHandler")(log_path);
                rest_logger.attr("addHandler")(rest_handler);
                rest_logger.attr("propagate") = false;
            }
        }
        bool connection_failed = false;
        {
            PyObject* connected = PyObject_Call(device.attr("connect").ptr(), nb::tuple().ptr(), settings.ptr());
            if (connected) {
                Py_DECREF(connected);
            } else if (PyErr_ExceptionMatches(GLOBAL("ConnectionError").ptr())) {
                PyErr_Clear();
                connection_failed = true;
            } else {
                pyglue::throw_pending();
            }
        }
        if (truthy(self.attr("timeout"))) device.attr("execute").attr("timeout") = self.attr("timeout");
        if (truthy(summary)) {
            summary.attr("add_message")(fmt(connection_failed ? " Failed to connect to {d}" : " Connected to {d}",
                                            "d"_a = device.attr("name")));
            summary.attr("add_message")(fmt(" -  Log: {log}", "log"_a = log_path));
            summary.attr("add_sep_line")();
        }
        nb::object command_list = commands;
        if (commands.size() == 1 && nb::str("all").equal(commands[0]))
            command_list = self.attr("_filter_all_commands")(catalogue, device);
        if (loglevel <= info) command_list = GLOBAL("tqdm")(command_list);

        for (nb::handle command : command_list) {
            nb::object result;
            nb::object error = catch_error(
                [&] { result = GLOBAL("get_parser")(command, device, "fuzzy"_a = self.attr("fuzzy")); });
            if (error.is_valid()) {
                nb::object message = fmt("Could not find parser for '{c}'", "c"_a = command) +
                                     fmt("\n\nDetails:\n{d}", "d"_a = nb::str(error));
                if (!truthy(self.attr("rest"))) {
                    if (truthy(summary)) {
                        summary.attr("add_message")(message);
                        summary.attr("add_sep_line")();
                    } else {
                        GLOBAL("log").attr("error")(message);
                    }
                    continue;
                }
            }
            nb::object parse = self.attr("parse");
            if (truthy(self.attr("fuzzy"))) {
                if (!result.is_valid()) continue;  // REST and fuzzy without a match: nothing to hand over
                for (nb::handle match : result) {
                    nb::object text = match[0], values = match[2];
                    nb::object items = nb::steal(PyObject_CallMethod(values.ptr(), "items", nullptr));
                    if (!items) pyglue::throw_pending();
                    for (nb::handle pair : items)
                        text = text.attr("replace")(nb::str("{") + nb::str(pair[0]) + nb::str("}"), pair[1]);
                    parse(match[1], device, output, text, summary, args.attr("developer"), values);
                }
            } else if (truthy(self.attr("rest"))) {
                parse("", device, output, command, summary);
            } else {
                parse(result[0], device, output, command, summary, args.attr("developer"), result[1]);
            }
        }
        if (truthy(summary)) summary.attr("print")();
        if (rest_handler.is_valid()) {
            rest_logger.attr("removeHandler")(rest_handler);
            rest_handler.attr("close")();
        }
    }

    if (has_output && truthy(archive_dir)) quarl_cli::write_snapshot_archive(a, output, archive_dir);
    return nb::none();
}

// ---- one command on one device -------------------------------------------------------------------------

// A text that names a file inside the output directory: separators become "-".
nb::object file_part(nb::handle value) {
    return nb::str(value).attr("replace")("/", "-").attr("replace")("\\", "-");
}

// JSON text of a parsed structure: sorted keys, indented by two.  Keys of mixed kinds cannot be
// sorted together; they are then all turned into texts as the JSON encoder writes them, and two keys
// that would become the same text are refused rather than one of them silently dropped.
nb::object json_text(const Args& a, nb::handle output) {
    nb::object json = GLOBAL("json");
    auto encode = [&](nb::handle value) {
        return json.attr("dumps")(value, "sort_keys"_a = true, "indent"_a = 2, "separators"_a = nb::make_tuple(",", ": "));
    };
    nb::object text;
    if (!catch_error([&] { text = encode(output); }).is_valid()) return text;
    std::function<nb::object(nb::handle)> textual_keys = [&](nb::handle value) -> nb::object {
        pyglue::RecursionGuard guard(" while encoding parsed output");
        guard.check();
        if (PyDict_Check(value.ptr())) {
            nb::dict converted, originals;
            for (auto [key, item] : nb::borrow<nb::dict>(value)) {
                nb::object name = PyUnicode_Check(key.ptr()) ? nb::borrow(key) : json.attr("dumps")(key);
                if (converted.contains(name))
                    pyglue::throw_error(PyExc_ValueError,
                                        nb::str("keys {!r} and {!r} of the parsed output are both {!r} in JSON")
                                            .format(originals[name], key, name));
                converted[name] = textual_keys(item);
                originals[name] = key;
            }
            return converted;
        }
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            nb::list converted;
            for (nb::handle item : value) converted.append(textual_keys(item));
            return converted;
        }
        return nb::borrow(value);
    };
    return encode(textual_keys(output));
}

nb::object parser_command_parse(Args a) {
    nb::handle self = a[0], data = a[1], device = a[2], directory = a[3], command = a[4], summary = a[5];
    nb::handle developer = a[6];
    nb::object kwargs = a[7].is_none() ? nb::object(nb::dict()) : nb::borrow(a[7]);
    (void)kwargs;  // placeholder values: already filled into the command text by the driver
    bool raw = truthy(self.attr("raw")), rest = truthy(self.attr("rest"));
    nb::object logging = GLOBAL("logging"), log = GLOBAL("log");

    nb::object stem = nb::str(command).attr("replace")(" ", "-").attr("replace")("/", "-").attr("replace")("|", "pipe");
    nb::object device_part = file_part(device.attr("name"));
    // Two commands of one device whose stems coincide ("show a/b" and "show a b") get distinct files.
    nb::object self_dict = self.attr("__dict__");
    nb::object used = self_dict.attr("setdefault")("_output_stems", nb::dict());
    nb::object unique = stem;
    for (int n = 2;; ++n) {
        nb::object key = nb::make_tuple(device_part, unique);
        nb::object owner = used.attr("get")(key);
        if (owner.is_none() || owner.equal(command)) {
            used[key] = command;
            break;
        }
        unique = stem + nb::str("-") + nb::str(nb::int_(n));
    }
    nb::object prefix = nb::str("{}/{}_{}").format(directory, device_part, unique);
    nb::object console_logs = prefix + nb::str("_console.txt");
    nb::object parsed_logs = raw ? nb::none() : nb::object(prefix + nb::str("_parsed.txt"));

    nb::object root = log.attr("root"), device_log = device.attr("log");
    nb::object backup_handlers = new_list(root.attr("handlers"));
    nb::object backup_device_handler = new_list(device_log.attr("handlers"));
    auto restore = [&]() {
        root.attr("handlers") = backup_handlers;
        device_log.attr("handlers") = backup_device_handler;
    };
    int info = nb::cast<int>(logging.attr("INFO"));
    nb::object file_handler, connix_handler;
    try {
        if (nb::cast<int>(self.attr("loglevel")) > info) {
            device_log.attr("handlers") = nb::list();
            root.attr("handlers") = nb::list();
        }
        if (truthy(directory)) {
            file_handler = logging.attr("FileHandler")(console_logs);
            file_handler.attr("setLevel")(logging.attr("INFO"));
            root.attr("addHandler")(file_handler);
            root.attr("setLevel")(logging.attr("INFO"));
            if (rest) {
                nb::list handlers = new_list(device_log.attr("handlers"));
                if (handlers.size() > 0) {
                    handlers[0].attr("close")();
                    device_log.attr("removeHandler")(handlers[0]);
                }
                device_log.attr("addHandler")(file_handler);
            } else {
                connix_handler = GLOBAL("ConnixFileHandler")(console_logs, "w+");
                connix_handler.attr("setLevel")(logging.attr("INFO"));
                device_log.attr("addHandler")(connix_handler);
            }
            device_log.attr("setLevel")(logging.attr("INFO"));
        }
    } catch (...) {
        restore();
        throw;
    }
    auto close_capture = [&]() {
        restore();
        if (file_handler.is_valid()) file_handler.attr("close")();
        if (connix_handler.is_valid()) connix_handler.attr("close")();
    };

    const char* prog_name = raw ? "show command" : "parser";
    // A failed read (or an output that cannot be written as JSON): rows and an exception file with a
    // summary, a log record without one.
    auto report_failure = [&](nb::handle error) {
        if (truthy(summary)) {
            nb::object exception_file = prefix + nb::str("_exception.txt");
            summary.attr("add_message")(fmt(" Could not {prog_name} '{c}'",
                                            "prog_name"_a = raw ? "execute" : "parse", "c"_a = command));
            summary.attr("add_message")(fmt(" -  Exception:      {l}", "l"_a = exception_file));
            if (nb::str("generic").equal(device.attr("os")))
                summary.attr("add_message")(" -  Mandatory field 'os' was not given in the yaml file");
            else
                summary.attr("add_message")(fmt(" -  Device Console: {l}", "l"_a = console_logs));
            summary.attr("add_sep_line")();
            nb::object header = fmt("Issue with the {prog_name} {cls}\n\n", "prog_name"_a = prog_name, "cls"_a = command);
            quarl_cli::write_exception_file(a, exception_file, header, error);
        } else {
            log.attr("exception")(fmt("Issue with the {prog_name} {cls}\n\n", "prog_name"_a = prog_name, "cls"_a = command),
                                  "exc_info"_a = error);
        }
    };

    nb::object output;
    {
        PyObject* read;
        try {
            if (raw) {
                read = PyObject_CallOneArg(device.attr("execute").ptr(), command.ptr());
            } else if (rest) {
                read = PyObject_CallOneArg(device.attr("get").ptr(), command.ptr());
            } else {
                int config_command = PySequence_Contains(GLOBAL("CONFIG_CMDS").ptr(), command.ptr());
                if (config_command < 0) read = nullptr;
                else if (config_command) read = PyObject_CallNoArgs(device.attr("api").attr("get_running_config_dict").ptr());
                else read = PyObject_CallOneArg(device.attr("parse").ptr(), command.ptr());
            }
        } catch (...) {
            pyglue::translate_current_exception();
            read = nullptr;
        }
        if (!read) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                nb::object interruption = pyglue::fetch_error();
                close_capture();
                pyglue::restore_error(interruption);
                pyglue::throw_pending();
            }
            nb::object error = pyglue::fetch_error();
            close_capture();
            if (PyErr_GivenExceptionMatches(error.ptr(), GLOBAL("SchemaEmptyParserError").ptr())) {
                nb::object message = fmt(" Parsed command '{c}' but it returned empty", "c"_a = command);
                if (truthy(summary)) {
                    summary.attr("add_message")(message);
                    summary.attr("add_message")(fmt(" -  Device Console: {l}", "l"_a = console_logs));
                    summary.attr("add_sep_line")();
                } else {
                    log.attr("error")(message);
                }
            } else {
                report_failure(error);
            }
            return nb::none();
        }
        output = nb::steal(read);
    }
    close_capture();

    nb::object encoded;
    if (!raw) {
        if (truthy(directory) && truthy(data)) {
            nb::object failed =
                catch_error([&] { output["_exclude"] = GLOBAL("get_parser_exclude")(command, device); });
            if (failed.is_valid()) output["_exclude"] = nb::list();
        }
        // An output that cannot be written as JSON fails this command only, not the whole run.
        nb::object failed = catch_error([&] { encoded = json_text(a, output); });
        if (failed.is_valid()) {
            report_failure(failed);
            return nb::none();
        }
    }

    if (truthy(summary)) {
        nb::object dev_file;
        if (truthy(developer)) {
            nb::object parts = console_logs.attr("rsplit")(".", 1);
            dev_file = parts[0] + nb::str("_dev.") + parts[1];
            nb::object recorder = GLOBAL("re");
            quarl_cli::write_text_file(a, dev_file, {recorder.attr("colour_output")(),
                                                     nb::str("\nDeveloper percentage: {p}").format("p"_a = recorder.attr("percentage")())});
            recorder.attr("reset")();
        }
        summary.attr("add_message")(fmt(" {prog_name} command '{c}'",
                                        "prog_name"_a = raw ? "Executed" : "Parsed", "c"_a = command));
        if (!raw) {
            summary.attr("add_message")(fmt(" -  Parsed structure: {l}", "l"_a = parsed_logs));
            if (truthy(developer)) summary.attr("add_message")(fmt(" -  Developer console: {l}", "l"_a = dev_file));
        }
        summary.attr("add_message")(fmt(" -  Device Console:   {l}", "l"_a = console_logs));
        summary.attr("add_sep_line")();
    }

    nb::object print = nb::module_::import_("builtins").attr("print");
    if (raw) {
        if (!truthy(directory)) print(output);
    } else if (truthy(directory)) {
        quarl_cli::write_text_file(a, parsed_logs, {encoded});
    } else {
        print(encoded);
    }
    return nb::none();
}

}  // namespace

NB_MODULE(parser, m) {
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
        .def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<parser_command_init>})
        .def({"parse_args", "(self, argv)", pyglue::adapt<quarl_cli::shared_parse_args>})
        .def({"run", "(self, args)", pyglue::adapt<parser_command_run>})
        .def({"_filter_all_commands", "(self, data, device)", pyglue::adapt<parser_command_filter_all_commands>})
        .def({"parse", "(self, data, device, directory, command, summary, developer=None, kwargs=None)",
              pyglue::adapt<parser_command_parse>});
    parser_command_type = cls.finish().release().ptr();
}

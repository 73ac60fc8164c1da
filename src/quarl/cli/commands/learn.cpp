// quarl.cli.commands.learn: the `learn` command.  It connects the selected devices of a testbed one
// after another, learns the requested ops features one after another, each on all devices at once
// through the framework's parallel call (or device after device), writes per device and feature a
// console file, an ops file and, when learning fails, an exception file, prints an 80-wide summary per
// device and, when asked, zips the output directory.
#include "arguments.hpp"
#include "device_output.hpp"
#include "devices.hpp"
#include "learning.hpp"
#include "result_record.hpp"
#include "support.hpp"

#include <cstdint>
#include <deque>

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;
using quarl_learning::fmt;

#define GLOBAL(name) LEARN_GLOBAL(a, name)

// ---- options, the argument step and run ----------------------------------------------------------------

nb::object learn_init(Args a) {
    nb::handle self = quarl_cli::init_command(a);
    nb::object parser = self.attr("parser");
    quarl_learning::add_learn_options(
        parser, "ops",
        "List of Feature to learn, comma separated, ospf,bgp ; all can instead be provided to learn all features",
        "\"DEVICE_1 DEVICE_2\", spaceseparated, if not provided it will learn on all devices (Optional)");
    nb::object add = parser.attr("add_argument");
    add("--archive-dir", "metavar"_a = "", "dest"_a = "archive_dir", "help"_a = "Directory to store a .zip of the output");
    add("--learn-hostname", "action"_a = "store_true",
        "help"_a = "Learn the device hostname during connection (Optional)");
    add("--learn-os", "action"_a = "store_true", "help"_a = "Learn the device OS during connection (Optional)");
    return nb::none();
}

nb::object learn_run(Args a) {
    enum { p_self, p_args };
    nb::handle self = a[p_self], args = a[p_args];
    quarl_learning::RunSetting setting = quarl_learning::prepare_run(a, self, args, "learn", "ops");
    // Each option is read in a statement of its own: a call's lazy arguments are read one after another, and an
    // error of one would be pending while the next is read.
    nb::object single = args.attr("single_process");
    nb::object learn_hostname = args.attr("learn_hostname");
    nb::object learn_os = args.attr("learn_os");
    nb::object learnt = self.attr("_learn_ops")(setting.features, setting.devices, setting.directory, setting.testbed,
                                                single, learn_hostname, learn_os);
    // The default "." never archives; "./" does.
    nb::object archive_dir = args.attr("archive_dir");
    if (!nb::str(".").equal(setting.directory) && pyglue::truthy(archive_dir))
        quarl_cli::write_snapshot_archive(a, setting.directory, archive_dir);
    // A failed run (see the learning step's result) ends with a non-zero exit status.
    if (learnt.is(nb::handle(Py_False))) return nb::int_(1);
    return nb::none();
}

// ---- the learning step -----------------------------------------------------------------------------------

// The prefix of the files (console, ops, exception) of a feature on a device: "{dir}/{feature}_{os}_{name}",
// kept apart from the run's other files (and claimed in the folder's `record`, when given).
nb::object files_prefix(nb::handle self, nb::handle directory, nb::handle device, nb::handle feature,
                        quarl_cli::Naming naming, quarl_cli::ResultRecord* record) {
    return quarl_learning::feature_prefix(self, "learn", directory, feature, quarl_cli::file_part(feature), device,
                                          {"_console.txt", "_ops.txt", "_exception.txt"}, naming, record);
}

// What a call of `feature` on `device` imports: the feature's ops class for the device (its module, and the parsers
// it runs with it).  The running configuration has none.
void import_ops(const Args& a, nb::handle feature, nb::handle device) {
    if (!nb::str("config").equal(feature)) GLOBAL("get_ops")(feature, device);
}

// Every feature of the library: the folders directly inside the ops package, sorted, less EXCLUDE_OPS, then
// the running configuration "config".
nb::object all_features(const Args& a) {
    nb::object os = GLOBAL("os");
    nb::object location = os.attr("path").attr("dirname")(GLOBAL("OpsDir").attr("__file__"));
    // The first step of the walk lists the folder itself; a folder that cannot be listed gives none.
    nb::object top = GLOBAL("next")(os.attr("walk")(location));
    nb::object exclude = GLOBAL("EXCLUDE_OPS");
    nb::list features;
    for (nb::handle folder : GLOBAL("sorted")(top[1])) {
        int excluded = PySequence_Contains(exclude.ptr(), folder.ptr());
        if (excluded < 0) pyglue::throw_pending();
        if (!excluded) features.append(folder);
    }
    features.append("config");
    return features;
}

// The connection log of a connected device, written by the connection library under a temporary name until
// the learning pass is over.
struct ConnectionLog {
    ConnectionLog(nb::handle device, nb::handle path)
        : device(nb::borrow(device)), path(nb::borrow(path)), file(path) {}
    nb::object device, path;
    pyglue::LoggedFile file;
};

// The log of `device`, one per device object: a device selected by its name and by its alias logs once.
pyglue::LoggedFile& connection_log(std::deque<ConnectionLog>& logs, nb::handle device, nb::handle path) {
    for (ConnectionLog& log : logs)
        if (log.device.is(device)) return log.file;
    return logs.emplace_back(device, path).file;
}

// The devices of the selection, connected one after another; fills the summary table with how each went.
nb::list connect_devices(const Args& a, nb::handle self, nb::handle devices, nb::handle directory,
                         nb::handle testbed, nb::handle learn_hostname, nb::handle learn_os,
                         nb::handle summary_table, std::deque<ConnectionLog>& logs) {
    nb::object ordered_dict = GLOBAL("OrderedDict");
    nb::object mapping = testbed.attr("devices");
    nb::object vias = self.attr("vias");
    nb::list devices_obj;
    for (nb::handle name : devices) {
        quarl_cli::stop_if_ending_requested(a);
        int known = PySequence_Contains(mapping.ptr(), name.ptr());
        if (known < 0) pyglue::throw_pending();
        if (!known) {
            summary_table[name] = quarl_learning::missing_device_record(a);
            continue;
        }
        nb::object dev = mapping[name];
        nb::dict settings;
        settings["log_stdout"] = false;
        // Named after the device itself, not the name it was selected by: a device selected by its name and by
        // its alias has one connection log, the one its summary names.
        nb::object logfile = quarl_cli::connection_log_path(self, directory, dev.attr("name"));
        pyglue::LoggedFile& log = connection_log(logs, dev, logfile);
        settings["logfile"] = log.temporary();
        settings["init_config_commands"] = nb::list();
        settings["learn_hostname"] = learn_hostname;
        settings["learn_os"] = learn_os;
        nb::object via = quarl_cli::chosen_via(vias, dev);
        if (via.is_valid()) settings["via"] = via;
        devices_obj.append(dev);
        nb::object connect = dev.attr("connect");
        bool connected = false;
        log.adopt(dev.attr("log"), [&] {
            connected = quarl_learning::attempt(
                [&] { pyglue::steal_checked(PyObject_Call(connect.ptr(), nb::tuple().ptr(), settings.ptr())); },
                GLOBAL("ConnectionError").ptr());
            if (!connected) PyErr_Clear();
        });
        // Its file is open again only while the log is written: the logs of all devices wait for the learning
        // pass to end, and would otherwise take a descriptor each.
        log.park();
        summary_table[dev.attr("name")] =
            ordered_dict(nb::make_tuple(nb::make_tuple(connected ? "connected" : "not_connected", logfile)));
    }
    return devices_obj;
}

// The names of the connection logs of the selected devices: their own names noted, then each claimed in the
// folder's record of results (with the folder's lock held once), before the first device connects.
void name_connection_logs(const Args& a, nb::handle self, nb::handle names, nb::handle directory,
                          nb::handle testbed) {
    nb::object mapping = testbed.attr("devices");
    pyglue::Held devices;
    for (const nb::object& name : pyglue::held_items(names))
        if (pyglue::contains(mapping, name)) devices.push_back(mapping[name]);
    for (const nb::object& dev : devices)
        quarl_cli::connection_log_path(self, directory, dev.attr("name"), quarl_cli::Naming::reserve);
    quarl_cli::ResultRecord record(a, self, directory);
    record.claiming([&] {
        for (const nb::object& dev : devices)
            quarl_cli::connection_log_path(self, directory, dev.attr("name"), quarl_cli::Naming::claim, &record);
    });
}

// The connection logs put in place whole, and noted in the record of results of the folder `directory`;
// returns the reason of each device whose log could not be written, by device name.
nb::dict finish_connection_logs(const Args& a, nb::handle self, nb::handle directory, std::deque<ConnectionLog>& logs) {
    nb::dict reasons;
    quarl_cli::ResultRecord record(a, self, directory);
    for (ConnectionLog& log : logs) {
        nb::object error = pyglue::catch_error([&] { log.file.finish(); });
        nb::object name = log.device.attr("name");
        if (error.is_valid())
            reasons[name] = quarl_cli::error_line(error);
        else
            record.note(log.path, quarl_cli::result_owner("connection log", nb::str(""), name));
    }
    record.save();
    return reasons;
}

// Each device object once, in list order: a device selected twice is learnt once per feature, so two
// calls never write the same files at the same time.
nb::list distinct(nb::handle devices) {
    nb::list unique;
    nb::set seen;
    for (nb::handle device : devices) {
        nb::int_ id(reinterpret_cast<std::uintptr_t>(device.ptr()));
        if (seen.contains(id)) continue;
        seen.add(id);
        unique.append(device);
    }
    return unique;
}

void print_summaries(const Args& a, nb::handle summary_table, nb::handle testbed, nb::handle log_failures) {
    nb::object items = pyglue::steal_checked(PyObject_CallMethod(summary_table.ptr(), "items", nullptr));
    for (nb::handle entry : items) {
        nb::object device = entry[0], data = entry[1];
        auto has = [&](const char* key) {
            int present = PySequence_Contains(data.ptr(), nb::str(key).ptr());
            if (present < 0) pyglue::throw_pending();
            return present == 1;
        };
        auto connection_rows = [&](nb::handle add) {
            // The Log row names the connection log only when it was written.
            bool logged = !pyglue::contains(log_failures, device);
            if (has("connected")) {
                nb::object log = data["connected"];
                if (pyglue::truthy(log)) {
                    add(fmt(" Connected to {d}", "d"_a = device));
                    if (logged) add(fmt(" -   Log: {log}", "log"_a = log));
                } else {
                    add(fmt(" Device '{d}' does not exist in the  Testbed file", "d"_a = device));
                }
            } else if (has("not_connected")) {
                add(fmt(" Failed to connect to {d}", "d"_a = device));
                if (logged) add(fmt(" -   Log: {log}", "log"_a = data["not_connected"]));
            }
            if (pyglue::contains(log_failures, device)) {
                add(" Could not write the connection log");
                add(quarl_cli::reason_row(log_failures[device]));
            }
        };
        auto feature_rows = [&](nb::handle add, nb::handle ops, nb::handle info) {
            nb::object ops_file = info["ops"], console = info["console"];
            if (quarl_learning::feature_failed(info)) {
                add(fmt(" Could not learn feature '{o}'", "o"_a = ops));
                if (pyglue::truthy(info["exception"])) add(fmt(" -  Exception:      {l}", "l"_a = info["exception"]));
                bool reason = pyglue::contains(info, "reason");
                if (reason) add(quarl_cli::reason_row(info["reason"]));
                // No ops class for the device's OS: the worker wrote only the exception file.
                if (ops_file.is_none() && console.is_none() && !reason) {
                    add(quarl_learning::missing_feature_row(testbed, device));
                    return;
                }
            } else {
                add(fmt(" Learnt feature '{o}'", "o"_a = ops));
            }
            // A summary names only the files that were written: a configuration that could not be read has no
            // ops file, a console file that could not be written is none.
            if (!ops_file.is_none()) add(fmt(" -  Ops structure:  {l}", "l"_a = ops_file));
            if (!console.is_none()) add(fmt(" -  Device Console: {l}", "l"_a = console));
        };
        quarl_learning::print_summary(a, fmt("Quarl Learn Summary for device {d}", "d"_a = device), data,
                                      {"connected", "not_connected"}, connection_rows, feature_rows);
    }
}

nb::object learn_learn_ops(Args a) {
    enum { p_self, p_ops_list, p_devices, p_directory, p_testbed, p_single, p_learn_hostname, p_learn_os };
    nb::handle self = a[p_self], directory = a[p_directory], testbed = a[p_testbed];
    nb::object ops_list = nb::borrow(a[p_ops_list]);
    if (quarl_learning::is_all(ops_list)) ops_list = all_features(a);
    nb::list devices = pyglue::new_list(a[p_devices]);  // the selected names, read once
    quarl_learning::log_start(a, ops_list, devices);

    quarl_cli::start_output_names(self);
    quarl_cli::ResultRecord::open(a, self, directory);
    nb::object summary_table = GLOBAL("OrderedDict")();
    nb::dict log_failures;
    bool connected_any = true;
    quarl_cli::with_record_closed(a, self, [&] {
        name_connection_logs(a, self, devices, directory, testbed);
        std::deque<ConnectionLog> logs;
        nb::list devices_obj = connect_devices(a, self, devices, directory, testbed, a[p_learn_hostname],
                                               a[p_learn_os], summary_table, logs);
        connected_any = devices_obj.size() > 0;
        if (!connected_any) return;
        quarl_learning::learning_pass(a, self, "learn", "_retrieve_ops", ops_list, distinct(devices_obj), directory,
                                      pyglue::truthy(a[p_single]), summary_table, "ops", files_prefix, import_ops);
        log_failures = finish_connection_logs(a, self, directory, logs);
    });
    if (!connected_any) {
        GLOBAL("log").attr("error")("No devices provided exists");
        return nb::bool_(false);
    }
    print_summaries(a, summary_table, testbed, log_failures);
    // Whether the run succeeded (its exit status): every selected name is a device of the testbed, and some
    // device learnt a feature and wrote its connection log.
    return nb::bool_(!quarl_learning::any_missing(summary_table) &&
                     quarl_learning::any_learnt(summary_table, {"connected", "not_connected"}, log_failures));
}

}  // namespace

namespace {

// ---- one feature on one device ---------------------------------------------------------------------------

// The console capture: while a feature is learnt, the root logger's records (INFO and above) and the
// device's own log go to the console file, and nowhere else.  The file is put in place whole when the
// capture ends (pyglue::LoggedFile); the device logger then keeps its handler on it.  A capture left by an
// error (ops that cannot be made, say) gives the root logger its handlers back all the same.
class Capture {
public:
    Capture(const Args& a, nb::handle device, nb::handle console_file_name)
        : root_(GLOBAL("logging").attr("getLogger")()), backup_handlers_(root_.attr("handlers")),
          file_(console_file_name) {
        try {
            install(a, device);
        } catch (...) {
            pyglue::translate_current_exception();
            pyglue::HandledError failed;
            file_.name_in(failed.value());
            pyglue::cleanup_keeping_error([&] { put_back(); });
            failed.reraise();
        }
    }
    ~Capture() {
        if (!finished_) pyglue::cleanup_keeping_error([&] { put_back(); });
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Give the root logger its handlers back (the capture's handler was on the new list only).
    void put_back() { root_.attr("handlers") = backup_handlers_; }

    // End the capture: the root logger's handlers back, and the console file in place whole.  Returns the
    // error that kept the file from being written (it then does not exist), else a null object.
    nb::object finish() {
        finished_ = true;
        put_back();
        return pyglue::catch_error([&] { file_.finish(); });
    }

private:
    void install(const Args& a, nb::handle device) {
        nb::object logging = GLOBAL("logging");
        nb::object device_log = device.attr("log");
        device_log.attr("handlers") = nb::list();
        root_.attr("handlers") = nb::list();
        nb::object info = logging.attr("INFO");
        nb::object handler = quarl_cli::text_file_handler(a, file_.temporary());
        file_.watch(handler, root_);
        handler.attr("setLevel")(info);
        root_.attr("addHandler")(handler);
        pyglue::set_logger_level(root_, info);
        nb::object device_handler = GLOBAL("ConnixFileHandler")(file_.temporary(), "w+");
        file_.watch(device_handler, device_log, pyglue::LoggedFile::Afterwards::keep);
        device_handler.attr("setLevel")(info);
        device_log.attr("addHandler")(device_handler);
        pyglue::set_logger_level(device_log, info);
    }

    nb::object root_, backup_handlers_;
    pyglue::LoggedFile file_;
    bool finished_ = false;
};

// The heading of the exception file of a failed learn: the failing parser's class when the error names one.
nb::object learn_failure_heading(nb::handle error) {
    PyObject* parser = nullptr;
    int found = pyglue::lookup_attr(error.ptr(), PYGLUE_ID("parser"), &parser);
    if (found > 0) {
        nb::object owned = nb::steal(parser);
        return fmt("Issue while parsing: {p}\n\n", "p"_a = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(parser))));
    }
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
        PyErr_Clear();
    }
    return nb::str("Issue while building the feature\n\n");
}

// The files of one feature on one device, inside the output directory: the prefix followed by "_<kind>.txt".
struct FeatureFiles {
    nb::object prefix;

    nb::object name(const char* kind) const { return prefix + nb::str("_{}.txt").format(kind); }
};

const char* const kBuildingHeading = "Issue while building the feature\n\n";

// The end of a capture: a console file that could not be written fails the feature too, and is named nowhere
// (`console` becomes None).
quarl_learning::Failure end_capture(const Args& a, Capture& capture, quarl_learning::Failure failed,
                                    const FeatureFiles& files, nb::object& console) {
    nb::object unwritten = capture.finish();
    if (!unwritten.is_valid()) return failed;
    console = nb::none();
    return quarl_learning::add_file_failure(a, failed, files.name("exception"), kBuildingHeading, unwritten);
}

// The pseudo-feature "config": the running configuration, read under the console capture.
nb::object learn_config(const Args& a, nb::handle device, const FeatureFiles& files) {
    nb::object console = files.name("console");
    Capture capture(a, device, console);
    nb::object config;
    if (!quarl_learning::attempt([&] { config = device.attr("api").attr("get_running_config_dict")(); })) {
        // A device that cannot give its configuration (not connected, say) fails this feature only.
        pyglue::HandledError error;
        capture.put_back();
        quarl_learning::Failure failed =
            quarl_learning::file_failure(a, files.name("exception"), nb::str(kBuildingHeading), error.value());
        failed = end_capture(a, capture, failed, files, console);
        return quarl_learning::worker_result(nb::none(), console, failed, device);
    }
    quarl_learning::Failure failed = end_capture(a, capture, {}, files, console);
    return quarl_learning::write_output(a, files.name("ops"), console, config, failed, device, files.name("exception"),
                                        kBuildingHeading);
}

// One feature on one device, its files named (`files`).  Every failure that the worker catches -- no ops
// class for the device's OS, learning that raises, a structure that cannot be written as JSON or a file that
// cannot be written -- fails this feature only, with an exception file (or, when that cannot be written, a
// reason).
nb::object retrieve_ops(const Args& a, const FeatureFiles& files) {
    enum { p_self, p_device, p_feature, p_directory };
    nb::handle device = a[p_device], feature = a[p_feature], directory = a[p_directory];
    if (nb::str("config").equal(feature)) return learn_config(a, device, files);

    nb::object ops_class;
    if (!quarl_learning::attempt([&] { ops_class = GLOBAL("get_ops")(feature, device); }, PyExc_LookupError)) {
        pyglue::HandledError error;
        nb::object message = fmt("{f} is not yet developed for device {d}\n\n", "f"_a = feature, "d"_a = device.attr("name"));
        quarl_learning::Failure failed = quarl_learning::file_failure(a, files.name("exception"), message, error.value());
        return quarl_learning::worker_result(nb::none(), nb::none(), failed, device);
    }

    nb::object console = files.name("console");
    Capture capture(a, device, console);
    nb::object ops = ops_class(device);
    quarl_learning::Failure failed;
    if (!quarl_learning::attempt([&] { ops.attr("learn")(); })) {
        pyglue::HandledError error;
        capture.put_back();
        failed = quarl_learning::file_failure(a, files.name("exception"), learn_failure_heading(error.value()), error.value());
    }
    ops.attr("device") = ops.attr("device").attr("name");
    failed = end_capture(a, capture, failed, files, console);
    nb::object output = ops.attr("to_dict")();
    if (pyglue::truthy(directory)) quarl_cli::add_exclude(output, GLOBAL("get_ops_exclude"), feature, device);
    return quarl_learning::write_output(a, files.name("ops"), console, output, failed, device, files.name("exception"),
                                        kBuildingHeading);
}

// One feature on one device (retrieve_ops); then its files are noted in the record of results, and the ops or
// exception file that an earlier run left is removed when this run wrote the other one only
// (without_earlier_results).
nb::object learn_retrieve_ops(Args a) {
    enum { p_self, p_device, p_feature, p_directory };
    nb::handle self = a[p_self], device = a[p_device], feature = a[p_feature], directory = a[p_directory];
    quarl_cli::ResultRecord record(a, self, directory);  // read first: its names are not given to other owners
    FeatureFiles files{files_prefix(self, directory, device, feature, quarl_cli::Naming::claim, &record)};
    nb::object owner = quarl_cli::result_owner("learn", feature, device.attr("name"));
    return quarl_learning::without_earlier_results(a, record, owner, retrieve_ops(a, files), files.prefix, "_ops.txt");
}

}  // namespace

PYGLUE_MODULE(learn, m) {
    pyglue::Module mod(m);
    auto import = [](const char* name) { return nb::module_::import_(name); };
    for (const char* name : {"os", "json", "shutil", "logging"}) mod.attr(name, import(name));
    mod.attr("tqdm", import("tqdm").attr("tqdm"));
    mod.attr("product", import("itertools").attr("product"));
    nb::object ops_utils = import("quarl.ops.utils");
    mod.attr("get_ops", ops_utils.attr("get_ops"));
    mod.attr("get_ops_exclude", ops_utils.attr("get_ops_exclude"));
    mod.attr("OrderedDict", import("collections").attr("OrderedDict"));
    mod.attr("OpsDir", import("quarl.libs.ops"));
    mod.attr("format_filter_exception", import("kavex.trialbook.utils").attr("format_filter_exception"));
    nb::object command = import("kavex.cli.base").attr("Command");
    mod.attr("Command", command);
    mod.attr("importlib", import("importlib"));
    mod.attr("pcall", pyglue::import_pcall());
    mod.attr("Quarl", import("quarl.conf").attr("Quarl"));
    mod.attr("Summary", import("quarl.utils.summary").attr("Summary"));
    mod.attr("ConnixFileHandler", import("connix.logs").attr("ConnixFileHandler"));
    mod.attr("ConnectionError", import("connix.core.errors").attr("ConnectionError"));
    mod.attr("termination", import("kavex.utils.termination"));
    mod.attr("log", pyglue::get_logger(mod.name()));
    nb::list exclude_ops;
    for (const char* name : {"__init__.py", "__pycache__", "tests", "vxlan_consistency"}) exclude_ops.append(name);
    mod.attr("EXCLUDE_OPS", exclude_ops);

    pyglue::ClassBuilder cls(mod, "LearnCommand", command, "\n    Command to learn Ops object and save to file\n    ");
    cls.attr("name", nb::str("learn"))
        .attr("help", nb::str("Command to learn device features and save to file"))
        .attr("description", nb::str("\nLearn device feature and parse into Python datastructures\n\n"
                                     "    List of available features: https://quarl.example.org/libs/features.html"))
        .attr("usage", nb::str("{prog} [commands] [options]\n"
                               "\n"
                               "Example\n"
                               "-------\n"
                               "  {prog} ospf --testbed-file /path/to/testbed.yaml\n"
                               "  {prog} ospf --testbed-file /path/to/testbed.yaml --output features_snapshots/ "
                               "--devices \"dravo-zel-1\"\n"
                               "  {prog} ospf config interface bgp platform --testbed-file /path/to/testbed.yaml "
                               "--output features_snapshots/\n"))
        .def({"__init__", quarl_cli::init_parameters::text, pyglue::adapt<learn_init>})
        .def({"parse_args", "(self, argv)", pyglue::adapt<quarl_cli::shared_parse_args>})
        .def({"run", "(self, args)", pyglue::adapt<learn_run>})
        .def({"_learn_ops", "(self, ops_list, devices, directory, testbed, single, learn_hostname, learn_os)",
              pyglue::adapt<learn_learn_ops>, "Learn OPS' features on multiple devices"})
        .def({"_retrieve_ops", "(self, device, feature, directory)", pyglue::adapt<learn_retrieve_ops>});
    cls.finish();
}

// What the two learn commands (`learn` and `vantor`) share: the run's preparation, the
// start line, the learning pass that runs a worker per device and feature and files its results, the
// frame of the per-device summaries, and the files and results of a worker (its output file written as
// JSON, a failure filed as an exception file or a reason).
#pragma once

#include "device_output.hpp"
#include "devices.hpp"
#include "result_record.hpp"
#include "support.hpp"

#include <string>
#include <utility>

namespace quarl_learning {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;
using pyglue::fmt;

// A module global of the command module, read when used so that it can be replaced.
#define LEARN_GLOBAL(a, name) pyglue::global((a).globals, PYGLUE_ID(name))

// Run `f`.  True when it returned; false when it raised an error of `type`, which is then pending (take
// it with pyglue::HandledError).  Any other error, interruptions included, passes on.
template <class F>
bool attempt(F&& f, PyObject* type = PyExc_Exception) {
    try {
        f();
        return true;
    } catch (...) {
        pyglue::translate_current_exception();
    }
    if (!PyErr_ExceptionMatches(type) || !PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
    return false;
}

// The options the two commands share, in this order: the positional feature words, --testbed-file,
// --devices, --output, --single-process and --via.
inline void add_learn_options(nb::handle parser, const char* positional, const char* positional_help,
                              const char* devices_help) {
    nb::object add = parser.attr("add_argument");
    add(positional, "nargs"_a = "*", "help"_a = positional_help);
    add("--testbed-file", "help"_a = "specify testbed_file yaml");
    add("--devices", "nargs"_a = "*", "help"_a = devices_help);
    add("--output", "default"_a = ".",
        "help"_a = "Which directory to store logs, by default it will be current directory (Optional)");
    add("--single-process", "action"_a = "store_true",
        "help"_a = "Learn one device at the time instead of in parallel (Optional)");
    add("--via", "nargs"_a = "*", "help"_a = "List of connection to use per device \"dravo-1:ssh\"");
}

// The feature words as the help describes them, "ospf,bgp" or "ospf bgp": each word split at its commas, blanks
// around a name dropped and empty names left out.  (Feature names hold no commas.)  A word that starts with
// "/" is a REST path, whose query may hold commas ("/api/v1/items?ids=1,2"): it is one feature, never split.
inline nb::list feature_names(nb::handle words) {
    nb::list names;
    if (!pyglue::truthy(words)) return names;
    for (nb::handle word : words) {
        nb::object text = word.attr("strip")();
        if (pyglue::truthy(text.attr("startswith")("/"))) {
            names.append(text);
            continue;
        }
        for (nb::handle part : word.attr("split")(",")) {
            nb::object name = part.attr("strip")();
            if (pyglue::truthy(name)) names.append(name);
        }
    }
    return names;
}

// What `run` does before the learning step of the command `word`, whose feature words are the option
// `features`: check the options, load the testbed, choose the devices (the --devices names, else the
// testbed's device mapping), fill `vias` from the --via words and create the output directory.
struct RunSetting {
    nb::object features, testbed, devices, directory;
};

inline RunSetting prepare_run(const Args& a, nb::handle self, nb::handle args, const char* word, const char* features) {
    using pyglue::truthy;
    // Absent means missing: any other error of reading the option is raised as it is.
    nb::object testbed_file = pyglue::optional_attr(args, "testbed_file");
    if (!testbed_file.is_valid() || !truthy(testbed_file))
        pyglue::throw_error(PyExc_Exception, fmt("No --testbed-file provided, quarl {w} --help for usage", "w"_a = word));
    RunSetting setting;
    setting.features = feature_names(args.attr(features));
    if (!truthy(setting.features))
        pyglue::throw_error(PyExc_Exception, fmt("No feature provided, quarl {w} --help for usage", "w"_a = word));
    setting.testbed = LEARN_GLOBAL(a, "Quarl").attr("init")(args.attr("testbed_file"));
    nb::object selected = args.attr("devices");
    setting.devices = truthy(selected) ? selected : nb::object(setting.testbed.attr("devices"));
    quarl_cli::fill_via_table(self, args.attr("via"));
    quarl_cli::check_via_devices(self.attr("vias"), setting.testbed.attr("devices"));
    quarl_cli::check_device_names(setting.testbed.attr("devices"), setting.devices);
    // The devices are learnt one after another in this process, or through the parallel call.
    nb::object parallel_call;
    if (!pyglue::truthy(args.attr("single_process"))) parallel_call = LEARN_GLOBAL(a, "pcall");
    quarl_cli::ensure_open_files(static_cast<long>(pyglue::length(setting.devices)), parallel_call);
    setting.directory = args.attr("output");
    // An empty output directory text is the current folder, which exists.
    if (truthy(setting.directory)) LEARN_GLOBAL(a, "os").attr("makedirs")(setting.directory, "exist_ok"_a = true);
    return setting;
}

// The summary of one device: the title box, the rows of `connection_rows()`, a separator, then for every
// entry of the device's record but the connection entries named in `skipped`, the rows of
// `feature_rows(feature, info)` and a separator unless the entry is the record's last; then the closing
// row.  It is printed, followed by the log line "\n".
template <class ConnectionRows, class FeatureRows>
void print_summary(const Args& a, nb::handle title, nb::handle data, std::initializer_list<const char*> skipped,
                   ConnectionRows&& connection_rows, FeatureRows&& feature_rows) {
    nb::object summary = LEARN_GLOBAL(a, "Summary")(title, 80);
    nb::object add = summary.attr("add_message"), sep = summary.attr("add_sep_line");
    connection_rows(add);
    sep();
    Py_ssize_t last = PyObject_Length(data.ptr()) - 1;
    if (last < -1) pyglue::throw_pending();
    nb::object entries = pyglue::steal_checked(PyObject_CallMethod(data.ptr(), "items", nullptr));
    Py_ssize_t i = -1;
    for (nb::handle entry : entries) {
        ++i;
        nb::object feature = entry[0];
        bool connection_entry = false;
        for (const char* key : skipped) connection_entry = connection_entry || nb::str(key).equal(feature);
        if (connection_entry) continue;
        feature_rows(add, feature, nb::object(entry[1]));
        if (i != last) sep();
    }
    summary.attr("add_subtitle_line")();
    summary.attr("print")();
    LEARN_GLOBAL(a, "log").attr("info")("\n");
}

// The third row of a feature that the device could not give: why there is no implementation for it.
inline const char* missing_feature_row(nb::handle testbed, nb::handle device) {
    nb::object dev = testbed.attr("devices")[device];
    return nb::str("generic").equal(dev.attr("os")) ? " -  Mandatory field 'os' was not given in the yaml file"
                                                    : " -  Feature not yet developed for this os";
}

// The record of a name that the testbed does not hold.
inline nb::object missing_device_record(const Args& a) {
    return LEARN_GLOBAL(a, "OrderedDict")(nb::make_tuple(nb::make_tuple("connected", false)));
}

// Whether the feature list is the single word "all".
inline bool is_all(nb::handle features) {
    Py_ssize_t size = PyObject_Length(features.ptr());
    if (size < 0) pyglue::throw_pending();
    return size == 1 && nb::str("all").equal(features[0]);
}

inline void log_start(const Args& a, nb::handle features, nb::handle devices) {
    nb::object names = pyglue::steal_checked(PySequence_List(devices.ptr()));
    LEARN_GLOBAL(a, "log").attr("info")(fmt("\nLearning '{o}' on devices '{d}'", "o"_a = features, "d"_a = names));
}

// The prefix of the files of a feature on a device, as a command's worker names them (feature_prefix).
using FilesPrefix = nb::object (*)(nb::handle self, nb::handle directory, nb::handle device, nb::handle feature,
                                   quarl_cli::Naming naming, quarl_cli::ResultRecord* record);

// What a call of a command's worker for `feature` on `device` imports, imported in this process (a lookup of the
// feature's modules for the device).
using CallImports = void (*)(const Args& a, nb::handle feature, nb::handle device);

// What the calls of `feature` import, imported in this process before their processes are forked from it, so that
// no call imports it again: `imports` for the first device of each OS among `devices` (the modules of a feature are
// found by the device's OS).  A lookup that fails is left to the calls, which meet it again and file it as theirs.
inline void import_for_calls(const Args& a, nb::handle feature, nb::handle devices, CallImports imports) {
    nb::list seen;  // the OS of each device imported for
    for (nb::handle device : devices) {
        nb::object os = pyglue::optional_attr(device, "os");
        if (!os.is_valid()) os = nb::none();
        if (pyglue::contains(seen, os)) continue;
        seen.append(os);
        if (!attempt([&] { imports(a, feature, device); })) PyErr_Clear();
    }
}

// The files a worker's result (output file, console file, exception file, ...) names, noted in the record of
// results for `owner`.
inline void note_results(quarl_cli::ResultRecord& record, nb::handle owner, nb::handle result) {
    for (int i = 0; i < 3; ++i) {
        nb::object file = result[i];
        if (!file.is_none()) record.note(file, owner);
    }
}

// Whether a feature record says the feature failed: it has an exception file or a reason.
inline bool feature_failed(nb::handle info) {
    return pyglue::truthy(info["exception"]) || pyglue::contains(info, "reason");
}

// Whether any device learnt any feature: the entries of the records other than the connection entries.  The
// devices named in `failed` (when given) count as having learnt nothing.
inline bool any_learnt(nb::handle summary_table, std::initializer_list<const char*> connection_keys,
                       nb::handle failed = nb::handle()) {
    for (nb::handle record : summary_table.attr("items")()) {
        nb::object device = record[0], data = record[1];
        if (failed && pyglue::contains(failed, device)) continue;
        for (nb::handle entry : data.attr("items")()) {
            bool connection_entry = false;
            for (const char* key : connection_keys) connection_entry = connection_entry || nb::str(key).equal(entry[0]);
            if (!connection_entry && !feature_failed(entry[1])) return true;
        }
    }
    return false;
}

// Whether a name selected with --devices is no device of the testbed (its record says `connected` false): a
// failure of the run, whatever the other devices did.
inline bool any_missing(nb::handle summary_table) {
    for (nb::handle data : summary_table.attr("values")())
        if (pyglue::contains(data, "connected") && nb::object(data["connected"]).is(nb::handle(Py_False))) return true;
    return false;
}

// The prefix "{dir}/{o}_{do}_{dn}" of the files of `feature` on a device: o is `part`, the feature cleaned for
// a file name, and the device's os and name are cleaned as every output file name is.  It is kept apart from
// the other files of the run, and claimed in the output folder's `record` when given (quarl_cli::name_files); the
// files are the prefix followed by each of `endings`.
inline nb::object feature_prefix(nb::handle self, const char* program, nb::handle directory, nb::handle feature,
                                 nb::handle part, nb::handle device, std::initializer_list<const char*> endings,
                                 quarl_cli::Naming naming, quarl_cli::ResultRecord* record) {
    nb::object name = device.attr("name");
    nb::object prefix = quarl_cli::output_path(
        directory, nb::str("{}_{}_{}").format(part, quarl_cli::file_part(device.attr("os")), quarl_cli::file_part(name)));
    return quarl_cli::name_files(self, quarl_cli::result_owner(program, feature, name), prefix, endings, naming,
                                 record);
}

// A worker's failure as filed: its exception file, or -- when that could not be written -- its reason.
struct Failure {
    nb::object exception_file = nb::none(), reason = nb::none();
    bool filed() const { return !exception_file.is_none() || !reason.is_none(); }
};

inline Failure file_failure(const Args& a, nb::handle path, nb::handle heading, nb::handle error) {
    nb::object reason = quarl_cli::write_exception_file_if_possible(a, path, heading, error);
    if (reason.is_valid()) return {nb::none(), reason};
    return {nb::borrow(path), nb::none()};
}

// A worker's result: (output file, console file, exception file, device name), and the reason as a fifth
// member when there is one to show.
inline nb::object worker_result(nb::handle output_file, nb::handle console_file, const Failure& failure,
                                nb::handle device) {
    nb::object name = device.attr("name");
    if (failure.reason.is_none()) return nb::make_tuple(output_file, console_file, failure.exception_file, name);
    return nb::make_tuple(output_file, console_file, failure.exception_file, name, failure.reason);
}

// The JSON file of a learnt structure (quarl_cli::json_text), written whole: a structure that JSON cannot
// hold, or a full disk, leaves no partial file behind and raises.
inline void write_json_file(const Args& a, nb::handle path, nb::handle value) {
    nb::object text = quarl_cli::json_text(a, value);
    quarl_cli::write_text_file(a, path, {text});
}

// A worker's failure with a file that could not be written (`error`) added: the reason that says why, and
// `heading` in its exception file unless an earlier failure is filed already.
inline Failure add_file_failure(const Args& a, Failure failure, nb::handle exception_path, const char* heading,
                                nb::handle error) {
    if (!failure.filed()) failure = file_failure(a, exception_path, nb::str(heading), error);
    if (failure.reason.is_none()) failure.reason = quarl_cli::error_line(error);
    return failure;
}

// The output file of a worker: `output` written as JSON.  When it cannot be written, the feature fails
// (add_file_failure).
inline nb::object write_output(const Args& a, nb::handle path, nb::handle console_file, nb::handle output,
                               Failure failure, nb::handle device, nb::handle exception_path, const char* heading) {
    nb::object error = pyglue::catch_error([&] { write_json_file(a, path, output); });
    if (!error.is_valid()) return worker_result(path, console_file, failure, device);
    failure = add_file_failure(a, failure, exception_path, heading, error);
    return worker_result(nb::none(), console_file, failure, device);
}

// A worker's result once its outcome is settled: the files it names are noted in the record of results for
// `owner` (saved at once when the worker was called on its own), and when it wrote only its output file
// ("{prefix}{output_ending}") or only its exception file, the file of the other kind that an earlier run left is
// removed (quarl_cli::remove_earlier_results).  Returns `result`.
inline nb::object without_earlier_results(const Args& a, quarl_cli::ResultRecord& record, nb::handle owner,
                                          nb::object result, nb::handle prefix, const char* output_ending) {
    note_results(record, owner, result);
    bool output = !nb::object(result[0]).is_none(), exception = !nb::object(result[2]).is_none();
    if (output != exception)
        quarl_cli::remove_earlier_results(a, record, owner, prefix, {output ? "_exception.txt" : output_ending});
    record.done();
    return result;
}

// The result of the call for `device` whose outcome is the exception `error` (pcall's WorkerError for a call whose
// worker process ended without a result: killed, or ended by the call itself): the feature failed on that device,
// with an exception file whose heading names the device and whose text says how the worker ended (or, when it
// cannot be written, a reason), as a worker files its own failures.
inline nb::object lost_call_result(const Args& a, nb::handle self, const char* program, nb::handle feature,
                                   nb::handle device, nb::handle directory, nb::handle error,
                                   quarl_cli::ResultRecord& results, const char* output_key, FilesPrefix files_prefix) {
    nb::object prefix = files_prefix(self, directory, device, feature, quarl_cli::Naming::claim, &results);
    std::string ending = std::string("_") + output_key + ".txt";
    bool lost = pyglue::is_instance(error, nb::module_::import_("kavex.async_").attr("WorkerError"));
    nb::object heading = fmt(lost ? "The worker process of '{f}' on {d} ended without a result\n\n"
                                  : "Issue while learning '{f}' on {d}\n\n",
                             "f"_a = feature, "d"_a = device.attr("name"));
    Failure failed = file_failure(a, prefix + nb::str("_exception.txt"), heading, error);
    failed.reason = quarl_cli::error_line(error);
    nb::object owner = quarl_cli::result_owner(program, feature, device.attr("name"));
    return without_earlier_results(a, results, owner, worker_result(nb::none(), nb::none(), failed, device), prefix,
                                   ending.c_str());
}

// The results of the parallel call of the worker `run` once per device (`iargs`).  When a call ended without a
// result (pcall raises the WorkerError of the first such call, holding every call's outcome), the results of the
// other calls are kept, and each call whose outcome is an exception is that device's failure (lost_call_result);
// pcall has removed the temporary files that the ended worker recorded.
inline nb::object parallel_results(const Args& a, nb::handle self, const char* program, nb::handle feature,
                                   nb::handle devices, nb::handle directory, nb::handle run, nb::handle iargs,
                                   quarl_cli::ResultRecord& results, const char* output_key, FilesPrefix files_prefix) {
    nb::object output;
    nb::object failed = pyglue::catch_error([&] { output = LEARN_GLOBAL(a, "pcall")(run, "iargs"_a = iargs); });
    if (!failed.is_valid()) return output;
    nb::object outcomes;
    if (pyglue::is_instance(failed, nb::module_::import_("kavex.async_").attr("WorkerError")))
        outcomes = pyglue::optional_attr(failed, "outcomes");
    nb::list devices_list = pyglue::new_list(devices);
    if (!outcomes.is_valid() || !PyList_Check(outcomes.ptr()) || nb::len(outcomes) != devices_list.size()) {
        pyglue::restore_error(failed);
        throw pyglue::error_already_set();
    }
    nb::list kept;
    for (size_t i = 0; i < devices_list.size(); ++i) {
        nb::object outcome = outcomes[i];
        kept.append(PyExceptionInstance_Check(outcome.ptr())
                        ? lost_call_result(a, self, program, feature, devices_list[i], directory, outcome, results,
                                           output_key, files_prefix)
                        : outcome);
    }
    return kept;
}

// One feature of the learning pass (learning_pass): the names of its files on every device are claimed in the
// record of results (with the folder's lock held once), then the worker runs once per device (in parallel, once
// what the calls import is imported here), and each result becomes the feature's record in the device's summary
// record, its files noted in the record of results.
inline void learn_feature(const Args& a, nb::handle self, const char* program, const char* worker, nb::handle feature,
                          nb::handle devices, nb::handle directory, bool single, nb::handle summary_table,
                          const char* output_key, FilesPrefix files_prefix, CallImports imports) {
    quarl_cli::ResultRecord results(a, self, directory);
    results.claiming([&] {
        for (nb::handle device : devices)
            files_prefix(self, directory, device, feature, quarl_cli::Naming::claim, &results);
    });
    nb::object run = self.attr(worker);
    nb::object output;
    if (single) {
        nb::list results;
        for (nb::handle device : devices) {
            quarl_cli::stop_if_ending_requested(a);
            results.append(run(device, feature, directory));
        }
        output = results;
    } else {
        import_for_calls(a, feature, devices, imports);
        nb::object iargs = LEARN_GLOBAL(a, "product")(devices, nb::make_tuple(feature), nb::make_tuple(directory));
        output = parallel_results(a, self, program, feature, devices, directory, run, iargs, results, output_key,
                                  files_prefix);
    }
    nb::object ordered_dict = LEARN_GLOBAL(a, "OrderedDict");
    for (nb::handle item : output) {
        // Four members, or five when the failure it reports has a reason to show.
        nb::tuple members = pyglue::unpack(item, 4, 5);
        nb::object record = ordered_dict();
        summary_table[members[3]][feature] = record;
        record["console"] = members[1];
        record[output_key] = members[0];
        record["exception"] = members[2];
        if (nb::len(members) == 5 && !members[4].is_none()) record["reason"] = members[4];
        note_results(results, quarl_cli::result_owner(program, feature, members[3]), members);
    }
    results.save();
}

// The learning pass of the program `program`: for each feature, under a progress bar counting features, the
// worker runs once per device (in this process one after another when `single`, else through the parallel call,
// one call per device) and each result (output file, console file, exception file, device name[, reason])
// becomes the record {console, <output_key>, exception[, reason]} of that feature in the device's summary
// record, and its files are noted in the folder's record of results, which is saved after each feature, also
// one that an interruption ends (the notes of a worker process end with it: its caller notes what its result
// names).  The files of every call are named here first (`files_prefix`): the own names of all of them before
// any is claimed, then each feature's when it comes, so that calls running apart, in worker processes, find
// their files kept apart.  What the parallel calls of a feature import (`imports`) is imported here first.
inline void learning_pass(const Args& a, nb::handle self, const char* program, const char* worker,
                          nb::handle features, nb::handle devices, nb::handle directory, bool single,
                          nb::handle summary_table, const char* output_key, FilesPrefix files_prefix,
                          CallImports imports) {
    for (nb::handle feature : features)
        for (nb::handle device : devices)
            files_prefix(self, directory, device, feature, quarl_cli::Naming::reserve, nullptr);
    for (nb::handle feature : LEARN_GLOBAL(a, "tqdm")(features)) {
        quarl_cli::stop_if_ending_requested(a);
        quarl_cli::with_record_saved(a, self, [&] {
            learn_feature(a, self, program, worker, feature, devices, directory, single, summary_table, output_key,
                          files_prefix, imports);
        });
    }
}

}  // namespace quarl_learning

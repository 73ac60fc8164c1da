// The configuration snapshot and profiling sections: check_config, check_post_config,
// asynchronous_configure_snapshot and the ProfileSystem mixin.  Every module-level name they use (log,
// pcall, Summary, Diff, Profile, the worker itself, ...) is read from the module when they run.
#include "benchwork.hpp"

namespace benchwork {
namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::contains;
using pyglue::global;
using pyglue::has_attr;
using pyglue::is_mapping;
using pyglue::require_ordinary_error;
using pyglue::set_item;
using pyglue::truthy;

// text.format(key=value)
nb::object format_named(const char* text, const char* key, nb::handle value) {
    return nb::str(text).attr("format")(nb::arg(key) = value);
}

void remove_from(nb::list& list, nb::handle item) { list.attr("remove")(item); }

bool excluded_type(const Args& a, nb::handle device) {
    return contains(global(a, PYGLUE_ID("EXCLUDED_DEVICE_TYPES")), device.attr("type"));
}

// The worker's records, result by result and name by name, in call order: pcall(asynchronous_configure_
// snapshot, device=(...), ikwargs=[...]), each result a mapping of device name to snapshot record.  Every
// call gets keyword arguments of its own, a new empty `configs` (and `section` when given: `sections` holds
// one per device): the worker files its record there, and in pcall's serial mode a mapping shared by the
// calls would carry each device's record into the results of the next ones.
template <class File>
void take_snapshots(const Args& a, const nb::list& device_list, nb::handle sections, File file) {
    nb::list ikwargs;
    for (size_t i = 0, n = nb::len(device_list); i < n; ++i) {
        nb::dict kwargs;
        kwargs["configs"] = nb::dict();
        if (sections.is_valid()) kwargs["section"] = sections[i];
        ikwargs.append(kwargs);
    }
    nb::object results = global(a, PYGLUE_ID("pcall"))(global(a, PYGLUE_ID("asynchronous_configure_snapshot")),
                                                        nb::arg("device") = nb::tuple(device_list),
                                                        nb::arg("ikwargs") = ikwargs);
    for (nb::handle result : results)
        for (nb::handle item : result.attr("items")()) {
            nb::object name = item[0], record = item[1];
            file(name, record, contains(record, "config_snapshot_failed"));
        }
}

void print_table(const Args& a, nb::handle table) {
    table.attr("print")();
    log_info(a, nb::str("\n"));
}

void start_up_lines(const Args& a, const char* first, nb::handle testscript) {
    log_info(a, nb::str(first));
    log_info(a, format_named("For more information visit Quarl check_config section "
                             "{url}/harness/user/gettingstarted.html#check-config",
                             "url", testscript.attr("url")));
}

// ---- asynchronous_configure_snapshot ----------------------------------------------------------------

constexpr const char* kSnapshotSaved = "Successfully saved configuration snapshot";
constexpr const char* kSnapshotFailed = "Failed to save configuration snapshot {}";

// A snapshot file never takes the place of a file that the run folder holds already (the job's log, a
// connection log, an earlier section's file): the whole-file write would replace it.
void refuse_a_file_of_the_run(const Args& a, nb::handle directory, nb::handle path, nb::handle file_name) {
    if (!truthy(global(a, PYGLUE_ID("os")).attr("path").attr("lexists")(path))) return;
    pyglue::throw_error(PyExc_FileExistsError,
                        nb::str("file_name {!r} names a file that the directory {!r} it is written to holds "
                                "already").attr("format")(file_name, directory));
}

// asynchronous_configure_snapshot(device, configs, section=None)
nb::object asynchronous_configure_snapshot(Args a) {
    enum { p_device, p_configs, p_section };
    nb::handle device = a[p_device], configs = a[p_configs], section = a[p_section];
    nb::dict record;
    set_item(configs, device.attr("name"), record);

    nb::dict packages;
    packages["sdk"] = global(a, PYGLUE_ID("sdk"));
    nb::object lookup =
        global(a, PYGLUE_ID("Lookup")).attr("from_device")(device, nb::arg("packages") = packages);
    nb::object libs = lookup.attr("sdk").attr("libs").attr("abstracted_libs");
    nb::object command = libs.attr("configure_snapshot_command").attr("ConfigureSnapshotCommand")().attr("command");
    if (!truthy(command)) {
        record["config"] = "N/A";
        record["summary_msg"] = kSnapshotSaved;
        return nb::borrow(configs);
    }
    try {
        nb::object config = global(a, PYGLUE_ID("Config"))(device.attr("execute")(command));
        config.attr("tree")();
        record["config"] = config;
        record["summary_msg"] = kSnapshotSaved;
        if (truthy(section) && has_attr(device, "file_name")) {
            nb::object default_dir = libs.attr("subsection").attr("get_default_dir")(device);
            nb::object file_name = device.attr("file_name");
            // The file is the run's: a name that leads out of its folder (an absolute path, "..", a link)
            // fails the snapshot and writes nothing, as every other name put into the run folder does.
            nb::object path = global(a, PYGLUE_ID("os")).attr("path").attr("join")(default_dir, file_name);
            pyglue::inside_directory(default_dir, path, "file_name", file_name);
            refuse_a_file_of_the_run(a, default_dir, path, file_name);
            libs.attr("restore").attr("Restore")().attr("save_configuration_to_file")(
                nb::arg("device") = device, nb::arg("file_name") = file_name, nb::arg("default_dir") = default_dir);
        }
    } catch (...) {
        require_ordinary_error();
        pyglue::HandledError handled;
        record["config_snapshot_failed"] = true;
        record["summary_msg"] = nb::str(kSnapshotFailed).attr("format")(handled.value());
    }
    return nb::borrow(configs);
}

// ---- check_config -----------------------------------------------------------------------------------

// The devices named by the `devices` selection, as (objects, names); a mapping's options may give a
// device its file_name.
void select_devices(nb::handle testbed, nb::handle devices, nb::list& accepted, nb::list& accepted_names) {
    bool mapping = is_mapping(devices);
    nb::object names = PyUnicode_Check(devices.ptr()) ? devices.attr("split")(",") : nb::borrow(devices);
    nb::object testbed_devices = testbed.attr("devices");
    for (nb::handle name : names) {
        if (!contains(testbed_devices, name))
            pyglue::throw_error(PyExc_ValueError, format_named("'{dev}' is not a valid device", "dev", name));
        nb::object device = testbed_devices[name];
        accepted.append(device);
        if (mapping) {
            nb::object options = devices[name];
            if (is_mapping(options) && contains(options, "file_name"))
                device.attr("file_name") = options["file_name"];
        }
        accepted_names.append(device.attr("name"));
    }
}

// The claim of a snapshot file name on the run folder: the name as the folder resolves it ("./r1.cfg" and
// "r1.cfg" are one file), or a null object for a name that is no path (its save fails in the worker).
nb::object claim_of(const Args& a, nb::handle file_name) {
    nb::object os = global(a, PYGLUE_ID("os"));
    PyObject* path = PyOS_FSPath(file_name.ptr());
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
        PyErr_Clear();
        return nb::object();
    }
    return os.attr("path").attr("normpath")(nb::steal(path));
}

// Whether `claim` is a name that the run's profile (saved when the run profiles features) is written
// under: the pickled profile "pts" and its JSON snapshots "pts_<device>_<feature>_pts.json".
bool profile_file(nb::handle testscript, nb::handle claim) {
    nb::object features = pyglue::optional_attr(testscript, "pts_features");
    if (!PyUnicode_Check(claim.ptr()) || !features.is_valid() || !truthy(features)) return false;
    return claim.equal(nb::str("pts")) ||
           (truthy(claim.attr("startswith")("pts_")) && truthy(claim.attr("endswith")("_pts.json")));
}

// The devices of `device_list` whose file_name another file of the run takes, name to why: the run's
// profile, or the snapshot of a device before it in call order (the first device keeps the name).  Their
// snapshots are taken without the save and fail, so that no snapshot replaces another file of the run.
nb::dict files_taken(const Args& a, nb::handle testscript, const nb::list& device_list) {
    nb::dict taken, claimed;  // name -> reason; claim -> the device's name that made it
    for (nb::handle device : device_list) {
        if (!has_attr(device, "file_name")) continue;
        nb::object file_name = device.attr("file_name"), name = device.attr("name");
        nb::object claim = claim_of(a, file_name);
        if (!claim.is_valid()) continue;
        if (profile_file(testscript, claim)) {
            nb::str reason("file_name {!r} names a file that the run's profile is saved in");
            set_item(taken, name, reason.attr("format")(file_name));
            continue;
        }
        nb::object first = claimed.attr("setdefault")(claim, name);
        if (first.is(name)) continue;
        nb::str reason("file_name {!r} names the file that the snapshot of device {!r} is saved in");
        set_item(taken, name, reason.attr("format")(file_name, first));
    }
    return taken;
}

// check_config(self, testbed, testscript, steps, devices=None)
void check_config(Args a) {
    enum { p_self, p_testbed, p_testscript, p_steps, p_devices };
    nb::handle self = a[p_self], testbed = a[p_testbed], testscript = a[p_testscript], devices = a[p_devices];
    start_up_lines(a,
                   "Take a snapshot of the configuration of each device. In the Common Cleanup, the same "
                   "process will be done to make sure no extra configuration remains on the devices",
                   testscript);
    nb::list accepted_devices, accepted_devices_name, device_list;
    nb::dict summary;
    self.attr("check_config_summary") = summary;

    bool selected = truthy(devices);
    if (selected) select_devices(testbed, devices, accepted_devices, accepted_devices_name);

    nb::object names = global(a, PYGLUE_ID("sorted"))(testscript.attr("mapping_data")["devices"]);
    nb::object testbed_devices = testbed.attr("devices");
    for (nb::handle name : names) {
        nb::object device = testbed_devices[name];
        device_list.append(device);
        if (selected && !contains(accepted_devices, device)) {
            remove_from(device_list, device);
            set_item(summary, name,
                     format_named("Skipped configuration check, device is not in the provided devices list: "
                                  "'{devices}'",
                                  "devices", nb::str(", ").attr("join")(accepted_devices_name)));
        }
        if (contains(device_list, device) && excluded_type(a, device)) {
            remove_from(device_list, device);
            set_item(summary, name, nb::str("Skipped configuration check, subsection is not supported for TGN devices"));
        }
    }

    nb::dict taken = files_taken(a, testscript, device_list);
    nb::list sections;  // the worker saves the configuration of a device whose file is not taken by another
    for (nb::handle device : device_list)
        sections.append(contains(taken, device.attr("name")) ? nb::none() : nb::borrow(testscript));

    nb::dict configs;
    bool config_snapshot_failed = false;
    take_snapshots(a, device_list, sections, [&](nb::handle name, nb::handle record, bool failed) {
        if (!failed && contains(taken, name)) {  // its snapshot was taken, not saved: a failed save
            record["config_snapshot_failed"] = true;
            record["summary_msg"] = nb::str(kSnapshotFailed).attr("format")(taken[name]);
            failed = true;
        }
        if (failed) {
            nb::list entry;
            entry.append(record["summary_msg"]);
            set_item(summary, name, entry);
            config_snapshot_failed = true;
        } else {
            set_item(summary, name, record["summary_msg"]);
            set_item(configs, name, record["config"]);
        }
    });
    set_item(testscript.attr("parameters"), nb::str("configs"), configs);

    nb::object table = new_summary(a, nb::str("Check config Summary"));
    for (nb::handle item : summary.attr("items")()) {
        nb::object name = item[0], entry = item[1];
        if (PyList_Check(entry.ptr()))
            table.attr("summarize_section")(nb::arg("message") = entry[0], nb::arg("device") = name,
                                            nb::arg("level") = "error");
        else
            table.attr("summarize_section")(nb::arg("message") = entry, nb::arg("device") = name);
    }
    print_table(a, table);
    if (config_snapshot_failed)
        self.attr("errored")("Issue while taking configuration snapshot on one of the devices, check summary "
                             "table for details");
}

// ---- check_post_config ------------------------------------------------------------------------------

// Keys and patterns (text beginning with "(") that never count as a configuration change: the
// banner lines a device prints with its configuration (size, load, time source, the clock).  The day
// and month names are alternations: as character classes they would pass over any line that starts
// with a run of their letters.
nb::list fixed_exclusions() {
    nb::list exclude;
    for (const char* entry :
         {"device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "(.*Load for.*)",
          "(.*(?:t|T)ime source.*)",
          R"((^(?:Wed|Thu|Fri|Sat|Sun|Mon|Tue) +(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +\d{1,2} +\d{1,2}:\d{1,2}:\d{1,2}[\.]\d{1,3} +[A-Z]{3}))"})
        exclude.append(entry);
    return exclude;
}

nb::list exclusions(nb::handle testscript) {
    nb::list exclude = fixed_exclusions();
    nb::object config_data = testscript.attr("config_data");
    if (is_mapping(config_data) && contains(config_data, "exclude_config_check"))
        for (nb::handle entry : config_data["exclude_config_check"]) exclude.append(entry);
    return exclude;
}

// One device's comparison: its Diff, or why there is none (the snapshots could not be compared).
struct Comparison {
    nb::object diff;
    nb::object failure;
};

// The Diff of one device's snapshots.  A snapshot that is text ("N/A": no snapshot command) or a
// comparison that raises is logged and gives the reason for the device's failure row: a device whose
// configuration was not compared has not been shown to be unchanged.
Comparison compare_snapshots(const Args& a, nb::handle testscript, nb::handle name, nb::handle before,
                             nb::handle after) {
    nb::list exclude = exclusions(testscript);
    nb::object text = format_named("Could not diff configuration for device '{d}'", "d", name);
    if (PyUnicode_Check(before.ptr()) || PyUnicode_Check(after.ptr())) {
        global(a, PYGLUE_ID("log")).attr("warning")(text);
        return {nb::object(), nb::str("Could not diff configuration, no configuration snapshot is available "
                                      "for this device ('N/A')")};
    }
    nb::object diff = global(a, PYGLUE_ID("Diff"))(before, after, nb::arg("exclude") = exclude);
    try {
        diff.attr("findDiff")();
    } catch (...) {
        require_ordinary_error();
        pyglue::HandledError handled;
        pyglue::log_exception(global(a, PYGLUE_ID("log")), text, handled.value());
        return {nb::object(), format_named("Could not diff configuration, {e}. Scroll up for tracebacks.", "e",
                                           handled.value())};
    }
    return {diff, nb::object()};
}

// check_post_config(self, testbed, testscript, steps, configs)
void check_post_config(Args a) {
    enum { p_self, p_testbed, p_testscript, p_steps, p_configs };
    nb::handle self = a[p_self], testbed = a[p_testbed], testscript = a[p_testscript], configs = a[p_configs];
    start_up_lines(a,
                   "Verify if the devices' configuration has been modified within the run. A new snapshot is "
                   "taken and is compared with the one taken in Common Setup",
                   testscript);
    if (!truthy(configs)) {
        self.attr("skipped")("No initial configuration was taken in Common Setup");
        return;
    }
    nb::list device_list;
    nb::object summary = new_summary(a, nb::str("Check Post configuration Summary"));
    nb::object testbed_devices = testbed.attr("devices");
    for (nb::handle name : global(a, PYGLUE_ID("sorted"))(configs)) {
        nb::object device = testbed_devices[name];
        device_list.append(device);
        if (excluded_type(a, device)) {
            remove_from(device_list, device);
            summary.attr("summarize_section")(
                nb::arg("message") = "Verify configuration snapshot is not supported for TGN device",
                nb::arg("device") = name);
        }
    }

    nb::dict post_configs;
    nb::set snapshot_failed;  // names whose cleanup snapshot failed
    take_snapshots(a, device_list, nb::handle(), [&](nb::handle name, nb::handle record, bool failed) {
        if (failed) {
            summary.attr("summarize_section")(nb::arg("message") = record["summary_msg"], nb::arg("device") = name,
                                              nb::arg("level") = "error");
            snapshot_failed.add(name);
        } else {
            set_item(post_configs, name, record["config"]);
        }
    });
    set_item(testscript.attr("parameters"), nb::str("post_configs"), post_configs);

    nb::list failed, passed;
    bool not_compared = false;
    for (nb::handle item : configs.attr("items")()) {
        nb::object name = item[0], before = item[1];
        if (!contains(post_configs, name)) {
            // Worded for this device: another device's failed snapshot says nothing about this one.
            const char* message = contains(snapshot_failed, name)
                                      ? "Configuration snapshot was taken in Common Setup but failed while "
                                        "taking in the Common Cleanup"
                                      : "Configuration snapshot was taken in Common Setup but no snapshot was "
                                        "taken in the Common Cleanup";
            summary.attr("summarize_section")(nb::arg("level") = "error", nb::arg("device") = name,
                                              nb::arg("message") = message);
            continue;
        }
        Comparison compared = compare_snapshots(a, testscript, name, before, post_configs[name]);
        if (!compared.diff.is_valid()) {
            summary.attr("summarize_section")(nb::arg("level") = "error", nb::arg("device") = name,
                                              nb::arg("message") = compared.failure);
            not_compared = true;
        } else if (nb::len(nb::object(compared.diff.attr("diffs"))) != 0) {
            failed.append(nb::make_tuple(name, compared.diff));
        } else {
            passed.append(name);
        }
    }

    nb::object sorted = global(a, PYGLUE_ID("sorted"));
    nb::object by_name = nb::module_::import_("operator").attr("itemgetter")(0);
    for (nb::handle pair : sorted(failed, nb::arg("key") = by_name))
        summary.attr("summarize_profile")(nb::arg("device") = pair[0], nb::arg("diff") = pair[1],
                                          nb::arg("PTS") = false);
    for (nb::handle name : sorted(passed))
        summary.attr("summarize_profile")(nb::arg("device") = name, nb::arg("PTS") = false);

    print_table(a, summary);
    if (nb::len(failed) != 0)
        self.attr("failed")("Comparison of Configuration in Common Setup and Common Cleanup has been modified.  "
                            "Check the summary table for more details");
    else if (not_compared)
        self.attr("failed")("Configuration of Common Setup and Common Cleanup could not be compared for one of the "
                            "devices, Check the summary table for details");
    else if (nb::len(snapshot_failed) != 0)
        // As for a snapshot that could not be compared: the device's rows name it, and its configuration
        // has not been shown to be unchanged.
        self.attr("failed")("Post configuration snapshot is missing for one of the devices but a snapshot "
                            "was taken in the Common Setup, Check summary table for details");
}

// ---- ProfileSystem ----------------------------------------------------------------------------------

// The golden profile of a setup run (step "golden" of the method), or a null object when the section has
// ended through a result call.  `path` may be rewritten on the test script (directory plus branch).
nb::object load_golden(const Args& a, nb::handle self, nb::handle testscript) {
    nb::object os = global(a, PYGLUE_ID("os"));
    nb::object path = testscript.attr("pts_golden_config");
    nb::object branch = os.attr("environ").attr("get")("BRANCH");
    // An empty BRANCH names no folder (joined, "/golden_pts" would make the path absolute).
    if (!truthy(os.attr("path").attr("isfile")(path)) && truthy(branch)) {
        path = os.attr("path").attr("join")(path, format_named("{branch}/golden_pts", "branch", branch));
        // The setting keeps naming the directory until a file is found there, so the next feature does
        // not join the branch folder onto a path that already holds it.
        if (!truthy(os.attr("path").attr("exists")(path)))
            self.attr("failed")(format_named(
                "Golden pts file is not found under the image branch directory '{loc}'", "loc", path));
        testscript.attr("pts_golden_config") = path;
        log_info(a, nb::str("Golden PTS file path is '{}'").attr("format")(path));
    }
    nb::object unpickle = global(a, PYGLUE_ID("unpickle"));
    PyObject* golden = PyObject_CallOneArg(unpickle.ptr(), path.ptr());
    if (golden) return nb::steal(golden);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
    pyglue::HandledError handled;
    self.attr("failed")(format_named("Failed in processing the provided golden PTS file '{f}', please verify "
                                     "its a valid file",
                                     "f", path),
                        nb::arg("from_exception") = handled.value());
    return nb::object();
}

// Profile.compare of two profiles, its table printed; true when the feature differs on some device.
bool compare_profiles(const Args& a, nb::handle feature, nb::handle testscript, nb::handle testbed,
                      nb::handle compare1, nb::handle compare2) {
    nb::object summarized = global(a, PYGLUE_ID("Profile"))
                                .attr("compare")(nb::arg("compare1") = compare1, nb::arg("compare2") = compare2,
                                                 nb::arg("pts_data") = testscript.attr("pts_data"),
                                                 nb::arg("testbed") = testbed,
                                                 nb::arg("verf_data") = testscript.attr("verifications"));
    global(a, PYGLUE_ID("summarize_comparison"))(nb::arg("summarized_dict") = summarized,
                                                 nb::arg("passed_feature") = feature,
                                                 nb::arg("print_not_compared") = false);
    return truthy(summarized[feature]["failed"]);
}

// The feature learnt with Profile.learn_features, or a null object when the section has ended.
nb::object learn_feature(const Args& a, nb::handle self, nb::handle feature, nb::handle testscript,
                         nb::handle testbed) {
    nb::list features;
    features.append(feature);
    nb::dict kwargs;
    kwargs["features"] = features;
    kwargs["pts_data"] = testscript.attr("pts_data");
    kwargs["current_instance"] = self.attr("uid");
    kwargs["testbed"] = testbed;
    kwargs["testscript"] = testscript;
    nb::object learn = global(a, PYGLUE_ID("Profile")).attr("learn_features");
    nb::object none = pyglue::steal_checked(PyTuple_New(0));
    PyObject* learnt = PyObject_Call(learn.ptr(), none.ptr(), kwargs.ptr());
    if (learnt) return nb::steal(learnt);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
    pyglue::HandledError handled;
    if (handled.matches(PyExc_KeyError))
        self.attr("errored")(format_named("'{f}' does not exists in pts_data file", "f", feature));
    else
        self.attr("errored")(format_named("Issue while profiling '{f}' feature", "f", feature),
                             nb::arg("from_exception") = handled.value());
    return nb::object();
}

void setup_profile(const Args& a, nb::handle self, nb::handle feature, nb::handle testscript, nb::handle testbed,
                   nb::handle learnt) {
    if (has_attr(testscript, "pts_golden_config") && truthy(testscript.attr("pts_golden_config"))) {
        nb::object golden = load_golden(a, self, testscript);
        if (!golden.is_valid()) return;
        if (!contains(golden, feature)) {
            self.attr("skipped")(format_named("No information about '{f}' in the golden config", "f", feature));
            return;
        }
        if (compare_profiles(a, feature, testscript, testbed, golden, learnt))
            self.attr("failed")("Comparison between pts_golden_config and snapshot is different, Check the "
                                "summary table for more details");
        return;
    }
    nb::object table = new_summary(a, format_named("{f} PTS Summary", "f", feature.attr("title")()));
    for (nb::handle device : learnt[feature])
        table.attr("summarize_section")(
            nb::arg("device") = device,
            nb::arg("message") = "No comparison to be performed, 'pts_golden_config' is not provided");
    print_table(a, table);
}

// ProfileSystem.ProfileSystem(self, feature, container, testscript, testbed, steps)
void profile_system(Args a) {
    enum { p_self, p_feature, p_container, p_testscript, p_testbed, p_steps };
    nb::handle self = a[p_self], feature = a[p_feature], testscript = a[p_testscript], testbed = a[p_testbed];
    bool setup = pyglue::is_instance(self, global(a, PYGLUE_ID("CommonSetup")));
    bool cleanup = !setup && pyglue::is_instance(self, global(a, PYGLUE_ID("CommonCleanup")));
    if (setup)
        log_info(a, format_named("Take a snapshot of '{f}' to be compared within the Common Cleanup This verify "
                                 "the feature stability after executing all the triggers",
                                 "f", feature));
    else if (cleanup)
        log_info(a, format_named("Take a snapshot of '{f}' and compare it with the snapshot taken in Common "
                                 "Setup. This verify the feature stability after executing all the triggers ",
                                 "f", feature));
    log_info(a, nb::str("'pts' data file controls the features to be learnt and on which devices, Check the "
                        "provided 'pts' data file"));
    log_info(a, format_named("For more information visit Quarl PTS section "
                             "{url}/harness/user/gettingstarted.html#pts",
                             "url", testscript.attr("url")));

    nb::object parameters = testscript.attr("parameters");
    nb::str pts_key("pts"), learnt_key("learnt_dict");
    if (!contains(parameters, pts_key)) set_item(parameters, pts_key, nb::dict());
    nb::object pts = parameters[pts_key];
    if (!contains(pts, feature)) set_item(pts, feature, nb::dict());
    if (!contains(parameters, learnt_key)) set_item(parameters, learnt_key, nb::dict());

    nb::object learnt = learn_feature(a, self, feature, testscript, testbed);
    if (!learnt.is_valid()) return;
    if (!cleanup) set_item(pts, feature, learnt[feature]);
    if (setup) {
        setup_profile(a, self, feature, testscript, testbed, learnt);
    } else if (cleanup) {
        if (compare_profiles(a, feature, testscript, testbed, parameters[pts_key], learnt))
            self.attr("failed")("Comparison between snapshot taken at common setup and the one taken at common "
                                "cleanup are not equal, Check the summary table for more details");
    }
}

}  // namespace

pyglue::FunctionDef check_config_def() {
    return {"check_config", "(self, testbed, testscript, steps, devices=None)", pyglue::adapt<check_config>,
            "Take snapshot of configuration for each devices"};
}
pyglue::FunctionDef check_post_config_def() {
    return {"check_post_config", "(self, testbed, testscript, steps, configs)", pyglue::adapt<check_post_config>,
            "Verify the configuration for the devices has not changed"};
}
pyglue::FunctionDef asynchronous_configure_snapshot_def() {
    return {"asynchronous_configure_snapshot", "(device, configs, section=None)",
            pyglue::adapt<asynchronous_configure_snapshot>,
            "Use asynchronous execution when taking configuration snapshots"};
}
void define_profile_system(pyglue::ClassBuilder& cls) {
    cls.def({"ProfileSystem", "(self, feature, container, testscript, testbed, steps)",
             pyglue::adapt<profile_system>});
}

}  // namespace benchwork

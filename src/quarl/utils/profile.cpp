// quarl.utils.profile: feature profiles.  `Profile.learn_features` learns features of devices in
// parallel (one worker per device) into a profile, `Profile.compare` diffs two profiles device by
// device and `summarize_comparison` prints the verdicts as boxed summaries; `pickle` and `unpickle`
// store a profile as one dill pickle beside readable per-device JSON snapshots; `pickle_traffic` and
// `unpickle_traffic` keep traffic-generator tables as text, and `unpickle_stream_data` reads the
// per-stream traffic data file.
//
// Every file is written through a temporary file in its own directory and renamed into place, so a
// failure never leaves a half-written file behind, and every path made from a name is checked to stay
// inside the directory it is meant for.
#include "pyglue/pyglue.hpp"

#include <utility>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::catch_error;
using pyglue::global;
using pyglue::import_from;
using pyglue::import_pcall;
using pyglue::is_mapping;
using pyglue::optional_attr;
using pyglue::str_of;
using pyglue::try_except;
using pyglue::steal_checked;
using pyglue::truthy;

constexpr const char* module_name = "quarl.utils.profile";

#define GLOBAL(name) global(a, PYGLUE_ID(name))

// Raise `type(message)`.  `cause`: as pyglue::raise (absent: only the implicit context).
[[noreturn]] void raise_message(nb::handle type, nb::handle message, nb::handle cause = nb::handle()) {
    pyglue::raise(pyglue::make_exception(type, message), cause);
}
[[noreturn]] void raise_message(nb::handle type, const char* message) { raise_message(type, nb::str(message)); }

// The key a device is filed under: its alias when it has a non-empty one, else its name.
nb::object device_key(nb::handle device) {
    nb::object alias = optional_attr(device, PYGLUE_ID("alias"));
    if (alias && truthy(alias)) return alias;
    return device.attr("name");
}

// ---- files ------------------------------------------------------------------------------------

// Open `path` with `mode`, hand the file to `body` and close it, also when `body` fails.
template <typename Body>
nb::object with_open(const Args& a, nb::handle path, const char* mode, Body body) {
    nb::object stream = GLOBAL("open")(path, mode);
    return pyglue::closing(stream, [&] { return nb::object(body(stream)); });
}

// Write `path` whole as `write` fills an open file (mode "w" or "wb"): a failure leaves `path` untouched.
template <typename Write>
void write_replacing(const Args& a, nb::handle path, const char* mode, Write write) {
    pyglue::write_file(path, mode, [&](nb::handle stream) { write(stream); }, GLOBAL("open"));
}

// The directory a call writes into: `location` when given, else the job runner's run directory.
nb::object target_directory(const Args& a, nb::handle location) {
    return truthy(location) ? nb::borrow(location) : GLOBAL("runtime").attr("directory");
}

// ---- profile files ----------------------------------------------------------------------------

// A name part of a snapshot file: the text form of a device key or feature name, with path separators
// made "_" so that it never reaches into another folder.
nb::object snapshot_part(const Args& a, nb::handle value) {
    nb::object part = str_of(value);
    nb::object os = GLOBAL("os");
    for (PyObject* name : {PYGLUE_ID("sep"), PYGLUE_ID("altsep")}) {
        nb::object sep = os.attr(name);
        if (!sep.is_none()) part = part.attr("replace")(sep, "_");
    }
    return part;
}

// jsonpickle's text of a snapshot.  keys=False is the encoder's default, named so that the announced
// change of that default cannot change the snapshot form; the encoder's notice of that change is not
// the caller's business and is kept out of the caller's warnings.
nb::object encode_snapshot(const Args& a, nb::handle snapshot) {
    nb::object warnings = steal_checked(PyImport_ImportModule("warnings"));
    nb::object encoded, guard = warnings.attr("catch_warnings")();
    pyglue::with_block(guard, [&](nb::handle) {
        warnings.attr("filterwarnings")("ignore", nb::arg("message") = "keys will default",
                                        nb::arg("category") = nb::handle(PyExc_DeprecationWarning));
        encoded = GLOBAL("jsonpickle").attr("dumps")(snapshot, nb::arg("keys") = false);
    });
    return encoded;
}

void write_snapshot(const Args& a, nb::handle directory, nb::handle name, nb::handle feature, nb::handle device,
                    nb::handle learnt) {
    nb::object file_name = steal_checked(PyUnicode_FromFormat("%S_%S_%S_pts.json", name.ptr(),
                                                              snapshot_part(a, device).ptr(),
                                                              snapshot_part(a, feature).ptr()));
    nb::object path = GLOBAL("os").attr("path").attr("join")(directory, file_name);
    pyglue::inside_directory(directory, path, "snapshot file", file_name);

    nb::dict per_device, snapshot;
    per_device[device] = learnt;
    snapshot[feature] = per_device;
    nb::object json = GLOBAL("json");
    nb::object plain = json.attr("loads")(encode_snapshot(a, snapshot));
    nb::list keys;
    keys.append("py/object");
    keys.append("__dict__");
    nb::object trimmed = GLOBAL("recursive_trim")(plain, nb::arg("keys") = keys);
    write_replacing(a, path, "w", [&](nb::handle stream) { json.attr("dump")(trimmed, stream, nb::arg("indent") = 4); });
}

nb::object pickle_profile(Args a) {
    enum { p_pts, p_location, p_pts_name };
    nb::handle pts = a[p_pts], location = a[p_location], pts_name = a[p_pts_name];
    if (!truthy(pts)) return nb::none();
    nb::object directory = target_directory(a, location);
    nb::object name = truthy(pts_name) ? nb::borrow(pts_name) : nb::str("pts");
    nb::object path = GLOBAL("os").attr("path").attr("join")(directory, name);
    pyglue::inside_directory(directory, path, "pts_name", name);

    nb::object dill = GLOBAL("dill");
    write_replacing(a, path, "wb", [&](nb::handle stream) { dill.attr("dump")(pts, stream); });

    for (nb::handle feature : pts) {
        nb::object devices = pts[feature];
        for (nb::handle pair : devices.attr("items")()) {
            nb::object device = pair[0], learnt = pair[1];
            write_snapshot(a, directory, name, feature, device, learnt);
        }
    }
    return path;
}

nb::object unpickle_profile(Args a) {
    enum { p_file };
    nb::handle file = a[p_file];
    if (!truthy(file)) raise_message(PyExc_Exception, "No Golden PTS profile file provided");
    nb::object dill = GLOBAL("dill");
    return with_open(a, file, "rb", [&](nb::handle stream) { return dill.attr("load")(stream); });
}

// ---- profile datafiles ------------------------------------------------------------------------

nb::object load_datafile(Args a) {
    enum { p_datafile, p_cls };
    nb::handle datafile = a[p_datafile], cls = a[p_cls];
    return try_except([&] { return cls().attr("load")(datafile); },
                        [&](pyglue::HandledError& handled) -> nb::object {
                            nb::object message = steal_checked(PyUnicode_Format(
                                nb::str("Failed to load the datafile '%s'").ptr(), nb::make_tuple(datafile).ptr()));
                            raise_message(GLOBAL("DatafileError"), message, handled.value());
                        });
}

bool is_path(nb::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
           pyglue::has_attr(value.type(), "__fspath__");
}

// The profile datafile content: the default datafile for an empty value, the loaded file for a path, else
// the value itself.  A path that names no readable file fails to load, with an error naming it.
nb::object resolve_pts_data(const Args& a, nb::handle pts_data) {
    nb::object load = GLOBAL("load_datafile");
    if (!truthy(pts_data)) return load(GLOBAL("quarl_yamls").attr("pts_datafile"), GLOBAL("PtsdatafileLoader"));
    if (!is_mapping(pts_data) && is_path(pts_data)) return load(pts_data, GLOBAL("PtsdatafileLoader"));
    return nb::borrow(pts_data);
}

// ---- learning ---------------------------------------------------------------------------------

// An ops feature is one word that does not begin with "show"; anything else is a show command.
bool is_ops_feature(nb::handle feature) {
    if (truthy(feature.attr("startswith")("show"))) return false;
    return pyglue::length(feature.attr("split")()) == 1;
}

// What the worker learns on its device: (serialised text, value under "obj").
std::pair<nb::object, nb::object> learn_ops_feature(const Args& a, nb::handle device, nb::handle feature,
                                                    nb::handle entry) {
    nb::object feature_obj;
    nb::object error = catch_error([&] {
        nb::object cls = GLOBAL("load_class")(entry, device);
        feature_obj = cls(device);
        feature_obj.attr("learn")();
    });
    if (error) {
        nb::object message = steal_checked(PyUnicode_FromFormat(
            "Issue with loading a pts class or when learning the '%S' feature on device '%S'\n%S", feature.ptr(),
            device.attr("name").ptr(), error.ptr()));
        raise_message(PyExc_Exception, message);
    }
    nb::object serialised = try_except(
        [&] { return nb::object(feature_obj.attr("pickle")(feature_obj)); },
        [&](pyglue::HandledError& handled) -> nb::object {
            // The reason goes into the text: learn_features keeps only the text of a worker's error.
            raise_message(PyExc_Exception,
                          steal_checked(PyUnicode_FromFormat("Issue while pickling the object '%S'\n%S",
                                                             feature_obj.ptr(), handled.value().ptr())));
        });
    return {serialised, feature_obj};
}

std::pair<nb::object, nb::object> parse_show_command(const Args& a, nb::handle device, nb::handle feature) {
    nb::object parsed;
    nb::object error = catch_error([&] { parsed = device.attr("parse")(feature); });
    if (error) {
        raise_message(PyExc_Exception,
                      steal_checked(PyUnicode_FromFormat("Issue with '%S'\n%S", feature.ptr(), error.ptr())));
    }
    return {GLOBAL("dill").attr("dumps")(parsed), nb::borrow(feature)};
}

nb::object asynchronous_profile(Args a) {
    enum { p_device, p_feature, p_pts_data, p_learnt_dict };
    nb::handle device = a[p_device], feature = a[p_feature], pts_data = a[p_pts_data];
    nb::handle learnt_dict = a[p_learnt_dict];
    nb::object line = steal_checked(
        PyUnicode_FromFormat("Profile '%S' on '%S'", feature.ptr(), device.attr("alias").ptr()));
    GLOBAL("log").attr("info")(GLOBAL("banner")(line));

    auto [serialised, obj] = is_ops_feature(feature) ? learn_ops_feature(a, device, feature, pts_data)
                                                     : parse_show_command(a, device, feature);
    nb::object alias = device.attr("alias");
    nb::object key = truthy(alias) ? alias : device.attr("name");
    nb::object inner = learnt_dict[feature];
    inner[key] = serialised;
    inner["obj"] = obj;
    return inner;
}

// The devices named by a feature's entry; a name the testbed does not hold is an error, never a silent
// switch to another device.
nb::list listed_devices(nb::handle testbed, nb::handle feature, nb::handle names) {
    nb::list devices;
    nb::object known = testbed.attr("devices");
    for (nb::handle name : names) {
        devices.append(try_except([&] { return nb::object(known[name]); },
                                    [&](pyglue::HandledError& handled) -> nb::object {
                                        if (!handled.matches(PyExc_KeyError)) handled.reraise();
                                        raise_message(PyExc_ValueError,
                                                      steal_checked(PyUnicode_FromFormat(
                                                          "The profile datafile lists device '%S' for '%S', but "
                                                          "the testbed has no such device",
                                                          name.ptr(), feature.ptr())));
                                    }));
    }
    return devices;
}

// The devices to profile a feature on: those its entry lists, else the testbed's one "uut" device.
nb::list devices_to_profile(nb::handle testbed, nb::handle feature, nb::handle entry) {
    return try_except(
        [&] { return listed_devices(testbed, feature, nb::object(entry["devices"])); },
        [&](pyglue::HandledError& handled) -> nb::list {
            if (!handled.matches(PyExc_KeyError)) handled.reraise();
            nb::list aliases;
            aliases.append("uut");
            nb::object found = testbed.attr("find_devices")(nb::arg("aliases") = aliases);
            Py_ssize_t count = pyglue::length(found);
            if (count == 0) raise_message(PyExc_Exception, "No 'uut' device was found");
            if (count > 1)
                raise_message(PyExc_Exception,
                              steal_checked(PyUnicode_FromFormat(
                                  "More than one device were found with alias 'uut'; %S", found.ptr())));
            nb::list devices;
            for (nb::handle device : found) devices.append(device);
            return devices;
        });
}

// Each device once, at its first position.
nb::tuple first_occurrences(nb::handle devices) {
    nb::object unique = steal_checked(PyDict_New());
    for (nb::handle device : devices)
        if (PyDict_SetDefault(unique.ptr(), device.ptr(), Py_None) == nullptr) pyglue::throw_pending();
    return nb::steal<nb::tuple>(steal_checked(PySequence_Tuple(unique.ptr())).release());
}

nb::object learn_features(Args a) {
    enum { p_cls, p_features, p_testbed, p_pts_data, p_current_instance, p_testscript, p_file, p_location,
           p_pts_name };
    nb::handle features = a[p_features], testbed = a[p_testbed], testscript = a[p_testscript];
    nb::handle file = a[p_file], location = a[p_location], pts_name = a[p_pts_name];
    if (!truthy(features)) raise_message(PyExc_KeyError, "No features were passed to be learnt");
    nb::dict asynchronous_profile_output, learnt_dict;
    nb::object pts_data = resolve_pts_data(a, a[p_pts_data]);

    for (nb::handle feature : features) {
        nb::object entry = try_except([&] { return nb::object(pts_data[feature]); },
                                        [&](pyglue::HandledError& handled) -> nb::object {
                                            if (!handled.matches(PyExc_KeyError)) handled.reraise();
                                            raise_message(PyExc_KeyError,
                                                          steal_checked(PyUnicode_FromFormat(
                                                              "'%S' does not exists in pts_data file", feature.ptr())));
                                        });
        nb::list listed = devices_to_profile(testbed, feature, entry);
        if (!learnt_dict.contains(feature)) learnt_dict[feature] = nb::dict();
        nb::tuple devices = first_occurrences(listed);

        nb::list keys;
        for (nb::handle device : devices) keys.append(device_key(device));
        GLOBAL("log").attr("info")(
            steal_checked(PyUnicode_FromFormat("Profile '%S' on '%S'", feature.ptr(), keys.ptr())));

        // The workers write into the feature's inner mapping of the learnt_dict they are given: a fresh
        // one, so that a worker run in this process leaves the learnt profile alone and a feature learnt
        // twice in one call hands the workers no already rebuilt objects.
        nb::dict scratch;
        scratch[feature] = nb::dict();
        nb::dict common;
        common["feature"] = feature;
        common["pts_data"] = entry;
        common["learnt_dict"] = scratch;
        nb::object results;
        nb::object error = catch_error([&] {
            results = GLOBAL("pcall")(GLOBAL("asynchronous_profile"), nb::arg("ckwargs") = common,
                                      nb::arg("device") = devices);
        });
        if (error)
            raise_message(PyExc_Exception, steal_checked(PyUnicode_FromFormat(
                                               "Failed in learning '%S' feature\n%S", feature.ptr(), error.ptr())));
        asynchronous_profile_output[feature] = results;

        nb::object filed = learnt_dict[feature];
        for (nb::handle result : results) {
            nb::object feature_obj = result["obj"];
            // Any ordinary error while reading it counts as no unpickle of the feature's own.
            nb::object unpickle = pyglue::readable_attr(feature_obj, PYGLUE_ID("unpickle"));
            nb::list worker_keys;
            for (nb::handle key : result)
                if (!nb::str("obj").equal(key)) worker_keys.append(key);
            worker_keys.sort();
            // Held: the feature's unpickling code may empty any list holding a key.
            for (const nb::object& key : pyglue::held_items(worker_keys)) {
                nb::object serialised = result[key];
                nb::object learnt = unpickle ? unpickle(serialised) : GLOBAL("dill").attr("loads")(serialised);
                filed[device_key(testbed.attr("devices")[key])] = learnt;
            }
        }
    }
    if (truthy(file)) return std::move(learnt_dict);

    nb::object save = GLOBAL("pickle");
    if (truthy(testscript)) {
        nb::object run_profile = testscript.attr("parameters")["learnt_dict"];
        run_profile.attr("update")(learnt_dict);
        nb::object profiled = steal_checked(PySet_New(run_profile.attr("keys")().ptr()));
        nb::object wanted = steal_checked(PySet_New(testscript.attr("pts_features").ptr()));
        if (profiled.equal(wanted)) save(run_profile, nb::arg("location") = location, nb::arg("pts_name") = pts_name);
    } else {
        save(learnt_dict, nb::arg("location") = location, nb::arg("pts_name") = pts_name);
    }
    return std::move(learnt_dict);
}

// ---- comparison -------------------------------------------------------------------------------

// list.extend(source[key]); a missing key adds nothing.
void extend_from(nb::list& entries, nb::handle source, const char* key) {
    try_except([&] { entries.attr("extend")(source[key]); },
                 [&](pyglue::HandledError& handled) {
                     if (!handled.matches(PyExc_KeyError)) handled.reraise();
                 });
}

// The keys a comparison of `feature` on `device` leaves out.
nb::list exclusions(const Args& a, nb::handle feature, nb::handle device, nb::handle pts_data) {
    nb::list entries;
    for (const char* fixed : {"device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "ops_schema"})
        entries.append(fixed);
    try_except([&] { entries.attr("extend")(GLOBAL("get_ops_exclude")(feature, device)); },
                 [&](pyglue::HandledError&) {
                     try_except([&] { entries.attr("extend")(GLOBAL("get_parser_exclude")(feature, device)); },
                                  [](pyglue::HandledError&) {});
                 });
    try_except([&] { extend_from(entries, pts_data[feature], "exclude"); },
                 [&](pyglue::HandledError& handled) {
                     if (!handled.matches(PyExc_KeyError)) handled.reraise();
                 });
    extend_from(entries, pts_data, "exclude");
    return entries;
}

// {key: profile[key]} when the profile holds the device, else an empty mapping.
nb::dict one_sided(nb::handle key, nb::handle profile, bool holds) {
    nb::dict side;
    if (holds) side[key] = profile[key];
    return side;
}

nb::object compare(Args a) {
    enum { p_cls, p_compare1, p_compare2, p_pts_data, p_testbed, p_verf_data };
    nb::object compare1 = nb::borrow(a[p_compare1]), compare2 = nb::borrow(a[p_compare2]);
    nb::handle testbed = a[p_testbed];
    if (!is_mapping(compare1)) compare1 = GLOBAL("unpickle")(compare1);
    if (!is_mapping(compare2)) compare2 = GLOBAL("unpickle")(compare2);

    nb::object first = steal_checked(PySet_New(compare1.ptr()));
    nb::object second = steal_checked(PySet_New(compare2.ptr()));
    nb::dict summarized_dict;
    summarized_dict["not_compared"] = steal_checked(PyNumber_Xor(first.ptr(), second.ptr()));
    nb::object pts_data = resolve_pts_data(a, a[p_pts_data]);

    // Features in the order of the second profile, the one just learnt.  Held, as the devices and the
    // verdicts below, not in lists: a name's own code (its hash, its comparison) may empty any list
    // holding it.
    pyglue::Held compared;
    for (nb::handle feature : compare2) {
        int common = PySet_Contains(first.ptr(), feature.ptr());
        if (common < 0) pyglue::throw_pending();
        if (common) compared.push_back(nb::borrow(feature));
    }

    nb::object log = GLOBAL("log");
    for (const nb::object& feature : compared) {
        pyglue::Held failed, passed;
        nb::object before = compare1[feature], after = compare2[feature];
        nb::object devices = steal_checked(PySequence_List(after.ptr()));
        for (nb::handle key : before)
            if (!pyglue::contains(after, key)) devices.attr("append")(key);
        devices.attr("sort")();
        for (const nb::object& key : pyglue::held_items(devices)) {
            bool in_before = pyglue::contains(before, key), in_after = pyglue::contains(after, key);
            nb::object diff;
            if (in_before && in_after) {
                nb::object device = testbed.attr("devices")[key];
                nb::list exclude = exclusions(a, feature, device, pts_data);
                // Each read on its own: a mapping's __getitem__ may raise, and nothing may run after it.
                nb::object learnt_before = before[key];
                nb::object learnt_after = after[key];
                diff = GLOBAL("Diff")(learnt_before, learnt_after, nb::arg("exclude") = exclude);
            } else {
                // A device that one profile lacks has vanished or appeared: a difference, never a pass,
                // shown as the device's whole entry against nothing.
                diff = GLOBAL("Diff")(one_sided(key, before, in_before), one_sided(key, after, in_after));
            }
            diff.attr("findDiff")();
            if (pyglue::length(diff.attr("diffs")) > 0) {
                failed.push_back(nb::make_tuple(key, diff));
                log.attr("info")(steal_checked(PyUnicode_FromFormat(
                    "Verify '%S' snapshot with initial snapshot for device '%S'\n    Failed", feature.ptr(), key.ptr())));
            } else {
                passed.push_back(key);
            }
        }
        if (!summarized_dict.contains(feature)) {
            nb::dict record;
            record["failed"] = nb::dict();
            record["passed"] = nb::dict();
            summarized_dict[feature] = record;
        }
        nb::object record = summarized_dict[feature];
        nb::object failed_devices = record["failed"], passed_devices = record["passed"];
        for (const nb::object& pair : failed) failed_devices[pair[0]] = pair[1];
        for (const nb::object& key : passed) passed_devices[key] = nb::dict();
        log.attr("info")("\n");
    }
    return std::move(summarized_dict);
}

nb::object summary_box(const Args& a, nb::handle feature) {
    nb::object title = steal_checked(PyUnicode_FromFormat("%S PTS Summary", feature.attr("title")().ptr()));
    return GLOBAL("Summary")(nb::arg("title") = title, nb::arg("width") = 150);
}

void summarize_comparison(Args a) {
    enum { p_summarized_dict, p_passed_feature, p_print_not_compared };
    nb::handle summarized_dict = a[p_summarized_dict], passed_feature = a[p_passed_feature];
    nb::handle print_not_compared = a[p_print_not_compared];
    bool one_feature = truthy(passed_feature);
    nb::str not_compared("not_compared");
    for (nb::handle feature : summarized_dict) {
        if (one_feature && !nb::borrow(passed_feature).equal(feature)) continue;
        if (not_compared.equal(feature)) continue;
        nb::object box = summary_box(a, feature);
        nb::object record = summarized_dict[feature];
        nb::object failed = record["failed"];
        for (nb::handle device : failed)
            box.attr("summarize_profile")(nb::arg("diff") = failed[device], nb::arg("device") = device);
        for (nb::handle device : record["passed"]) box.attr("summarize_profile")(nb::arg("device") = device);
        box.attr("print")();
    }
    nb::object others = summarized_dict[not_compared];
    if (truthy(others) && truthy(print_not_compared)) {
        for (nb::handle feature : others) {
            nb::object box = summary_box(a, feature);
            box.attr("summarize_section")(
                nb::arg("message") = "No comparison performed, it wasn't learnt at this section");
            box.attr("print")();
        }
    }
}

// ---- traffic profiles -------------------------------------------------------------------------

const char* const traffic_columns[] = {"Source/Dest Port Pair", "Traffic Item", "Tx Frames",   "Rx Frames",
                                       "Frames Delta",          "Tx Frame Rate", "Rx Frame Rate", "Loss %",
                                       "Outage (seconds)"};

nb::object pickle_traffic(Args a) {
    enum { p_tgn_profile, p_location, p_tgn_profile_name };
    nb::handle table = a[p_tgn_profile], location = a[p_location], name_given = a[p_tgn_profile_name];
    if (!truthy(table) || !pyglue::is_instance(table, GLOBAL("prettytable").attr("PrettyTable"))) return nb::none();
    GLOBAL("log").attr("info")(GLOBAL("banner")("Save traffic profile to Quarl Logs"));
    nb::object directory = target_directory(a, location);
    nb::object name = truthy(name_given) ? nb::borrow(name_given) : nb::str("traffic_profile");
    nb::object path = GLOBAL("os").attr("path").attr("join")(directory, name);
    pyglue::inside_directory(directory, path, "tgn_profile_name", name);
    nb::object rendering = table.attr("get_string")();
    write_replacing(a, path, "w", [&](nb::handle stream) { stream.attr("write")(rendering); });
    return path;
}

nb::object unpickle_traffic(Args a) {
    enum { p_file };
    nb::object file = nb::borrow(a[p_file]);
    nb::object os = GLOBAL("os");
    nb::object isfile = os.attr("path").attr("isfile");
    nb::object tgn_error = GLOBAL("QuarlTgnError");
    if (!truthy(isfile(file))) {
        nb::object environ = os.attr("environ");
        int has_branch = PySequence_Contains(environ.ptr(), nb::str("BRANCH").ptr());
        if (has_branch < 0) pyglue::throw_pending();
        if (!has_branch)
            raise_message(tgn_error, "Golden traffic profile is a directory, branch information not provided");
        nb::object branch = steal_checked(
            PyUnicode_FromFormat("%S/golden_traffic_profile", nb::object(environ["BRANCH"]).ptr()));
        file = os.attr("path").attr("join")(file, branch);
    }
    if (!truthy(isfile(file))) raise_message(tgn_error, "Golden traffic profile file not found");

    nb::object table = GLOBAL("prettytable").attr("PrettyTable")();
    nb::list columns;
    for (const char* column : traffic_columns) columns.append(column);
    table.attr("field_names") = columns;
    nb::object content = with_open(a, file, "r", [](nb::handle stream) { return stream.attr("read")(); });
    for (nb::handle line : content.attr("splitlines")()) {
        if (truthy(line.attr("__contains__")("--------")) || truthy(line.attr("__contains__")("Outage (seconds)")))
            continue;
        nb::list row;
        for (nb::handle piece : line.attr("strip")().attr("split")("|"))
            if (pyglue::length(piece) > 0) row.append(piece.attr("strip")());
        table.attr("add_row")(row);
    }
    table.attr("align") = "l";
    return table;
}

// ---- traffic stream data ----------------------------------------------------------------------

nb::object unpickle_stream_data(Args a) {
    enum { p_file, p_copy, p_copy_file };
    nb::handle file = a[p_file], copy = a[p_copy], copy_file = a[p_copy_file];
    nb::object os = GLOBAL("os");
    if (!truthy(os.attr("path").attr("isfile")(file)))
        raise_message(GLOBAL("QuarlTgnError"), "Traffic stream data file not found");
    GLOBAL("log").attr("info")(GLOBAL("banner")("Reading traffic streams data file"));
    nb::object yaml = GLOBAL("yaml");
    nb::object data = with_open(a, file, "r", [&](nb::handle stream) { return yaml.attr("safe_load")(stream); });
    if (truthy(copy) && truthy(copy_file)) {
        nb::object directory = GLOBAL("runtime").attr("directory");
        nb::object path = nb::str("{}.yaml").format(os.attr("path").attr("join")(directory, copy_file));
        pyglue::inside_directory(directory, path, "copy_file", copy_file);
        write_replacing(a, path, "w", [&](nb::handle stream) {
            yaml.attr("dump")(data, stream, nb::arg("default_flow_style") = false);
        });
    }
    return data;
}

}  // namespace

PYGLUE_MODULE(profile, m) {
    pyglue::Module mod(m);
    for (const char* name : {"os", "json", "logging", "dill", "jsonpickle", "prettytable", "yaml"})
        mod.attr(name, nb::module_::import_(name));
    mod.attr("pcall", import_pcall());
    // The names the module binds from the framework and the package, in import order.
    static const char* const imports[][2] = {
        {"kavex.jobwarden", "runtime"},
        {"kavex.log.utils", "banner"},
        {"kavex.trialbook.exceptions", "DatafileError"},
        {"quarl.utils.diff", "Diff"},
        {"quarl.libs.sdk", "quarl_yamls"},
        {"quarl.ops.utils", "get_ops_exclude"},
        {"quarl.utils.summary", "Summary"},
        {"quarl.harness.utils", "load_class"},
        {"quarl.libs.parser.utils", "get_parser_exclude"},
        {"quarl.harness.utils", "recursive_trim"},
        {"quarl.harness.datafile.loader", "PtsdatafileLoader"},
        {"quarl.harness.exceptions", "QuarlTgnError"},
    };
    for (auto [module, name] : imports) mod.attr(name, import_from(module, name));
    mod.attr("log", pyglue::get_logger(nb::str(module_name)));

    pyglue::ClassBuilder profile(mod, "Profile");
    profile
        .def_class({"compare", "(cls, compare1, compare2, pts_data=None, testbed=None, verf_data=None)",
                    pyglue::adapt<compare>})
        .def_class({"learn_features",
                    "(cls, features, testbed, pts_data=None, current_instance=None, testscript=None, file=None, "
                    "location=None, pts_name=None)",
                    pyglue::adapt<learn_features>});
    profile.finish();

    mod.def({"load_datafile", "(datafile, cls)", pyglue::adapt<load_datafile>});
    mod.def({"asynchronous_profile", "(device, feature, pts_data, learnt_dict)", pyglue::adapt<asynchronous_profile>});
    mod.def({"unpickle", "(file)", pyglue::adapt<unpickle_profile>});
    mod.def({"pickle", "(pts, location=None, pts_name=None)", pyglue::adapt<pickle_profile>});
    mod.def({"summarize_comparison", "(summarized_dict, passed_feature=None, print_not_compared=True)",
             pyglue::adapt<summarize_comparison>});
    mod.def({"pickle_traffic", "(tgn_profile, location=None, tgn_profile_name=None)", pyglue::adapt<pickle_traffic>});
    mod.def({"unpickle_traffic", "(file)", pyglue::adapt<unpickle_traffic>});
    mod.def({"unpickle_stream_data", "(file, copy=False, copy_file=None)", pyglue::adapt<unpickle_stream_data>});
}

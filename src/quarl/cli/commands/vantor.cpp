// quarl.cli.commands.vantor: the `vantor` command.  It connects the selected devices of a testbed through
// their REST connection to a network controller, fetches the requested features one after another, each
// from all devices at once through the framework's parallel call (or device after device) — a feature of
// the table FEATURES through the device's parser of its REST path, any other text as a raw GET of that
// path — writes a feature file or an exception file per device and feature, and prints an 80-wide summary
// per device.  Importing the module silences urllib3's insecure-request warnings for the process.
#include "arguments.hpp"
#include "device_output.hpp"
#include "devices.hpp"
#include "learning.hpp"
#include "result_record.hpp"
#include "support.hpp"

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;
using quarl_learning::fmt;

#define GLOBAL(name) LEARN_GLOBAL(a, name)

// ---- options and run ----------------------------------------------------------------------------------------

nb::object vantor_init(Args a) {
    nb::handle self = quarl_cli::init_command(a);
    quarl_learning::add_learn_options(
        self.attr("parser"), "feature",
        "List of Feature to learn, comma separated, interface, isis; all can instead be provided to learn all "
        "features",
        "List of devices, comma separated, if not provided it will learn on all devices (Optional)");
    return nb::none();
}

nb::object vantor_run(Args a) {
    enum { p_self, p_args };
    nb::handle self = a[p_self], args = a[p_args];
    quarl_learning::RunSetting setting = quarl_learning::prepare_run(a, self, args, "vantor", "feature");
    nb::object learnt = self.attr("_learn_feature")(setting.features, setting.devices, setting.directory,
                                                    setting.testbed, args.attr("single_process"));
    // A failed run (see the learning step's result) ends with a non-zero exit status.
    if (learnt.is(nb::handle(Py_False))) return nb::int_(1);
    return nb::none();
}

// ---- the learning step -----------------------------------------------------------------------------------

// The stem of the file names: the feature cleaned as file names are ("/" becomes "-"), then the leading "-" go.
nb::object file_stem(nb::handle feature) { return quarl_cli::file_part(feature).attr("lstrip")("-"); }

// The prefix of the files (feature, exception) of a feature on a device: "{dir}/{stem}_{os}_{name}", kept apart
// from the run's other files (and claimed in the folder's `record`, when given).
nb::object files_prefix(nb::handle self, nb::handle directory, nb::handle device, nb::handle feature,
                        quarl_cli::Naming naming, quarl_cli::ResultRecord* record) {
    return quarl_learning::feature_prefix(self, "vantor", directory, feature, file_stem(feature), device,
                                          {"_feature.txt", "_exception.txt"}, naming, record);
}

// What a call of `feature` on `device` imports: for a feature of the table, the parser of its REST path for the
// device (a raw GET imports nothing).
void import_parser(const Args& a, nb::handle feature, nb::handle device) {
    nb::object features = GLOBAL("FEATURES");
    if (pyglue::contains(features, feature))
        nb::module_::import_("quarl.libs.parser.utils").attr("get_parser")(features[feature], device);
}

// The connection of a device: its --via choice, else "rest".
nb::object connection_name(nb::handle vias, nb::handle device) {
    nb::object via = quarl_cli::chosen_via(vias, device);
    return via.is_valid() ? via : nb::str("rest");
}

void print_summaries(const Args& a, nb::handle summary_table, nb::handle testbed) {
    nb::object items = pyglue::steal_checked(PyObject_CallMethod(summary_table.ptr(), "items", nullptr));
    for (nb::handle entry : items) {
        nb::object device = entry[0], data = entry[1];
        auto connection_rows = [&](nb::handle add) {
            if (pyglue::contains(data, "not_connected")) {
                add(fmt(" Failed to connect to {d}", "d"_a = device));
                add(quarl_cli::reason_row(data["not_connected"]));
            } else if (pyglue::truthy(data["connected"])) {
                add(fmt(" Connected to {d}", "d"_a = device));
            } else {
                add(fmt(" Device '{d}' does not exists in the  Testbed file", "d"_a = device));
            }
        };
        auto feature_rows = [&](nb::handle add, nb::handle feature, nb::handle info) {
            if (quarl_learning::feature_failed(info)) {
                add(fmt(" Could not learn '{o}'", "o"_a = feature));
                if (pyglue::truthy(info["exception"])) add(fmt(" -  Exception:      {l}", "l"_a = info["exception"]));
                // What failed; a failure without a reason is the case of no feature for the device's OS.
                if (pyglue::contains(info, "reason"))
                    add(quarl_cli::reason_row(info["reason"]));
                else if (nb::object(info["feature"]).is_none() && nb::object(info["console"]).is_none())
                    add(quarl_learning::missing_feature_row(testbed, device));
            } else {
                add(fmt(" Learnt '{o}'", "o"_a = feature));
                add(fmt(" -  output:  {l}", "l"_a = info["feature"]));
            }
        };
        quarl_learning::print_summary(a, fmt("Quarl VANTOR Summary for device {d}", "d"_a = device), data,
                                      {"connected", "not_connected"}, connection_rows, feature_rows);
    }
}

// The devices of the selection that the testbed holds, each connected through its REST connection.  A
// device whose connection fails is booked as failed (its record says why) and the others go on.
nb::list connect_devices(const Args& a, nb::handle self, nb::handle devices, nb::handle testbed,
                         nb::handle summary_table, bool& any_known) {
    nb::object ordered_dict = GLOBAL("OrderedDict");
    nb::object mapping = testbed.attr("devices");
    nb::object vias = self.attr("vias");
    nb::list devices_obj;
    any_known = false;
    for (nb::handle name : devices) {
        quarl_cli::stop_if_ending_requested(a);
        if (!pyglue::contains(mapping, name)) {
            summary_table[name] = quarl_learning::missing_device_record(a);
            continue;
        }
        any_known = true;
        nb::object dev = mapping[name];
        nb::object via = connection_name(vias, dev);
        nb::object failed = pyglue::catch_error([&] { dev.attr("connect")("via"_a = via, "alias"_a = via); });
        if (failed.is_valid()) {
            nb::object why = quarl_cli::error_line(failed);
            summary_table[dev.attr("name")] = ordered_dict(nb::make_tuple(nb::make_tuple("not_connected", why)));
            continue;
        }
        devices_obj.append(dev);
        summary_table[dev.attr("name")] = ordered_dict(nb::make_tuple(nb::make_tuple("connected", true)));
    }
    return devices_obj;
}

nb::object vantor_learn_feature(Args a) {
    enum { p_self, p_feature_list, p_devices, p_directory, p_testbed, p_single };
    nb::handle self = a[p_self], directory = a[p_directory], testbed = a[p_testbed];
    nb::object feature_list = nb::borrow(a[p_feature_list]);
    if (quarl_learning::is_all(feature_list))
        feature_list = pyglue::steal_checked(PySequence_List(GLOBAL("FEATURES").ptr()));
    nb::list devices = pyglue::new_list(a[p_devices]);  // the selected names, read once
    quarl_learning::log_start(a, feature_list, devices);

    quarl_cli::start_output_names(self);
    quarl_cli::ResultRecord::open(a, self, directory);
    nb::object summary_table = GLOBAL("OrderedDict")();
    bool any_known = false;
    quarl_cli::with_record_closed(a, self, [&] {
        nb::list devices_obj = connect_devices(a, self, devices, testbed, summary_table, any_known);
        if (any_known && devices_obj.size() > 0)
            quarl_learning::learning_pass(a, self, "vantor", "_retrieve_feature", feature_list, devices_obj,
                                          directory, pyglue::truthy(a[p_single]), summary_table, "feature",
                                          files_prefix, import_parser);
    });
    if (!any_known) {
        GLOBAL("log").attr("error")("No devices provided exists");
        return nb::bool_(false);
    }
    print_summaries(a, summary_table, testbed);
    // Whether the run succeeded (its exit status): every selected name is a device of the testbed, and some
    // device learnt a feature.
    return nb::bool_(!quarl_learning::any_missing(summary_table) &&
                     quarl_learning::any_learnt(summary_table, {"connected", "not_connected"}));
}

// ---- one controller feature on one device ---------------------------------------------------------------

// A response whose status code says the request failed is a failed fetch, whatever its body.  The code is
// compared as Python compares integers, so that one of any size gives a failure row.
void check_status(nb::handle response, nb::handle feature) {
    nb::object status = pyglue::optional_attr(response, "status_code");
    if (status.is_valid() && PyLong_Check(status.ptr()) && !pyglue::less(status, nb::int_(400)))
        pyglue::throw_error(PyExc_RuntimeError, fmt("GET {p} answered HTTP status {s}", "p"_a = feature, "s"_a = status));
}

// A fetch: its output, or the error that ended it and what the summary says of it (no reason: the
// feature has no parser for the device's OS).
struct Fetched {
    nb::object output, error, reason;
};

// Table route: the device's parser of the feature's REST path; an empty parse is an empty output.
Fetched fetch_from_table(const Args& a, nb::handle device, nb::handle path, nb::handle via) {
    Fetched fetched;
    fetched.error = pyglue::catch_error([&] { fetched.output = device.attr("parse")(path, "alias"_a = via); });
    if (!fetched.error.is_valid()) return fetched;
    if (pyglue::is_instance(fetched.error, GLOBAL("SchemaEmptyParserError"))) return {nb::dict(), nb::object(), nb::object()};
    // The parser lookup's own LookupError says that the OS has no parser for the path.
    if (!fetched.error.type().is(nb::handle(PyExc_LookupError))) fetched.reason = quarl_cli::error_line(fetched.error);
    return fetched;
}

// Raw route: a GET of the feature text on the connection, and the JSON body of its answer.
Fetched fetch_raw(nb::handle device, nb::handle feature, nb::handle via) {
    Fetched fetched;
    nb::object response;
    fetched.error = pyglue::catch_error([&] {
        response = device.attr("connectionmgr").attr("connections")[via].attr("get")(feature);
        check_status(response, feature);
    });
    if (fetched.error.is_valid()) {
        fetched.reason = quarl_cli::error_line(fetched.error);
        return fetched;
    }
    fetched.error = pyglue::catch_error([&] { fetched.output = response.attr("json")(); });
    if (fetched.error.is_valid()) fetched.reason = nb::str("the body is not JSON: ") + quarl_cli::error_line(fetched.error);
    return fetched;
}

const char* const kLearningHeading = "Issue while learning the feature\n\n";

// One controller feature on one device, its files named by `prefix`.  A failed fetch, a structure that cannot
// be written as JSON and a file that cannot be written fail this feature only: an exception file (or, when that
// cannot be written, only the reason) and a result whose reason says what failed.
nb::object retrieve_feature(const Args& a, nb::handle prefix) {
    enum { p_self, p_device, p_feature, p_directory };
    nb::handle self = a[p_self], device = a[p_device], feature = a[p_feature];
    nb::object feature_file_name = prefix + nb::str("_feature.txt");
    nb::object exception_file_name = prefix + nb::str("_exception.txt");
    nb::object via = connection_name(self.attr("vias"), device);

    nb::object features = GLOBAL("FEATURES");
    Fetched fetched = pyglue::contains(features, feature) ? fetch_from_table(a, device, features[feature], via)
                                                          : fetch_raw(device, feature, via);
    if (fetched.error.is_valid()) {
        quarl_learning::Failure failed =
            quarl_learning::file_failure(a, exception_file_name, nb::str(kLearningHeading), fetched.error);
        if (fetched.reason.is_valid()) failed.reason = fetched.reason;
        return quarl_learning::worker_result(nb::none(), nb::none(), failed, device);
    }
    return quarl_learning::write_output(a, feature_file_name, nb::none(), fetched.output, {}, device,
                                        exception_file_name, kLearningHeading);
}

// One controller feature on one device (retrieve_feature); then its files are noted in the record of results,
// and the feature or exception file that an earlier run left is removed when this run wrote the other one
// (without_earlier_results).
nb::object vantor_retrieve_feature(Args a) {
    enum { p_self, p_device, p_feature, p_directory };
    nb::handle self = a[p_self], device = a[p_device], feature = a[p_feature], directory = a[p_directory];
    quarl_cli::ResultRecord record(a, self, directory);  // read first: its names are not given to other owners
    nb::object prefix = files_prefix(self, directory, device, feature, quarl_cli::Naming::claim, &record);
    nb::object owner = quarl_cli::result_owner("vantor", feature, device.attr("name"));
    nb::object result = retrieve_feature(a, prefix);
    return quarl_learning::without_earlier_results(a, record, owner, result, prefix, "_feature.txt");
}

}  // namespace

PYGLUE_MODULE(vantor, m) {
    pyglue::Module mod(m);
    auto import = [](const char* name) { return nb::module_::import_(name); };
    for (const char* name : {"os", "json", "logging"}) mod.attr(name, import(name));
    mod.attr("tqdm", import("tqdm").attr("tqdm"));
    mod.attr("product", import("itertools").attr("product"));
    mod.attr("OrderedDict", import("collections").attr("OrderedDict"));
    mod.attr("format_filter_exception", import("kavex.trialbook.utils").attr("format_filter_exception"));
    mod.attr("SchemaEmptyParserError", import("quarl.schemer.util.exceptions").attr("SchemaEmptyParserError"));
    nb::object command = import("kavex.cli.base").attr("Command");
    mod.attr("Command", command);
    nb::object urllib3 = import("urllib3");
    mod.attr("urllib3", urllib3);
    urllib3.attr("disable_warnings")(urllib3.attr("exceptions").attr("InsecureRequestWarning"));
    mod.attr("importlib", import("importlib"));
    mod.attr("pcall", pyglue::import_pcall());
    mod.attr("Quarl", import("quarl.conf").attr("Quarl"));
    mod.attr("Summary", import("quarl.utils.summary").attr("Summary"));
    mod.attr("termination", import("kavex.utils.termination"));
    mod.attr("log", pyglue::get_logger(mod.name()));
    nb::dict features;
    features["interface"] = "/vant/intent/api/v1/interface";
    features["ospf"] = "/vant/intent/api/v1/interface/ospf";
    features["isis"] = "/vant/intent/api/v1/interface/isis";
    mod.attr("FEATURES", features);

    pyglue::ClassBuilder cls(mod, "VantorCommand", command,
                             "\n    Command to learn VANTOR features and save to file (Prototype)\n    ");
    cls.attr("name", nb::str("vantor"))
        .attr("help", nb::str("Command to learn VANTOR features and save to file (Prototype)"))
        .attr("description", nb::str("\nCommand to learn VANTOR features and save to fil (Prototype)\n\n"
                                     "    Available features: Interface, isis, ospf"))
        .attr("usage", nb::str("{prog} [commands] [options]\n"
                               "\n"
                               "Example\n"
                               "-------\n"
                               "  {prog} interface --testbed-file tb.yaml --output snapshot1\n"))
        .def({"__init__", quarl_cli::init_parameters::text, pyglue::adapt<vantor_init>})
        .def({"parse_args", "(self, argv)", pyglue::adapt<quarl_cli::shared_parse_args>})
        .def({"run", "(self, args)", pyglue::adapt<vantor_run>})
        .def({"_learn_feature", "(self, feature_list, devices, directory, testbed, single)",
              pyglue::adapt<vantor_learn_feature>, "Learn Opses features on multiple devices"})
        .def({"_retrieve_feature", "(self, device, feature, directory)", pyglue::adapt<vantor_retrieve_feature>});
    cls.finish();
}

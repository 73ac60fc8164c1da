// quarl.cli.commands.vantor: the `vantor` command.  It connects the selected devices of a testbed through
// their REST connection to a network controller, fetches the requested features one after another, each
// from all devices at once through the framework's parallel call (or device after device) — a feature of
// the table FEATURES through the device's parser of its REST path, any other text as a raw GET of that
// path — writes a feature file or an exception file per device and feature, and prints an 80-wide summary
// per device.  Importing the module silences urllib3's insecure-request warnings for the process.
#include "learning.hpp"

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;
using quarl_learning::fmt;

#define GLOBAL(name) LEARN_GLOBAL(a, name)

// ---- options and run ----------------------------------------------------------------------------------------

nb::object vantor_init(Args a) {
    nb::handle self = a[0];
    quarl_cli::call_super(a, self, "__init__", a[1], a[2]);
    quarl_learning::add_learn_options(
        self.attr("parser"), "feature",
        "List of Feature to learn, comma separated, interface, isis; all can instead be provided to learn all "
        "features",
        "List of devices, comma separated, if not provided it will learn on all devices (Optional)");
    return nb::none();
}

nb::object vantor_run(Args a) {
    nb::handle self = a[0], args = a[1];
    quarl_learning::RunSetting setting = quarl_learning::prepare_run(a, self, args, "vantor", "feature");
    self.attr("_learn_feature")(args.attr("feature"), setting.devices, setting.directory, setting.testbed,
                                args.attr("single_process"));
    return nb::none();
}

// ---- the learning step -----------------------------------------------------------------------------------

// The connection of a device: its --via choice, else "rest".
nb::object connection_name(nb::handle vias, nb::handle device) {
    nb::object via = quarl_learning::chosen_via(vias, device);
    return via.is_valid() ? via : nb::str("rest");
}

void print_summaries(const Args& a, nb::handle summary_table, nb::handle testbed) {
    nb::object items = pyglue::steal_checked(PyObject_CallMethod(summary_table.ptr(), "items", nullptr));
    for (nb::handle entry : items) {
        nb::object device = entry[0], data = entry[1];
        auto connection_rows = [&](nb::handle add) {
            if (pyglue::truthy(data["connected"]))
                add(fmt(" Connected to {d}", "d"_a = device));
            else
                add(fmt(" Device '{d}' does not exists in the  Testbed file", "d"_a = device));
        };
        auto feature_rows = [&](nb::handle add, nb::handle feature, nb::handle info) {
            if (pyglue::truthy(info["exception"])) {
                add(fmt(" Could not learn '{o}'", "o"_a = feature));
                add(fmt(" -  Exception:      {l}", "l"_a = info["exception"]));
                if (nb::object(info["feature"]).is_none() && nb::object(info["console"]).is_none())
                    add(quarl_learning::missing_feature_row(testbed, device));
            } else {
                add(fmt(" Learnt '{o}'", "o"_a = feature));
                add(fmt(" -  output:  {l}", "l"_a = info["feature"]));
            }
        };
        quarl_learning::print_summary(a, fmt("Quarl VANTOR Summary for device {d}", "d"_a = device), data,
                                      {"connected"}, connection_rows, feature_rows);
    }
}

nb::object vantor_learn_feature(Args a) {
    nb::handle self = a[0], devices = a[2], directory = a[3], testbed = a[4];
    nb::object feature_list = nb::borrow(a[1]);
    if (quarl_learning::is_all(feature_list))
        feature_list = pyglue::steal_checked(PySequence_List(GLOBAL("FEATURES").ptr()));
    quarl_learning::log_start(a, feature_list, devices);

    nb::object ordered_dict = GLOBAL("OrderedDict");
    nb::object summary_table = ordered_dict();
    nb::object mapping = testbed.attr("devices");
    nb::object vias = self.attr("vias");
    nb::list devices_obj;
    for (nb::handle name : devices) {
        int known = PySequence_Contains(mapping.ptr(), name.ptr());
        if (known < 0) pyglue::throw_pending();
        if (!known) {
            summary_table[name] = quarl_learning::missing_device_record(a);
            continue;
        }
        nb::object dev = mapping[name];
        nb::object via = connection_name(vias, dev);
        dev.attr("connect")("via"_a = via, "alias"_a = via);
        devices_obj.append(dev);
        summary_table[dev.attr("name")] = ordered_dict(nb::make_tuple(nb::make_tuple("connected", true)));
    }
    if (devices_obj.size() == 0) {
        GLOBAL("log").attr("error")("No devices provided exists");
        return nb::none();
    }
    quarl_learning::learning_pass(a, self, "_retrieve_feature", feature_list, devices_obj, directory,
                                  pyglue::truthy(a[5]), summary_table, "feature");
    print_summaries(a, summary_table, testbed);
    return nb::none();
}

// ---- one controller feature on one device ---------------------------------------------------------------

// The stem of the file names: "/" becomes "-", and the leading "-" go.
nb::object file_stem(nb::handle feature) {
    return feature.attr("replace")("/", "-").attr("lstrip")("-");
}

nb::object vantor_retrieve_feature(Args a) {
    nb::handle self = a[0], device = a[1], feature = a[2], directory = a[3];
    nb::object fname = file_stem(feature);
    auto file_name = [&](const char* pattern) {
        return fmt(pattern, "dir"_a = directory, "o"_a = fname, "do"_a = device.attr("os"), "dn"_a = device.attr("name"));
    };
    nb::object feature_file_name = file_name("{dir}/{o}_{do}_{dn}_feature.txt");
    nb::object via = connection_name(self.attr("vias"), device);

    nb::object features = GLOBAL("FEATURES");
    int table_route = PySequence_Contains(features.ptr(), feature.ptr());
    if (table_route < 0) pyglue::throw_pending();
    nb::object output;
    bool fetched;
    if (table_route) {
        nb::object path = features[feature];
        fetched = quarl_learning::attempt([&] { output = device.attr("parse")(path, "alias"_a = via); });
        if (!fetched && PyErr_ExceptionMatches(GLOBAL("SchemaEmptyParserError").ptr())) {
            // Empty parsed output is a fetch that found nothing.
            PyErr_Clear();
            output = nb::dict();
            fetched = true;
        }
    } else {
        fetched = quarl_learning::attempt([&] {
            nb::object response = device.attr("connectionmgr").attr("connections")[via].attr("get")(feature);
            output = response.attr("json")();
        });
    }
    if (!fetched) {
        pyglue::HandledError error;
        nb::object exception_file_name = file_name("{dir}/{o}_{do}_{dn}_exception.txt");
        quarl_cli::write_exception_file(a, exception_file_name, nb::str("Issue while learning the feature\n\n"),
                                             error.value());
        return nb::make_tuple(nb::none(), nb::none(), exception_file_name, device.attr("name"));
    }
    quarl_learning::write_json_file(a, feature_file_name, output);
    return nb::make_tuple(feature_file_name, nb::none(), nb::none(), device.attr("name"));
}

}  // namespace

NB_MODULE(vantor, m) {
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
        .def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<vantor_init>})
        .def({"parse_args", "(self, argv)", pyglue::adapt<quarl_cli::shared_parse_args>})
        .def({"run", "(self, args)", pyglue::adapt<vantor_run>})
        .def({"_learn_feature", "(self, feature_list, devices, directory, testbed, single)",
              pyglue::adapt<vantor_learn_feature>, "Learn Opses features on multiple devices"})
        .def({"_retrieve_feature", "(self, device, feature, directory)", pyglue::adapt<vantor_retrieve_feature>});
    cls.finish();
}

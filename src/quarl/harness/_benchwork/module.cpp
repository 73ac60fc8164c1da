// quarl.harness._benchwork: the frame of the harness's common-operations module.  Importing it only
// binds names: the imports the sections need, the module logger, two constants, and the sections and
// inner functions in their fixed order.  It connects nothing, reads no file and logs nothing.
#include "benchwork.hpp"

namespace {

namespace nb = nanobind;

// Returns the module at the end of the dotted path, so import("concurrent.futures") gives the
// futures submodule, not the concurrent package. A failed import raises and ends the import of
// this module too.
nb::object import(const char* name) { return nb::module_::import_(name); }

}  // namespace

PYGLUE_MODULE(_benchwork, m) {
    pyglue::Module mod(m);
    m.attr("__doc__") = nb::none();
    for (const char* name : {"os", "time", "dill", "json", "logging", "jsonpickle", "prettytable"})
        mod.attr(name, import(name));
    mod.attr("format_exc", import("traceback").attr("format_exc"));
    mod.attr("ThreadPoolExecutor", import("concurrent.futures").attr("ThreadPoolExecutor"));
    import("kavex.trialbook");
    // Loading the submodule first makes Python set it as an attribute of its parent package;
    // without that step this read could fail when nothing else had loaded it.
    mod.attr("trialbook", import("kavex").attr("trialbook"));
    mod.attr("importlib", import("importlib"));
    // take_snapshots calls this with the worker, a tuple of devices and one keyword dict per
    // device, and expects the results as mappings of device name to record.
    mod.attr("pcall", pyglue::import_pcall());
    mod.attr("runtime", import("kavex.jobwarden").attr("runtime"));
    mod.attr("banner", import("kavex.log.utils").attr("banner"));
    nb::object trialbook = import("kavex.trialbook");
    // profile_system tests its self against this class and CommonCleanup: a setup instance stores
    // what it learnt, a cleanup instance compares with what was stored.
    mod.attr("CommonSetup", trialbook.attr("CommonSetup"));
    mod.attr("CommonCleanup", trialbook.attr("CommonCleanup"));
    mod.attr("Lookup", import("quarl.abstract").attr("Lookup"));
    mod.attr("Sift", import("quarl.utils").attr("Sift"));
    mod.attr("FileUtils", import("kavex.utils.fileutils").attr("FileUtils"));
    mod.attr("zip_longest", import("itertools").attr("zip_longest"));
    import("quarl.libs.sdk");
    mod.attr("sdk", import("quarl.libs").attr("sdk"));
    mod.attr("Diff", import("quarl.utils.diff").attr("Diff"));
    mod.attr("Config", import("quarl.utils.config").attr("Config"));
    mod.attr("Summary", import("quarl.utils.summary").attr("Summary"));
    mod.attr("Timeout", import("quarl.utils.timeout").attr("Timeout"));
    nb::object profile = import("quarl.utils.profile");
    // load_golden and compare_profiles look up unpickle and summarize_comparison by these names
    // when they run, so a renamed binding fails there and not at import.
    for (const char* name : {"Profile", "unpickle", "pickle", "summarize_comparison", "pickle_traffic",
                             "unpickle_traffic", "unpickle_stream_data"})
        mod.attr(name, profile.attr(name));
    nb::object harness_utils = import("quarl.harness.utils");
    mod.attr("load_class", harness_utils.attr("load_class"));
    mod.attr("connect_device", harness_utils.attr("connect_device"));
    mod.attr("QuarlTgnError", import("quarl.harness.exceptions").attr("QuarlTgnError"));
    nb::object dialogs = import("connix.eal.dialogs");
    mod.attr("Statement", dialogs.attr("Statement"));
    mod.attr("Dialog", dialogs.attr("Dialog"));
    mod.attr("Template", import("jinja2").attr("Template"));

    mod.attr("log", pyglue::get_logger(mod.name()));
    nb::list excluded;
    excluded.append("tgn");
    excluded.append("pulsor");
    // Both configuration checks test device.type against this list, so a device of type "tgn" gets
    // a summary row instead of a snapshot. The list is read on each call, so a later change to it
    // takes effect.
    mod.attr("EXCLUDED_DEVICE_TYPES", excluded);
    nb::list protocols;
    protocols.append("tftp");
    mod.attr("VALID_FILE_TRANSFER_PROTOCOL", protocols);

    using namespace benchwork;
    mod.def(connect_def());
    mod.def(disconnect_def());
    mod.def(configure_find_protocol_def());
    mod.def(configure_def());
    mod.def(pcall_configure_def());
    mod.def(verify_configuration_def());
    mod.def(set_filetransfer_argument_def());
    mod.def(check_config_def());
    mod.def(initialize_traffic_tcl_def());
    mod.def(initialize_traffic_def());
    mod.def(profile_traffic_def());
    // Compares its configs argument with new snapshots, and skips the section when that argument
    // is empty.
    mod.def(check_post_config_def());
    mod.def(stop_traffic_tcl_def());
    mod.def(stop_traffic_def());
    pyglue::ClassBuilder profile_system(mod, "ProfileSystem");
    define_profile_system(profile_system);
    profile_system.finish();
    // Must stay bound on the module although pcall runs it: take_snapshots fetches the worker by
    // this name for both checks.
    mod.def(asynchronous_configure_snapshot_def());
    mod.def(delete_plugin_def());
}

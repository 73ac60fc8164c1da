// quarl.json.catforge: the catalogue builders and their build driver.  The builders walk the feature
// library's packages and record its parsers, API functions, clean stages, ops features, models,
// triggers and verifications, with links to their sources; the driver builds the catalogues in
// parallel and writes each one as a JSON file.
#include "catforge.hpp"

namespace {

namespace nb = nanobind;
using namespace catforge;

// Each call makes a new list, so classes with equal ignore lists still own separate ones, and
// changing one class's list leaves the others alone. Instances of a class share its list unless
// they set their own.
nb::list texts(std::initializer_list<const char*> items) {
    nb::list list;
    for (const char* item : items) list.append(item);
    return list;
}

// Maps each kind to a map from input datafile to output catalogue, which build_all turns into one
// builder per pair. The paths are relative and resolve against the working directory at the time
// of the build, not against the module's location.
nb::object datafiles() {
    struct Row {
        const char *kind, *input, *output;
    };
    // The kinds must match the strings in the driver's build lists, since build_all looks them up
    // here by name and a missing one raises KeyError. Row order does not matter: builders are
    // constructed in the order of the driver's lists.
    const Row rows[] = {
        {"parsers", "../quarlparser/sdk_generator/github/parser_datafile.yaml",
         "../quarlparser/sdk_generator/outputs/github_parser.json"},
        {"apis", "../quarllibs/pkgs/sdk-pkg/api_generator/github/api_datafile.yaml",
         "../quarllibs/pkgs/sdk-pkg/api_generator/output/github_apis.json"},
        {"ops", "../quarllibs/pkgs/ops-pkg/ops_generator/github/ops_datafile.yaml",
         "../quarllibs/pkgs/ops-pkg/ops_generator/output/github_ops.json"},
        {"models", "../quarl/docs/sdk_generator/github/models.yaml",
         "../quarl/docs/sdk_generator/outputs/github_models.json"},
        {"triggers", "../quarl/docs/sdk_generator/github/trigger_datafile.yaml",
         "../quarl/docs/sdk_generator/outputs/github_triggers.json"},
        {"verifications", "../quarl/docs/sdk_generator/github/verification_datafile.yaml",
         "../quarl/docs/sdk_generator/outputs/github_verifications.json"},
        {"clean", "../quarllibs/pkgs/clean-pkg/sdk_generator/github/clean_datafile.yaml",
         "../quarllibs/pkgs/clean-pkg/sdk_generator/output/github_clean.json"},
    };
    nb::dict table;
    for (const Row& row : rows) {
        nb::dict entry;
        // A kind has one pair here, but build_all goes through all the pairs of a kind, so further
        // inputs could be added to the same map.
        entry[row.input] = row.output;
        table[row.kind] = entry;
    }
    return table;
}

}  // namespace

// The builders look up their helpers by name in the module's globals when they run, so the
// attributes set here are part of how they work: renaming one breaks the lookups, and replacing
// one changes what later calls use.
PYGLUE_MODULE(catforge, m) {
    pyglue::Module mod(m);
    auto import = [](const char* name) { return nb::module_::import_(name); };
    // Each module is stored under the name it is imported by, which only works as is for names
    // without a dot; the dotted imports below are stored by hand.
    for (const char* name : {"os", "pathlib", "json", "logging", "inspect", "itertools", "importlib", "yaml"})
        mod.attr(name, import(name));
    mod.attr("Schemer", import("quarl.schemer").attr("Schemer"));
    nb::object locator = import("quarl.libs.sdk.quarl_yamls");
    locator.attr("datafile");  // the locator must offer `datafile`, or the module cannot work
    mod.attr("quarl_yamls", locator);
    // build_all hands this function _worker and the list of (builder, output path) pairs.
    mod.attr("pcall", import("kavex.async_").attr("pcall"));
    mod.attr("log", pyglue::get_logger(mod.name()));
    // The table is made once at import, but build_all reads the attribute on each call, so a table
    // changed or replaced afterwards applies to the next build.
    mod.attr("DATAFILES", datafiles());

    mod.def({"get_environment_path", "()", pyglue::adapt<get_environment_path>,
             "The root of the installation that source links are relative to: the virtual environment's "
             "path (VIRTUAL_ENV) inside one, else sys.prefix."});

    // The constructor is frame_init, shared with MakeApis and MakeOps, so a change to the frame
    // reaches all three catalogues.
    pyglue::ClassBuilder parsers(mod, "MakeParsers", nb::handle(),
                                 "Parser catalogue: the parser classes of the library by command text and directory path.");
    parsers.attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "utils.py"}))
        .def({"__init__", "(self, datafile)", pyglue::adapt<frame_init>})
        .def({"_format_schema", "(self, d, tab=0)", pyglue::adapt<parsers_format_schema>})
        .def_static({"_find_parsers", "(mod)", pyglue::adapt<parsers_find_parsers>})
        .def({"_add_parser", "(self, parser, cli, tokens, mod)", pyglue::adapt<parsers_add_parser>})
        .def({"_add_parsers", "(self, item, tokens)", pyglue::adapt<parsers_add_parsers>})
        .def({"_recursive_find", "(self, item, token)", pyglue::adapt<parsers_recursive_find>})
        .def({"make", "(self)", pyglue::adapt<parsers_make>});
    parsers.finish();

    // _is_abstract_dir, _get_mod_name and _expand are bound to the same C++ functions in MakeOps.
    // Those functions must therefore work on an instance of either class.
    pyglue::ClassBuilder apis(mod, "MakeApis", nb::handle(),
                              "API catalogue: the public functions of the library by name and token path.");
    apis.attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}))
        .def({"__init__", "(self, datafile)", pyglue::adapt<frame_init>})
        .def({"make", "(self)", pyglue::adapt<apis_make>})
        .def({"_recursive_find", "(self, item, token)", pyglue::adapt<apis_recursive_find>})
        .def({"_is_abstract_dir", "(self, dir)", pyglue::adapt<apis_is_abstract_dir>})
        .def({"_add_functions", "(self, item, tokens)", pyglue::adapt<apis_add_functions>})
        .def({"_get_mod_name", "(self, mod)", pyglue::adapt<apis_get_mod_name>})
        .def({"_find_functions", "(self, mod, tokens)", pyglue::adapt<apis_find_functions>})
        .def({"_expand", "(self, name)", pyglue::adapt<expand>});
    // The finished class object is kept because MakeClean needs it as its base, so this must come
    // before that builder.
    nb::object apis_class = apis.finish();

    // Only the constructor and _find_functions are replaced. The walk, the ignore lists and make
    // come from MakeApis, so changes there also alter the clean-stage catalogue.
    pyglue::ClassBuilder clean(mod, "MakeClean", nb::make_tuple(apis_class),
                               "Clean-stage catalogue: the functions of the stage modules by name and token path.");
    clean.def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<clean_init>})
        .def({"_find_functions", "(self, mod, tokens)", pyglue::adapt<clean_find_functions>});
    clean.finish();

    // This class has no base in common with MakeApis although it shares several functions with it;
    // overriding a method on MakeApis has no effect here. Its ignore list also has "utils".
    pyglue::ClassBuilder ops(mod, "MakeOps", nb::handle(),
                             "Ops catalogue: the public classes of the library's ops modules by module name and token path.");
    ops.attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests", "utils"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}))
        .def({"__init__", "(self, datafile)", pyglue::adapt<frame_init>})
        .def({"make", "(self)", pyglue::adapt<ops_make>})
        .def({"_recursive_find", "(self, item, token)", pyglue::adapt<ops_recursive_find>})
        .def({"_is_abstract_dir", "(self, dir)", pyglue::adapt<apis_is_abstract_dir>})
        .def({"_add_ops", "(self, item, tokens)", pyglue::adapt<ops_add_ops>})
        .def({"_get_mod_name", "(self, mod)", pyglue::adapt<apis_get_mod_name>})
        .def({"_find_ops", "(self, mod, tokens)", pyglue::adapt<ops_find_ops>})
        .def({"_expand", "(self, name)", pyglue::adapt<expand>});
    ops.finish();

    // This builder does not use the common frame: it walks no packages, its output has no token
    // list, and the features are its top-level keys.
    pyglue::ClassBuilder models(mod, "MakeModels", nb::handle(),
                                "Models catalogue: the model document and the configuration and ops links of each feature.");
    // models_make reads these four lists by name, so each must exist even when empty. The list a
    // feature is in decides its links: "bgp" gets both, "l2vpn" gets conf and an empty ops text,
    // "lag" the reverse. A feature put in two lists keeps the entry of the one read last.
    models
        .attr("AVAILABLE_OPS_CONF_FEATURES",
              texts({"acl",  "arp",  "bgp",  "dot1x",       "eigrp", "fdb",          "hsrp",    "igmp",
                     "interface", "isis", "lisp", "lldp",   "mcast", "mld",          "msdp",    "nd",
                     "ntp",  "ospf", "pim",  "prefix_list", "rip",   "route_policy", "routing", "static_routing",
                     "stp",  "vlan", "vrf",  "vxlan"}))
        .attr("MODELS_ONLY", nb::list())
        .attr("ONLY_CONF", texts({"l2vpn", "segment_routing"}))
        .attr("ONLY_OPS", texts({"lag", "platform"}))
        .def({"__init__", "(self, datafile)", pyglue::adapt<models_init>})
        .def({"make", "(self)", pyglue::adapt<models_make>});
    models.finish();

    // One class serves two catalogues, so its constructor takes the kind as a second argument.
    // build_all passes it only for "triggers" and "verifications"; a new kind built by this class
    // must be added to that condition.
    pyglue::ClassBuilder testcases(mod, "MakeTriggersVerifications", nb::handle(),
                                   "Trigger or verification catalogue: the test cases of the harness datafiles, "
                                   "their classes and per-OS implementations.");
    testcases.attr("CONTEXTS", texts({"cli", "yang", "xml", "rest"}))
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py"}))
        .def({"__init__", "(self, datafile, type_)", pyglue::adapt<testcases_init>})
        .def_static({"_find_diff", "(l1, l2)", pyglue::adapt<testcases_find_diff>})
        .def({"_expand", "(self, name)", pyglue::adapt<expand>})
        .def({"make", "(self)", pyglue::adapt<testcases_make>});
    testcases.finish();

    // build_all finds this function under this name in the module's globals. Its argument is a
    // single pair of builder and output path, not two arguments.
    mod.def({"_worker", "(payload)", pyglue::adapt<driver_worker>,
             "Build one catalogue: run the builder's make and write its output to the path, as a pair."});
    // Like the other make functions, it returns None; the results are the files written by the
    // workers.
    mod.def({"make_quarlparser", "()", pyglue::adapt<driver_make_quarlparser>,
             "Build the parser library's catalogue."});
    mod.def({"make_quarllibs", "()", pyglue::adapt<driver_make_quarllibs>,
             "Build the feature library's API, ops and clean-stage catalogues."});
    mod.def({"make_quarl", "()", pyglue::adapt<driver_make_quarl>,
             "Build the package's models, trigger and verification catalogues."});
    // All builders are constructed before the parallel call starts, so a constructor that raises,
    // for instance over a datafile that cannot be opened, stops the run before any catalogue is
    // written.
    mod.def({"make_all", "()", pyglue::adapt<driver_make_all>, "Build every catalogue."});
}

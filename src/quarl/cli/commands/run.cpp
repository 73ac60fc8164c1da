// quarl.cli.commands.run: the `run` command, which hands its whole command line to the framework's job
// runner with the package's harness job class.  Its command word ("run" under the `quarl` program,
// "quarl" under the framework's) is chosen from the process arguments when the module is imported.
#include "support.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using quarl_cli::global;

const char* const usage_text =
    "{prog} [options]\n"
    "\n"
    "Example\n"
    "-------\n"
    "  {prog} --trigger-uids \"Or('Sleep')\" --testbed-file /path/to/testbed.yaml\n"
    "  {prog} --trigger-uids \"Or('Sleep')\" --verification-uids \"Or('Ospf')\" --testbed-file "
    "/path/to/testbed.yaml --html-logs .\n";

nb::object get_cmd(Args a) {
    nb::object argv = global(a, PYGLUE_ID("sys")).attr("argv");
    nb::object first = argv[0];
    if (!pyglue::truthy(first.attr("endswith")("/quarl"))) return nb::str("quarl");
    bool typed_run = false;
    if (nb::len(argv) > 1) {
        nb::object second = argv[1];
        int equal = PyObject_RichCompareBool(second.ptr(), nb::str("run").ptr(), Py_EQ);
        if (equal < 0) pyglue::throw_pending();
        typed_run = equal == 1;
    }
    if (typed_run) {
        nb::str message("Starting v20.1, 'quarl run' command is deprecated. Please use 'kavex run quarl' command "
                        "instead.");
        pyglue::warn_explicit(nb::handle(PyExc_DeprecationWarning), message, nb::handle(a.function).attr("__module__"));
    }
    return nb::str("run");
}

// The help hook installed on the runtime: let the harness add its options to the runtime's parser, then
// print the runtime's help through its class (the instance attribute is this very hook).
nb::object print_help(Args a) {
    nb::object runtime = global(a, PYGLUE_ID("runtime"));
    global(a, PYGLUE_ID("Quarl"))(nb::arg("parser") = runtime.attr("parser"));
    nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(runtime.ptr()))).attr("print_help")(runtime);
    return nb::none();
}

nb::object run_main(Args a) {
    enum { p_self, p_argv };
    nb::object hook = pyglue::make_closure({"print_help", "()", pyglue::adapt<print_help>}, a.function, nb::none());
    nb::object runtime = global(a, PYGLUE_ID("runtime"));
    runtime.attr("print_help") = hook;
    nb::object job = global(a, PYGLUE_ID("job"));
    nb::object modulename = job.attr("__name__");
    nb::object classname = job.attr("QuarlJob").attr("__qualname__");
    nb::dict job_entry, components, configuration;
    job_entry["class"] = nb::str("{module}.{class_}").format(nb::arg("module") = modulename,
                                                              nb::arg("class_") = classname);
    components["job"] = job_entry;
    configuration["components"] = components;
    return runtime.attr("main")(nb::arg("argv") = a[p_argv], nb::arg("configuration") = configuration);
}

}  // namespace

PYGLUE_MODULE(run, m) {
    pyglue::Module mod(m);
    for (const char* name : {"logging", "sys", "warnings"}) mod.attr(name, nb::module_::import_(name));
    nb::object base = nb::module_::import_("kavex.cli.base");
    for (const char* name : {"Command", "Subcommand", "CustomHelpFormatter"}) mod.attr(name, base.attr(name));
    mod.attr("runtime", nb::module_::import_("kavex.jobwarden").attr("runtime"));
    mod.attr("job", nb::module_::import_("quarl.cli.commands.job"));
    mod.attr("Quarl", nb::module_::import_("quarl.harness.main").attr("Quarl"));
    nb::object get_cmd_fn = mod.def({"_get_cmd", "()", pyglue::adapt<get_cmd>});

    pyglue::ClassBuilder run(mod, "RunCommand", base.attr("Command"));
    nb::object word = get_cmd_fn();
    run.attr("run_cmd_name", word)
        .attr("name", word)
        .attr("help", nb::str("Run Quarl triggers & verifications in Kavex runtime environment"))
        .attr("usage", nb::str(usage_text))
        .attr("description", nb::str("\n"))
        .attr("standard_logging", nb::bool_(false))
        .def({"main", "(self, argv)", pyglue::adapt<run_main>});
    run.finish();
}

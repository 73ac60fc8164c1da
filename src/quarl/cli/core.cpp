// quarl.cli.core: the `quarl` program class, the framework's program with the package's name, help texts
// and entry-point group of commands.  Importing it shows deprecation warnings of the package's modules and
// warns once that the program is deprecated.
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;

const char* const deprecation_message =
    "Starting v20.1, 'quarl' command is deprecated. All of quarl's subcommands has been moved to kavex. "
    "Please use 'kavex' command instead.";

}  // namespace

PYGLUE_MODULE(core, m) {
    pyglue::Module mod(m);
    nb::object framework_cli = nb::module_::import_("kavex.cli.core").attr("CLI");
    mod.attr("CLI", framework_cli);
    mod.attr("warnings", nb::module_::import_("warnings"));
    nb::object enable = nb::module_::import_("kavex.log.warnings").attr("enable_deprecation_warnings");
    mod.attr("enable_deprecation_warnings", enable);

    pyglue::ClassBuilder cli(mod, "CLI", framework_cli);
    // What the class body does before it sets any attribute.
    enable(nb::str("quarl\\..*|__main__"));
    pyglue::warn_explicit(nb::handle(PyExc_DeprecationWarning), nb::str(deprecation_message), mod.name());

    nb::str prog("quarl");
    cli.attr("COMMANDS_ENTRYPOINT", nb::str("quarl.cli.commands"))
        .attr("PROG", prog)
        .attr("USAGE", nb::str("{prog} <command> [options]").format(nb::arg("prog") = prog))
        .attr("EPILOG", nb::str("\n        Run '{prog} <command> --help' for more information on a command.\n    ")
                            .format(nb::arg("prog") = prog));
    cli.finish();
}

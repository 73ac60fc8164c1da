// quarl.cli.commands.create: the `create` command group, whose subcommands come from the entry-point group
// "quarl.cli.commands.create", and the check that the template engine is installed.
#include "support.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;

// Both names are looked up in the module's globals on each call, so a `logger` or `cookiecutter`
// rebound there after import is the one used here.
nb::object check_cookiecutter_status(Args a) {
    nb::dict globals = quarl_cli::module_globals(a);
    pyglue::global(globals, PYGLUE_ID("logger")).attr("info")(nb::str("Checking if cookiecutter is installed..."));
    // Only None counts as not installed; any other value passes without being called or inspected.
    if (pyglue::global(globals, PYGLUE_ID("cookiecutter")).is_none())
        pyglue::throw_error(PyExc_Exception,
                            "Cookiecutter is not installed, you could install it using this command: pip install "
                            "cookiecutter");
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(create, m) {
    pyglue::Module mod(m);
    mod.attr("logging", nb::module_::import_("logging"));
    mod.attr("cookiecutter", quarl_cli::import_optional("cookiecutter.main", "cookiecutter"));
    // Unlike the template engine, this import is not optional: the class below needs it as its
    // base, so a failure here stops the module from loading.
    nb::object group = nb::module_::import_("kavex.cli.base").attr("CommandWithSubcommands");
    mod.attr("CommandWithSubcommands", group);
    mod.attr("logger", pyglue::get_logger(mod.name()));

    pyglue::ClassBuilder create(mod, "CreateCommand", group);
    create.attr("name", nb::str("create"))
        .attr("help", nb::str("Create Testbed, parser, triggers, ..."))
        .attr("SUBCOMMANDS", nb::list())
        .attr("SUBCMDS_ENTRYPOINT", nb::str("quarl.cli.commands.create"));
    create.finish();
    // Python callers pass no arguments; the function uses its `Args` just to reach the module's
    // globals.
    mod.def({"checkCookiecutterStatus", "()", pyglue::adapt<check_cookiecutter_status>});
}

// quarl.cli.commands.seedcase: the `create trigger` subcommand, which renders the trigger template shipped
// with the package after asking for the values not given as options; and the acceptance test of typed
// values, `string_in` with `ALLOWED_CHARSET`.
#include "support.hpp"

#include <string>

namespace {

namespace nb = nanobind;
using pyglue::Args;

nb::object trigger_init(Args a) {
    nb::handle self = quarl_cli::init_command(a);
    quarl_cli::add_text_options(self.attr("parser"),
                                {{"--trigger-name", "trigger_name", "name of trigger to be generated"},
                                 {"--action", "action", "action the trigger will perform"},
                                 {"--undo-action", "undo_action", "undo action the trigger will perform"}});
    return nb::none();
}

nb::object trigger_run(Args a) {
    const std::string charset = " within the allowed character set: [A-Za-z0-9_.-]+";
    const std::string name = "Please provide a trigger name" + charset, action = "Please provide the action" + charset,
                      undo = "Please provide the undo action" + charset;
    quarl_cli::generate_from_template(
        a,
        {{"trigger_name", "Trigger Name: ", name.c_str()},
         {"action", "Action the trigger will perform (ex. Add): ", action.c_str()},
         {"undo_action", "Undo action the trigger will perform (ex. Remove): ", undo.c_str()}},
        {{"trigger_name", "trigger_name"}, {"action", "action"}, {"undo_action", "undo_action"}});
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(seedcase, m) {
    pyglue::Module mod(m);
    quarl_cli::define_template_module(
        mod, {"trigger", "CreateTrigger", "\n    Creates a new Quarl trigger from cookiecutter template\n    ",
              "trigger",
              "create a new Quarl trigger from template",
              "\n    create a Quarl trigger from cookiecutter template, located at:\n    %s\n    ",
              pyglue::adapt<trigger_init>, pyglue::adapt<trigger_run>});
}

// quarl.cli.commands.seedcase: the `create trigger` subcommand, which renders the trigger template shipped
// with the package after asking for the values not given as options; and the acceptance test of typed
// values, `string_in` with `ALLOWED_CHARSET`.
#include "support.hpp"
#include "templates.hpp"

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

// A typed value is accepted when the template can use it as it uses the same value given as an option: the
// template names the trigger and its sections after the value's slug (its cookiecutter.json: the value in
// ASCII letters, digits and "_", "_" between its words, lower-cased for an action) and refuses a value whose
// slug gives no Python name, or that a file cannot hold (bytes that are not UTF-8).  So "no shut" is accepted
// at the prompt as with --undo-action; clashes between the values are the template's to refuse.
nb::object slug(nb::handle value, bool lowercase) {
    return nb::module_::import_("slugify").attr("slugify")(value, nb::arg("separator") = "_",
                                                           nb::arg("lowercase") = lowercase);
}

bool file_text(nb::handle value) {
    return !pyglue::catch_error([&] { value.attr("encode")("utf-8"); }).is_valid();
}

// The trigger's name: its class is "Trigger" and the slug, a Python name whenever the slug is not empty.
bool gives_class_name(const Args&, nb::handle value) { return file_text(value) && pyglue::truthy(slug(value, false)); }

// An action: its section is the slug, which must be a Python name and no keyword.
bool gives_section_name(const Args&, nb::handle value) {
    if (!file_text(value)) return false;
    nb::object section = slug(value, true);
    return pyglue::truthy(section.attr("isidentifier")()) &&
           !pyglue::truthy(nb::module_::import_("keyword").attr("iskeyword")(section));
}

nb::object trigger_run(Args a) {
    const std::string python_name = "a Python name: words of letters, digits and underscores, not starting with a "
                                    "digit, and no Python keyword";
    const std::string action = "Please provide the action that gives " + python_name,
                      undo = "Please provide the undo action that gives " + python_name,
                      rule = "an action must give " + python_name;
    quarl_cli::generate_from_template(
        a,
        {{"trigger_name", "Trigger Name: ", "Please provide a trigger name with letters or digits in it",
          "a trigger name needs letters or digits in it", false, gives_class_name},
         {"action", "Action the trigger will perform (ex. Add): ", action.c_str(), rule.c_str(), false,
          gives_section_name},
         {"undo_action", "Undo action the trigger will perform (ex. Remove): ", undo.c_str(), rule.c_str(), false,
          gives_section_name}},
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

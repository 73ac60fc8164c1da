// quarl.cli.commands.seedshow: the `create parser` subcommand, which renders the parser template shipped
// with the package after asking for the parser's name and OS when they are not given as options.
#include "support.hpp"
#include "templates.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;

nb::object parser_init(Args a) {
    // This has to come first, because the options below are added to the `parser` attribute of the
    // object it returns.
    nb::handle self = quarl_cli::init_command(a);
    // The second string of each row is the key that parser_run uses for the same value, so
    // renaming `parser_name` or `os` means changing both functions.
    quarl_cli::add_text_options(self.attr("parser"),
                                {{"--parser-name", "parser_name", "name of parser to be generated"},
                                 {"--os", "os", "Norvane OS for the parser"}});
    return nb::none();
}

nb::object parser_run(Args a) {
    // The first list words the question and the refusal for each value. The second pairs names:
    // `parser_name` is the same on both sides, while the value asked for as `os` is paired with
    // `norvane_OS`.
    quarl_cli::generate_from_template(
        a,
        {{"parser_name", "Parser Name: ", "Please provide a parser name within the allowed character set: [A-Za-z_]+",
          "a parser name may hold only ASCII letters, digits, '_', '.' and '-'"},
         {"os", "Norvane OS for the parser [LUMO/LUMORA/LUMETA/DRAVO]: ",
          "Please provide a Norvane OS within the allowed character set: [A-Za-z0-9_.-]+",
          "an OS may hold only ASCII letters, digits, '_', '.' and '-'", true}},
        {{"parser_name", "parser_name"}, {"norvane_OS", "os"}});
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(seedshow, m) {
    pyglue::Module mod(m);
    // The two adapted functions go in by position, init before run; both wrap the same signature,
    // so the compiler would not notice them swapped.
    quarl_cli::define_template_module(
        mod, {"parser", "CreateParser", "\n    Creates a new Quarl parser from cookiecutter template\n    ",
              "parser",
              "create a new Quarl parser from template",
              "\n    create a Quarl parser from cookiecutter template, located at:\n    %s\n    ",
              pyglue::adapt<parser_init>, pyglue::adapt<parser_run>});
}

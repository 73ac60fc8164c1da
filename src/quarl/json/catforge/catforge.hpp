// Shared pieces of quarl.json.catforge: late lookup of the module's globals, small Python idioms, the
// builder frame, the source-link rule and the declarations of every builder's methods.
#pragma once

#include "pyglue/pyglue.hpp"

namespace catforge {

namespace nb = nanobind;
using namespace nb::literals;
using pyglue::Args;

// A module global read when used, so that replacing it on the module (a test's monkeypatch) works.
#define CF_GLOBAL(globals, name) pyglue::global((globals), PYGLUE_ID(name))

using pyglue::contains;
using pyglue::fmt;
using pyglue::has_attr;
using pyglue::new_list;
using pyglue::truthy;

// Raise a new exception of `type` with `message`.
[[noreturn]] void raise_new(PyObject* type, nb::handle message);

// The YAML file at `path` loaded with the safe loader; the file is closed whatever happens.
nb::object load_yaml(nb::handle globals, nb::handle path);
// Write `text` to the file at `path`, opened in mode "w+", in one write; the file is written whole (a
// failure leaves an earlier file of that name untouched).
void write_text(nb::handle globals, nb::handle path, nb::handle text);

// The source link of `item` (a class or function of the module `mod`) under the root entry `root`,
// relative to the checkout `checkout` of the environment path.
nb::object source_link(nb::handle globals, nb::handle item, nb::handle mod, nb::handle root, const char* checkout);
// The refusal of a link style that has no link rule.
[[noreturn]] void unsupported_style(nb::handle style);
// Refuse to record an item under a catalogue key that the catalogue keeps for its own lists.
void check_key_free(nb::handle key, std::initializer_list<const char*> reserved, const char* what);

// The environment path (module function get_environment_path).
nb::object get_environment_path(Args a);

// The frame shared by the walking builders.
nb::object frame_init(Args a);
nb::object frame_make(Args a, bool set_package);

// MakeParsers
nb::object parsers_make(Args a);
nb::object parsers_format_schema(Args a);
nb::object parsers_find_parsers(Args a);
nb::object parsers_add_parser(Args a);
nb::object parsers_add_parsers(Args a);
nb::object parsers_recursive_find(Args a);

// MakeApis, MakeClean and MakeOps
nb::object apis_make(Args a);
nb::object clean_init(Args a);
nb::object ops_make(Args a);
nb::object apis_recursive_find(Args a);
nb::object ops_recursive_find(Args a);
nb::object apis_is_abstract_dir(Args a);
nb::object apis_add_functions(Args a);
nb::object ops_add_ops(Args a);
nb::object apis_get_mod_name(Args a);
nb::object apis_find_functions(Args a);
nb::object clean_find_functions(Args a);
nb::object ops_find_ops(Args a);
nb::object expand(Args a);

// MakeTriggersVerifications
nb::object testcases_init(Args a);
nb::object testcases_find_diff(Args a);
nb::object testcases_make(Args a);

// MakeModels
nb::object models_init(Args a);
nb::object models_make(Args a);

// The build driver
nb::object driver_worker(Args a);
nb::object driver_make_quarlparser(Args a);
nb::object driver_make_quarllibs(Args a);
nb::object driver_make_quarl(Args a);
nb::object driver_make_all(Args a);

}  // namespace catforge

// What every command module of the `quarl` program needs: the cooperative constructor of a command, optional
// imports, a clean-up that always runs, adding an option to a command's parser, and the one-line text of an
// error.  The concerns that only
// some commands share have headers of their own: the shared argument step (arguments.hpp), the devices of the
// device commands (devices.hpp), what they write (device_output.hpp) and the output folder's record of results
// (result_record.hpp), scratch folders (scratch_folder.hpp) and the create subcommands' prompting and templates
// (templates.hpp).
#pragma once

#include "pyglue/pyglue.hpp"

#include <initializer_list>

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// The globals of the module that defines the function being called.
inline nb::dict module_globals(const Args& a) { return nb::borrow<nb::dict>(a.globals); }

using pyglue::global;
using pyglue::call_super;

// The parameters of every command's __init__, named in the order of their text.
namespace init_parameters {
constexpr const char* text = "(self, *args, **kwargs)";
enum { p_self, p_args, p_kwargs };
}  // namespace init_parameters

// The first step of a command's __init__: the next class's __init__ with the same arguments.  Returns self.
inline nb::handle init_command(const Args& a) {
    using namespace init_parameters;
    call_super(a, a[p_self], "__init__", a[p_args], a[p_kwargs]);
    return a[p_self];
}

// from <module> import <name>, or None when that import fails with ImportError (other errors propagate).
inline nb::object import_optional(const char* module, const char* name) {
    nb::object found;
    try {
        found = nb::module_::import_(module);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
    // A module without the name is an ImportError of the from-import, too; any other error of reading the name
    // fails as the from-import does.
    nb::object value = pyglue::optional_attr(found, name);
    return value.is_valid() ? value : nb::none();
}

// Run `work`, then `ending`, also when `work` raised: its error is then raised as it was (an error of `ending`
// is dropped).
template <class Work, class Ending>
void then_always(Work&& work, Ending&& ending) {
    try {
        work();
    } catch (...) {
        pyglue::translate_current_exception();
        pyglue::HandledError failed;
        pyglue::cleanup_keeping_error(ending);
        failed.reraise();
    }
    ending();
}

// One option of a command: add_argument(*flags, **keywords) on the command's parser.
inline void add_argument(nb::handle parser, std::initializer_list<const char*> flags, nb::dict keywords) {
    nb::list positional;
    for (const char* flag : flags) positional.append(nb::str(flag));
    nb::object add = parser.attr("add_argument");
    pyglue::steal_checked(PyObject_Call(add.ptr(), nb::tuple(positional).ptr(), keywords.ptr()));
}

// The one-line text of an error for a summary row: "Type: message".
inline nb::object error_line(nb::handle error) {
    nb::object text = nb::str("{}: {}").format(pyglue::class_name(error), error);
    return nb::str(" ").attr("join")(text.attr("split")());
}

}  // namespace quarl_cli

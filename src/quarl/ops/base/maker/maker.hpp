// quarl.ops.base.maker: what the module's source files share.
//
// Cold-path code: nb::object holders everywhere, a Python error thrown on as pyglue::error_already_set
// (pyglue::throw_pending) and translated once, where pyglue::adapt returns to the interpreter.
#pragma once

#include "pyglue/pyglue.hpp"

#include <initializer_list>
#include <utility>

namespace makermod {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::Held;
using pyglue::append;
using pyglue::call_method;
using pyglue::contains;
using pyglue::equal;
using pyglue::getattr;
using pyglue::global;
using pyglue::held_items;
using pyglue::length;
using pyglue::list_of;
using pyglue::set_item;
using pyglue::setattr;
using pyglue::steal_checked;
using pyglue::truthy;
using pyglue::unpack_pair;

// The module's own classes, made at import and kept for the life of the process.
extern PyObject* cmd_dict_type;  // CmdDict (trees.cpp)
extern PyObject* options_type;   // AttributesOptions (branches.cpp)
extern PyObject* option_type;    // AttributeOption (branches.cpp)

// ---- small helpers (helpers.cpp) ------------------------------------------------------------------

// callable(*args, **kwargs) with the keyword names interned at the call site.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<PyObject*, nb::handle>> kwargs = {});
nb::object new_dict();
// template.format(**fields)
nb::object format(const char* tmpl, std::initializer_list<std::pair<PyObject*, nb::handle>> fields);
[[noreturn]] void raise_new(PyObject* type, nb::handle message, nb::handle cause = nb::handle());
// Whether the pending error is an ordinary exception (not a BaseException such as KeyboardInterrupt).
bool pending_is_exception();
// Whether `s` is a str that begins with `prefix` (ASCII); another value answers its own startswith.
bool starts_with(nb::handle s, const char* prefix);
// Whether the module global `name` (or obj.<name>, bound) is still the module's own implementation
// `impl`, so that C++ callers may run the implementation directly.
bool is_own(nb::handle g, PyObject* name, pyglue::Impl impl);
bool method_is_own(nb::handle obj, PyObject* name, pyglue::Impl impl);
// The name of the first named group of a compiled expression; IndexError when it has none.
nb::object first_group(nb::handle compiled);
// re.findall(r"\{(.*?)\}", item): the names between braces, each held.
Held brace_names(nb::handle g, nb::handle item);
nb::object compile_regex(nb::handle g, nb::handle pattern);
// Whether the interpreter runs with assertions (__debug__).
bool assertions_enabled();
// mapping[key] when the mapping has it, else null (no error).
nb::object lookup(nb::handle mapping, nb::handle key);

// Run `f`; on a Python error return false with the error pending (C++ exceptions become Python errors).
template <typename F>
bool attempt(F&& f) {
    try {
        f();
        return true;
    } catch (...) {
        pyglue::translate_current_exception();
        return false;
    }
}

// ---- deep copies (copies.cpp) ---------------------------------------------------------------------

// copy.deepcopy(obj, memo) for the learnt trees: plain dicts and CmdDicts whose leaves are atomic values
// are copied here, exactly as copy.deepcopy copies them (a CmdDict's instance dictionary first, then its
// entries; shared containers stay shared through `memo`); anything else goes to the module's `copy`.
class DeepCopy {
public:
    explicit DeepCopy(nb::handle g);
    nb::object operator()(nb::handle obj);
    // Whether copy.deepcopy gives the object itself.
    static bool atomic(PyObject* o) {
        PyTypeObject* tp = Py_TYPE(o);
        return o == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type ||
               tp == &PyFloat_Type || tp == &PyBytes_Type || tp == &PyComplex_Type || PyType_Check(o);
    }

private:
    void remember(nb::handle id, nb::handle original, nb::handle copy);
    // copy.deepcopy keeps every copied original alive in memo[id(memo)] for the length of the copy.
    void keep_alive(nb::handle original);
    void copy_items(nb::handle from, nb::handle to);

    nb::handle g_;
    nb::object memo_, keep_;
    PyObject* cmd_dict_ = nullptr;
};

nb::object deep_copy(nb::handle g, nb::handle obj);

// ---- learned-value trees (trees.cpp) --------------------------------------------------------------

// A new, empty CmdDict: the module's class built directly, or whatever the module global now names.
nb::object new_cmd_dict(nb::handle g);
// The merge of two different values under one key.
[[noreturn]] void merge_conflict(nb::handle key, nb::handle held);
// Merge b into a in place (see _merge_dict).
void merge_into(nb::handle a, nb::handle b);
// _merge_dict(a, b): the module's own merge, or whatever the module global now names.
nb::object merge(nb::handle g, nb::handle a, nb::handle b);
nb::object keep_going_tree(nb::handle g, nb::handle output, nb::handle cmd);
// _list_to_dict([path], output, cmd): the module's own (`own`), or whatever the module global now names.
nb::object one_path_tree(nb::handle g, bool own, nb::handle path, nb::handle output, nb::handle cmd);
nb::object merge_dict(Args a);
nb::object keep_going(Args a);
nb::object list_to_dict(Args a);

// ---- Leaf (leaf.cpp, sources.cpp, destinations.cpp) -----------------------------------------------

nb::object identity(Args a);
// A parenthesised element compiled; a failure raises `type` with `message` filled with the element (as
// `field`), the compile error as cause.
nb::object compile_element(nb::handle g, nb::handle item, PyObject* type, const char* message,
                           PyObject* field);
nb::object leaf_parse_single_src(Args a);
nb::object leaf_parse_multi_src(Args a);
nb::object leaf_build_dest(Args a);
nb::object leaf_make(Args a);

// ---- branch records (branches.cpp) ----------------------------------------------------------------

nb::object options_create_branch(Args a);
nb::object option_init(Args a);

// ---- the parts of the module ----------------------------------------------------------------------

void define_leaf_action(pyglue::Module& mod);        // leaf.cpp
void define_keyword_expansion(pyglue::Module& mod);  // keywords.cpp
void define_trees(pyglue::Module& mod);              // trees.cpp
void define_maker(pyglue::Module& mod);              // maker.cpp
void define_leaf(pyglue::Module& mod);               // leaf.cpp
void define_branch_records(pyglue::Module& mod);     // branches.cpp

}  // namespace makermod

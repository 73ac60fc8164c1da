// quarl.utils.diff: what the module's source files share.
//
// The engine works on the C API and reports errors the interpreter's way (null or -1 with the error
// set); nb::object serves only as the owning handle.  pyglue::adapt glues the Python-level functions.
#pragma once

#include "pyglue/pyglue.hpp"

#include <vector>

namespace diffmod {

namespace nb = nanobind;
using pyglue::Args;

// The operations of Diff that call one another "through the instance": a subclass (or an instance
// attribute) that replaces one is honoured, while the module's own ones are called directly.
enum Op {
    op_get_keys,
    op_get_attr,
    op_get_path,
    op_convert,
    op_find_parent_class,
    op_is_recursive,
    op_findDiff_obj,
    op_list_move,
    op_two_lists,
    op_index_collector,
    op_count
};
PyObject* op_name(Op op);

// Objects made once at import and kept for the life of the process.
struct State {
    PyObject* module_dict = nullptr;
    PyObject* op_fn[op_count] = {};           // the module's own method functions of Diff
    PyObject* exclude_contains_fn = nullptr;  // ExcludeList.__contains__
    PyObject* expand_fn = nullptr;            // expand
    PyObject* modified_cls = nullptr;         // ModifiedItem
    PyObject* difflist_cls = nullptr;         // DiffList
    PyTypeObject* block_type = nullptr;       // quarl.utils.config's Block, when it is a dict subclass
};
extern State state;

// A dictionary walked as a plain one: a dict, or a block of configuration text (Config's Block, a dict
// subclass that changes no operation of a dictionary).
inline bool plain_dict(PyObject* obj) {
    return PyDict_CheckExact(obj) || Py_TYPE(obj) == state.block_type;
}

// The current value of a module global (new reference), or null with NameError set.
PyObject* global(PyObject* name);
// The current values of module globals, each into its holder; -1 at the first that fails.
int load_globals(std::initializer_list<std::pair<nb::object*, PyObject*>> globals);

// ---- small C-API helpers --------------------------------------------------------------------------

inline nb::object own(PyObject* p) {
    return nb::steal(p);
}

// isinstance(obj, cls), where an object of an exact built-in type (dict, list, str, ...) or a block of
// configuration text is taken to be an instance only of the classes in its own type's MRO: the package
// classes the diff tests against are never virtual superclasses of those, and this spares an ABC check per
// value.
int instance_of(PyObject* obj, PyObject* cls);
bool builtin_exact(PyTypeObject* tp);
inline bool is_sequence(PyObject* obj) {
    return PyList_Check(obj) || PyTuple_Check(obj);
}

// Clear the pending error when it is an ordinary one (Exception family); 0 then, -1 otherwise.
int drop_ordinary_error();

// PyObject_RichCompare(a, b, op) as an if-test takes it, with no shortcut for one object: 1, 0 or -1.
inline int compare_truth(PyObject* a, PyObject* b, int op) {
    nb::object result = own(PyObject_RichCompare(a, b, op));
    if (!result) return -1;
    return PyObject_IsTrue(result.ptr());
}

// str(obj) == "" without a call for exact texts; -1 on error.
int is_empty_text(PyObject* obj);

// A text of n blanks (none when n < 1).
PyObject* blanks(Py_ssize_t n);

// sep.join(list)
PyObject* join(const char* sep, PyObject* list);

// Append to a list, or call its `append` when it is not a host list.
int append(PyObject* list, PyObject* item);

// [a, b, ...] as a new host list.
PyObject* list_of(std::initializer_list<PyObject*> items);

// A tuple of interned keyword names, for vectorcalls.
PyObject* names_tuple(std::initializer_list<const char*> names);

// Objects that this code alone holds (pyglue::Held): a loop that runs the caller's code (an element's
// text, a comparison) takes its elements from here.
using pyglue::Held;

// The elements of the host list `list` from position `from` on, each held: pyglue::held_items for a list
// part, in this module's way of reporting errors (it runs no code and raises nothing).
Held held_elements(PyObject* list, Py_ssize_t from = 0);

// Sorts `held` in place, stably, by the text `text_of` gives each element (a new reference, or null with
// an error set, which ends the sort), texts compared by code point; with `then_by_type`, equal texts by
// the name of their element's type.  Every text is made before any is compared, and comparing them runs
// no code; the elements themselves are never compared.
int sort_by_text(Held& held, PyObject* (*text_of)(PyObject*), bool then_by_type = false);

// Sort `list` in place by the host ordering; an ordinary error of the sort is dropped, leaving the
// list's elements in some order.
int sort_keys(nb::object& list);

// ---- kinds of compared object ---------------------------------------------------------------------

// The classes the kind tests use, read from the module globals.
struct Kinds {
    nb::object subdict, feature, subattr, base, config;
    int load();
};

PyObject* get_keys(PyObject* obj, const Kinds& k);
PyObject* get_attr(PyObject* obj, PyObject* name, const Kinds& k);
PyObject* get_path(PyObject* obj, PyObject* path, PyObject* key, const Kinds& k);
int is_recursive(PyObject* a, PyObject* b, const Kinds& k);
// How a value that is neither a dictionary nor a list or tuple is printed: by its text form, as the
// entries a sub-attribute container holds, or as the attributes an object holds (feature, sub-attribute
// and base objects, whose instance dictionaries the comparison walks); -1 on error.
enum Printed { printed_text, printed_container, printed_attributes };
int printed_kind(PyObject* obj, const Kinds& k);
// The name under which a printed object shows its attribute stored under `key` (new reference): a
// stored "_x" is shown as "x" when the class of the topmost object above `obj` (the one _convert
// examines) or the object's own class has an attribute x.
PyObject* shown_name(PyObject* obj, PyObject* key);

// Calls the operations of one Diff instance: directly when they are the module's own, otherwise
// through the instance.
struct Dispatch {
    PyObject* self = nullptr;
    Kinds kinds;
    bool overridden[op_count] = {};
    int load(PyObject* self);

    PyObject* call(Op op, std::initializer_list<PyObject*> args) const;
    PyObject* get_keys(PyObject* obj) const;
    PyObject* get_attr(PyObject* obj, PyObject* name) const;
    PyObject* get_path(PyObject* obj, PyObject* path, PyObject* key) const;
    PyObject* convert(PyObject* obj, PyObject* var) const;
    PyObject* find_parent_class(PyObject* obj) const;
    int is_recursive(PyObject* a, PyObject* b) const;
};

// The methods of Diff (kinds.cpp, compare.cpp) and ExcludeList membership (diff.cpp).
PyObject* py_get_keys(Args a) noexcept;
PyObject* py_get_attr(Args a) noexcept;
PyObject* py_get_path(Args a) noexcept;
PyObject* py_convert(Args a) noexcept;
PyObject* py_find_parent_class(Args a) noexcept;
PyObject* py_is_recursive(Args a) noexcept;
PyObject* py_findDiff(Args a) noexcept;
PyObject* py_findDiff_obj(Args a) noexcept;
PyObject* py_list_move(Args a) noexcept;
PyObject* py_two_lists(Args a) noexcept;
PyObject* py_index_collector(Args a) noexcept;

// The positional list comparison (compare.cpp).
PyObject* list_move(const Dispatch& d, PyObject* obj1_item, PyObject* obj2_item, PyObject* items,
                    PyObject* path);
PyObject* two_lists(const Dispatch& d, PyObject* list1, PyObject* list2, PyObject* func, PyObject* path,
                    PyObject* order_dict);
PyObject* index_collector(PyObject* value, PyObject* list_to_check);

// ---- the order and count of configuration lines (lines.cpp) -----------------------------------------

// One row of the line diff of a block: a line that only the new block holds there (item_added), only the
// old one (item_removed), or one both hold, shown beside them (item_unchanged; "..." stands for a run of
// such lines left out).
struct LineRow {
    int kind;
    nb::object line;
};
// The lines of a block of configuration text as written, in order and as often as given (a new
// reference): a Config's tree's `lines`, or those of a block of it (a dictionary that lists them).  None
// when `obj` lists none; null with an error set.
PyObject* written_lines(PyObject* obj, const Kinds& k);
// The lines of configuration text as written (a new reference): those a block of a Config's tree (a Block)
// lists, or for text_lines a Config's tree's too.  None for any other object, or when it lists none; null
// with an error set.  Where the diff shows the lines of such a block that only one side holds, it shows
// them in this order.
PyObject* block_lines(PyObject* obj);
PyObject* text_lines(PyObject* obj, const Kinds& k);
// The rows of the lines of two blocks that stand in another order or number of times, into `rows`: of the
// lines of `old_lines` and `new_lines` that are members of the set `compared`, those the sequence matcher
// does not match, with the lines next to them (none when the two agree).  `with_added` and `with_removed`
// tell whether lines of that side are reported.  0, or -1 with an error set.
int moved_lines(PyObject* old_lines, PyObject* new_lines, PyObject* compared, bool with_added, bool with_removed,
                std::vector<LineRow>& rows);

// Items made directly, as their constructors make them, when the class is the module's own with
// its own constructor (own_item_class tells).  `kind` is one of:
enum ItemKind { item_unchanged, item_added, item_removed, item_modified };
bool own_item_class(PyObject* cls, int kind);
PyObject* make_signed(int kind, PyObject* item, PyObject* path, PyObject* value, PyObject* config,
                      PyObject* exclude);
PyObject* make_modified(PyObject* items, PyObject* exclude, PyObject* config, PyObject* keep_order);

// ExcludeList membership with the compiled-expression class `pattern`: 1, 0 or -1.
int exclude_contains(PyObject* self, PyObject* item, PyObject* pattern);

// expand(d, indent, sign, colon) as a new text.
PyObject* expand_impl(PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon);

// ---- the parts of the module ----------------------------------------------------------------------

void define_difflist(pyglue::Module& mod);
void define_excludelist(pyglue::Module& mod);
void define_diff(pyglue::Module& mod);
void define_items(pyglue::Module& mod);
void define_expand(pyglue::Module& mod);

}  // namespace diffmod

// Diff (construction: type check, mode, exclusions; its text) and ExcludeList, the exclusion list
// whose membership test also matches compiled regular expressions.
#include "diff.hpp"

namespace diffmod {
namespace {

// pattern.match(item), retried with str(item) when the item is refused with TypeError; 1 on a match,
// 0 when none, -1 for an error of the first attempt other than TypeError.
int pattern_matches(PyObject* pattern, PyObject* item) {
    nb::object found = own(PyObject_CallMethodOneArg(pattern, PYGLUE_ID("match"), item));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        nb::object text = own(PyObject_Str(item));
        if (!text) return drop_ordinary_error();
        found = own(PyObject_CallMethodOneArg(pattern, PYGLUE_ID("match"), text.ptr()));
        if (!found) return drop_ordinary_error();
        int truth = PyObject_IsTrue(found.ptr());
        return truth < 0 ? drop_ordinary_error() : truth;
    }
    return PyObject_IsTrue(found.ptr());
}

PyObject* el_contains(Args a) noexcept {
    enum { p_self, p_item };
    if (!PyList_Check(a.raw(p_self))) {  // called through the class with something else
        PyErr_Format(PyExc_TypeError, "descriptor '__contains__' requires a 'list' object but received a '%s'",
                     Py_TYPE(a.raw(p_self))->tp_name);
        return nullptr;
    }
    nb::object pattern = own(global(PYGLUE_ID("Pattern")));
    if (!pattern) return nullptr;
    int found = exclude_contains(a.raw(p_self), a.raw(p_item), pattern.ptr());
    if (found < 0) return nullptr;
    return PyBool_FromLong(found);
}

// ---- Diff ----------------------------------------------------------------------------------------

int set(PyObject* obj, const char* name, PyObject* value) {
    return PyObject_SetAttrString(obj, name, value);
}

// The type check of the constructor: obj1 must be an instance of obj2's class.
int check_same_type(PyObject* obj1, PyObject* obj2) {
    nb::object cls = own(PyObject_GetAttr(obj2, PYGLUE_ID("__class__")));
    if (!cls) return -1;
    int same = PyObject_IsInstance(obj1, cls.ptr());
    if (same < 0) return -1;
    if (!same) {
        PyErr_Format(PyExc_TypeError, "Both object are not of the same type, cannot be compared\n %S\n%S",
                     Py_TYPE(obj1), Py_TYPE(obj2));
        return -1;
    }
    return 0;
}

int set_mode(PyObject* self, PyObject* mode) {
    nb::object allowed = own(PyObject_GetAttr(self, PYGLUE_ID("allowed_mode")));
    if (!allowed) return -1;
    int known = PySequence_Contains(allowed.ptr(), mode);
    if (known < 0) return -1;
    if (!known) {
        PyErr_Format(PyExc_ValueError, "'%S' is not part of the available mode %S", mode, allowed.ptr());
        return -1;
    }
    if (mode != Py_None) return set(self, "mode", mode);
    nb::object empty = own(PyUnicode_FromString(""));
    if (!empty) return -1;
    return set(self, "mode", empty.ptr());
}

// re.compile(entry) through the module's current `re`; an ordinary error becomes ValueError raised
// from it.
PyObject* compile_entry(PyObject* entry) {
    nb::object re = own(global(PYGLUE_ID("re")));
    if (!re) return nullptr;
    PyObject* compiled = PyObject_CallMethodOneArg(re.ptr(), PYGLUE_ID("compile"), entry);
    if (compiled || !PyErr_ExceptionMatches(PyExc_Exception)) return compiled;
    pyglue::HandledError handled;
    nb::object message = own(PyUnicode_FromFormat("'%S' is not a valid regex expression", entry));
    if (!message) return nullptr;
    pyglue::set_raised(pyglue::make_exception(PyExc_ValueError, message), handled.value());
    return nullptr;
}

// Sorts one caller's entry into the callables and the exclusion list.  A text that begins with "(" is a
// regular expression; any other entry that is not callable (a number, as the keys of parsed output
// often are) stays as it is and leaves out the keys equal to it.
int add_exclusion(PyObject* entry, PyObject* exclude, PyObject* callables) {
    if (PyCallable_Check(entry)) {
        if (append(callables, entry) < 0) return -1;
        return append(exclude, entry);
    }
    if (!PyUnicode_Check(entry)) return append(exclude, entry);
    nb::object starts = own(PyObject_CallMethod(entry, "startswith", "s", "("));
    if (!starts) return -1;
    int is_pattern = PyObject_IsTrue(starts.ptr());
    if (is_pattern < 0) return -1;
    if (!is_pattern) return append(exclude, entry);
    nb::object compiled = own(compile_entry(entry));
    if (!compiled) return -1;
    return append(exclude, compiled.ptr());
}

// self.config: whether the stored obj1 is a Config.
int set_config_flag(PyObject* self) {
    nb::object config_cls = own(global(PYGLUE_ID("Config")));
    if (!config_cls) return -1;
    nb::object stored = own(PyObject_GetAttr(self, PYGLUE_ID("obj1")));
    if (!stored) return -1;
    int is_config = PyObject_IsInstance(stored.ptr(), config_cls.ptr());
    if (is_config < 0) return -1;
    return set(self, "config", is_config ? Py_True : Py_False);
}

// The caller's exclusions, each held, into `entries`.  A list, tuple, set or frozenset (or a subclass
// of one) is the collection of its entries, as callers pass collections, a set's in the order of their
// texts and, for equal texts (10 and "10"), of their types' names: its own order changes from one process
// to the next.  Anything else is one entry.
int entries_of(PyObject* given, Held& entries) {
    bool is_set = PyAnySet_Check(given);
    if (!is_set && !PyList_Check(given) && !PyTuple_Check(given)) {
        entries.push_back(nb::borrow(given));
        return 0;
    }
    nb::object list = own(PySequence_List(given));
    if (!list) return -1;
    entries = held_elements(list.ptr());
    return is_set ? sort_by_text(entries, PyObject_Str, true) : 0;
}

// self.exclude (an ExcludeList) and self._callables, filled from the caller's `given` exclusions.
int set_exclusions(PyObject* self, PyObject* given) {
    nb::object exclude_cls = own(global(PYGLUE_ID("ExcludeList")));
    if (!exclude_cls) return -1;
    nb::object initial = own(Py_BuildValue("[ss]", "_parent", "parent"));
    if (!initial) return -1;
    nb::object exclude = own(PyObject_CallOneArg(exclude_cls.ptr(), initial.ptr()));
    if (!exclude) return -1;
    if (set(self, "exclude", exclude.ptr()) < 0) return -1;
    nb::object callables = own(PyList_New(0));
    if (!callables) return -1;
    if (set(self, "_callables", callables.ptr()) < 0) return -1;

    int any = PyObject_IsTrue(given);
    if (any <= 0) return any;
    Held entries;
    if (entries_of(given, entries) < 0) return -1;
    for (const nb::object& entry : entries)
        if (add_exclusion(entry.ptr(), exclude.ptr(), callables.ptr()) < 0) return -1;
    return 0;
}

PyObject* diff_init(Args a) noexcept {
    enum { p_self, p_obj1, p_obj2, p_mode, p_exclude, p_verbose, p_list_order };
    PyObject *self = a.raw(p_self), *obj1 = a.raw(p_obj1), *obj2 = a.raw(p_obj2);
    if (check_same_type(obj1, obj2) < 0 || set_mode(self, a.raw(p_mode)) < 0) return nullptr;
    if (set(self, "obj1", obj1) < 0 || set(self, "obj2", obj2) < 0 ||
        set(self, "verbose", a.raw(p_verbose)) < 0 || set(self, "list_order", a.raw(p_list_order)) < 0)
        return nullptr;
    if (set_config_flag(self) < 0 || set_exclusions(self, a.raw(p_exclude)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* diff_str(Args a) noexcept {
    enum { p_self };
    nb::object diffs = own(PyObject_GetAttr(a.raw(p_self), PYGLUE_ID("diffs")));
    if (!diffs) return nullptr;
    return PyObject_Str(diffs.ptr());
}

PyObject* diff_diff_string(Args a) noexcept {
    enum { p_self, p_diff_type };
    nb::object diffs = own(PyObject_GetAttr(a.raw(p_self), PYGLUE_ID("diffs")));
    if (!diffs) {
        if (drop_ordinary_error() < 0) return nullptr;
        return PyUnicode_FromString("");
    }
    return PyObject_CallMethodOneArg(diffs.ptr(), PYGLUE_ID("diff_string"), a.raw(p_diff_type));
}

constexpr const char* diff_doc =
    "Class to compare objects together.\n"
    "\n"
    "Compares dictionaries, configuration objects and configuration features (and the lists, tuples,\n"
    "sub-attribute objects and configuration text found in them).  The output reads much like a line\n"
    "diff: \"+\" for what only obj2 holds, \"-\" for what only obj1 holds.\n"
    "\n"
    "Args:\n"
    "    obj1: the first object.\n"
    "    obj2: the second object; obj1 must be an instance of its class.\n"
    "    mode: None (report every change), 'add', 'remove' or 'modified'.\n"
    "    exclude: a key, or a list, tuple or set of keys (names, numbers), regular expressions and\n"
    "        callables, left out of the comparison.  A regular expression is a text that begins with an\n"
    "        opening parenthesis, \"(\"; any other entry leaves out the keys equal to it (a tuple key\n"
    "        is left out by a tuple inside the list).";

}  // namespace

int exclude_contains(PyObject* self, PyObject* item, PyObject* pattern) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
        nb::object element = nb::borrow(PyList_GET_ITEM(self, i));
        int compiled = instance_of(element.ptr(), pattern);
        if (compiled < 0) return -1;
        if (!compiled) continue;
        int matched = pattern_matches(element.ptr(), item);
        if (matched) return matched;
    }
    return PyList_Type.tp_as_sequence->sq_contains(self, item);
}

void define_excludelist(pyglue::Module& mod) {
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    pyglue::ClassBuilder cls(mod, "ExcludeList", bases, "List with a regexp capable __contains__");
    cls.def({"__contains__", "(self, item)", el_contains});
    state.exclude_contains_fn = cls.function("__contains__").release().ptr();
    cls.finish();
}

void define_diff(pyglue::Module& mod) {
    pyglue::ClassBuilder cls(mod, "Diff", nb::handle(), diff_doc);
    cls.attr("allowed_mode", nb::steal(Py_BuildValue("[sssO]", "add", "remove", "modified", Py_None)));
    cls.def({"__init__", "(self, obj1, obj2, mode=None, exclude=None, verbose=False, list_order=False)",
             diff_init})
        .def({"__str__", "(self)", diff_str})
        .def({"diff_string", "(self, diff_type)", diff_diff_string})
        .def({"findDiff", "(self)", py_findDiff, "Figure out the difference"})
        .def({"_findDiff_obj", "(self, obj1, obj2, path='', iterable_parent=False, list_order=False)",
              py_findDiff_obj, "Recursive function to figure out the diff between two objects"})
        .def({"_diff_of_lists_with_list_indices_move", "(self, obj1_item, obj2_item, items, temp_path)",
              py_list_move})
        .def({"_diff_of_two_lists", "(self, list1, list2, items, func, path, order_dict)", py_two_lists})
        .def({"_index_collector", "(self, value, list_to_check)", py_index_collector})
        .def({"_convert", "(self, obj, var)", py_convert})
        .def({"_find_parent_class", "(self, obj)", py_find_parent_class})
        .def({"_get_keys", "(self, obj)", py_get_keys})
        .def({"_get_attr", "(self, obj, name)", py_get_attr})
        .def({"_get_path", "(self, obj, path, key)", py_get_path})
        .def({"_is_recursive", "(self, obj1, obj2)", py_is_recursive,
              "Is obj1 and obj2 objects that we need to dig further in?"});
    // Kept for the life of the process: the dispatch compares a class's methods with these.
    for (int op = 0; op < op_count; ++op) {
        nb::object name = nb::borrow(op_name(Op(op)));
        state.op_fn[op] = cls.function(nb::str(name).c_str()).release().ptr();
    }
    cls.finish();
}

}  // namespace diffmod

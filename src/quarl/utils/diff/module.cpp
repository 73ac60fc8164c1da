// quarl.utils.diff: the structure diff.  `Diff` compares two nested structures (dictionaries, lists,
// tuples, configuration text, configuration and feature objects, sub-attribute objects and their
// containers) under a mode and exclusions; its result, a `DiffList` of signed items, reads like a
// line diff of indented paths.
#include "diff.hpp"

#include <algorithm>
#include <cstring>

namespace diffmod {

State state;

PyObject* op_name(Op op) {
    switch (op) {
        case op_get_keys:
            return PYGLUE_ID("_get_keys");
        case op_get_attr:
            return PYGLUE_ID("_get_attr");
        case op_get_path:
            return PYGLUE_ID("_get_path");
        case op_convert:
            return PYGLUE_ID("_convert");
        case op_find_parent_class:
            return PYGLUE_ID("_find_parent_class");
        case op_is_recursive:
            return PYGLUE_ID("_is_recursive");
        case op_findDiff_obj:
            return PYGLUE_ID("_findDiff_obj");
        case op_list_move:
            return PYGLUE_ID("_diff_of_lists_with_list_indices_move");
        case op_two_lists:
            return PYGLUE_ID("_diff_of_two_lists");
        default:
            return PYGLUE_ID("_index_collector");
    }
}

PyObject* global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state.module_dict, name);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        value = PyDict_GetItemWithError(builtins, name);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

int load_globals(std::initializer_list<std::pair<nb::object*, PyObject*>> globals) {
    for (const auto& [holder, name] : globals) {
        *holder = own(global(name));
        if (!*holder) return -1;
    }
    return 0;
}

bool builtin_exact(PyTypeObject* tp) {
    return tp == &PyDict_Type || tp == &PyList_Type || tp == &PyTuple_Type || tp == &PyUnicode_Type ||
           tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type || tp == Py_TYPE(Py_None) ||
           tp == &PySet_Type || tp == &PyFrozenSet_Type || tp == &PyBytes_Type || tp == state.block_type;
}

int instance_of(PyObject* obj, PyObject* cls) {
    if (PyType_Check(cls)) {
        if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls))) return 1;
        if (builtin_exact(Py_TYPE(obj))) return 0;
    }
    return PyObject_IsInstance(obj, cls);
}

int drop_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

int is_empty_text(PyObject* obj) {
    if (PyUnicode_Check(obj)) return PyUnicode_GET_LENGTH(obj) == 0;
    nb::object empty = own(PyUnicode_FromStringAndSize("", 0));
    if (!empty) return -1;
    return PyObject_RichCompareBool(obj, empty.ptr(), Py_EQ);
}

PyObject* blanks(Py_ssize_t n) {
    if (n < 0) n = 0;
    PyObject* text = PyUnicode_New(n, 127);
    if (text) memset(PyUnicode_DATA(text), ' ', size_t(n));
    return text;
}

PyObject* join(const char* sep, PyObject* list) {
    nb::object s = own(PyUnicode_FromString(sep));
    if (!s) return nullptr;
    return PyUnicode_Join(s.ptr(), list);
}

int append(PyObject* list, PyObject* item) {
    if (PyList_Check(list)) return PyList_Append(list, item);
    return pyglue::drop_result(PyObject_CallMethodOneArg(list, PYGLUE_ID("append"), item)) ? 0 : -1;
}

PyObject* list_of(std::initializer_list<PyObject*> items) {
    PyObject* list = PyList_New(Py_ssize_t(items.size()));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items)
        PyList_SET_ITEM(list, i++, Py_NewRef(item));
    return list;
}

PyObject* names_tuple(std::initializer_list<const char*> names) {
    PyObject* tuple = PyTuple_New(Py_ssize_t(names.size()));
    Py_ssize_t i = 0;
    for (const char* name : names)
        PyTuple_SET_ITEM(tuple, i++, PyUnicode_InternFromString(name));
    return tuple;
}

Held held_elements(PyObject* list, Py_ssize_t from) {
    Held held;
    held.reserve(size_t(std::max<Py_ssize_t>(0, PyList_GET_SIZE(list) - from)));
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(list); ++i)
        held.push_back(nb::borrow(PyList_GET_ITEM(list, i)));
    return held;
}

namespace {

// An element with what it sorts by: its text, an exact str (a subclass may compare by code of its own),
// and, for ties, its type (held: its name lives as long as the type).
struct TextKeyed {
    nb::object element, text, type;
};

bool text_keyed_less(const TextKeyed& a, const TextKeyed& b) {
    int order = PyUnicode_Compare(a.text.ptr(), b.text.ptr());  // two exact texts: cannot fail
    if (order || !a.type) return order < 0;
    // UTF-8 bytes, compared unsigned, keep the order of the code points.
    return std::strcmp(reinterpret_cast<PyTypeObject*>(a.type.ptr())->tp_name,
                       reinterpret_cast<PyTypeObject*>(b.type.ptr())->tp_name) < 0;
}

}  // namespace

int sort_by_text(Held& held, PyObject* (*text_of)(PyObject*), bool then_by_type) {
    std::vector<TextKeyed> keyed;
    keyed.reserve(held.size());
    for (const nb::object& element : held) {
        nb::object text = own(text_of(element.ptr()));
        if (text && !PyUnicode_CheckExact(text.ptr())) text = own(PyUnicode_FromObject(text.ptr()));
        if (!text) return -1;
        // The type the element has once its text is made: that code may have changed it.
        nb::object type = then_by_type ? nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(element.ptr())))
                                       : nb::object();
        keyed.push_back({element, std::move(text), std::move(type)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), text_keyed_less);
    for (size_t i = 0; i < keyed.size(); ++i)
        held[i] = std::move(keyed[i].element);
    return 0;
}

int sort_keys(nb::object& list) {
    // A failed sort leaves every element in the list, in some order.
    return PyList_Sort(list.ptr()) == 0 ? 0 : drop_ordinary_error();
}

}  // namespace diffmod

PYGLUE_MODULE(diff, m) {
    using namespace diffmod;
    pyglue::Module mod(m);
    state.module_dict = mod.globals().ptr();

    nb::module_ re = nb::module_::import_("re");
    mod.attr("re", re);
    PyObject* pattern = PyObject_GetAttrString(re.ptr(), "_pattern_type");
    if (!pattern) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        pattern = pyglue::check(PyObject_GetAttrString(re.ptr(), "Pattern"));
    }
    mod.attr("Pattern", own(pattern));
    mod.attr("_quarl_Base", nb::module_::import_("quarl.base").attr("Base"));
    mod.attr("FeatureBase", nb::module_::import_("quarl.conf.base.base").attr("FeatureBase"));
    nb::module_ attributes = nb::module_::import_("quarl.conf.base.attributes");
    mod.attr("SubAttributesDict", attributes.attr("SubAttributesDict"));
    mod.attr("SubAttributes", attributes.attr("SubAttributes"));
    nb::module_ config = nb::module_::import_("quarl.utils.config");
    mod.attr("Config", config.attr("Config"));
    // Its blocks are dictionaries that the walk takes as plain ones (the type is kept for the process).
    nb::object block = nb::getattr(config, "Block", nb::none());
    if (PyType_Check(block.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(block.ptr()), &PyDict_Type))
        state.block_type = reinterpret_cast<PyTypeObject*>(block.release().ptr());
    mod.attr("OrderedDict", nb::module_::import_("collections").attr("OrderedDict"));

    define_difflist(mod);
    define_excludelist(mod);
    define_diff(mod);
    define_items(mod);
    define_expand(mod);
}

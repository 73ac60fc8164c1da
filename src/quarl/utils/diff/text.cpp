// DiffList (the result of a comparison and its text) and expand (a value as indented diff lines).
#include "diff.hpp"

namespace diffmod {
namespace {

// str(item) for every element, joined by line feeds.
PyObject* dl_str(Args a) noexcept {
    enum { p_self };
    nb::object texts = own(PyList_New(0));
    if (!texts) return nullptr;
    nb::object it = own(PyObject_GetIter(a.raw(p_self)));
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object element = own(raw);
        nb::object text = own(PyObject_Str(raw));
        if (!text) return nullptr;
        if (PyList_Append(texts.ptr(), text.ptr()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return join("\n", texts.ptr());
}

PyObject* dl_diff_string(Args a) noexcept {
    enum { p_self, p_diff_type };
    PyObject* diff_type = a.raw(p_diff_type);
    int valid = 0;
    for (const char* allowed : {"+", "-"}) {
        nb::object text = own(PyUnicode_FromString(allowed));
        if (!text) return nullptr;
        valid = compare_truth(diff_type, text.ptr(), Py_EQ);
        if (valid < 0) return nullptr;
        if (valid) break;
    }
    if (!valid) {
        PyErr_SetString(PyExc_ValueError, "diff_type must be either '+' or '-'.");
        return nullptr;
    }
    nb::object texts = own(PyList_New(0));
    if (!texts) return nullptr;
    nb::object it = own(PyObject_GetIter(a.raw(p_self)));
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object element = own(raw);
        nb::object sign = own(PyObject_GetAttr(raw, PYGLUE_ID("sign")));
        if (!sign) {
            // An element whose sign cannot be read has none.
            if (drop_ordinary_error() < 0) return nullptr;
            continue;
        }
        int selected = compare_truth(sign.ptr(), diff_type, Py_EQ);
        if (selected < 0) return nullptr;
        if (!selected) continue;
        nb::object text = own(PyObject_CallMethodNoArgs(raw, PYGLUE_ID("diff_string")));
        if (!text) return nullptr;
        if (PyList_Append(texts.ptr(), text.ptr()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return join("\n", texts.ptr());
}

// ---- expand --------------------------------------------------------------------------------------

// "\n{s}{i}{k}{c} " for one entry of a container; `key` is the text already made for the key.
int add_entry_line(PyObject* pieces, PyObject* sign, Py_ssize_t indent, PyObject* key, PyObject* colon) {
    int with_colon = PyObject_IsTrue(colon);
    if (with_colon < 0) return -1;
    nb::object space = own(blanks(indent));
    if (!space) return -1;
    nb::object line = own(PyUnicode_FromFormat("\n%S%U%S%s ", sign, space.ptr(), key, with_colon ? ":" : ""));
    if (!line) return -1;
    return PyList_Append(pieces, line.ptr());
}

int expand_into(PyObject* pieces, PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon);

// Appends repr(obj) to `pieces` as the interpreter writes it.  Plain dictionaries, lists and tuples are
// written here, one recursion guard per level: the interpreter's own repr of a deep structure can run
// out of C stack when the recursion limit has been raised.  Other objects write themselves.
int append_repr(PyObject* pieces, PyObject* obj);

int append_text(PyObject* pieces, const char* text) {
    nb::object piece = own(PyUnicode_FromString(text));
    return piece ? PyList_Append(pieces, piece.ptr()) : -1;
}

// The elements of a plain list or tuple, ", " apart; a one-element tuple ends in ",".  A list that
// shrinks meanwhile ends where it ends, as the interpreter's repr does.
int append_elements(PyObject* pieces, PyObject* seq) {
    bool tuple = PyTuple_CheckExact(seq);
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
        if (i && append_text(pieces, ", ") < 0) return -1;
        nb::object element = nb::borrow(tuple ? PyTuple_GET_ITEM(seq, i) : PyList_GET_ITEM(seq, i));
        if (append_repr(pieces, element.ptr()) < 0) return -1;
    }
    return tuple && Py_SIZE(seq) == 1 ? append_text(pieces, ",") : 0;
}

int append_entries(PyObject* pieces, PyObject* d) {
    PyObject *raw_key, *raw_value;
    Py_ssize_t pos = 0;
    for (bool first = true; PyDict_Next(d, &pos, &raw_key, &raw_value); first = false) {
        nb::object key = nb::borrow(raw_key), value = nb::borrow(raw_value);  // their repr may change d
        if ((!first && append_text(pieces, ", ") < 0) || append_repr(pieces, key.ptr()) < 0 ||
            append_text(pieces, ": ") < 0 || append_repr(pieces, value.ptr()) < 0)
            return -1;
    }
    return 0;
}

int append_repr(PyObject* pieces, PyObject* obj) {
    bool dict = PyDict_CheckExact(obj), list = PyList_CheckExact(obj);
    if (!dict && !list && !PyTuple_CheckExact(obj)) {
        nb::object text = own(PyObject_Repr(obj));
        return text ? PyList_Append(pieces, text.ptr()) : -1;
    }
    pyglue::RecursionGuard guard(" while getting the repr of an object");
    if (!guard) return -1;
    const char* open = dict ? "{" : list ? "[" : "(";
    const char* close = dict ? "}" : list ? "]" : ")";
    int seen = Py_ReprEnter(obj);  // a container met again inside itself is written "{...}"
    if (seen < 0) return -1;
    int status = append_text(pieces, open);
    if (status == 0 && seen) status = append_text(pieces, "...");
    if (status == 0 && !seen) status = dict ? append_entries(pieces, obj) : append_elements(pieces, obj);
    if (!seen) Py_ReprLeave(obj);
    return status < 0 ? -1 : append_text(pieces, close);
}

// str(obj), through append_repr for a plain tuple (a dictionary's pair).
PyObject* pair_text(PyObject* obj) {
    if (!PyTuple_CheckExact(obj)) return PyObject_Str(obj);
    nb::object pieces = own(PyList_New(0));
    if (!pieces || append_repr(pieces.ptr(), obj) < 0) return nullptr;
    return join("", pieces.ptr());
}

// The (key, value) pairs of a dictionary, sorted by the text of each pair (stable).  A single pair
// needs no text.
PyObject* sorted_pairs(PyObject* d) {
    nb::object pairs;
    if (PyDict_CheckExact(d)) {
        pairs = own(PyDict_Items(d));
        if (!pairs) return nullptr;
    } else {
        nb::object view = own(PyObject_CallMethodNoArgs(d, PYGLUE_ID("items")));
        if (!view) return nullptr;
        pairs = own(PySequence_List(view.ptr()));
        if (!pairs) return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    if (n < 2) return pairs.release().ptr();
    // (text, position): the position keeps equal texts in their order and the sort from comparing pairs.
    nb::object keyed = own(PyList_New(n));
    if (!keyed) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object text = own(pair_text(PyList_GET_ITEM(pairs.ptr(), i)));
        if (!text) return nullptr;
        PyObject* entry = Py_BuildValue("(On)", text.ptr(), i);
        if (!entry) return nullptr;
        PyList_SET_ITEM(keyed.ptr(), i, entry);
    }
    if (PyList_Sort(keyed.ptr()) < 0) return nullptr;
    nb::object sorted = own(PyList_New(n));
    if (!sorted) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t from = PyLong_AsSsize_t(PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.ptr(), i), 1));
        PyList_SET_ITEM(sorted.ptr(), i, Py_NewRef(PyList_GET_ITEM(pairs.ptr(), from)));
    }
    return sorted.release().ptr();
}

int expand_dict(PyObject* pieces, PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    nb::object pairs = own(sorted_pairs(d));
    if (!pairs) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        nb::object pair =
            own(PySequence_Fast(PyList_GET_ITEM(pairs.ptr(), i), "dictionary items must be pairs"));
        if (!pair) return -1;
        if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
            PyErr_SetString(PyExc_ValueError, "dictionary items must be pairs");
            return -1;
        }
        PyObject* key = PySequence_Fast_GET_ITEM(pair.ptr(), 0);
        if (add_entry_line(pieces, sign, indent, key, colon) < 0 ||
            expand_into(pieces, PySequence_Fast_GET_ITEM(pair.ptr(), 1), indent + 1, sign, colon) < 0)
            return -1;
    }
    return 0;
}

int expand_sequence(PyObject* pieces, PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    nb::object it = own(PyObject_GetIter(d));
    if (!it) return -1;
    for (Py_ssize_t i = 0;; ++i) {
        nb::object element = own(PyIter_Next(it.ptr()));
        if (!element) return PyErr_Occurred() ? -1 : 0;
        nb::object key = own(PyUnicode_FromFormat("index[%zd]", i));
        if (!key) return -1;
        if (add_entry_line(pieces, sign, indent, key.ptr(), colon) < 0 ||
            expand_into(pieces, element.ptr(), indent + 1, sign, colon) < 0)
            return -1;
    }
}

int expand_into(PyObject* pieces, PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    pyglue::RecursionGuard guard(" while expanding a diff value");
    if (!guard) return -1;
    if (PyDict_Check(d)) return expand_dict(pieces, d, indent, sign, colon);
    if (is_sequence(d)) return expand_sequence(pieces, d, indent, sign, colon);
    nb::object text = own(PyObject_Str(d));
    if (!text) return -1;
    return PyList_Append(pieces, text.ptr());
}

PyObject* expand_fn(Args a) noexcept {
    enum { p_d, p_indent, p_sign, p_colon };
    Py_ssize_t indent = PyNumber_AsSsize_t(a.raw(p_indent), PyExc_OverflowError);
    if (indent == -1 && PyErr_Occurred()) return nullptr;
    return expand_impl(a.raw(p_d), indent, a.raw(p_sign), a.raw(p_colon));
}

}  // namespace

PyObject* expand_impl(PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    if (!PyDict_Check(d) && !is_sequence(d)) return PyObject_Str(d);
    nb::object pieces = own(PyList_New(0));
    if (!pieces) return nullptr;
    if (expand_into(pieces.ptr(), d, indent, sign, colon) < 0) return nullptr;
    return join("", pieces.ptr());
}

void define_difflist(pyglue::Module& mod) {
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    pyglue::ClassBuilder cls(mod, "DiffList", bases,
                             "List with a modified __str__ to print each item of the diff");
    cls.def({"__str__", "(self)", dl_str}).def({"diff_string", "(self, diff_type)", dl_diff_string});
    state.difflist_cls = cls.finish().release().ptr();
}

void define_expand(pyglue::Module& mod) {
    state.expand_fn = mod.def({"expand", "(d, indent, sign='', colon=True)", expand_fn}).release().ptr();
}

}  // namespace diffmod

// DiffList (the result of a comparison and its text) and expand (a value as indented diff lines).
#include "diff.hpp"

#include <algorithm>
#include <vector>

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

// One expansion: where its pieces go, how its lines begin and end, and the objects whose attributes
// are being written on the current branch (one met again inside itself is written by its text form).
struct Expansion {
    Expansion(PyObject* pieces, PyObject* sign, PyObject* colon) : pieces(pieces), sign(sign), colon(colon) {}
    PyObject* pieces;
    PyObject* sign;
    PyObject* colon;
    Kinds kinds;
    bool kinds_loaded = false;
    std::vector<PyObject*> open;

    // How `obj`, neither a dictionary nor a list or tuple, is written (Printed), or -1.
    int printed(PyObject* obj) {
        if (builtin_exact(Py_TYPE(obj))) return printed_text;
        if (!kinds_loaded) {
            if (kinds.load() < 0) return -1;
            kinds_loaded = true;
        }
        return printed_kind(obj, kinds);
    }
};

// "\n{s}{i}{k}{c} " for one entry of a container; `key` is the text already made for the key.
int add_entry_line(const Expansion& e, Py_ssize_t indent, PyObject* key) {
    int with_colon = PyObject_IsTrue(e.colon);
    if (with_colon < 0) return -1;
    nb::object space = own(blanks(indent));
    if (!space) return -1;
    nb::object line =
        own(PyUnicode_FromFormat("\n%S%U%S%s ", e.sign, space.ptr(), key, with_colon ? ":" : ""));
    if (!line) return -1;
    return PyList_Append(e.pieces, line.ptr());
}

int expand_into(Expansion& e, PyObject* d, Py_ssize_t indent);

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

// The (key, value) pairs of a dictionary, as a new list.
PyObject* pairs_of(PyObject* d) {
    if (plain_dict(d)) return PyDict_Items(d);
    nb::object view = own(PyObject_CallMethodNoArgs(d, PYGLUE_ID("items")));
    if (!view) return nullptr;
    return PySequence_List(view.ptr());
}

PyObject* key_repr(PyObject* pair) {
    return PyObject_Repr(PyTuple_GET_ITEM(pair, 0));
}

// Sorts `pairs` by the text of each pair, or of each pair's key alone when `by_key` (stable).  A single
// pair needs no text.
int sort_pairs(Held& pairs, bool by_key) {
    if (pairs.size() < 2) return 0;
    return sort_by_text(pairs, by_key ? key_repr : pair_text);
}

// One entry line and the value below it for each (key, value) pair of `pairs`, in its order.
int expand_pairs(Expansion& e, const Held& pairs, Py_ssize_t indent) {
    for (const nb::object& element : pairs) {
        nb::object pair = own(PySequence_Fast(element.ptr(), "dictionary items must be pairs"));
        if (!pair) return -1;
        if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
            PyErr_SetString(PyExc_ValueError, "dictionary items must be pairs");
            return -1;
        }
        // Held: a pair that is a list may change while its key is written.
        nb::object key = nb::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 0));
        nb::object value = nb::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 1));
        if (add_entry_line(e, indent, key.ptr()) < 0 || expand_into(e, value.ptr(), indent + 1) < 0)
            return -1;
    }
    return 0;
}

// A block of configuration text, as it lists its lines: a line it holds, where it is first given, with the
// block below it; again, where it is given again, alone (its lines are gathered under the first).  The
// lines it holds but does not list (a block edited by hand) follow, sorted as a dictionary's pairs are.
int expand_block(Expansion& e, PyObject* d, PyObject* lines, Py_ssize_t indent) {
    nb::object written = own(PySet_New(nullptr));
    if (!written) return -1;
    for (const nb::object& line : held_elements(lines)) {
        nb::object value = nb::borrow(PyDict_GetItemWithError(d, line.ptr()));
        if (!value) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        int again = PySet_Contains(written.ptr(), line.ptr());
        if (again < 0 || PySet_Add(written.ptr(), line.ptr()) < 0) return -1;
        if (add_entry_line(e, indent, line.ptr()) < 0) return -1;
        if (!again && expand_into(e, value.ptr(), indent + 1) < 0) return -1;
    }
    nb::object listed = own(PyDict_Items(d));
    if (!listed) return -1;
    Held rest;
    for (const nb::object& pair : held_elements(listed.ptr())) {
        int shown = PySet_Contains(written.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0));
        if (shown < 0) return -1;
        if (!shown) rest.push_back(pair);
    }
    if (sort_pairs(rest, false) < 0) return -1;
    return expand_pairs(e, rest, indent);
}

int expand_dict(Expansion& e, PyObject* d, Py_ssize_t indent) {
    nb::object lines = own(block_lines(d));
    if (!lines) return -1;
    if (!lines.is_none()) return expand_block(e, d, lines.ptr(), indent);
    nb::object listed = own(pairs_of(d));
    if (!listed) return -1;
    Held pairs = held_elements(listed.ptr());
    if (sort_pairs(pairs, false) < 0) return -1;
    return expand_pairs(e, pairs, indent);
}

int expand_sequence(Expansion& e, PyObject* d, Py_ssize_t indent) {
    nb::object it = own(PyObject_GetIter(d));
    if (!it) return -1;
    for (Py_ssize_t i = 0;; ++i) {
        nb::object element = own(PyIter_Next(it.ptr()));
        if (!element) return PyErr_Occurred() ? -1 : 0;
        nb::object key = own(PyUnicode_FromFormat("index[%zd]", i));
        if (!key) return -1;
        if (add_entry_line(e, indent, key.ptr()) < 0 || expand_into(e, element.ptr(), indent + 1) < 0)
            return -1;
    }
}

int append_str(Expansion& e, PyObject* obj) {
    nb::object text = own(PyObject_Str(obj));
    return text ? PyList_Append(e.pieces, text.ptr()) : -1;
}

// The attribute `name` of `obj` (new reference), or null: with no error set when it has none.
PyObject* attribute_or_null(PyObject* obj, PyObject* name) {
    PyObject* found = nullptr;
    if (pyglue::lookup_attr(obj, name, &found) < 0) return nullptr;
    return found;
}

// The public attributes an object holds in its instance dictionary, as (shown name, value) pairs sorted
// as a dictionary's are, into `pairs`: its parent link and the names that stay private are left out.
// 0 when the object has no instance dictionary, 1 when it has, -1 on error.
int held_attributes(PyObject* obj, Held& pairs) {
    nb::object dict = own(attribute_or_null(obj, PYGLUE_ID("__dict__")));
    if (!dict || !PyDict_Check(dict.ptr())) return PyErr_Occurred() ? -1 : 0;
    nb::object listed = own(PyDict_Items(dict.ptr()));
    if (!listed) return -1;
    for (const nb::object& item : held_elements(listed.ptr())) {
        PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
        if (PyUnicode_Check(key) && (PyUnicode_CompareWithASCIIString(key, "parent") == 0 ||
                                     PyUnicode_CompareWithASCIIString(key, "_parent") == 0))
            continue;
        nb::object name = own(shown_name(obj, key));
        if (!name) return -1;
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        nb::object pair = own(PyTuple_Pack(2, name.ptr(), PyTuple_GET_ITEM(item.ptr(), 1)));
        if (!pair) return -1;
        pairs.push_back(std::move(pair));
    }
    // By the names alone: for distinct text names, that is the order of the pairs' texts.
    return sort_pairs(pairs, true) < 0 ? -1 : 1;
}

// What a sub-attribute container or an object holds, written as a dictionary's entries; its text form
// when it cannot be looked into.
int expand_held(Expansion& e, PyObject* obj, int printed, Py_ssize_t indent) {
    if (std::find(e.open.begin(), e.open.end(), obj) != e.open.end()) return append_str(e, obj);
    nb::object data;
    Held pairs;
    if (printed == printed_container) {
        data = own(attribute_or_null(obj, PYGLUE_ID("data")));
        if (!data && PyErr_Occurred()) return -1;
        if (!data || !PyDict_Check(data.ptr())) return append_str(e, obj);
    } else {
        int found = held_attributes(obj, pairs);
        if (found <= 0) return found < 0 ? -1 : append_str(e, obj);
    }
    e.open.push_back(obj);
    int status = data ? expand_dict(e, data.ptr(), indent) : expand_pairs(e, pairs, indent);
    e.open.pop_back();
    return status;
}

int expand_into(Expansion& e, PyObject* d, Py_ssize_t indent) {
    pyglue::RecursionGuard guard(" while expanding a diff value");
    if (!guard) return -1;
    if (PyDict_Check(d)) return expand_dict(e, d, indent);
    if (is_sequence(d)) return expand_sequence(e, d, indent);
    int printed = e.printed(d);
    if (printed < 0) return -1;
    return printed == printed_text ? append_str(e, d) : expand_held(e, d, printed, indent);
}

PyObject* expand_fn(Args a) noexcept {
    enum { p_d, p_indent, p_sign, p_colon };
    Py_ssize_t indent = PyNumber_AsSsize_t(a.raw(p_indent), PyExc_OverflowError);
    if (indent == -1 && PyErr_Occurred()) return nullptr;
    return expand_impl(a.raw(p_d), indent, a.raw(p_sign), a.raw(p_colon));
}

}  // namespace

PyObject* expand_impl(PyObject* d, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    if (builtin_exact(Py_TYPE(d)) && !PyDict_Check(d) && !is_sequence(d)) return PyObject_Str(d);
    nb::object pieces = own(PyList_New(0));
    if (!pieces) return nullptr;
    Expansion e(pieces.ptr(), sign, colon);
    if (expand_into(e, d, indent) < 0) return nullptr;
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

// The order and count of the lines of configuration text: the lines a block lists as written, and which
// lines of two blocks stand in another order or another number of times, as the rows of a line diff with
// the lines around them.  Which lines match is what the interpreter's sequence matcher (difflib) finds.
#include "diff.hpp"

#include <algorithm>
#include <cstring>

namespace diffmod {
namespace {

// Elements of `lines` that are members of the set `kept`, as a new list.
PyObject* kept_lines(PyObject* lines, PyObject* kept) {
    nb::object out = own(PyList_New(0));
    if (!out) return nullptr;
    for (const nb::object& line : held_elements(lines)) {
        int member = PySet_Contains(kept, line.ptr());
        if (member < 0 || (member && PyList_Append(out.ptr(), line.ptr()) < 0)) return nullptr;
    }
    return out.release().ptr();
}

// difflib.SequenceMatcher(None, old, new).get_opcodes(), through the module as it is now.
PyObject* opcodes(PyObject* old, PyObject* nw) {
    nb::object difflib = own(PyImport_ImportModule("difflib"));
    if (!difflib) return nullptr;
    nb::object matcher = own(PyObject_CallMethod(difflib.ptr(), "SequenceMatcher", "OOO", Py_None, old, nw));
    if (!matcher) return nullptr;
    nb::object codes = own(PyObject_CallMethod(matcher.ptr(), "get_opcodes", nullptr));
    if (!codes) return nullptr;
    return PySequence_List(codes.ptr());
}

// Every line of both blocks as a row: the ones both hold there unchanged, the others added (only the new
// block holds them there) or removed (only the old one), a replaced run as its removed lines, then its
// added ones.
int all_rows(PyObject* old, PyObject* nw, std::vector<LineRow>& rows) {
    nb::object codes = own(opcodes(old, nw));
    if (!codes) return -1;
    for (const nb::object& code : held_elements(codes.ptr())) {
        const char* tag = nullptr;
        Py_ssize_t i1, i2, j1, j2;
        if (!PyArg_ParseTuple(code.ptr(), "snnnn", &tag, &i1, &i2, &j1, &j2)) return -1;
        bool equal = std::strcmp(tag, "equal") == 0;
        auto take = [&rows](PyObject* lines, Py_ssize_t from, Py_ssize_t to, int kind) {
            for (Py_ssize_t i = from; i < to && i < PyList_GET_SIZE(lines); ++i)
                rows.push_back({kind, nb::borrow(PyList_GET_ITEM(lines, i))});
        };
        if (equal) {
            take(old, i1, i2, item_unchanged);
            continue;
        }
        take(old, i1, i2, item_removed);
        take(nw, j1, j2, item_added);
    }
    return 0;
}

// The list `block.lines` (new reference), None when it has none, or null with an error set.
PyObject* listed_lines(PyObject* block) {
    PyObject* lines = nullptr;
    if (pyglue::lookup_attr(block, PYGLUE_ID("lines"), &lines) < 0) return nullptr;
    if (lines && PyList_Check(lines)) return lines;
    Py_XDECREF(lines);
    return Py_NewRef(Py_None);
}

// The tree of a Config (new reference), None for anything else, or null with an error set.
PyObject* tree_of(PyObject* obj, const Kinds& k) {
    int is_config = instance_of(obj, k.config.ptr());
    if (is_config <= 0) return is_config < 0 ? nullptr : Py_NewRef(Py_None);
    return PyObject_GetAttr(obj, PYGLUE_ID("config"));
}

}  // namespace

PyObject* written_lines(PyObject* obj, const Kinds& k) {
    nb::object block = nb::borrow(obj);
    if (!PyDict_Check(obj)) {
        block = own(tree_of(obj, k));
        if (!block || block.is_none()) return block.release().ptr();
    }
    return listed_lines(block.ptr());
}

PyObject* block_lines(PyObject* obj) {
    if (!state.block_type || !PyType_IsSubtype(Py_TYPE(obj), state.block_type)) return Py_NewRef(Py_None);
    return listed_lines(obj);
}

PyObject* text_lines(PyObject* obj, const Kinds& k) {
    if (PyDict_Check(obj)) return block_lines(obj);
    nb::object tree = own(tree_of(obj, k));
    if (!tree || tree.is_none()) return tree.release().ptr();
    return block_lines(tree.ptr());
}

int moved_lines(PyObject* old_lines, PyObject* new_lines, PyObject* compared, bool with_added, bool with_removed,
                std::vector<LineRow>& rows) {
    nb::object old = own(kept_lines(old_lines, compared));
    if (!old) return -1;
    nb::object nw = own(kept_lines(new_lines, compared));
    if (!nw) return -1;
    int same = PyObject_RichCompareBool(old.ptr(), nw.ptr(), Py_EQ);
    if (same) return same < 0 ? -1 : 0;

    std::vector<LineRow> every;
    if (all_rows(old.ptr(), nw.ptr(), every) < 0) return -1;
    // The rows the mode reports, and the lines both blocks hold around them.
    every.erase(std::remove_if(every.begin(), every.end(),
                               [&](const LineRow& row) {
                                   return (row.kind == item_added && !with_added) ||
                                          (row.kind == item_removed && !with_removed);
                               }),
                every.end());
    auto changed = [&every](size_t i) { return i < every.size() && every[i].kind != item_unchanged; };
    std::vector<bool> shown(every.size());
    for (size_t i = 0; i < every.size(); ++i)
        shown[i] = changed(i) || (i > 0 && changed(i - 1)) || changed(i + 1);
    if (std::find(shown.begin(), shown.end(), true) == shown.end()) return 0;

    // The rows shown, a run of more than one line left out between two of them as one row "...".
    nb::object gap = own(PyUnicode_FromString("..."));
    if (!gap) return -1;
    size_t last = every.size();  // the last row shown
    for (size_t i = 0; i < every.size(); ++i) {
        if (!shown[i]) continue;
        if (last != every.size() && i - last > 2) rows.push_back({item_unchanged, gap});
        else if (last != every.size() && i - last == 2) rows.push_back(every[i - 1]);
        rows.push_back(every[i]);
        last = i;
    }
    return 0;
}

}  // namespace diffmod

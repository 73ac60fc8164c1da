// quarl.utils.sift: the native flattening.  Sift(d) of a plain structure of dicts and lists keeps a
// compact tree of its keys and leaves instead of an entry object per leaf.  Its entry list, a ListDict
// of a derived class, is filled with exactly the entries ListDict(d) holds at the first use that reads
// it as a list, and from then on is a plain ListDict.  The filters read the tree directly (native.cpp),
// and their results hold the leaves they keep the same way.
#include "sift.hpp"

#include <algorithm>
#include <memory>

namespace siftmod {

namespace {

constexpr uint32_t no_parent = UINT32_MAX;

// ---- the tree type: it owns keys, leaves and made entries, so it takes part in garbage collection ----

int tree_traverse(PyObject* self, visitproc visit, void* arg) {
    Tree* t = reinterpret_cast<Tree*>(self);
    Py_VISIT(Py_TYPE(self));
    for (size_t i = 0; i < t->nodes.size(); ++i) Py_VISIT(t->nodes[i].key);
    for (size_t i = 0; i < t->leaves.size(); ++i) {
        Py_VISIT(t->leaves[i].key);
        Py_VISIT(t->leaves[i].value);
    }
    for (PyObject* e : t->made) Py_VISIT(e);
    for (PyObject* m : t->marks) Py_VISIT(m);
    return 0;
}

// Releases everything the tree holds; the vectors are emptied first, so that code run by a release
// finds a consistent (empty) tree.
int tree_clear(PyObject* self) {
    Tree* t = reinterpret_cast<Tree*>(self);
    Blocks<Node> nodes;
    Blocks<Leaf> leaves;
    PyMemVector<PyObject*> made, marks;
    nodes.swap(t->nodes);
    leaves.swap(t->leaves);
    made.swap(t->made);
    marks.swap(t->marks);
    for (size_t i = 0; i < nodes.size(); ++i) Py_XDECREF(nodes[i].key);
    for (size_t i = 0; i < leaves.size(); ++i) {
        Py_XDECREF(leaves[i].key);
        Py_XDECREF(leaves[i].value);
    }
    for (PyObject* e : made) Py_XDECREF(e);
    for (PyObject* m : marks) Py_XDECREF(m);
    return 0;
}

void tree_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    tree_clear(self);
    Tree* t = reinterpret_cast<Tree*>(self);
    std::destroy_at(&t->nodes);
    std::destroy_at(&t->leaves);
    std::destroy_at(&t->made);
    std::destroy_at(&t->marks);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot tree_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(tree_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tree_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tree_dealloc)},
    {0, nullptr},
};
PyType_Spec tree_spec = {"quarl.utils.sift._Tree", int(sizeof(Tree)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, tree_slots};

nb::object new_tree() {
    Tree* t = PyObject_GC_New(Tree, state.tree_type);
    if (!t) pyglue::throw_pending();
    new (&t->nodes) Blocks<Node>();
    new (&t->leaves) Blocks<Leaf>();
    new (&t->made) PyMemVector<PyObject*>();
    new (&t->marks) PyMemVector<PyObject*>();
    t->plain_keys = t->plain_leaves = t->empty_containers = true;
    PyObject_GC_Track(t);
    return nb::steal(reinterpret_cast<PyObject*>(t));
}

// ---- an entry list's record of its leaves ---------------------------------------------------------------
//
// Only this module makes one, from a tree and numbers of leaves that tree has, and nothing changes it
// afterwards: Python code can move a record from one entry list to another, but cannot make one or
// change what it names, so an entry list never names a leaf its tree lacks.

struct LeafRecord {
    PyObject_HEAD
    PyObject* tree;              // owned: a Tree; null once cleared
    PyMemVector<uint32_t> ids;   // the leaves, in entry order; unused when `all`
    bool all;                    // every leaf of the tree, in order
    uint32_t bound;              // one more than the highest leaf number in `ids`
    bool ordered;                // the leaves ascend
};

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<LeafRecord*>(self)->tree);
    return 0;
}

int record_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<LeafRecord*>(self)->tree);
    return 0;
}

void record_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    record_clear(self);
    std::destroy_at(&reinterpret_cast<LeafRecord*>(self)->ids);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot record_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
    {0, nullptr},
};
PyType_Spec record_spec = {"quarl.utils.sift._Leaves", int(sizeof(LeafRecord)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, record_slots};

// A record of the leaves `ids` of `tree` (all of them when `all`).
nb::object new_record(nb::handle tree, PyMemVector<uint32_t>&& ids, bool all) {
    LeafRecord* r = PyObject_GC_New(LeafRecord, state.record_type);
    if (!r) pyglue::throw_pending();
    r->tree = Py_NewRef(tree.ptr());
    new (&r->ids) PyMemVector<uint32_t>(std::move(ids));
    r->all = all;
    r->bound = r->ids.empty() ? 0 : *std::max_element(r->ids.begin(), r->ids.end()) + 1;
    r->ordered = all || std::is_sorted(r->ids.begin(), r->ids.end());
    PyObject_GC_Track(r);
    return nb::steal(reinterpret_cast<PyObject*>(r));
}

// The leaves that the record `record` names, when it is a record this module made whose tree still
// holds them.
bool read_record(PyObject* record, Selection* out) {
    if (Py_TYPE(record) != state.record_type) return false;
    auto* r = reinterpret_cast<LeafRecord*>(record);
    if (!r->tree) return false;
    Tree* tree = reinterpret_cast<Tree*>(r->tree);
    if (!r->all && r->bound > tree->leaves.size()) return false;
    out->owner = nb::borrow(record);
    out->tree = tree;
    out->ids = r->all ? nullptr : r->ids.data();
    out->count = r->all ? tree->leaves.size() : r->ids.size();
    out->ordered = r->ordered;
    return true;
}

// The leaves the entry list `paths` is to be filled with, while it has not been filled.
bool leaves_of(nb::handle paths, Selection* out) {
    if (Py_TYPE(paths.ptr()) != reinterpret_cast<PyTypeObject*>(state.lazy_type)) return false;
    nb::object dict = steal_checked(PyObject_GenericGetDict(paths.ptr(), nullptr));
    PyObject* record = PyDict_GetItemWithError(dict.ptr(), PYGLUE_ID("_leaves"));
    if (!record) {
        if (PyErr_Occurred()) pyglue::throw_pending();
        return false;
    }
    return read_record(record, out);
}

// Whether `obj` is a list-position marker (of the framework's class or one derived from it).
bool is_marker_class(PyObject* obj) {
    if (PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj)) return false;
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state.marker_type));
}

// Walks `top` depth first, without recursion, in the order ListDict lists the entries: a dictionary's
// items in its order, a list's elements by position; a non-empty dict or list is walked into, anything
// else (an empty dict or list included) is a leaf.  No Python code runs meanwhile, so nothing can
// change the structure under the walk.  False when a dict or list of a derived class is met (its items
// are the class's business, so ListDict itself flattens it), or a marker as a key or a leaf (the tree
// keeps list positions apart from keys, and the entry-by-entry filters tell them by class).
bool flatten_into(Tree* t, PyObject* top) {
    struct Frame {
        PyObject* container;  // borrowed: held by its parent for the whole walk
        Py_ssize_t pos;
        uint32_t node;
    };
    std::vector<Frame> stack{{top, 0, 0}};
    t->nodes.push_back({nullptr, no_parent, 0});
    const size_t limit = size_t(Py_GetRecursionLimit());
    while (!stack.empty()) {
        Frame& f = stack.back();
        PyObject *key = nullptr, *value = nullptr;
        uint32_t index = 0;
        if (PyDict_CheckExact(f.container)) {
            if (!PyDict_Next(f.container, &f.pos, &key, &value)) {
                stack.pop_back();
                continue;
            }
        } else {
            if (f.pos >= PyList_GET_SIZE(f.container)) {
                stack.pop_back();
                continue;
            }
            if (f.pos > Py_ssize_t(max_list_index)) return false;
            index = uint32_t(f.pos);
            value = PyList_GET_ITEM(f.container, f.pos++);
        }
        uint32_t parent = f.node;
        if (key && is_marker_class(key)) return false;
        t->plain_keys = t->plain_keys && kind_of(key) <= k_plain;
        bool dict = PyDict_Check(value), list = PyList_Check(value);
        if ((dict && !PyDict_CheckExact(value)) || (list && !PyList_CheckExact(value))) return false;
        if (!(dict ? PyDict_GET_SIZE(value) : list ? PyList_GET_SIZE(value) : 0)) {
            Kind kind = kind_of(value);
            if (kind == k_other && is_marker_class(value)) return false;
            t->plain_leaves = t->plain_leaves && kind != k_other;
            // Lists and dicts are leaves only when empty; tuples and sets are leaves whatever they hold.
            if (kind == k_inert && (PyTuple_CheckExact(value) || PyAnySet_CheckExact(value)) && PyObject_Size(value))
                t->empty_containers = false;
            t->leaves.push_back({Py_XNewRef(key), Py_NewRef(value), parent, index, uint32_t(kind)});
            continue;
        }
        if (stack.size() >= limit)
            pyglue::throw_error(PyExc_RecursionError, "maximum recursion depth exceeded while flattening a nested dictionary");
        t->nodes.push_back({Py_XNewRef(key), parent, index});
        stack.push_back({value, 0, uint32_t(t->nodes.size() - 1)});
    }
    return true;
}

// Entry(path, value): the entry class is a named tuple, so its object is made as the tuple's own
// constructor makes one of a derived class.  New reference.
PyObject* new_entry(PyObject* path, PyObject* value) {
    auto* tp = reinterpret_cast<PyTypeObject*>(state.entry_type);
    bool plain_tuple = PyType_IsSubtype(tp, &PyTuple_Type) && tp->tp_basicsize == PyTuple_Type.tp_basicsize &&
                       tp->tp_itemsize == PyTuple_Type.tp_itemsize;
    if (!plain_tuple) return pyglue::check(PyObject_CallFunctionObjArgs(state.entry_type, path, value, nullptr));
    PyObject* entry = pyglue::check(tp->tp_alloc(tp, 2));
    PyTuple_SET_ITEM(entry, 0, Py_NewRef(path));
    PyTuple_SET_ITEM(entry, 1, Py_NewRef(value));
    return entry;
}

// Keeps `made` in `slot` unless code run while it was made filled the slot already.  Borrowed result.
PyObject* keep(PyObject*& slot, PyObject* made) {
    if (slot) Py_DECREF(made);
    else slot = made;
    return slot;
}

nb::object new_lazy_list(nb::handle record) {
    auto* tp = reinterpret_cast<PyTypeObject*>(state.lazy_type);
    nb::object no_args = steal_checked(PyTuple_New(0));
    nb::object list = steal_checked(tp->tp_new(tp, no_args.ptr(), nullptr));
    setattr(list, PYGLUE_ID("_leaves"), record);
    return list;
}

// ---- the entry list filled at its first use ----------------------------------------------------------

// Every operation of the list: it fills the list and becomes a plain ListDict, then the operation runs
// as ListDict's own (entry lists among the arguments are filled first too, since list operations read
// another list's items directly).
nb::object lazy_delegate(Args a) {
    enum { p_self, p_args, p_kwargs };
    nb::handle self = a[p_self];
    fill(self);
    for (nb::handle arg : nb::borrow<nb::tuple>(a[p_args])) fill(arg);
    nb::object method = getattr(self, a.data);
    return steal_checked(PyObject_Call(method.ptr(), a.raw(p_args), a.raw(p_kwargs)));
}

// other + self, which a list has no reflected form of.
nb::object lazy_radd(Args a) {
    enum { p_self, p_other };
    fill(a[p_self]);
    fill(a[p_other]);
    return steal_checked(PyNumber_Add(a.raw(p_other), a.raw(p_self)));
}

constexpr const char* list_operations[] = {
    "__init__", "__repr__", "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__iter__", "__len__",
    "__getitem__", "__setitem__", "__delitem__", "__add__", "__mul__", "__rmul__", "__contains__", "__iadd__",
    "__imul__", "__reversed__", "__sizeof__", "__reduce__", "__reduce_ex__", "clear", "copy", "append", "insert",
    "extend", "pop", "remove", "index", "count", "reverse", "sort", "reconstruct"};

}  // namespace

nb::object lazy_entry_list(nb::handle var) {
    nb::object tree = new_tree();
    if (!flatten_into(reinterpret_cast<Tree*>(tree.ptr()), var.ptr())) return nb::object();
    return new_lazy_list(new_record(tree, PyMemVector<uint32_t>(), true));
}

nb::object lazy_entry_list(Tree* tree, PyMemVector<uint32_t>&& ids) {
    return new_lazy_list(new_record(nb::handle(reinterpret_cast<PyObject*>(tree)), std::move(ids), false));
}

bool unfilled(nb::handle paths, Selection* out) {
    return leaves_of(paths, out) && PyList_GET_SIZE(paths.ptr()) == 0;
}

void fill(nb::handle paths) {
    auto* lazy = reinterpret_cast<PyTypeObject*>(state.lazy_type);
    if (Py_TYPE(paths.ptr()) != lazy) return;
    Selection sel;
    if (leaves_of(paths, &sel)) {
        // The entries are made first, so that a failure leaves the list as it was; they go before what
        // was put into the list past its methods.
        nb::object entries = steal_checked(PyList_New(Py_ssize_t(sel.count)));
        for (size_t i = 0; i < sel.count; ++i)
            PyList_SET_ITEM(entries.ptr(), Py_ssize_t(i), Py_NewRef(entry_of(sel.tree, sel.at(i))));
        Selection again;
        if (leaves_of(paths, &again) && again.owner.is(sel.owner)) {  // not filled meanwhile
            if (PyList_SetSlice(paths.ptr(), 0, 0, entries.ptr()) < 0) pyglue::throw_pending();
            if (PyObject_DelAttr(paths.ptr(), PYGLUE_ID("_leaves")) < 0) pyglue::throw_pending();
        }
    }
    if (Py_TYPE(paths.ptr()) == lazy) setattr(paths, PYGLUE_ID("__class__"), nb::handle(state.listdict));
}

PyObject* entry_of(Tree* t, uint32_t leaf) {
    if (t->made.empty()) t->made.assign(t->leaves.size(), nullptr);
    if (t->made[leaf]) return t->made[leaf];
    const Leaf& l = t->leaves[leaf];
    Py_ssize_t depth = 0;
    for (uint32_t x = l.parent; x != 0; x = t->nodes[x].parent) ++depth;
    nb::object path = steal_checked(PyTuple_New(depth + 1));
    PyTuple_SET_ITEM(path.ptr(), depth, l.key ? Py_NewRef(l.key) : new_marker(l.index));
    Py_ssize_t i = depth;
    for (uint32_t x = l.parent; x != 0; x = t->nodes[x].parent) {
        PyObject* key = t->nodes[x].key ? t->nodes[x].key : marker_of(t, x);
        PyTuple_SET_ITEM(path.ptr(), --i, Py_NewRef(key));
    }
    return keep(t->made[leaf], new_entry(path.ptr(), l.value));
}

PyObject* new_marker(uint32_t index) {
    nb::object number = steal_checked(PyLong_FromUnsignedLong(index));
    return pyglue::check(PyObject_CallOneArg(state.marker_type, number.ptr()));
}

void note_marker_texts() {
    for (uint32_t index : {0u, 12u}) {
        nb::object text = str_of(nb::object(steal_checked(new_marker(index))).ptr());
        std::string written = "IndexMarker(" + std::to_string(index) + ")";
        if (PyUnicode_CompareWithASCIIString(text.ptr(), written.c_str()) != 0) return;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(state.marker_type);
    state.marker_init = Py_XNewRef(_PyType_Lookup(type, PYGLUE_ID("__init__")));
    state.marker_repr = Py_XNewRef(_PyType_Lookup(type, PYGLUE_ID("__repr__")));
}

PyObject* marker_of(Tree* t, uint32_t node) {
    if (t->marks.empty()) t->marks.assign(t->nodes.size(), nullptr);
    if (t->marks[node]) return t->marks[node];
    return keep(t->marks[node], new_marker(t->nodes[node].index));
}

void define_lazy_entry_list(pyglue::Module& mod) {
    nb::object type = steal_checked(PyType_FromSpec(&tree_spec));
    state.tree_type = reinterpret_cast<PyTypeObject*>(type.release().ptr());
    nb::object record = steal_checked(PyType_FromSpec(&record_spec));
    state.record_type = reinterpret_cast<PyTypeObject*>(record.release().ptr());

    pyglue::ClassBuilder lazy(mod, "_LazyListDict", nb::handle(state.listdict),
                              "A ListDict that holds the leaves of a flattened tree and is filled with their entries "
                              "at its first use.");
    for (const char* name : list_operations) {
        nb::object qualname = nb::str("_LazyListDict.{}").format(name);
        nb::object fn = pyglue::make_function({name, "(self, /, *args, **kwargs)", pyglue::adapt<lazy_delegate>},
                                              mod.name(), qualname, mod.globals(), lazy.namespace_(), nb::str(name));
        lazy.attr(name, fn);
    }
    lazy.def({"__radd__", "(self, other, /)", pyglue::adapt<lazy_radd>});
    state.lazy_type = lazy.finish().release().ptr();
}

}  // namespace siftmod

// The items of a diff: signed items (added, removed, unchanged) and the modified groups that gather
// items under one shared path, with their text forms.
#include "diff.hpp"

namespace diffmod {
namespace {

// The item classes and their constructors, for making items directly.
PyObject* signed_classes[3] = {};
PyObject* signed_inits[3] = {};
PyObject* base_cls = nullptr;
PyObject* base_init_fn = nullptr;
PyObject* modified_init_fn = nullptr;
constexpr const char* signs[3] = {" ", "+", "-"};

int set(PyObject* obj, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(obj, name, value);
}

// `exclude` when it is true, else a new empty list.
int set_exclude(PyObject* self, PyObject* exclude) {
    int truth = PyObject_IsTrue(exclude);
    if (truth < 0) return -1;
    if (truth) return set(self, PYGLUE_ID("exclude"), exclude);
    nb::object fresh = own(PyList_New(0));
    return fresh ? set(self, PYGLUE_ID("exclude"), fresh.ptr()) : -1;
}

// The lines of a text, split at every line boundary.
PyObject* lines_of(PyObject* text) {
    if (PyUnicode_Check(text)) return PyUnicode_Splitlines(text, 0);
    nb::object lines = own(PyObject_CallMethodNoArgs(text, PYGLUE_ID("splitlines")));
    return lines ? PySequence_List(lines.ptr()) : nullptr;
}

// expand(value, indent, sign, colon) through the module's current `expand`.
PyObject* expand_value(PyObject* value, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    nb::object fn = own(global(PYGLUE_ID("expand")));
    if (!fn) return nullptr;
    if (fn.ptr() == state.expand_fn) return expand_impl(value, indent, sign, colon);
    nb::object depth = own(PyLong_FromSsize_t(indent));
    if (!depth) return nullptr;
    PyObject* args[] = {value, depth.ptr(), sign, colon};
    return PyObject_Vectorcall(fn.ptr(), args, 4, nullptr);
}

// ---- signed items ---------------------------------------------------------------------------------

int init_base(PyObject* self, PyObject* value, PyObject* path, PyObject* item, PyObject* config,
              PyObject* exclude) {
    if (set(self, PYGLUE_ID("value"), value) < 0 || set(self, PYGLUE_ID("path"), path) < 0 ||
        set(self, PYGLUE_ID("item"), item) < 0 || set(self, PYGLUE_ID("config"), config) < 0)
        return -1;
    return set_exclude(self, exclude);
}

PyObject* base_init(Args a) noexcept {
    if (init_base(a.raw(0), a.raw(1), a.raw(2), a.raw(3), a.raw(4), a.raw(5)) < 0) return nullptr;
    Py_RETURN_NONE;
}

int set_sign(PyObject* self, int kind) {
    nb::object sign = own(PyUnicode_FromString(signs[kind]));
    return sign ? set(self, PYGLUE_ID("sign"), sign.ptr()) : -1;
}

// Sets the sign, then runs the next constructor (BaseItem's) with the same arguments.
template <int kind>
nb::object signed_init(Args a) {
    if (set_sign(a.raw(0), kind) < 0) pyglue::throw_pending();
    nb::object args = nb::make_tuple(a[1], a[2], a[3], a[4], a[5]);
    return pyglue::call_super(a, a[0], "__init__", args, nb::dict());
}

// The text of a signed item: with its sign and colons, or (for diff_string) with neither.
PyObject* render_signed(PyObject* self, bool with_sign) {
    nb::object sign, config;
    nb::object colon = own(PyUnicode_FromString(""));
    if (!colon) return nullptr;
    nb::object colon_flag = nb::borrow(Py_False);
    if (with_sign) {
        sign = own(PyObject_GetAttr(self, PYGLUE_ID("sign")));
        config = own(sign ? PyObject_GetAttr(self, PYGLUE_ID("config")) : nullptr);
        int is_config = config ? PyObject_IsTrue(config.ptr()) : -1;
        if (is_config < 0) return nullptr;
        if (!is_config) {
            colon = own(PyUnicode_FromString(":"));
            colon_flag = nb::borrow(Py_True);
        }
    } else {
        sign = colon;
    }
    nb::object path = own(PyObject_GetAttr(self, PYGLUE_ID("path")));
    if (!path) return nullptr;
    nb::object lines = own(PyList_New(0));
    int empty = lines ? is_empty_text(path.ptr()) : -1;
    if (empty < 0) return nullptr;
    Py_ssize_t depth = 0;
    if (!empty) {
        nb::object path_lines = own(lines_of(path.ptr()));
        if (!path_lines) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path_lines.ptr()); ++i, ++depth) {
            nb::object space = own(blanks(depth));
            nb::object line =
                own(space ? PyUnicode_FromFormat("%S%U%S%U", sign.ptr(), space.ptr(),
                                                 PyList_GET_ITEM(path_lines.ptr(), i), colon.ptr())
                          : nullptr);
            if (!line || PyList_Append(lines.ptr(), line.ptr()) < 0) return nullptr;
        }
    }
    nb::object value = own(PyObject_GetAttr(self, PYGLUE_ID("value")));
    nb::object text =
        own(value ? expand_value(value.ptr(), depth + 1, sign.ptr(), colon_flag.ptr()) : nullptr);
    nb::object item = own(text ? PyObject_GetAttr(self, PYGLUE_ID("item")) : nullptr);
    nb::object space = own(item ? blanks(depth) : nullptr);
    if (!space) return nullptr;
    nb::object line = own(
        PyUnicode_FromFormat("%S%U%S%U %S", sign.ptr(), space.ptr(), item.ptr(), colon.ptr(), text.ptr()));
    if (!line || PyList_Append(lines.ptr(), line.ptr()) < 0) return nullptr;
    return join("\n", lines.ptr());
}

PyObject* base_str(Args a) noexcept {
    return render_signed(a.raw(0), true);
}
PyObject* base_diff_string(Args a) noexcept {
    return render_signed(a.raw(0), false);
}

// ---- modified groups ------------------------------------------------------------------------------

// The path the children share: the first child's when all are equal to it, else that path without
// its last line.
PyObject* shared_path(PyObject* items) {
    Py_ssize_t n = PySequence_Size(items);
    if (n < 0) return nullptr;
    if (n == 0) return PyUnicode_FromString("");
    nb::object first_child = own(PySequence_GetItem(items, 0));
    nb::object first = own(first_child ? PyObject_GetAttr(first_child.ptr(), PYGLUE_ID("path")) : nullptr);
    if (!first) return nullptr;
    bool all_equal = true;
    for (Py_ssize_t i = 1; i < n && all_equal; ++i) {
        nb::object child = own(PySequence_GetItem(items, i));
        nb::object path = own(child ? PyObject_GetAttr(child.ptr(), PYGLUE_ID("path")) : nullptr);
        if (!path) return nullptr;
        int equal = PyObject_RichCompareBool(path.ptr(), first.ptr(), Py_EQ);
        if (equal < 0) return nullptr;
        all_equal = equal;
    }
    if (all_equal) return first.release().ptr();
    if (PyUnicode_Check(first.ptr())) {
        Py_ssize_t cut = PyUnicode_FindChar(first.ptr(), '\n', 0, PyUnicode_GET_LENGTH(first.ptr()), -1);
        if (cut == -2) return nullptr;
        return cut < 0 ? first.release().ptr() : PyUnicode_Substring(first.ptr(), 0, cut);
    }
    nb::object parts = own(PyObject_CallMethod(first.ptr(), "rpartition", "s", "\n"));
    if (!parts) return nullptr;
    nb::object separator = own(PySequence_GetItem(parts.ptr(), 1));
    int found = separator ? PyObject_IsTrue(separator.ptr()) : -1;
    if (found < 0) return nullptr;
    return found ? PySequence_GetItem(parts.ptr(), 0) : first.release().ptr();
}

int init_modified(PyObject* self, PyObject* items, PyObject* exclude, PyObject* config,
                  PyObject* keep_order) {
    if (set(self, PYGLUE_ID("items"), items) < 0 || set(self, PYGLUE_ID("config"), config) < 0 ||
        set(self, PYGLUE_ID("keep_order"), keep_order) < 0)
        return -1;
    nb::object path = own(shared_path(items));
    nb::object empty = own(path ? PyUnicode_FromString("") : nullptr);
    if (!empty || set(self, PYGLUE_ID("path"), path.ptr()) < 0 ||
        set(self, PYGLUE_ID("item"), empty.ptr()) < 0)
        return -1;
    return set_exclude(self, exclude);
}

PyObject* modified_init(Args a) noexcept {
    if (init_modified(a.raw(0), a.raw(1), a.raw(2), a.raw(3), a.raw(4)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The children in print order: as stored, or stably sorted by the text of their `item`.
PyObject* ordered_children(PyObject* self) {
    nb::object items = own(PyObject_GetAttr(self, PYGLUE_ID("items")));
    nb::object children = own(items ? PySequence_List(items.ptr()) : nullptr);
    nb::object keep = own(children ? PyObject_GetAttr(self, PYGLUE_ID("keep_order")) : nullptr);
    int keep_order = keep ? PyObject_IsTrue(keep.ptr()) : -1;
    if (keep_order < 0) return nullptr;
    if (keep_order) return children.release().ptr();
    // (text of item, position, child): the position keeps equal texts in their stored order and keeps
    // the sort from ever comparing children.
    Py_ssize_t n = PyList_GET_SIZE(children.ptr());
    nb::object keyed = own(PyList_New(n));
    if (!keyed) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* child = PyList_GET_ITEM(children.ptr(), i);
        nb::object item = own(PyObject_GetAttr(child, PYGLUE_ID("item")));
        nb::object text = own(item ? PyObject_Str(item.ptr()) : nullptr);
        nb::object position = own(text ? PyLong_FromSsize_t(i) : nullptr);
        PyObject* entry = position ? PyTuple_Pack(3, text.ptr(), position.ptr(), child) : nullptr;
        if (!entry) return nullptr;
        PyList_SET_ITEM(keyed.ptr(), i, entry);
    }
    if (PyList_Sort(keyed.ptr()) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* child = PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.ptr(), i), 2);
        Py_INCREF(child);
        PyList_SetItem(children.ptr(), i, child);
    }
    return children.release().ptr();
}

PyObject* modified_str(Args a) noexcept {
    pyglue::RecursionGuard guard(" while printing a diff");
    if (!guard) return nullptr;
    PyObject* self = a.raw(0);
    nb::object path = own(PyObject_GetAttr(self, PYGLUE_ID("path")));
    nb::object config = own(path ? PyObject_GetAttr(self, PYGLUE_ID("config")) : nullptr);
    int is_config = config ? PyObject_IsTrue(config.ptr()) : -1;
    int empty = is_config < 0 ? -1 : is_empty_text(path.ptr());
    nb::object entries = own(empty < 0 ? nullptr : PyList_New(0));
    if (!entries) return nullptr;
    Py_ssize_t drop = 0;
    if (!empty) {
        nb::object path_lines = own(lines_of(path.ptr()));
        if (!path_lines) return nullptr;
        drop = PyList_GET_SIZE(path_lines.ptr());
        for (Py_ssize_t depth = 0; depth < drop; ++depth) {
            nb::object space = own(blanks(depth));
            nb::object line = own(space ? PyUnicode_FromFormat(" %U%S%s", space.ptr(),
                                                               PyList_GET_ITEM(path_lines.ptr(), depth),
                                                               is_config ? "" : ":")
                                        : nullptr);
            if (!line || PyList_Append(entries.ptr(), line.ptr()) < 0) return nullptr;
        }
    }
    nb::object children = own(ordered_children(self));
    if (!children) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
        nb::object text = own(PyObject_Str(PyList_GET_ITEM(children.ptr(), i)));
        nb::object lines = own(text ? lines_of(text.ptr()) : nullptr);
        nb::object rest = own(lines ? PyList_GetSlice(lines.ptr(), drop, PY_SSIZE_T_MAX) : nullptr);
        nb::object entry = own(rest ? join("\n", rest.ptr()) : nullptr);
        if (!entry || PyList_Append(entries.ptr(), entry.ptr()) < 0) return nullptr;
    }
    return join("\n", entries.ptr());
}

// A new instance of one of the module's item classes, before its constructor runs.
PyObject* allocate(PyObject* cls) {
    nb::object no_args = own(PyTuple_New(0));
    return no_args ? PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), no_args.ptr(), nullptr)
                   : nullptr;
}

bool constructed_as_declared(PyObject* cls, PyObject* init) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    return tp->tp_new == PyBaseObject_Type.tp_new && _PyType_Lookup(tp, PYGLUE_ID("__init__")) == init;
}

}  // namespace

bool own_item_class(PyObject* cls, int kind) {
    if (kind == item_modified)
        return cls == state.modified_cls && constructed_as_declared(cls, modified_init_fn);
    return cls == signed_classes[kind] && constructed_as_declared(cls, signed_inits[kind]) &&
           constructed_as_declared(base_cls, base_init_fn);
}

PyObject* make_signed(int kind, PyObject* item, PyObject* path, PyObject* value, PyObject* config,
                      PyObject* exclude) {
    nb::object self = own(allocate(signed_classes[kind]));
    if (!self || set_sign(self.ptr(), kind) < 0 ||
        init_base(self.ptr(), value, path, item, config, exclude) < 0)
        return nullptr;
    return self.release().ptr();
}

PyObject* make_modified(PyObject* items, PyObject* exclude, PyObject* config, PyObject* keep_order) {
    nb::object self = own(allocate(state.modified_cls));
    if (!self || init_modified(self.ptr(), items, exclude, config, keep_order) < 0) return nullptr;
    return self.release().ptr();
}

void define_items(pyglue::Module& mod) {
    pyglue::ClassBuilder base(mod, "BaseItem");
    base.def({"__init__", "(self, value, path, item, config, exclude=None)", base_init})
        .def({"__str__", "(self)", base_str})
        .def({"diff_string", "(self)", base_diff_string});
    base_init_fn = base.function("__init__").release().ptr();
    base_cls = base.finish().release().ptr();

    nb::object bases = nb::make_tuple(nb::handle(base_cls));
    const char* names[3] = {"UnchangedItem", "AddedItem", "RemovedItem"};
    pyglue::Impl inits[3] = {pyglue::adapt<signed_init<0>>, pyglue::adapt<signed_init<1>>,
                             pyglue::adapt<signed_init<2>>};
    for (int kind = 0; kind < 3; ++kind) {
        pyglue::ClassBuilder cls(mod, names[kind], bases);
        cls.def({"__init__", "(self, value, path, item, config, exclude=None)", inits[kind]});
        signed_inits[kind] = cls.function("__init__").release().ptr();
        signed_classes[kind] = cls.finish().release().ptr();
    }

    pyglue::ClassBuilder modified(mod, "ModifiedItem");
    modified.def({"__init__", "(self, items, exclude=None, config=False, keep_order=False)", modified_init})
        .def({"__str__", "(self)", modified_str});
    modified_init_fn = modified.function("__init__").release().ptr();
    state.modified_cls = modified.finish().release().ptr();
}

}  // namespace diffmod

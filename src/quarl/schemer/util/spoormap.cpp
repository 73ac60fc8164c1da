// quarl.schemer.util.spoormap: SpoorMap, a dict whose reads record the key paths of the leaves read,
// into the process-wide usage record SpoorMap.tracer (dictionary name -> set of key-path tuples).
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;

// The class, made once when the module is imported.
PyTypeObject* spoormap_type = nullptr;

bool is_spoormap(PyObject* obj) {
    return PyObject_TypeCheck(obj, spoormap_type);
}

// Records key paths for one level.  The usage set and the level's key_map are looked up at the
// first record (SpoorMap.tracer[self.dictname], then self.key_map), so a level that records nothing
// touches neither.
class Recorder {
  public:
    explicit Recorder(PyObject* self) : self_(self) {}

    // Record the path of `key`: 0 on success, -1 with an error set.  A key without a path (an entry
    // added after the conversion) is not part of the traced output and records nothing.
    int record(PyObject* key) {
        if (!usage_ && prepare() < 0) return -1;
        PyObject* path;
        if (PyDict_CheckExact(key_map_.ptr())) {
            path = Py_XNewRef(PyDict_GetItemWithError(key_map_.ptr(), key));
            if (!path) return PyErr_Occurred() ? -1 : 0;
        } else {
            path = PyObject_GetItem(key_map_.ptr(), key);
            if (!path) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
                PyErr_Clear();
                return 0;
            }
        }
        int rc;
        if (PySet_CheckExact(usage_.ptr())) {
            rc = PySet_Add(usage_.ptr(), path);
        } else {
            PyObject* added = PyObject_CallMethodOneArg(usage_.ptr(), PYGLUE_ID("add"), path);
            rc = pyglue::drop_result(added) ? 0 : -1;
        }
        Py_DECREF(path);
        return rc;
    }

  private:
    int prepare() {
        nb::object tracer =
            nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(spoormap_type), PYGLUE_ID("tracer")));
        if (!tracer) return -1;
        nb::object dictname = nb::steal(PyObject_GetAttr(self_, PYGLUE_ID("dictname")));
        if (!dictname) return -1;
        nb::object usage = nb::steal(PyObject_GetItem(tracer.ptr(), dictname.ptr()));
        if (!usage) return -1;
        key_map_ = nb::steal(PyObject_GetAttr(self_, PYGLUE_ID("key_map")));
        if (!key_map_) return -1;
        usage_ = std::move(usage);
        return 0;
    }

    PyObject* self_;
    nb::object usage_, key_map_;
};

// The state every map starts with: no key paths and no dictionary name.  Returns the new key_map
// (borrowed from the instance dict), or null with an error set.
PyObject* init_state(PyObject* self) {
    nb::object state = nb::steal(PyObject_GenericGetDict(self, nullptr));
    nb::object key_map = nb::steal(PyDict_New());
    if (!state || !key_map) return nullptr;
    if (PyDict_SetItem(state.ptr(), PYGLUE_ID("key_map"), key_map.ptr()) < 0 ||
        PyDict_SetItem(state.ptr(), PYGLUE_ID("dictname"), Py_None) < 0)
        return nullptr;
    return key_map.ptr();
}

// A new empty map, as SpoorMap() makes it; `key_map` receives its key_map (borrowed).
nb::object new_map(PyObject*& key_map) {
    nb::object empty = pyglue::steal_checked(PyTuple_New(0));
    nb::object map = pyglue::steal_checked(spoormap_type->tp_new(spoormap_type, empty.ptr(), nullptr));
    key_map = init_state(map.ptr());
    if (!key_map) pyglue::throw_pending();
    return map;
}

// dict.<method>(self): the base class's view or copy, bypassing overrides.
PyObject* call_base(PyObject* name, PyObject* self) {
    return PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), name, self);
}

// ---- reading ----------------------------------------------------------------------------------

PyObject* subscript(PyObject* self, PyObject* key) {
    PyObject* value = PyDict_Type.tp_as_mapping->mp_subscript(self, key);
    if (!value || is_spoormap(value)) return value;
    if (Recorder(self).record(key) < 0) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

PyObject* sm_getitem(Args a) noexcept {
    enum { p_self, p_item };
    return subscript(a.raw(p_self), a.raw(p_item));
}

PyObject* sm_get(Args a) noexcept {
    enum { p_self, p_item, p_default };
    PyObject* self = a.raw(p_self);
    PyObject* value = Py_XNewRef(PyDict_GetItemWithError(self, a.raw(p_item)));
    if (!value) return PyErr_Occurred() ? nullptr : Py_NewRef(a.raw(p_default));
    if (!is_spoormap(value) && Recorder(self).record(a.raw(p_item)) < 0) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

PyObject* sm_keys(Args a) noexcept {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    nb::object listed = nb::steal(PyDict_Keys(self));
    if (!listed) return nullptr;
    // Held, not in the list: a key's hash may empty any list holding it and take it out of the map.
    pyglue::Held keys = pyglue::held_items(listed);
    Recorder recorder(self);
    for (const nb::object& key : keys)
        if (recorder.record(key.ptr()) < 0) return nullptr;
    return call_base(PYGLUE_ID("keys"), self);
}

// values() and items() record as keys() does, through the object's own keys().
PyObject* record_then_base(PyObject* self, PyObject* name) {
    PyObject* keys = PyObject_CallMethodNoArgs(self, PYGLUE_ID("keys"));
    if (!keys) return nullptr;
    Py_DECREF(keys);
    return call_base(name, self);
}

PyObject* sm_values(Args a) noexcept {
    enum { p_self };
    return record_then_base(a.raw(p_self), PYGLUE_ID("values"));
}

PyObject* sm_items(Args a) noexcept {
    enum { p_self };
    return record_then_base(a.raw(p_self), PYGLUE_ID("items"));
}

PyObject* sm_pop(Args a) noexcept {
    enum { p_self, p_item, p_default };
    PyObject *self = a.raw(p_self), *key = a.raw(p_item), *fallback = a.raw(p_default);
    Py_ssize_t n = PyTuple_GET_SIZE(fallback);
    if (n > 1) {
        PyErr_Format(PyExc_TypeError, "pop expected at most 2 arguments, got %zd", n + 1);
        return nullptr;
    }
    if (Recorder(self).record(key) < 0) return nullptr;
    PyObject* dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    return n ? PyObject_CallMethodObjArgs(dict_type, PYGLUE_ID("pop"), self, key,
                                          PyTuple_GET_ITEM(fallback, 0), nullptr)
             : PyObject_CallMethodObjArgs(dict_type, PYGLUE_ID("pop"), self, key, nullptr);
}

// ---- building ---------------------------------------------------------------------------------

// Keys of these types are their own deep copies, so a path made of them needs no copy.deepcopy.
bool is_atomic(PyObject* obj) {
    return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
           PyFloat_CheckExact(obj) || PyBytes_CheckExact(obj) || PyComplex_CheckExact(obj);
}

nb::object convert(PyObject* d, PyObject* name, PyObject* parent);

// Convert one entry into `result`: its path goes into `key_map`, a nested dict is converted.
void convert_entry(PyObject* result, PyObject* key_map, PyObject* key, PyObject* value, PyObject* name,
                   PyObject* parent, bool parent_atomic) {
    // The key's path: a deep copy of the parent path with the key appended (a plain copy when every
    // parent key is its own deep copy).
    nb::object copied;
    if (!parent_atomic) {
        nb::object copy = pyglue::steal_checked(PyImport_ImportModule("copy"));
        copied = pyglue::steal_checked(PyObject_CallMethodOneArg(copy.ptr(), PYGLUE_ID("deepcopy"), parent));
        if (!PyTuple_Check(copied.ptr())) copied = pyglue::steal_checked(PySequence_Tuple(copied.ptr()));
    }
    PyObject* prefix = copied ? copied.ptr() : parent;
    Py_ssize_t n = PyTuple_GET_SIZE(prefix);
    nb::object path = pyglue::steal_checked(PyTuple_New(n + 1));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(path.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(prefix, i)));
    PyTuple_SET_ITEM(path.ptr(), n, Py_NewRef(key));

    if (PyDict_SetItem(key_map, key, path.ptr()) < 0) pyglue::throw_pending();
    if (PyDict_Check(value)) {
        nb::object nested = convert(value, name, path.ptr());
        if (PyDict_SetItem(result, key, nested.ptr()) < 0) pyglue::throw_pending();
    } else if (PyDict_SetItem(result, key, value) < 0) {
        pyglue::throw_pending();
    }
}

// A new SpoorMap structure for `d` under `name`; `parent` is the tuple of keys leading to `d`.
nb::object convert(PyObject* d, PyObject* name, PyObject* parent) {
    pyglue::RecursionGuard guard(" while converting a dictionary to a SpoorMap");
    guard.check();
    PyObject* key_map;
    nb::object result = new_map(key_map);
    bool parent_atomic = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parent); ++i)
        parent_atomic = parent_atomic && is_atomic(PyTuple_GET_ITEM(parent, i));

    if (PyDict_CheckExact(d) || is_spoormap(d)) {
        // The base class's entries: converting a traced map records nothing.
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value)) {
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            convert_entry(result.ptr(), key_map, key, value, name, parent, parent_atomic);
            if (PyDict_GET_SIZE(d) != size)
                pyglue::throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    } else {
        nb::object items = pyglue::steal_checked(PyObject_CallMethodNoArgs(d, PYGLUE_ID("items")));
        nb::object iterator = pyglue::steal_checked(PyObject_GetIter(items.ptr()));
        while (PyObject* item = PyIter_Next(iterator.ptr())) {
            nb::object pair = nb::steal(item);
            nb::object k = pyglue::steal_checked(PySequence_GetItem(item, 0));
            nb::object v = pyglue::steal_checked(PySequence_GetItem(item, 1));
            convert_entry(result.ptr(), key_map, k.ptr(), v.ptr(), name, parent, parent_atomic);
        }
        if (PyErr_Occurred()) pyglue::throw_pending();
    }
    if (PyObject_SetAttr(result.ptr(), PYGLUE_ID("dictname"), name) < 0) pyglue::throw_pending();
    return result;
}

nb::object sm_convert(Args a) {
    enum { p_d, p_name, p_parent_key };
    nb::object parent = a[p_parent_key].is_none() ? pyglue::steal_checked(PyTuple_New(0))
                                       : pyglue::steal_checked(PySequence_Tuple(a.raw(p_parent_key)));
    return convert(a.raw(p_d), a.raw(p_name), parent.ptr());
}

nb::object sm_copy(Args a) {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    nb::object shallow = pyglue::steal_checked(PyDict_Copy(self));
    nb::object dictname = pyglue::steal_checked(PyObject_GetAttr(self, PYGLUE_ID("dictname")));
    nb::object parent = pyglue::steal_checked(PyTuple_New(0));
    return convert(shallow.ptr(), dictname.ptr(), parent.ptr());
}

nb::object sm_init(Args a) {
    enum { p_self, p_args, p_kwargs };
    if (!init_state(a.raw(p_self))) pyglue::throw_pending();
    nb::object super = nb::module_::import_("builtins").attr("super");
    nb::handle spoormap = reinterpret_cast<PyObject*>(spoormap_type);
    nb::object init = super(spoormap, a[p_self]).attr("__init__");
    return pyglue::steal_checked(PyObject_Call(init.ptr(), a.raw(p_args), a.raw(p_kwargs)));
}

// Pickling and copying rebuild the entries without reading them through the recording methods,
// so saving or deep-copying a traced output does not mark every key as used.
nb::object sm_reduce(Args a) {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    nb::object state = pyglue::steal_checked(PyObject_GenericGetDict(self, nullptr));
    nb::object items = pyglue::steal_checked(call_base(PYGLUE_ID("items"), self));
    nb::object iterator = pyglue::steal_checked(PyObject_GetIter(items.ptr()));
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self))), nb::tuple(), state,
                          nb::none(), iterator);
}

}  // namespace

PYGLUE_MODULE(spoormap, m) {
    pyglue::Module mod(m);
    mod.attr("copy", nb::module_::import_("copy"));

    pyglue::ClassBuilder cls(mod, "SpoorMap", nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)),
                             "A dictionary that records, in the class attribute ``tracer``, the key path of "
                             "every leaf value read from it.");
    cls.attr("tracer", nb::dict())
        .def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<sm_init>})
        .def({"__getitem__", "(self, item)", sm_getitem})
        .def({"get", "(self, item, default=None)", sm_get})
        .def({"keys", "(self)", sm_keys})
        .def({"values", "(self)", sm_values})
        .def({"items", "(self)", sm_items})
        .def({"copy", "(self)", pyglue::adapt<sm_copy>})
        .def({"pop", "(self, item, *default)", sm_pop})
        .def_static({"convert", "(d, name, parent_key=None)", pyglue::adapt<sm_convert>})
        .def({"__reduce__", "(self)", pyglue::adapt<sm_reduce>});
    nb::object type = cls.finish();
    spoormap_type = reinterpret_cast<PyTypeObject*>(type.inc_ref().ptr());
    pyglue::set_subscript(type, subscript);
}

// Lazy iterators: an iterator object around a C++ step function, which runs only on next().
#include "pyglue/pyglue.hpp"

namespace pyglue {
namespace {

struct IteratorObject {
    PyObject_HEAD
    Step* step;  // null once exhausted
    PyObject* name;
    PyObject* qualname;
    bool running;  // a step is under way: a re-entrant next() is refused, as for a generator
};

PyTypeObject* iterator_type = nullptr;

void iterator_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    delete it->step;
    Py_XDECREF(it->name);
    Py_XDECREF(it->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    if (!it->step) return nullptr;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyObject* item;
    it->running = true;
    try {
        item = (*it->step)();
    } catch (...) {
        translate_current_exception();
        item = nullptr;
    }
    it->running = false;
    if (!item) {
        // Exhausted or failed: either way the iterator is finished, as a generator is.
        delete it->step;
        it->step = nullptr;
    }
    return item;
}

PyObject* iterator_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%U object at %p>", reinterpret_cast<IteratorObject*>(self)->name, self);
}

PyObject* iterator_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<IteratorObject*>(self)->name); }
PyObject* iterator_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<IteratorObject*>(self)->qualname);
}

PyGetSetDef iterator_getset[] = {
    {"__name__", iterator_name, nullptr, nullptr, nullptr},
    {"__qualname__", iterator_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_repr, reinterpret_cast<void*>(iterator_repr)},
    {Py_tp_getset, reinterpret_cast<void*>(iterator_getset)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"quarl.lazy_iterator", sizeof(IteratorObject), 0, Py_TPFLAGS_DEFAULT, iterator_slots};

}  // namespace

nb::object make_iterator(Step step, const char* name, const char* qualname) {
    if (!iterator_type) {
        iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
        if (!iterator_type) throw_pending();
    }
    auto* it = PyObject_New(IteratorObject, iterator_type);
    if (!it) throw_pending();
    it->step = nullptr;
    it->running = false;
    it->name = PyUnicode_FromString(name);
    it->qualname = PyUnicode_FromString(qualname ? qualname : name);
    nb::object holder = nb::steal(reinterpret_cast<PyObject*>(it));
    if (!it->name || !it->qualname) throw_pending();
    it->step = new Step(std::move(step));
    return holder;
}

}  // namespace pyglue

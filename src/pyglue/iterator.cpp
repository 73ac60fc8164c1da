// Lazy iterators: an iterator object around a C++ step, which runs only on next().  The iterator owns
// the step's state and takes part in garbage collection through it.
#include "pyglue/pyglue.hpp"

namespace pyglue {
namespace {

struct IteratorObject {
    PyObject_HEAD
    IteratorState* state;  // owned; null once exhausted or cleared
    PyObject* name;
    PyObject* qualname;
    bool running;  // a step is under way: a re-entrant next() is refused, as for a generator
};

PyTypeObject* iterator_type = nullptr;

IteratorObject* as_iterator(PyObject* self) { return reinterpret_cast<IteratorObject*>(self); }

// Drop the state (releasing what it holds, which may run any code): the iterator is finished.
void finish(IteratorObject* it) {
    IteratorState* state = it->state;
    it->state = nullptr;
    delete state;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    IteratorObject* it = as_iterator(self);
    Py_VISIT(Py_TYPE(self));
    return it->state ? it->state->traverse(visit, arg) : 0;
}

int iterator_clear(PyObject* self) {
    IteratorObject* it = as_iterator(self);
    // A running step is reachable from the frame that runs it, so it is never garbage; its state stays.
    if (!it->running) finish(it);
    return 0;
}

void iterator_dealloc(PyObject* self) {
    IteratorObject* it = as_iterator(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    finish(it);
    Py_CLEAR(it->name);
    Py_CLEAR(it->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* iterator_next(PyObject* self) {
    IteratorObject* it = as_iterator(self);
    if (!it->state) return nullptr;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyObject* item;
    it->running = true;
    try {
        item = it->state->next();
    } catch (...) {
        translate_current_exception();
        item = nullptr;
    }
    it->running = false;
    // Exhausted or failed: either way the iterator is finished, as a generator is.
    if (!item) finish(it);
    return item;
}

PyObject* iterator_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%U object at %p>", as_iterator(self)->name, self);
}

PyObject* iterator_name(PyObject* self, void*) { return Py_NewRef(as_iterator(self)->name); }
PyObject* iterator_qualname(PyObject* self, void*) { return Py_NewRef(as_iterator(self)->qualname); }

PyGetSetDef iterator_getset[] = {
    {"__name__", iterator_name, nullptr, nullptr, nullptr},
    {"__qualname__", iterator_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_repr, reinterpret_cast<void*>(iterator_repr)},
    {Py_tp_getset, reinterpret_cast<void*>(iterator_getset)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"quarl.lazy_iterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};

}  // namespace

nb::object make_iterator(std::unique_ptr<IteratorState> state, const char* name, const char* qualname) {
    if (!iterator_type) {
        iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
        if (!iterator_type) throw_pending();
    }
    IteratorObject* it = PyObject_GC_New(IteratorObject, iterator_type);
    if (!it) throw_pending();
    // Every field is set before anything can fail, so dealloc sees a consistent object.
    it->state = state.release();
    it->running = false;
    it->name = PyUnicode_FromString(name);
    it->qualname = PyUnicode_FromString(qualname ? qualname : name);
    nb::object holder = nb::steal(reinterpret_cast<PyObject*>(it));
    if (!it->name || !it->qualname) throw_pending();
    PyObject_GC_Track(it);
    return holder;
}

}  // namespace pyglue

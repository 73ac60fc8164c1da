// quarl.ops.base.maker: deep copies of the learnt trees, made as copy.deepcopy makes them.
#include "maker.hpp"

namespace makermod {

namespace {

// Deep-copies trees of plain dicts and CmdDicts directly and hands other non-atomic values to
// copy.deepcopy. One memo, keyed by object address, serves both routes, so an object reached twice
// is copied once and cycles end. Copying recurses through the keys and values of each mapping,
// under a recursion guard.
PyObject* empty_args() {
    static PyObject* empty = PyTuple_New(0);
    return empty;
}

}  // namespace

DeepCopy::DeepCopy(nb::handle g) : g_(g), memo_(new_dict()) {
    PyObject* cls = PyDict_GetItemWithError(g.ptr(), PYGLUE_ID("CmdDict"));
    if (!cls && PyErr_Occurred()) pyglue::throw_pending();
    cmd_dict_ = cls;
}

nb::object DeepCopy::operator()(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (atomic(o)) return nb::borrow(obj);
    nb::object id = steal_checked(PyLong_FromVoidPtr(o));
    PyObject* seen = PyDict_GetItemWithError(memo_.ptr(), id.ptr());
    if (seen) return nb::borrow(seen);
    if (PyErr_Occurred()) pyglue::throw_pending();
    pyglue::RecursionGuard guard(" in deepcopy");
    guard.check();
    if (PyDict_CheckExact(o)) {
        nb::object copy = new_dict();
        // The empty copy enters the memo before its items are copied, so a dict that contains
        // itself finds this copy instead of recursing without end.
        remember(id, obj, copy);
        copy_items(obj, copy);
        return copy;
    }
    if (cmd_dict_ && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(cmd_dict_))) {
        // Creating the object through dict's own tp_new gives it the original's type without
        // running __init__; attributes and items are filled in below.
        nb::object copy = steal_checked(PyDict_Type.tp_new(Py_TYPE(o), empty_args(), nullptr));
        remember(id, obj, copy);
        PyObject** dict_ptr = _PyObject_GetDictPtr(o);
        if (dict_ptr && *dict_ptr) {
            nb::object state = (*this)(nb::handle(*dict_ptr));
            nb::object target = steal_checked(PyObject_GenericGetDict(copy.ptr(), nullptr));
            if (PyDict_Update(target.ptr(), state.ptr()) < 0) pyglue::throw_pending();
        }
        copy_items(obj, copy);
        return copy;
    }
    return call(getattr(global(g_, PYGLUE_ID("copy")), PYGLUE_ID("deepcopy")), {obj, memo_});
}

void DeepCopy::remember(nb::handle id, nb::handle original, nb::handle copy) {
    if (PyDict_SetItem(memo_.ptr(), id.ptr(), copy.ptr()) < 0) pyglue::throw_pending();
    keep_alive(original);
}

void DeepCopy::keep_alive(nb::handle original) {
    // The memo holds addresses, so an original freed during the copy could have its address reused
    // by another object and yield a wrong hit. The list keeping originals alive sits in the memo
    // under the memo's own id, where copy.deepcopy also looks for it.
    if (!keep_) {
        keep_ = nb::list();
        nb::object id = steal_checked(PyLong_FromVoidPtr(memo_.ptr()));
        if (PyDict_SetItem(memo_.ptr(), id.ptr(), keep_.ptr()) < 0) pyglue::throw_pending();
    }
    append(keep_, original);
}

void DeepCopy::copy_items(nb::handle from, nb::handle to) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(from.ptr(), &pos, &key, &value)) {
        // Held: copying the key may run code (a __deepcopy__) that changes the dict.
        nb::object original_key = nb::borrow(key), original_value = nb::borrow(value);
        nb::object k = (*this)(original_key);
        nb::object v = (*this)(original_value);
        if (PyDict_SetItem(to.ptr(), k.ptr(), v.ptr()) < 0) pyglue::throw_pending();
    }
}

nb::object deep_copy(nb::handle g, nb::handle obj) { return DeepCopy(g)(obj); }

}  // namespace makermod

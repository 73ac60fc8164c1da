// Small Python idioms that many modules need: membership, equality, list building, attribute tests,
// catching ordinary errors, and the framework's parallel call.
#include "pyglue/pyglue.hpp"

#include <algorithm>

namespace pyglue {

// Uses Python's "in" protocol, so containers without __contains__ are searched by iteration. A
// negative result is a raised error, not "absent".
bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw_pending();
    return found != 0;
}

bool contains(nb::handle container, const char* item) { return contains(container, nb::str(item)); }

// Evaluates a == b in full, with no identity shortcut: a NaN compared with itself is false,
// whereas PyObject_RichCompareBool would call it equal. The result need not be a bool, hence the
// truth test.
bool equal(nb::handle a, nb::handle b) { return truthy(steal_checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

bool equal(nb::handle a, const char* b) { return equal(a, nb::str(b)); }

bool less(nb::handle a, nb::handle b) {
    int is = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (is < 0) throw_pending();
    return is != 0;
}

nb::object add(nb::handle a, nb::handle b) { return steal_checked(PyNumber_Add(a.ptr(), b.ptr())); }

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw_pending();
    return n;
}

nb::object getattr(nb::handle obj, PyObject* name) { return steal_checked(PyObject_GetAttr(obj.ptr(), name)); }

void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw_pending();
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw_pending();
}

// Plain dicts and their subclasses are answered without importing anything; other types are tested
// against the abstract base class, which also accepts registered classes.
bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    return is_instance(value, import_from("collections.abc", "Mapping"));
}

// The two-argument form super(cls, obj) is spelled out because the zero-argument form depends on a
// Python frame that C++ code does not have.
nb::object super_of(nb::handle cls, nb::handle obj) {
    PyObject* argv[] = {cls.ptr(), obj.ptr()};
    return steal_checked(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), argv, 2, nullptr));
}

// Always builds a fresh list, even from a list, so the caller can change it without touching the
// source.
nb::list new_list(nb::handle iterable) { return nb::steal<nb::list>(check(PySequence_List(iterable.ptr()))); }

// Takes a snapshot with its own references, so later changes to the source do not affect a loop
// over the result.
Held held_items(nb::handle iterable) {
    PyObject* source = iterable.ptr();
    Held held;
    // Only exact lists and tuples are read directly. A subclass may define its own __iter__, so it
    // goes through the iterator below.
    if (PyList_CheckExact(source) || PyTuple_CheckExact(source)) {
        Py_ssize_t n = Py_SIZE(source);
        held.reserve(size_t(n));
        PyObject** items = PySequence_Fast_ITEMS(source);
        for (Py_ssize_t i = 0; i < n; ++i) held.push_back(nb::borrow(items[i]));
        return held;
    }
    nb::object iterator = steal_checked(PyObject_GetIter(source));
    while (PyObject* item = PyIter_Next(iterator.ptr())) held.push_back(nb::steal(item));
    // PyIter_Next returns null both at the end and on an error; only this check tells a finished
    // iteration from a failed one.
    if (PyErr_Occurred()) throw_pending();
    return held;
}

nb::object list_of(const Held& items, size_t from) {
    // Guards the unsigned subtraction: five items from index 2 give 3, while a start at or past
    // the end gives an empty list instead of wrapping round.
    size_t n = from < items.size() ? items.size() - from : 0;
    nb::object list = steal_checked(PyList_New(Py_ssize_t(n)));
    // PyList_SET_ITEM takes over a reference, so each item gets a new one and the source keeps its
    // own.
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), Py_NewRef(items[from + i].ptr()));
    return list;
}

void append(nb::handle list, nb::handle item) {
    // A list subclass may override append, so only exact lists skip the method call.
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_pending();
    } else {
        call_method(list, PYGLUE_ID("append"), item);
    }
}

nb::object str_of(nb::handle obj) { return steal_checked(PyObject_Str(obj.ptr())); }

// Goes through the value's __format__ rather than __str__, so types with their own formatting are
// respected.
nb::object text_form(nb::handle value) { return steal_checked(PyObject_Format(value.ptr(), PYGLUE_ID(""))); }

nb::object join(const char* separator, nb::handle items) {
    return steal_checked(PyUnicode_Join(nb::str(separator).ptr(), items.ptr()));
}

// Reads the name from the real type, so an instance that overrides __class__ does not change the
// answer.
nb::object class_name(nb::handle obj) {
    return steal_checked(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), PYGLUE_ID("__name__")));
}

nb::object detail::context_method(nb::handle manager, PyObject* name) {
    PyTypeObject* type = Py_TYPE(manager.ptr());
    // Looked up on the type, as special methods are, and bound as attribute access binds: a staticmethod
    // gets no manager, a classmethod its class.
    PyObject* found = _PyType_Lookup(type, name);
    if (found) {
        // The lookup returns a borrowed reference, and binding can run Python code that alters the
        // type, so the method is held first.
        nb::object method = nb::borrow(found);
        descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
        if (!bind) return method;
        return steal_checked(bind(method.ptr(), manager.ptr(), reinterpret_cast<PyObject*>(type)));
    }
    if (PyErr_Occurred()) throw_pending();
    // The with statement's own error.
#if PY_VERSION_HEX >= 0x030B0000
    bool exit = PyUnicode_CompareWithASCIIString(name, "__exit__") == 0;
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s", type->tp_name,
                 exit ? " (missed __exit__ method)" : "");
#else
    PyErr_SetObject(PyExc_AttributeError, name);
#endif
    throw_pending();
}

// args must be a tuple and kwargs a dict or null, because the size macro does not check. An empty
// dict is passed as null.
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    PyObject* named = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return steal_checked(PyObject_Call(fn.ptr(), args.ptr(), named));
}

nb::object call_method_with(nb::handle obj, PyObject* name, nb::handle args, nb::handle kwargs) {
    // Up to seven positional arguments go through the vectorcall without making a bound method.
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // Seven is the limit because argv has eight places and the first holds the receiver. Keywords
    // and longer calls take the general route.
    if ((kwargs && PyDict_GET_SIZE(kwargs.ptr())) || n > 7) return call_with(getattr(obj, name), args, kwargs);
    PyObject* argv[8] = {obj.ptr()};
    for (Py_ssize_t i = 0; i < n; ++i) argv[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
    return steal_checked(PyObject_VectorcallMethod(name, argv, size_t(n) + 1, nullptr));
}

// A negative lookup result is thrown. Otherwise the stored value is taken over, and the result is
// a null object if there was none.
nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject* value = nullptr;
    if (lookup_attr(obj.ptr(), name.ptr(), &value) < 0) throw_pending();
    return nb::steal(value);
}

nb::object optional_attr(nb::handle obj, const char* name) { return optional_attr(obj, nb::str(name)); }

bool has_attr(nb::handle obj, nb::handle name) {
    PyObject* value = nullptr;
    int found = lookup_attr(obj.ptr(), name.ptr(), &value);
    if (found < 0) throw_pending();
    Py_XDECREF(value);
    return found != 0;
}

bool has_attr(nb::handle obj, const char* name) { return has_attr(obj, nb::str(name)); }

// Accepts between count and most items. With 2 and 3, a fourth item raises "too many values" and a
// single one raises "not enough values (expected 2, got 1)".
nb::tuple unpack(nb::handle items, Py_ssize_t count, Py_ssize_t most) {
    most = std::max(most, count);
    PyObject* source = items.ptr();
    if (PyTuple_CheckExact(source) || PyList_CheckExact(source)) {
        Py_ssize_t size = Py_SIZE(source);
        // A list or tuple of the wrong size falls through to the iteration, which raises the
        // matching error.
        if (size >= count && size <= most) return nb::steal<nb::tuple>(check(PySequence_Tuple(source)));
    }
    PyObject* iterator = PyObject_GetIter(source);
    if (!iterator) {
        // Rewords the error only for objects that truly cannot be iterated; a TypeError raised
        // inside an object's own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(source)->tp_iter && !PySequence_Check(source))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(source)->tp_name);
        throw_pending();
    }
    nb::object it = nb::steal(iterator);
    nb::list taken;
    while (PyObject* item = PyIter_Next(iterator)) {
        nb::object held = nb::steal(item);
        // Checked before storing, so at most one surplus item is drawn and an endless iterator
        // still terminates.
        if (Py_ssize_t(taken.size()) == most) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", most);
            throw_pending();
        }
        taken.append(held);
    }
    if (PyErr_Occurred()) throw_pending();
    if (Py_ssize_t(taken.size()) < count) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count,
                     Py_ssize_t(taken.size()));
        throw_pending();
    }
    return nb::steal<nb::tuple>(check(PyList_AsTuple(taken.ptr())));
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle items) {
    nb::tuple pair = unpack(items, 2);
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

// Treats any ordinary error from the attribute, not just a missing one, as "no value" and returns
// a null object. KeyboardInterrupt and SystemExit do not derive from Exception and are passed on.
nb::object readable_attr(nb::handle obj, nb::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    PyErr_Clear();
    return nb::object();
}

nb::object readable_attr(nb::handle obj, const char* name) { return readable_attr(obj, nb::str(name)); }

// Call from inside a catch block. It returns with the Python error still set, for the caller to
// clear or inspect; errors outside Exception are thrown onwards.
void require_ordinary_error() {
    translate_current_exception();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
}

nb::object import_pcall() {
    PyObject* module = PyImport_ImportModule("kavex.async");
    if (module) return steal_checked(PyObject_GetAttrString(nb::steal(module).ptr(), "pcall"));
    // Only an import failure leads to the second module name. A first module that loads but lacks
    // pcall raises its attribute error instead.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_pending();
    PyErr_Clear();
    return import_from("kavex.async_", "pcall");
}

}  // namespace pyglue

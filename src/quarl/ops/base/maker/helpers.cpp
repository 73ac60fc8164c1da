// quarl.ops.base.maker: the small helpers every part uses.
#include "maker.hpp"

#include <vector>

namespace makermod {

// callable(*args, **kwargs) with the keyword names interned at the call site.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<PyObject*, nb::handle>> kwargs) {
    std::vector<PyObject*> argv;
    argv.push_back(nullptr);
    for (nb::handle h : args) argv.push_back(h.ptr());
    nb::object names;
    if (kwargs.size()) {
        names = steal_checked(PyTuple_New(Py_ssize_t(kwargs.size())));
        Py_ssize_t i = 0;
        for (auto& [name, value] : kwargs) {
            PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(name));
            argv.push_back(value.ptr());
        }
    }
    return steal_checked(PyObject_Vectorcall(callable.ptr(), argv.data() + 1,
                                             args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

nb::object new_dict() { return steal_checked(PyDict_New()); }

// template.format(**fields)
nb::object format(const char* tmpl, std::initializer_list<std::pair<PyObject*, nb::handle>> fields) {
    return call(getattr(nb::str(tmpl), PYGLUE_ID("format")), {}, fields);
}

void raise_new(PyObject* type, nb::handle message, nb::handle cause) {
    pyglue::raise(pyglue::make_exception(type, message), cause);
}

// Whether the pending error is an ordinary exception (not a BaseException such as KeyboardInterrupt).
bool pending_is_exception() { return PyErr_ExceptionMatches(PyExc_Exception); }

// Whether `s` is a str that begins with `prefix` (ASCII).  A value that is not a str answers as the
// interpreter does for `s.startswith(prefix)`: its own method, or the AttributeError.
bool starts_with(nb::handle s, const char* prefix) {
    if (PyUnicode_Check(s.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        for (Py_ssize_t i = 0; prefix[i]; ++i)
            if (i >= n || PyUnicode_READ_CHAR(s.ptr(), i) != Py_UCS4(prefix[i])) return false;
        return true;
    }
    return truthy(call_method(s, PYGLUE_ID("startswith"), nb::str(prefix)));
}

// The pyglue function bound under `name` in the module globals, when it is still the module's own
// implementation `impl` (nobody replaced it): then C++ callers may run the implementation directly.
bool is_own(nb::handle g, PyObject* name, pyglue::Impl impl) {
    PyObject* value = PyDict_GetItemWithError(g.ptr(), name);
    if (!value) {
        if (PyErr_Occurred()) pyglue::throw_pending();
        return false;
    }
    return pyglue::is_function(value) && pyglue::function_impl(value) == impl;
}

// Whether obj.<name> is the bound method of the module's own implementation `impl`.
bool method_is_own(nb::handle obj, PyObject* name, pyglue::Impl impl) {
    nb::object bound = getattr(obj, name);
    if (!PyMethod_Check(bound.ptr())) return false;
    PyObject* fn = PyMethod_GET_FUNCTION(bound.ptr());
    return pyglue::is_function(fn) && pyglue::function_impl(fn) == impl;
}

// The name of the first named group of a compiled expression, in the order of definition; IndexError
// when it has none.
nb::object first_group(nb::handle compiled) {
    nb::object index = getattr(compiled, PYGLUE_ID("groupindex"));
    nb::object best;
    long best_number = 0;
    nb::object pairs = call_method(index, PYGLUE_ID("items"));
    for (nb::handle pair : pairs) {
        long number = PyLong_AsLong(nb::handle(pair)[1].ptr());
        if (number == -1 && PyErr_Occurred()) pyglue::throw_pending();
        if (!best || number < best_number) {
            best = nb::borrow(nb::handle(pair)[0]);
            best_number = number;
        }
    }
    if (!best) pyglue::throw_error(PyExc_IndexError, "list index out of range");
    return best;
}

// re.findall(r"\{(.*?)\}", item): the names between braces, each held, whatever the module's `re` now is
// and returns.
Held brace_names(nb::handle g, nb::handle item) {
    nb::object re = global(g, PYGLUE_ID("re"));
    return held_items(call(getattr(re, PYGLUE_ID("findall")), {nb::str("\\{(.*?)\\}"), item}));
}

nb::object compile_regex(nb::handle g, nb::handle pattern) {
    return call(getattr(global(g, PYGLUE_ID("re")), PYGLUE_ID("compile")), {pattern});
}

bool assertions_enabled() { return PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__") == Py_True; }

// mapping[key] when the mapping has it, else null (no error).
nb::object lookup(nb::handle mapping, nb::handle key) {
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) pyglue::throw_pending();
    if (!has) return nb::object();
    return steal_checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

}  // namespace makermod

// quarl.conf.base.attributes: what the module's source files share.
#pragma once

#include "pyglue/pyglue.hpp"

namespace attributes {

namespace nb = nanobind;
using pyglue::Args;

// Objects made once at import and kept for the life of the process (classes, functions, markers).
struct State {
    PyObject* module_dict = nullptr;       // the module's globals (late lookups of `log`)
    PyObject* marker = nullptr;            // _marker
    PyObject* managedattribute = nullptr;  // quarl.decorator.managedattribute
    PyObject* base = nullptr;              // quarl.conf.base.base.Base
    PyObject* inheriter = nullptr;         // AttributesInheriter
    PyObject* keyed = nullptr;             // KeyedSubAttributes
    PyObject* helper = nullptr;            // AttributesHelper
    PyObject* defaultdict = nullptr;       // collections.defaultdict
    PyObject* abc_mapping = nullptr;       // collections.abc.Mapping
    PyObject* abc_sequence = nullptr;      // collections.abc.Sequence
    PyObject* abc_iterable = nullptr;      // collections.abc.Iterable
    PyObject* abc_sized = nullptr;         // collections.abc.Sized
    PyObject* copy = nullptr;              // copy.copy
    PyObject* warning = nullptr;           // UnsupportedAttributeWarning
    // Functions of AttributesInheriter whose type slots have C equivalents.
    PyObject* fn_getattribute = nullptr;
    PyObject* fn_getattribute_inherit = nullptr;
    PyObject* fn_inheritmanagedattribute = nullptr;
    PyObject* fn_setattr = nullptr;
    PyObject* fn_delattr = nullptr;
    PyObject* fn_value_generator = nullptr;
};
extern State state;

// Every step up the parent chain (read, isinherited, assignment, deletion, dir(), repr()) enters one
// recursion guard with this text: a looping or very deep chain raises RecursionError, as the same
// lookup written in Python would (dir() swallows the parent's ordinary errors, that one included, and
// lists the names collected until then).
constexpr const char* along_the_parents = " while looking up the parent chain";

// ---- small C-API helpers shared by the source files ----------------------------------------------

// An owned reference that releases itself (the C-API counterpart of nb::object on hot paths, where
// no C++ exception may be thrown).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject* p = nullptr) {
        Py_XDECREF(p_);
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// getattr(obj, name) without raising for a missing attribute: 1 found, 0 missing, -1 error.
using pyglue::lookup_attr;

// The class attribute search of the interpreter (method cache included) for a str name; None
// stored in a class counts as a miss.  Borrowed, never raises.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) {
    PyObject* found = _PyType_Lookup(tp, name);
    return found == Py_None ? nullptr : found;
}

// Whether a KeyError is pending (and then clear it).
inline bool clear_key_error() {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
    PyErr_Clear();
    return true;
}
inline bool clear_attribute_error() {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// log.debug(format, *args) through the module's current `log`.
int log_debug(PyObject* format, std::initializer_list<PyObject*> args);
// The same, throwing error_already_set on failure.
void debug(PyObject* format, std::initializer_list<PyObject*> args);

// super(cls, obj).<name>
PyObject* super_attr(PyObject* cls, PyObject* obj, PyObject* name);

// ---- the parts of the module ---------------------------------------------------------------------

void define_inheriter(pyglue::Module& mod);
void define_subattributes(pyglue::Module& mod);
void define_dicts(pyglue::Module& mod);
void define_helper(pyglue::Module& mod);

// The inheriting read of AttributesInheriter (new reference, or null with an error set).
PyObject* getattribute_inherit(PyObject* obj, PyObject* name, PyObject* test_inherit);

}  // namespace attributes

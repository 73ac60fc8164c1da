// AttributesInheriter: objects whose unset public attributes are read from a parent object, and the
// module function _PyType_Lookup.
//
// Reads of public attributes are the hot path of configuration code.  The class keeps its
// __getattribute__, __setattr__ and __delattr__ as functions (for introspection and super() calls),
// and a class whose attribute protocol is exactly these functions over the plain object protocol
// also gets C equivalents in its tp_getattro and tp_setattro slots.  The interpreter resets those
// slots whenever a class along the MRO changes the protocol, and the slow path installs them again
// once the conditions hold.
#include "attributes.hpp"

#include <descrobject.h>

#include <cstdio>
#include <cstring>

namespace attributes {

#define ID_PARENT PYGLUE_ID("parent")
#define ID_DICT PYGLUE_ID("__dict__")
#define ID_MRO PYGLUE_ID("__mro__")
#define ID_GET PYGLUE_ID("__get__")
#define ID_SET PYGLUE_ID("__set__")
#define ID_DELETE PYGLUE_ID("__delete__")
#define ID_GETATTRIBUTE PYGLUE_ID("__getattribute__")
#define ID_GETATTR PYGLUE_ID("__getattr__")
#define ID_SETATTR PYGLUE_ID("__setattr__")
#define ID_DELATTR PYGLUE_ID("__delattr__")
#define ID_INHERIT PYGLUE_ID("__getattribute_inherit__")
#define ID_IMA PYGLUE_ID("__inheritmanagedattribute__")
#define ID_INHERIT_COPY PYGLUE_ID("_inherit")
#define ID_SLOT_ATTR PYGLUE_ID("_managedattribute__attr")
#define ID_TEST_INHERIT PYGLUE_ID("test_inherit")

namespace {

// Set once by define_inheriter from the finished class. While it is null, plain_instance matches
// no descriptor that has a getter, so instance_dict reads __dict__ by attribute access instead.
getter standard_dict_getter = nullptr;  // the getter of the __dict__ descriptor of plain classes

// The addresses also serve as marks. A type whose tp_getattro equals fast_getattro has met the
// conditions in install_fast_slots, and several functions below skip their own checks on that
// basis.
PyObject* fast_getattro(PyObject* obj, PyObject* name);
int fast_setattro(PyObject* obj, PyObject* name, PyObject* value);

// ---- names and class attributes ------------------------------------------------------------------

// Local names (a leading "_", or "parent") are never taken from the parent.  1, 0, or -1 on error.
int is_local(PyObject* name) {
    // An exact str cannot override startswith or comparison, so its characters are read directly.
    // "_x" and "parent" give 1, while "parents" (length 7) and the empty string give 0. Other
    // names, str subclasses included, are asked through their methods further down.
    if (PyUnicode_CheckExact(name)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        if (n > 0 && PyUnicode_READ_CHAR(name, 0) == '_') return 1;
        // The comparison of six bytes is meaningful only for one-byte storage. A string stored
        // with wider characters holds at least one that "parent" lacks, so it cannot be equal.
        return n == 6 && PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND &&
               std::memcmp(PyUnicode_DATA(name), "parent", 6) == 0;
    }
    Ref starts(PyObject_CallMethodOneArg(name, PYGLUE_ID("startswith"), PYGLUE_ID("_")));
    if (!starts) return -1;
    int local = PyObject_IsTrue(starts.get());
    if (local != 0) return local;
    return PyObject_RichCompareBool(name, ID_PARENT, Py_EQ);
}

// _PyType_Lookup as the module function specifies it: the __dict__ entries along cls.__mro__.
// New reference; None for a miss.
PyObject* mro_lookup(PyObject* cls, PyObject* name) {
    PyObject* raw;
    int found = lookup_attr(cls, ID_MRO, &raw);
    if (found < 0) return nullptr;
    if (!found) Py_RETURN_NONE;
    // mro takes over the reference in raw before the iterator is made, so a failing
    // PyObject_GetIter leaks nothing.
    Ref mro(raw), it(PyObject_GetIter(raw));
    if (!it) return nullptr;
    while (Ref klass{PyIter_Next(it.get())}) {
        Ref dict(PyObject_GetAttr(klass.get(), ID_DICT));
        if (!dict) return nullptr;
        // The __dict__ of a class is a read-only mapping proxy, not a dict, so the general item
        // protocol is used and a KeyError means that this class lacks the name. Any other error
        // ends the search.
        PyObject* value = PyObject_GetItem(dict.get(), name);
        if (value) return value;
        if (!clear_key_error()) return nullptr;
    }
    // PyIter_Next returns null both at the end and on failure, and only the pending error tells
    // the two apart.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The class attribute `name` of `tp` as stored (new reference), or null: a miss when no error is set.
// A str name takes the interpreter's cached search, which walks the same classes.
PyObject* class_attribute(PyTypeObject* tp, PyObject* name) {
    // The cached search hands out a borrowed reference. Taking one here keeps the attribute alive
    // while the caller runs descriptor code that might remove it from the class.
    if (PyUnicode_Check(name)) return Py_XNewRef(type_lookup(tp, name));
    PyObject* found = mro_lookup(reinterpret_cast<PyObject*>(tp), name);
    // mro_lookup reports a miss as None, which becomes null without an error here to match the str
    // path.
    if (found == Py_None) {
        Py_DECREF(found);
        return nullptr;
    }
    return found;
}

// getattr(klass, name) for a class object, reporting a miss without raising (1, 0, -1 as
// lookup_attr).  Classes of the plain metaclass follow the interpreter's type attribute lookup here
// so that a miss costs no exception.
int class_getattr(PyObject* klass, PyObject* name, PyObject** result) {
    PyTypeObject* meta = Py_TYPE(klass);
    // A metaclass with its own attribute lookup, or a name that is not a str, could give other
    // results than the steps below, so these cases take the general route.
    if (!PyType_Check(klass) || !PyUnicode_Check(name) || meta->tp_getattro != PyType_Type.tp_getattro)
        return lookup_attr(klass, name, result);
    *result = nullptr;
    // The order matters: a data descriptor on the metaclass wins, then the entry along the class's
    // own MRO, then a non-data descriptor or plain value of the metaclass.
    PyObject* meta_attribute = _PyType_Lookup(meta, name);
    descrgetfunc meta_get = meta_attribute ? Py_TYPE(meta_attribute)->tp_descr_get : nullptr;
    if (meta_get && PyDescr_IsData(meta_attribute)) {
        *result = meta_get(meta_attribute, klass, reinterpret_cast<PyObject*>(meta));
    } else if (PyObject* attribute = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(klass), name)) {
        // A null object tells the descriptor that it is read on the class. A function or a
        // property then comes back as itself.
        descrgetfunc local_get = Py_TYPE(attribute)->tp_descr_get;
        *result = local_get ? local_get(attribute, nullptr, klass) : Py_NewRef(attribute);
    } else if (meta_get) {
        *result = meta_get(meta_attribute, klass, reinterpret_cast<PyObject*>(meta));
    } else if (meta_attribute) {
        *result = Py_NewRef(meta_attribute);
    } else {
        return 0;
    }
    // A descriptor that raises AttributeError counts as a miss, as it does for getattr with a
    // default. Other errors are passed on.
    if (*result) return 1;
    return clear_attribute_error() ? 0 : -1;
}

// Whether the first class after AttributesInheriter in the MRO of `tp` that defines `name` is
// `object`: the "next class" of a super() call then does the plain object protocol.
bool next_is_object(PyTypeObject* tp, PyObject* name) {
    PyObject* mro = tp->tp_mro;
    if (!mro) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != state.inheriter) ++i;
    // The step past AttributesInheriter comes first, since its own definitions must not count. For
    // an MRO of C, B, AttributesInheriter, M, object, a __setattr__ defined in M gives false for
    // that name, and one defined in B is not looked at. A type without AttributesInheriter in its
    // MRO leaves nothing to scan and gives false.
    for (++i; i < n; ++i) {
        auto* klass = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* dict = klass->tp_dict;
        if (!dict) return false;
        if (PyDict_GetItemWithError(dict, name)) return klass == &PyBaseObject_Type;
        // False only sends callers to the slower super() route, so a lookup error can be dropped
        // here instead of being reported through a bool.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return false;
}

// super(AttributesInheriter, obj).<method>(args...)
PyObject* call_next(PyObject* obj, PyObject* method, std::initializer_list<PyObject*> args) {
    Ref super(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), state.inheriter, obj, nullptr));
    if (!super) return nullptr;
    Ref bound(PyObject_GetAttr(super.get(), method));
    if (!bound) return nullptr;
    // The array sets a limit of four arguments. The calls in this code pass at most two, and a
    // longer list would write past the end.
    PyObject* argv[4];
    size_t n = 0;
    for (PyObject* a : args) argv[n++] = a;
    return PyObject_Vectorcall(bound.get(), argv, n, nullptr);
}

// The standard lookup of the next class for a local name.
PyObject* next_getattribute(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    // The fast slot is installed only after next_is_object held for __getattribute__, so the first
    // test spares the walk along the MRO. When another class follows, its __getattribute__ must
    // run, hence the super() call.
    if (tp->tp_getattro == fast_getattro || next_is_object(tp, ID_GETATTRIBUTE)) return PyObject_GenericGetAttr(obj, name);
    return call_next(obj, ID_GETATTRIBUTE, {name});
}

// ---- the object's own parts ----------------------------------------------------------------------

// Whether local names of `obj` take the plain object protocol and its __dict__ is the ordinary one.
bool plain_instance(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    // Without the fast slot a subclass may answer "__dict__" in its own way, so the object has to
    // be asked by attribute access.
    if (tp->tp_getattro != fast_getattro) return false;
    // A subclass can also replace __dict__ with a property or another descriptor. Comparing the C
    // getter detects this even though each class may have its own descriptor object.
    PyObject* d = type_lookup(tp, ID_DICT);
    return d && Py_IS_TYPE(d, &PyGetSetDescr_Type) &&
           reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset->get == standard_dict_getter;
}

// obj.__dict__ (new reference), or null: absent when no error is set.
PyObject* instance_dict(PyObject* obj) {
    if (plain_instance(obj)) {
        // A null slot pointer means that instances have no __dict__ at all. A slot that is still
        // empty belongs to an object whose dict is not created yet, and PyObject_GenericGetDict
        // creates it.
        PyObject** slot = _PyObject_GetDictPtr(obj);
        if (slot && *slot) return Py_NewRef(*slot);
        if (slot) return PyObject_GenericGetDict(obj, nullptr);
        return nullptr;
    }
    PyObject* dict;
    // Both a miss and a failure return null, so callers must check PyErr_Occurred before treating
    // the dict as absent.
    return lookup_attr(obj, ID_DICT, &dict) > 0 ? dict : nullptr;
}

// obj.__dict__[name]: 1 found (*value new reference), 0 no dict or no such key, -1 error.
int instance_value(PyObject* obj, PyObject* name, PyObject** value) {
    Ref dict(instance_dict(obj));
    if (!dict) return PyErr_Occurred() ? -1 : 0;
    // Only an exact dict is read directly. A dict subclass or another mapping goes through the
    // item protocol, so that an overridden __getitem__ or a __missing__ takes effect.
    if (PyDict_CheckExact(dict.get())) {
        *value = Py_XNewRef(PyDict_GetItemWithError(dict.get(), name));
        if (*value) return 1;
        return PyErr_Occurred() ? -1 : 0;
    }
    *value = PyObject_GetItem(dict.get(), name);
    if (*value) return 1;
    return clear_key_error() ? 0 : -1;
}

// The object's __inheritmanagedattribute__(name), new reference.
PyObject* object_inheritmanagedattribute(PyObject* obj, PyObject* name);

// The `__get__` of a class attribute and how to call it.  A descriptor that is not a class and has
// the plain attribute protocol has exactly the __get__/__set__ of its type, whose slots stand for
// them; anything else is asked by attribute access.
class Getter {
public:
    // Read descr.__get__ (a missing one leaves the getter empty).  0, or -1 on error.
    int probe(PyObject* descr) {
        // The pointer is borrowed: the caller has to keep the descriptor alive for as long as call
        // may be used.
        descr_ = descr;
        if (plain_descriptor(descr)) {
            // The type has no __get__, so the getter stays empty and the attribute will be treated
            // as a plain value.
            if (!type_lookup(Py_TYPE(descr), ID_GET)) return 0;
            slot_ = Py_TYPE(descr)->tp_descr_get;
            // A type can have a __get__ entry while its C slot is null. The attribute lookup below
            // then finds what to call.
            if (slot_) return 0;
        }
        PyObject* bound;
        int found = lookup_attr(descr, ID_GET, &bound);
        if (found < 0) return -1;
        // A __get__ that is None counts as missing.
        if (found && bound != Py_None) bound_.reset(bound);
        else Py_XDECREF(bound);
        return 0;
    }
    explicit operator bool() const { return slot_ || bound_; }
    PyObject* call(PyObject* obj, PyTypeObject* cls) const {
        if (slot_) return slot_(descr_, obj, reinterpret_cast<PyObject*>(cls));
        return PyObject_CallFunctionObjArgs(bound_.get(), obj, cls, nullptr);
    }

    static bool plain_descriptor(PyObject* descr) {
        return !PyType_Check(descr) && Py_TYPE(descr)->tp_getattro == PyObject_GenericGetAttr;
    }

private:
    PyObject* descr_ = nullptr;
    descrgetfunc slot_ = nullptr;
    Ref bound_;
};

// Whether descr has an attribute `which` (__set__ or __delete__): 1 or 0, where an ordinary error counts
// as absent; -1 with an interruption (an error outside the Exception family) pending.
int has_accessor(PyObject* descr, PyObject* which) {
    // For a plain descriptor the entry in its type decides, so no attribute access takes place and
    // no code of the descriptor runs.
    if (Getter::plain_descriptor(descr)) return type_lookup(Py_TYPE(descr), which) != nullptr;
    PyObject* found;
    int r = lookup_attr(descr, which, &found);
    Py_XDECREF(found);
    if (r >= 0) return r;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// "'<class name cut to `width`>' object has no attribute '<name>'" (or the read-only form).
void raise_missing(PyTypeObject* cls, PyObject* name, Py_ssize_t width, bool read_only = false) {
    // If one of these steps fails, its own error stays pending in place of the AttributeError, so
    // callers can return a failure in either case. A class name of 60 characters with width 50 is
    // shown by its first 50.
    Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cls), "__name__"));
    if (!type_name) return;
    Ref text(PyObject_Str(type_name.get()));
    if (!text) return;
    Ref cut(PyUnicode_Substring(text.get(), 0, width));
    if (!cut) return;
    Ref attr(PyObject_Str(name));
    if (!attr) return;
    if (read_only)
        PyErr_Format(PyExc_AttributeError, "'%U' object attribute '%U' is read-only", cut.get(), attr.get());
    else
        PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", cut.get(), attr.get());
}

// ---- __inheritmanagedattribute__ -----------------------------------------------------------------

PyObject* inheritmanagedattribute(PyObject* obj, PyObject* name) {
    // The search climbs until a parent's class supplies a managedattribute, then passes it through
    // _inherit once per object on the way back. With x below y below z and a managed attribute m
    // on the class of z, a call for x yields m._inherit(z)._inherit(y)._inherit(x). None means
    // that no managed rules apply to the name.
    int local = is_local(name);
    if (local < 0) return nullptr;
    if (local) Py_RETURN_NONE;
    PyObject* raw;
    int found = lookup_attr(obj, ID_PARENT, &raw);
    if (found < 0) return nullptr;
    Ref parent(found ? raw : nullptr);
    if (!parent || parent.get() == Py_None) Py_RETURN_NONE;
    // Each level of the parent chain uses C stack, so a chain that loops or is very long has to
    // end in a Python error. The guard is entered only when there is a parent to visit.
    pyglue::RecursionGuard guard(along_the_parents);
    if (!guard) return nullptr;

    // The name is looked up on the parent's class, not on the parent, because the descriptor
    // itself is wanted and not the value it would give.
    found = class_getattr(reinterpret_cast<PyObject*>(Py_TYPE(parent.get())), name, &raw);
    if (found < 0) return nullptr;
    Ref descr(found ? raw : nullptr);
    int managed = 0;
    if (descr && descr.get() != Py_None) {
        managed = PyObject_IsInstance(descr.get(), state.managedattribute);
        if (managed < 0) return nullptr;
    }
    if (managed) {
        descr.reset(PyObject_CallMethodOneArg(descr.get(), ID_INHERIT_COPY, parent.get()));
    } else {
        PyTypeObject* ptp = Py_TYPE(parent.get());
        // A parent with the standard method is handled by direct recursion, which saves a Python
        // call per level. A class that overrides the method fails the identity test and gets its
        // override called.
        if (ptp->tp_getattro == fast_getattro && type_lookup(ptp, ID_IMA) == state.fn_inheritmanagedattribute) {
            descr.reset(inheritmanagedattribute(parent.get(), name));
        } else {
            found = lookup_attr(parent.get(), ID_IMA, &raw);
            if (found < 0) return nullptr;
            // A parent need not be an AttributesInheriter. One without the method has no managed
            // rules to pass on, and a false value in its place is taken the same way.
            if (!found) Py_RETURN_NONE;
            Ref ask(raw);
            int usable = PyObject_IsTrue(ask.get());
            if (usable < 0) return nullptr;
            if (!usable) Py_RETURN_NONE;
            descr.reset(PyObject_CallOneArg(ask.get(), name));
        }
    }
    if (!descr) return nullptr;
    // None from further up is returned untouched, since there is nothing to adapt to obj. The
    // callers then fall back to ordinary values.
    if (descr.get() == Py_None) return descr.release();
    return PyObject_CallMethodOneArg(descr.get(), ID_INHERIT_COPY, obj);
}

PyObject* object_inheritmanagedattribute(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    // The direct call is allowed only while the class still has the standard function. An override
    // in a subclass must be reached through the method call.
    if (tp->tp_getattro == fast_getattro && type_lookup(tp, ID_IMA) == state.fn_inheritmanagedattribute)
        return inheritmanagedattribute(obj, name);
    return PyObject_CallMethodOneArg(obj, ID_IMA, name);
}

// Whether obj holds its own value of the inherited managed attribute `descr`: the key of its
// storage slot (the declared `attr` when true, else "_" + name) in its __dict__.
int holds_own_value(PyObject* obj, PyObject* descr, PyObject* name) {
    PyObject* raw;
    int found = lookup_attr(descr, ID_SLOT_ATTR, &raw);
    if (found < 0) return -1;
    Ref slot(found ? raw : nullptr);
    int named = 0;
    if (slot) {
        named = PyObject_IsTrue(slot.get());
        if (named < 0) return -1;
    }
    // For the name "a", a declared attr of "store" gives the key "store", while a missing or empty
    // attr gives "_a".
    if (!named) {
        slot.reset(PyUnicode_FromFormat("_%S", name));
        if (!slot) return -1;
    }
    Ref dict(instance_dict(obj));
    if (!dict) return PyErr_Occurred() ? -1 : 0;
    return PySequence_Contains(dict.get(), slot.get());
}

// ---- fast slots and their installation -----------------------------------------------------------

PyObject* call_inherit(PyObject* obj, PyObject* name, PyObject* test_inherit) {
    // The count of 2 covers obj as self and name. The third entry is passed by keyword and takes
    // its name from kwnames, so an override of __getattribute_inherit__ must accept a parameter
    // called test_inherit.
    PyObject* args[3] = {obj, name, test_inherit};
    Ref kwnames(PyTuple_Pack(1, ID_TEST_INHERIT));
    if (!kwnames) return nullptr;
    return PyObject_VectorcallMethod(ID_INHERIT, args, 2, kwnames.get());
}

PyObject* fast_getattro(PyObject* obj, PyObject* name) {
    int local = is_local(name);
    if (local < 0) return nullptr;
    // The generic lookup stands in for the super() call here, because the slot is installed only
    // where object's __getattribute__ comes next.
    if (local) return PyObject_GenericGetAttr(obj, name);
    // __getattribute_inherit__ is not part of the installation conditions, so a subclass may
    // override it and keep the fast slot. It is therefore checked on each read.
    if (type_lookup(Py_TYPE(obj), ID_INHERIT) == state.fn_getattribute_inherit)
        return getattribute_inherit(obj, name, Py_False);
    return call_inherit(obj, name, Py_False);
}

PyObject* set_or_delete(PyObject* obj, PyObject* name, PyObject* value);

// The interpreter uses this one slot for deletion too and passes a null value then. Both functions
// called below take null with that meaning.
int fast_setattro(PyObject* obj, PyObject* name, PyObject* value) {
    int local = is_local(name);
    if (local < 0) return -1;
    if (local) return PyObject_GenericSetAttr(obj, name, value);
    Ref result(set_or_delete(obj, name, value));
    return result ? 0 : -1;
}

void install_fast_slots(PyTypeObject* tp) {
    // Only classes created at run time get their slots replaced; static types are left alone.
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    // The slot comparison comes first, so repeated calls from the slow path cost little. A class
    // with __getattr__ is excluded because the interpreter's own slot calls that hook after an
    // AttributeError, and fast_getattro does not.
    if (tp->tp_getattro != fast_getattro && type_lookup(tp, ID_GETATTRIBUTE) == state.fn_getattribute &&
        !type_lookup(tp, ID_GETATTR) && next_is_object(tp, ID_GETATTRIBUTE))
        pyglue::set_getattro(reinterpret_cast<PyObject*>(tp), fast_getattro);
    // Assignment and deletion share one C slot, so both functions must be the standard ones.
    // Overriding just __delattr__ also keeps assignment on the slow path.
    if (tp->tp_setattro != fast_setattro && type_lookup(tp, ID_SETATTR) == state.fn_setattr &&
        type_lookup(tp, ID_DELATTR) == state.fn_delattr && next_is_object(tp, ID_SETATTR) &&
        next_is_object(tp, ID_DELATTR))
        pyglue::set_setattro(reinterpret_cast<PyObject*>(tp), fast_setattro);
}

// ---- assignment and deletion ---------------------------------------------------------------------

// __setattr__ (value given) or __delattr__ (value null) for a name that is not local.
PyObject* set_or_delete(PyObject* obj, PyObject* name, PyObject* value) {
    // The class's own descriptor is tried first, then the managed rules of the parents, then the
    // object's __dict__. Assigning y.a = 3, where neither applies, stores 3 in the dict of y. The
    // parent is not touched, and later reads of y.a find the stored value first.
    PyTypeObject* cls = Py_TYPE(obj);
    PyObject* accessor = value ? ID_SET : ID_DELETE;
    Ref descr(class_attribute(cls, name));
    if (!descr && PyErr_Occurred()) return nullptr;
    if (descr) {
        if (Getter::plain_descriptor(descr.get())) {
            // tp_descr_set serves both __set__ and __delete__, so a filled slot does not show
            // which one exists. Looking up the specific name lets a descriptor with only __set__
            // fall through to the __dict__ on deletion.
            if (type_lookup(Py_TYPE(descr.get()), accessor)) {
                descrsetfunc set = Py_TYPE(descr.get())->tp_descr_set;
                if (set) {
                    // By the slot's convention a null value asks for deletion, so one call covers
                    // both cases.
                    if (set(descr.get(), obj, value) < 0) return nullptr;
                    Py_RETURN_NONE;
                }
                return value ? PyObject_CallMethodObjArgs(descr.get(), accessor, obj, value, nullptr)
                             : PyObject_CallMethodObjArgs(descr.get(), accessor, obj, nullptr);
            }
        } else {
            PyObject* raw;
            int found = lookup_attr(descr.get(), accessor, &raw);
            if (found < 0) return nullptr;
            Ref method(found ? raw : nullptr);
            // A missing accessor, or one that is None, leaves the class attribute an ordinary
            // default that the object's __dict__ may shadow.
            if (method && method.get() != Py_None)
                return value ? PyObject_CallFunctionObjArgs(method.get(), obj, value, nullptr)
                             : PyObject_CallFunctionObjArgs(method.get(), obj, nullptr);
        }
    } else {
        // Parents are asked only for names that the class does not define.
        Ref inherited(object_inheritmanagedattribute(obj, name));
        if (!inherited) return nullptr;
        if (inherited.get() != Py_None)
            return value ? PyObject_CallMethodObjArgs(inherited.get(), accessor, obj, value, nullptr)
                         : PyObject_CallMethodObjArgs(inherited.get(), accessor, obj, nullptr);
    }
    Ref dict(instance_dict(obj));
    if (!dict) {
        // An existing class attribute gives the "read-only" wording, with the class name cut at 50
        // characters. An unknown name gives "has no attribute", with the cut at 100.
        if (!PyErr_Occurred()) raise_missing(cls, name, descr ? 50 : 100, bool(descr));
        return nullptr;
    }
    if ((value ? PyObject_SetItem(dict.get(), name, value) : PyObject_DelItem(dict.get(), name)) < 0) {
        // Deleting a value that the object does not hold raises KeyError in the dict, which
        // becomes an AttributeError with the name as its argument. A second del y.a in a row ends
        // here.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        pyglue::HandledError key_error;
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* next_setattr(PyObject* obj, PyObject* name, PyObject* value) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* method = value ? ID_SETATTR : ID_DELATTR;
    // As with reading, a fast slot implies that object's method comes next.
    // PyObject_GenericSetAttr deletes when value is null, so it replaces both methods.
    if (tp->tp_setattro == fast_setattro || next_is_object(tp, method)) {
        if (PyObject_GenericSetAttr(obj, name, value) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return value ? call_next(obj, method, {name, value}) : call_next(obj, method, {name});
}

// ---- the class's functions -----------------------------------------------------------------------

PyObject* ai_init(Args a) noexcept {
    enum { p_self, p_parent, p_kwargs };
    PyObject *self = a.raw(p_self), *parent = a.raw(p_parent), *kwargs = a.raw(p_kwargs);
    // A parent of None is not stored, so the object keeps showing the class default, which is also
    // None. The parent is set before the next __init__ runs, so code there can already read
    // inherited attributes.
    if (parent != Py_None && PyObject_SetAttr(self, ID_PARENT, parent) < 0) return nullptr;
    Ref super(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), state.inheriter, self, nullptr));
    if (!super) return nullptr;
    Ref init(PyObject_GetAttr(super.get(), PYGLUE_ID("__init__")));
    if (!init) return nullptr;
    Ref no_args(PyTuple_New(0));
    if (!no_args) return nullptr;
    // The keywords go on unchanged to the next class. If that is object, any keyword left over
    // raises TypeError.
    if (!pyglue::drop_result(PyObject_Call(init.get(), no_args.get(), kwargs))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ai_inheritmanagedattribute(Args a) noexcept {
    enum { p_self, p_name };
    return inheritmanagedattribute(a.raw(p_self), a.raw(p_name));
}

PyObject* ai_getattribute(Args a) noexcept {
    enum { p_self, p_name };
    PyObject *self = a.raw(p_self), *name = a.raw(p_name);
    // This function runs while the class lacks the fast slot, so each call tries to install it and
    // later reads can skip this function. A subclass that overrides __getattribute__ and gets here
    // through super() fails the conditions and stays on the slow path.
    install_fast_slots(Py_TYPE(self));
    int local = is_local(name);
    if (local < 0) return nullptr;
    if (local) return next_getattribute(self, name);
    // The method is called by name, not as a C function, so that an override in a subclass is
    // respected.
    return call_inherit(self, name, Py_False);
}

PyObject* ai_getattribute_inherit(Args a) noexcept {
    enum { p_self, p_name, p_test_inherit };
    return getattribute_inherit(a.raw(p_self), a.raw(p_name), a.raw(p_test_inherit));
}

PyObject* ai_setattr(Args a) noexcept {
    enum { p_self, p_name, p_value };
    PyObject *self = a.raw(p_self), *name = a.raw(p_name), *value = a.raw(p_value);
    install_fast_slots(Py_TYPE(self));
    int local = is_local(name);
    if (local < 0) return nullptr;
    return local ? next_setattr(self, name, value) : set_or_delete(self, name, value);
}

PyObject* ai_delattr(Args a) noexcept {
    enum { p_self, p_name };
    PyObject *self = a.raw(p_self), *name = a.raw(p_name);
    install_fast_slots(Py_TYPE(self));
    int local = is_local(name);
    if (local < 0) return nullptr;
    return local ? next_setattr(self, name, nullptr) : set_or_delete(self, name, nullptr);
}

// The parent's public names (those of its dir() that do not start with "_"), added to `result`; -1 with
// the error set when any step fails.
int collect_parent_names(PyObject* self, PyObject* result) {
    Ref parent(PyObject_GetAttr(self, ID_PARENT));
    if (!parent) return -1;
    // A parent that is an AttributesInheriter adds the names of its own parent in turn, so the
    // whole chain is gathered. With a parent of None nothing is added, because its names all start
    // with "_".
    Ref listing(PyObject_CallMethodNoArgs(parent.get(), PYGLUE_ID("__dir__")));
    if (!listing) return -1;
    Ref it(PyObject_GetIter(listing.get()));
    if (!it) return -1;
    while (Ref n{PyIter_Next(it.get())}) {
        Ref starts(PyObject_CallMethodOneArg(n.get(), PYGLUE_ID("startswith"), PYGLUE_ID("_")));
        if (!starts) return -1;
        int hidden = PyObject_IsTrue(starts.get());
        if (hidden < 0) return -1;
        if (!hidden && PySet_Add(result, n.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The same, swallowing any Exception on the way (the names collected until then stay).
int add_parent_names(PyObject* self, PyObject* result) {
    if (collect_parent_names(self, result) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

PyObject* ai_dir(Args a) noexcept {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    pyglue::RecursionGuard guard(along_the_parents);
    if (!guard) return nullptr;
    // The names of the object come from the next class. The set then merges them with the parent's
    // names, so a name present on both appears once. The resulting list has no particular order.
    Ref names(call_next(self, PYGLUE_ID("__dir__"), {}));
    if (!names) return nullptr;
    Ref result(PySet_New(names.get()));
    if (!result) return nullptr;
    if (add_parent_names(self, result.get()) < 0) return nullptr;
    return PySequence_List(result.get());
}

PyObject* ai_isinherited(Args a) noexcept {
    enum { p_self, p_name };
    PyObject *self = a.raw(p_self), *name = a.raw(p_name);
    // The same lookup as for a read runs in test mode, so the answer follows the same precedence.
    // The C function is called directly only when neither the slot nor the method has been
    // replaced.
    if (Py_TYPE(self)->tp_getattro == fast_getattro && type_lookup(Py_TYPE(self), ID_INHERIT) == state.fn_getattribute_inherit)
        return getattribute_inherit(self, name, Py_True);
    return call_inherit(self, name, Py_True);
}

nb::object ai_repr(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    // %R runs the parent's own repr, which comes back to this function for each inheriter up the
    // chain, so a loop of parents must be stopped.
    pyglue::RecursionGuard guard(along_the_parents);
    guard.check();
    // Two hex digits per byte plus the terminating null: 17 characters for 8-byte pointers.
    char address[2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof address, "%zx", reinterpret_cast<size_t>(self.ptr()));
    nb::object type_name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    return pyglue::steal_checked(PyUnicode_FromFormat("<%S object at 0x%s w/ parent %R>", type_name.ptr(), address,
                                                      self.attr("parent").ptr()));
}

nb::object py_type_lookup(Args a) {
    enum { p_cls, p_name };
    return pyglue::steal_checked(mro_lookup(a.raw(p_cls), a.raw(p_name)));
}

}  // namespace

// The order is: data descriptor of the class, the object's __dict__, managed rules of the parents,
// the parent's value, other class attributes, AttributeError. In the class's example, y.a finds
// nothing in B or in y and no managed rule, so it reads 1 from x. After y.a = 3 the search ends at
// the __dict__.
PyObject* getattribute_inherit(PyObject* obj, PyObject* name, PyObject* test_inherit) {
    // Each answer: False (or True) when test_inherit is true, else the value.
    auto answer = [test_inherit](bool inherited, Ref&& value) -> PyObject* {
        // The truth test may run Python code and fail, so it is made only once an answer is known.
        // In test mode the value is released and only the bool is returned.
        int testing = PyObject_IsTrue(test_inherit);
        if (testing < 0) return nullptr;
        if (testing) return Py_NewRef(inherited ? Py_True : Py_False);
        return value.release();
    };
    int local = is_local(name);
    if (local < 0) return nullptr;
    if (local) {
        int testing = PyObject_IsTrue(test_inherit);
        if (testing < 0) return nullptr;
        if (testing) Py_RETURN_FALSE;
        return next_getattribute(obj, name);
    }

    PyTypeObject* cls = Py_TYPE(obj);
    Ref descr(class_attribute(cls, name));
    if (!descr && PyErr_Occurred()) return nullptr;
    // The getter stays empty when the class lacks the name. Replacing descr further down therefore
    // cannot leave it with a dangling pointer.
    Getter f;
    if (descr) {
        if (f.probe(descr.get()) < 0) return nullptr;
        // Only __set__ gives a descriptor priority over the object's __dict__ here. One with just
        // __get__, or with __get__ and __delete__, is used after the __dict__ has been searched.
        int data_descriptor = f ? has_accessor(descr.get(), ID_SET) : 0;
        if (data_descriptor < 0) return nullptr;
        if (data_descriptor) {
            int testing = PyObject_IsTrue(test_inherit);
            if (testing < 0) return nullptr;
            // In test mode the getter is not called, so asking about inheritance does not compute
            // the value.
            if (testing) Py_RETURN_FALSE;
            return f.call(obj, cls);
        }
    }

    PyObject* raw;
    int found = instance_value(obj, name, &raw);
    if (found < 0) return nullptr;
    if (found) return answer(false, Ref(raw));

    // A name defined by the class, even as a plain default, is never taken from the parent.
    if (!descr) {
        descr.reset(object_inheritmanagedattribute(obj, name));
        if (!descr) return nullptr;
        if (descr.get() == Py_None) {
            // None has to be cleared, or the final step would return it as if it were a class
            // attribute.
            descr.reset();
        } else {
            Ref get(PyObject_GetAttr(descr.get(), ID_GET));
            if (!get) return nullptr;
            if (get.get() != Py_None) {
                int testing = PyObject_IsTrue(test_inherit);
                if (testing < 0) return nullptr;
                if (testing) {
                    // The managed rules come from a parent, but the value may be the object's own.
                    // With "_a" in the __dict__ of obj, the name "a" is reported as not inherited.
                    int own = holds_own_value(obj, descr.get(), name);
                    if (own < 0) return nullptr;
                    return Py_NewRef(own ? Py_False : Py_True);
                }
                return PyObject_CallFunctionObjArgs(get.get(), obj, cls, nullptr);
            }
        }
        found = lookup_attr(obj, ID_PARENT, &raw);
        if (found < 0) return nullptr;
        if (found) {
            Ref parent(raw);
            pyglue::RecursionGuard guard(along_the_parents);
            if (!guard) return nullptr;
            // This is a full read on the parent, so an inheriter there continues up its own chain.
            // A miss is not an error yet, and the search goes on below.
            found = lookup_attr(parent.get(), name, &raw);
            if (found < 0) return nullptr;
            if (found) {
                Ref value(raw);
                int method = PyObject_IsInstance(value.get(), reinterpret_cast<PyObject*>(&PyMethod_Type));
                if (method < 0) return nullptr;
                // A bound method of the parent is not passed on, since it would act on the parent
                // and not on obj. If x has a method run that y's class lacks, y.run ends in
                // AttributeError.
                if (!method) return answer(true, std::move(value));
            }
        }
    }
    // Descriptors without __set__ arrive here, among them the ordinary methods of the class, once
    // the object's __dict__ has shown no value of its own.
    if (f) {
        int testing = PyObject_IsTrue(test_inherit);
        if (testing < 0) return nullptr;
        if (testing) Py_RETURN_FALSE;
        return f.call(obj, cls);
    }
    if (descr) return answer(false, std::move(descr));
    int testing = PyObject_IsTrue(test_inherit);
    if (testing < 0) return nullptr;
    // A name found nowhere counts as not inherited, so isinherited returns False for it and does
    // not raise.
    if (testing) Py_RETURN_FALSE;
    raise_missing(cls, name, 50);
    return nullptr;
}

void define_inheriter(pyglue::Module& mod) {
    mod.def({"_PyType_Lookup", "(cls, name)", pyglue::adapt<py_type_lookup>,
             "The entry stored under name in the __dict__ of the first class along cls.__mro__ that "
             "holds one, or None."});

    pyglue::ClassBuilder cls(mod, "AttributesInheriter", nb::handle(),
                             "Base class of objects that show the public attributes of their parent object "
                             "until they are given values of their own.\n\n"
                             "Example::\n\n"
                             "    >>> class A(object):\n"
                             "    ...     a = 1\n"
                             "    >>> class B(AttributesInheriter):\n"
                             "    ...     pass\n"
                             "    >>> x = A()\n"
                             "    >>> y = B(parent=x)\n"
                             "    >>> y.a\n"
                             "    1\n"
                             "    >>> x.a = 2\n"
                             "    >>> y.a\n"
                             "    2\n"
                             "    >>> y.a = 3\n"
                             "    >>> x.a, y.a\n"
                             "    (2, 3)\n");
    // The class-level None lets objects created without a parent, or before __init__ has run,
    // still answer for "parent".
    cls.attr("parent", nb::none())
        .def({"__init__", "(self, parent, **kwargs)", ai_init})
        .def({"__inheritmanagedattribute__", "(self, name)", ai_inheritmanagedattribute,
              "A managedattribute carrying the rules that name has on the parent chain, working on this "
              "object, or None."})
        .def({"__getattribute__", "(self, name)", ai_getattribute})
        .def({"__getattribute_inherit__", "(self, name, test_inherit)", ai_getattribute_inherit,
              "Read name with fallback to the parent; with test_inherit true, tell whether the value "
              "comes from the parent chain."})
        .def({"__setattr__", "(self, name, value)", ai_setattr})
        .def({"__delattr__", "(self, name)", ai_delattr})
        .def({"__dir__", "(self)", ai_dir})
        .def({"isinherited", "(self, name)", ai_isinherited,
              "Whether reading name takes the value from the parent chain."})
        .def({"__repr__", "(self)", pyglue::adapt<ai_repr>});
    nb::object klass = cls.finish();
    state.inheriter = klass.ptr();
    // release keeps a reference to each function for good. The pointers are compared by identity,
    // so replacing one of these functions on a class switches off the shortcuts that depend on it.
    auto function = [&](const char* name) { return cls.function(name).release().ptr(); };
    state.fn_getattribute = function("__getattribute__");
    state.fn_getattribute_inherit = function("__getattribute_inherit__");
    state.fn_inheritmanagedattribute = function("__inheritmanagedattribute__");
    state.fn_setattr = function("__setattr__");
    state.fn_delattr = function("__delattr__");

    PyObject* dict_descr = type_lookup(reinterpret_cast<PyTypeObject*>(klass.ptr()), ID_DICT);
    if (dict_descr && Py_IS_TYPE(dict_descr, &PyGetSetDescr_Type))
        standard_dict_getter = reinterpret_cast<PyGetSetDescrObject*>(dict_descr)->d_getset->get;
    // This must follow the assignments to state, because the conditions compare against
    // state.fn_getattribute and its siblings and search the MRO for state.inheriter. Subclasses
    // that lack the slots get them at their first slow read or write.
    install_fast_slots(reinterpret_cast<PyTypeObject*>(klass.ptr()));
}

}  // namespace attributes

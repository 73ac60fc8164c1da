// Module functions and real Python classes declared from C++.
#include "pyglue/pyglue.hpp"

#include <string>
#include <vector>

namespace pyglue {

// Builds Python functions, classes and attribute hooks from C++, following what the import and
// class statements do. A ClassBuilder prepares a namespace on construction, its defining methods
// fill that namespace, and finish hands it to the metaclass and keeps the resulting class, so
// entries belong before finish. Failures leave as C++ exceptions, except in
// getattro_with_fallback, which runs as a type slot and returns null with the error set.
nb::object import_from(const char* module, const char* name) {
    nb::object fromlist = nb::make_tuple(nb::str(name));
    // The non-empty fromlist makes the import of "a.b" return a.b itself; without it the top
    // package a would come back.
    nb::object mod = steal_checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    // As the import statement does: a submodule registered without its parent's attribute.
    PyErr_Clear();
    nb::object full = nb::str("{}.{}").format(module, name);
    value = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
    if (value) return nb::borrow(value);
    // An error raised by the lookup itself is kept; only a plain miss becomes ImportError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw_pending();
}

nb::object Module::def(const FunctionDef& d) {
    nb::object fn = make_function(d, name_, nb::handle(), globals(), nb::handle());
    m_.attr(d.name) = fn;
    return fn;
}

void Module::all(std::initializer_list<const char*> names) {
    nb::object tuple = steal_checked(PyTuple_New(Py_ssize_t(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the new string's reference, so nothing is released here.
    for (const char* n : names) PyTuple_SET_ITEM(tuple.ptr(), i++, check(PyUnicode_FromString(n)));
    m_.attr("__all__") = tuple;
}

ClassBuilder::ClassBuilder(Module& module, const char* name, nb::handle bases, const char* doc, ClassBuilder* outer,
                           nb::handle kwds)
    : module_(module), outer_(outer) {
    name_ = steal_checked(PyUnicode_FromString(name));
    // Builds on the outer builder's finished qualname, so nesting adds up: C inside "A.B" becomes
    // "A.B.C".
    qualname_ = outer ? steal_checked(PyUnicode_FromFormat("%U.%s", outer->qualname_.ptr(), name)) : name_;
    // Bases must be actual classes: __mro_entries__ is not resolved here.
    if (!bases) bases_ = steal_checked(PyTuple_New(0));
    else if (PyTuple_Check(bases.ptr())) bases_ = nb::borrow(bases);
    else bases_ = nb::make_tuple(bases);
    kwds_ = kwds ? nb::borrow(kwds) : nb::object(nb::dict());
    // types.prepare_class picks the most derived metaclass and calls its __prepare__, exactly as the
    // class statement does.
    nb::object prepared = nb::module_::import_("types").attr("prepare_class")(name_, bases_, kwds_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    // prepare_class has taken "metaclass" out of these; left in, it would reach the metaclass as a
    // keyword in finish.
    kwds_ = prepared[2];
    set("__module__", module.name());
    set("__qualname__", qualname_);
    if (doc) set("__doc__", nb::str(doc));
}

void ClassBuilder::set(const char* name, nb::handle value) {
    // __prepare__ may return any mapping, so this goes through the general item protocol, not the
    // dict functions.
    if (PyObject_SetItem(ns_.ptr(), nb::str(name).ptr(), value.ptr()) < 0) throw_pending();
}

nb::object ClassBuilder::make(const FunctionDef& d) {
    nb::object qualname = steal_checked(PyUnicode_FromFormat("%U.%s", qualname_.ptr(), d.name));
    return make_function(d, module_.name(), qualname, module_.globals(), ns_);
}

ClassBuilder& ClassBuilder::def(const FunctionDef& d) {
    nb::object fn = make(d);
    // As for a class statement, __new__ is implicitly static and these two implicitly class methods.
    std::string name = d.name;
    // type.__new__ does this wrapping itself only for plain Python functions, so a function of
    // another type needs it here.
    if (name == "__new__") fn = nb::module_::import_("builtins").attr("staticmethod")(fn);
    else if (name == "__init_subclass__" || name == "__class_getitem__")
        fn = nb::module_::import_("builtins").attr("classmethod")(fn);
    set(d.name, fn);
    return *this;
}

ClassBuilder& ClassBuilder::def_static(const FunctionDef& d) {
    set(d.name, nb::module_::import_("builtins").attr("staticmethod")(make(d)));
    return *this;
}

ClassBuilder& ClassBuilder::def_class(const FunctionDef& d) {
    set(d.name, nb::module_::import_("builtins").attr("classmethod")(make(d)));
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Impl fget, Impl fset, Impl fdel, const char* doc) {
    auto accessor = [&](Impl impl, const char* signature) -> nb::object {
        // None for an absent accessor makes property refuse that operation with AttributeError.
        if (!impl) return nb::none();
        return make(FunctionDef{name, signature, impl});
    };
    nb::object prop = nb::module_::import_("builtins")
                          .attr("property")(accessor(fget, "(self)"), accessor(fset, "(self, value)"),
                                            accessor(fdel, "(self)"), doc ? nb::object(nb::str(doc)) : nb::none());
    set(name, prop);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    set(name, value);
    return *this;
}

// The inner builder should have been constructed with this one as its outer: otherwise finish also
// sets the class on the module, and its qualname lacks the prefix.
ClassBuilder& ClassBuilder::nested(ClassBuilder& inner) {
    nb::object cls = inner.finish();
    set(nb::str(inner.name_).c_str(), cls);
    return *this;
}

// Returns the entry as stored in the namespace, so for __new__ this is the staticmethod wrapper.
nb::object ClassBuilder::function(const char* name) const {
    PyObject* value = PyObject_GetItem(ns_.ptr(), nb::str(name).ptr());
    return steal_checked(value);
}

nb::object ClassBuilder::finish() {
    // Repeated calls return the same class, and the metaclass is not run again.
    if (cls_) return cls_;
    // meta(name, bases, namespace, **kwds), with the keywords types.prepare_class left over.
    nb::dict kwds = nb::borrow<nb::dict>(kwds_);
    // Borrowed pointers: the members and kwds keep the objects alive through the call.
    std::vector<PyObject*> args = {name_.ptr(), bases_.ptr(), ns_.ptr()};
    nb::object kwnames = steal_checked(PyTuple_New(Py_ssize_t(kwds.size())));
    Py_ssize_t i = 0;
    for (auto [key, value] : kwds) {
        PyTuple_SET_ITEM(kwnames.ptr(), i++, Py_NewRef(key.ptr()));
        args.push_back(value.ptr());
    }
    // The count covers positional arguments only. With one leftover keyword tag=1, args holds
    // name, bases, namespace and 1, kwnames is ("tag",), and the count stays 3.
    cls_ = steal_checked(PyObject_Vectorcall(meta_.ptr(), args.data(), 3, i ? kwnames.ptr() : nullptr));
    if (!outer_) module_.module().attr(name_) = cls_;
    return cls_;
}

// Finds the class that defines the running function, then looks the name up after it. With the
// order C, B, A and B's method running, super(B, self) reaches A's even though self is a C.
nb::object call_super(const Args& a, nb::handle self, const char* name, nb::handle args, nb::handle kwargs) {
    nb::object mro = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())->tp_mro));
    nb::str key(name);
    for (nb::handle cls : nb::borrow<nb::tuple>(mro)) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        PyObject* found = PyDict_GetItemWithError(dict, key.ptr());
        if (!found && PyErr_Occurred()) throw_pending();
        // Compared by identity with the raw class entry: a function stored inside a staticmethod,
        // classmethod or property wrapper does not match.
        if (found == a.function) {
            nb::object super = nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
            nb::object method = super.attr(key);
            return steal_checked(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
        }
    }
    throw_error(PyExc_TypeError, "super(): the calling method is not defined in the class of the instance");
}

namespace {

PyObject* getattro_with_fallback(PyObject* obj, PyObject* name) {
    // Ordinary lookup that reports a missing name as null with no error set.
    PyObject* found = _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    // An AttributeError raised inside a property getter also counts as a missing name and leads to
    // the fallback; other errors are passed on.
    if (found || PyErr_Occurred()) return found;
    // Held while it runs: the code it runs may delete it from the class.
    nb::object fallback = nb::borrow(_PyType_Lookup(Py_TYPE(obj), PYGLUE_ID("__getattr__")));
    // The quiet lookup set no error, so the usual message is made here.
    if (!fallback) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
        return nullptr;
    }
    descrgetfunc bind = Py_TYPE(fallback.ptr())->tp_descr_get;
    // Functions get obj as their first argument directly, which gives the same call as binding
    // without creating a bound method.
    if (!bind || is_function(fallback.ptr()) || PyFunction_Check(fallback.ptr())) {
        PyObject* args[] = {obj, name};
        return PyObject_Vectorcall(fallback.ptr(), args, 2, nullptr);
    }
    // Other descriptors bind themselves first; a staticmethod, for example, is then called with
    // the name alone.
    nb::object bound = nb::steal(bind(fallback.ptr(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    if (!bound) return nullptr;
    return PyObject_CallOneArg(bound.ptr(), name);
}

}  // namespace

void set_getattr_fallback(nb::handle cls) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Attribute reads on instances now bypass any __getattribute__ the class defines. Subclasses
    // that already exist keep their own slot.
    tp->tp_getattro = getattro_with_fallback;
    // The slot was written behind the type's back, so cached lookups must be invalidated.
    PyType_Modified(tp);
}

// By the slot's convention, fn receives a null object when the attribute is read through the
// class.
void set_descr_get(nb::handle cls, descrgetfunc fn) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    tp->tp_descr_get = fn;
    PyType_Modified(tp);
}

// fn also serves deletion, with a null value. Filling this slot makes instances data descriptors,
// which take precedence over the instance dictionary.
void set_descr_set(nb::handle cls, descrsetfunc fn) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    tp->tp_descr_set = fn;
    PyType_Modified(tp);
}

}  // namespace pyglue

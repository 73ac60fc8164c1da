// The factory step shared by the configuration interface and testbed: creating the plain base class
// itself hands the creation to the feature library's richer class of that kind when it can be loaded,
// and otherwise builds the base class with a QuarlLibsConfNotAvailableWarning.
#pragma once

#include "pyglue/pyglue.hpp"

namespace quarl_conf {

namespace nb = nanobind;

struct Factory {
    PyObject* base;            // the class whose __new__ this is (BaseInterface, Testbed)
    const char* module;        // the feature library's module, e.g. "quarl.libs.conf.interface"
    const char* kind;          // its class, e.g. "Interface"
    bool plain_on_type_error;  // object.__new__ refusing the class yields a plain `base`
};

// The module globals the factory step reads at each call.
inline void add_factory_globals(pyglue::Module& mod) {
    mod.attr("warnings", nb::module_::import_("warnings"));
    mod.attr("QuarlLibsConfNotAvailableWarning",
             nb::module_::import_("quarl.conf.base.warnings").attr("QuarlLibsConfNotAvailableWarning"));
}

// __new__(cls, *args, **kwargs); `globals` are the defining module's.
inline nb::object factory_new(const Factory& f, nb::handle cls, nb::handle args, nb::handle kwargs,
                              nb::handle globals) {
    nb::object factory = nb::borrow(cls);
    if (cls.ptr() == f.base) {
        nb::object found;
        nb::object library = nb::steal(PyImport_ImportModule(f.module));
        if (library) found = nb::steal(PyObject_GetAttrString(library.ptr(), f.kind));
        if (found) {
            factory = found;
        } else if (PyErr_ExceptionMatches(PyExc_ImportError) || PyErr_ExceptionMatches(PyExc_AttributeError)) {
            pyglue::HandledError handled;
            nb::object message = nb::str("Community-based Quarl version not available; Extended {kind} functionality "
                                         "will not be available: {e}")
                                     .attr("format")(nb::arg("kind") = f.kind, nb::arg("e") = handled.value());
            pyglue::global(globals, PYGLUE_ID("warnings"))
                .attr("warn")(message, pyglue::global(globals, PYGLUE_ID("QuarlLibsConfNotAvailableWarning")));
        } else {
            pyglue::throw_pending();
        }
    }
    nb::tuple positional = nb::borrow<nb::tuple>(args);
    nb::dict keywords = nb::borrow<nb::dict>(kwargs);
    if (!factory.is(cls)) return factory.attr("__new__")(factory, *positional, **keywords);
    nb::object super = pyglue::steal_checked(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PySuper_Type), f.base, cls.ptr(), nullptr));
    nb::object following = super.attr("__new__");
    nb::object plain = nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__");
    if (!following.is(plain)) return following(factory, *positional, **keywords);
    if (!f.plain_on_type_error) return following(factory);
    PyObject* made = PyObject_CallOneArg(following.ptr(), factory.ptr());
    if (made) return nb::steal(made);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
    pyglue::HandledError handled;
    return following(nb::handle(f.base));
}

}  // namespace quarl_conf

// quarl.abstract.token: AbstractToken, the token an abstraction package declares for itself, and
// TokenChain, the tokens met on the way down nested token packages, pushed and popped by track().
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::call_method;
using pyglue::getattr;
using pyglue::setattr;
using pyglue::steal_checked;

// ---- AbstractToken -------------------------------------------------------------------------------

nb::object token_init(Args a) {
    // The enumerators index the arguments and must stay in the order of the signature string given
    // to def(), here "(self, modulename)".
    enum { p_self, p_modulename };
    nb::handle self = a[p_self], modulename = a[p_modulename];
    nb::object parts = modulename.attr("split")(nb::str("."));
    // The name is the last dotted part: "pkg.sub.leaf" splits into three parts and gives "leaf",
    // and a name without dots is kept whole.
    setattr(self, PYGLUE_ID("name"), parts[nb::int_(-1)]);
    setattr(self, PYGLUE_ID("modulename"), modulename);
    return nb::none();
}

nb::object token_module(Args a) {
    enum { p_self };
    // The token stores only the module's name and looks it up in sys.modules on each access, so a
    // module missing there raises KeyError. PySys_GetObject returns a borrowed reference, hence
    // the borrow.
    nb::object modules = nb::borrow(PySys_GetObject("modules"));
    return steal_checked(PyObject_GetItem(modules.ptr(), getattr(a[p_self], PYGLUE_ID("modulename")).ptr()));
}

// ---- TokenChain ----------------------------------------------------------------------------------

nb::object chain_init(Args a) {
    enum { p_self, p_chain };
    int given = PyObject_IsTrue(a.raw(p_chain));
    if (given < 0) pyglue::throw_pending();
    // A truthy chain is stored as the very object passed in, so later pushes change the caller's
    // list too. None or an empty list gets a new list instead.
    setattr(a[p_self], PYGLUE_ID("_chain"), given ? nb::borrow(a[p_chain]) : nb::object(nb::list()));
    return nb::none();
}

// The steps of the generator behind track(): the first next() pushes the module's token and yields the
// chain; the second pops it again and stops.  throw() (an exception left the with-block) re-raises the
// exception and leaves the chain as it is.
struct TrackSteps {
    nb::object chain, module;
    // 0 is before the first next(), 1 is suspended inside the with-block, 2 is finished.
    int stage = 0;
    // Set only when a token was appended, so that the second step never pops an entry belonging to
    // an outer block.
    bool pushed = false;
};

nb::object track_next(TrackSteps& steps) {
    if (steps.stage == 0) {
        // The stage advances before any Python code runs, so a step that raises is not repeated by
        // a further next().
        steps.stage = 1;
        nb::object held = pyglue::optional_attr(steps.module, PYGLUE_ID("__abstract_token"));
        // A missing token and one set to None are treated alike: nothing is pushed, yet the chain
        // is still yielded.
        if (!held) held = nb::none();
        if (!held.is_none()) {
            getattr(steps.chain, PYGLUE_ID("_chain")).attr("append")(held);
            steps.pushed = true;
        }
        return steps.chain;
    }
    if (steps.stage == 1) {
        steps.stage = 2;
        // pop() takes the last entry, which is this block's own token as long as nested blocks are
        // left in reverse order of entry.
        if (steps.pushed) getattr(steps.chain, PYGLUE_ID("_chain")).attr("pop")();
    }
    throw nb::stop_iteration();
}

void track_throw(TrackSteps& steps, nb::handle type, nb::handle value, nb::handle traceback) {
    steps.stage = 2;
    // Both call forms are accepted: throw(exc) puts the exception in the type slot, while
    // throw(type, exc, tb) fills all three. A class without a value is instantiated below.
    nb::handle given = value.is_none() ? type : value;
    nb::object exc = PyExceptionClass_Check(given.ptr()) ? given() : nb::borrow(given);
    if (!traceback.is_none()) PyException_SetTraceback(exc.ptr(), traceback.ptr());
    // The error is set on the interpreter first because the python_error constructor picks up the
    // pending exception.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

nb::object chain_track(Args a) {
    enum { p_self, p_module };
    // Nothing is pushed here. The steps object holds its own references to chain and module, and
    // work starts with the first next().
    TrackSteps steps;
    steps.chain = nb::borrow(a[p_self]);
    steps.module = nb::borrow(a[p_module]);
    return nb::cast(std::move(steps));
}

nb::object chain_iter(Args a) {
    enum { p_self };
    return steal_checked(PyObject_GetIter(getattr(a[p_self], PYGLUE_ID("_chain")).ptr()));
}

// Builds a new list on each call, so callers may convert or search it without touching the chain.
nb::object names_of(nb::handle self) {
    nb::list names;
    for (nb::handle token : getattr(self, PYGLUE_ID("_chain"))) names.append(getattr(token, PYGLUE_ID("name")));
    return names;
}

nb::object chain_to_tuple(Args a) {
    enum { p_self };
    return steal_checked(PySequence_Tuple(names_of(a[p_self]).ptr()));
}

nb::object chain_str(Args a) {
    enum { p_self };
    // Goes through the to_tuple method, so an override in a subclass also changes str() and
    // repr().
    return steal_checked(PyObject_Str(call_method(a[p_self], PYGLUE_ID("to_tuple")).ptr()));
}

nb::object chain_copy(Args a) {
    enum { p_self };
    // Uses the object's own type, so copying a subclass instance gives that subclass. The list is
    // new but the tokens in it are shared.
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(a.raw(p_self))));
    nb::object copied = steal_checked(PySequence_List(getattr(a[p_self], PYGLUE_ID("_chain")).ptr()));
    return cls(copied);
}

nb::object chain_contains(Args a) {
    enum { p_self, p_value };
    nb::handle self = a[p_self], value = a[p_value];
    // Tokens are compared first and names only if none matched, so both a token object and its
    // name string are found.
    int found = PySequence_Contains(getattr(self, PYGLUE_ID("_chain")).ptr(), value.ptr());
    if (found < 0) pyglue::throw_pending();
    if (!found) found = PySequence_Contains(names_of(self).ptr(), value.ptr());
    if (found < 0) pyglue::throw_pending();
    return nb::bool_(found != 0);
}

}  // namespace

PYGLUE_MODULE(token, m) {
    pyglue::Module mod(m);
    nb::object contextmanager = nb::module_::import_("contextlib").attr("contextmanager");

    nb::object steps_type = nb::class_<TrackSteps>(m, "_TrackSteps")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__",
             [](TrackSteps& steps) {
                 // nanobind translates its own error type only.
                 try {
                     return track_next(steps);
                 } catch (const pyglue::error_already_set&) {
                     throw nb::python_error();
                 }
             })
        .def("throw", &track_throw, nb::arg("type"), nb::arg("value").none() = nb::none(),
             nb::arg("traceback").none() = nb::none());
    // The steps type is an implementation detail of track(): kept alive for the process (as a static
    // type would be) but not in the module's namespace.
    steps_type.inc_ref();
    nb::delattr(m, "_TrackSteps");

    pyglue::ClassBuilder token(mod, "AbstractToken");
    token.def({"__init__", "(self, modulename)", pyglue::adapt<token_init>})
        .property("module", pyglue::adapt<token_module>);
    token.finish();

    pyglue::ClassBuilder chain(mod, "TokenChain");
    chain.def({"__init__", "(self, chain=None)", pyglue::adapt<chain_init>})
        .def({"track", "(self, module)", pyglue::adapt<chain_track>});
    // Replaces the plain method by its contextmanager form, so it must follow the def() that
    // creates it. The wrapper drives the returned steps object through next() and throw() as it
    // would a generator.
    chain.attr("track", contextmanager(chain.function("track")));
    chain.def({"__iter__", "(self)", pyglue::adapt<chain_iter>})
        .def({"to_tuple", "(self)", pyglue::adapt<chain_to_tuple>})
        .def({"__str__", "(self)", pyglue::adapt<chain_str>})
        .def({"__repr__", "(self)", pyglue::adapt<chain_str>})
        .def({"copy", "(self)", pyglue::adapt<chain_copy>})
        .def({"__contains__", "(self, value)", pyglue::adapt<chain_contains>});
    chain.finish();
}

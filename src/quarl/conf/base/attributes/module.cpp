// quarl.conf.base.attributes: attribute inheritance from parent objects, sub-attribute objects and
// their keyed containers, and AttributesHelper, which selects, reads and formats the attributes of
// configuration objects.
#include "attributes.hpp"

namespace attributes {

// Filled in while the module initialises and read by the other definitions. It holds raw pointers,
// so whatever is stored here must stay alive by other means.
State state;

// Looks `log` up in the module's globals on each call, so rebinding that name there takes effect
// at once. On failure it returns -1 with a Python exception pending, which debug() turns into a
// C++ throw.
int log_debug(PyObject* format, std::initializer_list<PyObject*> args) {
    PyObject* log = PyDict_GetItemWithError(state.module_dict, PYGLUE_ID("log"));
    if (!log) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'log' is not defined");
        return -1;
    }
    // The logger and the format take two of the eight slots, so a call may pass at most six
    // further arguments.
    PyObject* argv[8] = {log, format};
    size_t n = 2;
    for (PyObject* a : args) argv[n++] = a;
    return pyglue::drop_result(PyObject_VectorcallMethod(PYGLUE_ID("debug"), argv, n, nullptr)) ? 0 : -1;
}

void debug(PyObject* format, std::initializer_list<PyObject*> args) {
    if (log_debug(format, args) < 0) pyglue::throw_pending();
}

}  // namespace attributes

PYGLUE_MODULE(attributes, m) {
    using namespace attributes;
    pyglue::Module mod(m);
    state.module_dict = mod.globals().ptr();

    nb::object log = pyglue::get_logger(mod.name());
    mod.attr("log", log);
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    nb::object marker = pyglue::steal_checked(PyObject_CallNoArgs(object_type));
    mod.attr("_marker", marker);
    // The same object is published as `_marker` and kept here, because keyed_init recognises an
    // omitted key by identity.
    state.marker = marker.release().ptr();

    // release() gives up the handle's ownership without dropping the reference, so the stored
    // pointers stay valid after this function returns.
    auto keep = [](nb::object o) { return o.release().ptr(); };
    state.managedattribute = keep(nb::module_::import_("quarl.decorator").attr("managedattribute"));
    nb::module_ collections = nb::module_::import_("collections");
    nb::module_ abc = nb::module_::import_("collections.abc");
    state.defaultdict = keep(collections.attr("defaultdict"));
    state.abc_mapping = keep(abc.attr("Mapping"));
    state.abc_sequence = keep(abc.attr("Sequence"));
    state.abc_iterable = keep(abc.attr("Iterable"));
    state.abc_sized = keep(abc.attr("Sized"));
    state.copy = keep(nb::module_::import_("copy").attr("copy"));

    // The define calls come after the imports because they use what those stored:
    // define_subattributes, for one, builds its key attributes through state.managedattribute.
    define_inheriter(mod);
    define_subattributes(mod);
    define_dicts(mod);
    define_helper(mod);
}

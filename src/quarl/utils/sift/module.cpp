// quarl.utils.sift: Sift, chainable queries over a nested dictionary flattened into leaf entries
// (containment, key-value and integer filters, value retrieval, rebuilding), and query text that
// writes such a chain as one line.
#include "sift.hpp"

namespace siftmod {
State state;
}

PYGLUE_MODULE(sift, m) {
    using namespace siftmod;
    pyglue::Module mod(m);
    nb::module_ re = nb::module_::import_("re");
    mod.attr("re", re);
    if (PyModule_CheckExact(re.ptr())) {  // not a stand-in put in its place before this module was imported
        nb::object probe = re.attr("compile")(nb::str(""));
        state.pattern_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(Py_TYPE(probe.ptr())));
        state.pattern_flags = nb::object(probe.attr("flags")).release().ptr();
        state.re_module = Py_NewRef(re.ptr());
        state.re_compile = nb::object(re.attr("compile")).release().ptr();
    }
    mod.attr("logging", nb::module_::import_("logging"));
    nb::module_ listdict = nb::module_::import_("kavex.datastructures.listdict");
    state.listdict = nb::object(listdict.attr("ListDict")).release().ptr();
    state.entry_type = nb::object(listdict.attr("Entry")).release().ptr();
    state.marker_type = nb::object(listdict.attr("IndexMarker")).release().ptr();
    note_marker_texts();
    mod.attr("ListDict", nb::handle(state.listdict));
    mod.attr("IndexMarker", nb::handle(state.marker_type));
    mod.attr("str_to_list", nb::module_::import_("quarl.utils.dotreach").attr("str_to_list"));
    mod.attr("log", pyglue::get_logger(nb::str("quarl.utils.sift")));
    define_lazy_entry_list(mod);
    define_sift(mod);
}

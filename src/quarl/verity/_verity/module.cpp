// quarl.verity._verity: predicates, objects whose truth value runs a test and whose dump explains
// the outcome: the Predicate base with its signals and flattening, the and/or/not combinators, the
// timed predicates and prerequisites that poll, and the membership, call, range, equality,
// subset/superset and sequence-diff comparisons.
#include "verity.hpp"

namespace veritymod {

PyObject* iterable_abc = nullptr;
PyObject* sequence_abc = nullptr;
PyObject* mapping_abc = nullptr;

}  // namespace veritymod

PYGLUE_MODULE(_verity, m) {
    using namespace veritymod;
    pyglue::Module mod(m);
    for (const char* name : {"sys", "logging", "time"}) mod.attr(name, nb::module_::import_(name));
    nb::object abc = nb::module_::import_("collections.abc");
    mod.attr("collections", nb::module_::import_("collections"));
    mod.attr("SequenceMatcher", nb::module_::import_("difflib").attr("SequenceMatcher"));
    mod.attr("signature", nb::module_::import_("inspect").attr("signature"));
    iterable_abc = nb::object(abc.attr("Iterable")).release().ptr();
    sequence_abc = nb::object(abc.attr("Sequence")).release().ptr();
    mapping_abc = nb::object(abc.attr("Mapping")).release().ptr();

    nb::object version = nb::module_::import_("sys").attr("version_info");
    nb::object three = nb::make_tuple(3, 0);
    int python3 = PyObject_RichCompareBool(version.ptr(), three.ptr(), Py_GE);
    if (python3 < 0) pyglue::throw_pending();
    mod.attr("python3", nb::bool_(python3));
    mod.attr("logger", pyglue::get_logger(mod.name()));
    mod.attr("DEFAULT_INTERVAL", nb::int_(2));

    nb::object predicate_class = define_base(mod);
    define_timed(mod, predicate_class);
    define_combinators(mod, predicate_class);
    define_calls(mod, predicate_class);
    define_comparisons(mod, predicate_class);
    define_sequence(mod, predicate_class);
}

// quarl.ops.base.maker: the branch records of a regex source walk (AttributesOptions, AttributeOption).
#include "maker.hpp"

namespace makermod {

// Records the branches met while walking a source with regex elements, each as a variable name, a
// key and an output. The options object starts with an empty "items" list, and its create_branch
// appends one record per call. Destination building later reads that list, prunes it and makes one
// tree from each remaining record.
PyObject* options_type = nullptr;
PyObject* option_type = nullptr;

namespace {

nb::object options_init(Args a) {
    enum { p_self };
    setattr(a[p_self], PYGLUE_ID("items"), nb::list());
    return nb::none();
}

}  // namespace

nb::object options_create_branch(Args a) {
    enum { p_self, p_var, p_key };
    // The class is looked up in the module globals at each call, so a replacement bound there is
    // the one used.
    nb::object branch = call(global(a.globals, PYGLUE_ID("AttributeOption")), {a[p_var], a[p_key]});
    append(getattr(a[p_self], PYGLUE_ID("items")), branch);
    return nb::none();
}

nb::object option_init(Args a) {
    enum { p_self, p_var, p_key };
    nb::object deque = global(a.globals, PYGLUE_ID("deque"));
    // The two deques run in parallel: the position of a variable in "variables" is the position of
    // its value in "key".
    nb::object variables = deque(), key = deque();
    call_method(variables, PYGLUE_ID("append"), a[p_var]);
    call_method(key, PYGLUE_ID("append"), a[p_key]);
    setattr(a[p_self], PYGLUE_ID("variables"), variables);
    setattr(a[p_self], PYGLUE_ID("key"), key);
    setattr(a[p_self], PYGLUE_ID("output"), nb::none());
    return nb::none();
}

void define_branch_records(pyglue::Module& mod) {
    pyglue::ClassBuilder options(mod, "AttributesOptions");
    options.def({"__init__", "(self)", pyglue::adapt<options_init>})
        .def({"create_branch", "(self, var, key)", pyglue::adapt<options_create_branch>});
    options_type = options.finish().release().ptr();  // kept for the life of the process

    pyglue::ClassBuilder option(mod, "AttributeOption");
    option.def({"__init__", "(self, var, key)", pyglue::adapt<option_init>});
    option_type = option.finish().release().ptr();
}

}  // namespace makermod

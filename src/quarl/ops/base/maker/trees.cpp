// quarl.ops.base.maker: the learned-value trees, CmdDicts that remember which parser gave each value,
// with their merge.
#include "maker.hpp"

namespace makermod {

// Null until define_trees sets it. Comparing it by pointer with the module global CmdDict tells
// whether the class has been replaced.
PyObject* cmd_dict_type = nullptr;

// A new, empty CmdDict: the module's class built directly, or whatever the module global now names.
nb::object new_cmd_dict(nb::handle g) {
    nb::object cls = global(g, PYGLUE_ID("CmdDict"));
    // A replacement class is called without arguments and must itself provide the `leaf_dict`
    // attribute the tree functions read.
    if (cls.ptr() != cmd_dict_type) return cls();
    static PyObject* empty = PyTuple_New(0);
    // dict's tp_new does not run __init__, so leaf_dict has to be set by hand; keep this in step
    // with cmd_dict_init.
    nb::object obj = steal_checked(PyDict_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), empty, nullptr));
    setattr(obj, PYGLUE_ID("leaf_dict"), new_dict());
    return obj;
}

namespace {

nb::object cmd_dict_init(Args a) {
    // The order of these indices follows the parameter order in the signature string given in
    // define_trees.
    enum { p_self, p_args, p_kwargs };
    nb::object result = pyglue::call_super(a, a[p_self], "__init__", a[p_args], a[p_kwargs]);
    // leaf_dict starts empty even when the arguments filled the dict, so CmdDict(other) copies the
    // entries but not the commands recorded for them. Being an attribute, it never shows up among
    // the keys.
    setattr(a[p_self], PYGLUE_ID("leaf_dict"), new_dict());
    return nb::none();
}

}  // namespace

// The merge of two different values under one key.
[[noreturn]] void merge_conflict(nb::handle key, nb::handle held) {
    // The message names the type of the value already in the tree, not that of the newcomer.
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(held.ptr()));
    raise_new(PyExc_Exception, format("{key} cannot be merged as it already exists with type {ty}.",
                                      {{PYGLUE_ID("key"), key}, {PYGLUE_ID("ty"), type}}));
}

// Merge b into a in place (see _merge_dict).
void merge_into(nb::handle a, nb::handle b) {
    pyglue::RecursionGuard guard(" in _merge_dict");
    guard.check();
    // Entries go into `a` one by one as `b` is iterated, so a conflict part way leaves the earlier
    // ones merged.
    nb::object keys = steal_checked(PyObject_GetIter(b.ptr()));
    nb::object b_leaf_dict, a_leaf_dict;
    while (PyObject* raw = PyIter_Next(keys.ptr())) {
        nb::object key = nb::steal(raw);
        int has = PySequence_Contains(a.ptr(), key.ptr());
        if (has < 0) pyglue::throw_pending();
        nb::object bv = steal_checked(PyObject_GetItem(b.ptr(), key.ptr()));
        if (has) {
            nb::object av = steal_checked(PyObject_GetItem(a.ptr(), key.ptr()));
            // Two dicts under one key are merged level by level: {'x': {'p': 1}} with {'x': {'q':
            // 2}} gives {'x': {'p': 1, 'q': 2}}. Equal values of other kinds are no conflict; `a`
            // then keeps its own value and the command recorded for it.
            if (PyDict_Check(av.ptr()) && PyDict_Check(bv.ptr())) {
                merge_into(av, bv);
            } else if (!equal(av, bv)) {
                merge_conflict(key, av);
            }
            continue;
        }
        // The value is stored without a copy, so a whole subtree taken from `b` is shared
        // afterwards, and a later merge into `a` can change `b` as well.
        if (PyObject_SetItem(a.ptr(), key.ptr(), bv.ptr()) < 0) pyglue::throw_pending();
        // Fetched only when `b` brings a new key, so levels that add nothing need no leaf_dict;
        // `a` needs one only when `b` has a command recorded for that key.
        if (!b_leaf_dict) b_leaf_dict = getattr(b, PYGLUE_ID("leaf_dict"));
        // A key that holds a subtree normally has no entry here, because the commands sit in the
        // leaf_dict of the level that holds the plain values.
        if (contains(b_leaf_dict, key)) {
            if (!a_leaf_dict) a_leaf_dict = getattr(a, PYGLUE_ID("leaf_dict"));
            nb::object cmd = steal_checked(PyObject_GetItem(b_leaf_dict.ptr(), key.ptr()));
            if (PyObject_SetItem(a_leaf_dict.ptr(), key.ptr(), cmd.ptr()) < 0) pyglue::throw_pending();
        }
    }
    // PyIter_Next returns null both at the end and on failure; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) pyglue::throw_pending();
}

nb::object merge_dict(Args a) {
    enum { p_a, p_b, p_path };
    merge_into(a[p_a], a[p_b]);
    return nb::borrow(a[p_a]);
}

// _merge_dict(a, b): the module's own merge, or whatever the module global now names.
nb::object merge(nb::handle g, nb::handle a, nb::handle b) {
    // A replaced _merge_dict is honoured, and its return value is used, which need not be `a`
    // itself.
    if (is_own(g, PYGLUE_ID("_merge_dict"), pyglue::adapt<merge_dict>)) {
        merge_into(a, b);
        return nb::borrow(a);
    }
    return call(global(g, PYGLUE_ID("_merge_dict")), {a, b});
}

// Copies one level into a CmdDict, then replaces nested dicts by trees of their own and files
// `cmd` for the other keys. {'a': 1, 'b': {'c': 2}} gives leaf_dict {'a': cmd} at the top and
// {'c': cmd} under 'b'. With the module's own CmdDict the output's dicts are left unchanged.
nb::object keep_going_tree(nb::handle g, nb::handle output, nb::handle cmd) {
    pyglue::RecursionGuard guard(" in keep_going");
    guard.check();
    nb::object tree;
    // Any other case goes through the class's constructor, which decides whether it accepts an
    // output that is not a dict.
    if (PyDict_Check(output.ptr()) && global(g, PYGLUE_ID("CmdDict")).ptr() == cmd_dict_type) {
        tree = new_cmd_dict(g);
        if (PyDict_Update(tree.ptr(), output.ptr()) < 0) pyglue::throw_pending();
    } else {
        tree = global(g, PYGLUE_ID("CmdDict"))(output);
    }
    nb::object leaf_dict = getattr(tree, PYGLUE_ID("leaf_dict"));
    // Replacing values never changes the keys, so walking a snapshot of the items is the same walk.
    nb::object items = steal_checked(PySequence_List(call_method(tree, PYGLUE_ID("items")).ptr()));
    for (nb::handle pair : items) {
        auto [key, value] = unpack_pair(pair);  // a CmdDict the module global names may yield any pairs
        // An empty dict becomes an empty tree with no command recorded anywhere; a list counts as
        // a plain value even when it holds dicts.
        if (PyDict_Check(value.ptr())) {
            nb::object sub = keep_going_tree(g, value, cmd);
            if (PyObject_SetItem(tree.ptr(), key.ptr(), sub.ptr()) < 0) pyglue::throw_pending();
        } else if (PyObject_SetItem(leaf_dict.ptr(), key.ptr(), cmd.ptr()) < 0) {
            pyglue::throw_pending();
        }
    }
    return tree;
}

nb::object keep_going(Args a) {
    enum { p_output, p_cmd };
    return keep_going_tree(a.globals, a[p_output], a[p_cmd]);
}

namespace {

// Each path is a sequence of keys, and the output is put under its last one: [['a', 'b']] with
// output 5 gives {'a': {'b': 5}}, and the inner level's leaf_dict is {'b': cmd}.
nb::object list_to_tree(nb::handle g, nb::handle path, nb::handle output, nb::handle cmd) {
    nb::object result = new_cmd_dict(g);
    bool output_is_mapping = PyDict_Check(output.ptr());
    bool own_keep_going = is_own(g, PYGLUE_ID("keep_going"), pyglue::adapt<keep_going>);
    for (nb::handle keys : path) {
        nb::object level = result;
        // The length is needed to recognise the last key, so each path must be sized as well as
        // iterable; an empty path adds nothing.
        Py_ssize_t count = length(keys);
        Py_ssize_t index = 0;
        for (nb::handle key : keys) {
            if (index == count - 1) {
                if (output_is_mapping) {
                    // The tree is built anew for each path, so with the module's own keep_going
                    // two paths do not share their levels. A plain output is stored as the same
                    // object under each path.
                    nb::object tree = own_keep_going ? keep_going_tree(g, output, cmd)
                                                     : call(global(g, PYGLUE_ID("keep_going")), {output, cmd});
                    if (PyObject_SetItem(level.ptr(), key.ptr(), tree.ptr()) < 0) pyglue::throw_pending();
                } else {
                    if (PyObject_SetItem(level.ptr(), key.ptr(), output.ptr()) < 0) pyglue::throw_pending();
                    nb::object leaf_dict = getattr(level, PYGLUE_ID("leaf_dict"));
                    if (PyObject_SetItem(leaf_dict.ptr(), key.ptr(), cmd.ptr()) < 0) pyglue::throw_pending();
                }
            } else {
                // A level made by an earlier path is reused, so [['a', 'b'], ['a', 'c']] gives one
                // 'a' with both keys below it.
                int has = PySequence_Contains(level.ptr(), key.ptr());
                if (has < 0) pyglue::throw_pending();
                if (!has) {
                    nb::object sub = new_cmd_dict(g);
                    if (PyObject_SetItem(level.ptr(), key.ptr(), sub.ptr()) < 0) pyglue::throw_pending();
                }
                level = steal_checked(PyObject_GetItem(level.ptr(), key.ptr()));
            }
            ++index;
        }
    }
    return result;
}

}  // namespace

nb::object list_to_dict(Args a) {
    enum { p_path, p_output, p_cmd };
    return list_to_tree(a.globals, a[p_path], a[p_output], a[p_cmd]);
}

// _list_to_dict([path], output, cmd): the module's own, or whatever the module global now names.
nb::object one_path_tree(nb::handle g, bool own, nb::handle path, nb::handle output, nb::handle cmd) {
    nb::object paths = steal_checked(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, and `path` is only borrowed here, hence the new one.
    PyList_SET_ITEM(paths.ptr(), 0, Py_NewRef(path.ptr()));
    if (own) return list_to_tree(g, paths, output, cmd);
    return call(global(g, PYGLUE_ID("_list_to_dict")), {paths, output, cmd});
}

void define_trees(pyglue::Module& mod) {
    mod.def({"_merge_dict", "(a, b, path=None)", pyglue::adapt<merge_dict>,
             "merges b into a for as many level as there is"});

    // Deriving from dict lets PyDict_Check accept these trees wherever a mapping is tested for;
    // PyDict_CheckExact does not accept them.
    pyglue::ClassBuilder cmd_dict(mod, "CmdDict", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))));
    cmd_dict.def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<cmd_dict_init>});
    // The reference is released on purpose and never dropped. Until it is stored, new_cmd_dict
    // cannot recognise the class as the module's own.
    cmd_dict_type = cmd_dict.finish().release().ptr();  // kept for the life of the process

    mod.def({"keep_going", "(output, cmd)", pyglue::adapt<keep_going>,
             "Recursively loop over the dict until we reach the deepest level\n"
             "then we assing the cmd to the dictionary keys."});
    mod.def({"_list_to_dict", "(path, output, cmd)", pyglue::adapt<list_to_dict>,
             "From a list create a dictionary structure\n\nLast value of the list is the value of the dictionary"});
}

}  // namespace makermod

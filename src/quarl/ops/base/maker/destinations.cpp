// quarl.ops.base.maker: the Leaf's destination building, one tree per branch merged into the value of a
// feature attribute, and Leaf.make.
#include "maker.hpp"

#include <utility>
#include <vector>

namespace makermod {

namespace {

// The entry of a branch's key list at the first position of `var` among its variables.
nb::object key_value(nb::handle branch, nb::handle var) {
    nb::object at = call_method(getattr(branch, PYGLUE_ID("variables")), PYGLUE_ID("index"), var);
    return steal_checked(PyObject_GetItem(getattr(branch, PYGLUE_ID("key")).ptr(), at.ptr()));
}

// Drop the branches whose key value for the element's group does not fit the element.
void prune(nb::handle g, nb::handle self, nb::handle element, nb::handle correct_output) {
    nb::object pattern =
        compile_element(g, element, PyExc_ValueError, "'{item}' is not a valid regex expression", PYGLUE_ID("item"));
    nb::object var = first_group(pattern);
    Held names = brace_names(g, element);
    nb::object match = getattr(pattern, PYGLUE_ID("match"));
    // Held, here and below: a branch's own code (its attributes, its key's text) may empty any list
    // holding it.
    Held snapshot = held_items(correct_output), kept;
    size_t visited = 0;
    // The branches dropped so far leave the caller's list even when a later branch fails.
    auto commit = [&] {
        kept.insert(kept.end(), snapshot.begin() + Py_ssize_t(visited), snapshot.end());
        nb::object now = list_of(kept);
        nb::object everything = steal_checked(PySlice_New(nullptr, nullptr, nullptr));
        if (PyObject_SetItem(correct_output.ptr(), everything.ptr(), now.ptr()) < 0) pyglue::throw_pending();
    };
    bool ok = attempt([&] {
        for (; visited < snapshot.size(); ++visited) {
            nb::handle branch = snapshot[visited];
            nb::object variables = getattr(branch, PYGLUE_ID("variables"));
            if (!contains(variables, var))
                raise_new(PyExc_ValueError, format("'{var}' is not in the possible group of choice: '{variables}'",
                                                   {{PYGLUE_ID("var"), var}, {PYGLUE_ID("variables"), variables}}));
            nb::object value = key_value(branch, var);
            nb::object test;
            if (names.size() == 1) {
                nb::handle name = names[0];
                if (!contains(getattr(self, PYGLUE_ID("callables")), name))
                    raise_new(PyExc_ValueError, format("'{reg}' is not defined in 'callables' dictionary",
                                                       {{PYGLUE_ID("reg"), name}}));
                test = value;
            } else {
                test = call(match, {steal_checked(PyObject_Str(value.ptr()))});
            }
            if (!test.is_none()) kept.push_back(nb::borrow(branch));
        }
    });
    if (ok) {
        commit();
        return;
    }
    nb::object error = pyglue::fetch_error();
    commit();
    pyglue::restore_error(error);
    pyglue::throw_pending();
}

// The destination trees of one build: one (key path, leaf value) per remaining branch, in branch order.
struct BranchTrees {
    nb::handle g, cmd;
    std::vector<std::pair<nb::object, nb::object>> entries;

    // The trees as _list_to_dict (the module global) makes them.
    nb::object trees(bool own) const {
        nb::object made = nb::list();
        for (auto& [path, value] : entries) append(made, one_path_tree(g, own, path, value, cmd));
        return made;
    }
};

// A value placed by the module's own _list_to_dict, made as a deep copy of its tree would make it: the
// CmdDicts of the tree are new objects nobody else holds, so only the values that are not atomic need
// copying (through one memo, as one deepcopy of the tree would).  When a copy fails the value stays as it
// is, as the copy of the whole tree would have failed.
nb::object adopted(nb::handle g, nb::handle value) {
    DeepCopy copy(g);
    std::vector<std::pair<nb::object, nb::object>> places;  // (node, key) whose value needs a copy
    std::vector<nb::object> originals;
    if (!PyDict_Check(value.ptr())) {
        if (DeepCopy::atomic(value.ptr())) return nb::borrow(value);
        nb::object copied;
        if (attempt([&] { copied = copy(value); })) return copied;
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        return nb::borrow(value);
    }
    std::vector<nb::object> pending{nb::borrow(value)};
    while (!pending.empty()) {
        nb::object node = pending.back();
        pending.pop_back();
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &key, &item)) {
            if (reinterpret_cast<PyObject*>(Py_TYPE(item)) == cmd_dict_type) {
                pending.push_back(nb::borrow(item));
            } else if (!DeepCopy::atomic(item)) {
                places.emplace_back(node, nb::borrow(key));
                originals.push_back(nb::borrow(item));
            }
        }
    }
    for (auto& item : originals) {
        if (!attempt([&] { item = copy(item); })) {
            if (!pending_is_exception()) pyglue::throw_pending();
            PyErr_Clear();
            return nb::borrow(value);
        }
    }
    for (size_t i = 0; i < originals.size(); ++i) set_item(places[i].first, places[i].second, originals[i]);
    return nb::borrow(value);
}

// merge_into(tree, the tree of one key path and leaf value), without making that tree: the path is walked
// in `tree`, a level missing there is made as _list_to_dict would make it, and the value is placed (a
// mapping as its keep_going tree) or compared as the merge would.
void merge_path(nb::handle g, nb::handle tree, nb::handle path, nb::handle value, nb::handle cmd) {
    // Held, as the level's entry below: a key's hash or comparison may empty any list or take the entry
    // out of any dictionary holding it.
    Held keys = held_items(path);
    size_t count = keys.size();
    if (count == 0) return;
    nb::object level = nb::borrow(tree);
    for (size_t i = 0; i < count; ++i) {
        nb::handle key = keys[i];
        bool last = i == count - 1;
        nb::object held = nb::borrow(PyDict_GetItemWithError(level.ptr(), key.ptr()));
        if (!held && PyErr_Occurred()) pyglue::throw_pending();
        if (!last) {
            if (!held) {
                nb::object sub = new_cmd_dict(g);
                set_item(level, key, sub);
                level = sub;
            } else if (PyDict_Check(held.ptr())) {
                level = held;
            } else {
                // The merge compares a value with the level it would bring: equal, nothing changes.
                nb::object chain = one_path_tree(g, true, list_of(keys, i + 1), value, cmd);
                if (!equal(held, chain)) merge_conflict(key, held);
                return;
            }
            continue;
        }
        nb::object placed = PyDict_Check(value.ptr()) ? keep_going_tree(g, value, cmd) : nb::borrow(value);
        if (!held) {
            set_item(level, key, adopted(g, placed));
            if (!PyDict_Check(value.ptr())) set_item(getattr(level, PYGLUE_ID("leaf_dict")), key, cmd);
        } else if (PyDict_Check(held.ptr()) && PyDict_Check(placed.ptr())) {
            merge_into(held, adopted(g, placed));
        } else if (!equal(held, placed)) {
            merge_conflict(key, held);
        }
    }
}

// Merge the per-branch trees into one, as the sequence merged = _merge_dict(deepcopy(tree), merged)
// over the trees in order does: the later branch's keys first at every level.  With the module's own
// tree functions, merging every (adopted) tree, the last first, into one accumulator gives the same keys,
// order, values and recorded commands in linear time; when that meets a conflict, the sequence itself
// runs on trees made anew, so the error is the same one.
nb::object merge_branches(const BranchTrees& branches) {
    nb::handle g = branches.g;
    bool own = is_own(g, PYGLUE_ID("_list_to_dict"), pyglue::adapt<list_to_dict>);
    auto sequence = [&]() {
        nb::object merged = new_dict();
        for (nb::handle tree : branches.trees(own)) {
            nb::object copy;
            if (!attempt([&] { copy = deep_copy(g, tree); })) {
                if (!pending_is_exception()) pyglue::throw_pending();
                PyErr_Clear();
                copy = nb::borrow(tree);
            }
            merged = merge(g, copy, merged);
        }
        return merged;
    };
    bool fresh = own && is_own(g, PYGLUE_ID("keep_going"), pyglue::adapt<keep_going>) &&
                 is_own(g, PYGLUE_ID("_merge_dict"), pyglue::adapt<merge_dict>) &&
                 global(g, PYGLUE_ID("CmdDict")).ptr() == cmd_dict_type;
    if (!fresh || branches.entries.empty()) return sequence();
    nb::object merged = new_cmd_dict(g);
    bool ok = attempt([&] {
        for (size_t i = branches.entries.size(); i-- > 0;) {
            auto& [path, value] = branches.entries[i];
            merge_path(g, merged, path, value, branches.cmd);
        }
    });
    if (ok) return merged;
    if (!pending_is_exception()) pyglue::throw_pending();
    PyErr_Clear();
    return sequence();
}

nb::object build_dest(nb::handle g, nb::handle self, nb::handle dest, nb::handle output) {
    bool branches = pyglue::is_instance(output, global(g, PYGLUE_ID("AttributesOptions")));
    // Per branch its output and its key path (a list, for _list_to_dict).  Held, as the branches are: the
    // action and the branches' own code may empty any list holding them, the caller's list of branches
    // included; the build goes on with the branches that pruning left.
    Held chosen, outputs, paths;
    nb::object correct_output;
    if (!branches) {
        outputs.push_back(nb::borrow(output));
        paths.push_back(nb::list());
    } else {
        correct_output = getattr(output, PYGLUE_ID("items"));
        if (equal(correct_output, nb::list()))
            raise_new(PyExc_Exception, format("No matching output for '{dest}'", {{PYGLUE_ID("dest"), dest}}));
        for (nb::handle element : dest)
            if (starts_with(element, "(?")) prune(g, self, element, correct_output);
        chosen = held_items(correct_output);
        for (const nb::object& branch : chosen) {
            outputs.push_back(getattr(branch, PYGLUE_ID("output")));
            paths.push_back(nb::list());
        }
    }
    nb::object action = getattr(self, PYGLUE_ID("action"));
    bool plain_action = pyglue::is_function(action.ptr()) && pyglue::function_impl(action.ptr()) == pyglue::adapt<identity>;
    auto act = [&](nb::handle value) { return plain_action ? nb::borrow(value) : call(action, {value}); };
    nb::object remove = nb::str("__remove__");

    Py_ssize_t count = length(dest);
    if (count == 0) {
        if (!branches) return act(output);
        if (length(correct_output) > 1)
            raise_new(global(g, PYGLUE_ID("InvalidDest")).ptr(),
                      nb::str("The output contains more than 1 branch, but no regex was provided in the dest"));
        nb::object branch = steal_checked(PySequence_GetItem(correct_output.ptr(), 0));
        nb::object value = getattr(branch, PYGLUE_ID("output"));
        // A branch found where a mapping was expected carries its value as its last key.
        if (equal(value, remove)) value = steal_checked(PySequence_GetItem(getattr(branch, PYGLUE_ID("key")).ptr(), -1));
        return act(value);
    }

    nb::object cmd = getattr(self, PYGLUE_ID("cmd"));
    BranchTrees branches_trees{g, cmd, {}};
    Py_ssize_t index = 0;
    for (nb::handle element : dest) {
        bool last = index++ == count - 1;
        if (starts_with(element, "(?")) {
            nb::object pattern = compile_element(g, element, PyExc_Exception, "'{item}' is not a valid regex expression",
                                                 PYGLUE_ID("item"));
            nb::object var = first_group(pattern);
            if (!branches)
                raise_new(global(g, PYGLUE_ID("InvalidDest")).ptr(),
                          format("'{item}' in 'dest' takes the key of the group '{var}', but 'src' has no regex "
                                 "element to give one",
                                 {{PYGLUE_ID("item"), element}, {PYGLUE_ID("var"), var}}));
            for (size_t i = 0; i < chosen.size(); ++i) {
                nb::handle branch = chosen[i], path = paths[i];
                nb::object value = key_value(branch, var);
                if (!last) {
                    append(path, value);
                    continue;
                }
                nb::object branch_output = getattr(branch, PYGLUE_ID("output"));
                nb::object leaf_value;
                if (equal(branch_output, remove)) {
                    leaf_value = act(value);
                } else {
                    append(path, value);
                    leaf_value = act(branch_output);
                }
                branches_trees.entries.emplace_back(nb::borrow(path), leaf_value);
            }
            continue;
        }
        nb::object key = starts_with(element, "{")
                             ? call(getattr(element, PYGLUE_ID("format")), {}, {{PYGLUE_ID("self"), getattr(self, PYGLUE_ID("parent"))}})
                             : nb::borrow(element);
        for (size_t i = 0; i < paths.size(); ++i) {
            append(paths[i], key);
            if (last) branches_trees.entries.emplace_back(paths[i], act(outputs[i]));
        }
    }
    return merge_branches(branches_trees);
}

}  // namespace

nb::object leaf_build_dest(Args a) {
    enum { p_self, p_dest, p_output };
    return build_dest(a.globals, a[p_self], a[p_dest], a[p_output]);
}

nb::object leaf_make(Args a) {
    enum { p_self };
    nb::handle g = a.globals, self = a[p_self];
    nb::object src_groups = call_method(self, PYGLUE_ID("_get_regex_groups"), getattr(self, PYGLUE_ID("src")));
    nb::object dest_groups = call_method(self, PYGLUE_ID("_get_regex_groups"), getattr(self, PYGLUE_ID("dest")));
    setattr(self, PYGLUE_ID("monitor_groups"), steal_checked(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr())));
    nb::object found = call(getattr(self, PYGLUE_ID("_parse_single_src")), {getattr(self, PYGLUE_ID("output"))},
                            {{PYGLUE_ID("src"), getattr(self, PYGLUE_ID("src"))}});
    nb::object rest = global(g, PYGLUE_ID("deque"))(getattr(self, PYGLUE_ID("dest")));
    nb::object name = call_method(rest, PYGLUE_ID("popleft"));
    nb::object value =
        call(getattr(self, PYGLUE_ID("_build_dest")), {}, {{PYGLUE_ID("dest"), rest}, {PYGLUE_ID("output"), found}});
    nb::object parent = getattr(self, PYGLUE_ID("parent"));
    nb::object keys = getattr(self, PYGLUE_ID("_keys"));
    nb::object current = pyglue::readable_attr(parent, name);
    if (!current) {
        setattr(parent, name.ptr(), value);
        append(keys, name);
        return nb::none();
    }
    if (!PyDict_Check(current.ptr()))
        raise_new(PyExc_ValueError,
                  format("'{value}' cannot be merged as it is not a dictionary but of type '{ty}'.",
                         {{PYGLUE_ID("value"), current}, {PYGLUE_ID("ty"), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(current.ptr())))}}));
    if (!PyDict_Check(value.ptr()))
        raise_new(PyExc_ValueError,
                  format("'{ret}' cannot be merged as it is not a dictionary but of type '{ty}'.",
                         {{PYGLUE_ID("ret"), value}, {PYGLUE_ID("ty"), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))}}));
    bool ok = attempt([&] {
        nb::object merged = merge(g, deep_copy(g, current), value);
        setattr(parent, name.ptr(), merged);
        append(keys, name);
    });
    if (ok) return nb::none();
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError failure;
    raise_new(PyExc_ValueError, format("Cannot set {key} to the object", {{PYGLUE_ID("key"), name}}), failure.value());
}

}  // namespace makermod

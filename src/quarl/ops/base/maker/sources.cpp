// quarl.ops.base.maker: the Leaf's walks of a source path through the parsed output, into a value or
// into branch records, one per key a regex element selects.
#include "maker.hpp"

namespace makermod {

namespace {

// mapping[key]; any ordinary failure raises `type` with `message` filled with the key (as `field`) and the
// mapping (as `out`), raised while the lookup failure is handled.
nb::object item_of(nb::handle mapping, nb::handle key, PyObject* type, const char* message, PyObject* field) {
    // A missing key in an exact dict sets no error by itself, so KeyError is set by hand and both
    // routes reach the conversion below with an error pending.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (!PyErr_Occurred()) {
            // The key is wrapped in a tuple because a bare tuple value would be spread as the
            // exception's arguments: key (1, 2) must give KeyError((1, 2)), not KeyError(1, 2).
            nb::object args = nb::make_tuple(key);
            PyErr_SetObject(PyExc_KeyError, args.ptr());
        }
    } else {
        // Dict subclasses come this way too, so their own __getitem__ or __missing__ still takes
        // part.
        PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
        if (value) return nb::steal(value);
    }
    // Only ordinary exceptions are turned into `type`; a KeyboardInterrupt, for one, goes on
    // unchanged.
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError failure;
    raise_new(type, format(message, {{field, key}, {PYGLUE_ID("out"), mapping}}));
}

bool is_deque(nb::handle g, nb::handle obj) {
    // The exact type is compared with whatever the module global `deque` names at this moment;
    // when the global is missing the answer is false, not an error.
    PyObject* deque = PyDict_GetItemWithError(g.ptr(), PYGLUE_ID("deque"));
    if (!deque && PyErr_Occurred()) pyglue::throw_pending();
    return deque && reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == deque;
}

// Follows `src` one element at a time, each looked up in the value the last one gave: ['a', 'b']
// on {'a': {'b': 5}} gives 5. An element that begins with "(" ends the loop, since the rest of the
// path then has to be walked once per selected key; `option` is used only for that handover.
nb::object single_src(nb::handle g, nb::handle self, nb::handle output, nb::handle src, nb::handle option) {
    // An empty path gives the output itself. A deque never equals a list, so it skips the
    // comparison; an empty deque reaches the loop, which makes no pass and returns the output as
    // well.
    if (PyList_CheckExact(src.ptr())) {
        if (PyList_GET_SIZE(src.ptr()) == 0) return nb::borrow(output);
    } else if (!is_deque(g, src) && equal(src, nb::list())) {
        return nb::borrow(output);
    }
    nb::object current = nb::borrow(output);
    Py_ssize_t position = 0;
    for (nb::handle element : src) {
        // Counted before the tests, so at a regex element it is already the index of the element
        // that follows.
        ++position;
        if (starts_with(element, "(")) {
            // The multi-source walk takes over with the elements after this one.
            nb::object all = steal_checked(PySequence_List(src.ptr()));
            // A deque cannot be sliced, hence the list copy. For ['a', '(?P<v>.*)', 'c'] position
            // is 2 at the regex, so `after` is ['c'].
            nb::object after = steal_checked(PyList_GetSlice(all.ptr(), position, PY_SSIZE_T_MAX));
            nb::object rest = global(g, PYGLUE_ID("deque"))(after);
            return call(getattr(self, PYGLUE_ID("_parse_multi_src")), {element, current},
                        {{PYGLUE_ID("option"), option}, {PYGLUE_ID("src"), rest}});
        }
        if (starts_with(element, "{")) {
            // The test is made on the element's text, before any formatting, so an element without
            // "self." never reaches format().
            if (!contains(element, nb::str("self.")))
                raise_new(PyExc_TypeError,
                          format("Attribute substitution is only possible for 'self' object, not for '{item}' object",
                                 {{PYGLUE_ID("item"), element}}));
            // `self` in the template is the leaf's parent, not the leaf: with parent.name equal to
            // 'x', "{self.name}" looks up 'x'. A str's format() gives text, so an integer key 1 is
            // not found by a substituted '1'.
            nb::object key =
                call(getattr(element, PYGLUE_ID("format")), {}, {{PYGLUE_ID("self"), getattr(self, PYGLUE_ID("parent"))}});
            current = item_of(current, key, PyExc_KeyError, "{value} is not a valid key for {out}", PYGLUE_ID("value"));
        } else {
            // A literal element that fails raises NameError, a substituted one KeyError. When the
            // walk was started for a selected key, both merely drop that key in `visit`, unless
            // the mapping walk itself is replaced.
            current = item_of(current, element, PyExc_NameError, "Cannot find '{item}' in '{out}'", PYGLUE_ID("item"));
        }
    }
    return current;
}

}  // namespace

nb::object leaf_parse_single_src(Args a) {
    enum { p_self, p_output, p_src, p_option };
    return single_src(a.globals, a[p_self], a[p_output], a[p_src], a[p_option]);
}

namespace {

// Whether `options.create_branch` and the AttributeOption it builds are still the module's own, so a
// branch record can be made directly.
bool own_branch_records(nb::handle g, nb::handle options) {
    // The exact type is required, because a subclass could change what create_branch does.
    if (reinterpret_cast<PyObject*>(Py_TYPE(options.ptr())) != options_type) return false;
    if (!method_is_own(options, PYGLUE_ID("create_branch"), pyglue::adapt<options_create_branch>)) return false;
    nb::object cls = global(g, PYGLUE_ID("AttributeOption"));
    if (cls.ptr() != option_type) return false;
    // __init__ is read from the class's own dictionary, so an initialiser assigned to the class
    // after import is noticed and turns the shortcut off.
    PyObject* init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(option_type)->tp_dict, PYGLUE_ID("__init__"));
    if (!init && PyErr_Occurred()) pyglue::throw_pending();
    return init && pyglue::is_function(init) && pyglue::function_impl(init) == pyglue::adapt<option_init>;
}

// AttributeOption(var, key) with its output set, made as the class's own constructor makes it.
nb::object new_branch(nb::handle g, nb::handle var, nb::handle key, nb::handle output) {
    // Made on the first call and kept, since tp_new needs an argument tuple each time.
    static PyObject* empty = PyTuple_New(0);
    // The object is made without running __init__, so the attributes set below must stay in step
    // with what option_init sets.
    nb::object branch = steal_checked(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(option_type), empty, nullptr));
    nb::object deque = global(g, PYGLUE_ID("deque"));
    // The one-element tuple is the iterable the deque is filled from; passing the string 'abc'
    // bare would give 'a', 'b' and 'c' as separate entries. Deques are needed because outer levels
    // prepend with appendleft.
    nb::object variables = steal_checked(PyObject_CallOneArg(deque.ptr(), nb::make_tuple(var).ptr()));
    nb::object keys = steal_checked(PyObject_CallOneArg(deque.ptr(), nb::make_tuple(key).ptr()));
    setattr(branch, PYGLUE_ID("variables"), variables);
    setattr(branch, PYGLUE_ID("key"), keys);
    setattr(branch, PYGLUE_ID("output"), output);
    return branch;
}

// Gives one record per key of `output` that the element selects and the rest of the path can
// follow. With item '(?P<v>.*)', src ['x'] and output {'a': {'x': 1}, 'b': {'x': 2}}, the records
// have keys ['a'] and ['b'], with outputs 1 and 2.
nb::object multi_src(nb::handle g, nb::handle self, nb::handle item, nb::handle output, nb::handle src) {
    // Each regular-expression element of the path walks one level deeper through _parse_single_src.
    pyglue::RecursionGuard guard(" while walking a source path");
    guard.check();
    Py_ssize_t value_branches = 0;
    nb::object pattern =
        compile_element(g, item, PyExc_Exception, "{item} is not a valid regex expression", PYGLUE_ID("item"));
    nb::object var = first_group(pattern);
    nb::object options = global(g, PYGLUE_ID("AttributesOptions"))();
    nb::object pairs;
    // Calling items() is itself the test for a mapping, so an ordinary error from it, whatever its
    // type, selects the branch for plain values.
    if (!attempt([&] { pairs = call_method(output, PYGLUE_ID("items")); })) {
        // Not a mapping: the value itself (or what the rest of the path gives from it) is the branch key.
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        nb::object walked = call_method(self, PYGLUE_ID("_parse_single_src"), output, src);
        call(getattr(options, PYGLUE_ID("create_branch")), {}, {{PYGLUE_ID("var"), var}, {PYGLUE_ID("key"), walked}});
        // The new record is read back as the last entry of `items`, so create_branch has to append
        // it at the end.
        nb::object last = steal_checked(PySequence_GetItem(getattr(options, PYGLUE_ID("items")).ptr(), -1));
        setattr(last, PYGLUE_ID("output"), nb::str("__remove__"));
        return options;
    }
    Held names = brace_names(g, item);
    // One name in braces, as in '(?P<intf>{intf})', hands the choice of keys to the callable of
    // that name; with none, or with several, the compiled expression is matched instead.
    bool by_callable = names.size() == 1;
    bool own_branches = own_branch_records(g, options);
    nb::object match = getattr(pattern, PYGLUE_ID("match"));
    // The direct call saves a trip through Python for each key; a replaced or overridden method is
    // still honoured through `walk`.
    bool own_walk = method_is_own(self, PYGLUE_ID("_parse_single_src"), pyglue::adapt<leaf_parse_single_src>);
    nb::object walk = own_walk ? nb::object() : getattr(self, PYGLUE_ID("_parse_single_src"));
    nb::object options_class = global(g, PYGLUE_ID("AttributesOptions"));
    nb::object create_branch = getattr(options, PYGLUE_ID("create_branch"));
    nb::object items = getattr(options, PYGLUE_ID("items"));
    nb::object none = nb::none();

    auto visit = [&](nb::handle key, nb::handle value) {
        nb::object chosen;
        if (by_callable) {
            nb::handle name = names[0];
            nb::object callables = getattr(self, PYGLUE_ID("callables"));
            if (!contains(callables, name))
                raise_new(PyExc_ValueError, format("'{reg}' is not defined in 'callables' dictionary",
                                                   {{PYGLUE_ID("reg"), name}}));
            // The callable receives the key itself, not its text, and what it returns becomes the
            // branch key; returning None skips the key.
            chosen = call(steal_checked(PyObject_GetItem(callables.ptr(), name.ptr())), {key});
        } else {
            // Matching is done on the text but the original key is kept: the integer 10 can match
            // '[0-9]+' and stays an integer in the record. match() anchors only at the start of
            // the text.
            nb::object key_text = steal_checked(PyObject_Str(key.ptr()));
            chosen = call(match, {key_text}).is_none() ? none : nb::borrow(key);
        }
        // A key that is itself None is skipped here too, even if its text 'None' matched.
        if (chosen.is_none()) return;
        nb::object result;
        // The same `src` serves every key, so the walk must iterate over it and never take
        // elements from it.
        bool ok = attempt([&] { result = own_walk ? single_src(g, self, value, src, none) : call(walk, {value, src}); });
        if (!ok) {
            // A key the walk cannot follow gives no branch; a bad value or a destination that cannot hold
            // the branches (from any depth) fails the leaf, whatever InvalidDest derives from.
            if (!pending_is_exception() || PyErr_ExceptionMatches(PyExc_ValueError) ||
                PyErr_ExceptionMatches(global(g, PYGLUE_ID("InvalidDest")).ptr()))
                pyglue::throw_pending();
            PyErr_Clear();
            return;
        }
        // A deeper regex element has already made the records. This level goes in front, so the
        // order follows the path: 'vrf'/'red' before 'nbr'/'p1' gives variables ['vrf', 'nbr'] and
        // key ['red', 'p1'].
        if (pyglue::is_instance(result, options_class)) {
            for (nb::handle branch : getattr(result, PYGLUE_ID("items"))) {
                call_method(getattr(branch, PYGLUE_ID("variables")), PYGLUE_ID("appendleft"), var);
                call_method(getattr(branch, PYGLUE_ID("key")), PYGLUE_ID("appendleft"), chosen);
                append(items, branch);
            }
        } else {
            if (own_branches) {
                append(items, new_branch(g, var, chosen, result));
            } else {
                call(create_branch, {}, {{PYGLUE_ID("var"), var}, {PYGLUE_ID("key"), chosen}});
                nb::object last = steal_checked(PySequence_GetItem(items.ptr(), -1));
                setattr(last, PYGLUE_ID("output"), result);
            }
            // Only values reached directly are counted, not records handed up from a deeper level.
            ++value_branches;
        }
    };
    if (PyDict_CheckExact(output.ptr())) {
        // The walk below a key never changes the output, so the dict can be walked in place.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(output.ptr(), &pos, &key, &value)) {
            // PyDict_Next only lends its references, and the visit may run Python code, so both
            // are held until it ends.
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            visit(k, v);
        }
    } else {
        for (nb::handle pair : pairs) {
            nb::object p = nb::borrow(pair);
            visit(p[0], p[1]);
        }
    }
    // Two keys that each end in a plain value give value_branches 2 and fail if `var` is a monitor
    // group; two keys that only pass on deeper records leave it at 0 and go through. Outer levels
    // let this InvalidDest pass rather than dropping the key.
    if (contains(getattr(self, PYGLUE_ID("monitor_groups")), var) && value_branches > 1 && length(items) > 1) {
        nb::object message = format(
            "'{var}' was not provided in 'dest' but was provided in 'src'. This is only valid if '{var}' only "
            "returned one branch of value, but it has {n} branches",
            {{PYGLUE_ID("var"), var}, {PYGLUE_ID("n"), nb::int_(length(items))}});
        raise_new(global(g, PYGLUE_ID("InvalidDest")).ptr(), message);
    }
    return options;
}

}  // namespace

nb::object leaf_parse_multi_src(Args a) {
    enum { p_self, p_item, p_output, p_src, p_option };
    return multi_src(a.globals, a[p_self], a[p_item], a[p_output], a[p_src]);
}

}  // namespace makermod

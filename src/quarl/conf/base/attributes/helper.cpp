// AttributesHelper: the selection of the attributes of a configuration object that a caller allows,
// reading their values, walking allowed sub-objects, sequences and mappings, and formatting
// configuration lines from them, all or nothing; and AttributesHelper2.
#include "attributes.hpp"

#include <string>

namespace attributes {
namespace {

#define ID_OBJ PYGLUE_ID("obj")
#define ID_ATTRIBUTES PYGLUE_ID("attributes")
#define ID_CREATE PYGLUE_ID("_create_attributes")
#define ID_VALUE_GENERATOR PYGLUE_ID("value_generator")
#define ID_NAMESPACE_GENERATOR PYGLUE_ID("namespace_generator")
#define ID_MAPPING_ITEMS PYGLUE_ID("mapping_items")
#define ID_VALUE_NOT_ALLOWED PYGLUE_ID("ValueNotAllowed")

// Run `f`; an Exception (not a BaseException outside it) raised inside is swallowed and reported as
// false.
template <class F>
bool swallowing(F&& f) {
    // Both C++ exception types have to be handled. A python_error carries the Python error inside
    // itself, while error_already_set leaves it pending in the interpreter, where it must be
    // cleared before more Python code runs. KeyboardInterrupt and SystemExit are not Exceptions
    // and pass through.
    try {
        f();
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (pyglue::error_already_set&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    }
}

// A new AttributesHelper(obj=obj, attributes=sub) of the base class itself.
nb::object make_child(nb::handle obj, nb::handle sub) {
    // The positional count passed below is zero, so both entries are matched to the keyword names
    // in order. A `sub` of None gives a child that allows everything.
    PyObject* args[2] = {obj.ptr(), sub.ptr()};
    nb::object kwnames = nb::make_tuple(nb::handle(ID_OBJ), nb::handle(ID_ATTRIBUTES));
    return pyglue::steal_checked(PyObject_Vectorcall(state.helper, args, 0, kwnames.ptr()));
}

// self.<method>(name, force=force, inherited=inherited)
nb::object call_with_options(nb::handle self, PyObject* method, nb::handle name, nb::handle force, nb::handle inherited) {
    // The count of 2 covers self and the name; the last two entries are keywords. Calling by
    // method name lets a subclass override of the generator take effect.
    PyObject* args[4] = {self.ptr(), name.ptr(), force.ptr(), inherited.ptr()};
    nb::object kwnames = nb::make_tuple("force", "inherited");
    return pyglue::steal_checked(PyObject_VectorcallMethod(method, args, 2, kwnames.ptr()));
}

nb::object none_default_selection() {
    // Calling NoneType gives None, so indexing this mapping with any hashable key answers None,
    // which means everything is allowed below that key.
    return nb::borrow(state.defaultdict)(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
}

// The list sorted as `sort` asks, or unchanged when sorting fails.
nb::object sorted_as_asked(nb::object items, nb::handle sort, nb::handle mapping = nb::handle()) {
    // `sort` is tested by identity: False keeps the order, True asks for the default order, and
    // anything else is used as the key function. Passing 1 is thus not the same as True: sorted()
    // fails on it and the list comes back unsorted.
    if (sort.is(Py_False)) return items;
    nb::object result = items;
    // Elements that cannot be compared, such as 1 and "a" together, make sorted() raise. It builds
    // a new list, so the original order is intact for the fallback.
    swallowing([&] {
        nb::object key = nb::borrow(sort);
        if (sort.is(Py_True)) key = mapping ? pyglue::optional_attr(mapping, "_sort_key") : nb::none();
        if (!key) key = nb::none();
        result = nb::module_::import_("builtins").attr("sorted")(items, nb::arg("key") = key);
    });
    return result;
}

// The selection of the level below for an element or item value: selection[key]; for a key the selection
// refuses, the entry whose key k makes cmp(value, k) true.  False when the element is skipped.
bool sub_selection(nb::handle selection, nb::handle key, nb::handle value, nb::handle cmp, nb::object& sub) {
    PyObject* found = PyObject_GetItem(selection.ptr(), key.ptr());
    if (found) {
        sub = nb::steal(found);
        return true;
    }
    // Only a KeyError counts as a refusal. An unhashable element, for example, raises TypeError
    // here and ends the walk.
    if (!clear_key_error()) pyglue::throw_pending();
    if (cmp.is_none()) return false;
    bool matched = false;
    // The first match in the selection's own order wins. With selection {"eth": None} and a prefix
    // test as cmp, the value "eth0" gives cmp("eth0", "eth"), which is true, so `sub` becomes
    // None. An Exception raised by cmp ends the search and the element is skipped.
    bool searched = swallowing([&] {
        for (nb::handle entry : selection.attr("items")()) {
            auto [k, v] = pyglue::unpack_pair(entry);
            if (PyObject_IsTrue(cmp(value, k).ptr()) > 0) {
                sub = v;
                matched = true;
                return;
            }
            if (PyErr_Occurred()) pyglue::throw_pending();
        }
    });
    return searched && matched;
}

// ---- selection -------------------------------------------------------------------------------------

PyObject* default_factory(Args a) noexcept { return Py_NewRef(a.data); }

// _create_attributes(self, attributes) of AttributesHelper (checking the object of another helper's
// selection) and of AttributesHelper2 (not checking it).
nb::object create_attributes(Args a, bool check_object) {
    enum { p_self, p_attributes };
    nb::handle self = a[p_self], spec = a[p_attributes];
    // None must stay None. It means that everything is allowed, whereas an empty mapping allows
    // nothing.
    if (spec.is_none()) return nb::none();
    if (pyglue::is_instance(spec, state.helper)) {
        if (check_object) {
            nb::object other = spec.attr("obj");
            // Objects are compared by identity: an equal but distinct object is refused. A helper
            // whose obj is None fits any object.
            if (!other.is_none() && !other.is(self.attr("obj"))) {
                nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
                pyglue::throw_error(PyExc_ValueError, nb::str("Instantiating {} for a different object!").format(name));
            }
        }
        // A shallow copy: adding or removing names in the new selection leaves the other helper's
        // alone, but the sub-selections are shared.
        return nb::borrow(state.copy)(spec.attr("attributes"));
    }
    if (PyUnicode_Check(spec.ptr())) {
        // Split at the first "__" only: "a__b__c" becomes {"a": "b__c"}, and the child helper for
        // a later turns the rest into {"b": "c"}. A plain "a" becomes {"a": None}.
        nb::object parts = spec.attr("split")("__", 1);
        nb::dict mapping;
        mapping[parts[0]] = nb::len(parts) > 1 ? nb::object(parts[1]) : nb::none();
        return self.attr("_create_attributes")(mapping);
    }
    // A string is a sequence too, so this test has to follow the one for strings. The items are
    // levels, not siblings: ["a", "b"] becomes {"a": ["b"]}, and ["a"] becomes {"a": None}.
    if (pyglue::is_instance(spec, state.abc_sequence)) {
        size_t n = nb::len(spec);
        // An empty sequence selects nothing, in contrast to None.
        if (n == 0) return nb::dict();
        nb::object first = spec[0];
        nb::object rest = n >= 2 ? pyglue::steal_checked(PySequence_GetSlice(spec.ptr(), 1, PY_SSIZE_T_MAX)) : nb::none();
        nb::dict mapping;
        // A first item that is itself a sequence names several siblings: [["a", "b"], "c"] becomes
        // {"a": ["c"], "b": ["c"]}, both sharing one `rest` object. Strings are excluded, or "ab"
        // would be taken apart into letters.
        if (pyglue::is_instance(first, state.abc_sequence) && !PyUnicode_Check(first.ptr())) {
            for (nb::handle name : first) mapping[name] = rest;
        } else {
            mapping[first] = rest;
        }
        return self.attr("_create_attributes")(mapping);
    }
    if (pyglue::is_instance(spec, state.abc_mapping)) {
        int wildcard = PySequence_Contains(spec.ptr(), nb::str("*").ptr());
        if (wildcard < 0) pyglue::throw_pending();
        if (!wildcard) return nb::borrow(state.copy)(spec);
        // For {"*": X, "a": Y} the result is a defaultdict that holds a: Y and answers X when
        // indexed with another key. Only indexing runs the factory: `in` and get() see just the
        // listed names, so the wildcard works for the elements and items that sub_selection
        // indexes.
        nb::object def_subattributes = spec["*"];
        nb::object factory = pyglue::make_closure({"<lambda>", "()", default_factory}, a.function, def_subattributes);
        nb::object result = nb::borrow(state.defaultdict)(factory, spec);
        // Removed from the new mapping, not from the caller's. Left in place, "*" would be treated
        // as an ordinary key by the cmp search and by the key renaming in MappingItems.
        if (PyObject_DelItem(result.ptr(), nb::str("*").ptr()) < 0) pyglue::throw_pending();
        return result;
    }
    // Any other value, such as the number 5, is a single name with everything allowed below it:
    // {5: None}. It has to be hashable.
    nb::dict mapping;
    mapping[spec] = nb::none();
    return mapping;
}

nb::object ah_create_attributes(Args a) { return create_attributes(a, true); }
nb::object ah2_create_attributes(Args a) { return create_attributes(a, false); }

nb::object ah_init(Args a) {
    enum { p_self, p_obj, p_attributes };
    nb::handle self = a[p_self];
    // `obj` must be set first, because _create_attributes compares it with the object of another
    // helper.
    self.attr("obj") = a[p_obj];
    self.attr("attributes") = self.attr("_create_attributes")(a[p_attributes]);
    return nb::none();
}

// ---- values ----------------------------------------------------------------------------------------

// The value value_generator yields: 1 (*value a new reference), 0 when it yields nothing, -1 on error.
int read_value(PyObject* self, PyObject* name, PyObject* force, PyObject* default_, PyObject* inherited, PyObject** value) {
    if (log_debug(PYGLUE_ID("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)"),
                  {name, force, default_, inherited}) < 0)
        return -1;
    // A true `force` skips the selection altogether; the origin test and the default further down
    // still apply.
    int forced = PyObject_IsTrue(force);
    if (forced < 0) return -1;
    if (!forced) {
        Ref selection(PyObject_GetAttr(self, ID_ATTRIBUTES));
        if (!selection) return -1;
        // A selection of None allows any name. Otherwise the name must be a key of it.
        if (selection.get() != Py_None) {
            int allowed = PySequence_Contains(selection.get(), name);
            // Passes on both outcomes: 0 for a name that is not selected, -1 for a failed test
            // with its error pending.
            if (allowed <= 0) return allowed;
        }
    }
    Ref obj(PyObject_GetAttr(self, ID_OBJ));
    if (!obj) return -1;
    PyObject* raw;
    int read = lookup_attr(obj.get(), name, &raw);
    if (read < 0) return -1;
    // A missing attribute is treated like one that holds None, so a default can stand in for
    // either.
    Ref found(read ? raw : Py_NewRef(Py_None));
    // An attribute that does not exist has no origin, so this test is skipped and the default may
    // still be yielded.
    if (read && inherited != Py_None) {
        Ref origin(PyObject_CallMethodOneArg(obj.get(), PYGLUE_ID("isinherited"), name));
        if (!origin) return -1;
        // Compared by identity, so `inherited` has to be True or False itself. With
        // inherited=False, a value that comes from the parent yields nothing, even if a default
        // was given.
        if (origin.get() != inherited) return 0;
    }
    if (found.get() == Py_None) {
        // The marker stands for an omitted default. An explicit default of None is different: it
        // is yielded as None.
        if (default_ == state.marker) return 0;
        found.reset(Py_NewRef(default_));
    }
    if (log_debug(PYGLUE_ID("  yield: %r"), {found.get()}) < 0) return -1;
    *value = found.release();
    return 1;
}

nb::object ah_value_generator(Args a) {
    enum { p_self, p_name, p_force, p_default, p_inherited };
    // Behaves like a generator with at most one value: the read waits for the first step. `done`
    // is set before reading, so a failed read is not repeated by a further step.
    auto step = [done = false](nb::object& self, nb::object& name, nb::object& force, nb::object& default_,
                               nb::object& inherited) mutable -> PyObject* {
        if (done) return nullptr;
        done = true;
        PyObject* value = nullptr;
        // The return code can be dropped because `value` stays null both when nothing is yielded
        // and on error; the pending error marks the second case.
        read_value(self.ptr(), name.ptr(), force.ptr(), default_.ptr(), inherited.ptr(), &value);
        return value;
    };
    auto held = std::make_tuple(nb::borrow(a[p_self]), nb::borrow(a[p_name]), nb::borrow(a[p_force]),
                                nb::borrow(a[p_default]), nb::borrow(a[p_inherited]));
    return pyglue::make_iterator(std::move(held), step);
}

// The arguments go unchanged to value_generator, looked up on self so that an override counts.
PyObject* ah_value(Args a) noexcept {
    enum { p_self, p_args, p_kwargs };
    Ref method(PyObject_GetAttr(a.raw(p_self), ID_VALUE_GENERATOR));
    if (!method) return nullptr;
    Ref generator(PyObject_Call(method.get(), a.raw(p_args), a.raw(p_kwargs)));
    if (!generator) return nullptr;
    Ref it(PyObject_GetIter(generator.get()));
    if (!it) return nullptr;
    PyObject* first = PyIter_Next(it.get());
    if (first || PyErr_Occurred()) return first;
    // None is returned when nothing was yielded, which a caller cannot tell from a default of
    // None. Code that needs the difference has to use value_generator.
    Py_RETURN_NONE;
}

// ---- sub-objects, sequences and mappings ---------------------------------------------------------

nb::object ah_namespace_generator(Args a) {
    enum { p_self, p_name, p_force, p_inherited };
    auto step = [](nb::object& self, nb::object& name, nb::object& force, nb::object& inherited,
                   nb::object& values) -> PyObject* {
        // A null `values` marks the first step, so logging and the read wait until the iterator is
        // used. No default is passed on, hence a sub-object that is missing or None yields no
        // pair.
        if (!values) {
            debug(PYGLUE_ID("namespace_generator(name=%r, force=%r, inherited=%r)"),
                  {name.ptr(), force.ptr(), inherited.ptr()});
            nb::object generator = call_with_options(self, ID_VALUE_GENERATOR, name, force, inherited);
            values = pyglue::steal_checked(PyObject_GetIter(generator.ptr()));
        }
        PyObject* raw = PyIter_Next(values.ptr());
        if (!raw) return nullptr;
        nb::object value = nb::steal(raw);
        nb::object selection = self.attr("attributes");
        // get() gives None for a name that is not in the selection, which happens with `force`;
        // the child then allows everything. With {"a": "b__c"} and name a, the child receives
        // "b__c" and selects {"b": "c"}.
        nb::object sub = selection.is_none() ? nb::none() : selection.attr("get")(name);
        nb::object child = make_child(value, sub);
        debug(PYGLUE_ID("  yield: %r, %r"), {value.ptr(), child.ptr()});
        return nb::make_tuple(value, child).release().ptr();
    };
    auto held = std::make_tuple(nb::borrow(a[p_self]), nb::borrow(a[p_name]), nb::borrow(a[p_force]),
                                nb::borrow(a[p_inherited]), nb::object());
    return pyglue::make_iterator(std::move(held), step);
}

nb::object ah_namespace(Args a) {
    enum { p_self, p_name, p_force, p_inherited };
    nb::handle self = a[p_self], name = a[p_name], force = a[p_force], inherited = a[p_inherited];
    debug(PYGLUE_ID("namespace(name=%r, force=%r, inherited=%r)"), {name.ptr(), force.ptr(), inherited.ptr()});
    nb::object generator = call_with_options(self, ID_NAMESPACE_GENERATOR, name, force, inherited);
    nb::object it = pyglue::steal_checked(PyObject_GetIter(generator.ptr()));
    PyObject* first = PyIter_Next(it.ptr());
    if (!first) {
        if (PyErr_Occurred()) pyglue::throw_pending();
        // A pair is returned here too, so callers can unpack the result without testing it first.
        return nb::make_tuple(nb::none(), nb::none());
    }
    auto [value, child] = pyglue::unpack_pair(nb::steal(first));
    return nb::make_tuple(value, child);
}

// What sequence_values and mapping_items share: their arguments, and the (value, child) pairs of
// namespace_generator that they walk with the selection of the current one.
struct NamespaceWalk : pyglue::IteratorState {
    // "(self, name, values=None, ...)" or "(self, name, keys=None, ...)": the values or keys asked for.
    enum { p_self, p_name, p_wanted, p_cmp, p_force, p_inherited, p_sort };
    // Owned references are taken because the iterator outlives the call whose arguments these are.
    explicit NamespaceWalk(const Args& a)
        : self(nb::borrow(a[p_self])), name(nb::borrow(a[p_name])), wanted(nb::borrow(a[p_wanted])),
          cmp(nb::borrow(a[p_cmp])), force(nb::borrow(a[p_force])), inherited(nb::borrow(a[p_inherited])),
          sort(nb::borrow(a[p_sort])) {}

    // The next (value, child) pair of namespace_generator, or a null object past the last one.
    nb::object next_pair() {
        // The generator is created on the first call. The next() methods also use the null `pairs`
        // to log their arguments just once.
        if (!pairs) {
            nb::object generator = call_with_options(self, ID_NAMESPACE_GENERATOR, name, force, inherited);
            pairs = pyglue::steal_checked(PyObject_GetIter(generator.ptr()));
        }
        PyObject* raw = PyIter_Next(pairs.ptr());
        if (!raw && PyErr_Occurred()) pyglue::throw_pending();
        return nb::steal(raw);
    }
    // Take the selection below the child of the current pair.
    void select_below(nb::handle child) {
        // Replacing None by a mapping that answers None lets the walkers index the selection
        // without a special case for "everything allowed".
        selection = child.attr("attributes");
        if (selection.is_none()) selection = none_default_selection();
    }
    // Reports the held references to Python's cycle collector. A new object member of this struct
    // has to be added here, or a cycle through it could not be collected.
    int traverse(visitproc visit, void* arg) const override {
        return pyglue::visit_objects(visit, arg, self, name, wanted, cmp, force, inherited, sort, pairs,
                                     selection, current, order);
    }

    nb::object self, name, wanted, cmp, force, inherited, sort;  // wanted: the values or the keys asked for
    nb::object pairs, selection;
    nb::object current;  // the sequence or mapping being walked
    nb::object order;    // its elements or keys, as they are walked
    // Index of the next entry of `order`; it goes back to 0 whenever a new pair replaces `order`.
    size_t position = 0;
};

struct SequenceValues final : NamespaceWalk {
    using NamespaceWalk::NamespaceWalk;

    // Each call hands out one allowed element of `order`. When none is left, the loop fetches the
    // next pair, rebuilds the selection and `order`, and starts again, so empty sequences and
    // skipped elements do not end the iteration; only the end of the pairs does.
    PyObject* next() override {
        if (!pairs)
            debug(PYGLUE_ID("sequence_values(name=%r, values=%r, force=%r,                   inherited=%r, sort=%r)"),
                  {name.ptr(), wanted.ptr(), force.ptr(), inherited.ptr(), sort.ptr()});
        for (;;) {
            if (order && position < nb::len(order)) {
                nb::object element = order[position++];
                nb::object sub;
                // The element serves as both key and value: for the sequence ["x", "y"] and the
                // selection {"x": None}, x is yielded with a child that allows everything, and y
                // is skipped unless cmp matches it to x.
                if (!sub_selection(selection, element, element, cmp, sub)) continue;
                nb::object child = make_child(element, sub);
                debug(PYGLUE_ID("  yield: %r, %r"), {element.ptr(), child.ptr()});
                return nb::make_tuple(element, child).release().ptr();
            }
            nb::object pair = next_pair();
            if (!pair) return nullptr;
            auto [sequence, child] = pyglue::unpack_pair(pair);
            if (!pyglue::is_instance(sequence, state.abc_iterable))
                pyglue::throw_error(PyExc_ValueError,
                                    nb::str("attribute {} is not iterable: {!r}").format(name, sequence));
            select_below(child);
            if (wanted.is_none()) {
                order = pyglue::steal_checked(PySequence_List(sequence.ptr()));
            } else {
                // The requested values only filter; order and repeats come from the sequence. For
                // the sequence [3, 1, 3] and values [1, 3, 9] the result is [3, 1, 3]. Building
                // the set requires hashable values, and the test below requires hashable elements.
                nb::object values = pyglue::steal_checked(PySet_New(wanted.ptr()));
                nb::list kept;
                for (nb::handle element : sequence) {
                    int member = PySequence_Contains(values.ptr(), element.ptr());
                    if (member < 0) pyglue::throw_pending();
                    if (member) kept.append(element);
                }
                order = kept;
            }
            debug(PYGLUE_ID("  values = %r"), {order.ptr()});
            debug(PYGLUE_ID("  allowed_sub_attributes = %r"), {selection.ptr()});
            order = sorted_as_asked(order, sort);
            position = 0;
        }
    }
};

// Keys in the order they are first added, each once (a set gives them in an order of their hashes, which
// changes from run to run for texts).
struct KeyOrder {
    // The set answers membership and `order` keeps the sequence. They must change together, which
    // add() ensures.
    nb::object set = pyglue::steal_checked(PySet_New(nullptr));
    pyglue::Held order;

    bool has(nb::handle key) const {
        int r = PySet_Contains(set.ptr(), key.ptr());
        if (r < 0) pyglue::throw_pending();
        return r;
    }
    void add(nb::handle key) {
        // A repeated key keeps its first place: adding b, a, b leaves b, a.
        if (has(key)) return;
        if (PySet_Add(set.ptr(), key.ptr()) < 0) pyglue::throw_pending();
        order.push_back(nb::borrow(key));
    }
    void add_all(nb::handle iterable) {
        for (const nb::object& key : pyglue::held_items(iterable)) add(key);
    }
};

struct MappingItems final : NamespaceWalk {
    using NamespaceWalk::NamespaceWalk;

    // Works like the sequence walk, but `order` holds keys, and the values are read from the
    // mapping one by one as the iterator advances, so changes made between two steps are seen.
    PyObject* next() override {
        if (!pairs)
            debug(PYGLUE_ID("mapping_items(name=%r, keys=%r, force=%r,                   inherited=%r, sort=%r)"),
                  {name.ptr(), wanted.ptr(), force.ptr(), inherited.ptr(), sort.ptr()});
        for (;;) {
            if (order && position < nb::len(order)) {
                nb::object key = order[position++];
                PyObject* raw = PyObject_GetItem(current.ptr(), key.ptr());
                if (!raw) {
                    // A key the mapping does not hold is passed over. A SubAttributesDict instead
                    // creates the item for an allowed key during this read, and raises KeyError
                    // only for a refused one.
                    if (!clear_key_error()) pyglue::throw_pending();
                    continue;
                }
                nb::object value = nb::steal(raw);
                nb::object sub;
                // The selection is indexed with the key, but the fallback cmp is given the mapped
                // value, not the key.
                if (!sub_selection(selection, key, value, cmp, sub)) continue;
                nb::object child = make_child(value, sub);
                debug(PYGLUE_ID("  yield: %r, %r, %r"), {key.ptr(), value.ptr(), child.ptr()});
                return nb::make_tuple(key, value, child).release().ptr();
            }
            nb::object pair = next_pair();
            if (!pair) return nullptr;
            auto [found, child] = pyglue::unpack_pair(pair);
            current = found;
            if (!pyglue::is_instance(current, state.abc_mapping))
                pyglue::throw_error(PyExc_ValueError,
                                    nb::str("attribute {} is not a mapping: {!r}").format(name, current));
            select_below(child);
            // A mapping such as SanitizedDict stores its keys in a changed form. The requested
            // keys and the keys of the selection have to be brought to that form as well, or they
            // would not match.
            nb::object sanitize = pyglue::optional_attr(current, "_sanitize_key");
            bool sanitizing = sanitize && pyglue::truthy(sanitize);
            KeyOrder keys;
            if (wanted.is_none()) {
                keys.add_all(current.attr("keys")());
            } else {
                // For a mapping with keys a, b, c and requested keys c, x, a the outcome is a, c,
                // x. The absent x stays in, because reading it may create the item; otherwise it
                // is skipped then.
                KeyOrder given;
                given.add_all(wanted);
                if (sanitizing) {
                    KeyOrder sanitized;
                    // Two requested spellings that sanitise to the same key become one.
                    for (const nb::object& k : given.order) sanitized.add(sanitize(k));
                    given = std::move(sanitized);
                }
                // The mapping's own order for the keys it holds, then those it lacks as they were given.
                for (const nb::object& k : pyglue::held_items(current.attr("keys")()))
                    if (given.has(k)) keys.add(k);
                for (const nb::object& k : given.order) keys.add(k);
            }
            debug(PYGLUE_ID("  keys = %r"), {keys.set.ptr()});
            if (sanitizing) {
                // Held, not in a list: the mapping's own sanitising code may empty any list holding them.
                pyglue::Held entries = pyglue::held_items(selection.attr("items")());
                // The selection is refilled in place instead of replaced: it may be a defaultdict
                // whose factory answers for unlisted keys, and a plain dict would lose that. The
                // helper that started the walk is unaffected, since create_attributes gave the
                // child its own mapping.
                selection.attr("clear")();
                nb::dict renamed;
                for (const nb::object& entry : entries) {
                    auto [k, v] = pyglue::unpack_pair(entry);
                    // When two selected keys sanitise to the same key, the later entry wins.
                    renamed[sanitize(k)] = v;
                }
                selection.attr("update")(renamed);
            }
            debug(PYGLUE_ID("  allowed_sub_attributes = %r"), {selection.ptr()});
            // The mapping is passed along so that sort=True can use its `_sort_key`; the sequence
            // walk has no such source.
            order = sorted_as_asked(pyglue::list_of(keys.order), sort, current);
            position = 0;
        }
    }
};

nb::object ah_sequence_values(Args a) { return pyglue::make_iterator(std::make_unique<SequenceValues>(a)); }
nb::object ah_mapping_items(Args a) { return pyglue::make_iterator(std::make_unique<MappingItems>(a)); }

// mapping_keys / mapping_values: (key, child) or (value, child) of each mapping_items triple.
template <int Part>
nb::object ah_mapping_view(Args a) {
    // Part is an index into the triple: 0 gives mapping_keys, 1 gives mapping_values.
    enum { p_self, p_args, p_kwargs };
    auto step = [](nb::object& self, nb::object& args, nb::object& kwargs, nb::object& items) -> PyObject* {
        // mapping_items is looked up on self at the first step, so an override of it also changes
        // both views, and argument errors appear only when iteration starts.
        if (!items) {
            nb::object method = self.attr("mapping_items");
            PyObject* generator = PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr());
            items = pyglue::steal_checked(PyObject_GetIter(pyglue::steal_checked(generator).ptr()));
        }
        PyObject* raw = PyIter_Next(items.ptr());
        if (!raw) return nullptr;
        nb::tuple parts = pyglue::unpack(nb::steal(raw), 3);  // key, value, child
        return nb::make_tuple(parts[Part], parts[2]).release().ptr();
    };
    auto held =
        std::make_tuple(nb::borrow(a[p_self]), nb::borrow(a[p_args]), nb::borrow(a[p_kwargs]), nb::object());
    return pyglue::make_iterator(std::move(held), step);
}

// ---- comparison and text ---------------------------------------------------------------------------

PyObject* ah_eq(Args a) noexcept {
    enum { p_self, p_other };
    PyObject *self = a.raw(p_self), *other = a.raw(p_other);
    int helper = PyObject_IsInstance(other, state.helper);
    if (helper < 0) return nullptr;
    // Returning NotImplemented lets Python try the other operand's comparison before it falls back
    // to identity.
    if (!helper) Py_RETURN_NOTIMPLEMENTED;
    Ref mine(PyObject_GetAttr(self, ID_OBJ));
    if (!mine) return nullptr;
    Ref theirs(PyObject_GetAttr(other, ID_OBJ));
    if (!theirs) return nullptr;
    // The objects must be the same one, while the selections are compared by value. The classes
    // are not compared, so an AttributesHelper2 can equal an AttributesHelper.
    if (mine.get() != theirs.get()) Py_RETURN_FALSE;
    Ref left(PyObject_GetAttr(self, ID_ATTRIBUTES));
    if (!left) return nullptr;
    Ref right(PyObject_GetAttr(other, ID_ATTRIBUTES));
    if (!right) return nullptr;
    return PyObject_RichCompare(left.get(), right.get(), Py_EQ);
}

nb::object ah_repr(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    return nb::str("{cls}(obj={obj!r}, attributes={a!r})")
        .format(nb::arg("cls") = name, nb::arg("obj") = self.attr("obj"), nb::arg("a") = self.attr("attributes"));
}

nb::object ah_iswildcard(Args a) {
    enum { p_self };
    // Only None counts as a wildcard; an empty selection allows nothing and gives False.
    return nb::bool_(a[p_self].attr("attributes").is_none());
}

// ---- formatting --------------------------------------------------------------------------------------

nb::object formatter_init(Args a) {
    enum { p_self, p_attributes };
    // `attributes` holds the helper itself, not its selection: formatting() passes self, and
    // get_value reads values through it.
    a[p_self].attr("attributes") = a[p_attributes];
    return nb::none();
}

[[noreturn]] void refuse(nb::handle formatter, nb::handle key) {
    // The exception class is taken from the formatter, the same place where formatting() looks it
    // up to recognise a refusal.
    nb::object exc = formatter.attr("ValueNotAllowed")(key);
    pyglue::raise(exc);
}

// kwargs["<option>_<key>"], else kwargs["<option>"]; null when neither is given.
nb::object option(nb::handle kwargs, const char* name, nb::handle key) {
    // The specific option comes first: with force=True and force_mtu=False, the field mtu is not
    // forced. Presence decides, not truth, so a false or None value still overrides the general
    // one.
    const nb::object keys[] = {pyglue::steal_checked(PyUnicode_FromFormat("%s_%S", name, key.ptr())), nb::str(name)};
    for (const nb::object& k : keys) {
        int present = PySequence_Contains(kwargs.ptr(), k.ptr());
        if (present < 0) pyglue::throw_pending();
        if (present) return kwargs[k];
    }
    return nb::object();
}

nb::object formatter_get_value(Args a) {
    enum { p_self, p_key, p_args, p_kwargs };
    nb::handle self = a[p_self], key = a[p_key], args = a[p_args], kwargs = a[p_kwargs];
    // Numbered fields such as {0} are plain arguments and do not touch the helper.
    if (PyLong_Check(key.ptr())) return args[key];
    int given = PySequence_Contains(kwargs.ptr(), key.ptr());
    if (given < 0) pyglue::throw_pending();
    // A keyword argument with the name of the field takes precedence over the attribute, and
    // neither the selection nor `transform` is applied to it.
    if (given) return kwargs[key];

    nb::object force = option(kwargs, "force", key), default_ = option(kwargs, "default", key),
               inherited = option(kwargs, "inherited", key);
    nb::object helper = self.attr("attributes");
    nb::object value;
    PyTypeObject* tp = Py_TYPE(helper.ptr());
    // With the stock value_generator and ordinary attribute lookup, the value is read directly
    // without creating an iterator. A subclass that overrides either one takes the general path
    // below. Both paths must leave `value` null when nothing is yielded.
    if (type_lookup(tp, ID_VALUE_GENERATOR) == state.fn_value_generator && tp->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* raw = nullptr;
        // The fallbacks used for options that were not given must match the defaults in the
        // signature of value_generator: False, the marker and None.
        int found = read_value(helper.ptr(), key.ptr(), force ? force.ptr() : Py_False,
                               default_ ? default_.ptr() : state.marker, inherited ? inherited.ptr() : Py_None, &raw);
        if (found < 0) pyglue::throw_pending();
        if (found) value = nb::steal(raw);
    } else {
        // Only the options that were given are passed on, so an overriding value_generator keeps
        // its own defaults.
        nb::dict options;
        if (force) options["force"] = force;
        if (default_) options["default"] = default_;
        if (inherited) options["inherited"] = inherited;
        nb::object generator = helper.attr("value_generator")(key, **options);
        nb::object it = pyglue::steal_checked(PyObject_GetIter(generator.ptr()));
        PyObject* raw = PyIter_Next(it.ptr());
        if (!raw && PyErr_Occurred()) pyglue::throw_pending();
        if (raw) value = nb::steal(raw);
    }
    // Nothing was yielded: the name is not selected, its origin differs, or it has no value and no
    // default. The refusal abandons the whole text, not just this field.
    if (!value) refuse(self, key);

    nb::object transform = option(kwargs, "transform", key);
    if (!transform || transform.is_none()) return value;
    nb::object result;
    PyObject* raw;
    // A mapping translates by lookup, anything else is called. A KeyError from the lookup, or a
    // ValueError or TypeError from the call, counts as an unsupported value; other errors
    // propagate. With {True: "up"} and the value False, the lookup fails and the text is refused
    // with a warning.
    if (pyglue::is_instance(transform, state.abc_mapping)) {
        raw = PyObject_GetItem(transform.ptr(), value.ptr());
        if (!raw && !PyErr_ExceptionMatches(PyExc_KeyError)) pyglue::throw_pending();
    } else {
        raw = PyObject_CallOneArg(transform.ptr(), value.ptr());
        if (!raw && !PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            pyglue::throw_pending();
    }
    if (!raw) {
        pyglue::HandledError error;
        nb::str text = nb::str("{} = {!r}: {}").format(key, value, error.value());
        nb::object warn = nb::module_::import_("kavex.log.warnings").attr("warn");
        warn(text, nb::handle(state.warning));
        refuse(self, key);
    }
    result = nb::steal(raw);
    // A transform can also decline a value by giving None, which refuses the text without a
    // warning.
    if (result.is_none()) refuse(self, key);
    return result;
}

// Run `body` with a fresh formatter of self; a refusal (its ValueNotAllowed) gives `empty()`.
template <class Body, class Empty>
nb::object formatting(nb::handle self, Body body, Empty empty) {
    // Looked up on self, so a subclass can supply its own Formatter.
    nb::object formatter = self.attr("Formatter")(self);
    try {
        return body(formatter);
    } catch (nb::python_error& e) {
        nb::object refused = formatter.attr("ValueNotAllowed");
        // Only this formatter's refusal is turned into the empty result; other Python errors reach
        // the caller unchanged.
        if (!e.matches(refused)) throw;
        return empty();
    } catch (pyglue::error_already_set&) {
        // The pending error is taken out before the attribute lookup below, because Python code
        // must not run with an error set. It is put back before the rethrow if it turns out to be
        // something else.
        nb::object error = pyglue::fetch_error();
        nb::object refused = formatter.attr("ValueNotAllowed");
        if (!PyErr_GivenExceptionMatches(error.ptr(), refused.ptr())) {
            pyglue::restore_error(error);
            throw;
        }
        return empty();
    }
}

nb::object format_one(nb::handle formatter, nb::handle text, nb::handle args, nb::handle kwargs) {
    // The text goes first among the positional arguments, as string.Formatter.format expects, so
    // {0} in it refers to the first of `args`.
    nb::object call_args = pyglue::steal_checked(PySequence_Concat(nb::make_tuple(text).ptr(), args.ptr()));
    nb::object method = formatter.attr("format");
    return pyglue::steal_checked(PyObject_Call(method.ptr(), call_args.ptr(), kwargs.ptr()));
}

nb::object ah_format(Args a) {
    enum { p_self, p_format_string, p_args, p_kwargs };
    nb::handle text = a[p_format_string], args = a[p_args], kwargs = a[p_kwargs];
    // One refused field empties the entire line: "mtu {mtu}" gives "" and not "mtu " when mtu is
    // not selected. A text without fields is returned as it is.
    return formatting(
        a[p_self], [&](nb::handle f) { return format_one(f, text, args, kwargs); },
        [] { return nb::object(nb::str("")); });
}

nb::object ah_format_dict(Args a) {
    enum { p_self, p_format_string_dict, p_args, p_kwargs };
    nb::handle texts = a[p_format_string_dict], args = a[p_args], kwargs = a[p_kwargs];
    return formatting(
        a[p_self],
        [&](nb::handle f) {
            nb::dict result;
            // Keys and values are both formatted, and a refusal in either discards the entries
            // already built and gives {}. Keys that format to the same text overwrite earlier
            // ones.
            for (nb::handle entry : texts.attr("items")()) {
                auto [k, v] = pyglue::unpack_pair(entry);
                nb::object key = format_one(f, k, args, kwargs);
                result[key] = format_one(f, v, args, kwargs);
            }
            return nb::object(result);
        },
        [] { return nb::object(nb::dict()); });
}

nb::object ah_format_list(Args a) {
    enum { p_self, p_format_string_list, p_args, p_kwargs };
    nb::handle texts = a[p_format_string_list], args = a[p_args], kwargs = a[p_kwargs];
    return formatting(
        a[p_self],
        [&](nb::handle f) {
            nb::list result;
            // The entries share one formatter, and a refusal in any of them gives [] instead of a
            // shortened list.
            for (nb::handle text : texts) result.append(format_one(f, text, args, kwargs));
            return nb::object(result);
        },
        [] { return nb::object(nb::list()); });
}

}  // namespace

void define_helper(pyglue::Module& mod) {
    pyglue::ClassBuilder helper(mod, "AttributesHelper", nb::handle(),
                                "Selects the accessible (allowed) attributes of an object: reads allowed values, "
                                "walks allowed sub-objects, sequences and mappings, and formats configuration "
                                "lines from them, all or nothing.");
    // The `_marker` default of value_generator has to be the object held in state.marker, because
    // read_value recognises an omitted default by identity.
    helper.def({"__init__", "(self, obj, attributes=None)", pyglue::adapt<ah_init>})
        .def({"_create_attributes", "(self, attributes)", pyglue::adapt<ah_create_attributes>})
        .def({"value_generator", "(self, name, force=False, default=_marker, inherited=None)",
              pyglue::adapt<ah_value_generator>})
        .def({"value", "(self, *args, **kwargs)", ah_value})
        .def({"namespace_generator", "(self, name, force=False, inherited=None)", pyglue::adapt<ah_namespace_generator>})
        .def({"namespace", "(self, name, force=False, inherited=None)", pyglue::adapt<ah_namespace>})
        .def({"sequence_values", "(self, name, values=None, cmp=None, force=False, inherited=None, sort=False)",
              pyglue::adapt<ah_sequence_values>})
        .def({"mapping_items", "(self, name, keys=None, cmp=None, force=False, inherited=None, sort=False)",
              pyglue::adapt<ah_mapping_items>})
        .def({"mapping_keys", "(self, *args, **kwargs)", pyglue::adapt<ah_mapping_view<0>>})
        .def({"mapping_values", "(self, *args, **kwargs)", pyglue::adapt<ah_mapping_view<1>>})
        .def({"__eq__", "(self, other)", ah_eq})
        .def({"__repr__", "(self)", pyglue::adapt<ah_repr>})
        .property("iswildcard", pyglue::adapt<ah_iswildcard>);

    nb::object string_formatter = nb::module_::import_("string").attr("Formatter");
    pyglue::ClassBuilder formatter(mod, "Formatter", string_formatter,
                                   "Internal string formatter that only accepts format strings composed of allowed "
                                   "attributes.",
                                   &helper);
    pyglue::ClassBuilder refused(mod, "ValueNotAllowed", nb::handle(PyExc_Exception),
                                 "Internal exception used to escape multiple call levels.", &formatter);
    // The exception is nested in Formatter, and Formatter in the helper below, because the code
    // reaches them as attributes: `self.Formatter`, then `formatter.ValueNotAllowed`.
    formatter.nested(refused);
    formatter.def({"__init__", "(self, attributes)", pyglue::adapt<formatter_init>})
        .def({"get_value", "(self, key, args, kwargs)", pyglue::adapt<formatter_get_value>});
    helper.nested(formatter);
    helper.def({"format", "(self, format_string, *args, **kwargs)", pyglue::adapt<ah_format>})
        .def({"format_dict", "(self, format_string_dict, *args, **kwargs)", pyglue::adapt<ah_format_dict>})
        .def({"format_list", "(self, format_string_list, *args, **kwargs)", pyglue::adapt<ah_format_list>});
    nb::object helper_cls = helper.finish();
    // make_child and the isinstance tests read this pointer, so it has to be set before the first
    // helper is created.
    state.helper = helper_cls.ptr();
    // The reference is released into `state` and kept for the life of the process.
    // formatter_get_value compares against it to choose its direct path.
    state.fn_value_generator = helper.function("value_generator").release().ptr();

    pyglue::ClassBuilder helper2(mod, "AttributesHelper2", helper_cls,
                                 "An AttributesHelper that may also be created with the selection of another "
                                 "object's AttributesHelper.");
    // The only override: it leaves out the object check. Children are still plain AttributesHelper
    // objects, because make_child creates them from state.helper.
    helper2.def({"_create_attributes", "(self, attributes)", pyglue::adapt<ah2_create_attributes>});
    helper2.finish();
}

}  // namespace attributes

// SanitizedDict (a UserDict whose keys and items pass through overridable hooks) and
// SubAttributesDict (the keyed container of sub-objects, creating them on first read).
#include "attributes.hpp"

namespace attributes {
namespace {

#define ID_DATA PYGLUE_ID("data")
#define ID_SANITIZE_KEY PYGLUE_ID("_sanitize_key")
#define ID_SANITIZE_ITEM PYGLUE_ID("_sanitize_item")
#define ID_ASSERT_KEY PYGLUE_ID("_assert_key_allowed")
#define ID_ASSERT_ITEM PYGLUE_ID("_assert_item_allowed")
#define ID_SORT_KEY PYGLUE_ID("_sort_key")
#define ID_MISSING PYGLUE_ID("__missing__")
#define ID_CLS PYGLUE_ID("_cls")
#define ID_PARENT_KEYS PYGLUE_ID("_parent_keys_attribute")

// Both pointers stay null until define_dicts has built the classes. sd_pop looks its marker up on
// the first, and sub_dict_super starts its base lookups from the second.
PyObject* sanitized_dict = nullptr;  // the class SanitizedDict
PyObject* sub_dict = nullptr;        // the class SubAttributesDict

// self._sanitize_key(key), new reference.
PyObject* sanitize(PyObject* self, PyObject* key) { return PyObject_CallMethodOneArg(self, ID_SANITIZE_KEY, key); }

// self._sanitize_key(raw_key) into `key`, then self.data into `data`; -1 when either fails.
int key_and_data(PyObject* self, PyObject* raw_key, Ref& key, Ref& data) {
    // The hook runs before `data` is fetched, so a hook that rebinds self.data is still followed.
    // When it fails, `data` is left untouched and the Python error stays pending for the caller.
    key.reset(sanitize(self, raw_key));
    if (!key) return -1;
    data.reset(PyObject_GetAttr(self, ID_DATA));
    if (!data) return -1;
    return 0;
}

// ---- SanitizedDict -------------------------------------------------------------------------------

PyObject* sd_contains(Args a) noexcept {
    enum { p_self, p_key };
    Ref key, data;
    // Only the stored entries are tested, under the sanitised key. Nothing is created here, which
    // SubAttributesDict.popitem relies on when it probes listed keys.
    if (key_and_data(a.raw(p_self), a.raw(p_key), key, data) < 0) return nullptr;
    int found = PySequence_Contains(data.get(), key.get());
    if (found < 0) return nullptr;
    return PyBool_FromLong(found);
}

// Removal sanitises the key but does not run _assert_key_allowed, so an entry whose key has since
// become disallowed can still be deleted. For an absent key the KeyError comes from `data` and
// carries the sanitised key.
PyObject* sd_delitem(Args a) noexcept {
    enum { p_self, p_key };
    Ref key, data;
    if (key_and_data(a.raw(p_self), a.raw(p_key), key, data) < 0) return nullptr;
    if (PyObject_DelItem(data.get(), key.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The base's item read: data[key], else type(self).__missing__(self, key), else KeyError(key).
PyObject* sd_getitem(Args a) noexcept {
    enum { p_self, p_key };
    PyObject* self = a.raw(p_self);
    Ref key, data;
    if (key_and_data(self, a.raw(p_key), key, data) < 0) return nullptr;
    // An exact dict needs one lookup instead of two. That call returns a borrowed reference, hence
    // Py_NewRef, and gives null both for an absent key and for a failed hash or comparison, hence
    // the PyErr_Occurred test.
    if (PyDict_CheckExact(data.get())) {
        if (PyObject* item = PyDict_GetItemWithError(data.get(), key.get())) return Py_NewRef(item);
        if (PyErr_Occurred()) return nullptr;
    } else {
        // Any other container is asked for membership first. Indexing a defaultdict straight away
        // would run its factory and insert an item, and the `__missing__` of this class would
        // never get its turn.
        int found = PySequence_Contains(data.get(), key.get());
        if (found < 0) return nullptr;
        if (found) return PyObject_GetItem(data.get(), key.get());
    }
    PyObject* raw;
    // The lookup is on the type, as the interpreter does for special methods, so the result is not
    // bound and `self` has to be passed explicitly. The hook receives the sanitised key, not the
    // one the caller wrote.
    int found = lookup_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), ID_MISSING, &raw);
    if (found < 0) return nullptr;
    if (found) {
        Ref missing(raw);
        return PyObject_CallFunctionObjArgs(missing.get(), self, key.get(), nullptr);
    }
    PyErr_SetObject(PyExc_KeyError, key.get());
    return nullptr;
}

// The order is: sanitise the key, check it, sanitise the item, check it, store. Each check
// therefore sees the final form, and an error from any hook leaves before the store, so `data`
// does not get a half-checked entry.
PyObject* sd_setitem(Args a) noexcept {
    enum { p_self, p_key, p_item };
    PyObject* self = a.raw(p_self);
    Ref key(sanitize(self, a.raw(p_key)));
    if (!key) return nullptr;
    if (!pyglue::drop_result(PyObject_CallMethodOneArg(self, ID_ASSERT_KEY, key.get()))) return nullptr;
    Ref item(PyObject_CallMethodOneArg(self, ID_SANITIZE_ITEM, a.raw(p_item)));
    if (!item) return nullptr;
    if (!pyglue::drop_result(PyObject_CallMethodOneArg(self, ID_ASSERT_ITEM, item.get()))) return nullptr;
    // Fetched after all four hooks have run, so that the item goes into whatever `data` is at that
    // point.
    Ref data(PyObject_GetAttr(self, ID_DATA));
    if (!data) return nullptr;
    if (PyObject_SetItem(data.get(), key.get(), item.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// _sanitize_key(self, key) and _sanitize_item(self, item): the value as given.
PyObject* sd_identity(Args a) noexcept {
    // One function serves both hooks because the value sits at position 1 in either signature.
    enum { p_self, p_value };
    return Py_NewRef(a.raw(p_value));
}
// A check reports refusal by raising. Its return value is dropped by sd_setitem, so an override
// that merely returns False refuses nothing.
PyObject* sd_accept(Args) noexcept { Py_RETURN_NONE; }

PyObject* sd_pop(Args a) noexcept {
    enum { p_self, p_key, p_default };
    PyObject *self = a.raw(p_self), *default_ = a.raw(p_default);
    Ref key, data;
    if (key_and_data(self, a.raw(p_key), key, data) < 0) return nullptr;
    // The marker is compared by identity and tells an omitted default from an explicit one: pop(k)
    // on an absent key raises KeyError, while pop(k, None) returns None. The reference from
    // _PyType_Lookup is borrowed and must not be released.
    PyObject* marker = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(sanitized_dict), PYGLUE_ID("_SanitizedDict__marker"));
    // Popping works on `data` directly, so an absent key does not reach `__missing__` and no item
    // is created just to be removed.
    if (default_ == marker) return PyObject_CallMethodOneArg(data.get(), PYGLUE_ID("pop"), key.get());
    return PyObject_CallMethodObjArgs(data.get(), PYGLUE_ID("pop"), key.get(), default_, nullptr);
}

PyObject* sd_setdefault(Args a) noexcept {
    enum { p_self, p_key, p_default };
    PyObject* self = a.raw(p_self);
    Ref key(sanitize(self, a.raw(p_key)));
    if (!key) return nullptr;
    // The test, the store and the final read go through self, which sanitises the key a second
    // time. A `_sanitize_key` hook must therefore leave an already sanitised key as it is;
    // otherwise the item lands under a key that a plain self[key] does not look at.
    int present = PySequence_Contains(self, key.get());
    if (present < 0) return nullptr;
    if (!present && PyObject_SetItem(self, key.get(), a.raw(p_default)) < 0) return nullptr;
    // Read back instead of returning the default, because the store may have replaced the item
    // through _sanitize_item.
    return PyObject_GetItem(self, key.get());
}

// The mapping protocol's get: self[key], or default when that read raises KeyError.  (The base's
// own get stopped reading through __getitem__ in newer interpreters.)
PyObject* sd_get(Args a) noexcept {
    enum { p_self, p_key, p_default };
    // For a SubAttributesDict this read can reach `__missing__`, so get() creates the sub-object
    // for an allowed absent key, and the default is returned only when a KeyError comes out, for
    // example for a refused key. Other errors propagate.
    PyObject* item = PyObject_GetItem(a.raw(p_self), a.raw(p_key));
    if (item || !clear_key_error()) return item;
    return Py_NewRef(a.raw(p_default));
}

// ---- SubAttributesDict ---------------------------------------------------------------------------

// super(SubAttributesDict, self)
nb::object sub_dict_super(nb::handle self) { return pyglue::super_of(sub_dict, self); }

// The three attributes and the hooks are set before the base `__init__` runs, because UserDict
// fills itself from its arguments through `__setitem__`, and the key check there already reads
// `_cls`, `_parent` and `_parent_keys_attribute`.
nb::object sub_init(Args a) {
    enum { p_self, p_cls, p_parent, p_parent_keys_attribute, p_args, p_kwargs };
    nb::handle self = a[p_self], cls = a[p_cls];
    self.attr("_cls") = cls;
    self.attr("_parent") = a[p_parent];
    self.attr("_parent_keys_attribute") = a[p_parent_keys_attribute];
    // A hook found on `cls` is stored on the instance, where it shadows the method of the same
    // name. Instance attributes are not bound, so such a hook is called with the key alone,
    // without the container. A missing or falsy hook leaves the method in force.
    for (PyObject* name : {ID_SANITIZE_KEY, ID_ASSERT_KEY, ID_SORT_KEY}) {
        nb::object hook = pyglue::optional_attr(cls, name);
        if (hook && pyglue::truthy(hook)) nb::setattr(self, name, hook);
    }
    nb::object init = sub_dict_super(self).attr("__init__");
    return pyglue::steal_checked(PyObject_Call(init.ptr(), a.raw(p_args), a.raw(p_kwargs)));
}

// The parent's listed keys, or a null object when the container follows no parent list.
nb::object parent_keys(nb::handle self) {
    // The listing is read from the parent on each call and not cached, so changes in the parent
    // show at once. Callers must tell the null object (no list, no restriction) from an empty
    // listing (no key accepted).
    nb::object name = self.attr("_parent_keys_attribute");
    if (name.is_none()) return nb::object();
    return pyglue::steal_checked(PyObject_GetAttr(self.attr("_parent").ptr(), name.ptr()));
}

// With a parent list, iteration follows that list and not the stored items: for a parent listing a
// and b and an empty container it yields both, although `"a" in self` is still false. Reading
// self["a"] then creates the item.
nb::object sub_iter(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object keys = parent_keys(self);
    if (!keys) return sub_dict_super(self).attr("__iter__")();
    auto step = [](nb::object& owner, nb::object& it) -> PyObject* {
        // Null is returned at the end of the keys as well as on failure; only the pending Python
        // error tells the two apart.
        Ref key(PyIter_Next(it.ptr()));
        if (!key) return nullptr;
        return sanitize(owner.ptr(), key.get());
    };
    nb::object it = pyglue::steal_checked(PyObject_GetIter(keys.ptr()));
    return pyglue::make_iterator(std::make_tuple(nb::borrow(self), it), step);
}

// The length counts the parent's listed keys, created or not, to agree with iteration. Two listed
// keys that sanitise to the same key count as two, just as iteration yields them twice.
nb::object sub_len(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object keys = parent_keys(self);
    if (!keys) return sub_dict_super(self).attr("__len__")();
    int sized = PyObject_IsInstance(keys.ptr(), state.abc_sized);
    if (sized < 0) pyglue::throw_pending();
    // A listing without a length, such as a generator, is copied into a list to be counted.
    if (!sized) keys = pyglue::steal_checked(PySequence_List(keys.ptr()));
    Py_ssize_t n = PyObject_Size(keys.ptr());
    if (n < 0) pyglue::throw_pending();
    return nb::int_(n);
}

nb::object sub_clear(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    // The inherited clear calls popitem until KeyError, and popitem here finds only keys the
    // parent lists. Clearing `data` afterwards removes stored items whose keys the parent no
    // longer lists.
    sub_dict_super(self).attr("clear")();
    self.attr("data").attr("clear")();
    return nb::none();
}

nb::object sub_popitem(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object keys = parent_keys(self);
    if (!keys) return sub_dict_super(self).attr("popitem")();
    // The first listed key that has a stored item is removed. With b and c stored and a, b, c
    // listed, the result is b with its item; a is passed over without being created.
    for (nb::handle raw : keys) {
        nb::object key = pyglue::steal_checked(sanitize(self.ptr(), raw.ptr()));
        int present = PySequence_Contains(self.ptr(), key.ptr());
        if (present < 0) pyglue::throw_pending();
        if (present) return nb::make_tuple(key, self.attr("pop")(key));
    }
    // Raised when no listed key has a stored item, an empty listing included. The loop of the
    // inherited clear ends on this KeyError.
    PyErr_SetNone(PyExc_KeyError);
    throw pyglue::error_already_set();
}

// A configuration object used as key is replaced by its `name`, so self[obj] and self[obj.name]
// reach the same entry. Without such an attribute the object itself is the key.
nb::object sub_sanitize_key(Args a) {
    enum { p_self, p_key };
    nb::handle key = a[p_key];
    int config_object = PyObject_IsInstance(key.ptr(), state.base);
    if (config_object < 0) pyglue::throw_pending();
    if (!config_object) return nb::borrow(key);
    nb::object name = pyglue::optional_attr(key, "name");
    return name ? name : nb::borrow(key);
}

// Whether the parent lists `key`, comparing each listed key, sanitised, with `key`.  The listed keys
// are only sanitised and collected (into `seen`, for the refusal text) while no match is found, and a
// key that the listing holds as it is needs no scan at all: an already sanitised key sanitises to
// itself.
bool parent_lists(nb::handle self, nb::handle keys, nb::handle key, nb::list& seen) {
    PyObject* k = keys.ptr();
    // The shortcut is limited to exact built-in containers, whose membership test is plain
    // equality or hashing; a subclass could define its own. A negative answer decides nothing: a
    // listed object named x does not equal the key "x" until the scan below has sanitised it.
    if (PyList_CheckExact(k) || PyTuple_CheckExact(k) || PyAnySet_CheckExact(k) || PyDict_CheckExact(k) ||
        PyDictKeys_Check(k)) {
        int found = PySequence_Contains(k, key.ptr());
        if (found > 0) return true;
        if (found < 0) {
            // An unhashable key makes a set or dict raise TypeError. That is not an answer, so it
            // is cleared and the scan compares with == instead.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
            PyErr_Clear();
        }
    }
    for (nb::handle raw : keys) {
        nb::object listed = pyglue::steal_checked(sanitize(self.ptr(), raw.ptr()));
        int equal = PyObject_RichCompareBool(listed.ptr(), key.ptr(), Py_EQ);
        if (equal < 0) pyglue::throw_pending();
        if (equal) return true;
        seen.append(listed);
    }
    return false;
}

// Two independent limits apply, and a key has to pass both: the parent's listing, then
// `allowed_keys` of the item class. Refusals are KeyErrors, which sd_get turns into its default.
nb::object sub_assert_key_allowed(Args a) {
    enum { p_self, p_key };
    nb::handle self = a[p_self], key = a[p_key];
    nb::object keys = parent_keys(self);
    nb::object cls = self.attr("_cls");
    if (keys) {
        nb::list seen;
        if (!parent_lists(self, keys, key, seen)) {
            nb::str message = nb::str("{cls}'s parent only accepts {allowed_keys}, not {key!r}")
                                  .format(nb::arg("cls") = cls.attr("__name__"), nb::arg("allowed_keys") = seen,
                                          nb::arg("key") = key);
            pyglue::throw_error(PyExc_KeyError, message);
        }
    }
    // Absent or None means no limit, while an empty collection refuses every key. The entries are
    // compared as they stand; unlike the parent's keys they are not sanitised here.
    nb::object allowed = pyglue::optional_attr(cls, "allowed_keys");
    if (allowed && !allowed.is_none()) {
        int found = PySequence_Contains(allowed.ptr(), key.ptr());
        if (found < 0) pyglue::throw_pending();
        if (!found) {
            nb::str message = nb::str("{cls} only accepts {allowed_keys}, not {key!r}")
                                  .format(nb::arg("cls") = cls.attr("__name__"), nb::arg("allowed_keys") = allowed,
                                          nb::arg("key") = key);
            pyglue::throw_error(PyExc_KeyError, message);
        }
    }
    return nb::none();
}

nb::object sub_missing(Args a) {
    enum { p_self, p_key };
    nb::handle self = a[p_self], key = a[p_key];
    // Checked before the item is constructed, so a refused key has no side effect.
    self.attr("_assert_key_allowed")(key);
    nb::object cls = self.attr("_cls");
    nb::object parent = self.attr("_parent");
    bool keyed = false;
    // `_cls` may be any callable that takes `parent`. PyObject_IsSubclass raises TypeError for
    // something that is not a class, hence the type test first. Only subclasses of
    // KeyedSubAttributes are also given the key.
    if (PyType_Check(cls.ptr())) {
        int sub = PyObject_IsSubclass(cls.ptr(), state.keyed);
        if (sub < 0) pyglue::throw_pending();
        keyed = sub;
    }
    nb::object item = keyed ? cls(nb::arg("parent") = parent, nb::arg("key") = key) : cls(nb::arg("parent") = parent);
    // Stored through self, so the item hooks apply, and read back so that the first access returns
    // the same object as later ones, even if a hook replaced the item.
    if (PyObject_SetItem(self.ptr(), key.ptr(), item.ptr()) < 0) pyglue::throw_pending();
    return pyglue::steal_checked(PyObject_GetItem(self.ptr(), key.ptr()));
}

}  // namespace

void define_dicts(pyglue::Module& mod) {
    nb::object user_dict = nb::module_::import_("collections").attr("UserDict");
    pyglue::ClassBuilder sd(mod, "SanitizedDict", user_dict,
                            "A dictionary whose keys are sanitised before every lookup, store and removal, and "
                            "whose written keys and items are sanitised and checked by overridable hooks.");
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    // A bare object is equal to nothing but itself, so no default passed by a caller can be
    // mistaken for it.
    nb::object marker = pyglue::steal_checked(PyObject_CallNoArgs(object_type));
    sd.attr("_SanitizedDict__marker", marker)
        .def({"__contains__", "(self, key)", sd_contains})
        .def({"__delitem__", "(self, key)", sd_delitem})
        .def({"__getitem__", "(self, key)", sd_getitem})
        .def({"__setitem__", "(self, key, item)", sd_setitem})
        .def({"_sanitize_key", "(self, key)", sd_identity, "Return the key in the form used for storage."})
        .def({"_sanitize_item", "(self, item)", sd_identity, "Return the item in the form used for storage."})
        .def({"_assert_key_allowed", "(self, key)", sd_accept, "Raise KeyError for a key that is not allowed."})
        .def({"_assert_item_allowed", "(self, item)", sd_accept, "Raise ValueError for an item that is not allowed."})
        .def({"pop", "(self, key, default=_SanitizedDict__marker)", sd_pop})
        .def({"setdefault", "(self, key, default=None)", sd_setdefault})
        .def({"get", "(self, key, default=None)", sd_get});
    nb::object sd_cls = sd.finish();
    sanitized_dict = sd_cls.ptr();

    // Built second because it derives from the finished SanitizedDict. It adds no `__setitem__` or
    // `__contains__`: the inherited ones call the hooks through self and so pick up the overrides
    // defined here.
    pyglue::ClassBuilder sub(mod, "SubAttributesDict", sd_cls,
                             "The container of a configuration object's keyed sub-objects: reading an absent key "
                             "creates the item with the container's parent as its parent, stores and returns it.");
    sub.def({"__init__", "(self, cls, parent, parent_keys_attribute=None, *args, **kwargs)", pyglue::adapt<sub_init>})
        .def({"__iter__", "(self)", pyglue::adapt<sub_iter>})
        .def({"__len__", "(self)", pyglue::adapt<sub_len>})
        .def({"clear", "(self)", pyglue::adapt<sub_clear>})
        .def({"popitem", "(self)", pyglue::adapt<sub_popitem>})
        .def({"_sanitize_key", "(self, key)", pyglue::adapt<sub_sanitize_key>})
        .def({"_assert_key_allowed", "(self, key)", pyglue::adapt<sub_assert_key_allowed>})
        .def({"__missing__", "(self, key)", pyglue::adapt<sub_missing>});
    sub_dict = sub.finish().ptr();
}

}  // namespace attributes

// Keys, values and paths of the kinds of object the diff walks, the public names of stored
// attributes, and the dispatch of Diff's operations through the instance.
#include "diff.hpp"

#include <algorithm>

namespace diffmod {
namespace {

// The order here carries no meaning; every user passes its own test order to first_kind. The
// values start at 0, which leaves -1 free to report an error.
enum Kind { k_dict, k_subdict, k_feature, k_subattr, k_base, k_config, k_sequence, k_none };

// The class of `obj` (its __class__ attribute) derives from FeatureBase.
int is_feature(PyObject* obj, PyObject* feature_base) {
    // The type is used directly here, which spares an attribute read for plain built-in values.
    if (builtin_exact(Py_TYPE(obj)))
        return PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(obj)), feature_base);
    // An object may report a __class__ that differs from its type, and reading it can run code, so
    // the read may fail with any error.
    nb::object cls = own(PyObject_GetAttr(obj, PYGLUE_ID("__class__")));
    if (!cls) return -1;
    return PyObject_IsSubclass(cls.ptr(), feature_base);
}

// Answers 1, 0 or -1 with an error set. The dict test also accepts subclasses, and k_none ends in
// the default branch, so no object ever has it.
int has_kind(PyObject* obj, Kind kind, const Kinds& k) {
    switch (kind) {
        case k_dict:
            return PyDict_Check(obj);
        case k_subdict:
            return instance_of(obj, k.subdict.ptr());
        case k_feature:
            return is_feature(obj, k.feature.ptr());
        case k_subattr:
            return instance_of(obj, k.subattr.ptr());
        case k_base:
            return instance_of(obj, k.base.ptr());
        case k_config:
            return instance_of(obj, k.config.ptr());
        case k_sequence:
            return is_sequence(obj);
        default:
            return 0;
    }
}

// The first kind of `order` that `obj` has, k_none when none, or -1 with an error set.
template <size_t N>
int first_kind(PyObject* obj, const Kind (&order)[N], const Kinds& k) {
    // The first match wins, so for an object that fits several kinds the order decides how it is
    // treated. A failing test ends the search at once instead of counting as no match.
    for (Kind kind : order) {
        int r = has_kind(obj, kind, k);
        if (r) return r < 0 ? -1 : kind;
    }
    return k_none;
}

// Returns null with the TypeError set, so that callers can return its result directly.
PyObject* unsupported(PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Type %S is not supported", Py_TYPE(obj));
    return nullptr;
}

// The result is whatever the holder's keys() gives; for a plain dict that is a live view, not a
// list.
PyObject* keys_of_attribute(PyObject* obj, PyObject* name) {
    nb::object holder = own(PyObject_GetAttr(obj, name));
    if (!holder) return nullptr;
    return PyObject_CallMethodNoArgs(holder.ptr(), PYGLUE_ID("keys"));
}

// The positions 0 to n - 1 as a new list: a sequence of three elements gives [0, 1, 2], an empty
// one gives [].
PyObject* positions(PyObject* obj) {
    Py_ssize_t n = 0;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        n = Py_SIZE(obj);
    } else {
        // Other sequences, subclasses of list and tuple among them, are counted by iterating, so a
        // custom __iter__ decides the number rather than the stored size.
        nb::object it = own(PyObject_GetIter(obj));
        if (!it) return nullptr;
        while (pyglue::drop_result(PyIter_Next(it.ptr()))) ++n;
        // PyIter_Next returns null both at the end and on failure; only the pending error tells
        // them apart.
        if (PyErr_Occurred()) return nullptr;
    }
    nb::object list = own(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* position = PyLong_FromSsize_t(i);
        if (!position) return nullptr;
        // Takes over the reference to `position`, so it must not be released here.
        PyList_SET_ITEM(list.ptr(), i, position);
    }
    return list.release().ptr();
}

// path + "\n" + str(key), without the formatting machinery for the usual text path and key.
PyObject* below(PyObject* path, PyObject* key) {
    // A subclass of str may define its own __str__, so only exact texts may be copied character by
    // character.
    if (!PyUnicode_CheckExact(path) || !PyUnicode_CheckExact(key))
        return PyUnicode_FromFormat("%S\n%S", path, key);
    Py_ssize_t n = PyUnicode_GET_LENGTH(path), m = PyUnicode_GET_LENGTH(key);
    // The new text needs storage wide enough for both parts; the line feed fits any width.
    Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(path), PyUnicode_MAX_CHAR_VALUE(key));
    nb::object text = own(PyUnicode_New(n + 1 + m, widest));
    if (!text) return nullptr;
    // With the path "a\nbc" (n = 4) and the key "key" (m = 3) the text has 8 characters: the path
    // at 0 to 3, the line feed at 4, the key from 5 on. Writing in place is allowed only while the
    // text is new and nothing else refers to it.
    if (PyUnicode_CopyCharacters(text.ptr(), 0, path, 0, n) < 0 ||
        PyUnicode_WriteChar(text.ptr(), n, '\n') < 0 ||
        PyUnicode_CopyCharacters(text.ptr(), n + 1, key, 0, m) < 0)
        return nullptr;
    return text.release().ptr();
}

// hasattr(obj, name), the value read and dropped: 1, 0, or -1 with the error set.
int has_attribute(PyObject* obj, PyObject* name) {
    PyObject* found = nullptr;
    int has = pyglue::lookup_attr(obj, name, &found);
    Py_XDECREF(found);
    return has;
}

}  // namespace

// Must succeed before these classes are used in a kind test. The methods at the end of the file
// that use Kinds directly load them anew on each call.
int Kinds::load() {
    return load_globals({{&subdict, PYGLUE_ID("SubAttributesDict")},
                         {&feature, PYGLUE_ID("FeatureBase")},
                         {&subattr, PYGLUE_ID("SubAttributes")},
                         {&base, PYGLUE_ID("_quarl_Base")},
                         {&config, PYGLUE_ID("Config")}});
}

PyObject* get_keys(PyObject* obj, const Kinds& k) {
    // The sequence test comes last, so an object that is also of an earlier kind gives its
    // attribute or config names, not positions.
    static const Kind order[] = {k_dict, k_subdict, k_feature, k_subattr, k_base, k_config, k_sequence};
    switch (first_kind(obj, order, k)) {
        case -1:
            return nullptr;
        case k_dict:
        case k_subdict:
            return PyObject_CallMethodNoArgs(obj, PYGLUE_ID("keys"));
        case k_feature:
        case k_subattr:
        case k_base:
            return keys_of_attribute(obj, PYGLUE_ID("__dict__"));
        case k_config:
            return keys_of_attribute(obj, PYGLUE_ID("config"));
        case k_sequence:
            return positions(obj);
        default:
            return unsupported(obj);
    }
}

PyObject* get_attr(PyObject* obj, PyObject* name, const Kinds& k) {
    // Unlike in get_keys and get_path, sequences are tested before features, sub-attributes, bases
    // and configs: an object that is both is subscripted, not asked for an attribute.
    static const Kind order[] = {k_dict, k_subdict, k_sequence, k_feature, k_subattr, k_base, k_config};
    switch (first_kind(obj, order, k)) {
        case -1:
            return nullptr;
        case k_dict:
        case k_subdict:
        case k_sequence:
            return PyObject_GetItem(obj, name);
        case k_feature:
        case k_subattr:
        case k_base:
            return PyObject_GetAttr(obj, name);
        case k_config: {
            nb::object config = own(PyObject_GetAttr(obj, PYGLUE_ID("config")));
            if (!config) return nullptr;
            return PyObject_GetItem(config.ptr(), name);
        }
        default:
            return unsupported(obj);
    }
}

PyObject* get_path(PyObject* obj, PyObject* path, PyObject* key, const Kinds& k) {
    int empty = is_empty_text(path);
    if (empty < 0) return nullptr;
    // This comes before any kind test, so at the top level a sequence position stays bare (key 2
    // gives "2") and an object of no known kind raises nothing.
    if (empty) return PyObject_Str(key);
    static const Kind order[] = {k_dict, k_subdict, k_feature, k_subattr, k_base, k_config, k_sequence};
    switch (first_kind(obj, order, k)) {
        case -1:
            return nullptr;
        case k_none:
            return unsupported(obj);
        case k_sequence:
            // The path "a" and the key 2 give "a\nindex[2]", where a dict would give "a\n2".
            return PyUnicode_FromFormat("%S\nindex[%S]", path, key);
        default:
            return below(path, key);
    }
}

int is_recursive(PyObject* a, PyObject* b, const Kinds& k) {
    // Two exact built-ins decide at once (they are never instances of the package classes).
    if (builtin_exact(Py_TYPE(a)) && builtin_exact(Py_TYPE(b)))
        return (plain_dict(a) && plain_dict(b)) ||
               (PyList_CheckExact(a) && PyList_CheckExact(b)) ||
               (PyTuple_CheckExact(a) && PyTuple_CheckExact(b));
    // Both objects must share one of these kinds. When `b` lacks a kind that `a` has, the later
    // kinds are still tried. Features and configs are not listed, so they count only through
    // another kind they have.
    for (Kind kind : {k_subdict, k_subattr, k_dict, k_base}) {
        int ra = has_kind(a, kind, k);
        if (ra < 0) return -1;
        if (!ra) continue;
        int rb = has_kind(b, kind, k);
        // Passes on a match as well as the -1 of a failed test.
        if (rb) return rb;
    }
    // Subclasses count here, but a list paired with a tuple does not.
    return (PyList_Check(a) && PyList_Check(b)) || (PyTuple_Check(a) && PyTuple_Check(b));
}

// Climbs one `parent` at a time and returns the class of the object that has none. Each step goes
// through the Dispatch, so an overriding method is honoured at every level.
PyObject* find_parent_class_impl(const Dispatch& d, PyObject* obj) {
    int has = has_attribute(obj, PYGLUE_ID("parent"));
    // An error from the lookup that drop_ordinary_error clears counts as having no parent;
    // otherwise it is raised.
    if (has < 0 && drop_ordinary_error() < 0) return nullptr;
    if (has > 0) {
        nb::object parent = own(PyObject_GetAttr(obj, PYGLUE_ID("parent")));
        if (!parent) return nullptr;
        return d.find_parent_class(parent.ptr());
    }
    return PyObject_GetAttr(obj, PYGLUE_ID("__class__"));
}

// For the name "_size" this returns "size" when the topmost parent's class has an attribute of
// that name, else "_size" unchanged. Asking the class rather than the object finds a property
// without running its getter.
PyObject* convert_impl(const Dispatch& d, PyObject* obj, PyObject* var) {
    if (PyUnicode_CheckExact(var)) {
        if (PyUnicode_GET_LENGTH(var) == 0 || PyUnicode_READ_CHAR(var, 0) != '_') return Py_NewRef(var);
    } else if (builtin_exact(Py_TYPE(var)) && !PyBytes_CheckExact(var)) {
        return Py_NewRef(var);  // a number, None, a tuple...: no startswith, so not a stored name
    } else {
        nb::object starts = own(PyObject_CallMethod(var, "startswith", "s", "_"));
        if (!starts) {
            // Only an AttributeError means that this is no stored name. Bytes do have startswith,
            // but reject a text argument with a TypeError, which is passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            return Py_NewRef(var);
        }
        int truth = PyObject_IsTrue(starts.ptr());
        if (truth < 0) return nullptr;
        if (!truth) return Py_NewRef(var);
    }
    // Builds var[1:] through the general slicing protocol, since `var` need not be an exact text
    // here.
    nb::object one = own(PyLong_FromLong(1));
    if (!one) return nullptr;
    nb::object tail = own(PySlice_New(one.ptr(), nullptr, nullptr));
    if (!tail) return nullptr;
    nb::object name = own(PyObject_GetItem(var, tail.ptr()));
    if (!name) return nullptr;
    nb::object cls = own(d.find_parent_class(obj));
    if (!cls) return nullptr;
    int has = has_attribute(cls.ptr(), name.ptr());
    if (has < 0 && drop_ordinary_error() < 0) return nullptr;
    return has > 0 ? name.release().ptr() : Py_NewRef(var);
}

int printed_kind(PyObject* obj, const Kinds& k) {
    // Plain built-ins are decided before the classes in `k` are looked at.
    if (builtin_exact(Py_TYPE(obj))) return printed_text;
    static const Kind order[] = {k_subdict, k_feature, k_subattr, k_base};
    switch (first_kind(obj, order, k)) {
        case -1:
            return -1;
        case k_subdict:
            return printed_container;
        case k_none:
            return printed_text;
        default:
            return printed_attributes;
    }
}

PyObject* shown_name(PyObject* obj, PyObject* key) {
    // The length test leaves a lone "_" as it is, since nothing would remain to look up.
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) < 2 || PyUnicode_READ_CHAR(key, 0) != '_')
        return Py_NewRef(key);
    nb::object tail = own(PyUnicode_Substring(key, 1, PyUnicode_GET_LENGTH(key)));
    if (!tail) return nullptr;
    // It is not loaded for any instance, and finding the parent class needs no Kinds.
    const Dispatch module_own;  // the module's own _find_parent_class
    nb::object classes[2] = {own(module_own.find_parent_class(obj)), {}};
    if (!classes[0]) return nullptr;
    classes[1] = own(PyObject_GetAttr(obj, PYGLUE_ID("__class__")));
    if (!classes[1]) return nullptr;
    for (const nb::object& cls : classes) {
        int has = has_attribute(cls.ptr(), tail.ptr());
        if (has < 0 && drop_ordinary_error() < 0) return nullptr;
        if (has > 0) return tail.release().ptr();
    }
    return Py_NewRef(key);
}

// ---- dispatch ------------------------------------------------------------------------------------

int Dispatch::load(PyObject* instance) {
    // Kept without a new reference, so the instance must outlive this Dispatch.
    self = instance;
    if (kinds.load() < 0) return -1;
    PyTypeObject* tp = Py_TYPE(self);
    // Only with the generic lookup do the type and the instance dict tell what attribute access
    // would find. A class with its own __getattr__ or __getattribute__ therefore has every
    // operation marked as overridden.
    bool generic = tp->tp_getattro == PyObject_GenericGetAttr;
    nb::object dict;
    if (generic) {
        dict = own(PyObject_GenericGetDict(self, nullptr));
        if (!dict) {
            // An instance without a __dict__ has no methods of its own; any other error is raised.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
        }
    }
    for (int op = 0; op < op_count; ++op) {
        PyObject* name = op_name(Op(op));
        // Identity with the module's own function is required; a subclass method that merely
        // behaves alike still counts as an override.
        bool own_method = generic && _PyType_Lookup(tp, name) == state.op_fn[op];
        if (own_method && dict && PyDict_Check(dict.ptr())) {
            // A function on the class yields to an entry of the same name in the instance dict, so
            // such an entry is an override too.
            if (PyDict_GetItemWithError(dict.ptr(), name)) own_method = false;
            if (PyErr_Occurred()) return -1;
        }
        // The answer is fixed at load time: a method replaced later goes unnoticed until the next
        // load.
        overridden[op] = !own_method;
    }
    return 0;
}

PyObject* Dispatch::call(Op op, std::initializer_list<PyObject*> args) const {
    // Room for self and at most seven arguments; callers must not pass more.
    PyObject* argv[8] = {self};
    size_t n = 1;
    for (PyObject* arg : args)
        argv[n++] = arg;
    return PyObject_VectorcallMethod(op_name(op), argv, n, nullptr);
}

PyObject* Dispatch::get_keys(PyObject* obj) const {
    return overridden[op_get_keys] ? call(op_get_keys, {obj}) : diffmod::get_keys(obj, kinds);
}

PyObject* Dispatch::get_attr(PyObject* obj, PyObject* name) const {
    if (overridden[op_get_attr]) return call(op_get_attr, {obj, name});
    // A shortcut past the kind tests for plain dicts, the lookup returning a borrowed reference
    // that must be made a new one.
    if (plain_dict(obj)) {
        PyObject* value = PyDict_GetItemWithError(obj, name);
        if (value) return Py_NewRef(value);
        // Null without an error means that the key is missing, so the KeyError has to be raised
        // here.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        return nullptr;
    }
    return diffmod::get_attr(obj, name, kinds);
}

PyObject* Dispatch::get_path(PyObject* obj, PyObject* path, PyObject* key) const {
    return overridden[op_get_path] ? call(op_get_path, {obj, path, key})
                                   : diffmod::get_path(obj, path, key, kinds);
}

PyObject* Dispatch::convert(PyObject* obj, PyObject* var) const {
    return overridden[op_convert] ? call(op_convert, {obj, var}) : convert_impl(*this, obj, var);
}

PyObject* Dispatch::find_parent_class(PyObject* obj) const {
    if (overridden[op_find_parent_class]) return call(op_find_parent_class, {obj});
    // find_parent_class_impl calls back into this method for each parent, so a very long or
    // circular chain ends in an error instead of exhausting the stack.
    pyglue::RecursionGuard guard(" while looking for the topmost parent");
    if (!guard) return nullptr;
    return find_parent_class_impl(*this, obj);
}

int Dispatch::is_recursive(PyObject* a, PyObject* b) const {
    if (!overridden[op_is_recursive]) return diffmod::is_recursive(a, b, kinds);
    nb::object r = own(call(op_is_recursive, {a, b}));
    if (!r) return -1;
    // An override may return any object, so its truth value is taken, which can itself fail with
    // -1.
    return PyObject_IsTrue(r.ptr());
}

// ---- the methods ---------------------------------------------------------------------------------

PyObject* py_get_keys(Args a) noexcept {
    enum { p_self, p_obj };
    Kinds k;
    if (k.load() < 0) return nullptr;
    return get_keys(a.raw(p_obj), k);
}

PyObject* py_get_attr(Args a) noexcept {
    enum { p_self, p_obj, p_name };
    Kinds k;
    if (k.load() < 0) return nullptr;
    return get_attr(a.raw(p_obj), a.raw(p_name), k);
}

PyObject* py_get_path(Args a) noexcept {
    enum { p_self, p_obj, p_path, p_key };
    Kinds k;
    if (k.load() < 0) return nullptr;
    return get_path(a.raw(p_obj), a.raw(p_path), a.raw(p_key), k);
}

PyObject* py_convert(Args a) noexcept {
    enum { p_self, p_obj, p_var };
    Dispatch d;
    if (d.load(a.raw(p_self)) < 0) return nullptr;
    // Calls the implementation, not d.convert: an override that calls this method through super()
    // would otherwise be called again without end. The loaded Dispatch still serves the search for
    // the parent class.
    return convert_impl(d, a.raw(p_obj), a.raw(p_var));
}

PyObject* py_find_parent_class(Args a) noexcept {
    enum { p_self, p_obj };
    Dispatch d;
    if (d.load(a.raw(p_self)) < 0) return nullptr;
    // As in py_convert, this object is handled directly, and only its parents go through a
    // possible override.
    return find_parent_class_impl(d, a.raw(p_obj));
}

PyObject* py_is_recursive(Args a) noexcept {
    enum { p_self, p_obj1, p_obj2 };
    Kinds k;
    if (k.load() < 0) return nullptr;
    int recursive = is_recursive(a.raw(p_obj1), a.raw(p_obj2), k);
    // Needed before the conversion, which would turn -1 into True with an error pending.
    if (recursive < 0) return nullptr;
    return PyBool_FromLong(recursive);
}

}  // namespace diffmod

// quarl.decorator: `managedattribute`, the descriptor configuration classes declare their
// attributes with, and `mixedmethod`, methods that serve a class and its instances alike.
//
// A descriptor keeps its declaration in its own __dict__ under the class-private names
// (_managedattribute__get, ...) and never changes it; values live in a storage slot of each owner
// instance.  Reads and writes of managed attributes are hot, so the descriptor slots of the class
// are C functions equivalent to its __get__ and __set__/__delete__ methods.
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::check;
using pyglue::steal_checked;
using pyglue::throw_error;
using pyglue::throw_pending;
using pyglue::truthy;

PyTypeObject* managedattribute_type = nullptr;  // the class object, made at import

// ---- the stored declaration ---------------------------------------------------------------------

#define ID_GET PYGLUE_ID("_managedattribute__get")
#define ID_SET PYGLUE_ID("_managedattribute__set")
#define ID_DEL PYGLUE_ID("_managedattribute__del")
#define ID_DEF PYGLUE_ID("_managedattribute__def")
#define ID_DEF_ACTION PYGLUE_ID("_managedattribute__def_action")
#define ID_NAME PYGLUE_ID("__name__")
#define ID_ATTR PYGLUE_ID("_managedattribute__attr")
#define ID_GETTER_DOC PYGLUE_ID("_managedattribute__getter_doc")
#define ID_DOC PYGLUE_ID("__doc__")
#define ID_TYPE PYGLUE_ID("_managedattribute__type")
#define ID_GETTYPE PYGLUE_ID("_managedattribute__gettype")

// One field of a descriptor's declaration (new reference), read as `self.__field` is: from the
// instance dict, else through the ordinary attribute protocol (which raises the usual error).
PyObject* field(PyObject* self, PyObject* name) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    Py_DECREF(dict);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GetAttr(self, name);
}

nb::object field_object(nb::handle self, PyObject* name) { return steal_checked(field(self.ptr(), name)); }

// The declaration fields a read or write uses, in the order of the state table.
enum Field { f_get, f_set, f_del, f_def, f_def_action, f_name, f_attr, f_type, f_gettype, field_count };
PyObject* field_id(Field f) {
    switch (f) {
        case f_get: return ID_GET;
        case f_set: return ID_SET;
        case f_del: return ID_DEL;
        case f_def: return ID_DEF;
        case f_def_action: return ID_DEF_ACTION;
        case f_name: return ID_NAME;
        case f_attr: return ID_ATTR;
        case f_type: return ID_TYPE;
        default: return ID_GETTYPE;
    }
}

// A descriptor's declaration never changes after construction, but it lives in the descriptor's
// __dict__, where anything may change it.  Each access would then pay one dict lookup per field;
// instead, a small table remembers the fields of recently used declarations, keyed by the dict.  An
// entry is used only while that very dict is unchanged, so the fields it points to (borrowed) are still
// held by the dict.  How "unchanged" is known depends on the interpreter:
//  - 3.10 and 3.11: the dict's version tag, which every change of a dict replaces by one unique in the
//    process.
//  - 3.12 and later: each cached dict is watched, and any change of it, or its end, empties its entry.
//    The version tag cannot serve there: 3.13 stores an attribute of an object whose dict shares the
//    object's inline values straight into those values, and gives the dict no new version.  3.13.0 does
//    not tell the dict's watchers of such a store either (a probe at import finds out); there a dict is
//    cached only once it has a table of its own, which every store then goes through.
// Only a dict whose keys are all exact str is cached: looking a field up in it runs no code of the user's
// (a key of another type, or a str subclass, may have an __eq__ that changes the dict or raises), and a key
// added later is a change like any other.  A fill marks its entry as the dict's, with no fields, before it
// reads them, and keeps what it read only when no entry was emptied or marked meanwhile.
// The table owns nothing, and a miss just reads the dict.
struct CachedDeclaration {
    PyObject* dict;  // null: the entry is empty
#if PY_VERSION_HEX < 0x030C0000
    uint64_t version;
#endif
    PyObject* fields[field_count];  // null: read from the dict each time
    PyObject* slot;  // the storage slot name, or null when it must be computed each time
};
constexpr size_t declaration_cache_size = 512;
CachedDeclaration declaration_cache[declaration_cache_size];
uint64_t declaration_cache_marks = 0;  // how often an entry was emptied or marked

CachedDeclaration& cache_entry(PyObject* dict) {
    uintptr_t p = reinterpret_cast<uintptr_t>(dict);
    return declaration_cache[((p >> 4) ^ (p >> 13)) % declaration_cache_size];
}

void empty(CachedDeclaration& entry) {
    entry.dict = nullptr;
    ++declaration_cache_marks;
}

// Makes `entry` the dict's, with no fields yet (each is read from the dict until the fill completes);
// returns the mark to compare with when the fill completes.
uint64_t mark(CachedDeclaration& entry, PyObject* dict) {
    std::fill(std::begin(entry.fields), std::end(entry.fields), nullptr);
    entry.slot = nullptr;
    entry.dict = dict;
    return ++declaration_cache_marks;
}

void empty_declaration_cache() {
    for (CachedDeclaration& entry : declaration_cache) empty(entry);
}

#if PY_VERSION_HEX >= 0x030C0000
int declaration_watcher = -1;      // the dict watcher of the table; -1: none could be had, nothing is cached
bool inline_stores_heard = true;   // whether the watcher hears of stores into an object's inline values
PyObject* table_key = nullptr;     // a plain object, the key that gives a dict a table of its own

// Called before any change of a watched dict, and at its end.
int forget_declaration(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    CachedDeclaration& entry = cache_entry(dict);
    if (entry.dict == dict) empty(entry);
    return 0;
}

bool caching() { return declaration_watcher >= 0; }

// Whether `dict` has a table of its own, giving it one if it shares its values with its object: a key
// that is not a str cannot live in a shared table, so adding one, then taking it out, moves the entries
// into a table of the dict's own, and every later store of an attribute of the object goes through it.
// The dict's keys are exact str, so comparing them with the plain key runs no code.
bool own_table(PyObject* dict) {
    auto shared = [dict] { return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr; };
    if (!shared()) return true;
    if (PyDict_SetItem(dict, table_key, Py_None) < 0 || PyDict_DelItem(dict, table_key) < 0) {
        PyErr_Clear();
        return false;
    }
    return !shared();
}

// Starts tracking `dict` for `entry`; false: it cannot be cached.  Watched from now on.
bool track(CachedDeclaration&, PyObject* dict) {
    if (!inline_stores_heard && !own_table(dict)) return false;
    if (PyDict_Watch(declaration_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}
bool unchanged(const CachedDeclaration& entry, PyObject* dict) { return entry.dict == dict; }

// Whether the watcher hears of a field stored by setattr on a new descriptor whose dict was read.
bool inline_stores_are_heard() {
    nb::object probe = nb::borrow(reinterpret_cast<PyObject*>(managedattribute_type))(nb::arg("name") = "probe");
    nb::object dict = steal_checked(PyObject_GenericGetDict(probe.ptr(), nullptr));
    CachedDeclaration& entry = cache_entry(dict.ptr());
    if (!track(entry, dict.ptr())) return false;
    mark(entry, dict.ptr());
    if (PyObject_SetAttr(probe.ptr(), ID_DEF, Py_True) < 0) throw_pending();
    bool heard = entry.dict == nullptr;
    empty(entry);
    return heard;
}

void start_declaration_cache() {
    declaration_watcher = PyDict_AddWatcher(forget_declaration);
    if (declaration_watcher < 0) {
        PyErr_Clear();  // every watcher taken: reads stay right, only slower
        return;
    }
    table_key = steal_checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).release().ptr();
    inline_stores_heard = inline_stores_are_heard();
}
#else
void start_declaration_cache() {}
bool caching() { return true; }

uint64_t dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
// Starts tracking `dict` for `entry`: its version now, before anything is read.
bool track(CachedDeclaration& entry, PyObject* dict) {
    entry.version = dict_version(dict);
    return true;
}
bool unchanged(const CachedDeclaration& entry, PyObject* dict) {
    return entry.dict == dict && entry.version == dict_version(dict);
}
#endif

// Storage slot names: "_" + name for the names seen most recently, so that a fill need not make the slot
// name again and the table above can borrow it.  Unlike the table, this cache owns what it holds: at most
// slot_names_limit names and their slot names, all exact str, whose release runs no code.  When full it is
// emptied, and the table with it, since the table's entries borrow from here.  It is made at import; a
// forked child inherits it as ordinary memory.  Slot names are interned, as a write interns the name it
// writes, except on 3.12, which never frees an interned str: there a slot name is interned when it is
// first written, and the cache keeps the interned one from then on.
PyObject* slot_names = nullptr;  // dict: name -> "_" + name
constexpr Py_ssize_t slot_names_limit = 4096;

// "_" + name (new reference).
PyObject* underscored(PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return PyUnicode_FromFormat("_%S", name);
    PyObject* slot = PyDict_GetItemWithError(slot_names, name);  // exact str keys: runs no code
    if (slot) return Py_NewRef(slot);
    if (PyErr_Occurred()) return nullptr;
    slot = PyUnicode_FromFormat("_%U", name);
    if (!slot) return nullptr;
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
    PyUnicode_InternInPlace(&slot);
#endif
    if (PyDict_GET_SIZE(slot_names) >= slot_names_limit) {
        empty_declaration_cache();
        PyDict_Clear(slot_names);
    }
    if (PyDict_SetItem(slot_names, name, slot) < 0) {
        Py_DECREF(slot);
        return nullptr;
    }
    return slot;
}

// `slot` (borrowed) interned, as a new reference.  When it is the slot name the cache holds for `name`, the
// cache keeps the interned one from then on, and entries that borrowed `slot` are emptied, so that later
// writes find the name interned.
PyObject* intern_slot_name(PyObject* name, PyObject* slot) {
    PyObject* interned = Py_NewRef(slot);
    PyUnicode_InternInPlace(&interned);
    if (interned == slot || !PyUnicode_CheckExact(name) || PyDict_GetItemWithError(slot_names, name) != slot)
        return interned;  // exact str keys: the lookup runs no code and cannot fail
    for (CachedDeclaration& entry : declaration_cache)
        if (entry.dict && entry.slot == slot) empty(entry);
    if (PyDict_SetItem(slot_names, name, interned) < 0) {
        Py_DECREF(interned);
        return nullptr;
    }
    return interned;
}

// Whether every key of `dict` is an exact str.
bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(dict, &pos, &key, nullptr))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// A descriptor and its attribute dict, fetched once per access on the hot paths.
class Declaration {
public:
    explicit Declaration(PyObject* self) : self_(self), dict_(PyObject_GenericGetDict(self, nullptr)) {
        if (!dict_ || !PyDict_Check(dict_) || !caching()) return;
        entry_ = &cache_entry(dict_);
        if (!current()) fill();
    }
    ~Declaration() { Py_XDECREF(dict_); }
    Declaration(const Declaration&) = delete;
    Declaration& operator=(const Declaration&) = delete;
    bool ok() const { return dict_ != nullptr; }
    PyObject* self() const { return self_; }

    // A field as a new reference, or null with an error set; read as `self.__field` is.
    PyObject* get(Field f) const {
        if (current() && entry_->fields[f]) return Py_NewRef(entry_->fields[f]);
        PyObject* value = PyDict_GetItemWithError(dict_, field_id(f));
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
        return PyObject_GetAttr(self_, field_id(f));
    }

    // The storage slot name (new reference): `attr` when true, else "_" + name.
    PyObject* slot() const {
        if (current() && entry_->slot) return Py_NewRef(entry_->slot);
        nb::object attr = nb::steal(get(f_attr));
        if (!attr) return nullptr;
        int true_attr = PyObject_IsTrue(attr.ptr());
        if (true_attr < 0) return nullptr;
        if (true_attr) return attr.release().ptr();
        nb::object name = nb::steal(get(f_name));
        if (!name) return nullptr;
        return underscored(name.ptr());
    }

    // The storage slot name to write under (new reference), interned.
    PyObject* written_slot() const {
        nb::object slot = nb::steal(this->slot());
        if (!slot || !PyUnicode_CheckExact(slot.ptr()) || PyUnicode_CHECK_INTERNED(slot.ptr()))
            return slot.release().ptr();
        nb::object name = nb::steal(get(f_name));
        if (!name) return nullptr;
        return intern_slot_name(name.ptr(), slot.ptr());
    }

private:
    bool current() const { return entry_ && unchanged(*entry_, dict_); }

    // Fills the entry from the dict, if its keys are all exact str.  The slot name is made first (making
    // it may empty the table); the fields are read (borrowed) once the dict is tracked and the entry
    // marked, and kept only when no entry was emptied or marked meanwhile.
    [[gnu::noinline]] void fill() {
        CachedDeclaration& entry = *entry_;
        empty(entry);
        if (!str_keys_only(dict_)) return;
        PyObject* name = PyDict_GetItemWithError(dict_, ID_NAME);  // str keys only: cannot fail, runs no code
        nb::object held_name = nb::borrow(name ? name : Py_None);  // the same object until it is compared
        nb::object underscored_name;  // held by slot_names too while the entry is in use
        if (name && PyUnicode_CheckExact(name)) {
            underscored_name = nb::steal(underscored(name));
            if (!underscored_name) PyErr_Clear();  // not cached; the uncached read raises it again
        }
        if (!track(entry, dict_)) return;
        uint64_t marked = mark(entry, dict_);
        PyObject* fields[field_count];
        for (int f = 0; f < field_count; ++f) fields[f] = PyDict_GetItemWithError(dict_, field_id(Field(f)));
        if (declaration_cache_marks != marked) return;  // emptied or filled again meanwhile
        if (!unchanged(entry, dict_) || fields[f_name] != name) return empty(entry);
        std::copy(std::begin(fields), std::end(fields), entry.fields);
        PyObject* attr = fields[f_attr];
        // Only when the slot name follows without running code (an exact str or None attr).
        if (attr && PyUnicode_CheckExact(attr) && PyUnicode_GET_LENGTH(attr) > 0) entry.slot = attr;
        else if (attr && (attr == Py_None || PyUnicode_CheckExact(attr))) entry.slot = underscored_name.ptr();
    }
    CachedDeclaration* entry_ = nullptr;
    PyObject* self_;
    PyObject* dict_;
};

// managedattribute.not_specified as the class holds it now (borrowed: valid until the class changes).
// From 3.11 on, any change of a class takes its version tag away, and a tag, once given, is never given
// again: the marker found under a tag is then still the class's, and held by it, while that tag is
// current (0 means none).  3.10 numbers tags afresh after sys._clear_type_cache(), so a tag seen before
// may come back on a changed class: there the marker is looked up every time.
PyObject* not_specified() {
#if PY_VERSION_HEX >= 0x030B0000
    static unsigned int found_version = 0;
    static PyObject* found = nullptr;
    unsigned int version = managedattribute_type->tp_version_tag;
    if (version != 0 && version == found_version) return found;
#endif
    PyObject* marker = _PyType_Lookup(managedattribute_type, PYGLUE_ID("not_specified"));
    if (!marker) {
        PyErr_SetString(PyExc_AttributeError, "type object 'managedattribute' has no attribute 'not_specified'");
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030B0000
    found_version = managedattribute_type->tp_version_tag;  // the lookup assigns one if needed
    found = marker;
#endif
    return marker;
}

// The same as a new reference, for callers that run code while they use it; throws when missing.
nb::object held_not_specified() { return pyglue::borrow_checked(not_specified()); }

// The members of DefaultActions, constants of the class made once at import (borrowed: the
// class keeps them alive).
enum Action { function_return_default, function_set_init, method_return_default, method_set_init,
              value_return_default, value_set_init, action_count };
const char* const action_keywords[action_count] = {"fdef", "finit", "fdef_method", "finit_method", "default", "init"};
PyObject* action_members[action_count];

// ---- transforms -----------------------------------------------------------------------------------

// Run `value` through a transform tuple (any iterable); returns a new reference.
PyObject* transform(PyObject* value, PyObject* transforms) {
    if (transforms == Py_None) return Py_NewRef(value);
    int nonempty = PyObject_IsTrue(transforms);
    if (nonempty < 0) return nullptr;
    if (!nonempty) {
        PyErr_SetString(PyExc_AttributeError, "can't set attribute");
        return nullptr;
    }
    // Held, not in a list: the refusals' texts run their own code, which may empty any list holding them.
    pyglue::Held refusals;
    auto attempt = [&](PyObject* element, PyObject** result) -> bool {  // true: done (result or error)
        *result = nullptr;
        if (element == Py_None) {
            if (value == Py_None) {
                *result = Py_NewRef(value);
                return true;
            }
            nb::object refusal = nb::steal(PyObject_CallOneArg(PyExc_ValueError, PYGLUE_ID("Not None")));
            if (!refusal) return true;
            refusals.push_back(std::move(refusal));
            return false;
        }
        *result = PyObject_CallOneArg(element, value);
        if (*result) return true;
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return true;
        refusals.push_back(pyglue::fetch_error());
        return false;
    };
    PyObject* result = nullptr;
    if (PyTuple_CheckExact(transforms)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(transforms); ++i) {
            nb::object element = nb::borrow(PyTuple_GET_ITEM(transforms, i));
            if (attempt(element.ptr(), &result)) return result;
        }
    } else {
        nb::object iterator = nb::steal(PyObject_GetIter(transforms));
        if (!iterator) return nullptr;
        while (PyObject* element = PyIter_Next(iterator.ptr())) {
            nb::object holder = nb::steal(element);
            if (attempt(element, &result)) return result;
        }
    }
    if (PyErr_Occurred()) return nullptr;
    // "<value>: <refusal>. <refusal>.", joined as text so that every character of the refusals is kept.
    nb::object messages = nb::steal(PyList_New(0));
    if (!messages) return nullptr;
    for (const nb::object& refusal : refusals) {
        nb::object message = nb::steal(PyObject_Str(refusal.ptr()));
        if (!message) return nullptr;
        Py_ssize_t length = PyUnicode_GET_LENGTH(message.ptr());
        if (length == 0 || PyUnicode_READ_CHAR(message.ptr(), length - 1) != '.') {
            message = nb::steal(PyUnicode_FromFormat("%U.", message.ptr()));
            if (!message) return nullptr;
        }
        if (PyList_Append(messages.ptr(), message.ptr()) < 0) return nullptr;
    }
    nb::object joined = nb::steal(PyUnicode_Join(PYGLUE_ID(" "), messages.ptr()));
    if (!joined) return nullptr;
    nb::object shown = nb::steal(PyObject_Format(value, nullptr));
    if (!shown) return nullptr;
    nb::object text = nb::steal(PyUnicode_FromFormat("%U: %U", shown.ptr(), joined.ptr()));
    if (!text) return nullptr;
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    return nullptr;
}

// ---- default accessors -------------------------------------------------------------------------

// Raise a new argument-less AttributeError (named later by the descriptor entry point).
PyObject* bare_attribute_error() {
    PyErr_SetNone(PyExc_AttributeError);
    return nullptr;
}

PyObject* default_getter(const Declaration& d, PyObject* inst) {
    nb::object slot = nb::steal(d.slot());
    if (!slot) return nullptr;
    // Read the slot without raising first: a stored value is the common case, and a plain default
    // returns without any code running between the failed read and the return.
    PyObject* found = nullptr;
    int present = pyglue::lookup_attr(inst, slot.ptr(), &found);
    if (present < 0) return nullptr;
    nb::object value = nb::steal(found);
    nb::object action;
    if (!present) {
        action = nb::steal(d.get(f_def_action));
        if (!action) return nullptr;
        if (action.ptr() == action_members[value_return_default]) return d.get(f_def);
        // Read again through the attribute protocol for the AttributeError the handlers below
        // run under (their exceptions carry it as context).
        value = nb::steal(PyObject_GetAttr(inst, slot.ptr()));
    }
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        try {
            // As in an `except AttributeError:` block: what is raised here carries it as context.
            pyglue::HandledError missing;
            if (action.is_none()) return bare_attribute_error();
            nb::object source = steal_checked(d.get(f_def));
            auto is = [&](Action kind) { return action.ptr() == action_members[kind]; };
            if (is(value_return_default)) return source.release().ptr();
            if (is(method_return_default)) return PyObject_CallOneArg(source.ptr(), inst);
            if (is(function_return_default)) return PyObject_CallNoArgs(source.ptr());
            if (is(value_set_init)) value = source;
            else if (is(method_set_init)) value = steal_checked(PyObject_CallOneArg(source.ptr(), inst));
            else if (is(function_set_init)) value = steal_checked(PyObject_CallNoArgs(source.ptr()));
            else {
                PyErr_SetObject(PyExc_ValueError, nb::make_tuple(action).ptr());
                return nullptr;
            }
            if (PyObject_SetAttr(inst, slot.ptr(), value.ptr()) < 0) return nullptr;
        } catch (...) {
            pyglue::translate_current_exception();
            return nullptr;
        }
    }
    nb::object gettype = nb::steal(d.get(f_gettype));
    if (!gettype) return nullptr;
    PyObject* result = transform(value.ptr(), gettype.ptr());
    if (!result && PyErr_ExceptionMatches(PyExc_ValueError)) {
        pyglue::HandledError refused;
        return bare_attribute_error();
    }
    return result;
}

int default_setter(const Declaration& d, PyObject* inst, PyObject* value) {
    nb::object type = nb::steal(d.get(f_type));
    if (!type) return -1;
    nb::object transformed = nb::steal(transform(value, type.ptr()));
    if (!transformed) return -1;
    nb::object slot = nb::steal(d.written_slot());
    if (!slot) return -1;
    if (PyObject_SetAttr(inst, slot.ptr(), transformed.ptr()) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        pyglue::HandledError refused;
        bare_attribute_error();
    }
    return -1;
}

int default_deleter(const Declaration& d, PyObject* inst) {
    nb::object slot = nb::steal(d.slot());
    if (!slot) return -1;
    if (PyObject_DelAttr(inst, slot.ptr()) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        pyglue::HandledError missing;
        bare_attribute_error();
    }
    return -1;
}

// ---- descriptor entry points --------------------------------------------------------------------

// An argument-less AttributeError leaving an accessor gets the attribute's public name.
void name_attribute_error(PyObject* self) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    nb::object exc = pyglue::fetch_error();
    nb::object args = nb::steal(PyObject_GetAttrString(exc.ptr(), "args"));
    if (!args) {
        PyErr_Clear();
    } else if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0) {
        // An error below replaces the accessor's.
        nb::object name = nb::steal(field(self, ID_NAME));
        if (!name) return;
        nb::object named = nb::steal(PyTuple_Pack(1, name.ptr()));
        if (!named) return;
        if (PyObject_SetAttrString(exc.ptr(), "args", named.ptr()) < 0) return;
    }
    pyglue::restore_error(exc);
}

// Whether `self` uses the built-in accessor `name`: true unless a subclass or the instance
// replaced it, in which case it must be called through the attribute protocol.
bool uses_builtin(PyObject* self, PyObject* name, pyglue::Impl impl) {
    if (Py_TYPE(self) == managedattribute_type) return true;
    PyObject* found = _PyType_Lookup(Py_TYPE(self), name);
    return found && pyglue::is_function(found) && pyglue::function_impl(found) == impl;
}

PyObject* ma_default_getter_impl(Args a) noexcept {
    enum { p_self, p_inst };
    Declaration d(a.raw(p_self));
    if (!d.ok()) return nullptr;
    return default_getter(d, a.raw(p_inst));
}
PyObject* ma_default_setter_impl(Args a) noexcept {
    enum { p_self, p_inst, p_value };
    Declaration d(a.raw(p_self));
    if (!d.ok()) return nullptr;
    if (default_setter(d, a.raw(p_inst), a.raw(p_value)) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* ma_default_deleter_impl(Args a) noexcept {
    enum { p_self, p_inst };
    Declaration d(a.raw(p_self));
    if (!d.ok()) return nullptr;
    if (default_deleter(d, a.raw(p_inst)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* descr_get(PyObject* self, PyObject* inst, PyObject*) {
    if (!inst || inst == Py_None) return Py_NewRef(self);
    Declaration d(self);
    if (!d.ok()) return nullptr;
    nb::object fget = nb::steal(d.get(f_get));
    if (!fget) return nullptr;
    if (fget.is_none()) {
        PyErr_SetString(PyExc_AttributeError, "unreadable attribute");
        return nullptr;
    }
    PyObject* marker = not_specified();
    if (!marker) return nullptr;
    PyObject* result;
    if (fget.ptr() != marker) {
        result = PyObject_CallOneArg(fget.ptr(), inst);
    } else if (uses_builtin(self, PYGLUE_ID("_default_getter"), ma_default_getter_impl)) {
        result = default_getter(d, inst);
    } else {
        result = PyObject_CallMethodOneArg(self, PYGLUE_ID("_default_getter"), inst);
    }
    if (!result) name_attribute_error(self);
    return result;
}

// __set__ (value given) and __delete__ (value null).
int descr_set(PyObject* self, PyObject* inst, PyObject* value) {
    bool deleting = value == nullptr;
    Declaration d(self);
    if (!d.ok()) return -1;
    nb::object accessor = nb::steal(d.get(deleting ? f_del : f_set));
    if (!accessor) return -1;
    if (accessor.is_none()) {
        PyErr_SetString(PyExc_AttributeError, deleting ? "can't delete attribute" : "can't set attribute");
        return -1;
    }
    PyObject* marker = not_specified();
    if (!marker) return -1;
    int status;
    if (accessor.ptr() != marker) {
        PyObject* result = deleting ? PyObject_CallOneArg(accessor.ptr(), inst)
                                    : PyObject_CallFunctionObjArgs(accessor.ptr(), inst, value, nullptr);
        status = pyglue::drop_result(result) ? 0 : -1;
    } else if (deleting) {
        if (uses_builtin(self, PYGLUE_ID("_default_deleter"), ma_default_deleter_impl)) {
            status = default_deleter(d, inst);
        } else {
            PyObject* result = PyObject_CallMethodOneArg(self, PYGLUE_ID("_default_deleter"), inst);
            status = pyglue::drop_result(result) ? 0 : -1;
        }
    } else if (uses_builtin(self, PYGLUE_ID("_default_setter"), ma_default_setter_impl)) {
        status = default_setter(d, inst, value);
    } else {
        PyObject* setter = PYGLUE_ID("_default_setter");
        PyObject* result = PyObject_CallMethodObjArgs(self, setter, inst, value, nullptr);
        status = pyglue::drop_result(result) ? 0 : -1;
    }
    if (status < 0) name_attribute_error(self);
    return status;
}

PyObject* ma_get(Args a) noexcept {
    enum { p_self, p_inst, p_cls };
    return descr_get(a.raw(p_self), a.raw(p_inst), a.raw(p_cls));
}
PyObject* ma_set(Args a) noexcept {
    enum { p_self, p_inst, p_value };
    if (descr_set(a.raw(p_self), a.raw(p_inst), a.raw(p_value)) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* ma_delete(Args a) noexcept {
    enum { p_self, p_inst };
    if (descr_set(a.raw(p_self), a.raw(p_inst), nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* ma_transform(Args a) noexcept {
    enum { p_value, p_transforms };
    return transform(a.raw(p_value), a.raw(p_transforms));
}

// ---- constructor ----------------------------------------------------------------------------------

bool compares_unequal(nb::handle value, nb::handle other) {
    PyObject* r = PyObject_RichCompare(value.ptr(), other.ptr(), Py_NE);
    if (!r) throw_pending();
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) throw_pending();
    return truth;
}

// Given (not None, not the marker, by comparison), yet not callable.
bool given_and_not_callable(nb::handle value, nb::handle marker) {
    return compares_unequal(value, nb::none()) && compares_unequal(value, marker) && !PyCallable_Check(value.ptr());
}

// A transform argument as stored: None, a tuple unchanged, anything else wrapped in a tuple;
// every element None or callable.
nb::object transform_tuple(nb::handle value, const char* message) {
    if (value.is_none()) return nb::none();
    nb::object tuple = PyTuple_CheckExact(value.ptr()) ? nb::borrow(value) : nb::object(nb::make_tuple(value));
    for (nb::handle element : nb::borrow<nb::tuple>(tuple))
        if (!element.is_none() && !PyCallable_Check(element.ptr())) throw_error(PyExc_TypeError, message);
    return tuple;
}

// The parameters of managedattribute.__init__, named in the order of their text; construct_plainly
// fills them as a call does.
namespace init_parameters {
constexpr const char* text =
    "(self, fget=not_specified, fset=not_specified, fdel=not_specified, fdef=not_specified, "
    "fdef_method=not_specified, default=not_specified, finit=not_specified, finit_method=not_specified, "
    "init=not_specified, name=None, attr=None, type=None, gettype=None, read_only=False, doc=None)";
enum { p_self, p_fget, p_fset, p_fdel, p_fdef, p_fdef_method, p_default, p_finit, p_finit_method, p_init,
       p_name, p_attr, p_type, p_gettype, p_read_only, p_doc, count };
}  // namespace init_parameters

// The default keywords, fdef .. init in the order of their parameters.
constexpr int default_keyword_count = init_parameters::p_init - init_parameters::p_fdef + 1;
const char* const default_keywords[default_keyword_count] = {"fdef",  "fdef_method",  "default",
                                                             "finit", "finit_method", "init"};
// The same, interned (made at import), and the default kind each selects.
PyObject* default_keyword_ids[default_keyword_count];
const Action default_keyword_actions[default_keyword_count] = {function_return_default, method_return_default,
                                                               value_return_default,    function_set_init,
                                                               method_set_init,         value_set_init};

nb::object ma_init(Args a) {
    using namespace init_parameters;
    nb::handle self = a[p_self];
    nb::object fget = nb::borrow(a[p_fget]), fset = nb::borrow(a[p_fset]), fdel = nb::borrow(a[p_fdel]);
    nb::object name = nb::borrow(a[p_name]), attr = nb::borrow(a[p_attr]), type = nb::borrow(a[p_type]);
    nb::object gettype = nb::borrow(a[p_gettype]), doc = nb::borrow(a[p_doc]);
    nb::handle read_only = a[p_read_only];
    nb::object marker = held_not_specified();

    bool getter_doc = false;
    if (!fget.is(marker)) {
        if (name.is_none()) name = fget.attr("__name__");
        if (doc.is_none()) {
            doc = steal_checked(PyObject_GetAttr(fget.ptr(), ID_DOC));
            getter_doc = !doc.is_none();
        }
    }
    if (truthy(read_only)) {
        if (compares_unequal(fset, nb::none()) && compares_unequal(fset, marker))
            throw_error(PyExc_TypeError, "read-only attributes cannot have a setter");
        if (compares_unequal(fdel, nb::none()) && compares_unequal(fdel, marker))
            throw_error(PyExc_TypeError, "read-only attributes cannot have a deleter");
        if (!type.is_none()) throw_error(PyExc_TypeError, "read-only attributes cannot have a type");
        fset = nb::none();
        fdel = nb::none();
    }
    if (given_and_not_callable(fget, marker)) throw_error(PyExc_TypeError, "fget argument not callable");
    if (given_and_not_callable(fset, marker)) throw_error(PyExc_TypeError, "fset argument not callable");
    if (given_and_not_callable(fdel, marker)) throw_error(PyExc_TypeError, "fdel argument not callable");

    // The default keywords: at most one given, `first`.
    int present = 0, first = -1;
    for (int p = p_fdef; p <= p_init; ++p)
        if (!a[p].is(marker)) {
            ++present;
            if (first < 0) first = p;
        }
    if (present > 1)
        throw_error(PyExc_TypeError,
                    "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive");
    nb::object source = nb::none(), action = nb::none();
    if (first >= 0) {
        source = nb::borrow(a[first]);
        int keyword = first - p_fdef;
        nb::handle member = action_members[default_keyword_actions[keyword]];
        if (first == p_default || first == p_init) {  // any value
            action = nb::borrow(member);
        } else {
            if (!source.is_none() && !PyCallable_Check(source.ptr())) {
                std::string message = std::string(default_keywords[keyword]) + " argument not callable";
                throw_error(PyExc_TypeError, message.c_str());
            }
            action = truthy(source) ? nb::borrow(member) : source;
        }
    }
    if (name.is_none()) throw_error(PyExc_TypeError, "name argument missing");
    if (!PyUnicode_CheckExact(name.ptr())) throw_error(PyExc_TypeError, "name argument not a str");
    if (!doc.is_none() && !PyUnicode_CheckExact(doc.ptr())) throw_error(PyExc_TypeError, "doc argument not a str");
    type = transform_tuple(type, "type argument not callable");
    gettype = transform_tuple(gettype, "gettype argument not callable");

    const std::pair<PyObject*, nb::handle> state[] = {
        {ID_GET, fget},          {ID_SET, fset},
        {ID_DEL, fdel},          {ID_DEF, source},
        {ID_DEF_ACTION, action}, {ID_NAME, name},
        {ID_ATTR, attr},         {ID_GETTER_DOC, getter_doc ? Py_True : Py_False},
        {ID_DOC, doc},           {ID_TYPE, type},
        {ID_GETTYPE, gettype},
    };
    for (const auto& [key, value] : state)
        if (PyObject_SetAttr(self.ptr(), key, value.ptr()) < 0) throw_pending();

    // The cooperative chain: for managedattribute itself the next initialiser is object's, which
    // does nothing with no arguments.
    if (Py_TYPE(self.ptr()) != managedattribute_type) {
        nb::object super = nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type));
        super(nb::handle(reinterpret_cast<PyObject*>(managedattribute_type)), self).attr("__init__")();
    }
    return nb::none();
}

// ---- copies and accessor decorators ------------------------------------------------------------

// Calling managedattribute itself with constructor keywords: object.__new__, then this module's
// __init__ with the keywords bound in place, skipping the generic call machinery.  Used only where it
// is the same as the call (the class's __new__ and __init__ are the original ones and every keyword is a
// parameter name); returns an invalid object otherwise.
PyObject* init_function = nullptr;  // managedattribute.__init__ as defined here (the class keeps it alive)
nb::object ma_init(Args a);

nb::object construct_plainly(PyTypeObject* type, nb::dict kw) {
    using namespace init_parameters;
    if (type != managedattribute_type || type->tp_new != PyBaseObject_Type.tp_new ||
        _PyType_Lookup(type, PYGLUE_ID("__init__")) != init_function)
        return nb::object();
    PyObject* const keywords[count] = {
        nullptr,  // self
        PYGLUE_ID("fget"),         PYGLUE_ID("fset"),    PYGLUE_ID("fdel"),      PYGLUE_ID("fdef"),
        PYGLUE_ID("fdef_method"),  PYGLUE_ID("default"), PYGLUE_ID("finit"),     PYGLUE_ID("finit_method"),
        PYGLUE_ID("init"),         PYGLUE_ID("name"),    PYGLUE_ID("attr"),      PYGLUE_ID("type"),
        PYGLUE_ID("gettype"),      PYGLUE_ID("read_only"), PYGLUE_ID("doc")};
    nb::object marker = held_not_specified();
    PyObject* items[count] = {nullptr};
    for (int p = p_fget; p <= p_init; ++p) items[p] = marker.ptr();
    for (int p = p_name; p < count; ++p) items[p] = Py_None;
    items[p_read_only] = Py_False;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kw.ptr(), &pos, &key, &value)) {
        int p = p_fget;
        while (p < count && keywords[p] != key) ++p;
        if (p == count) return nb::object();  // not an interned parameter name: let the call decide
        items[p] = value;
    }
    nb::object no_args = steal_checked(PyTuple_New(0));
    nb::object made = steal_checked(type->tp_new(type, no_args.ptr(), nullptr));
    items[p_self] = made.ptr();
    ma_init(Args{items, nullptr, init_function, nullptr});
    return made;
}

nb::object copy_with(nb::handle self, nb::dict overrides) {
    nb::object marker = held_not_specified();
    nb::dict kw;
    auto set = [&](PyObject* keyword, nb::handle value) {
        if (PyDict_SetItem(kw.ptr(), keyword, value.ptr()) < 0) throw_pending();
    };
    set(PYGLUE_ID("fget"), field_object(self, ID_GET));
    set(PYGLUE_ID("fset"), field_object(self, ID_SET));
    set(PYGLUE_ID("fdel"), field_object(self, ID_DEL));
    for (PyObject* keyword : default_keyword_ids) set(keyword, marker);
    set(PYGLUE_ID("name"), field_object(self, ID_NAME));
    set(PYGLUE_ID("attr"), field_object(self, ID_ATTR));
    set(PYGLUE_ID("doc"), truthy(field_object(self, ID_GETTER_DOC)) ? nb::none() : field_object(self, ID_DOC));
    set(PYGLUE_ID("type"), field_object(self, ID_TYPE));
    set(PYGLUE_ID("gettype"), field_object(self, ID_GETTYPE));
    bool names_default = false;
    for (PyObject* keyword : default_keyword_ids) {
        int present = PyDict_Contains(overrides.ptr(), keyword);
        if (present < 0) throw_pending();
        names_default = names_default || present;
    }
    if (!names_default) {
        nb::object action = field_object(self, ID_DEF_ACTION);
        if (truthy(action)) {
            // The member's value is the keyword that selects its kind.
            PyObject* keyword = nullptr;
            for (int i = 0; i < default_keyword_count; ++i)
                if (action.ptr() == action_members[default_keyword_actions[i]]) keyword = default_keyword_ids[i];
            if (keyword) set(keyword, field_object(self, ID_DEF));
            else kw[nb::str(action.attr("value"))] = field_object(self, ID_DEF);
        } else {
            set(PYGLUE_ID("fdef"), nb::none());
        }
    }
    if (PyDict_Update(kw.ptr(), overrides.ptr()) < 0) throw_pending();
    nb::object no_args = steal_checked(PyTuple_New(0));
    if (nb::object made = construct_plainly(Py_TYPE(self.ptr()), kw); made.is_valid()) return made;
    return steal_checked(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), no_args.ptr(), kw.ptr()));
}

nb::object ma_copy(Args a) {
    enum { p_self, p_kwargs };
    return copy_with(a[p_self], nb::borrow<nb::dict>(a[p_kwargs]));
}
nb::object ma_dunder_copy(Args a) {
    enum { p_self };
    return a[p_self].attr("copy")();
}

// getter/setter/deleter/defaulter/initter: a copy with one keyword replaced.  Each names its second
// parameter after the accessor it takes.
template <const char* Keyword, const char* Message>
nb::object accessor_decorator(Args a) {
    enum { p_self, p_accessor };
    nb::handle function = a[p_accessor];
    if (!function.is_none() && !PyCallable_Check(function.ptr())) throw_error(PyExc_TypeError, Message);
    nb::dict kw;
    kw[Keyword] = function;
    return a[p_self].attr("copy")(**kw);
}
constexpr char kw_fget[] = "fget", msg_getter[] = "getter argument not callable";
constexpr char kw_fset[] = "fset", msg_setter[] = "setter argument not callable";
constexpr char kw_fdel[] = "fdel", msg_deleter[] = "deleter argument not callable";
constexpr char kw_fdef_method[] = "fdef_method", msg_defaulter[] = "defaulter argument not callable";
constexpr char kw_finit_method[] = "finit_method", msg_initter[] = "initter argument not callable";

nb::object ma_inherit(Args a) {
    enum { p_self, p_inst };
    nb::handle self = a[p_self];
    if (field_object(self, ID_GET).is_none()) return nb::borrow(self);
    nb::object inherited =
        nb::steal(PyObject_CallMethodOneArg(self.ptr(), PYGLUE_ID("__get__"), a.raw(p_inst)));
    if (!inherited) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        inherited = held_not_specified();
    }
    return self.attr("copy")(nb::arg("default") = inherited);
}

bool marked_abstract(nb::handle function) {
    PyObject* flag = nullptr;
    if (pyglue::lookup_attr(function.ptr(), PYGLUE_ID("__isabstractmethod__"), &flag) < 0) throw_pending();
    if (!flag) return false;
    return truthy(nb::steal(flag));
}

nb::object ma_isabstractmethod(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object marker = held_not_specified();
    for (PyObject* key : {ID_GET, ID_SET, ID_DEL}) {
        nb::object accessor = field_object(self, key);
        if (!accessor.is_none() && !accessor.is(marker) && marked_abstract(accessor)) return nb::bool_(true);
    }
    nb::object source = field_object(self, ID_DEF);
    if (source.is_none()) return nb::bool_(false);
    nb::object action = field_object(self, ID_DEF_ACTION);
    for (Action kind : {function_return_default, function_set_init, method_return_default, method_set_init})
        if (action.ptr() == action_members[kind]) return nb::bool_(marked_abstract(source));
    return nb::bool_(false);
}

// ---- transform and reference factories ---------------------------------------------------------

// A transformation is a closure "(value)", as auto_ref and auto_unref are functions "(value)".  Its
// data is a tuple: (what a test compares with, the refusal message), or (the alternative transforms)
// for the collection and reference transforms.
enum { p_value };
enum { d_against, d_message };
enum { d_transforms };
nb::handle item(Args a, Py_ssize_t i) { return PyTuple_GET_ITEM(a.data, i); }

PyObject* refuse(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    return nullptr;
}

PyObject* test_is_transform(Args a) noexcept {
    if (a.raw(p_value) == item(a, d_against).ptr()) return Py_NewRef(a.raw(p_value));
    return refuse(item(a, d_message));
}

PyObject* test_in_transform(Args a) noexcept {
    int found = PySequence_Contains(item(a, d_against).ptr(), a.raw(p_value));
    if (found < 0) return nullptr;
    if (found) return Py_NewRef(a.raw(p_value));
    return refuse(item(a, d_message));
}

PyObject* test_isinstance_transform(Args a) noexcept {
    int ok = PyObject_IsInstance(a.raw(p_value), item(a, d_against).ptr());
    if (ok < 0) return nullptr;
    if (ok) return Py_NewRef(a.raw(p_value));
    return refuse(item(a, d_message));
}

PyObject* test_istype_transform(Args a) noexcept {
    PyObject* classinfo = item(a, d_against).ptr();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(a.raw(p_value)));
    int ok = PyTuple_CheckExact(classinfo) ? PySequence_Contains(classinfo, type) : type == classinfo;
    if (ok < 0) return nullptr;
    if (ok) return Py_NewRef(a.raw(p_value));
    return refuse(item(a, d_message));
}

PyObject* test_issubclass_transform(Args a) noexcept {
    int ok = PyObject_IsSubclass(a.raw(p_value), item(a, d_against).ptr());
    if (ok > 0) return Py_NewRef(a.raw(p_value));
    if (ok < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        pyglue::HandledError not_a_class;
        return refuse(item(a, d_message));
    }
    return refuse(item(a, d_message));
}

nb::object transformation(Args a, pyglue::Impl impl, nb::handle data) {
    return pyglue::make_closure({"transformation", "(value)", impl}, a.function, data);
}

nb::object test_is(Args a) {
    enum { p_other };
    nb::object message = steal_checked(PyUnicode_FromFormat("Not %R.", a.raw(p_other)));
    return transformation(a, test_is_transform, nb::make_tuple(a[p_other], message));
}

nb::object test_in(Args a) {
    enum { p_container };
    nb::object message = steal_checked(PyUnicode_FromFormat("Not in %R.", a.raw(p_container)));
    return transformation(a, test_in_transform, nb::make_tuple(a[p_container], message));
}

// The class names of `classinfo` for a refusal message: "int", "int or str", "int, str or float".
nb::object class_names(nb::handle classinfo) {
    if (!PyTuple_CheckExact(classinfo.ptr())) return classinfo.attr("__name__");
    nb::tuple classes = nb::borrow<nb::tuple>(classinfo);
    size_t n = classes.size();
    nb::list leading;
    for (size_t i = 0; i + 1 < n; ++i) leading.append(classes[i].attr("__name__"));
    nb::object last = classes[n - 1].attr("__name__");
    if (n < 2) return last;
    return nb::str(", ").attr("join")(leading) + nb::str(" or ") + last;
}

// test_isinstance, test_istype, test_issubclass: "(classinfo)".
nb::object class_test(Args a, const char* prefix, pyglue::Impl impl, bool subclass) {
    enum { p_classinfo };
    nb::handle classinfo = a[p_classinfo];
    if (!truthy(classinfo)) {
        PyErr_SetObject(PyExc_ValueError, nb::make_tuple(classinfo).ptr());
        throw_pending();
    }
    int valid = subclass ? PyObject_IsSubclass(reinterpret_cast<PyObject*>(&PyBaseObject_Type), classinfo.ptr())
                         : PyObject_IsInstance(Py_None, classinfo.ptr());
    if (valid < 0) throw_pending();
    nb::object message = nb::str(prefix) + class_names(classinfo) + nb::str(".");
    return transformation(a, impl, nb::make_tuple(classinfo, message));
}

nb::object test_isinstance(Args a) { return class_test(a, "Not an instance of ", test_isinstance_transform, false); }
nb::object test_istype(Args a) { return class_test(a, "Not of type ", test_istype_transform, false); }
nb::object test_issubclass(Args a) { return class_test(a, "Not a subclass of ", test_issubclass_transform, true); }

// `transforms` as a tuple of alternatives; an empty one is refused.
nb::object alternatives(nb::handle transforms) {
    nb::object tuple = PyTuple_CheckExact(transforms.ptr()) ? nb::borrow(transforms) : nb::object(nb::make_tuple(transforms));
    if (PyTuple_GET_SIZE(tuple.ptr()) == 0) throw_error(PyExc_ValueError, "Empty tuple of transformations.");
    return tuple;
}

enum class Collection { set, list, tuple };

PyObject* collect(Args a, Collection kind) {
    static const char* const prefixes[] = {"Not cast to set (", "Not cast to list (", "Not cast to tuple ("};
    // Nested transforms walk nested collections one level per call.
    pyglue::RecursionGuard guard(" while transforming a collection");
    if (!guard) return nullptr;
    nb::object iterator = nb::steal(PyObject_GetIter(a.raw(p_value)));
    if (!iterator) return nullptr;
    nb::object results = nb::steal(kind == Collection::set ? PySet_New(nullptr) : PyList_New(0));
    if (!results) return nullptr;
    PyObject* transforms = item(a, d_transforms).ptr();
    for (;;) {
        nb::object element = nb::steal(PyIter_Next(iterator.ptr()));
        if (!element) break;
        nb::object result = nb::steal(transform(element.ptr(), transforms));
        if (!result) break;
        int status = kind == Collection::set ? PySet_Add(results.ptr(), result.ptr())
                                             : PyList_Append(results.ptr(), result.ptr());
        if (status < 0) return nullptr;  // e.g. an unhashable result: passes out unchanged
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        pyglue::HandledError refused;
        nb::object text = nb::steal(PyObject_Str(refused.value().ptr()));
        if (!text) return nullptr;
        nb::object message = nb::steal(PyUnicode_FromFormat("%s%U).", prefixes[int(kind)], text.ptr()));
        if (!message) return nullptr;
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        return nullptr;
    }
    if (kind == Collection::tuple) return PyList_AsTuple(results.ptr());
    return results.release().ptr();
}

PyObject* set_of_transform(Args a) noexcept { return collect(a, Collection::set); }
PyObject* list_of_transform(Args a) noexcept { return collect(a, Collection::list); }
PyObject* tuple_of_transform(Args a) noexcept { return collect(a, Collection::tuple); }

// test_set_of, test_list_of, test_tuple_of: "(transforms)".
nb::object collection_test(Args a, pyglue::Impl impl) {
    enum { p_transforms };
    return transformation(a, impl, nb::make_tuple(alternatives(a[p_transforms])));
}
nb::object test_set_of(Args a) { return collection_test(a, set_of_transform); }
nb::object test_list_of(Args a) { return collection_test(a, list_of_transform); }
nb::object test_tuple_of(Args a) { return collection_test(a, tuple_of_transform); }

PyObject* auto_ref(PyObject* value) {
    PyObject* ref = PyWeakref_NewRef(value, nullptr);
    if (ref || !PyErr_ExceptionMatches(PyExc_TypeError)) return ref;
    PyErr_Clear();
    return Py_NewRef(value);
}

PyObject* ma_auto_ref(Args a) noexcept { return auto_ref(a.raw(p_value)); }

PyObject* ma_auto_unref(Args a) noexcept {
    PyObject* value = a.raw(p_value);
    if (PyWeakref_CheckRef(value)) return PyObject_CallNoArgs(value);
    return Py_NewRef(value);
}

PyObject* auto_ref_transform(Args a) noexcept {
    nb::object value = nb::steal(transform(a.raw(p_value), item(a, d_transforms).ptr()));
    if (!value) return nullptr;
    nb::object function = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(managedattribute_type), PYGLUE_ID("auto_ref")));
    if (!function) return nullptr;
    return PyObject_CallOneArg(function.ptr(), value.ptr());
}

nb::object test_auto_ref(Args a) {
    enum { p_transforms };
    if (a[p_transforms].is_none())
        return nb::borrow(reinterpret_cast<PyObject*>(managedattribute_type)).attr("auto_ref");
    return collection_test(a, auto_ref_transform);
}

// ---- mixedmethod -----------------------------------------------------------------------------

nb::object mm_init(Args a) {
    enum { p_self, p_func };
    nb::handle self = a[p_self], func = a[p_func];
    self.attr("func") = func;
    self.attr("__doc__") = func.attr("__doc__");
    self.attr("__isabstractmethod__") = nb::bool_(marked_abstract(func));
    return nb::none();
}

PyObject* partial = nullptr;  // functools.partial, looked up once at import (a reference kept for good)

nb::object mm_get(Args a) {
    enum { p_self, p_inst, p_cls };
    return nb::handle(partial)(a[p_self].attr("func"), a[p_inst], a[p_cls]);
}

}  // namespace

PYGLUE_MODULE(decorator, m) {
    pyglue::Module mod(m);
    nb::object enum_base = nb::module_::import_("enum").attr("Enum");
    partial = nb::object(nb::module_::import_("functools").attr("partial")).release().ptr();

    pyglue::ClassBuilder ma(mod, "managedattribute", nb::handle(),
                            "A data descriptor for attributes of configuration classes: defaults and "
                            "initial values, set and get transforms, read-only and weakly referenced "
                            "attributes, stored in a slot of each owner instance.");
    pyglue::ClassBuilder constants(mod, "Constants", enum_base, "Markers of managedattribute.", &ma);
    constants.attr("not_specified", nb::int_(1));
    ma.nested(constants);
    ma.attr("not_specified", constants.finish().attr("not_specified"));

    pyglue::ClassBuilder actions(mod, "DefaultActions", enum_base,
                                 "The default kinds; each value is the constructor keyword that selects it.", &ma);
    actions.attr("function_return_default", nb::str("fdef"))
        .attr("function_set_init", nb::str("finit"))
        .attr("method_return_default", nb::str("fdef_method"))
        .attr("method_set_init", nb::str("finit_method"))
        .attr("value_return_default", nb::str("default"))
        .attr("value_set_init", nb::str("init"));
    ma.nested(actions);
    nb::object default_actions = actions.finish();
    for (int i = 0; i < default_keyword_count; ++i)
        default_keyword_ids[i] = PyUnicode_InternFromString(default_keywords[i]);
    for (int i = 0; i < action_count; ++i)
        action_members[i] = default_actions(nb::str(action_keywords[i])).ptr();

    const char* transform_doc = "Return a transformation that passes only values it accepts.";
    ma.def_static({"test_is", "(other)", pyglue::adapt<test_is>, transform_doc})
        .def_static({"test_isinstance", "(classinfo)", pyglue::adapt<test_isinstance>, transform_doc})
        .def_static({"test_istype", "(classinfo)", pyglue::adapt<test_istype>, transform_doc})
        .def_static({"test_issubclass", "(classinfo)", pyglue::adapt<test_issubclass>, transform_doc})
        .def_static({"test_in", "(container)", pyglue::adapt<test_in>, transform_doc})
        .def_static({"test_set_of", "(transforms)", pyglue::adapt<test_set_of>,
                     "Return a transformation that makes a set of transformed elements."})
        .def_static({"test_list_of", "(transforms)", pyglue::adapt<test_list_of>,
                     "Return a transformation that makes a list of transformed elements."})
        .def_static({"test_tuple_of", "(transforms)", pyglue::adapt<test_tuple_of>,
                     "Return a transformation that makes a tuple of transformed elements."})
        .def_static({"test_auto_ref", "(transforms)", pyglue::adapt<test_auto_ref>,
                     "Return a transformation that transforms a value, then refers to it weakly."})
        .def_static({"auto_ref", "(value)", ma_auto_ref, "A weak reference to value where one can be made."})
        .def_static({"auto_unref", "(value)", ma_auto_unref, "The referent of a weak reference; other values as they are."})
        .def_static({"_transform", "(value, transforms)", ma_transform,
                     "Pass value through the first of the alternative transforms that accepts it."})
        .def({"_default_getter", "(self, inst)", ma_default_getter_impl})
        .def({"_default_setter", "(self, inst, value)", ma_default_setter_impl})
        .def({"_default_deleter", "(self, inst)", ma_default_deleter_impl})
        .def({"__init__", init_parameters::text, pyglue::adapt<ma_init>})
        .def({"copy", "(self, **kwargs)", pyglue::adapt<ma_copy>,
              "A new descriptor with this one's declaration and the given constructor keywords."})
        .def({"__copy__", "(self)", pyglue::adapt<ma_dunder_copy>})
        .def({"getter", "(self, fget)", pyglue::adapt<accessor_decorator<kw_fget, msg_getter>>,
              "A copy with another getter."})
        .def({"setter", "(self, fset)", pyglue::adapt<accessor_decorator<kw_fset, msg_setter>>,
              "A copy with another setter."})
        .def({"deleter", "(self, fdel)", pyglue::adapt<accessor_decorator<kw_fdel, msg_deleter>>,
              "A copy with another deleter."})
        .def({"defaulter", "(self, fdef)", pyglue::adapt<accessor_decorator<kw_fdef_method, msg_defaulter>>,
              "A copy whose default is computed by a method on every read while nothing is stored."})
        .def({"initter", "(self, finit)", pyglue::adapt<accessor_decorator<kw_finit_method, msg_initter>>,
              "A copy whose initial value is computed by a method once and stored."})
        .def({"__get__", "(self, inst, cls=None)", ma_get})
        .def({"__set__", "(self, inst, value)", ma_set})
        .def({"__delete__", "(self, inst)", ma_delete})
        .property("__isabstractmethod__", pyglue::adapt<ma_isabstractmethod>)
        .def({"_inherit", "(self, inst)", pyglue::adapt<ma_inherit>,
              "A copy whose default is the value inst shows now."});
    init_function = ma.function("__init__").ptr();
    nb::object managedattribute = ma.finish();
    managedattribute_type = reinterpret_cast<PyTypeObject*>(managedattribute.release().ptr());
    pyglue::set_descr_get(reinterpret_cast<PyObject*>(managedattribute_type), descr_get);
    pyglue::set_descr_set(reinterpret_cast<PyObject*>(managedattribute_type), descr_set);
    slot_names = steal_checked(PyDict_New()).release().ptr();
    start_declaration_cache();

    pyglue::ClassBuilder mm(mod, "mixedmethod", nb::handle(),
                            "A method that receives the instance (None through the class) and the class.");
    mm.def({"__init__", "(self, func)", pyglue::adapt<mm_init>}).def({"__get__", "(self, inst, cls)", pyglue::adapt<mm_get>});
    mm.finish();

    mod.all({"mixedmethod", "managedattribute"});
}

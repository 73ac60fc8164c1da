// The comparison: findDiff, the recursive level-by-level walk (_findDiff_obj) and the positional
// list comparison.  The walk is the hot path over large nested dictionaries: it reads the diff's
// fields and the module's classes once per comparison started from Python, calls the module's own
// operations directly (those a subclass replaces through the instance) and reports errors the
// interpreter's way, without C++ exceptions.
#include "diff.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace diffmod {
namespace {

int truth_of(PyObject* obj, PyObject* name, bool& out) {
    nb::object value = own(PyObject_GetAttr(obj, name));
    if (!value) return -1;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) return -1;
    out = truth;
    return 0;
}

// A mode skips its kind of report when it is set and does not contain the kind's word.
int mode_skips(PyObject* mode, const char* word, bool& out) {
    int set = PyObject_IsTrue(mode);
    if (set <= 0) {
        out = false;
        return set;
    }
    nb::object text = own(PyUnicode_FromString(word));
    if (!text) return -1;
    int has = PySequence_Contains(mode, text.ptr());
    if (has < 0) return -1;
    out = has == 0;
    return 0;
}

// `text` split at its last line feed: the text before it and the text after it (no line feed: the
// empty text and the whole text).
int split_last_line(PyObject* text, nb::object& head, nb::object& tail) {
    if (PyUnicode_Check(text)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        Py_ssize_t cut = PyUnicode_FindChar(text, '\n', 0, n, -1);
        if (cut == -2) return -1;
        head = own(PyUnicode_Substring(text, 0, cut < 0 ? 0 : cut));
        if (!head) return -1;
        tail = own(cut < 0 ? Py_NewRef(text) : PyUnicode_Substring(text, cut + 1, n));
        return tail ? 0 : -1;
    }
    nb::object parts = own(PyObject_CallMethod(text, "rpartition", "s", "\n"));
    if (!parts) return -1;
    head = own(PySequence_GetItem(parts.ptr(), 0));
    if (!head) return -1;
    tail = own(PySequence_GetItem(parts.ptr(), 2));
    return tail ? 0 : -1;
}

// Texts, numbers and None: their comparisons with one another run no Python code and cannot fail.
bool is_scalar(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    return tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type ||
           obj == Py_None;
}

// Whether every key of `dict` is a text, a number or None: looking another such key up in it runs no
// Python code.
bool scalar_keys(PyObject* dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!is_scalar(key)) return false;
    return true;
}

class LevelPath;

// Everything one comparison reads of its Diff and of the module.
struct Context {
    Dispatch d;
    nb::object exclude, callables, config;
    bool skip_add = false, skip_remove = false, skip_modified = false, verbose = false, list_order = false;
    bool config_text = false;  // configuration text is compared: blocks' lines in their order and count
    bool exclude_own = false;  // exclude's membership test is ExcludeList's own
    // When that list holds only texts, numbers and None (the usual "_parent", "parent", names and ids),
    // the membership of such a key is an equality test against them, hashes first, which runs no
    // Python code.  `numbers` tells whether an entry may equal a position of a list.
    bool plain_only = false, numbers = false;
    std::vector<std::pair<Py_hash_t, nb::object>> plain;
    nb::object pattern, added, removed, unchanged, modified, difflist;
    bool own_item[4] = {};
    // Every step of the walk is the module's own and runs none of the caller's code besides the
    // values' own comparisons: plain dictionaries, lists and tuples may then be walked in their
    // stored order (compare_dicts).
    bool own_walk = false;
    // The walk in stored order compares plain containers under a common key at once, ahead of their
    // turn in key order, when that runs no Python code (compare_dicts): `speculative` while it does,
    // `gave_up` once such a walk met a comparison that may run code, after which none is tried again.
    mutable bool speculative = false, gave_up = false;
    // The pairs of objects whose comparison is under way, from the top down, with their paths: a pair met
    // again below itself belongs to two structures that contain themselves (Visiting).
    struct Visit {
        PyObject *nw, *old;
        const LevelPath* path;
    };
    mutable std::vector<Visit> visiting;

    int load(PyObject* self) {
        if (d.load(self) < 0) return -1;
        nb::object mode;
        const std::pair<nb::object*, PyObject*> fields[] = {{&mode, PYGLUE_ID("mode")},
                                                            {&exclude, PYGLUE_ID("exclude")},
                                                            {&callables, PYGLUE_ID("_callables")},
                                                            {&config, PYGLUE_ID("config")}};
        for (const auto& [field, name] : fields) {
            *field = own(PyObject_GetAttr(self, name));
            if (!*field) return -1;
        }
        int is_config = PyObject_IsTrue(config.ptr());
        if (is_config < 0) return -1;
        config_text = is_config;
        if (truth_of(self, PYGLUE_ID("verbose"), verbose) < 0 ||
            truth_of(self, PYGLUE_ID("list_order"), list_order) < 0 ||
            mode_skips(mode.ptr(), "add", skip_add) < 0 ||
            mode_skips(mode.ptr(), "remove", skip_remove) < 0 ||
            mode_skips(mode.ptr(), "modified", skip_modified) < 0)
            return -1;
        exclude_own =
            PyList_Check(exclude.ptr()) &&
            _PyType_Lookup(Py_TYPE(exclude.ptr()), PYGLUE_ID("__contains__")) == state.exclude_contains_fn;
        if (exclude_own && load_plain() < 0) return -1;
        if (load_classes() < 0) return -1;
        own_item[item_unchanged] = own_item_class(unchanged.ptr(), item_unchanged);
        own_item[item_added] = own_item_class(added.ptr(), item_added);
        own_item[item_removed] = own_item_class(removed.ptr(), item_removed);
        own_item[item_modified] = own_item_class(modified.ptr(), item_modified);
        auto yes = [](bool flag) { return flag; };
        own_walk = !verbose && !list_order && plain_only && PyList_CheckExact(callables.ptr()) &&
                   PyList_GET_SIZE(callables.ptr()) == 0 && difflist.ptr() == state.difflist_cls &&
                   std::all_of(std::begin(own_item), std::end(own_item), yes) &&
                   std::none_of(std::begin(d.overridden), std::end(d.overridden), yes);
        return 0;
    }

    // The classes the module names now.
    int load_classes() {
        pattern = own(exclude_own ? global(PYGLUE_ID("Pattern")) : Py_NewRef(Py_None));
        if (!pattern) return -1;
        return load_globals({{&added, PYGLUE_ID("AddedItem")},
                             {&removed, PYGLUE_ID("RemovedItem")},
                             {&unchanged, PYGLUE_ID("UnchangedItem")},
                             {&modified, PYGLUE_ID("ModifiedItem")},
                             {&difflist, PYGLUE_ID("DiffList")}});
    }

    // A new signed item of `kind` made by the class the module names, with `exclude` given to it or not.
    PyObject* signed_item(int kind, PyObject* item, PyObject* path, PyObject* value,
                          bool with_exclude) const {
        if (own_item[kind])
            return make_signed(kind, item, path, value, config.ptr(), with_exclude ? exclude.ptr() : Py_None);
        PyObject* cls = kind == item_added     ? added.ptr()
                        : kind == item_removed ? removed.ptr()
                                               : unchanged.ptr();
        static PyObject* with = names_tuple({"item", "path", "value", "config", "exclude"});
        static PyObject* without = names_tuple({"item", "path", "value", "config"});
        PyObject* args[] = {item, path, value, config.ptr(), exclude.ptr()};
        return PyObject_Vectorcall(cls, args, 0, with_exclude ? with : without);
    }

    // A new group of `items`, given `keep_order` or not (null).
    PyObject* group(PyObject* items, PyObject* keep_order) const {
        if (own_item[item_modified])
            return make_modified(items, exclude.ptr(), config.ptr(), keep_order ? keep_order : Py_False);
        static PyObject* with = names_tuple({"exclude", "config", "keep_order"});
        static PyObject* without = names_tuple({"exclude", "config"});
        PyObject* args[] = {items, exclude.ptr(), config.ptr(), keep_order};
        return PyObject_Vectorcall(modified.ptr(), args, 1, keep_order ? with : without);
    }

    int load_plain() {
        PyObject* list = exclude.ptr();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* entry = PyList_GET_ITEM(list, i);
            if (!is_scalar(entry)) return 0;
            Py_hash_t hash = PyObject_Hash(entry);
            if (hash == -1) return -1;
            plain.emplace_back(hash, nb::borrow(entry));
            numbers = numbers || (!PyUnicode_CheckExact(entry) && entry != Py_None);
        }
        plain_only = true;
        return 0;
    }

    int is_member(PyObject* key) const {
        if (plain_only && is_scalar(key)) {
            // Equal values hash alike; comparing the hash-mates is the list's own equality test.
            Py_hash_t hash = PyObject_Hash(key);
            if (hash == -1) return -1;
            for (const auto& [entry_hash, entry] : plain) {
                if (entry_hash != hash) continue;
                int equal = PyObject_RichCompareBool(entry.ptr(), key, Py_EQ);
                if (equal) return equal;
            }
            return 0;
        }
        return exclude_own ? exclude_contains(exclude.ptr(), key, pattern.ptr())
                           : PySequence_Contains(exclude.ptr(), key);
    }

    // Whether `key` is left out: a member of `exclude`, or a callable says so.  1, 0 or -1.
    int excluded(PyObject* key, PyObject* path) const {
        int member = is_member(key);
        if (member) return member;
        if (PyList_Check(callables.ptr()) && PyList_GET_SIZE(callables.ptr()) == 0) return 0;
        static PyObject* names = names_tuple({"_path"});
        nb::object it = own(PyObject_GetIter(callables.ptr()));
        if (!it) return -1;
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object fn = own(raw);
            PyObject* args[] = {key, path};
            nb::object said = own(PyObject_Vectorcall(raw, args, 1, names));
            if (!said) return -1;
            int skip = PyObject_IsTrue(said.ptr());
            if (skip) return skip;
        }
        return PyErr_Occurred() ? -1 : 0;
    }
};

// The path of a level, made when an item needs it: most levels of two similar structures report
// nothing, and their paths are never read.
class LevelPath {
  public:
    explicit LevelPath(PyObject* text) : text_(nb::borrow(text)) {}
    // The path of what `holder`, at `above`, holds under `key`; the three outlive this object.
    LevelPath(const LevelPath& above, PyObject* holder, PyObject* key)
        : above_(&above), holder_(holder), key_(key) {}
    // The text (borrowed: this object keeps it), or null with an error set.  The levels above that have
    // no text yet get theirs first, from the outermost down, without a call per level: the walk may be
    // as deep as the C stack allows.
    PyObject* text(const Context& c) const {
        std::vector<const LevelPath*> missing;
        for (const LevelPath* level = this; !level->text_; level = level->above_)
            missing.push_back(level);
        for (auto level = missing.rbegin(); level != missing.rend(); ++level)
            if ((*level)->make_text(c) < 0) return nullptr;
        return text_.ptr();
    }

  private:
    // Its text, below the text of the level above.
    int make_text(const Context& c) const {
        nb::object name = own(c.d.convert(holder_, key_));
        if (!name) return -1;
        text_ = own(c.d.get_path(holder_, above_->text_.ptr(), name.ptr()));
        return text_ ? 0 : -1;
    }

    const LevelPath* above_ = nullptr;
    PyObject* holder_ = nullptr;
    PyObject* key_ = nullptr;
    mutable nb::object text_;
};

// A pair of objects marked as under comparison for as long as this lives (Context::visiting), unless the
// pair is already: then `earlier()` is where.
class Visiting {
  public:
    Visiting(const Context& c, PyObject* nw, PyObject* old, const LevelPath& path) : c_(c) {
        for (const Context::Visit& visit : c.visiting)
            if (visit.nw == nw && visit.old == old) {
                earlier_ = visit.path;
                return;
            }
        c.visiting.push_back({nw, old, &path});
    }
    ~Visiting() {
        if (!earlier_) c_.visiting.pop_back();
    }
    Visiting(const Visiting&) = delete;
    Visiting& operator=(const Visiting&) = delete;
    const LevelPath* earlier() const { return earlier_; }

  private:
    const Context& c_;
    const LevelPath* earlier_ = nullptr;
};

// A path as a message names it (new reference): its lines quoted and joined by " > ", or "the top".
PyObject* spoken_path(PyObject* path) {
    nb::object text = own(PyObject_Str(path));
    if (!text) return nullptr;
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return PyUnicode_FromString("the top");
    nb::object feed = own(PyUnicode_FromString("\n"));
    if (!feed) return nullptr;
    nb::object lines = own(PyUnicode_Split(text.ptr(), feed.ptr(), -1));
    if (!lines) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
        PyObject* quoted = PyObject_Repr(PyList_GET_ITEM(lines.ptr(), i));
        if (!quoted) return nullptr;
        PyList_SetItem(lines.ptr(), i, quoted);
    }
    return join(" > ", lines.ptr());
}

// The comparison of two structures that contain themselves: at `again` it meets the two objects it compares
// at `first`, and would go on until the depth ran out.  RecursionError saying where; -1.
int contain_themselves(const Context& c, const LevelPath& first, const LevelPath& again) {
    nb::object paths[2];
    const LevelPath* levels[2] = {&first, &again};
    for (int i = 0; i < 2; ++i) {
        PyObject* text = levels[i]->text(c);
        if (!text) return -1;
        paths[i] = own(spoken_path(text));
        if (!paths[i]) return -1;
    }
    PyErr_Format(PyExc_RecursionError,
                 "the two structures contain themselves: their comparison ran away at %U: below it, at %U, it "
                 "meets the same two objects again (leave one of these keys out with exclude)",
                 paths[0].ptr(), paths[1].ptr());
    return -1;
}

// The keys of a level: added (only new), removed (only old) and common, each sorted when it can be.
struct LevelKeys {
    nb::object added, removed, common;
};

// Each key of the iterable `keys` once, in its order, into `seen` (a set) and, split by membership of
// `other` (a set, or null for none), into `in_other` and `not_in_other` (lists; either may be null).
int split_keys(PyObject* keys, PyObject* seen, PyObject* other, PyObject* in_other, PyObject* not_in_other) {
    nb::object it = own(PyObject_GetIter(keys));
    if (!it) return -1;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object key = own(raw);
        int known = PySet_Contains(seen, raw);
        if (known) {
            if (known < 0) return -1;
            continue;
        }
        if (PySet_Add(seen, raw) < 0) return -1;
        int member = other ? PySet_Contains(other, raw) : 0;
        if (member < 0) return -1;
        PyObject* into = member ? in_other : not_in_other;
        if (into && PyList_Append(into, raw) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The keys through _get_keys, split as sets, each pass in the order the object gives its keys (the
// order a pass keeps when its keys cannot be sorted).  A common key is the new object's: keys that are
// one set member (1, 1.0 and True) are named as the new object holds it, whatever other keys either
// object holds.
int keys_by_sets(const Dispatch& d, PyObject* nw, PyObject* old, LevelKeys& keys) {
    nb::object new_keys = own(d.get_keys(nw));
    if (!new_keys) return -1;
    nb::object old_keys = own(d.get_keys(old));
    if (!old_keys) return -1;
    nb::object old_set = own(PySet_New(old_keys.ptr()));
    if (!old_set) return -1;
    nb::object new_set = own(PySet_New(nullptr));
    if (!new_set) return -1;
    if (split_keys(new_keys.ptr(), new_set.ptr(), old_set.ptr(), keys.common.ptr(), keys.added.ptr()) < 0)
        return -1;
    nb::object seen = own(PySet_New(nullptr));
    if (!seen) return -1;
    return split_keys(old_keys.ptr(), seen.ptr(), new_set.ptr(), nullptr, keys.removed.ptr());
}

int set_keys(const Dispatch& d, PyObject* nw, PyObject* old, LevelKeys& keys) {
    keys.added = own(PyList_New(0));
    keys.removed = own(PyList_New(0));
    keys.common = own(PyList_New(0));
    if (!keys.added || !keys.removed || !keys.common) return -1;
    if (!d.overridden[op_get_keys] && (PyList_CheckExact(nw) || PyTuple_CheckExact(nw)) &&
        (PyList_CheckExact(old) || PyTuple_CheckExact(old))) {
        // Positions: already in order.
        Py_ssize_t n = Py_SIZE(nw), m = Py_SIZE(old);
        for (Py_ssize_t i = 0; i < std::max(n, m); ++i) {
            nb::object position = own(PyLong_FromSsize_t(i));
            PyObject* into = i < std::min(n, m) ? keys.common.ptr()
                             : i < n            ? keys.added.ptr()
                                                : keys.removed.ptr();
            if (!position || PyList_Append(into, position.ptr()) < 0) return -1;
        }
        return 0;
    }
    if (!d.overridden[op_get_keys] && plain_dict(nw) && plain_dict(old) && scalar_keys(nw) &&
        scalar_keys(old)) {
        // Dictionary keys are unique already: membership in the other dictionary splits them, the same
        // way as sets do, and no Python code runs meanwhile.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(nw, &pos, &key, &value)) {
            int both = PyDict_Contains(old, key);
            if (both < 0 || PyList_Append(both ? keys.common.ptr() : keys.added.ptr(), key) < 0) return -1;
        }
        // Every old key is a common one when the counts agree: nothing was removed.
        pos = 0;
        while (PyList_GET_SIZE(keys.common.ptr()) != PyDict_GET_SIZE(old) &&
               PyDict_Next(old, &pos, &key, &value)) {
            int both = PyDict_Contains(nw, key);
            if (both < 0 || (!both && PyList_Append(keys.removed.ptr(), key) < 0)) return -1;
        }
    } else if (keys_by_sets(d, nw, old, keys) < 0) {
        return -1;
    }
    for (nb::object* keys_of : {&keys.added, &keys.removed, &keys.common})
        if (PyList_GET_SIZE(keys_of->ptr()) > 1 && sort_keys(*keys_of) < 0) return -1;
    return 0;
}

// The result list of one level, made only when something is added to it: most levels of two
// similar structures find nothing.
class Result {
  public:
    explicit Result(const Context& c) : c_(c) {}
    int add(PyObject* item) {
        if (!list()) return -1;
        return append(list_.ptr(), item);
    }
    // The list, made now if need be (borrowed), or null with an error set.
    PyObject* list() {
        if (!list_) list_ = own(PyObject_CallNoArgs(c_.difflist.ptr()));
        return list_.ptr();
    }
    bool empty() const { return !list_; }
    // Its number of items, or -1 with an error set.
    Py_ssize_t size() const { return list_ ? PyObject_Length(list_.ptr()) : 0; }
    // `item` put at position `at`.
    int insert(Py_ssize_t at, PyObject* item) {
        if (!list()) return -1;
        if (PyList_Check(list_.ptr())) return PyList_Insert(list_.ptr(), at, item);
        return pyglue::drop_result(PyObject_CallMethod(list_.ptr(), "insert", "nO", at, item)) ? 0 : -1;
    }
    void replace(nb::object list) { list_ = std::move(list); }
    PyObject* release() {
        if (!list()) return nullptr;
        return list_.release().ptr();
    }

  private:
    const Context& c_;
    nb::object list_;
};

int compare_into(const Context& c, PyObject* nw, PyObject* old, const LevelPath& path, bool iterable_parent,
                 Result& items);

// Whether `obj` holds its values under item keys (a dictionary, a sub-attribute container,
// configuration text): a public name that _convert gives for such a key is only a label, and the
// value is read under the key itself.  Objects keep theirs as attributes, readable by public name.
int keyed_by_item(const Dispatch& d, PyObject* obj) {
    if (PyDict_Check(obj)) return 1;
    int r = instance_of(obj, d.kinds.subdict.ptr());
    return r ? r : instance_of(obj, d.kinds.config.ptr());
}

// A key of a one-side pass, in the order of the pass: `again` where configuration text gives its line again.
struct OneSideKey {
    nb::object key;
    bool again;
};

// The keys of a one-side pass (`keys`, a list of what `obj` alone holds) in the order they are reported.
// Configuration text reports its lines as it gives them: a line where it is first given, again each time it
// is given again, then the lines it holds but does not list (a block edited by hand) in the order of `keys`.
// Anything else reports `keys` in their order, each once.
int one_side_order(const Context& c, PyObject* obj, PyObject* keys, std::vector<OneSideKey>& order) {
    // Held: the code the pass runs may empty the list and the object of the key.
    Held held = held_elements(keys);
    nb::object lines = own(text_lines(obj, c.d.kinds));
    if (!lines) return -1;
    if (lines.is_none()) {
        for (nb::object& key : held) order.push_back({std::move(key), false});
        return 0;
    }
    nb::object pending = own(PyDict_New());  // each key under itself: a line finds the key as obj holds it
    if (!pending) return -1;
    for (const nb::object& key : held)
        if (PyDict_SetItem(pending.ptr(), key.ptr(), key.ptr()) < 0) return -1;
    nb::object given = own(PySet_New(nullptr));
    if (!given) return -1;
    for (const nb::object& line : held_elements(lines.ptr())) {
        nb::object key = nb::borrow(PyDict_GetItemWithError(pending.ptr(), line.ptr()));
        if (!key) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        int again = PySet_Contains(given.ptr(), key.ptr());
        if (again < 0 || PySet_Add(given.ptr(), key.ptr()) < 0) return -1;
        order.push_back({std::move(key), again == 1});
    }
    for (nb::object& key : held) {
        int listed = PySet_Contains(given.ptr(), key.ptr());
        if (listed < 0) return -1;
        if (!listed) order.push_back({std::move(key), false});
    }
    return 0;
}

// One side's pass: an AddedItem (or RemovedItem) for every reported key only `obj` holds, in the order
// one_side_order gives; a line of configuration text given again shows again there, as the line alone.
int one_side_pass(const Context& c, Result& items, PyObject* obj, PyObject* keys, PyObject* path, int kind) {
    std::vector<OneSideKey> order;
    if (one_side_order(c, obj, keys, order) < 0) return -1;
    bool sequence = is_sequence(obj);
    int by_item = keyed_by_item(c.d, obj);
    if (by_item < 0) return -1;
    nb::object shown;  // each key reported so far under its item, when a key comes again
    if (std::any_of(order.begin(), order.end(), [](const OneSideKey& entry) { return entry.again; })) {
        shown = own(PyDict_New());
        if (!shown) return -1;
    }
    for (const OneSideKey& entry : order) {
        PyObject* key = entry.key.ptr();
        if (entry.again) {
            // Its first time decided whether it is left out: it is asked once.
            nb::object item = nb::borrow(PyDict_GetItemWithError(shown.ptr(), key));
            if (!item) {
                if (PyErr_Occurred()) return -1;
                continue;
            }
            nb::object made = own(c.signed_item(kind, item.ptr(), path, PYGLUE_ID(""), true));
            if (!made || items.add(made.ptr()) < 0) return -1;
            continue;
        }
        int skip = c.excluded(key, path);
        if (skip) {
            if (skip < 0) return -1;
            continue;
        }
        nb::object name = own(c.d.convert(obj, key));
        if (!name) return -1;
        nb::object item =
            own(sequence ? PyUnicode_FromFormat("index[%S]", name.ptr()) : Py_NewRef(name.ptr()));
        if (!item) return -1;
        nb::object value = own(c.d.get_attr(obj, by_item ? key : name.ptr()));
        if (!value) return -1;
        nb::object made = own(c.signed_item(kind, item.ptr(), path, value.ptr(), true));
        if (!made || items.add(made.ptr()) < 0) return -1;
        if (shown && PyDict_SetItem(shown.ptr(), key, item.ptr()) < 0) return -1;
    }
    return 0;
}

// The nested comparison of two composite values, through the instance when it is replaced.  `out`
// stays null (with no error) when the module's own comparison found nothing.
int nested(const Context& c, PyObject* nw, PyObject* old, PyObject* path, bool iterable_parent,
           nb::object& out) {
    if (!c.d.overridden[op_findDiff_obj]) {
        Result found(c);
        if (compare_into(c, nw, old, LevelPath(path), iterable_parent, found)) return -1;
        if (found.empty()) return 0;
        out = own(found.release());
        return out ? 0 : -1;
    }
    static PyObject* names = names_tuple({"obj1", "obj2", "path", "iterable_parent"});
    PyObject* args[] = {c.d.self, nw, old, path, iterable_parent ? Py_True : Py_False};
    out = own(PyObject_VectorcallMethod(op_name(op_findDiff_obj), args, 1, names));
    return out ? 0 : -1;
}

// The group of a nested comparison's items, left null (with no error) when it is not kept.
int kept_group(const Context& c, PyObject* diff_items, bool iterable_parent, nb::object& group) {
    PyObject* keep_order = c.verbose && iterable_parent ? Py_True : Py_False;
    nb::object made = own(c.group(diff_items, keep_order));
    if (!made) return -1;
    nb::object group_path = own(PyObject_GetAttr(made.ptr(), PYGLUE_ID("path")));
    if (!group_path) return -1;
    int empty = is_empty_text(group_path.ptr());
    // A group with the empty path is dropped only when it holds nothing: changes below a top-level
    // key whose text is empty carry the empty path too, and are kept.
    if (empty > 0) empty = PyObject_Not(diff_items);
    if (empty < 0) return -1;
    if (!empty) group = std::move(made);
    return 0;
}

// Descends into two composite values under a common key; the list comparison may replace the
// level's result with its own.
int compare_composite(const Context& c, Result& items, PyObject* nw, PyObject* key, PyObject* nv,
                      PyObject* ov, PyObject* path, bool& iterable_parent) {
    nb::object name = own(c.d.convert(nw, key));
    if (!name) return -1;
    nb::object temp_path = own(c.d.get_path(nw, path, name.ptr()));
    if (!temp_path) return -1;
    if (c.list_order && PyList_Check(nv) && PyList_Check(ov)) {
        PyObject* current = items.list();
        if (!current) return -1;
        nb::object result =
            own(c.d.overridden[op_list_move] ? c.d.call(op_list_move, {nv, ov, current, temp_path.ptr()})
                                             : list_move(c.d, nv, ov, current, temp_path.ptr()));
        if (!result) return -1;
        items.replace(std::move(result));
        return 0;
    }
    if (is_sequence(nv)) iterable_parent = true;
    nb::object diff_items;
    if (nested(c, nv, ov, temp_path.ptr(), iterable_parent, diff_items) < 0) return -1;
    if (!diff_items) {
        // A group of nothing has the empty path and is never kept: our own ModifiedItem need not be made.
        if (c.modified.ptr() == state.modified_cls) return 0;
        diff_items = own(PyObject_CallNoArgs(c.difflist.ptr()));
        if (!diff_items) return -1;
    }
    nb::object group;
    if (kept_group(c, diff_items.ptr(), iterable_parent, group) < 0) return -1;
    return group ? items.add(group.ptr()) : 0;
}

// For a list or tuple, the path of a key below `path` split into the item's path and its name.
int element_place(const Context& c, PyObject* nw, PyObject* path, nb::object& key, nb::object& temp_path) {
    if (!is_sequence(nw)) {
        temp_path = nb::borrow(path);
        return 0;
    }
    nb::object full = own(c.d.get_path(nw, path, key.ptr()));
    if (!full) return -1;
    return split_last_line(full.ptr(), temp_path, key);
}

// A changed leaf: a new group of its removed half and its added half.
PyObject* changed_leaf(const Context& c, PyObject* nw, PyObject* old, PyObject* key, PyObject* nv,
                       PyObject* ov, PyObject* path) {
    nb::object name1 = own(c.d.convert(nw, key));
    if (!name1) return nullptr;
    nb::object name2 = own(c.d.convert(old, key));
    if (!name2) return nullptr;
    int same = PyObject_RichCompareBool(name1.ptr(), name2.ptr(), Py_EQ);
    if (same < 0) return nullptr;
    nb::object place_key = nb::borrow(same ? name1.ptr() : key);
    nb::object temp_path;
    if (element_place(c, nw, path, place_key, temp_path) < 0) return nullptr;
    if (is_sequence(nw)) {
        name1 = place_key;
        name2 = place_key;
    }
    nb::object added = own(c.signed_item(item_added, name1.ptr(), temp_path.ptr(), nv, false));
    if (!added) return nullptr;
    nb::object removed = own(c.signed_item(item_removed, name2.ptr(), temp_path.ptr(), ov, true));
    if (!removed) return nullptr;
    nb::object pair = own(list_of({removed.ptr(), added.ptr()}));
    if (!pair) return nullptr;
    return c.group(pair.ptr(), nullptr);
}

int unchanged_leaf(const Context& c, Result& items, PyObject* nw, PyObject* key, PyObject* nv,
                   PyObject* path) {
    nb::object name = own(c.d.convert(nw, key));
    if (!name) return -1;
    nb::object temp_path;
    if (element_place(c, nw, path, name, temp_path) < 0) return -1;
    nb::object made = own(c.signed_item(item_unchanged, name.ptr(), temp_path.ptr(), nv, false));
    if (!made) return -1;
    return items.add(made.ptr());
}

// The result without its UnchangedItem elements, as a new DiffList.
int drop_unchanged(const Context& c, Result& items) {
    if (items.empty()) return 0;
    nb::object kept = own(PyList_New(0));
    if (!kept) return -1;
    nb::object it = own(PyObject_GetIter(items.list()));
    if (!it) return -1;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object element = own(raw);
        int drop = PyObject_IsInstance(raw, c.unchanged.ptr());
        if (drop < 0 || (!drop && PyList_Append(kept.ptr(), raw) < 0)) return -1;
    }
    if (PyErr_Occurred()) return -1;
    nb::object fresh = own(PyObject_CallOneArg(c.difflist.ptr(), kept.ptr()));
    if (!fresh) return -1;
    items.replace(std::move(fresh));
    return 0;
}

// Whether every element of the list `lines` is a text, or `lines` is None.
bool texts_only(PyObject* lines) {
    if (lines == Py_None) return true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(lines, i))) return false;
    return true;
}

// The next position from `i` on of a line of `lines` that `other` (a plain dictionary) holds too.
Py_ssize_t next_shared(PyObject* lines, Py_ssize_t i, PyObject* other) {
    while (i < PyList_GET_SIZE(lines) && !PyDict_Contains(other, PyList_GET_ITEM(lines, i))) ++i;
    return i;
}

// Whether the lines of two blocks of configuration text (plain dictionaries) may stand in another order or
// number of times, which only the general walk compares: one gives a line twice, or both list their lines
// and the lines both hold come in another order.  Runs no Python code: lines and keys that are not all
// texts (and numbers, for keys) are left to the general walk.  1, 0 or -1.
int lines_to_compare(const Context& c, PyObject* nw, PyObject* old) {
    if (!c.config_text) return 0;
    nb::object listed[2] = {own(written_lines(nw, c.d.kinds)), {}};
    if (!listed[0]) return -1;
    listed[1] = own(written_lines(old, c.d.kinds));
    if (!listed[1]) return -1;
    if (listed[0].is_none() && listed[1].is_none()) return 0;
    if (!texts_only(listed[0].ptr()) || !texts_only(listed[1].ptr())) return 1;
    int same = PyObject_RichCompareBool(listed[0].ptr(), listed[1].ptr(), Py_EQ);
    if (same) return same < 0 ? -1 : 0;
    if (!scalar_keys(nw) || !scalar_keys(old)) return 1;
    PyObject* blocks[2] = {nw, old};
    for (int side = 0; side < 2; ++side)  // a line given twice
        if (!listed[side].is_none() && PyList_GET_SIZE(listed[side].ptr()) != PyDict_GET_SIZE(blocks[side]))
            return 1;
    if (listed[0].is_none() || listed[1].is_none()) return 0;
    PyObject *a = listed[0].ptr(), *b = listed[1].ptr();
    Py_ssize_t i = next_shared(a, 0, old), j = next_shared(b, 0, nw);
    for (; i < PyList_GET_SIZE(a) && j < PyList_GET_SIZE(b);
         i = next_shared(a, i + 1, old), j = next_shared(b, j + 1, nw))
        if (PyUnicode_Compare(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, j)) != 0) return 1;
    return 0;
}

// The lines of two blocks of configuration text as written, when both list theirs and they differ: what
// the order pass compares.
struct WrittenLines {
    nb::object old_lines, new_lines;  // null unless the two differ
    nb::object compared;              // the lines both hold that are not left out (a set, filled later)

    explicit operator bool() const { return bool(compared); }

    int load(const Context& c, PyObject* nw, PyObject* old) {
        nb::object listed[2] = {own(written_lines(nw, c.d.kinds)), {}};
        if (!listed[0]) return -1;
        listed[1] = own(written_lines(old, c.d.kinds));
        if (!listed[1]) return -1;
        if (listed[0].is_none() || listed[1].is_none()) return 0;
        int same = PyObject_RichCompareBool(listed[0].ptr(), listed[1].ptr(), Py_EQ);
        if (same) return same < 0 ? -1 : 0;
        new_lines = std::move(listed[0]);
        old_lines = std::move(listed[1]);
        compared = own(PySet_New(nullptr));
        return compared ? 0 : -1;
    }
};

// The lines of two blocks that stand in another order or number of times, as one group kept in order, at
// position `at` of the level's items: each such line with its sign, the lines beside it unsigned.
int moved_lines_pass(const Context& c, Result& items, const WrittenLines& written, PyObject* path,
                     Py_ssize_t at) {
    std::vector<LineRow> rows;
    if (moved_lines(written.old_lines.ptr(), written.new_lines.ptr(), written.compared.ptr(), !c.skip_add,
                    !c.skip_remove, rows) < 0)
        return -1;
    if (rows.empty()) return 0;
    nb::object shown = own(PyList_New(0));
    if (!shown) return -1;
    for (const LineRow& row : rows) {
        bool is_signed = row.kind != item_unchanged;
        nb::object made = own(c.signed_item(row.kind, row.line.ptr(), path, PYGLUE_ID(""), is_signed));
        if (!made || PyList_Append(shown.ptr(), made.ptr()) < 0) return -1;
    }
    nb::object group = own(c.group(shown.ptr(), Py_True));
    if (!group) return -1;
    return items.insert(at, group.ptr());
}

// A level key by key, in the order the keys sort in: the general walk, for every kind of object.
int compare_keys(const Context& c, PyObject* nw, PyObject* old, PyObject* path, bool iterable_parent,
                 Result& items) {
    LevelKeys keys;
    if (set_keys(c.d, nw, old, keys) < 0) return -1;
    WrittenLines written;
    if (c.config_text && written.load(c, nw, old) < 0) return -1;
    if (!c.skip_add && one_side_pass(c, items, nw, keys.added.ptr(), path, item_added) < 0) return -1;
    if (!c.skip_remove && one_side_pass(c, items, old, keys.removed.ptr(), path, item_removed) < 0) return -1;
    Py_ssize_t common_start = items.size();
    if (common_start < 0) return -1;

    bool is_different = false;
    PyObject* common = keys.common.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(common); ++i) {
        nb::object held = nb::borrow(PyList_GET_ITEM(common, i));  // as in one_side_pass
        PyObject* key = held.ptr();
        int skip = c.excluded(key, path);
        if (skip) {
            if (skip < 0) return -1;
            continue;
        }
        if (written && PySet_Add(written.compared.ptr(), key) < 0) return -1;
        nb::object nv = own(c.d.get_attr(nw, key));
        if (!nv) return -1;
        nb::object ov = own(c.d.get_attr(old, key));
        if (!ov) return -1;
        int composite = c.d.is_recursive(nv.ptr(), ov.ptr());
        if (composite < 0) return -1;
        if (composite) {
            if (compare_composite(c, items, nw, key, nv.ptr(), ov.ptr(), path, iterable_parent) < 0)
                return -1;
            continue;
        }
        int changed = compare_truth(nv.ptr(), ov.ptr(), Py_NE);
        if (changed < 0) return -1;
        if (changed) {
            if (c.skip_modified) continue;
            is_different = true;
            nb::object group = own(changed_leaf(c, nw, old, key, nv.ptr(), ov.ptr(), path));
            if (!group || items.add(group.ptr()) < 0) return -1;
        } else if (c.verbose && iterable_parent) {
            if (unchanged_leaf(c, items, nw, key, nv.ptr(), path) < 0) return -1;
        }
    }
    if (written && moved_lines_pass(c, items, written, path, common_start) < 0) return -1;
    return c.verbose && !is_different ? drop_unchanged(c, items) : 0;
}

// ---- the walk in stored order -----------------------------------------------------------------------
//
// When the walk is all the module's own (Context::own_walk) and not verbose, a common key that reports
// nothing leaves no trace, and the level's path is read only for what is reported.  Plain
// dictionaries are then walked in two steps.  First in their stored order, running no Python code:
// keys are split by lookups of texts and numbers, two texts, numbers or None are compared at once, and
// so are two plain containers as long as their walk meets nothing else (a speculative walk, which gives
// up at the first comparison that may run code).  Then the common keys that report something or still
// wait for their comparison are taken in key order, as the general walk takes them (keys of one type,
// text or whole number, sort the same alone as among the others): a comparison that raises, or that
// changes the structures, does so at the same point in both walks.  A key whose values are equal
// costs two lookups and a comparison.  Outside verbose mode the flag iterable_parent changes nothing
// reported.
//
// Steps of this walk return -1 on an error, 0 when done, and 1 when a speculative walk gave up.

// Whether two values that are one object are sure to report nothing: texts, numbers that equal
// themselves, and containers that the walk never enters when they are one.
bool same_and_unchanged(PyObject* nv, PyObject* ov) {
    if (nv != ov) return false;
    PyTypeObject* tp = Py_TYPE(nv);
    return tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type || nv == Py_None ||
           plain_dict(nv) || tp == &PyList_Type || tp == &PyTuple_Type;
}

// Texts, numbers, None and plain containers: comparing two of them runs no Python code, unless it
// descends into containers that hold something else.
bool is_inert(PyObject* obj) {
    return is_scalar(obj) || plain_dict(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
}

// One common key of a level walked in stored order: `group` receives what it reports, and stays null
// when it reports nothing.
int compare_common(const Context& c, PyObject* nw, PyObject* old, PyObject* key, PyObject* nv, PyObject* ov,
                   const LevelPath& path, bool& iterable_parent, nb::object& group) {
    if (same_and_unchanged(nv, ov)) return 0;
    if (c.speculative && !(is_inert(nv) && is_inert(ov))) return 1;
    int composite = c.d.is_recursive(nv, ov);
    if (composite < 0) return -1;
    if (composite) {
        if (is_sequence(nv)) iterable_parent = true;
        Result found(c);
        int done = compare_into(c, nv, ov, LevelPath(path, nw, key), iterable_parent, found);
        if (done) return done;
        return found.empty() ? 0 : kept_group(c, found.list(), iterable_parent, group);
    }
    int changed = compare_truth(nv, ov, Py_NE);
    if (changed < 0) return -1;
    if (!changed || c.skip_modified) return 0;
    PyObject* text = path.text(c);
    if (!text) return -1;
    group = own(changed_leaf(c, nw, old, key, nv, ov, text));
    return group ? 0 : -1;
}

// The added or removed keys of a level, reported as one_side_pass does.
int report_one_side(const Context& c, Result& items, PyObject* obj, nb::object& keys, const LevelPath& path,
                    int kind) {
    if (!keys || (kind == item_added ? c.skip_add : c.skip_remove)) return 0;
    if (PyList_GET_SIZE(keys.ptr()) > 1 && sort_keys(keys) < 0) return -1;
    PyObject* text = path.text(c);
    if (!text) return -1;
    return one_side_pass(c, items, obj, keys.ptr(), text, kind);
}

// Appends `key` to the list `keys`, made on first use.
int collect(nb::object& keys, PyObject* key) {
    if (!keys) {
        keys = own(PyList_New(0));
        if (!keys) return -1;
    }
    return PyList_Append(keys.ptr(), key);
}

bool key_less(const nb::object& a, const nb::object& b) {
    // Exact texts or exact whole numbers: neither comparison can fail.
    return PyUnicode_CheckExact(a.ptr()) ? PyUnicode_Compare(a.ptr(), b.ptr()) < 0
                                         : PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT) > 0;
}

// dict[key] as _get_attr reads it (new reference), or null with KeyError set.
PyObject* item_of(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value) return Py_NewRef(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

// A common key of a level walked in stored order that is taken again in key order: with what it
// reports (`group`), or still to be compared (`later`: its values are read when its turn comes, as the
// general walk reads them).
struct Pending {
    nb::object key, group;
    bool later;
};

// A common key whose values are not one object: compared now when that runs no Python code, else
// left for later.  1 when a speculative walk gives up here.
int common_in_stored_order(const Context& c, PyObject* nw, PyObject* old, PyObject* key, PyObject* nv, PyObject* ov,
                           const LevelPath& path, bool& iterable_parent, std::vector<Pending>& pending) {
    bool now = c.speculative || (is_scalar(nv) && is_scalar(ov));
    if (!now && is_inert(nv) && is_inert(ov) && !c.gave_up) {
        c.speculative = true;
        nb::object group;
        int done = compare_common(c, nw, old, key, nv, ov, path, iterable_parent, group);
        c.speculative = false;
        if (done < 0) return -1;
        if (done == 0) {
            if (group) pending.push_back({nb::borrow(key), std::move(group), false});
            return 0;
        }
        c.gave_up = true;
    }
    if (!now) {
        pending.push_back({nb::borrow(key), nb::object(), true});
        return 0;
    }
    nb::object group;
    int done = compare_common(c, nw, old, key, nv, ov, path, iterable_parent, group);
    if (done == 0 && group) pending.push_back({nb::borrow(key), std::move(group), false});
    return done;
}

// The first step: the added and removed keys, and what the common keys report or have still to compare.
// No Python code runs, so the dictionaries cannot change under the iteration.  2 when the new
// dictionary's keys are not all texts or all whole numbers: their order is the general walk's business.
int split_level(const Context& c, PyObject* nw, PyObject* old, const LevelPath& path, bool& iterable_parent,
                nb::object& added, nb::object& removed, std::vector<Pending>& pending) {
    Py_ssize_t common = 0;
    PyObject *key, *nv;
    Py_ssize_t pos = 0;
    PyTypeObject* kind = nullptr;
    while (PyDict_Next(nw, &pos, &key, &nv)) {
        if (!kind) kind = Py_TYPE(key);
        if (Py_TYPE(key) != kind || (kind != &PyUnicode_Type && kind != &PyLong_Type)) return 2;
        PyObject* ov = PyDict_GetItemWithError(old, key);
        if (!ov) {
            if (PyErr_Occurred() || collect(added, key) < 0) return -1;
            continue;
        }
        ++common;
        // A key that reports nothing need not be tested against the exclusions.
        if (same_and_unchanged(nv, ov)) continue;
        int skip = c.is_member(key);
        if (skip) {
            if (skip < 0) return -1;
            continue;
        }
        int done = common_in_stored_order(c, nw, old, key, nv, ov, path, iterable_parent, pending);
        if (done) return done;
    }
    pos = 0;
    while (common != PyDict_GET_SIZE(old) && PyDict_Next(old, &pos, &key, &nv)) {
        int both = PyDict_Contains(nw, key);
        if (both < 0 || (!both && collect(removed, key) < 0)) return -1;
    }
    return 0;
}

int compare_dicts(const Context& c, PyObject* nw, PyObject* old, const LevelPath& path, bool iterable_parent,
                  Result& items) {
    nb::object added, removed;
    std::vector<Pending> pending;
    int done = split_level(c, nw, old, path, iterable_parent, added, removed, pending);
    if (done == 2) {
        if (c.speculative) return 1;
        PyObject* text = path.text(c);
        if (!text) return -1;
        return compare_keys(c, nw, old, text, iterable_parent, items);
    }
    if (done) return done;
    if (report_one_side(c, items, nw, added, path, item_added) < 0 ||
        report_one_side(c, items, old, removed, path, item_removed) < 0)
        return -1;
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return key_less(a.key, b.key); });
    for (Pending& entry : pending) {
        if (entry.later) {
            nb::object nv = own(item_of(nw, entry.key.ptr()));
            if (!nv) return -1;
            nb::object ov = own(item_of(old, entry.key.ptr()));
            if (!ov) return -1;
            if (compare_common(c, nw, old, entry.key.ptr(), nv.ptr(), ov.ptr(), path, iterable_parent, entry.group) < 0)
                return -1;
        }
        if (entry.group && items.add(entry.group.ptr()) < 0) return -1;
    }
    return 0;
}

// Positions [from, to) as a new list.
PyObject* position_list(Py_ssize_t from, Py_ssize_t to) {
    nb::object list = own(PyList_New(0));
    if (!list) return nullptr;
    for (Py_ssize_t i = from; i < to; ++i) {
        nb::object position = own(PyLong_FromSsize_t(i));
        if (!position) return nullptr;
        if (PyList_Append(list.ptr(), position.ptr()) < 0) return nullptr;
    }
    return list.release().ptr();
}

// Two lists or tuples: positions are in order already, and only a number of the exclusions can leave one
// out.
int compare_sequences(const Context& c, PyObject* nw, PyObject* old, const LevelPath& path, bool iterable_parent,
                      Result& items) {
    Py_ssize_t n = Py_SIZE(nw), m = Py_SIZE(old);
    nb::object added, removed;  // the positions only one side has, if any
    if (n > m) {
        added = own(position_list(m, n));
        if (!added) return -1;
    }
    if (m > n) {
        removed = own(position_list(n, m));
        if (!removed) return -1;
    }
    if (report_one_side(c, items, nw, added, path, item_added) < 0 ||
        report_one_side(c, items, old, removed, path, item_removed) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < std::min(n, m); ++i) {
        nb::object key = own(PyLong_FromSsize_t(i));
        if (!key) return -1;
        int skip = c.numbers ? c.is_member(key.ptr()) : 0;
        if (skip) {
            if (skip < 0) return -1;
            continue;
        }
        // Read as _get_attr reads them: a list that shrank meanwhile raises IndexError.
        nb::object nv = own(PySequence_GetItem(nw, i));
        if (!nv) return -1;
        nb::object ov = own(PySequence_GetItem(old, i));
        if (!ov) return -1;
        nb::object group;
        int done = compare_common(c, nw, old, key.ptr(), nv.ptr(), ov.ptr(), path, iterable_parent, group);
        if (done) return done;
        if (group && items.add(group.ptr()) < 0) return -1;
    }
    return 0;
}

bool plain_sequence(PyObject* obj) {
    return PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
}

int compare_into(const Context& c, PyObject* nw, PyObject* old, const LevelPath& path, bool iterable_parent,
                 Result& items) {
    pyglue::RecursionGuard guard(" while comparing nested structures");
    if (!guard) {
        // Too deep to walk ahead of its turn: the walk in key order raises the error where it belongs.
        if (!c.speculative || !PyErr_ExceptionMatches(PyExc_RecursionError)) return -1;
        PyErr_Clear();
        return 1;
    }
    if (nw == old) return 0;
    // Two empty dictionaries (the lines of configuration text without lines below them) report nothing.
    if (!c.d.overridden[op_get_keys] && plain_dict(nw) && plain_dict(old) && !PyDict_GET_SIZE(nw) &&
        !PyDict_GET_SIZE(old))
        return 0;
    Visiting visiting(c, nw, old, path);
    if (visiting.earlier()) return c.speculative ? 1 : contain_themselves(c, *visiting.earlier(), path);
    if (c.own_walk && plain_dict(nw) && plain_dict(old) && scalar_keys(old)) {
        int lines = lines_to_compare(c, nw, old);
        if (lines < 0) return -1;
        if (!lines) return compare_dicts(c, nw, old, path, iterable_parent, items);
    }
    if (c.own_walk && plain_sequence(nw) && plain_sequence(old))
        return compare_sequences(c, nw, old, path, iterable_parent, items);
    if (c.speculative) return 1;
    PyObject* text = path.text(c);
    if (!text) return -1;
    return compare_keys(c, nw, old, text, iterable_parent, items);
}

// One level compared from Python: always a DiffList.
PyObject* compare_level(const Context& c, PyObject* nw, PyObject* old, PyObject* path, bool iterable_parent) {
    Result items(c);
    if (compare_into(c, nw, old, LevelPath(path), iterable_parent, items)) return nullptr;
    return items.release();
}

}  // namespace

// ---- the positional list comparison -----------------------------------------------------------------

PyObject* index_collector(PyObject* value, PyObject* list_to_check) {
    nb::object found = own(PySet_New(nullptr));
    if (!found) return nullptr;
    bool plain = PyList_CheckExact(list_to_check) || PyTuple_CheckExact(list_to_check);
    for (Py_ssize_t offset = -1;;) {
        nb::object start = own(PyLong_FromSsize_t(offset + 1));
        if (!start) return nullptr;
        Py_ssize_t at = -1;
        if (plain) {
            // What list.index(value, start) does, without raising for the last miss.
            for (Py_ssize_t i = offset + 1; i < Py_SIZE(list_to_check) && at < 0; ++i) {
                nb::object element = nb::borrow(PySequence_Fast_GET_ITEM(list_to_check, i));
                int equal = PyObject_RichCompareBool(element.ptr(), value, Py_EQ);
                if (equal < 0) return nullptr;
                if (equal) at = i;
            }
            if (at < 0) break;
        } else {
            nb::object position = own(PyObject_CallMethod(list_to_check, "index", "OO", value, start.ptr()));
            if (!position) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
                PyErr_Clear();
                break;
            }
            at = PyLong_AsSsize_t(position.ptr());
            if (at == -1 && PyErr_Occurred()) return nullptr;
        }
        offset = at;
        nb::object key = own(PyLong_FromSsize_t(at));
        if (!key || PySet_Add(found.ptr(), key.ptr()) < 0) return nullptr;
    }
    return PySequence_List(found.ptr());
}

namespace {

// The items two_lists makes: of `func` (made directly as `kind` when it is the module's own class
// with its own constructor, else -1), for elements of `list1`, filed in `order_dict` by position.
struct PositionedItems {
    PyObject *list1, *func, *path, *config, *order_dict;
    int kind;

    // The item for the element at `position`, appended to order_dict[position].
    int add(PyObject* position) const {
        static PyObject* names = names_tuple({"item", "path", "value", "config"});
        int known = PySequence_Contains(order_dict, position);
        if (known < 0) return -1;
        if (!known) {
            nb::object fresh = own(PyList_New(0));
            if (!fresh) return -1;
            if (PyObject_SetItem(order_dict, position, fresh.ptr()) < 0) return -1;
        }
        nb::object item = own(PyUnicode_FromFormat("index[%S]", position));
        if (!item) return -1;
        nb::object value = own(PyObject_GetItem(list1, position));
        if (!value) return -1;
        PyObject* args[] = {item.ptr(), path, value.ptr(), config};
        nb::object made = own(kind >= 0 ? make_signed(kind, item.ptr(), path, value.ptr(), config, Py_None)
                                        : PyObject_Vectorcall(func, args, 0, names));
        if (!made) return -1;
        nb::object slot = own(PyObject_GetItem(order_dict, position));
        if (!slot) return -1;
        return append(slot.ptr(), made.ptr());
    }
};

}  // namespace

PyObject* two_lists(const Dispatch& d, PyObject* list1, PyObject* list2, PyObject* func, PyObject* path,
                    PyObject* order_dict) {
    nb::object missing = own(PyList_New(0));
    if (!missing) return nullptr;
    nb::object it = own(PyObject_GetIter(list1));
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object element = own(raw);
        int present = PySequence_Contains(list2, raw);
        if (present < 0 || (!present && PyList_Append(missing.ptr(), raw) < 0)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    nb::object config = own(PyObject_GetAttr(d.self, PYGLUE_ID("config")));
    if (!config) return nullptr;
    nb::object given = own(PySet_New(nullptr));  // positions that got an item here
    if (!given) return nullptr;
    int kind = own_item_class(func, item_removed) ? item_removed
               : own_item_class(func, item_added) ? item_added
                                                  : -1;
    const PositionedItems made{list1, func, path, config.ptr(), order_dict, kind};
    for (const nb::object& element : held_elements(missing.ptr())) {
        nb::object found = own(d.overridden[op_index_collector]
                                   ? d.call(op_index_collector, {element.ptr(), list1})
                                   : index_collector(element.ptr(), list1));
        if (!found) return nullptr;
        nb::object positions = own(PyObject_GetIter(found.ptr()));
        if (!positions) return nullptr;
        while (PyObject* raw = PyIter_Next(positions.ptr())) {
            nb::object position = own(raw);
            int seen = PySet_Contains(given.ptr(), raw);
            if (seen) {
                if (seen < 0) return nullptr;
                continue;
            }
            if (PySet_Add(given.ptr(), raw) < 0) return nullptr;
            if (made.add(raw) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return Py_NewRef(order_dict);
}

PyObject* list_move(const Dispatch& d, PyObject* obj1_item, PyObject* obj2_item, PyObject* items,
                    PyObject* path) {
    nb::object ordered = own(global(PYGLUE_ID("OrderedDict")));
    if (!ordered) return nullptr;
    nb::object order = own(PyObject_CallNoArgs(ordered.ptr()));
    if (!order) return nullptr;
    nb::object removed = own(global(PYGLUE_ID("RemovedItem")));
    if (!removed) return nullptr;
    nb::object added = own(global(PYGLUE_ID("AddedItem")));
    if (!added) return nullptr;
    for (auto [list1, list2, cls] : {std::make_tuple(obj2_item, obj1_item, removed.ptr()),
                                     std::make_tuple(obj1_item, obj2_item, added.ptr())}) {
        order = own(d.overridden[op_two_lists]
                        ? d.call(op_two_lists, {list1, list2, items, cls, path, order.ptr()})
                        : two_lists(d, list1, list2, cls, path, order.ptr()));
        if (!order) return nullptr;
    }
    nb::object it = own(PyObject_GetIter(order.ptr()));
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object position = own(raw);
        nb::object made = own(PyObject_GetItem(order.ptr(), raw));
        if (!made) return nullptr;
        nb::object each = own(PyObject_GetIter(made.ptr()));
        if (!each) return nullptr;
        while (PyObject* item = PyIter_Next(each.ptr())) {
            nb::object held = own(item);
            if (append(items, item) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(items);
}

// ---- the methods ---------------------------------------------------------------------------------

PyObject* py_findDiff(Args a) noexcept {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    Context c;
    if (c.load(self) < 0) return nullptr;
    nb::object obj1 = own(PyObject_GetAttr(self, PYGLUE_ID("obj1")));
    if (!obj1) return nullptr;
    nb::object obj2 = own(PyObject_GetAttr(self, PYGLUE_ID("obj2")));
    if (!obj2) return nullptr;
    nb::object empty = own(PyUnicode_FromString(""));
    if (!empty) return nullptr;
    nb::object diffs;
    if (c.d.overridden[op_findDiff_obj]) {
        static PyObject* names = names_tuple({"obj1", "obj2", "path"});
        PyObject* args[] = {self, obj2.ptr(), obj1.ptr(), empty.ptr()};
        diffs = own(PyObject_VectorcallMethod(op_name(op_findDiff_obj), args, 1, names));
    } else {
        diffs = own(compare_level(c, obj2.ptr(), obj1.ptr(), empty.ptr(), false));
    }
    if (!diffs) return nullptr;
    if (PyObject_SetAttr(self, PYGLUE_ID("diffs"), diffs.ptr()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_findDiff_obj(Args a) noexcept {
    enum { p_self, p_obj1, p_obj2, p_path, p_iterable_parent, p_list_order };
    Context c;
    if (c.load(a.raw(p_self)) < 0) return nullptr;
    int iterable_parent = PyObject_IsTrue(a.raw(p_iterable_parent));
    if (iterable_parent < 0) return nullptr;
    return compare_level(c, a.raw(p_obj1), a.raw(p_obj2), a.raw(p_path), iterable_parent);
}

PyObject* py_list_move(Args a) noexcept {
    enum { p_self, p_obj1_item, p_obj2_item, p_items, p_temp_path };
    Dispatch d;
    if (d.load(a.raw(p_self)) < 0) return nullptr;
    return list_move(d, a.raw(p_obj1_item), a.raw(p_obj2_item), a.raw(p_items), a.raw(p_temp_path));
}

PyObject* py_two_lists(Args a) noexcept {
    enum { p_self, p_list1, p_list2, p_items, p_func, p_path, p_order_dict };
    Dispatch d;
    if (d.load(a.raw(p_self)) < 0) return nullptr;
    return two_lists(d, a.raw(p_list1), a.raw(p_list2), a.raw(p_func), a.raw(p_path), a.raw(p_order_dict));
}

PyObject* py_index_collector(Args a) noexcept {
    enum { p_self, p_value, p_list_to_check };
    return index_collector(a.raw(p_value), a.raw(p_list_to_check));
}

}  // namespace diffmod

// quarl.utils.sift: what the module's source files share.
//
// Filters visit every entry of large structures, so the per-entry work stays in C++ on the C API:
// entries are read as (path, value) pairs, patterns are compiled once per call, and expected Python
// errors are checked as return codes rather than thrown.  A Python error that ends the call travels as
// pyglue::error_already_set; nb::object is the owning handle.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

namespace siftmod {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::call_method_with;
using pyglue::getattr;
using pyglue::global;
using pyglue::setattr;
using pyglue::steal_checked;
using pyglue::str_of;
using pyglue::truthy;

// Objects made once at import and kept for the life of the process: the framework's flattening
// component as the module imported it, and the module's own types.
struct State {
    PyObject* listdict = nullptr;     // ListDict
    PyObject* entry_type = nullptr;   // the entry class of ListDict's module
    PyObject* marker_type = nullptr;  // IndexMarker
    // Its __init__ and __repr__ as imported, where they write a marker of the position 12 as "IndexMarker(12)";
    // null otherwise.
    PyObject* marker_init = nullptr;
    PyObject* marker_repr = nullptr;
    PyObject* lazy_type = nullptr;    // the entry list that is filled at its first use (tree.cpp)
    PyTypeObject* tree_type = nullptr;
    PyTypeObject* record_type = nullptr;  // an entry list's record of the leaves it holds (tree.cpp)
    // The regular-expression module's compiled pattern, and the flags of one compiled from a text alone;
    // null where the module imported as `re` was not that module.
    PyTypeObject* pattern_type = nullptr;
    PyObject* pattern_flags = nullptr;
    // That module and its compile, as imported; null where it was not that module.
    PyObject* re_module = nullptr;
    PyObject* re_compile = nullptr;
};
extern State state;

// ---- small C API helpers ---------------------------------------------------------------------------

inline bool is_list_or_tuple(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj); }

// Texts, numbers and None: values whose equality with one another runs no Python code and raises nothing.
inline bool is_simple(PyObject* obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) ||
           obj == Py_None;
}

// A list-position marker made by the framework's own class, whose equality with anything that is not
// a marker is false.
inline bool is_own_marker(PyObject* obj) { return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(state.marker_type); }

// Equality of the common leaf and key types decided without the generic comparison: 1 or 0, or -1
// when the generic comparison must decide.
int quick_equal(PyObject* a, PyObject* b);
// `a in (b,)`: identity, then equality (the membership and index-search comparison).
bool same(PyObject* a, PyObject* b);
// `a == b`, taken by its truth value (no identity shortcut).
bool equals(PyObject* a, PyObject* b);

[[noreturn]] void raise_text(PyObject* type, nb::handle message, nb::handle cause = nb::handle());

// The elements of a sequence as a tuple (the tuple itself when it is one), for reading by position
// while Python code runs: a list may change meanwhile, a tuple cannot.  TypeError `message` when
// `seq` cannot be iterated.
nb::object snapshot(nb::handle seq, const char* message);
// seq[:stop] with the interpreter's slicing (a stop that is not an integer raises its TypeError).
nb::object head(nb::handle seq, nb::handle stop);
// Whether `obj` hashes: false for an unhashable object (its TypeError dropped); any other error of its hash,
// an interrupt included, is raised.  For caches that hold only what hashes.
bool hashable(PyObject* obj);
// Appends to an entry list: the list's own append for the usual list subclass.
void append_entry(nb::handle paths, nb::handle entry);

// ---- entries -----------------------------------------------------------------------------------------

// One entry read as its path and value; the full path is the path's elements followed by the value.
struct Entry {
    // fast: the path as a tuple, for direct element access (a copy when the path is not a tuple: code run
    // by a comparison could change a list under the walk)
    nb::object item, path, value, fast;
    Py_ssize_t n = 0;  // number of path elements

    explicit Entry(nb::handle entry);
    PyObject* at(Py_ssize_t i) const { return PyTuple_GET_ITEM(fast.ptr(), i); }
    // Element i of the full path.
    PyObject* full(Py_ssize_t i) const { return i < n ? at(i) : value.ptr(); }
    Py_ssize_t full_size() const { return n + 1; }
    // The first position of the path holding an element equal to `x` (index search), or -1.
    Py_ssize_t index_of(PyObject* x) const {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (same(at(i), x)) return i;
        return -1;
    }
    nb::object full_path() const;
    PyObject* leaf() const { return value.ptr(); }
    // The sub-structure of the rebuilt dictionary that path[:length + 1] leads to.
    nb::object sub(class Query& q, Py_ssize_t length) const;
};

// The text form of a value compiled as a pattern (once, at its first use) and tried as a full match.
class Pattern {
public:
    Pattern(nb::handle globals, nb::handle source) : globals_(globals), source_(source) {}
    // The text form of `element` tried.
    bool matches(PyObject* element);
    // A text tried as it is.
    bool matches_text(PyObject* text);
    void compile();
    bool compiled() const { return fullmatch_.is_valid(); }
    // Whether the compiled pattern is the regular-expression module's own, made from the text without flags:
    // what it matches then follows from the text alone, and trying it again on a text gives the same answer.
    bool genuine();
    // The text the pattern was compiled from (once compiled).
    nb::handle text() const { return text_; }

private:
    nb::handle globals_, source_;
    nb::object text_, compiled_, fullmatch_;
};

// What one call over a Sift needs: the module globals read at call time, the list-position marker
// class, and the rebuilt dictionary (built once, at its first use).
class Query {
public:
    Query(nb::handle globals, nb::handle self)
        : globals_(globals), self_(self), marker_(global(globals, PYGLUE_ID("IndexMarker"))) {}

    nb::handle globals() const { return globals_; }
    nb::handle self() const { return self_; }
    bool is_marker(PyObject* obj) const;
    // Whether the markers are the framework's own class (the native filters rely on its equality).
    bool own_markers() const { return marker_.ptr() == state.marker_type; }
    nb::object paths() const { return getattr(self_, PYGLUE_ID("paths")); }
    // The entries of the Sift as a tuple that holds them while the call runs, whatever code the call runs
    // does to the list.
    nb::object entries() {
        note_whole();
        return snapshot(paths(), "Sift.paths must be a sequence");
    }
    const nb::object& rebuilt();
    // The sub-structure of the rebuilt dictionary that path[:exclude_length + 1] leads to, a list position
    // taking the element at its place among the elements the Sift's entries put into that list.
    nb::object subdict(const Entry& entry, nb::handle exclude_length);
    // A new, empty Sift for a filter's result (always the module's Sift, whatever class self is).
    nb::object new_result() const { return global(globals_, PYGLUE_ID("Sift"))(); }

    // Results of the list rule per list prefix: the list held there and the compared value are the
    // same for every entry below it during one call.
    std::unordered_map<PyObject*, nb::object> list_tests;  // value -> {prefix: bool}

private:
    // The element of the rebuilt list `list` that the list-position marker `marker` stands for.
    nb::object element_at(nb::handle list, PyObject* marker);
    void place_markers();
    void note_whole();

    struct ListPosition {
        PyObject* list;  // a list of the rebuilt dictionary (which keeps it alive)
        Py_ssize_t index;
        bool operator==(const ListPosition& o) const { return list == o.list && index == o.index; }
    };
    struct ListPositionHash {
        size_t operator()(const ListPosition& p) const {
            return std::hash<const void*>()(p.list) ^ (size_t(p.index) * 0x9e3779b97f4a7c15u);
        }
    };

    nb::handle globals_, self_;
    nb::object marker_, rebuilt_;
    bool noted_ = false, whole_ = false;  // whole_: every list position stands at its own place (note_whole)
    bool placed_ = false;
    std::unordered_map<ListPosition, Py_ssize_t, ListPositionHash> places_;  // marker -> its place in its list
};

// The test of one entry (`_contains`): whether it passes for `value` under the sense, by the list rule, the
// pattern rule (`pattern` made from `value`) or equality.
bool test_entry(Query& q, nb::handle value, const Entry& entry, bool sense, bool regex, Pattern* pattern);
// Widening by `level` (widen.cpp): for each match in turn, every candidate that holds (sense true) or lacks
// (sense false) the match's level key, each entry once; the candidates are `entries` (the Sift's, as a tuple)
// for the sense true, the matches for false.
nb::object widen(Query& q, nb::handle level, const std::vector<nb::object>& matches, nb::handle entries, bool sense,
                 bool regex);

// The memory of trees and of the filters that read them (memory.cpp): large blocks are kept once freed and
// given again, so that one large Sift after another does not fault its memory in afresh; tracemalloc counts
// them while they are in use.  take_memory throws std::bad_alloc where no memory is left.
void* take_memory(size_t bytes);
void give_memory(void* p, size_t bytes) noexcept;

template <class T>
struct PyMemAllocator {
    using value_type = T;
    PyMemAllocator() = default;
    template <class U>
    PyMemAllocator(const PyMemAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(take_memory(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { give_memory(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PyMemAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const PyMemAllocator<U>&) const { return false; }
};
template <class T>
using PyMemVector = std::vector<T, PyMemAllocator<T>>;

// Elements that a widening finds its candidates by (texts, numbers, None, list-position markers of the
// framework's class; for patterns, texts), each given a slot at its first sight, numbered from 0.  Elements are
// told apart as a dict tells its keys apart (by hash, then identity or equality).  For texts, the slots whose
// texts a pattern matches in full.
class Slots {
public:
    // The slot of `element`, made at its first sight.
    size_t of(nb::object element);
    // The slot of `element`, or -1 where it has none.  Elements are often looked up in the order they were given
    // their slots (the level keys of the matches, then the candidates holding them): the slot after the one
    // found last is tried first, by identity, which reads neither the element nor the table.
    Py_ssize_t find(PyObject* element) const;
    size_t size() const { return elements_.size(); }
    // Adds to `out` each slot whose text `pattern` matches in full, where the pattern is the regular-expression
    // module's own, made from its text alone (it is compiled first): a pattern made only of literals, escaped
    // characters, wildcards and groups looks its texts up by its width and literals, any other is tried on each
    // text once.
    void matching(Pattern& pattern, std::vector<size_t>& out);
    // The same for the pattern `text` of the regular-expression module's own (its compile in place) when it is
    // written out character by character (literals, escaped characters, wildcards and groups), which need not
    // be compiled (`uncompiled`) where its groups balance; false, adding nothing, for any other pattern.
    bool written_out(PyObject* text, std::vector<size_t>& out, bool uncompiled);

private:
    // Texts of one width by what they hold outside the wildcard places (blanked to 0).
    using Blanked = std::unordered_map<std::u32string, std::vector<size_t>>;
    const Blanked& of_shape(size_t width, const std::vector<size_t>& wild);

    // The bucket of `element` (of hash `hash`): the one holding its slot + 1, or the empty one (0) it would take.
    size_t bucket(PyObject* element, Py_hash_t hash) const;
    size_t empty_bucket(Py_hash_t hash) const;

    PyMemVector<uint32_t> buckets_;                             // open addressing: a slot + 1, or 0
    PyMemVector<nb::object> elements_;                          // per slot, its element
    PyMemVector<Py_hash_t> hashes_;                             // per slot, its element's hash
    mutable size_t next_ = 0;                                   // the slot after the one found last
    std::unordered_map<size_t, std::vector<size_t>> by_width_;  // slots of the texts of each width
    std::unordered_map<std::string, Blanked> shapes_;           // by width and wildcard places
};

// What stands under the key at path position `k` in the entry rebuilt on its own (the lookup of
// `_find_item_value`, given where the key stands).  New reference, or null with an error set.
PyObject* value_under(Query& q, const Entry& entry, Py_ssize_t k, bool list_element);
// The leaf reduced as a rebuilt structure is: a dictionary gives its first key (an empty one itself), a
// list its first element (see value_under), anything else itself.  New reference, or null with an error set.
PyObject* reduced_leaf(PyObject* leaf, bool list_element);
// int(value), or Exception "{} must be of type int" when the conversion fails as a value error (logged
// first when a logger is given).
nb::object integer(nb::handle value, nb::handle logger);
enum class Op { gt, lt, ge, le, eq, ne, unknown };
Op operator_of(nb::handle op);
nb::object evaluate(Op op, nb::handle left, nb::handle right, nb::handle op_text);
// Whether value_operator keeps an entry whose key holds `found`, compared as an integer with `wanted`; an empty
// dictionary holds no value and is passed over.  `logger`: the module's logger, read at the first comparison.
bool compares(Query& q, nb::handle found, Op op, nb::handle wanted, nb::handle op_text, nb::object& logger);
// A position key "[n]" (n decimal digits) gives n; any other key gives -1.
Py_ssize_t position_key(nb::handle key);
// The element or slice of `values` that the index text selects.
nb::object select(nb::handle values, nb::handle index);
// Appends the candidate to `values`, or its elements when it is a list or a tuple.
void add_values(nb::list& values, nb::handle candidate);

// The key-value test of one entry, with what one call of contains_key_value fixes.
struct KeyValueTest {
    Query& q;
    nb::handle key, value;
    bool key_regex, value_regex, sense;
    Pattern key_pattern, value_pattern;
    bool list_value;  // the list rule applies too
    KeyValueTest(Query& q, nb::handle key, nb::handle value, bool key_regex, bool value_regex, bool sense);
    // Whether the filter keeps the entry.
    bool keeps(const Entry& entry);
};

// One entry's share of get_values, given the candidate that stands under the key there.  A candidate
// that is a path element, at `place` (the element after the key, or the one a position key names), is
// listed and the entries below path[:place + 1] are passed over from now on: it is taken where it was
// found, never where an equal element stands earlier in the path (a key text that recurs, a hop number
// equal to a probe number).  Any other candidate (`place` -1) that is the leaf is listed as it is; else
// what stands under the key, which stands at `key_at`, in the rebuilt dictionary is listed, a list or
// tuple by its elements, and the entries below the key are passed over.  A key followed by a list
// position holds a list, whatever the entry's leaf: its candidate is invalid, and the list is listed
// (the empty list that the one-entry lookup gives there is no value of the data, though it equals a leaf
// that is an empty list, such as a record's first field).  Returns the length of the path prefix passed
// over, or -1 for a leaf.  `View` reads one entry: leaf(), sub(q, length).
template <class View>
Py_ssize_t take_values(Query& q, const View& entry, nb::object candidate, Py_ssize_t place, Py_ssize_t key_at,
                       nb::list& values) {
    if (place < 0) {
        if (candidate.is_valid() && equals(candidate.ptr(), entry.leaf())) {
            values.append(candidate);
            return -1;
        }
        candidate = entry.sub(q, key_at);
        place = key_at;
    }
    add_values(values, candidate);
    return place + 1;
}

// ---- the flattened tree (tree.cpp) -----------------------------------------------------------------


// A sequence of plain records that grows by blocks: nothing is copied as it grows.  The blocks double
// from `first` records up to `last` records and keep that size from then on, so a small sequence
// takes little memory and a large one holds less than one block of `last` records more than it needs.
template <class T>
class Blocks {
public:
    static constexpr unsigned first_shift = 6, last_shift = 12;
    static constexpr size_t first = size_t(1) << first_shift, last = size_t(1) << last_shift;
    static constexpr size_t doubling = last - first;  // records in the blocks below `last` records
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        for (size_t k = 0; k < blocks_.size(); ++k) give_memory(blocks_[k], records_in(k) * sizeof(T));
    }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return *locate(i); }
    const T& operator[](size_t i) const { return *locate(i); }
    void push_back(const T& record) {
        if (size_ == capacity_) {
            size_t records = records_in(blocks_.size());
            blocks_.push_back(static_cast<T*>(take_memory(records * sizeof(T))));
            capacity_ += records;
        }
        (*this)[size_++] = record;
    }
    void swap(Blocks& other) {
        blocks_.swap(other.blocks_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    static size_t records_in(size_t block) { return block < last_shift - first_shift ? first << block : last; }

    T* locate(size_t i) const {
        if (i >= doubling) {
            size_t j = i - doubling;
            return blocks_[last_shift - first_shift + (j >> last_shift)] + (j & (last - 1));
        }
        size_t shifted = i + first;  // block k holds the records whose shifted position has bit k + first_shift highest
        unsigned high = 0;
        while (shifted >> (high + 1)) ++high;
        return blocks_[high - first_shift] + (shifted - (size_t(1) << high));
    }

    PyMemVector<T*> blocks_;
    size_t size_ = 0, capacity_ = 0;
};

// The flattened form of a plain nested structure, held compactly: one record per dictionary or
// non-empty list below the top (a node) and one per leaf, each naming its parent node, in the order
// the entries have.  A key is null where the element is a list position; `index` is then the position.
struct Node {
    PyObject* key;  // owned
    uint32_t parent;
    uint32_t index;
};
struct Leaf {
    PyObject* key;    // owned
    PyObject* value;  // owned
    uint32_t parent;
    uint32_t index : 30;
    uint32_t kind : 2;  // the value's Kind, known without reading the value again
};
constexpr uint32_t max_list_index = (1u << 30) - 1;

// How an element takes part in comparisons with texts, numbers and None.
enum Kind : char {
    k_text,   // a text, or a list position (a null element)
    k_plain,  // a number or None
    k_inert,  // a built-in container: equal to no text, number or None, and its comparison runs no Python code
    k_other,  // anything else
};

inline Kind kind_of(PyObject* element) {
    if (!element || PyUnicode_CheckExact(element)) return k_text;
    if (is_simple(element)) return k_plain;
    if (PyList_CheckExact(element) || PyDict_CheckExact(element) || PyTuple_CheckExact(element) ||
        PyAnySet_CheckExact(element))
        return k_inert;
    return k_other;
}

struct Tree {
    PyObject_HEAD
    Blocks<Node> nodes;            // nodes[0] is the top dictionary
    Blocks<Leaf> leaves;           // in entry order
    PyMemVector<PyObject*> made;   // per leaf, its entry once made (owned), else null; empty until then
    PyMemVector<PyObject*> marks;  // per node, its list-position marker once made (owned); empty until then
    // plain_keys: every key is a text, a number or None; plain_leaves: every leaf is one of those or a built-in
    // container; empty_containers: every such container is empty.  With the first two, comparing a key with any
    // element runs no code of the user's, and with all three, neither does the text form of any element.
    bool plain_keys, plain_leaves, empty_containers;
};

// The leaves of a tree that one entry list holds: all of them, or those listed in `ids`, each a leaf of
// the tree, in tree order but where a widening kept them in another (and in filters of its result).
struct Selection {
    Tree* tree = nullptr;
    nb::object owner;               // the list's record of its leaves: keeps the tree and the ids alive
    const uint32_t* ids = nullptr;  // leaf numbers, or null for every leaf in order
    size_t count = 0;
    bool ordered = true;  // the leaves ascend, so that the leaves below a node come one after another
    uint32_t at(size_t i) const { return ids ? ids[i] : uint32_t(i); }
};

// Sift(var)'s entry list when `var` (a non-empty dict) is a plain structure of dicts and lists, made
// natively and filled at its first use as a list; an invalid handle when `var` holds a dict or list of
// a derived class, or a list-position marker as a key or a leaf (the entry-by-entry filters take those
// for list positions wherever they stand).  RecursionError when it is nested deeper than the
// interpreter's recursion limit.
nb::object lazy_entry_list(nb::handle var);
// An entry list that holds the given leaves of a tree (each one of its leaves), filled at its first use.
nb::object lazy_entry_list(Tree* tree, PyMemVector<uint32_t>&& ids);
// Whether `paths` is an entry list not yet filled that holds nothing else (entries put into it past its
// methods count as a use: the list is then read as a list); then `out` describes its leaves.
bool unfilled(nb::handle paths, Selection* out);
// Fill an entry list made by lazy_entry_list (nothing for any other object).
void fill(nb::handle paths);
// The entry of a leaf and the marker of a list-position node: made once, then kept.  Borrowed.
PyObject* entry_of(Tree* tree, uint32_t leaf);
PyObject* marker_of(Tree* tree, uint32_t node);
// IndexMarker(index).  New reference.
PyObject* new_marker(uint32_t index);
// At import: notes IndexMarker's __init__ and __repr__ in `state` where they write the markers of two positions
// as "IndexMarker(0)" and "IndexMarker(12)".
void note_marker_texts();
void define_lazy_entry_list(pyglue::Module& mod);

// ---- filters over an unfilled entry list (native.cpp) ----------------------------------------------
// Each gives the same result as the entry-by-entry filter, or an invalid handle when the arguments
// need the entry-by-entry one.

nb::object native_contains(Query& q, const Selection& sel, nb::handle value, bool regex, bool sense);
nb::object native_contains_key_value(Query& q, const Selection& sel, nb::handle key, nb::handle value, bool key_regex,
                                     bool value_regex, bool sense);
nb::object native_value_operator(Query& q, const Selection& sel, nb::handle key, Op op, nb::handle wanted,
                                 nb::handle op_text);
nb::object native_get_values(Query& q, const Selection& sel, nb::handle key);
// contains or not_contains widened by `level` (a true value).
nb::object native_widen(Query& q, const Selection& sel, nb::handle value, bool regex, bool sense,
                        nb::handle level);

void define_sift(pyglue::Module& mod);

// ---- query text (text.cpp) ---------------------------------------------------------------------------

nb::object sift_splitted_query_list(Args a);
nb::object sift_query_validator(Args a);
nb::object sift_str_to_sift_query(Args a);

}  // namespace siftmod

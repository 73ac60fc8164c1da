// quarl.utils.sift: the filters and value retrieval over an entry list that nothing has read yet,
// answered from the flattened tree (tree.cpp) without making an entry per leaf.
//
// Leaves come in entry order and their paths share prefixes, so what a test finds along a path is kept
// per path position and reused by every following leaf that shares the path up to there: a key or
// value test rejects a whole branch once.  The tests compare the same elements with the same
// comparisons as the entry-by-entry filters; list positions (null elements here) are passed over where
// the compared value is a text, a number or None, which no marker of the framework's class equals.  A
// leaf whose elements would make the entry-by-entry result depend on more than that is tested as its
// entry.  Results hold the kept leaves as an unfilled entry list of the same tree.
#include "sift.hpp"

#include <algorithm>
#include <climits>
#include <iterator>

namespace siftmod {

namespace {

// Iterates the leaves of a selection, keeping the current leaf's path: its elements (keys, null where
// the element is a list position) and the first position that differs from the previous leaf's path.
class Walk {
public:
    explicit Walk(const Selection& sel) : sel_(sel), tree_(sel.tree) {}
    bool next();
    uint32_t leaf() const { return leaf_; }
    Py_ssize_t size() const { return Py_ssize_t(elements_.size()); }
    Py_ssize_t changed() const { return changed_; }
    PyObject* at(Py_ssize_t i) const { return elements_[size_t(i)]; }
    // The node at path position i (one before the last).
    uint32_t node(Py_ssize_t i) const { return chain_[size_t(i)]; }
    PyObject* value() const { return tree_->leaves[leaf_].value; }
    Kind value_kind() const { return Kind(tree_->leaves[leaf_].kind); }
    Tree* tree() const { return tree_; }

private:
    const Selection& sel_;
    Tree* tree_;
    size_t pos_ = 0;
    uint32_t leaf_ = 0, parent_ = UINT32_MAX;
    Py_ssize_t changed_ = 0;
    std::vector<uint32_t> chain_, up_;
    std::vector<PyObject*> elements_;  // borrowed from the tree
};

bool Walk::next() {
    if (pos_ == sel_.count) return false;
    leaf_ = sel_.at(pos_++);
    const Leaf& leaf = tree_->leaves[leaf_];
    if (leaf.parent == parent_) {
        changed_ = size() - 1;
    } else {
        up_.clear();
        for (uint32_t x = leaf.parent; x != 0; x = tree_->nodes[x].parent) up_.push_back(x);
        size_t depth = up_.size(), kept = 0;
        while (kept < depth && kept < chain_.size() && chain_[kept] == up_[depth - 1 - kept]) ++kept;
        chain_.resize(depth);
        elements_.resize(depth + 1);
        for (size_t i = kept; i < depth; ++i) {
            chain_[i] = up_[depth - 1 - i];
            elements_[i] = tree_->nodes[chain_[i]].key;
        }
        changed_ = Py_ssize_t(kept);
        parent_ = leaf.parent;
    }
    elements_.back() = leaf.key;
    return true;
}

// The entry of the current leaf, for the tests that need it whole.
Entry whole(const Walk& walk) { return Entry(entry_of(walk.tree(), walk.leaf())); }

// first[i]: the first path position up to i whose element is `key` by the index search, or -1.
// Positions from `from` on are brought up to date.
void update_first(const Walk& walk, PyObject* key, std::vector<Py_ssize_t>& first, Py_ssize_t from) {
    Py_ssize_t n = walk.size();
    first.resize(size_t(n));
    for (Py_ssize_t i = from; i < n; ++i) {
        Py_ssize_t before = i > 0 ? first[size_t(i - 1)] : -1;
        PyObject* element = walk.at(i);
        first[size_t(i)] = before >= 0 ? before : element && same(element, key) ? i : -1;
    }
}

// What stands under the key at path position k, for the integer comparison (a list gives the element
// the entry holds there).  New reference, or null with an error set.
PyObject* compared_value(Query& q, const Walk& walk, Py_ssize_t k) {
    Py_ssize_t n = walk.size();
    if (k + 1 < n && walk.at(k + 1)) return Py_NewRef(walk.at(k + 1));
    if (k + 1 == n) return reduced_leaf(walk.value(), true);
    if (k + 2 == n) return Py_NewRef(walk.value());  // a list of leaves: the entry's own leaf
    return value_under(q, whole(walk), k, true);
}

nb::object result_of(Query& q, Tree* tree, PyMemVector<uint32_t>& kept) {
    nb::object result = q.new_result();
    setattr(result, PYGLUE_ID("paths"), lazy_entry_list(tree, std::move(kept)));
    return result;
}

// An entry read from the walk, for get_values.
struct WalkView {
    const Walk& walk;
    PyObject* leaf() const { return walk.value(); }
    nb::object sub(Query& q, Py_ssize_t length) const { return whole(walk).sub(q, length); }
};

// The path prefixes get_values passes over.  A prefix is passed over while the walk is below it: in an
// ordered selection the leaves below a node come one after another, so once the walk leaves it, it never
// comes back.
class Passed {
public:
    // Whether the walk's current leaf lies below a passed prefix.
    bool covers(const Walk& walk) {
        Py_ssize_t nodes = walk.size() - 1;
        below_.resize(size_t(std::max<Py_ssize_t>(nodes, 0)));
        for (Py_ssize_t i = walk.changed(); i < nodes; ++i) below_[size_t(i)] = i > 0 && below_[size_t(i - 1)];
        return nodes > 0 && below_[size_t(nodes - 1)];
    }
    // Pass over the entries whose path starts with the current leaf's first `length` elements (at least one).
    void add(const Walk& walk, Py_ssize_t length) {
        if (length >= walk.size()) return;  // the whole path: no later leaf has it
        for (size_t i = size_t(length - 1); i < below_.size(); ++i) below_[i] = 1;
    }

private:
    std::vector<char> below_;  // per path position below the leaf: a prefix up to there is passed over
};

}  // namespace

namespace {

// Whether the native containment filter answers for `value`.
bool contains_applies(Query& q, nb::handle value, bool regex) {
    return q.own_markers() && !is_list_or_tuple(value.ptr()) && (regex || is_simple(value.ptr()));
}

// Calls `kept` with the walk at each leaf of `sel` that passes the containment filter, in order.
template <class Kept>
void contains_leaves(Query& q, const Selection& sel, nb::handle value, bool regex, bool sense, Kept kept) {
    Pattern pattern(q.globals(), value);
    auto holds = [&](PyObject* element) { return regex ? pattern.matches(element) : same(element, value.ptr()); };
    // A leaf that a text, number or None cannot equal by its kind is not read.
    bool text = PyUnicode_CheckExact(value.ptr());
    auto leaf_holds = [&](const Walk& w) {
        Kind kind = w.value_kind();
        if (!regex && (kind == k_inert || (kind == k_plain && text) || (kind == k_text && !text))) return false;
        return holds(w.value());
    };
    std::vector<char> found;  // per path position: an element up to there holds the value
    Walk walk(sel);
    while (walk.next()) {
        Py_ssize_t n = walk.size();
        found.resize(size_t(n));
        for (Py_ssize_t i = walk.changed(); i < n; ++i)
            found[size_t(i)] = (i > 0 && found[size_t(i - 1)]) || (walk.at(i) && holds(walk.at(i)));
        if ((found[size_t(n - 1)] || leaf_holds(walk)) == sense) kept(walk);
    }
}

}  // namespace

nb::object native_contains(Query& q, const Selection& sel, nb::handle value, bool regex, bool sense) {
    if (!contains_applies(q, value, regex)) return nb::object();
    PyMemVector<uint32_t> kept;
    contains_leaves(q, sel, value, regex, sense, [&](const Walk& walk) { kept.push_back(walk.leaf()); });
    return result_of(q, sel.tree, kept);
}

nb::object native_contains_key_value(Query& q, const Selection& sel, nb::handle key, nb::handle value, bool key_regex,
                                     bool value_regex, bool sense) {
    if (!q.own_markers() || !is_simple(key.ptr()) || !is_simple(value.ptr())) return nb::object();
    KeyValueTest test(q, key, value, key_regex, value_regex, sense);
    auto key_at = [&](PyObject* e) { return key_regex && e ? test.key_pattern.matches(e) : e && equals(key.ptr(), e); };
    auto value_at = [&](PyObject* e) {
        return value_regex && e ? test.value_pattern.matches(e) : e && equals(value.ptr(), e);
    };
    // An element matched by pattern also marks the other positions holding an equal element; that is
    // the element's own match where every element but one is a text (or a list position).  By equality
    // it is where no element runs Python code in its comparison.
    bool pattern = key_regex || value_regex;
    auto local = [&](char top, int plain) { return pattern ? top <= k_plain && plain <= 1 : top <= k_inert; };
    struct Along {
        char key, has, match, top;  // key here; key up to here; value right after a key up to here; highest kind
        int plain;                  // elements that are numbers or None, up to here
    };
    std::vector<Along> along;
    PyMemVector<uint32_t> kept;
    Walk walk(sel);
    while (walk.next()) {
        Py_ssize_t n = walk.size();
        along.resize(size_t(n));
        for (Py_ssize_t i = walk.changed(); i < n; ++i) {
            PyObject* e = walk.at(i);
            Along before = i > 0 ? along[size_t(i - 1)] : Along{0, 0, 0, k_text, 0};
            Kind kind = kind_of(e);
            Along& here = along[size_t(i)];
            here.key = key_at(e);
            here.has = before.has || here.key;
            here.match = before.match || (before.key && value_at(e));
            here.top = std::max<char>(before.top, kind);
            here.plain = before.plain + (kind == k_plain);
        }
        const Along& last = along[size_t(n - 1)];
        PyObject* leaf = walk.value();
        Kind kind = walk.value_kind();
        bool keeps;
        if (local(std::max<char>(last.top, kind), last.plain + (kind == k_plain))) {
            // A value right after a key means the key is held, so whether the leaf is the key only
            // decides when a bad value pattern fails: where the first entry holds the key.
            bool match = last.match || (last.key && value_at(leaf));
            if (value_regex && !test.value_pattern.compiled() && (last.has || key_at(leaf))) test.value_pattern.compile();
            keeps = match == sense;
        } else {
            keeps = test.keeps(whole(walk));
        }
        if (keeps) kept.push_back(walk.leaf());
    }
    return result_of(q, sel.tree, kept);
}

nb::object native_value_operator(Query& q, const Selection& sel, nb::handle key, Op op, nb::handle wanted,
                                 nb::handle op_text) {
    if (!q.own_markers() || !is_simple(key.ptr())) return nb::object();
    std::vector<Py_ssize_t> first;
    PyMemVector<uint32_t> kept;
    nb::object logger;
    Walk walk(sel);
    while (walk.next()) {
        update_first(walk, key.ptr(), first, walk.changed());
        Py_ssize_t k = first.back();
        if (k < 0) continue;
        nb::object found = steal_checked(compared_value(q, walk, k));
        if (compares(q, found, op, wanted, op_text, logger)) kept.push_back(walk.leaf());
    }
    return result_of(q, sel.tree, kept);
}

nb::object native_get_values(Query& q, const Selection& sel, nb::handle key) {
    if (!q.own_markers() || !is_simple(key.ptr()) || !sel.ordered) return nb::object();
    nb::list values;
    Passed passed;
    std::vector<Py_ssize_t> first;
    Py_ssize_t first_valid = 0;  // positions of `first` that still hold for the current path
    bool key_read = false;
    Py_ssize_t position = -1;
    Walk walk(sel);
    while (walk.next()) {
        first_valid = std::min(first_valid, walk.changed());
        if (passed.covers(walk)) continue;
        if (!key_read) {
            position = position_key(key);
            key_read = true;
        }
        Py_ssize_t n = walk.size(), length;
        if (position >= 0) {
            if (n <= position) continue;
            nb::object element;
            if (walk.at(position)) {
                element = nb::borrow(walk.at(position));
            } else {  // a list position, listed as its marker
                Entry entry = whole(walk);
                element = nb::borrow(entry.at(position));
            }
            length = take_values(q, WalkView{walk}, element, position, position, values);
        } else {
            update_first(walk, key.ptr(), first, first_valid);
            first_valid = n;
            Py_ssize_t k = first.back();
            if (k < 0) continue;
            bool element = k + 1 < n && walk.at(k + 1);
            nb::object candidate = element      ? nb::borrow(walk.at(k + 1))
                                   : k + 1 < n ? nb::object()  // the key holds a list
                                               : steal_checked(reduced_leaf(walk.value(), false));
            length = take_values(q, WalkView{walk}, candidate, element ? k + 1 : -1, k, values);
        }
        if (length >= 0) passed.add(walk, length);
    }
    return values;
}

// ---- widening by level ---------------------------------------------------------------------------------------
//
// Where the tree's keys are texts, numbers or None and its leaves those or built-in containers, comparing a level
// key (a key or a list position) with an element runs no code of the user's and raises nothing, and equal
// elements hash alike, so the candidates holding a key are found by looking the key up.  A run of consecutive
// candidates below one node, or one candidate, is a place; the walk lists each place under each element it holds
// (the node's key, the leaf's key and value), by its first candidate, a node's place before those inside it, so
// that a place that starts inside the one before it lies inside it.  Distinct leaves have unequal entries (their
// paths part at two keys of one dict or two positions of one list), so each is kept once by its position among
// the candidates.

namespace {

constexpr uint32_t none = UINT32_MAX;

// The regular-expression module imported with the module, with its own compile, in place at call time: its
// patterns answer from their text alone, each text the same whenever it is tried.
bool own_re(Query& q) {
    PyObject* re = PyDict_GetItemWithError(q.globals().ptr(), PYGLUE_ID("re"));
    if (!re && PyErr_Occurred()) pyglue::throw_pending();
    return re && re == state.re_module &&
           pyglue::optional_attr(nb::handle(re), nb::handle(PYGLUE_ID("compile"))).ptr() == state.re_compile;
}

// The path position of a match's level key: the last of the path's first `level` elements, or its last element
// where that selection is empty.
Py_ssize_t level_position(Py_ssize_t n, long long level) {
    long long selected = level > 0 ? std::min<long long>(level, n) : std::max<long long>(n + level, 0);
    return Py_ssize_t(selected ? selected : n) - 1;
}

// Whether a list-position marker's text is still as its class wrote it at import: "IndexMarker(12)" for the
// position 12, by the class's own __init__ and __repr__ and no __str__ of its own.
bool marker_texts_written() {
    auto* type = reinterpret_cast<PyTypeObject*>(state.marker_type);
    return state.marker_repr && type->tp_str == PyBaseObject_Type.tp_str &&
           _PyType_Lookup(type, PYGLUE_ID("__repr__")) == state.marker_repr &&
           _PyType_Lookup(type, PYGLUE_ID("__init__")) == state.marker_init;
}

// A match's level key: a key of the tree, or the list position `index` of a node or of the leaf.
struct LevelKey {
    PyObject* key;  // borrowed from the tree; null for a list position
    uint32_t index, node;
    bool leaf;
    // The same key (list positions of one index are equal markers, wherever they stand).
    bool operator==(const LevelKey& o) const { return key == o.key && index == o.index; }
};

LevelKey level_key_of(const Walk& match, long long level) {
    Py_ssize_t position = level_position(match.size(), level);
    bool leaf = position + 1 == match.size();
    Tree* tree = match.tree();
    uint32_t node = leaf ? 0 : match.node(position);
    uint32_t index = leaf ? tree->leaves[match.leaf()].index : tree->nodes[node].index;
    return {match.at(position), index, node, leaf};
}

class TreeWidening {
public:
    // `candidates`: every leaf of the Sift (sense true) or the matches (false).
    TreeWidening(Query& q, const Selection& candidates, bool sense, bool regex)
        : q_(q), candidates_(candidates), sense_(sense), regex_(regex), kept_(candidates.count) {
        if (sense) return;
        holds_.resize(candidates.count);
        for (uint32_t c = 0; c < candidates.count; ++c) active_.push_back(c);
    }

    // The level keys of the matches, in match order, each searched for once; by pattern, a list position whose text
    // is written here is searched for again where it is met again.
    void search(const PyMemVector<LevelKey>& keys) {
        if (!regex_) {
            // By equality a place is listed only under an element that some key equals: the keys come first.
            PyMemVector<uint32_t> order;  // the chain of each key met first, in order
            for (const LevelKey& key : keys) add_key(key, order);
            build();
            PyMemVector<uint32_t> places;
            for (uint32_t chain : order) {
                places.clear();
                add_places(chain, places);
                take(places);
            }
            return;
        }
        build();
        Tree* tree = candidates_.tree;
        bool written = marker_texts_written();
        for (const LevelKey& key : keys) {
            // A list position is read as a pattern by its marker's text, written here where it is known: a table of
            // records has one per record, and making each marker and asking its text ran Python code for each.  A
            // position met again is searched for again, which finds what it found and keeps nothing more.
            if (!key.key && written) {
                nb::object text = steal_checked(PyUnicode_FromFormat("IndexMarker(%u)", unsigned(key.index)));
                search_text(text, text);
                continue;
            }
            nb::object source = key.key   ? nb::borrow(key.key)
                                : key.leaf ? steal_checked(new_marker(key.index))
                                           : nb::borrow(marker_of(tree, key.node));
            search_pattern(source);
        }
    }

    // The kept candidates, in the order they were kept, as a Sift whose entry list is not filled.
    nb::object result() { return result_of(q_, candidates_.tree, out_); }

private:
    struct Place {
        uint32_t first, end;  // the candidates below it
        uint32_t next;        // the next place under the same element
    };
    struct Chain {
        uint32_t head = none, tail = none;
    };
    struct Seen {
        PyObject* element = nullptr;  // an element of the tree, which holds it while the widening runs
        uint32_t chain = none;
    };

    void add_key(const LevelKey& key, PyMemVector<uint32_t>& order) {
        if (key.key) sought_[kind_of(key.key)] = true;
        uint32_t& chain = key.key ? chain_of_slot(slots_.of(nb::borrow(key.key))) : chain_of_position(key.index);
        if (chain != none) return;
        chain = uint32_t(chains_.size());
        chains_.emplace_back();
        order.push_back(chain);
    }

    uint32_t& chain_of_slot(size_t slot) {
        if (slot >= slot_chains_.size()) slot_chains_.resize(slot + 1, none);
        return slot_chains_[slot];
    }
    uint32_t& chain_of_position(uint32_t index) {
        if (index >= position_chains_.size()) position_chains_.resize(size_t(index) + 1, none);
        return position_chains_[index];
    }

    // The chain of places of an element (null: the list position `index`) of the kind `kind`: for patterns the
    // element's text, made at its first sight, none for a list position; by equality only an element some level
    // key equals, which is looked up only where a key is of its kind (texts never equal numbers or None).
    uint32_t chain_of(PyObject* element, uint32_t index, Kind kind) {
        if (!element) return regex_ || index >= position_chains_.size() ? none : position_chains_[index];
        if (!regex_ && !sought_[kind]) return none;
        // Many places hold the same object (a record's field names, a state): its chain is remembered.
        Seen& seen = recent_[(reinterpret_cast<uintptr_t>(element) >> 4) % std::size(recent_)];
        if (seen.element == element) return seen.chain;
        uint32_t chain = none;
        if (regex_) {
            uint32_t& made = chain_of_slot(slots_.of(str_of(element)));
            if (made == none) {
                made = uint32_t(chains_.size());
                chains_.emplace_back();
            }
            chain = made;
        } else {
            Py_ssize_t slot = slots_.find(element);
            if (slot >= 0 && size_t(slot) < slot_chains_.size()) chain = slot_chains_[size_t(slot)];
        }
        seen = {element, chain};
        return chain;
    }

    // The level key `source` read as a pattern, unless its text came before: the places of the texts it matches in
    // full.  A pattern written out character by character whose groups balance finds its texts by their shape,
    // without being compiled.
    void search_pattern(nb::handle source) {
        nb::object text = str_of(source.ptr());
        int seen = PySet_Contains(seen_.ptr(), text.ptr());
        if (seen < 0 || (!seen && PySet_Add(seen_.ptr(), text.ptr()) < 0)) pyglue::throw_pending();
        if (!seen) search_text(text, source);
    }

    // The places of the texts that the pattern `text` (the text of `source`) matches in full.
    void search_text(const nb::object& text, nb::handle source) {
        std::vector<size_t> slots;
        if (!slots_.written_out(text.ptr(), slots, true)) {
            Pattern pattern(q_.globals(), source);
            slots_.matching(pattern, slots);
        }
        PyMemVector<uint32_t> places;
        for (size_t slot : slots)
            if (slot < slot_chains_.size()) add_places(slot_chains_[slot], places);
        std::sort(places.begin(), places.end(), [&](uint32_t a, uint32_t b) {
            const Place &x = places_[a], &y = places_[b];
            return x.first != y.first ? x.first < y.first : x.end > y.end;
        });
        take(places);
    }

    void add_places(uint32_t chain, PyMemVector<uint32_t>& places) const {
        if (chain == none) return;
        for (uint32_t p = chains_[chain].head; p != none; p = places_[p].next) places.push_back(p);
    }

    uint32_t add_place(uint32_t chain, uint32_t first, uint32_t end) {
        if (chain == none) return none;
        uint32_t place = uint32_t(places_.size());
        places_.push_back({first, end, none});
        Chain& c = chains_[chain];
        (c.tail == none ? c.head : places_[c.tail].next) = place;
        c.tail = place;
        return place;
    }

    // Lists the places of the candidates under the elements they hold.
    void build() {
        Tree* tree = candidates_.tree;
        PyMemVector<uint32_t> open;  // per path position, the place of the node the walk is below (or none)
        auto close = [&](size_t from, uint32_t end) {
            for (size_t d = from; d < open.size(); ++d)
                if (open[d] != none) places_[open[d]].end = end;
            open.resize(std::min(from, open.size()));
        };
        Walk walk(candidates_);
        for (uint32_t c = 0; walk.next(); ++c) {
            Py_ssize_t n = walk.size();
            close(size_t(walk.changed()), c);
            for (Py_ssize_t d = Py_ssize_t(open.size()); d < n - 1; ++d) {
                PyObject* key = walk.at(d);
                open.push_back(add_place(chain_of(key, tree->nodes[walk.node(d)].index, kind_of(key)), c, none));
            }
            const Leaf& leaf = tree->leaves[walk.leaf()];
            uint32_t by_key = chain_of(leaf.key, leaf.index, kind_of(leaf.key));
            add_place(by_key, c, c + 1);
            // A leaf that is a container equals no level key; it is found by its text alone.
            bool listed = regex_ || Kind(leaf.kind) <= k_plain;
            uint32_t by_value = listed ? chain_of(leaf.value, 0, Kind(leaf.kind)) : none;
            if (by_value != by_key) add_place(by_value, c, c + 1);
        }
        close(0, uint32_t(candidates_.count));
    }

    // Calls `visit` with each candidate that `places` hold (in the order of their first candidates, a place
    // before those inside it), once.
    template <class Visit>
    void each_held(const PyMemVector<uint32_t>& places, Visit visit) const {
        uint32_t reach = 0;
        for (uint32_t p : places) {
            const Place& place = places_[p];
            if (place.first < reach) continue;  // inside the place before it
            reach = place.end;
            for (uint32_t c = place.first; c < place.end; ++c) visit(c);
        }
    }

    // Keeps the candidates that the places hold, or, negated, those that no key kept yet that lie in none of them.
    void take(const PyMemVector<uint32_t>& places) {
        if (sense_) {
            each_held(places, [&](uint32_t c) { keep(c); });
            return;
        }
        each_held(places, [&](uint32_t c) { holds_[c] = 1; });
        PyMemVector<uint32_t> still;
        for (uint32_t c : active_) {
            if (holds_[c]) {
                still.push_back(c);
            } else {
                keep(c);
            }
        }
        active_.swap(still);
        each_held(places, [&](uint32_t c) { holds_[c] = 0; });
    }

    void keep(uint32_t c) {
        if (kept_[c]) return;
        kept_[c] = 1;
        out_.push_back(candidates_.at(c));
    }

    Query& q_;
    const Selection& candidates_;
    bool sense_, regex_;
    bool sought_[k_other + 1] = {};          // by equality: whether some key is of each kind
    Slots slots_;                            // keys by equality; for patterns, the texts of the elements
    PyMemVector<uint32_t> slot_chains_;      // per slot, its chain of places, or none
    PyMemVector<uint32_t> position_chains_;  // per list position, its chain, or none (by equality)
    PyMemVector<Chain> chains_;
    PyMemVector<Place> places_;
    nb::object seen_ = steal_checked(PySet_New(nullptr));  // for patterns: the texts of the keys met
    Seen recent_[256];  // by the element's address
    PyMemVector<char> kept_, holds_;  // per candidate: kept; (negated) held by the key searched for
    PyMemVector<uint32_t> out_;        // the leaves kept, in order
    PyMemVector<uint32_t> active_;     // (negated) the candidates no key kept yet, in order
};

// `level` as a number when it is an integer (a truth value included, as slicing takes it); one larger than any
// path stands for any other as large.
bool level_number(nb::handle level, long long* out) {
    if (!PyLong_Check(level.ptr())) return false;
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(level.ptr(), &overflow);
    if (overflow) *out = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return true;
}

}  // namespace

nb::object native_widen(Query& q, const Selection& sel, nb::handle value, bool regex, bool sense,
                        nb::handle level) {
    Tree* tree = sel.tree;
    long long depth = 0;
    if (!contains_applies(q, value, regex) || !tree->plain_keys || !tree->plain_leaves ||
        !level_number(level, &depth))
        return nb::object();
    if (regex && (!tree->empty_containers || !own_re(q))) return nb::object();
    PyMemVector<uint32_t> matches;
    PyMemVector<LevelKey> keys;  // the matches' keys, but for a key that the match before took (fields of a record)
    contains_leaves(q, sel, value, regex, sense, [&](const Walk& walk) {
        matches.push_back(walk.leaf());
        LevelKey key = level_key_of(walk, depth);
        if (keys.empty() || !(keys.back() == key)) keys.push_back(key);
    });
    Selection found{tree, sel.owner, matches.data(), matches.size()};
    TreeWidening widening(q, sense ? sel : found, sense, regex);
    widening.search(keys);
    return widening.result();
}

}  // namespace siftmod

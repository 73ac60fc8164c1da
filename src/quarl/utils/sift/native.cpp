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

// The path prefixes get_values passes over.  A prefix is passed over while the walk is below it: the
// leaves below a node come one after another, so once the walk leaves it, it never comes back.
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

nb::object native_contains(Query& q, const Selection& sel, nb::handle value, bool regex, bool sense) {
    if (!q.own_markers() || is_list_or_tuple(value.ptr()) || (!regex && !is_simple(value.ptr()))) return nb::object();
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
    PyMemVector<uint32_t> kept;
    Walk walk(sel);
    while (walk.next()) {
        Py_ssize_t n = walk.size();
        found.resize(size_t(n));
        for (Py_ssize_t i = walk.changed(); i < n; ++i)
            found[size_t(i)] = (i > 0 && found[size_t(i - 1)]) || (walk.at(i) && holds(walk.at(i)));
        if ((found[size_t(n - 1)] || leaf_holds(walk)) == sense) kept.push_back(walk.leaf());
    }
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
    if (!q.own_markers() || !is_simple(key.ptr())) return nb::object();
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

}  // namespace siftmod

// quarl.utils.sift: widening the matches of contains and not_contains by `level`.  For each match in turn,
// the candidates that hold (negated: lack) the match's level key are kept, each entry once.  Testing every
// candidate with every level key costs matches x entries; instead the candidates are indexed once by what
// they hold, a level key met before is skipped, a new one finds its holders by a lookup, and, negated, the
// walk passes over the candidates kept already; so the cost grows with the entries.  Candidates whose
// comparisons (or text forms) run code of their own are tested with every level key, as they were.
#include "sift.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace siftmod {

namespace {

// A list-position marker of the framework's own class whose index is an integer: its equality and hash
// compare and hash the index, and run no other code.
bool plain_marker(PyObject* obj) {
    if (!is_own_marker(obj)) return false;
    nb::object index = pyglue::optional_attr(obj, nb::handle(PYGLUE_ID("index")));
    return index.is_valid() && PyLong_CheckExact(index.ptr());
}

// A text, number, None or plain marker: its equality agrees with its hash, and comparing it with another
// such element or with a built-in container runs no code of the user's and raises nothing.
bool plain_element(PyObject* obj) { return kind_of(obj) <= k_plain || plain_marker(obj); }

// An element whose text form runs no code of the user's: a text, a number, None or an empty built-in container.
bool plain_text(PyObject* obj) {
    Kind kind = kind_of(obj);
    if (kind <= k_plain) return true;
    if (kind != k_inert) return false;
    Py_ssize_t size = PyObject_Size(obj);
    if (size < 0) pyglue::throw_pending();
    return size == 0;
}

// The hash of an entry's path, when the entry is a tuple (the framework's entry, or a plain pair) and its path
// a plain tuple of plain elements (both compare as their elements do); false otherwise.
bool plain_path_hash(nb::handle entry, Py_hash_t* hash) {
    PyObject* e = entry.ptr();
    if (!PyTuple_CheckExact(e) && Py_TYPE(e) != reinterpret_cast<PyTypeObject*>(state.entry_type)) return false;
    Entry parsed(entry);
    if (!PyTuple_CheckExact(parsed.path.ptr())) return false;
    for (Py_ssize_t i = 0; i < parsed.n; ++i)
        if (!plain_element(parsed.at(i))) return false;
    *hash = PyObject_Hash(parsed.fast.ptr());
    if (*hash == -1) pyglue::throw_pending();
    return true;
}

// Membership of entries in a result being built, by equality as the list's own `in` would test it.  An entry
// that hashes is compared with those of its hash, as a set compares them (its hash taken once, where a set
// would take it for the test and again to add it); the others are compared one by one.  Two tuples whose
// paths hold only plain elements are equal only where their paths are, which then hash alike, and comparing
// such paths runs no code: such an entry is compared only with the unhashable entries of its path's hash, and
// with those whose paths hold anything else (or that are no tuples).
class EntrySet {
public:
    // Add `entry`; false when an equal entry is there already.
    bool add(nb::handle entry) {
        Py_hash_t hash = PyObject_Hash(entry.ptr());
        bool hashed = hash != -1;
        if (!hashed) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
            PyErr_Clear();
        } else {
            auto group = by_hash_.find(hash);
            if (group != by_hash_.end() && clashes(group->second, entry)) return false;
        }
        Py_hash_t path_hash = 0;
        bool plain = false;
        if (!hashed || !all_.empty()) {
            plain = plain_path_hash(entry, &path_hash);
            if (!plain && clashes(all_, entry)) return false;
            auto group = plain ? by_path_.find(path_hash) : by_path_.end();
            if (group != by_path_.end() && clashes(group->second, entry)) return false;
            if (plain && clashes(loose_, entry)) return false;
        }
        if (hashed) {
            by_hash_[hash].push_back(nb::borrow(entry));
            return true;
        }
        (plain ? by_path_[path_hash] : loose_).push_back(nb::borrow(entry));
        all_.push_back(nb::borrow(entry));
        return true;
    }

private:
    using Group = pyglue::Held;  // held, not in a list: comparing entries runs their own code

    // Whether an entry of the group equals `entry`.
    static bool clashes(const Group& group, nb::handle entry) {
        for (const nb::object& other : group)
            if (same(other.ptr(), entry.ptr())) return true;
        return false;
    }

    std::unordered_map<Py_hash_t, Group> by_hash_;  // entries that hash
    std::unordered_map<Py_hash_t, Group> by_path_;  // entries that do not, of plain paths, by path hash
    Group loose_;                                   // entries that do not, of other paths
    Group all_;                                     // every entry that does not hash
};

// A pattern read as one character per place, each a literal or a wildcard ("." : a 0 in `chars`), when it is
// written with characters that stand for themselves, escaped characters other than ASCII letters and digits,
// "." and groups: a pattern without quantifiers, classes, anchors, alternatives or extensions, which the
// regular-expression module, where it compiles, matches in full on exactly the texts of its width that hold its
// literals at their places and no line break at a wildcard.  False for any other pattern.  `compiles`: whether
// its groups balance (and nest no deeper than the module's parser reads without running out of stack), which
// is all such a pattern needs to compile.
bool fixed_width(PyObject* pattern, std::u32string& chars, std::vector<size_t>& wild, bool* compiles = nullptr) {
    constexpr std::string_view special = "^$*+?{}[]|";
    constexpr int deepest = 100;
    auto alphanumeric = [](Py_UCS4 c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    int depth = 0;
    bool balanced = true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(pattern);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(pattern, i);
        if (c == '.') {
            wild.push_back(chars.size());
            chars.push_back(0);
            continue;
        }
        if (c == '(' || c == ')') {  // "(?" is refused below, as "?" is special
            depth += c == '(' ? 1 : -1;
            balanced = balanced && depth >= 0 && depth <= deepest;
            continue;
        }
        if (c == '\\') {
            if (++i == n) return false;  // no pattern ends so; the read stays within the text
            c = PyUnicode_READ_CHAR(pattern, i);
            if (alphanumeric(c)) return false;  // a class, an anchor, a reference or a character code
        } else if (c < 128 && special.find(char(c)) != std::string_view::npos) {
            return false;
        }
        chars.push_back(c);
    }
    if (compiles) *compiles = balanced && depth == 0;
    return true;
}

// Where the candidates of a widening hold what a plain level key may find, built at the first such key.  A
// candidate whose full path holds only plain elements and built-in containers is indexed under each plain
// element it holds (no plain element equals a container); for patterns, one whose elements other than list
// positions all have a plain text form is indexed under each of those texts.  Any other candidate is set
// apart, to be tested in full, since its comparisons (or text forms) run its own code.
class LevelIndex {
public:
    LevelIndex(Query& q, const std::vector<nb::object>& candidates, bool regex)
        : regex_(regex), is_apart_(candidates.size()), marked_(candidates.size()) {
        std::vector<PyObject*> held;
        for (size_t p = 0; p < candidates.size(); ++p) {
            Entry entry(candidates[p]);
            held.clear();
            bool apart = false;
            for (Py_ssize_t j = 0; j < entry.full_size() && !apart; ++j) {
                PyObject* e = entry.full(j);
                if (regex) {
                    if (q.is_marker(e)) continue;
                    apart = !plain_text(e);
                } else if (kind_of(e) == k_inert) {
                    continue;
                } else {
                    apart = !plain_element(e);
                }
                held.push_back(e);
            }
            if (apart) {
                is_apart_[p] = 1;
                apart_.push_back(Py_ssize_t(p));
                continue;
            }
            for (PyObject* e : held) {
                size_t slot = slots_.of(regex ? str_of(e) : nb::borrow(e));
                if (slot == at_.size()) at_.emplace_back();
                at_[slot].push_back(Py_ssize_t(p));
            }
        }
    }

    // The indexed candidates that hold `key` (a plain element), in order: by equality, once for each time
    // they hold it; for patterns, once, `pattern` (made from `key`) compiled first, so that its error is raised
    // before any candidate is tested, as the first test would raise it.  Null for a pattern of another module
    // than the regular-expression module (a recorder put in its place), whose answers only trying it tells:
    // the candidates are then tested one by one.
    const std::vector<Py_ssize_t>* holders(PyObject* key, Pattern& pattern) {
        found_.clear();
        if (!regex_) {
            Py_ssize_t slot = slots_.find(key);
            return slot >= 0 ? &at_[size_t(slot)] : &found_;
        }
        if (!pattern.genuine()) return nullptr;  // compiles it
        texts_.clear();
        slots_.matching(pattern, texts_);
        for (size_t slot : texts_)
            for (Py_ssize_t p : at_[slot])
                if (!marked_[size_t(p)]) {
                    marked_[size_t(p)] = 1;
                    found_.push_back(p);
                }
        std::sort(found_.begin(), found_.end());
        for (Py_ssize_t p : found_) marked_[size_t(p)] = 0;
        return &found_;
    }

    const std::vector<Py_ssize_t>& apart() const { return apart_; }
    bool is_apart(Py_ssize_t p) const { return is_apart_[size_t(p)]; }

private:
    bool regex_;
    Slots slots_;                              // the elements (for patterns: texts) the candidates hold
    std::vector<std::vector<Py_ssize_t>> at_;  // per slot, the candidates holding it, in order
    std::vector<size_t> texts_;                // the slots a pattern matches
    std::vector<Py_ssize_t> apart_, found_;
    std::vector<char> is_apart_, marked_;
};

// A level key met before finds nothing new and is skipped.  Plain keys are told apart by their type and value
// (for patterns, by their text, all a pattern is made of); any other key is searched for again.
bool seen_before(nb::handle seen, nb::handle key, bool regex) {
    if (!plain_element(key.ptr())) return false;
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(key.ptr()));
    nb::object tag = regex ? str_of(key.ptr()) : nb::make_tuple(type, key);
    int r = PySet_Contains(seen.ptr(), tag.ptr());
    if (r < 0) pyglue::throw_pending();
    if (r) return true;
    if (PySet_Add(seen.ptr(), tag.ptr()) < 0) pyglue::throw_pending();
    return false;
}

// The level key of a match: the last of the first `level` elements of its path, or its last element where
// that selection is empty.
nb::object level_key(const nb::object& match, nb::handle level) {
    Entry entry(match);
    nb::object selection = head(entry.path, level);
    Py_ssize_t size = PyObject_Size(selection.ptr());
    if (size < 0) pyglue::throw_pending();
    return steal_checked(PySequence_GetItem(size ? selection.ptr() : entry.path.ptr(), -1));
}

// One widening: the candidates, what is kept of them, and the index once made.
class Widening {
public:
    Widening(Query& q, std::vector<nb::object>&& candidates, nb::handle result_paths, bool sense, bool regex)
        : q_(q), candidates_(std::move(candidates)), result_paths_(result_paths), sense_(sense), regex_(regex),
          marked_(candidates_.size()) {}

    void add_key(nb::handle key) {
        Pattern pattern(q_.globals(), key);
        const std::vector<Py_ssize_t>* holders = nullptr;
        if (plain_element(key.ptr())) {
            if (!index_) {
                index_ = std::make_unique<LevelIndex>(q_, candidates_, regex_);
                for (size_t p = 0; p < candidates_.size(); ++p) active_.push_back(Py_ssize_t(p));
            }
            holders = index_->holders(key.ptr(), pattern);
        }
        if (!holders) {
            for (size_t p = 0; p < candidates_.size(); ++p)
                if (passes(key, Py_ssize_t(p), pattern)) keep(Py_ssize_t(p));
        } else if (sense_) {
            keep_holders(key, *holders, pattern);
        } else {
            keep_lacking(key, *holders, pattern);
        }
    }

private:
    bool passes(nb::handle key, Py_ssize_t p, Pattern& pattern) {
        return test_entry(q_, key, Entry(candidates_[size_t(p)]), sense_, regex_, &pattern);
    }

    void keep(Py_ssize_t p) {
        if (kept_.add(candidates_[size_t(p)])) append_entry(result_paths_, candidates_[size_t(p)]);
    }

    // The sense true: the holders, and those set apart that pass, in candidate order.
    void keep_holders(nb::handle key, const std::vector<Py_ssize_t>& holders, Pattern& pattern) {
        const std::vector<Py_ssize_t>& apart = index_->apart();
        size_t h = 0, a = 0;
        while (h < holders.size() || a < apart.size()) {
            if (h == holders.size() || (a < apart.size() && apart[a] < holders[h])) {
                Py_ssize_t p = apart[a++];
                if (passes(key, p, pattern)) keep(p);
            } else {
                keep(holders[h++]);
            }
        }
    }

    // The sense false: the active candidates that are not holders, and those set apart that pass, in candidate
    // order.  A candidate stays active while it holds every plain key so far, or is set apart: each key walks
    // the holders of the plain key before it (and what other keys kept since) and those set apart.
    void keep_lacking(nb::handle key, const std::vector<Py_ssize_t>& holders, Pattern& pattern) {
        for (Py_ssize_t p : holders) marked_[size_t(p)] = 1;
        std::vector<Py_ssize_t> still;
        for (Py_ssize_t p : active_) {
            if (index_->is_apart(p)) {
                if (passes(key, p, pattern)) keep(p);
                still.push_back(p);
            } else if (marked_[size_t(p)]) {
                still.push_back(p);
            } else {
                keep(p);
            }
        }
        for (Py_ssize_t p : holders) marked_[size_t(p)] = 0;
        active_.swap(still);
    }

    Query& q_;
    std::vector<nb::object> candidates_;
    nb::handle result_paths_;
    bool sense_, regex_;
    EntrySet kept_;
    std::vector<char> marked_;
    std::unique_ptr<LevelIndex> index_;
    std::vector<Py_ssize_t> active_;  // for the sense false: the candidates not kept by a plain key yet, in order
};

}  // namespace

size_t Slots::bucket(PyObject* element, Py_hash_t hash) const {
    size_t mask = buckets_.size() - 1;
    for (size_t b = size_t(hash) & mask;; b = (b + 1) & mask) {
        uint32_t held = buckets_[b];
        if (!held || (hashes_[held - 1] == hash && same(elements_[held - 1].ptr(), element))) return b;
    }
}

size_t Slots::of(nb::object element) {
    Py_hash_t hash = PyObject_Hash(element.ptr());
    if (hash == -1) pyglue::throw_pending();
    if (!buckets_.empty()) {
        uint32_t held = buckets_[bucket(element.ptr(), hash)];
        if (held) return held - 1;
    }
    elements_.push_back(std::move(element));
    hashes_.push_back(hash);
    by_width_.clear();  // the texts looked up by shape are read again at the next pattern
    shapes_.clear();
    // Kept at most half full; the elements differ from one another, so none is compared as they are placed again.
    if (2 * elements_.size() > buckets_.size()) {
        buckets_.assign(std::max<size_t>(16, 2 * buckets_.size()), 0);
        for (size_t s = 0; s + 1 < elements_.size(); ++s) buckets_[empty_bucket(hashes_[s])] = uint32_t(s + 1);
    }
    buckets_[empty_bucket(hash)] = uint32_t(elements_.size());
    return elements_.size() - 1;
}

size_t Slots::empty_bucket(Py_hash_t hash) const {
    size_t mask = buckets_.size() - 1, b = size_t(hash) & mask;
    while (buckets_[b]) b = (b + 1) & mask;
    return b;
}

Py_ssize_t Slots::find(PyObject* element) const {
    if (next_ < elements_.size() && elements_[next_].ptr() == element) return Py_ssize_t(next_++);
    if (buckets_.empty()) return -1;
    Py_hash_t hash = PyObject_Hash(element);
    if (hash == -1) pyglue::throw_pending();
    uint32_t held = buckets_[bucket(element, hash)];
    if (held) next_ = held;
    return Py_ssize_t(held) - 1;
}

void Slots::matching(Pattern& pattern, std::vector<size_t>& out) {
    pattern.compile();
    if (written_out(pattern.text().ptr(), out, false)) return;
    for (size_t s = 0; s < elements_.size(); ++s)
        if (pattern.matches_text(elements_[s].ptr())) out.push_back(s);
}

bool Slots::written_out(PyObject* text, std::vector<size_t>& out, bool uncompiled) {
    std::u32string chars;
    std::vector<size_t> wild;
    bool compiles = false;
    if (!fixed_width(text, chars, wild, &compiles) || (uncompiled && !compiles)) return false;
    const Blanked& texts = of_shape(chars.size(), wild);
    auto hit = texts.find(chars);
    if (hit != texts.end()) out.insert(out.end(), hit->second.begin(), hit->second.end());
    return true;
}

// The texts of `width` characters by what they hold outside the places `wild`, made at the first pattern of that
// shape; a text with a line break at a wildcard is left out, as "." does not match one.
const Slots::Blanked& Slots::of_shape(size_t width, const std::vector<size_t>& wild) {
    std::string shape = std::to_string(width);
    for (size_t w : wild) shape += "," + std::to_string(w);
    auto [found, made] = shapes_.try_emplace(shape);
    if (!made) return found->second;
    if (by_width_.empty())
        for (size_t s = 0; s < elements_.size(); ++s)
            by_width_[size_t(PyUnicode_GET_LENGTH(elements_[s].ptr()))].push_back(s);
    auto texts = by_width_.find(width);
    if (texts == by_width_.end()) return found->second;
    for (size_t s : texts->second) {
        PyObject* text = elements_[s].ptr();
        std::u32string chars(width, 0);
        for (size_t i = 0; i < width; ++i) chars[i] = PyUnicode_READ_CHAR(text, Py_ssize_t(i));
        bool line_break = false;
        for (size_t w : wild) {
            line_break = line_break || chars[w] == '\n';
            chars[w] = 0;
        }
        if (!line_break) found->second[chars].push_back(s);
    }
    return found->second;
}

nb::object widen(Query& q, nb::handle level, const std::vector<nb::object>& matches, nb::handle entries, bool sense,
                 bool regex) {
    nb::object result = q.new_result();
    nb::object result_paths = getattr(result, PYGLUE_ID("paths"));
    std::vector<nb::object> candidates;
    if (sense) {
        nb::object all = snapshot(entries, "Sift.paths must be a sequence");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(all.ptr()); ++i)
            candidates.push_back(nb::borrow(PyTuple_GET_ITEM(all.ptr(), i)));
    } else {
        candidates = matches;
    }
    Widening widening(q, std::move(candidates), result_paths, sense, regex);
    nb::object seen = steal_checked(PySet_New(nullptr));
    for (const nb::object& match : matches) {
        nb::object key = level_key(match, level);
        if (!seen_before(seen, key, regex)) widening.add_key(key);
    }
    return result;
}

}  // namespace siftmod

// quarl.utils.sift: the members of Sift that work entry by entry (containment, key-value and integer
// filters, value retrieval, rebuilding) and its container behaviour.  An entry list that the native
// flattening made and nothing has read yet is handed to the filters of native.cpp, which give the same
// results from the flattened tree.
#include "sift.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace siftmod {

// ---- small C API helpers ---------------------------------------------------------------------------

// Texts compare by content; a text never equals a number or None, and a marker of the framework's
// class never equals either (their comparisons all give NotImplemented and the objects differ).
int quick_equal(PyObject* a, PyObject* b) {
    // The answer is 1 for equal, 0 for unequal and -1 for undecided, which sends same() and
    // equals() on to the interpreter's own comparison. The tests ask for exact types because a
    // subclass may bring its own comparison, whose answer cannot be foreseen here.
    bool a_text = PyUnicode_CheckExact(a), b_text = PyUnicode_CheckExact(b);
    if (a_text && b_text) {
        if (a == b) return 1;
        Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        // A str object stores its characters in the narrowest width that fits them, so two texts
        // of different kind cannot be equal. Past this line both buffers have the same length and
        // width, which the memcmp relies on.
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return 0;
        return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), size_t(n) * PyUnicode_KIND(a)) == 0;
    }
    // bool is named beside int because True and False are of a subclass of int and fail the exact
    // check.
    auto plain = [](PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None; };
    if ((a_text && plain(b)) || (b_text && plain(a))) return 0;
    if ((is_own_marker(a) && is_simple(b)) || (is_own_marker(b) && is_simple(a))) return 0;
    return -1;
}

// This is the equality of `in` and tuple.index: where quick_equal is undecided, an object counts
// as equal to itself before its comparison is asked. A NaN object is therefore the same as itself
// here, while equals() says it is not.
bool same(PyObject* a, PyObject* b) {
    int quick = quick_equal(a, b);
    if (quick >= 0) return quick;
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) pyglue::throw_pending();
    return r;
}

// This is the plain `==`: the comparison runs even for identical objects, and its result, which
// may be any object, is read for its truth. Choosing between this and same() changes results for
// elements such as NaN.
bool equals(PyObject* a, PyObject* b) {
    int quick = quick_equal(a, b);
    if (quick >= 0) return quick;
    nb::object r = steal_checked(PyObject_RichCompare(a, b, Py_EQ));
    return truthy(r);
}

// Control does not come back from here. Callers depend on that: integer() has no return statement
// after its call.
void raise_text(PyObject* type, nb::handle message, nb::handle cause) {
    pyglue::raise(pyglue::make_exception(nb::handle(type), message), cause);
}

// A list is copied into a tuple so that code run later, such as an element's own comparison,
// cannot change the size or the items while they are read by position. `message` is the text of
// the TypeError raised for an object that cannot be iterated.
nb::object snapshot(nb::handle seq, const char* message) {
    nb::object fast = steal_checked(PySequence_Fast(seq.ptr(), message));  // an exact tuple, or a list
    if (PyTuple_CheckExact(fast.ptr())) return fast;
    return steal_checked(PyList_AsTuple(fast.ptr()));
}

// Computes seq[:stop]. As `stop` stays a Python object, a negative number or None has its usual
// slicing meaning.
nb::object head(nb::handle seq, nb::handle stop) {
    nb::object s = steal_checked(PySlice_New(nullptr, stop.ptr(), nullptr));
    return steal_checked(PyObject_GetItem(seq.ptr(), s.ptr()));
}

// A hash is never -1, so that value means an error is pending. Only a TypeError is taken as "not
// hashable" and cleared; another error raised by an object's own hash is passed on.
bool hashable(PyObject* obj) {
    if (PyObject_Hash(obj) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
    PyErr_Clear();
    return false;
}

// A list, or an instance of a list subclass, is extended directly, without calling an overriding
// append. A container of another type gets its own append method called.
void append_entry(nb::handle paths, nb::handle entry) {
    if (PyList_Check(paths.ptr())) {
        if (PyList_Append(paths.ptr(), entry.ptr()) < 0) pyglue::throw_pending();
    } else {
        paths.attr("append")(entry);
    }
}

// ---- entries -----------------------------------------------------------------------------------------

Entry::Entry(nb::handle entry) : item(nb::borrow(entry)) {
    // A tuple of exactly two items is read as (path, value), and anything else through its
    // attributes. `path` keeps the object as it was given, while `fast` is the tuple read by
    // position and `n` counts its elements without the leaf.
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        path = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        value = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
    } else {
        path = getattr(entry, PYGLUE_ID("path"));
        value = getattr(entry, PYGLUE_ID("value"));
    }
    fast = snapshot(path, "an entry's path must be a sequence");
    n = PyTuple_GET_SIZE(fast.ptr());
}

// The leaf goes after the path, so it stands at position n: path ("a", m, "b") with value 5 gives
// ("a", m, "b", 5). A path that is not a tuple is converted first, since tuples concatenate only
// with tuples.
nb::object Entry::full_path() const {
    nb::object tail = steal_checked(PyTuple_Pack(1, value.ptr()));
    nb::object as_tuple = steal_checked(PySequence_Tuple(path.ptr()));
    return steal_checked(PySequence_Concat(as_tuple.ptr(), tail.ptr()));
}

void Pattern::compile() {
    // fullmatch_ doubles as the sign that compiling is done. Compiling waits for the first use, so
    // a Pattern that is built but never asked to match raises nothing, even when its text is not a
    // valid expression.
    if (fullmatch_.is_valid()) return;
    nb::object compile = global(globals_, PYGLUE_ID("re")).attr("compile");
    nb::object text = str_of(source_.ptr());
    nb::object compiled = compile(text);
    fullmatch_ = compiled.attr("fullmatch");
    text_ = std::move(text);
    compiled_ = std::move(compiled);
}

// The element is matched by its text form, so a number 12 is found by the pattern "1.". The whole
// text has to match: "1" alone does not find it.
bool Pattern::matches(PyObject* element) {
    compile();
    return matches_text(str_of(element).ptr());
}

bool Pattern::matches_text(PyObject* text) {
    compile();
    nb::object found = steal_checked(PyObject_CallOneArg(fullmatch_.ptr(), text));
    return !found.is_none();
}

// True only when the compiled object has exactly the known pattern type and still reports the text
// it was made from and the expected flags. `re` is looked up in the globals, so the name may lead
// to something that returns another object; such a result gives false.
bool Pattern::genuine() {
    compile();
    if (!state.pattern_type || Py_TYPE(compiled_.ptr()) != state.pattern_type) return false;
    nb::object flags = getattr(compiled_, PYGLUE_ID("flags"));
    return equals(getattr(compiled_, PYGLUE_ID("pattern")).ptr(), text_.ptr()) &&
           equals(flags.ptr(), state.pattern_flags);
}

bool Query::is_marker(PyObject* obj) const {
    // For a real class the type and its bases are checked directly. A marker_ that is not a type
    // goes to the general instance check.
    if (PyType_Check(marker_.ptr())) return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(marker_.ptr()));
    return pyglue::is_instance(obj, marker_);
}

const nb::object& Query::rebuilt() {
    if (!rebuilt_.is_valid()) {
        // The note has to come before the call below, because rebuilding reads the entry list and
        // the list would then no longer count as unread.
        note_whole();
        PyObject* argv[] = {self_.ptr()};
        // The method is called by name on the Sift itself, so a subclass's own reconstruct is
        // used. The result is kept for the life of the Query, and it has to be: places_ identifies
        // the lists inside it by their addresses.
        rebuilt_ = steal_checked(
            PyObject_VectorcallMethod(PYGLUE_ID("reconstruct"), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return rebuilt_;
}

namespace {

// The marker's index as a position, when it is an integer that fits one.
bool position_of(PyObject* marker, Py_ssize_t* position) {
    // A missing index attribute, an index that is not an integer, a negative one and one too large
    // for Py_ssize_t all give false. In the overflow case the conversion leaves -1 in *position,
    // which the last line then rejects.
    nb::object index = pyglue::optional_attr(marker, nb::handle(PYGLUE_ID("index")));
    if (!index.is_valid() || !PyLong_Check(index.ptr())) return false;
    *position = PyLong_AsSsize_t(index.ptr());
    if (*position == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) pyglue::throw_pending();
        PyErr_Clear();
    }
    return *position >= 0;
}

}  // namespace

// The rebuilt lists hold the elements of the Sift's entries in entry order, one per distinct marker, so
// where a filter kept some of a list's elements, an element stands at its place among the kept ones, not
// at its index.  The entries are walked down the rebuilt dictionary in order, as it was built, each marker
// taking the next place of its list when it is first met.  Entries that follow one another share their
// path's first elements (the same objects), so each entry's walk starts where it leaves the previous one.
// A walk that finds no element where a path leads (a rebuilt dictionary that other code made) ends there.
void Query::place_markers() {
    placed_ = true;
    std::unordered_map<PyObject*, Py_ssize_t> placed;  // per rebuilt list, the places given out
    // along[0] is the rebuilt dictionary and is never dropped, as the resize below keeps at least
    // one element. This makes along.back() valid at the start of every walk.
    std::vector<nb::object> along{rebuilt()};          // along[i]: what path[:i] leads to
    nb::object all = entries();
    nb::object previous;  // the previous entry's path, as a tuple
    for (Py_ssize_t e = 0; e < PyTuple_GET_SIZE(all.ptr()); ++e) {
        Entry entry(nb::borrow(PyTuple_GET_ITEM(all.ptr(), e)));
        size_t shared = 0;
        // Elements are compared by identity, which is cheap. Equal but distinct objects only make
        // the walk start earlier, and walking a stretch again changes nothing, since a marker that
        // already has a place keeps it.
        if (previous.is_valid()) {
            Py_ssize_t most = std::min(entry.n, PyTuple_GET_SIZE(previous.ptr()));
            while (Py_ssize_t(shared) < most && PyTuple_GET_ITEM(previous.ptr(), shared) == entry.at(shared)) ++shared;
        }
        // After ("a", m, "b") the path ("a", m, "c") shares 2 elements, so up to 3 nodes stay and
        // the walk goes on at i = 2. If the previous walk stopped early, `along` is already
        // shorter and the walk resumes at the point where that one ended.
        along.resize(std::min(along.size(), shared + 1));
        previous = entry.fast;
        for (Py_ssize_t i = Py_ssize_t(along.size()) - 1; i < entry.n; ++i) {
            PyObject* node = along.back().ptr();
            PyObject* element = entry.at(i);
            PyObject* next = nullptr;
            if (is_marker(element)) {
                Py_ssize_t index;
                if (!PyList_CheckExact(node) || !position_of(element, &index)) break;
                // If a filter kept the elements with index 0, 2 and 5 of a list, the markers get
                // the places 0, 1 and 2 as they are met. try_emplace inserts nothing for a pair
                // that is already known, so the counter moves only for a marker met for the first
                // time in that list.
                auto [slot, added] = places_.try_emplace({node, index}, placed[node]);
                if (added) ++placed[node];
                // A marker at the end of the path still had to get its place above, because later
                // markers of the same list are counted after it. Only the descent is left out, as
                // nothing lies below it in this entry.
                if (i + 1 == entry.n || slot->second >= PyList_GET_SIZE(node)) break;
                next = Py_NewRef(PyList_GET_ITEM(node, slot->second));
            } else {
                if (i + 1 == entry.n) break;
                next = PyObject_GetItem(node, element);
                if (!next) {
                    // A missing key or a node that cannot be indexed ends this entry's walk only,
                    // and the next entry goes on from the nodes reached. Other errors belong to
                    // the objects involved and are passed on.
                    if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                        pyglue::throw_pending();
                    PyErr_Clear();
                    break;
                }
            }
            along.push_back(nb::steal(next));
        }
    }
}

// The entry list of a Sift made natively from a structure, not read yet, holds every list position of the
// structure in order: each stands at its own place.  Noted before the list is first read.
void Query::note_whole() {
    // Only the first call decides. Later calls would see a list that has been read and would
    // wrongly turn whole_ off.
    if (noted_) return;
    noted_ = true;
    nb::object paths = pyglue::optional_attr(self_, nb::handle(PYGLUE_ID("paths")));
    Selection sel;
    // A selection that carries ids does not count as whole, and neither does a Sift without a
    // paths attribute. In both cases element_at works with the places counted from the entries.
    whole_ = paths.is_valid() && unfilled(paths, &sel) && !sel.ids;
}

// With the kept indexes 0, 2 and 5, the marker of index 5 is read from place 2 of the rebuilt
// list, where a plain lookup by 5 would fail. When the list is whole, index and place agree and
// place_markers is not run.
nb::object Query::element_at(nb::handle list, PyObject* marker) {
    Py_ssize_t index;
    if (!whole_ && PyList_CheckExact(list.ptr()) && position_of(marker, &index)) {
        if (!placed_) place_markers();
        auto found = places_.find({list.ptr(), index});
        // A marker that got no place belongs to no entry walked through this list, so it fails
        // just as indexing past the end of a list does.
        if (found == places_.end()) pyglue::throw_error(PyExc_IndexError, "list index out of range");
        return steal_checked(PySequence_GetItem(list.ptr(), found->second));
    }
    nb::object key = getattr(marker, PYGLUE_ID("index"));  // no list position: the lookup by index decides
    return steal_checked(PyObject_GetItem(list.ptr(), key.ptr()));
}

nb::object Query::subdict(const Entry& entry, nb::handle exclude_length) {
    // `exclude_length` is the position of the last element walked, not a count, hence the added 1.
    // For ("a", m, "b") the value 0 walks "a" and gives the whole list, 1 gives the list's
    // element, and -1 walks nothing and gives the rebuilt dictionary itself.
    nb::object stop = steal_checked(PyNumber_Add(exclude_length.ptr(), nb::int_(1).ptr()));
    nb::object walk = head(entry.fast, stop);  // a tuple: path[:stop]
    nb::object current = rebuilt();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(walk.ptr()); ++i) {
        PyObject* element = PyTuple_GET_ITEM(walk.ptr(), i);
        current = is_marker(element) ? element_at(current, element)
                                      : steal_checked(PyObject_GetItem(current.ptr(), element));
    }
    return current;
}

// ---- what the entry-by-entry and the native filters share ------------------------------------------

nb::object Entry::sub(Query& q, Py_ssize_t length) const { return q.subdict(*this, nb::int_(length)); }

// The structure that path[from:] and the leaf rebuild into on their own: one-key dictionaries and
// one-element lists down to the leaf (the leaf itself when `from` is past the path).  New reference.
static PyObject* rebuilt_tail(Query& q, const Entry& entry, Py_ssize_t from) {
    // Works from the leaf outward. Path ("a", m0, "b", m1) with leaf 7 and from = 1 becomes [7],
    // then {"b": [7]}, then [{"b": [7]}]. An element that is not hashable raises when it is used
    // as a dictionary key.
    nb::object node = entry.value;
    for (Py_ssize_t i = entry.n - 1; i >= from; --i) {
        PyObject* element = entry.at(i);
        nb::object holder;
        if (q.is_marker(element)) {
            holder = steal_checked(PyList_New(1));
            // PyList_SET_ITEM takes over the reference, so `node` gives it up with release().
            // PyDict_SetItem takes a reference of its own, and there `node` drops its reference
            // when it is reassigned.
            PyList_SET_ITEM(holder.ptr(), 0, node.release().ptr());
        } else {
            holder = steal_checked(PyDict_New());
            if (PyDict_SetItem(holder.ptr(), element, node.ptr()) < 0) pyglue::throw_pending();
        }
        node = std::move(holder);
    }
    return node.release().ptr();
}

// `k` is the key's position, and what follows it decides the result. With ("a", "b") and k = 0 it
// is the key "b" itself. With ("a", m, "c"), leaf 1 and k = 0 it is {"c": 1} when list_element is
// set and an empty list otherwise. With the key last in the path it is the reduced leaf. The
// caller receives a new reference.
PyObject* value_under(Query& q, const Entry& entry, Py_ssize_t k, bool list_element) {
    if (k + 1 < entry.n) {
        PyObject* following = entry.at(k + 1);
        if (!q.is_marker(following)) return Py_NewRef(following);
        return list_element ? rebuilt_tail(q, entry, k + 2) : PyList_New(0);
    }
    return reduced_leaf(entry.value.ptr(), list_element);
}

PyObject* reduced_leaf(PyObject* leaf, bool list_element) {
    // A dictionary that is a leaf is represented by its first key, just as value_under gives the
    // next key where the path goes on.
    if (PyDict_Check(leaf)) {
        Py_ssize_t pos = 0;
        PyObject *first, *ignored;
        // An empty dictionary has no first key: it stands for itself, as an empty list stands for an empty list.
        return Py_NewRef(PyDict_Next(leaf, &pos, &first, &ignored) ? first : leaf);
    }
    if (PyList_Check(leaf)) {
        Py_ssize_t size = PyList_GET_SIZE(leaf);
        // Without list_element a list needs two elements before its first is given: [5, 6] gives
        // 5, while [5] gives an empty list. With list_element [5] gives 5 as well. The empty
        // result is a new list, never the leaf itself.
        return size > (list_element ? 0 : 1) ? Py_NewRef(PyList_GET_ITEM(leaf, 0)) : PyList_New(0);
    }
    return Py_NewRef(leaf);
}

Op operator_of(nb::handle op) {
    // The position of a text is its Op value, and evaluate() uses that value again as the index
    // into its codes. The enumeration and both arrays must therefore keep the same order.
    static const char* names[] = {">", "<", ">=", "<=", "==", "!="};
    for (int i = 0; i < 6; ++i)
        if (equals(op.ptr(), nb::str(names[i]).ptr())) return Op(i);
    return Op::unknown;
}

nb::object evaluate(Op op, nb::handle left, nb::handle right, nb::handle op_text) {
    static const int codes[] = {Py_GT, Py_LT, Py_GE, Py_LE, Py_EQ, Py_NE};
    // operator_of reports an unsupported operator without raising, and the error comes from here,
    // when a comparison is really wanted. The entry-by-entry filter thus raises nothing for it
    // when no entry holds the key.
    if (op == Op::unknown) raise_text(PyExc_Exception, nb::str("Operator {} is not supported").format(op_text));
    return steal_checked(PyObject_RichCompare(left.ptr(), right.ptr(), codes[int(op)]));
}

// Follows int(): "12" gives 12 and 3.9 gives 3. Only a ValueError, as from "abc", is turned into
// the exception with the message below; a TypeError, as from None, passes through unchanged. An
// invalid `logger` handle means that nothing is logged.
nb::object integer(nb::handle value, nb::handle logger) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (number) return nb::steal(number);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) pyglue::throw_pending();
    pyglue::HandledError error;
    if (logger.is_valid()) logger.attr("debug")(nb::str("{} is not of type int").format(value));
    raise_text(PyExc_Exception, nb::str("{} must be of type int").format(value));
}

bool compares(Query& q, nb::handle found, Op op, nb::handle wanted, nb::handle op_text, nb::object& logger) {
    // An empty dictionary holds no value to compare, so the entry is left out instead of failing
    // in the conversion to an integer.
    if (PyDict_Check(found.ptr()) && PyDict_GET_SIZE(found.ptr()) == 0) return false;
    // The logger is looked up when the first value is compared and stored in the caller's
    // variable, so the remaining entries reuse it.
    if (!logger.is_valid()) logger = global(q.globals(), PYGLUE_ID("log"));
    nb::object number = integer(found, logger);
    return truthy(evaluate(op, number, wanted, op_text));
}

// Reading the key's first and last character fails as the interpreter's indexing does for keys that
// have none.
Py_ssize_t position_key(nb::handle key) {
    nb::object first = steal_checked(PyObject_GetItem(key.ptr(), nb::int_(0).ptr()));
    nb::object last = steal_checked(PyObject_GetItem(key.ptr(), nb::int_(-1).ptr()));
    // "[3]" gives 3. "name", "[]" and "[-1]" all give -1, which tells the caller to treat the text
    // as an ordinary key: the first lacks the brackets, the second has fewer than three
    // characters, and the minus sign in the third is not a decimal digit.
    if (!equals(first.ptr(), nb::str("[").ptr()) || !equals(last.ptr(), nb::str("]").ptr())) return -1;
    if (!PyUnicode_Check(key.ptr())) return -1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    if (n < 3) return -1;
    for (Py_ssize_t i = 1; i < n - 1; ++i)
        if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(key.ptr(), i))) return -1;
    nb::object digits = steal_checked(PyUnicode_Substring(key.ptr(), 1, n - 1));
    nb::object number = steal_checked(PyLong_FromUnicodeObject(digits.ptr(), 10));
    Py_ssize_t position = PyLong_AsSsize_t(number.ptr());
    if (position == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        // The number is a valid position, only too large to be represented. Returning -1 would
        // make the caller look for it as a key, whereas this value exceeds every path length and
        // skips the entries.
        return PY_SSIZE_T_MAX;  // beyond every path
    }
    return position;
}

nb::object select(nb::handle values, nb::handle index) {
    // Brackets are optional: "[1:3]" and "1:3" both become the pieces "1" and "3" and give
    // slice(1, 3). A text without a colon yields one piece and selects a single value, with "-1"
    // meaning the last.
    nb::object text = str_of(index.ptr()).attr("strip")(nb::str("[]"));
    // Held: the text may be of a str subclass, whose split gives any iterable of anything.
    pyglue::Held pieces = pyglue::held_items(text.attr("split")(nb::str(":")));
    auto to_int = [](nb::handle piece) { return steal_checked(PyNumber_Long(piece.ptr())); };
    if (pieces.size() == 1) {
        nb::object i = to_int(pieces[0]);
        PyObject* element = PyObject_GetItem(values.ptr(), i.ptr());
        if (element) return nb::steal(element);
        // A single index out of range gives an empty list instead of an error. Errors of another
        // kind are passed on, and a piece that is not an integer has already raised in to_int.
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) pyglue::throw_pending();
        PyErr_Clear();
        return nb::list();
    }
    nb::list bounds;
    // An empty piece becomes None, an open end: "[1:]" gives slice(1, None). Up to three pieces
    // are accepted, the third being the step; with four the slice type itself raises a TypeError.
    for (nb::handle piece : pieces) bounds.append(nb::len(piece) ? to_int(piece) : nb::none());
    nb::object slice_type = nb::borrow(reinterpret_cast<PyObject*>(&PySlice_Type));
    nb::object s = steal_checked(PyObject_Call(slice_type.ptr(), nb::tuple(bounds).ptr(), nullptr));
    return steal_checked(PyObject_GetItem(values.ptr(), s.ptr()));
}

// Lists and tuples are spread by one level only: the candidate [1, [2, 3]] adds 1 and [2, 3].
void add_values(nb::list& values, nb::handle candidate) {
    if (is_list_or_tuple(candidate.ptr())) {
        for (nb::handle element : candidate) values.append(element);
    } else {
        values.append(candidate);
    }
}

namespace {

// ---- containment ------------------------------------------------------------------------------------

bool sense_result(bool found, bool sense) { return found == sense; }

// A collection of full-path positions given by a caller (`key_indices`), or the positions a key
// matched (as flags per position).
struct Positions {
    const std::vector<char>* flags = nullptr;  // internal callers
    nb::handle given;                           // a caller's collection
    // For list_rule an empty collection means no restriction, not that nothing is allowed. None, a
    // missing handle, an empty collection and flags with none set all count as empty, so a caller
    // that requires a key must check beforehand that one was matched.
    bool empty() const {
        if (flags) {
            for (char f : *flags)
                if (f) return false;
            return true;
        }
        if (!given.is_valid() || given.is_none()) return true;
        return !truthy(given);
    }
    bool has(Py_ssize_t q) const {
        // Flags answer false for a position outside the path. A caller's collection is asked with
        // `in`, so it decides for itself, even for -1.
        if (flags) return q >= 0 && q < Py_ssize_t(flags->size()) && (*flags)[size_t(q)];
        int r = PySequence_Contains(given.ptr(), nb::int_(q).ptr());
        if (r < 0) pyglue::throw_pending();
        return r;
    }
};

// The list rule: some list held along the entry's path, under a key (not directly inside another list),
// equals `value` as a whole.  `full` is the full path visited (normally the entry's own).
bool list_rule(Query& q, nb::handle value, const Entry& entry, nb::handle full, bool regex, bool sense,
               const Positions& keys) {
    // A list is compared as a whole, never as a pattern: with `regex` no entry holds it, so the negated
    // filter keeps every entry.
    if (regex) return sense_result(false, sense);
    // The path is scanned for markers, since a marker shows that a list is held just before it.
    // The scan stops at the first list that equals the value.
    nb::object fast = snapshot(full, "full_path must be a sequence");
    Py_ssize_t size = PyTuple_GET_SIZE(fast.ptr());
    bool check_keys = !keys.empty();
    bool found = false;
    for (Py_ssize_t i = 0; i < size && !found; ++i) {
        PyObject* m = PyTuple_GET_ITEM(fast.ptr(), i);
        if (!q.is_marker(m)) continue;
        // The marker's own place in the path: an earlier marker of the same index (an outer list's first
        // element) stands for another list.  A full path that is not the entry's own is searched.
        Py_ssize_t p = i < entry.n && same(entry.at(i), m) ? i : entry.index_of(m);
        if (p < 0) raise_text(PyExc_ValueError, nb::str("tuple.index(x): x not in tuple"));
        Py_ssize_t before = p - 1;
        // For a marker at position 0, `before` is -1 and the holder is the last element of the
        // full path, as indexing with -1 gives in Python.
        PyObject* holder = PyTuple_GET_ITEM(fast.ptr(), before >= 0 ? before : before + size);
        if (q.is_marker(holder)) continue;
        if (check_keys && !keys.has(before)) continue;
        // The list under path[:p]: the same for every entry below it, so compared once per prefix.
        nb::object prefix = steal_checked(PySequence_GetSlice(entry.path.ptr(), 0, std::max<Py_ssize_t>(p, 0)));
        // The outcome depends only on the value and the prefix, so it is shared between entries
        // and between calls on the same Query. The outer key is the address of `value`, which must
        // therefore stay alive for as long as the Query is used.
        nb::object& cache = q.list_tests[value.ptr()];
        if (!cache.is_valid()) cache = nb::dict();
        // A prefix with an element that cannot be hashed is compared anew for each entry, as it
        // cannot be a dictionary key.
        bool cached = hashable(prefix.ptr());
        PyObject* known = nullptr;
        if (cached) {
            known = PyDict_GetItemWithError(cache.ptr(), prefix.ptr());
            if (!known && PyErr_Occurred()) pyglue::throw_pending();
        }
        if (known) {
            found = known == Py_True;
            continue;
        }
        // `before` is the position of the holding key, so the walk ends on the list and not on one
        // of its elements: for ("a", m, "b") the marker is at 1, and walking up to position 0
        // gives the list under "a".
        nb::object held = q.subdict(entry, nb::int_(before));
        found = equals(value.ptr(), held.ptr());
        if (cached && PyDict_SetItem(cache.ptr(), prefix.ptr(), found ? Py_True : Py_False) < 0)
            pyglue::throw_pending();
    }
    return sense_result(found, sense);
}

// The pattern rule: the value's text form matches the whole text form of an element (markers skipped).
bool regex_rule(Query& q, Pattern& pattern, nb::handle full, bool sense) {
    bool found = false;
    // Any iterable will do as the full path, since it is read once from the front and left at the
    // first match.
    for (nb::handle element : full) {
        if (q.is_marker(element.ptr())) continue;
        if (pattern.matches(element.ptr())) {
            found = true;
            break;
        }
    }
    return sense_result(found, sense);
}

}  // namespace

// The kind of value picks the rule: a list or tuple goes to list_rule without a key restriction, a
// pattern is tried on the path and leaf without the markers, and anything else is compared with
// every element, markers included. `sense` false inverts the answer. `pattern` is used only for a
// regex test of a value that is no list or tuple.
bool test_entry(Query& q, nb::handle value, const Entry& entry, bool sense, bool regex, Pattern* pattern) {
    if (is_list_or_tuple(value.ptr())) return list_rule(q, value, entry, entry.full_path(), regex, sense, Positions{});
    if (regex) {
        bool found = false;
        for (Py_ssize_t i = 0; i < entry.full_size() && !found; ++i)
            if (!q.is_marker(entry.full(i)) && pattern->matches(entry.full(i))) found = true;
        return sense_result(found, sense);
    }
    bool found = false;
    for (Py_ssize_t i = 0; i < entry.full_size() && !found; ++i) found = same(entry.full(i), value.ptr());
    return sense_result(found, sense);
}

namespace {

// `_escape_special_chars`: a backslash before every occurrence of each listed text, in list order.
nb::object escape(nb::handle user_input, nb::handle special_char_list) {
    // With the list [".", "*"] the input "a.b*" becomes "a\.b\*". The order counts: a backslash
    // listed after "." also doubles the backslash that was just put before the dot. A plain string
    // works as the list too, one character at a time.
    nb::object text = nb::borrow(user_input);
    nb::object backslash = nb::str("\\");
    for (nb::handle item : special_char_list) {
        PyObject* replace = PyObject_GetAttr(text.ptr(), PYGLUE_ID("replace"));
        if (!replace) {
            // Only a missing replace method is reported as input that is not a string. Any other
            // error from reading the attribute is passed on as it is.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_pending();
            pyglue::HandledError error;
            nb::object message =
                nb::str("Special characters cannot be skipped when the input is not a string. {}").format(error.value());
            raise_text(PyExc_AttributeError, message);
        }
        nb::object escaped = steal_checked(PyNumber_Add(backslash.ptr(), str_of(item.ptr()).ptr()));
        text = nb::steal(replace)(item, escaped);
    }
    return text;
}

nb::object sift_contains(Args a) {
    enum { p_self, p_value, p_regex, p__contains, p_level, p_escape_special_chars };
    nb::handle self = a[p_self];
    nb::object value = nb::borrow(a[p_value]);
    // Escaping happens first, so the native filters, the pattern and the plain comparison all work
    // with the escaped value. It applies whether or not `regex` is set.
    if (truthy(a[p_escape_special_chars])) value = escape(value, a[p_escape_special_chars]);
    Query q(a.globals, self);
    bool regex = truthy(a[p_regex]), sense = truthy(a[p__contains]);
    bool level = truthy(a[p_level]);
    Selection sel;
    if (unfilled(q.paths(), &sel)) {
        nb::object result = level ? native_widen(q, sel, value, regex, sense, a[p_level])
                                  : native_contains(q, sel, value, regex, sense);
        // An invalid result means that the native filter did not take the case, and the entries
        // are then tested one by one below. Both ways must give the same entries, so a change to
        // the rule in test_entry has to be made on the native side too.
        if (result.is_valid()) return result;
    }
    nb::object result = q.new_result();
    nb::object result_paths = getattr(result, PYGLUE_ID("paths"));
    nb::object entries = q.entries();
    Pattern pattern(a.globals, value);
    std::vector<nb::object> matches;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.ptr()); ++i) {
        nb::object item = nb::borrow(PyTuple_GET_ITEM(entries.ptr(), i));
        if (!test_entry(q, value, Entry(item), sense, regex, &pattern)) continue;
        // The entry object itself is added, not a copy, so a filtered Sift shares its entries with
        // the one it came from.
        append_entry(result_paths, item);
        // With a level the matches are only the starting point: widen() receives them together
        // with all the entries and makes the returned result, and the one filled here is dropped.
        if (level) matches.push_back(item);
    }
    if (!level) return result;
    return widen(q, a[p_level], matches, entries, sense, regex);
}

// not_contains(*args, **kwargs) and not_contains_key_value(*args, **kwargs): the named filter with
// `_contains` false.
nb::object call_negated(Args a, PyObject* filter) {
    enum { p_self, p_args, p_kwargs };
    // The filter is looked up by name on the Sift, so a subclass that overrides it is respected by
    // its negated form as well.
    nb::object method = getattr(a[p_self], filter);
    // The copy keeps the `_contains` added below out of the dictionary that was passed in.
    nb::dict kwargs = nb::borrow<nb::dict>(steal_checked(PyDict_Copy(a.raw(p_kwargs))));
    // Setting the key without this check would silently override the caller's value. The message
    // is the one Python gives when a keyword argument is passed twice.
    if (kwargs.contains("_contains")) {
        nb::object message = nb::str("{}() got multiple values for keyword argument '_contains'")
                                 .format(getattr(method, PYGLUE_ID("__qualname__")));
        raise_text(PyExc_TypeError, message);
    }
    kwargs["_contains"] = nb::bool_(false);
    return steal_checked(PyObject_Call(method.ptr(), a.raw(p_args), kwargs.ptr()));
}

nb::object sift_not_contains(Args a) { return call_negated(a, PYGLUE_ID("contains")); }

nb::object sift__contains(Args a) {
    enum { p_self, p_value, p_item, p__contains, p_regex };
    Query q(a.globals, a[p_self]);
    // The pattern is always made but compiles only when a regex test uses it, so a plain value
    // costs nothing extra here.
    Pattern pattern(a.globals, a[p_value]);
    return nb::bool_(
        test_entry(q, a[p_value], Entry(a[p_item]), truthy(a[p__contains]), truthy(a[p_regex]), &pattern));
}

nb::object sift_item_in_full_path_regex(Args a) {
    enum { p_self, p_value, p_full_path, p__contains };
    Query q(a.globals, a[p_self]);
    Pattern pattern(a.globals, a[p_value]);
    return nb::bool_(regex_rule(q, pattern, a[p_full_path], truthy(a[p__contains])));
}

nb::object sift_contains_value_is_list(Args a) {
    enum { p_self, p_value, p_item, p_full_path, p_regex, p__contains, p_key_indices };
    Query q(a.globals, a[p_self]);
    Positions keys;
    keys.given = a[p_key_indices];
    return nb::bool_(list_rule(q, a[p_value], Entry(a[p_item]), a[p_full_path], truthy(a[p_regex]),
                               truthy(a[p__contains]), keys));
}

// ---- key-value filters -------------------------------------------------------------------------------

// Flags per full-path position: every position holding an element equal to an element that `value`
// matches (by equality, or by pattern for elements that are not markers).
std::vector<char> matched_positions(Query& q, nb::handle value, const Entry& entry, bool regex, Pattern& pattern,
                                    bool* any) {
    Py_ssize_t size = entry.full_size();
    std::vector<char> flags(size_t(size), 0);
    *any = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* element = entry.full(i);
        // A marker is compared by equality even in a regex search, so its text form can never
        // match a pattern by accident.
        bool hit = regex && !q.is_marker(element) ? pattern.matches(element) : equals(value.ptr(), element);
        if (!hit) continue;
        *any = true;
        flags[size_t(i)] = 1;
        // Elements equal to a matched one count as matched too, even if their own text would not
        // match. The pattern "1" matches the number 1, and True on the same path is flagged with
        // it, because 1 equals True although its text is "True".
        for (Py_ssize_t j = 0; j < size; ++j)
            if (j != i && !flags[size_t(j)] && same(entry.full(j), element)) flags[size_t(j)] = 1;
    }
    return flags;
}

}  // namespace

// One test object serves all the entries of a call, so each pattern compiles at most once. A list
// or tuple counts as a list value only without value_regex; with it, the text form of the list is
// used as the pattern.
KeyValueTest::KeyValueTest(Query& query, nb::handle key_, nb::handle value_, bool key_regex_, bool value_regex_,
                           bool sense_)
    : q(query), key(key_), value(value_), key_regex(key_regex_), value_regex(value_regex_), sense(sense_),
      key_pattern(query.globals(), key_), value_pattern(query.globals(), value_),
      list_value(is_list_or_tuple(value_.ptr()) && !value_regex_) {}

// Flags are lined up by position: for path ("a", m, "name") with leaf "x", the key "name" flags
// position 2 and the value "x" flags position 3, and as 3 follows 2 the pair matches. An entry
// without the key never matches, so the negated filter keeps it.
bool KeyValueTest::keeps(const Entry& entry) {
    bool has_key = false, match = false;
    std::vector<char> key_flags = matched_positions(q, key, entry, key_regex, key_pattern, &has_key);
    if (has_key) {
        Positions keys;
        keys.flags = &key_flags;
        // The rule is asked with sense true to get the bare finding; the real sense is applied
        // once, in the return below. The key flags limit it to lists held directly under a matched
        // key.
        if (list_value) match = list_rule(q, value, entry, entry.full_path(), false, true, keys);
        if (!match) {
            bool any_value = false;
            std::vector<char> value_flags = matched_positions(q, value, entry, value_regex, value_pattern, &any_value);
            // The leaf is the last position and has nothing after it, so it is never tried as a
            // key. Writing the bound as k + 1 < size also keeps the unsigned arithmetic from
            // wrapping.
            for (size_t k = 0; k + 1 < key_flags.size() && !match; ++k) match = key_flags[k] && value_flags[k + 1];
        }
    }
    return (has_key && match) == sense;
}

namespace {

nb::object sift_contains_key_value(Args a) {
    enum { p_self, p_key, p_value, p_key_regex, p_value_regex, p__contains, p_escape_special_chars_key,
           p_escape_special_chars_value };
    nb::handle self = a[p_self];
    nb::object key = nb::borrow(a[p_key]), value = nb::borrow(a[p_value]);
    // Key and value are escaped separately, each with its own list, before either the native or
    // the entry-by-entry filter sees them.
    if (truthy(a[p_escape_special_chars_key])) key = escape(key, a[p_escape_special_chars_key]);
    if (truthy(a[p_escape_special_chars_value])) value = escape(value, a[p_escape_special_chars_value]);
    bool key_regex = truthy(a[p_key_regex]), value_regex = truthy(a[p_value_regex]);
    bool sense = truthy(a[p__contains]);
    Query q(a.globals, self);
    Selection sel;
    if (unfilled(q.paths(), &sel)) {
        nb::object result = native_contains_key_value(q, sel, key, value, key_regex, value_regex, sense);
        if (result.is_valid()) return result;
    }
    // Made only after the native filter has passed, and outside the loop, so that its patterns are
    // shared by the entries.
    KeyValueTest test(q, key, value, key_regex, value_regex, sense);
    nb::object result = q.new_result();
    nb::object result_paths = getattr(result, PYGLUE_ID("paths"));
    nb::object entries = q.entries();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.ptr()); ++i) {
        nb::object item = nb::borrow(PyTuple_GET_ITEM(entries.ptr(), i));
        if (test.keeps(Entry(item))) append_entry(result_paths, item);
    }
    return result;
}

nb::object sift_not_contains_key_value(Args a) { return call_negated(a, PYGLUE_ID("contains_key_value")); }

// Positions (each once, ascending) of the full path holding an element equal to `value`.
nb::list index_collector(nb::handle value, nb::handle full_path) {
    nb::object fast = snapshot(full_path, "full_path must be a sequence");
    nb::list positions;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(fast.ptr()); ++j)
        if (same(PyTuple_GET_ITEM(fast.ptr(), j), value.ptr())) positions.append(nb::int_(j));
    return positions;
}

// Positions can repeat, unlike the flags of matched_positions: for ("a", "b", "a") and the value
// "a" both hits add [0, 2], giving [0, 2, 0, 2]. The path is read again for every hit, so it must
// allow being iterated more than once.
nb::list item_matched_full_path(Query& q, nb::handle value, nb::handle full_path, bool regex) {
    Pattern pattern(q.globals(), value);
    nb::list result;
    for (nb::handle element : full_path) {
        bool hit = regex && !q.is_marker(element.ptr()) ? pattern.matches(element.ptr()) : equals(value.ptr(), element.ptr());
        if (hit) result.attr("extend")(index_collector(element, full_path));
    }
    return result;
}

nb::object sift_index_collector(Args a) {
    enum { p_self, p_value, p_full_path };
    return index_collector(a[p_value], a[p_full_path]);
}

nb::object sift_item_matched_full_path(Args a) {
    enum { p_self, p_value, p_full_path, p__regex };
    Query q(a.globals, a[p_self]);
    return item_matched_full_path(q, a[p_value], a[p_full_path], truthy(a[p__regex]));
}

nb::object sift__contains_key_value(Args a) {
    enum { p_self, p_value, p_full_path, p_key_indices, p_value_regex, p__contains };
    Query q(a.globals, a[p_self]);
    nb::list value_indices = item_matched_full_path(q, a[p_value], a[p_full_path], truthy(a[p_value_regex]));
    bool sense = truthy(a[p__contains]);
    // The value has to stand one position after a key: key position 2 needs 3 among the value's
    // positions. Without any key position the loop does nothing and the answer is the opposite of
    // `sense`.
    for (nb::handle key_index : a[p_key_indices]) {
        nb::object next = steal_checked(PyNumber_Add(key_index.ptr(), nb::int_(1).ptr()));
        int r = PySequence_Contains(value_indices.ptr(), next.ptr());
        if (r < 0) pyglue::throw_pending();
        if (r) return nb::bool_(sense);
    }
    return nb::bool_(!sense);
}

// ---- integer comparison ------------------------------------------------------------------------------

// `_find_item_value`: the key's first position in the path, then what stands under it.  Null with
// ValueError pending when the path does not hold the key.
PyObject* find_item_value(Query& q, const Entry& entry, nb::handle key, bool list_element = false) {
    Py_ssize_t k = entry.index_of(key.ptr());
    // The error is left pending and null is returned, so the loop in sift_value_operator can skip
    // such an entry cheaply. sift_find_item_value instead turns it into a raised ValueError.
    if (k < 0) {
        PyErr_SetString(PyExc_ValueError, "tuple.index(x): x not in tuple");
        return nullptr;
    }
    return value_under(q, entry, k, list_element);
}

nb::object sift_find_item_value(Args a) {
    enum { p_self, p_item, p_key };
    Query q(a.globals, a[p_self]);
    return steal_checked(find_item_value(q, Entry(a[p_item]), a[p_key]));
}

nb::object sift_evaluate_operator(Args a) {
    enum { p_self, p_value_left, p_value_right, p_operator };
    return evaluate(operator_of(a[p_operator]), a[p_value_left], a[p_value_right], a[p_operator]);
}

nb::object sift_value_operator(Args a) {
    enum { p_self, p_key, p_operator, p_value };
    nb::handle self = a[p_self], key = a[p_key], op_text = a[p_operator];
    // The wanted value is converted before any entry is looked at, so one that is not an integer
    // raises even on an empty Sift. Nothing is logged for it, as no logger is passed.
    nb::object wanted = integer(a[p_value], nb::handle());
    Query q(a.globals, self);
    Op op = operator_of(op_text);
    Selection sel;
    if (unfilled(q.paths(), &sel)) {
        nb::object result = native_value_operator(q, sel, key, op, wanted, op_text);
        if (result.is_valid()) return result;
    }
    nb::object result = q.new_result();
    nb::object result_paths = getattr(result, PYGLUE_ID("paths"));
    nb::object entries = q.entries();
    nb::object logger;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.ptr()); ++i) {
        nb::object item = nb::borrow(PyTuple_GET_ITEM(entries.ptr(), i));
        // list_element is set so that a number inside a list can be compared: path ("n", m) with
        // leaf 5 gives 5, where the plain lookup would give an empty list.
        PyObject* found = find_item_value(q, Entry(item), key, true);
        if (!found) {
            // A ValueError here says that the path does not hold the key, and the entry is simply
            // not kept. Other errors end the filter.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) pyglue::throw_pending();
            PyErr_Clear();
            continue;
        }
        // A value that is present but not an integer raises from here and ends the whole call: for
        // ("n", "x") the thing under "n" is the key "x", which does not convert.
        if (compares(q, nb::steal(found), op, wanted, op_text, logger)) append_entry(result_paths, item);
    }
    return result;
}

// ---- value retrieval -----------------------------------------------------------------------------------

// Path prefixes already listed, by length: entries below them are not examined again.
class Exclusions {
public:
    // Once the prefix ("a",) is added, every later entry whose path starts with "a" is covered.
    // Prefixes are found by hash and equality, so their elements must be hashable; otherwise a
    // TypeError is raised.
    bool covers(const Entry& entry) {
        for (auto& [length, prefixes] : by_length_) {
            // An entry shorter than the prefix cannot lie below it, and its slice would only be
            // its whole path.
            if (entry.n < length) continue;
            nb::object prefix = steal_checked(PySequence_GetSlice(entry.fast.ptr(), 0, length));
            prefix = steal_checked(PySequence_Tuple(prefix.ptr()));
            int r = PySet_Contains(prefixes.ptr(), prefix.ptr());
            if (r < 0) pyglue::throw_pending();
            if (r) return true;
        }
        return false;
    }
    // The prefix is cut from the entry's path without the leaf. A length of 0 stores the empty
    // tuple, which covers every entry that follows.
    void add(const Entry& entry, Py_ssize_t length) {
        nb::object& prefixes = by_length_[length];
        if (!prefixes.is_valid()) prefixes = steal_checked(PySet_New(nullptr));
        nb::object prefix = steal_checked(PySequence_GetSlice(entry.fast.ptr(), 0, length));
        prefix = steal_checked(PySequence_Tuple(prefix.ptr()));
        if (PySet_Add(prefixes.ptr(), prefix.ptr()) < 0) pyglue::throw_pending();
    }

private:
    // Grouping by length lets covers() make one set lookup per distinct length, however many
    // prefixes were added.
    std::unordered_map<Py_ssize_t, nb::object> by_length_;
};

nb::list entry_by_entry_values(Query& q, nb::handle key) {
    nb::list values;
    Exclusions exclude;
    nb::object entries = q.entries();
    bool key_read = false;
    Py_ssize_t position = -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.ptr()); ++i) {
        Entry entry(nb::borrow(PyTuple_GET_ITEM(entries.ptr(), i)));
        if (exclude.covers(entry)) continue;
        // The key is examined when the first entry needs it. An empty text has no first character
        // and raises, and reading it this late keeps a Sift without entries from raising.
        if (!key_read) {
            position = position_key(key);
            key_read = true;
        }
        Py_ssize_t excluded;
        if (position >= 0) {
            // The position counts path elements only, so a path of length 3 has the positions 0 to
            // 2 and the leaf is never selected this way.
            if (entry.n <= position) continue;
            excluded = take_values(q, entry, nb::borrow(entry.at(position)), position, position, values);
        } else {
            Py_ssize_t k = entry.index_of(key.ptr());  // _find_item_value's lookup: the key's first position
            if (k < 0) continue;
            // A marker after the key means that a list is held there. The candidate is then left
            // null, which passes the list case on to take_values.
            bool list = k + 1 < entry.n && q.is_marker(entry.at(k + 1));
            nb::object candidate = list ? nb::object() : steal_checked(value_under(q, entry, k, false));
            // When the path goes on with another key, that key is the candidate and its position k
            // + 1 is passed along. For a leaf or a list -1 is passed, as no path element stands
            // for the value.
            bool element = k + 1 < entry.n && !list;
            excluded = take_values(q, entry, candidate, element ? k + 1 : -1, k, values);
        }
        // A negative result excludes nothing. Otherwise it is the length of the path prefix whose
        // further entries are skipped, so that a value shared by many entries is listed once.
        if (excluded >= 0) exclude.add(entry, excluded);
    }
    return values;
}

nb::object sift_get_values(Args a) {
    enum { p_self, p_key, p_index };
    nb::handle self = a[p_self], key = a[p_key], index = a[p_index];
    Query q(a.globals, self);
    Selection sel;
    nb::object values;
    if (unfilled(q.paths(), &sel)) values = native_get_values(q, sel, key);
    // Runs both when the entry list has already been read and when the native retrieval gave no
    // result.
    if (!values.is_valid()) values = entry_by_entry_values(q, key);
    if (index.is_none()) return values;
    return select(values, index);
}

nb::object sift_subdict(Args a) {
    enum { p_self, p_item, p_exclude_length };
    Query q(a.globals, a[p_self]);
    return q.subdict(Entry(a[p_item]), a[p_exclude_length]);
}

nb::object sift_raw(Args a) {
    enum { p_self, p_key };
    // The key text is split by the function of that name found in the module's globals, so
    // replacing it there changes how paths are read.
    nb::object keys = global(a.globals, PYGLUE_ID("str_to_list"))(a[p_key]);
    Query q(a.globals, a[p_self]);
    nb::object current = q.rebuilt();
    for (nb::handle k : keys) {
        nb::object text = str_of(k.ptr());
        // The text form is tried first, so a dictionary key "0" wins over position 0. In a list
        // the text raises a TypeError, and the integer form is tried next: the steps "a" and "0"
        // read the key "a" and then element 0.
        PyObject* found = PyObject_GetItem(current.ptr(), text.ptr());
        if (found) {
            current = nb::steal(found);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
        pyglue::HandledError first;
        nb::object number = nb::steal(PyNumber_Long(k.ptr()));
        if (number) {
            found = PyObject_GetItem(current.ptr(), number.ptr());
            if (found) {
                current = nb::steal(found);
                continue;
            }
        }
        // A step that is no integer, or an integer that is not a key, becomes the KeyError below.
        // A list position out of range is an IndexError, which is neither of the two and is passed
        // on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_KeyError)) pyglue::throw_pending();
        pyglue::HandledError second;
        raise_text(PyExc_KeyError, nb::str("'{} does not exists in the dictionary").format(k));
    }
    return current;
}

// ---- container behaviour -------------------------------------------------------------------------------

nb::object sift_init(Args a) {
    enum { p_self, p_var };
    nb::handle self = a[p_self];
    // Any false value, such as None or an empty dictionary, is replaced by a new dictionary, so an
    // empty dictionary handed in is not the one stored.
    nb::object var = truthy(a[p_var]) ? nb::borrow(a[p_var]) : nb::object(nb::dict());
    setattr(self, PYGLUE_ID("var"), var);
    nb::object flatten = global(a.globals, PYGLUE_ID("ListDict"));
    nb::object paths;
    // The framework's own flattening of a plain structure is done natively.
    if (flatten.ptr() == state.listdict && PyDict_CheckExact(var.ptr()) && PyDict_GET_SIZE(var.ptr()))
        paths = lazy_entry_list(var);
    // The general way: taken for an empty dictionary, a dict subclass, a replaced ListDict, and
    // whenever the native flattening returns nothing.
    if (!paths.is_valid()) paths = flatten(var);
    setattr(self, PYGLUE_ID("paths"), paths);
    return nb::none();
}

// The attribute is read afresh on every use, so assigning another list to `paths` takes effect at
// once.
nb::object paths_of(nb::handle self) { return getattr(self, PYGLUE_ID("paths")); }

nb::object sift_iter(Args a) {
    enum { p_self };
    return steal_checked(PyObject_GetIter(paths_of(a[p_self]).ptr()));
}

nb::object sift_repr(Args a) {
    enum { p_self };
    return nb::str("Sift(paths={})").format(paths_of(a[p_self]));
}

nb::object sift_getitem(Args a) {
    enum { p_self, p_key };
    // The key goes to the entry list as it is, so whatever that list accepts as an index works
    // here, and its result is returned unwrapped.
    return steal_checked(PyObject_GetItem(paths_of(a[p_self]).ptr(), a.raw(p_key)));
}

nb::object sift_len(Args a) {
    enum { p_self };
    nb::object paths = paths_of(a[p_self]);
    Selection sel;
    // The selection already knows its count, so asking for the length does not make the entry list
    // build its entries.
    if (unfilled(paths, &sel)) return nb::int_(sel.count);
    Py_ssize_t n = PyObject_Size(paths.ptr());
    if (n < 0) pyglue::throw_pending();
    return nb::int_(n);
}

nb::object sift_eq(Args a) {
    enum { p_self, p_other };
    // Two Sifts are equal when their entry lists are; `var` plays no part. The other object must
    // have a `paths` attribute, as it is read without a fallback.
    nb::object other_paths = getattr(a[p_other], PYGLUE_ID("paths"));
    return steal_checked(PyObject_RichCompare(paths_of(a[p_self]).ptr(), other_paths.ptr(), Py_EQ));
}

nb::object sift_count(Args a) {
    enum { p_self };
    // Goes through the length of the Sift itself, so a subclass that overrides __len__ changes
    // count() too.
    Py_ssize_t n = PyObject_Size(a.raw(p_self));
    if (n < 0) pyglue::throw_pending();
    return nb::int_(n);
}

nb::object sift_reconstruct(Args a) {
    enum { p_self };
    // Query::rebuilt() arrives here as well, since it calls the Sift's reconstruct method, so the
    // filters walk the same structure a caller would get.
    return paths_of(a[p_self]).attr("reconstruct")();
}

nb::object sift_escape_special_chars(Args a) {
    enum { p_self, p_user_input, p_special_char_list };
    return escape(a[p_user_input], a[p_special_char_list]);
}

}  // namespace

void define_sift(pyglue::Module& mod) {
    pyglue::ClassBuilder sift(mod, "Sift", nb::handle(), "Chainable queries over a nested dictionary.");
    // The enum at the top of a handler numbers its parameters in the order of the signature text
    // given here, starting with self. Adding, removing or moving a parameter in one place requires
    // the same change in the other, or the handler reads the wrong argument.
    sift.def({"__init__", "(self, var=None)", pyglue::adapt<sift_init>})
        .def({"__iter__", "(self)", pyglue::adapt<sift_iter>})
        .def({"__repr__", "(self)", pyglue::adapt<sift_repr>})
        .def({"__getitem__", "(self, key)", pyglue::adapt<sift_getitem>})
        .def({"__len__", "(self)", pyglue::adapt<sift_len>})
        .def({"__eq__", "(self, other)", pyglue::adapt<sift_eq>})
        .def({"contains", "(self, value, regex=False, _contains=True, level=None, escape_special_chars=None)",
              pyglue::adapt<sift_contains>,
              "Keep the entries whose path or leaf holds `value` (a list or tuple: a list held along the\n"
              "path equals it; `regex`: its text matches an element's whole text).  `level` widens the\n"
              "result to the entries that hold the key at that depth of a match."})
        .def({"not_contains", "(self, *args, **kwargs)", pyglue::adapt<sift_not_contains>,
              "contains() with the sense inverted."})
        .def({"_contains", "(self, value, item, _contains=False, regex=False)", pyglue::adapt<sift__contains>})
        .def({"_item_in_full_path_regex", "(self, value, full_path, _contains)",
              pyglue::adapt<sift_item_in_full_path_regex>})
        .def({"contains_key_value",
              "(self, key, value, key_regex=False, value_regex=False, _contains=True, "
              "escape_special_chars_key=None, escape_special_chars_value=None)",
              pyglue::adapt<sift_contains_key_value>, "Keep the entries in which `value` stands directly under `key`."})
        .def({"_contains_value_is_list", "(self, value, item, full_path, regex, _contains, key_indices=None)",
              pyglue::adapt<sift_contains_value_is_list>})
        .def({"not_contains_key_value", "(self, *args, **kwargs)", pyglue::adapt<sift_not_contains_key_value>,
              "contains_key_value() with the sense inverted."})
        .def({"_item_matched_full_path", "(self, value, full_path, _regex)", pyglue::adapt<sift_item_matched_full_path>})
        .def({"_index_collector", "(self, value, full_path)", pyglue::adapt<sift_index_collector>})
        .def({"_contains_key_value", "(self, value, full_path, key_indices, value_regex, _contains)",
              pyglue::adapt<sift__contains_key_value>})
        .def({"value_operator", "(self, key, operator, value)", pyglue::adapt<sift_value_operator>,
              "Keep the entries whose value under `key`, as an integer, compares with `value` by `operator`\n"
              "(one of >, <, >=, <=, ==, !=)."})
        .def({"_evaluate_operator", "(self, value_left, value_right, operator)", pyglue::adapt<sift_evaluate_operator>})
        .def({"get_values", "(self, key, index=None)", pyglue::adapt<sift_get_values>,
              "The values directly under `key` (or at path position \"[n]\") over all entries; `index`\n"
              "(\"2\", \"-1\", \"[1:3]\", ...) selects one of them or a slice."})
        .def({"_subdict", "(self, item, exclude_length)", pyglue::adapt<sift_subdict>})
        .def({"count", "(self)", pyglue::adapt<sift_count>, "The number of entries."})
        .def({"raw", "(self, key)", pyglue::adapt<sift_raw>,
              "What stands at the key-path text `key` in the rebuilt dictionary."})
        .def({"reconstruct", "(self)", pyglue::adapt<sift_reconstruct>, "The nested dictionary the entries describe."})
        .def({"_find_item_value", "(self, item, key)", pyglue::adapt<sift_find_item_value>})
        .def_static({"query_validator", "(query)", pyglue::adapt<sift_query_validator>,
                     "Whether every step of the query text calls a member of Sift."})
        .def_static({"str_to_sift_query", "(output, query)", pyglue::adapt<sift_str_to_sift_query>,
                     "Run the query text (for example contains('x').get_values('y')) on the nested dictionary\n"
                     "`output`; a Sift result is returned rebuilt."})
        .def_static({"_splitted_query_list", "(query)", pyglue::adapt<sift_splitted_query_list>})
        .def({"_escape_special_chars", "(self, user_input, special_char_list)",
              pyglue::adapt<sift_escape_special_chars>});
    sift.finish();
}

}  // namespace siftmod

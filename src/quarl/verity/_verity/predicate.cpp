// quarl.verity._verity: the Predicate base with its signals, isstr and flatten, and the helpers the
// predicates share.
#include "verity.hpp"

#include <memory>
#include <vector>

namespace veritymod {

// `g` is the globals mapping of the calling function. An error raised by the logger is thrown on,
// so a failing log call also ends the caller's work.
void log(nb::handle g, PyObject* level, nb::handle text) {
    steal_checked(PyObject_CallMethodOneArg(global(g, PYGLUE_ID("logger")).ptr(), level, text.ptr()));
}

// What `dump` returns is handed on as it is, without being turned into text. An error inside
// `dump` is thrown and does not fall back to str().
nb::object dump_or_str(nb::handle obj) {
    nb::object dump = pyglue::optional_attr(obj, PYGLUE_ID("dump"));
    if (dump) return steal_checked(PyObject_CallNoArgs(dump.ptr()));
    return steal_checked(PyObject_Str(obj.ptr()));
}

[[noreturn]] void bad_argument(const char* message) { pyglue::throw_error(PyExc_ValueError, message); }

nb::object item(nb::handle mapping, nb::handle key) { return steal_checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }

namespace {

// Holds a strong reference for the life of the process. define_base must have set it before a walk
// with Mappings::whole meets a mapping.
PyObject* mapping_item_class = nullptr;  // _MappingItem, made at import

bool is_text(PyObject* obj) { return PyUnicode_Check(obj); }

// Whether flatten unwraps `item`: an Iterable in the sense of collections.abc that is not text.
int is_nested(PyObject* item) {
    // Text must be ruled out first: a str is iterable and its characters are strs again, so
    // unwrapping "a" would yield "a" at each level until the recursion limit.
    if (PyUnicode_Check(item)) return 0;
    PyTypeObject* tp = Py_TYPE(item);
    // Exact common types are settled without the slower isinstance call; their subclasses fall
    // through to it. Bytes count as nested, so b"ab" inside a list yields the integers 97 and 98.
    if (tp == &PyList_Type || tp == &PyTuple_Type || tp == &PyDict_Type || tp == &PySet_Type ||
        tp == &PyFrozenSet_Type || tp == &PyBytes_Type)
        return 1;
    if (tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type || item == Py_None) return 0;
    // Answers 1, 0 or -1 with the error set, so callers must treat a negative answer as a failure
    // and not as true.
    return PyObject_IsInstance(item, iterable_abc);
}

// Depth-first walk over the leaves of nested iterables, one leaf per next().  The nesting lives in
// an explicit stack of iterators, bounded by the interpreter's recursion limit so that a sequence
// that contains itself ends in RecursionError rather than exhausting memory.
class FlattenWalk final : public pyglue::IteratorState {
public:
    // Only stores the sequence. Its iterator is made by the first next(), so a `seq` that cannot
    // be iterated raises there and not at construction.
    explicit FlattenWalk(nb::handle seq, Mappings mappings = Mappings::keys)
        : seq_(nb::borrow(seq)), mappings_(mappings) {}

    // The next leaf (new reference), or null: exhausted with no error set, or failed.
    PyObject* next() override {
        // The outermost object is iterated without asking is_nested or looking for a mapping. A
        // str passed as `seq` itself therefore comes apart into characters, and a dict into its
        // keys, even with Mappings::whole.
        if (seq_) {
            PyObject* it = PyObject_GetIter(seq_.ptr());
            // Dropped before the error check, so that after a failed start a further call finds an
            // empty stack and simply reports the end.
            seq_.reset();
            if (!it) return nullptr;
            stack_.push_back(nb::steal(it));
        }
        // For [1, [2, 3], 4] the first call returns 1. The second pushes an iterator over [2, 3]
        // and returns 2, the third returns 3, and the fourth pops the exhausted inner iterator and
        // returns 4 from the outer one.
        while (!stack_.empty()) {
            PyObject* item = PyIter_Next(stack_.back().ptr());
            // PyIter_Next gives null both at the end and on failure; only the error indicator
            // tells them apart. At a plain end the walk goes back to the enclosing iterator.
            if (!item) {
                if (PyErr_Occurred()) return nullptr;
                stack_.pop_back();
                continue;
            }
            // Owns the item from here on, so that each early return drops it; for a leaf,
            // release() passes the reference to the caller.
            nb::object holder = nb::steal(item);
            // This has to come before is_nested, which would also accept a mapping and unwrap it
            // into its keys.
            if (mappings_ == Mappings::whole) {
                int mapping = PyDict_Check(item) ? 1 : PyObject_IsInstance(item, mapping_abc);
                if (mapping < 0) return nullptr;
                // Calling the dict subclass copies the mapping shallowly, so the leaf does not
                // follow later insertions into the original. Its values are not flattened.
                if (mapping) return PyObject_CallOneArg(mapping_item_class, item);
            }
            int nested = is_nested(item);
            if (nested == 0) return holder.release().ptr();
            if (nested < 0) return nullptr;
            // The stack holds one iterator per open level. With a limit of 1000, an iterable met
            // while 1000 iterators are open is refused.
            if (stack_.size() >= size_t(Py_GetRecursionLimit())) {
                PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while flattening");
                return nullptr;
            }
            PyObject* it = PyObject_GetIter(item);
            if (!it) return nullptr;
            stack_.push_back(nb::steal(it));
        }
        return nullptr;
    }

    // Reports the held references to the cycle collector. A new field that holds Python objects
    // must be added here too.
    int traverse(visitproc visit, void* arg) const override {
        return pyglue::visit_objects(visit, arg, seq_, stack_);
    }

private:
    nb::object seq_;  // until the walk starts
    Mappings mappings_;
    // The innermost open iterator is at the back; empty before the walk starts and after it ends.
    std::vector<nb::object> stack_;
};

// The leaves of `seq`, collected at once into `result` (a new list or set) with `add`.
nb::object collect_leaves(nb::handle seq, nb::object result, int (*add)(PyObject*, PyObject*),
                          Mappings mappings) {
    FlattenWalk walk(seq, mappings);
    // Both adders take their own reference, so `leaf` may drop its own after each turn. The loop
    // ends on null for the end and for a failure alike, hence the error check after it.
    while (nb::object leaf = nb::steal(walk.next())) {
        if (add(result.ptr(), leaf.ptr()) < 0) pyglue::throw_pending();
    }
    if (PyErr_Occurred()) pyglue::throw_pending();
    return result;
}

}  // namespace

nb::object flatten_to_list(nb::handle seq, Mappings mappings) {
    return collect_leaves(seq, steal_checked(PyList_New(0)), PyList_Append, mappings);
}

nb::object items_to_list(nb::handle seq) { return flatten_to_list(seq, Mappings::whole); }
// Equal leaves collapse into one. A leaf that cannot be hashed makes PySet_Add fail, and that
// error is thrown.
nb::object items_to_set(nb::handle seq) {
    return collect_leaves(seq, steal_checked(PySet_New(nullptr)), PySet_Add, Mappings::whole);
}

namespace {

// _MappingItem.__hash__(self): the hash of its keys, so that equal mappings hash alike.
nb::object mapping_item_hash(Args a) {
    enum { p_self };
    // A frozenset ignores order, as dict equality does. Values stay out because they may be
    // unhashable: {1: 'a'} and {1: 'b'} share a hash, and the equality inherited from dict then
    // tells them apart.
    nb::object keys = steal_checked(PyFrozenSet_New(a.raw(p_self)));
    Py_hash_t hash = PyObject_Hash(keys.ptr());
    if (hash == -1) pyglue::throw_pending();
    return steal_checked(PyLong_FromSsize_t(hash));
}

nb::object isstr(Args a) {
    enum { p_s };
    return nb::bool_(is_text(a.raw(p_s)));
}

nb::object flatten(Args a) {
    enum { p_seq };
    // Uses the default Mappings::keys, so a nested {'a': 1} yields 'a'. The iterator owns the
    // walk, and nothing is read from `seq` until its first next().
    return pyglue::make_iterator(std::make_unique<FlattenWalk>(a[p_seq]), "flatten");
}

nb::object false_signal_init(Args a) {
    enum { p_self, p_value, p_args };
    nb::handle self = a[p_self];
    nb::object parts = steal_checked(PyList_New(0));
    append(parts, a[p_value]);
    for (nb::handle part : nb::borrow<nb::tuple>(a[p_args])) append(parts, part);
    // All parts become the single element of `args`, which is what str() of the exception shows:
    // ('a', 'b', 'c') gives "a\nb\nc".
    nb::object message = join("\n", parts);
    setattr(self, PYGLUE_ID("args"), nb::make_tuple(message));
    return nb::none();
}

// The truth protocol: run test afresh, keep its truth in last_result and answer it.
PyObject* predicate_truth(Args a) {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    // Looked up on the instance, so the test of a subclass runs. If it raises, or its result has
    // no truth value, last_result keeps the previous outcome.
    PyObject* result = PyObject_CallMethodNoArgs(self, PYGLUE_ID("test"));
    if (!result) return nullptr;
    int outcome = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (outcome < 0) return nullptr;
    // Stores a real bool and not the raw result, since Python accepts nothing else from
    // `__bool__`.
    if (PyObject_SetAttr(self, PYGLUE_ID("last_result"), outcome ? Py_True : Py_False) < 0) return nullptr;
    return PyObject_GetAttr(self, PYGLUE_ID("last_result"));
}

nb::object predicate_test(Args) { return nb::bool_(false); }

nb::object predicate_assert_test(Args a) {
    enum { p_self, p_args };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    // Taking the truth value goes through `__bool__`, which runs test and stores last_result. The
    // dump below must come after it to explain this very outcome.
    if (truthy(self)) return nb::none();
    nb::object dump = call_method(self, PYGLUE_ID("dump"));
    nb::object parts = steal_checked(PySequence_List(a.raw(p_args)));
    // The dump goes last, so assert_test("x") raises a signal whose message is "x", a line break
    // and then the dump.
    append(parts, dump);
    nb::object args = steal_checked(PyList_AsTuple(parts.ptr()));
    nb::object signal = steal_checked(PyObject_Call(global(g, PYGLUE_ID("PredicateTestedFalseSignal")).ptr(),
                                                    args.ptr(), nullptr));
    pyglue::raise(signal);
}

nb::object predicate_dump(Args a) {
    enum { p_self };
    return nb::str("Predicate (last_result = {})").format(getattr(a[p_self], PYGLUE_ID("last_result")));
}

}  // namespace

// Reads the stored outcome and does not compare again. The caller owes the closing bracket of the
// class in both cases, and the verdict's bracket before it when the answer is true.
bool open_equality_dump(nb::handle self, nb::handle pieces, nb::handle actual, nb::handle expected) {
    append(pieces, nb::str("{} (\n").format(class_name(self)));
    append(pieces, nb::str("(test if actual {} \n== expected {})").format(actual, expected));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    // None has to be sorted out before the truth check, which would report it as not equal. It
    // stays None when only test() was called directly, because last_result is set by the truth
    // protocol.
    if (last_result.is_none()) {
        append(pieces, nb::str(", \nNotTestedYet"));
        return false;
    }
    if (truthy(last_result)) {
        append(pieces, nb::str(", \nAreEqual"));
        return false;
    }
    append(pieces, nb::str(", \nAreNotEqual : (\n"));
    return true;
}

void declare_predicate(pyglue::Module& mod, nb::handle base, const char* name, const char* doc,
                       const pyglue::FunctionDef& init, pyglue::Impl test, pyglue::Impl dump,
                       Order order) {
    pyglue::ClassBuilder cls(mod, name, base, doc);
    cls.def(init);
    if (order == Order::dump_first) cls.def({"dump", "(self)", dump});
    cls.def({"test", "(self)", test});
    if (order == Order::test_first) cls.def({"dump", "(self)", dump});
    cls.finish();
}

nb::object define_base(pyglue::Module& mod) {
    mod.def({"isstr", "(s)", pyglue::adapt<isstr>, "Whether s is a text string (str or a subclass of it)."});
    mod.def({"flatten", "(seq)", pyglue::adapt<flatten>,
             "Lazily yield the leaves of seq: nested iterables are unwrapped depth-first, left to right; "
             "text strings stay whole."});

    pyglue::ClassBuilder mapping_item(mod, "_MappingItem", reinterpret_cast<PyObject*>(&PyDict_Type),
                                      "A mapping met inside a compared collection: a dict that hashes by its "
                                      "keys, so sets hold it and compare it by value.");
    mapping_item.def({"__hash__", "(self)", pyglue::adapt<mapping_item_hash>});
    // The reference is released and not dropped, which keeps the class alive behind the raw
    // pointer.
    mapping_item_class = mapping_item.finish().release().ptr();

    nb::handle assertion_error = PyExc_AssertionError;
    pyglue::ClassBuilder false_signal(mod, "PredicateTestedFalseSignal", assertion_error,
                                      "Raised when a predicate tests false; its message is its text parts, one "
                                      "per line.");
    false_signal.def({"__init__", "(self, value='', *args)", pyglue::adapt<false_signal_init>});
    false_signal.finish();
    pyglue::ClassBuilder(mod, "PredicateTestedTrueSignal", assertion_error,
                         "Raised to end a prerequisite's polling loop with a true result.")
        .finish();

    pyglue::ClassBuilder predicate(mod, "Predicate", nb::handle(),
                                   "Base of every predicate: taking its truth value, or calling it, runs test "
                                   "afresh and keeps the outcome in last_result; dump explains it.");
    // As a class attribute, last_result reads None on an instance that was not tested yet.
    predicate.attr("last_result", nb::none())
        .def({"test", "(self)", pyglue::adapt<predicate_test>, "The condition; the base tests false."})
        .def({"__nonzero__", "(self)", pyglue::adapt<predicate_truth>,
              "Run test, store its truth in last_result and return it."});
    // Both names are bound to the same function object as `__nonzero__`, which must be defined
    // before it is fetched here. A subclass changes the outcome by overriding test; overriding
    // `__nonzero__` alone would not affect bool() or a call.
    predicate.attr("__bool__", predicate.function("__nonzero__"))
        .attr("__call__", predicate.function("__nonzero__"))
        .def({"assert_test", "(self, *args)", pyglue::adapt<predicate_assert_test>,
              "Return None when the predicate tests true; otherwise raise PredicateTestedFalseSignal with the "
              "given texts followed by the dump."})
        .def({"dump", "(self)", pyglue::adapt<predicate_dump>, "Text explaining the last outcome."});
    return predicate.finish();
}

}  // namespace veritymod

// quarl.verity._verity: predicates, objects whose truth value runs a test and whose dump explains
// the outcome: the Predicate base with its signals and flattening, the and/or/not combinators, the
// timed predicates and prerequisites that poll, and the membership, call, range, equality,
// subset/superset and sequence-diff comparisons.
#include "verity.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veritymod {
namespace {

namespace nb = nanobind;
using pyglue::append;
using pyglue::Args;
using pyglue::contains;
using pyglue::getattr;
using pyglue::global;
using pyglue::less;
using pyglue::setattr;
using pyglue::call_method;
using pyglue::check;
using pyglue::class_name;
using pyglue::equal;
using pyglue::is_instance;
using pyglue::join;
using pyglue::new_list;
using pyglue::steal_checked;
using pyglue::truthy;

PyObject* mapping_item_class = nullptr;  // _MappingItem, made at import

// ---- small helpers ----------------------------------------------------------------------------

void log(nb::handle g, PyObject* level, nb::handle text) {
    steal_checked(PyObject_CallMethodOneArg(global(g, PYGLUE_ID("logger")).ptr(), level, text.ptr()));
}

// An object's own dump when it has an attribute `dump`, else its text form.
nb::object dump_or_str(nb::handle obj) {
    nb::object dump = pyglue::optional_attr(obj, PYGLUE_ID("dump"));
    if (dump) return steal_checked(PyObject_CallNoArgs(dump.ptr()));
    return steal_checked(PyObject_Str(obj.ptr()));
}

// ---- isstr and flatten ------------------------------------------------------------------------

bool is_text(PyObject* obj) { return PyUnicode_Check(obj); }

// Whether flatten unwraps `item`: an Iterable in the sense of collections.abc that is not text.
int is_nested(PyObject* item) {
    if (PyUnicode_Check(item)) return 0;
    PyTypeObject* tp = Py_TYPE(item);
    if (tp == &PyList_Type || tp == &PyTuple_Type || tp == &PyDict_Type || tp == &PySet_Type ||
        tp == &PyFrozenSet_Type || tp == &PyBytes_Type)
        return 1;
    if (tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type || item == Py_None) return 0;
    return PyObject_IsInstance(item, iterable_abc);
}

// How the walk treats a mapping nested in the collection: unwrapped into its keys (flatten's rule), or
// kept whole as one hashable item that compares by value (the collection predicates' rule).
enum class Mappings { keys, whole };

// Depth-first walk over the leaves of nested iterables, one leaf per next().  The nesting lives in
// an explicit stack of iterators, bounded by the interpreter's recursion limit so that a sequence
// that contains itself ends in RecursionError rather than exhausting memory.
class FlattenWalk final : public pyglue::IteratorState {
public:
    explicit FlattenWalk(nb::handle seq, Mappings mappings = Mappings::keys)
        : seq_(nb::borrow(seq)), mappings_(mappings) {}

    // The next leaf (new reference), or null: exhausted with no error set, or failed.
    PyObject* next() override {
        if (seq_) {
            PyObject* it = PyObject_GetIter(seq_.ptr());
            seq_.reset();
            if (!it) return nullptr;
            stack_.push_back(nb::steal(it));
        }
        while (!stack_.empty()) {
            PyObject* item = PyIter_Next(stack_.back().ptr());
            if (!item) {
                if (PyErr_Occurred()) return nullptr;
                stack_.pop_back();
                continue;
            }
            nb::object holder = nb::steal(item);
            if (mappings_ == Mappings::whole) {
                int mapping = PyDict_Check(item) ? 1 : PyObject_IsInstance(item, mapping_abc);
                if (mapping < 0) return nullptr;
                if (mapping) return PyObject_CallOneArg(mapping_item_class, item);
            }
            int nested = is_nested(item);
            if (nested == 0) return holder.release().ptr();
            if (nested < 0) return nullptr;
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

    int traverse(visitproc visit, void* arg) const override {
        return pyglue::visit_objects(visit, arg, seq_, stack_);
    }

private:
    nb::object seq_;  // until the walk starts
    Mappings mappings_;
    std::vector<nb::object> stack_;
};

// The leaves of `seq`, collected at once into `result` (a new list or set) with `add`.
nb::object collect_leaves(nb::handle seq, nb::object result, int (*add)(PyObject*, PyObject*),
                          Mappings mappings) {
    FlattenWalk walk(seq, mappings);
    while (nb::object leaf = nb::steal(walk.next())) {
        if (add(result.ptr(), leaf.ptr()) < 0) pyglue::throw_pending();
    }
    if (PyErr_Occurred()) pyglue::throw_pending();
    return result;
}

nb::object flatten_to_list(nb::handle seq, Mappings mappings = Mappings::keys) {
    return collect_leaves(seq, steal_checked(PyList_New(0)), PyList_Append, mappings);
}

// The items that the collection predicates compare: nested mappings count by value, not by their keys.
nb::object items_to_list(nb::handle seq) { return flatten_to_list(seq, Mappings::whole); }
nb::object items_to_set(nb::handle seq) {
    return collect_leaves(seq, steal_checked(PySet_New(nullptr)), PySet_Add, Mappings::whole);
}

// _MappingItem.__hash__(self): the hash of its keys, so that equal mappings hash alike.
nb::object mapping_item_hash(Args a) {
    enum { p_self };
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
    return pyglue::make_iterator(std::make_unique<FlattenWalk>(a[p_seq]), "flatten");
}

// ---- signals ----------------------------------------------------------------------------------

nb::object false_signal_init(Args a) {
    enum { p_self, p_value, p_args };
    nb::handle self = a[p_self];
    nb::object parts = steal_checked(PyList_New(0));
    append(parts, a[p_value]);
    for (nb::handle part : nb::borrow<nb::tuple>(a[p_args])) append(parts, part);
    nb::object message = join("\n", parts);
    setattr(self, PYGLUE_ID("args"), nb::make_tuple(message));
    return nb::none();
}

// ---- Predicate --------------------------------------------------------------------------------

// The truth protocol: run test afresh, keep its truth in last_result and answer it.
PyObject* predicate_truth(Args a) {
    enum { p_self };
    PyObject* self = a.raw(p_self);
    PyObject* result = PyObject_CallMethodNoArgs(self, PYGLUE_ID("test"));
    if (!result) return nullptr;
    int outcome = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (outcome < 0) return nullptr;
    if (PyObject_SetAttr(self, PYGLUE_ID("last_result"), outcome ? Py_True : Py_False) < 0) return nullptr;
    return PyObject_GetAttr(self, PYGLUE_ID("last_result"));
}

nb::object predicate_test(Args) { return nb::bool_(false); }

nb::object predicate_assert_test(Args a) {
    enum { p_self, p_args };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    if (truthy(self)) return nb::none();
    nb::object dump = call_method(self, PYGLUE_ID("dump"));
    nb::object parts = steal_checked(PySequence_List(a.raw(p_args)));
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

// ---- TimedPredicate ---------------------------------------------------------------------------

nb::object now(nb::handle g) {
    return call_method(global(g, PYGLUE_ID("time")), PYGLUE_ID("time"));
}

nb::object subtract(nb::handle x, nb::handle y) { return steal_checked(PyNumber_Subtract(x.ptr(), y.ptr())); }

// A keyword setting of the constructor, or its default.
nb::object setting(nb::handle kwargs, const char* name, nb::handle fallback) {
    PyObject* value = PyDict_GetItemString(kwargs.ptr(), name);
    return nb::borrow(value ? value : fallback.ptr());
}

nb::object timed_init(Args a) {
    enum { p_self, p_test_args, p_kwargs };
    nb::handle g = a.globals;
    nb::handle self = a[p_self], test_args = a[p_test_args], kwargs = a[p_kwargs];
    setattr(self, PYGLUE_ID("last_elapsed_time"), nb::none());
    nb::object default_interval = global(g, PYGLUE_ID("DEFAULT_INTERVAL"));
    nb::object timeout = setting(kwargs, "timeout", nb::none());
    nb::object iterations = setting(kwargs, "iterations", nb::none());
    nb::object interval = setting(kwargs, "interval", default_interval);
    if (truthy(timeout) && truthy(iterations))
        pyglue::throw_error(PyExc_ValueError, "timeout and iterations are mutually exclusive, yet they were both specified.");
    if (!truthy(timeout) && !truthy(iterations))
        pyglue::throw_error(PyExc_ValueError,
                            "Neither timeout nor iterations were specified.  Please specify at least one.");
    if (truthy(iterations)) {
        setattr(self, PYGLUE_ID("_iterations"), iterations);
        setattr(self, PYGLUE_ID("_timeout"), steal_checked(PyNumber_Multiply(iterations.ptr(), interval.ptr())));
    } else {
        if (less(timeout, interval)) {
            log(g, PYGLUE_ID("warning"),
                nb::str("The timeout was specified as {}, which being less than the interval value {} could lead "
                        "to unnecessary waiting.")
                    .format(timeout, interval));
            int is_default = PyObject_RichCompareBool(interval.ptr(), default_interval.ptr(), Py_EQ);
            if (is_default < 0) pyglue::throw_pending();
            if (is_default) {
                log(g, PYGLUE_ID("warning"), nb::str("Reassigning the default interval value to {}.").format(timeout));
                interval = timeout;
            }
        }
        setattr(self, PYGLUE_ID("_timeout"), timeout);
    }
    setattr(self, PYGLUE_ID("_interval"), interval);
    setattr(self, PYGLUE_ID("object_list"), flatten_to_list(new_list(test_args)));
    return nb::none();
}

void set_elapsed(nb::handle self, nb::handle g, nb::handle start_time) {
    setattr(self, PYGLUE_ID("last_elapsed_time"), subtract(now(g), start_time));
}

nb::object timed_iterate(Args a) {
    enum { p_self, p_testFunction, p_valToReturnOnTimeout };
    nb::handle g = a.globals;
    nb::handle self = a[p_self], test_function = a[p_testFunction], on_timeout = a[p_valToReturnOnTimeout];
    if (!PyCallable_Check(test_function.ptr()))
        pyglue::throw_error(PyExc_ValueError, "testFunction must be a callable.");
    log(g, PYGLUE_ID("debug"),
        nb::str("{} is checking predicates over {:0.1f}s at {:0.1f}s intervals.")
            .format(class_name(self), getattr(self, PYGLUE_ID("_timeout")), getattr(self, PYGLUE_ID("_interval"))));
    nb::object interval = getattr(self, PYGLUE_ID("_interval"));
    nb::object start_time = now(g);
    nb::object end_time = steal_checked(PyNumber_Add(start_time.ptr(), getattr(self, PYGLUE_ID("_timeout")).ptr()));
    nb::object current_time = start_time;
    // A budget of zero or less still tests once and answers from that test, without waiting.
    bool has_budget = less(start_time, end_time);
    do {
        nb::object cstime = current_time;
        set_elapsed(self, g, start_time);
        log(g, PYGLUE_ID("debug"),
            nb::str("Elapsed time [{:0.1f}s of {:0.1f}s] ")
                .format(getattr(self, PYGLUE_ID("last_elapsed_time")), getattr(self, PYGLUE_ID("_timeout"))));
        bool tested = pyglue::drop_result(PyObject_CallNoArgs(test_function.ptr()));  // its result is unused
        if (!tested) {
            // As a `finally`: the elapsed time is brought up to date, then the error goes on.
            pyglue::HandledError failure;
            set_elapsed(self, g, start_time);
            failure.reraise();
        }
        set_elapsed(self, g, start_time);
        if (!has_budget) break;
        nb::object sleeper = getattr(self, PYGLUE_ID("sleepUntilCheckIntervalExpired"));
        current_time = sleeper(cstime, interval);
        setattr(self, PYGLUE_ID("last_elapsed_time"), subtract(current_time, start_time));
    } while (less(current_time, end_time));
    return nb::borrow(on_timeout);
}

nb::object sleep_until_interval_expired(Args a) {
    enum { p_cstime, p_interval };
    nb::handle g = a.globals;
    nb::handle cstime = a[p_cstime], interval = a[p_interval];
    nb::object dtime = subtract(now(g), cstime);
    if (less(dtime, interval)) {
        nb::object time_to_sleep = subtract(interval, dtime);
        log(g, PYGLUE_ID("debug"), nb::str("Sleeping remaining {:0.1f} seconds in interval").format(time_to_sleep));
        steal_checked(PyObject_CallMethodOneArg(global(g, PYGLUE_ID("time")).ptr(), PYGLUE_ID("sleep"), time_to_sleep.ptr()));
    }
    return now(g);
}

nb::object time_remaining(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object elapsed = getattr(self, PYGLUE_ID("last_elapsed_time"));
    nb::object timeout = getattr(self, PYGLUE_ID("_timeout"));
    if (!truthy(elapsed)) return timeout;
    nb::object left = subtract(timeout, elapsed);
    if (less(left, nb::int_(0))) return nb::int_(0);
    return left;
}

// ---- Prerequisite and PrerequisiteWhile -------------------------------------------------------

nb::object prerequisite_init(Args a) {
    enum { p_self, p_test_args, p_kwargs };
    nb::handle g = a.globals;
    setattr(a[p_self], PYGLUE_ID("andPredicate"), nb::none());
    nb::object init = getattr(global(g, PYGLUE_ID("TimedPredicate")), PYGLUE_ID("__init__"));
    nb::object args = steal_checked(PySequence_List(a.raw(p_test_args)));
    if (PyList_Insert(args.ptr(), 0, a.raw(p_self)) < 0) pyglue::throw_pending();
    nb::object tuple = steal_checked(PyList_AsTuple(args.ptr()));
    steal_checked(PyObject_Call(init.ptr(), tuple.ptr(), a.raw(p_kwargs)));
    return nb::none();
}

// The timed test of both prerequisites: a fresh AndPredicate over the objects, the loop with this
// instance's iteration step, and `signal` out of the loop turned into `signalled`.
nb::object run_prerequisite(Args a, bool on_timeout, PyObject* signal_name, bool signalled) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    nb::object objects = steal_checked(PySequence_Tuple(getattr(self, PYGLUE_ID("object_list")).ptr()));
    setattr(self, PYGLUE_ID("andPredicate"),
            steal_checked(PyObject_Call(global(g, PYGLUE_ID("AndPredicate")).ptr(), objects.ptr(), nullptr)));
    nb::object timed_iterate = getattr(self, PYGLUE_ID("timed_iterate"));
    nb::object signal = global(g, signal_name);
    nb::dict kwargs;
    kwargs["testFunction"] = getattr(self, PYGLUE_ID("test_during_iteration"));
    kwargs["valToReturnOnTimeout"] = nb::bool_(on_timeout);
    nb::object no_args = steal_checked(PyTuple_New(0));
    PyObject* result = PyObject_Call(timed_iterate.ptr(), no_args.ptr(), kwargs.ptr());
    if (result) return nb::steal(result);
    if (!PyErr_ExceptionMatches(signal.ptr())) pyglue::throw_pending();
    PyErr_Clear();
    return nb::bool_(signalled);
}

nb::object prerequisite_test(Args a) {
    return run_prerequisite(a, false, PYGLUE_ID("PredicateTestedTrueSignal"), true);
}

nb::object prerequisite_while_test(Args a) {
    return run_prerequisite(a, true, PYGLUE_ID("PredicateTestedFalseSignal"), false);
}

[[noreturn]] void raise_signal(nb::handle g, PyObject* name) {
    pyglue::raise(pyglue::make_exception(global(g, name)));
}

nb::object prerequisite_test_during_iteration(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::object and_predicate = getattr(a[p_self], PYGLUE_ID("andPredicate"));
    if (truthy(and_predicate)) raise_signal(g, PYGLUE_ID("PredicateTestedTrueSignal"));
    log(g, PYGLUE_ID("info"), call_method(and_predicate, PYGLUE_ID("dump")));
    call_method(and_predicate, PYGLUE_ID("remove_last_passed"));
    return nb::none();
}

nb::object prerequisite_while_test_during_iteration(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::object and_predicate = getattr(a[p_self], PYGLUE_ID("andPredicate"));
    if (!truthy(and_predicate)) raise_signal(g, PYGLUE_ID("PredicateTestedFalseSignal"));
    return nb::none();
}

nb::object prerequisite_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object elapsed = getattr(self, PYGLUE_ID("last_elapsed_time"));
    nb::object last_elapsed = nb::none();
    if (truthy(elapsed))
        last_elapsed = steal_checked(PyFloat_FromString(nb::str("{0:.2f}").format(elapsed).ptr()));
    nb::object and_predicate = getattr(self, PYGLUE_ID("andPredicate"));
    nb::object timeout = getattr(self, PYGLUE_ID("_timeout"));
    if (and_predicate.is_none())
        return nb::str("{} (max wait time: {}, last elapsed: {})").format(class_name(self), timeout, last_elapsed);
    return nb::str("{} (max wait time: {}, last elapsed: {}, \n{})")
        .format(class_name(self), timeout, last_elapsed, call_method(and_predicate, PYGLUE_ID("dump")));
}

// ---- AndPredicate, OrPredicate, NotPredicate --------------------------------------------------

nb::object combinator_init(Args a) {
    enum { p_self, p_test_args };
    nb::handle self = a[p_self];
    nb::object object_list = flatten_to_list(new_list(a[p_test_args]));
    setattr(self, PYGLUE_ID("object_list"), object_list);
    setattr(self, PYGLUE_ID("last_passed"), steal_checked(PyList_New(0)));
    setattr(self, PYGLUE_ID("last_failed"), steal_checked(PyList_New(0)));
    setattr(self, PYGLUE_ID("last_untested"), object_list);
    return nb::none();
}

// Drops the first `count` members of a list when it goes out of scope, also while an error is
// propagating: the members taken from the front of `last_untested` leave it in one move.
class DropFront {
public:
    explicit DropFront(nb::handle list) : list_(list) {}
    ~DropFront() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_ssize_t size = PyList_GET_SIZE(list_.ptr());
        if (PyList_SetSlice(list_.ptr(), 0, count < size ? count : size, nullptr) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    DropFront(const DropFront&) = delete;
    DropFront& operator=(const DropFront&) = delete;
    Py_ssize_t count = 0;

private:
    nb::handle list_;
};

// One combinator test: members in order until one has the deciding truth value (false for AND,
// true for OR), which is filed and decides the result; the others are filed as they pass or fail.
// Members may themselves be combinators: testing and dumping them nests one level per member.
constexpr const char* through_members = " while testing the members of a combined predicate";

nb::object combinator_test(Args a, const char* word, bool deciding) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    pyglue::RecursionGuard guard(through_members);
    guard.check();
    nb::object untested = new_list(getattr(self, PYGLUE_ID("object_list")));
    setattr(self, PYGLUE_ID("last_untested"), untested);
    nb::object failed = steal_checked(PyList_New(0));
    setattr(self, PYGLUE_ID("last_failed"), failed);
    nb::object passed = steal_checked(PyList_New(0));
    setattr(self, PYGLUE_ID("last_passed"), passed);
    nb::str with_dump((std::string(word) + " is checking predicate: {}, {}").c_str());
    nb::str without_dump((std::string(word) + " is checking predicate: {}").c_str());
    // Members are taken from the front of `untested` one by one; removing each at once would make
    // a long series quadratic, so they are dropped together when the test ends, however it ends.
    DropFront taken(untested);
    while (taken.count < PyList_GET_SIZE(untested.ptr())) {
        nb::object current = nb::borrow(PyList_GET_ITEM(untested.ptr(), taken.count));
        ++taken.count;
        nb::object dump = pyglue::optional_attr(current, PYGLUE_ID("dump"));
        if (dump) {
            nb::object text = steal_checked(PyObject_CallNoArgs(dump.ptr()));
            log(g, PYGLUE_ID("debug"), with_dump.format(text, current));
        } else {
            log(g, PYGLUE_ID("debug"), without_dump.format(current));
        }
        bool outcome = truthy(current);
        append(outcome ? passed : failed, current);
        if (outcome == deciding) return nb::bool_(deciding);
    }
    return nb::bool_(!deciding);
}

nb::object and_test(Args a) { return combinator_test(a, "AndPredicate", false); }
nb::object or_test(Args a) { return combinator_test(a, "OrPredicate", true); }

nb::object and_remove_last_passed(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object object_list = getattr(self, PYGLUE_ID("object_list"));
    for (nb::handle member : getattr(self, PYGLUE_ID("last_passed"))) {
        // list.remove without its ValueError: a member no longer there is passed over, while an
        // error of the equality comparison still propagates.
        Py_ssize_t size = PyObject_Length(object_list.ptr());
        if (size < 0) pyglue::throw_pending();
        for (Py_ssize_t i = 0; i < size; ++i) {
            nb::object element = steal_checked(PySequence_GetItem(object_list.ptr(), i));
            int equal = PyObject_RichCompareBool(element.ptr(), member.ptr(), Py_EQ);
            if (equal < 0) pyglue::throw_pending();
            if (equal) {
                if (PySequence_DelItem(object_list.ptr(), i) < 0) pyglue::throw_pending();
                break;
            }
        }
    }
    return nb::none();
}

nb::object render_members(nb::handle members) {
    nb::object texts = steal_checked(PyList_New(0));
    for (nb::handle member : members) append(texts, dump_or_str(member));
    return join("\n          ", texts);
}

nb::object combinator_dump(Args a, const char* word) {
    enum { p_self };
    nb::handle self = a[p_self];
    pyglue::RecursionGuard guard(through_members);
    guard.check();
    nb::object passed = render_members(getattr(self, PYGLUE_ID("last_passed")));
    nb::object failed = render_members(getattr(self, PYGLUE_ID("last_failed")));
    nb::object untested = render_members(getattr(self, PYGLUE_ID("last_untested")));
    nb::str layout((std::string(word) + " (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})").c_str());
    return layout.format(passed, failed, untested);
}

nb::object and_dump(Args a) { return combinator_dump(a, "AndPredicate"); }
nb::object or_dump(Args a) { return combinator_dump(a, "OrPredicate"); }

nb::object not_init(Args a) {
    enum { p_self, p_object_to_test };
    setattr(a[p_self], PYGLUE_ID("object_to_test"), a[p_object_to_test]);
    return nb::none();
}

nb::object not_test(Args a) {
    enum { p_self };
    return nb::bool_(!truthy(getattr(a[p_self], PYGLUE_ID("object_to_test"))));
}

nb::object not_dump(Args a) {
    enum { p_self };
    return nb::str("NotPredicate ({})").format(dump_or_str(getattr(a[p_self], PYGLUE_ID("object_to_test"))));
}

// ---- InPredicate, print_func, FunctionCallEqualsPredicate, InRangePredicate -------------------

nb::object in_init(Args a) {
    enum { p_self, p_candidate_member_object, p_sequence };
    setattr(a[p_self], PYGLUE_ID("candidate_member_object"), a[p_candidate_member_object]);
    setattr(a[p_self], PYGLUE_ID("sequence"), a[p_sequence]);
    return nb::none();
}

nb::object in_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return nb::bool_(contains(getattr(self, PYGLUE_ID("sequence")), getattr(self, PYGLUE_ID("candidate_member_object"))));
}

nb::object in_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return nb::str("InPredicate ({}, {})")
        .format(getattr(self, PYGLUE_ID("candidate_member_object")), getattr(self, PYGLUE_ID("sequence")));
}

nb::object print_func(Args a) {
    enum { p_func, p_args, p_kwargs };
    nb::handle g = a.globals;
    nb::handle func = a[p_func];
    nb::object sig = global(g, PYGLUE_ID("signature"))(func);
    nb::object bind = getattr(sig, PYGLUE_ID("bind"));
    nb::object bound = steal_checked(PyObject_Call(bind.ptr(), a.raw(p_args), a.raw(p_kwargs)));
    nb::object arguments = getattr(bound, PYGLUE_ID("arguments"));
    nb::object empty = getattr(sig, PYGLUE_ID("empty"));
    nb::object parameters = getattr(sig, PYGLUE_ID("parameters"));
    for (nb::handle parameter : call_method(parameters, PYGLUE_ID("values"))) {
        nb::object name = getattr(parameter, PYGLUE_ID("name"));
        nb::object fallback = getattr(parameter, PYGLUE_ID("default"));
        if (!contains(arguments, name) && fallback.ptr() != empty.ptr())
            if (PyObject_SetItem(arguments.ptr(), name.ptr(), fallback.ptr()) < 0) pyglue::throw_pending();
    }
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("{} (").format(getattr(func, PYGLUE_ID("__name__"))));
    nb::str entry("{}{}={!r}");
    const char* separator = "";
    for (nb::handle item : call_method(arguments, PYGLUE_ID("items"))) {
        append(pieces, entry.format(separator, item[0], item[1]));
        separator = ", ";
    }
    append(pieces, nb::str(")"));
    return join("", pieces);
}

nb::object call_init(Args a) {
    enum { p_self, p_function, p_expected_function_result, p_args, p_kwargs };
    nb::handle self = a[p_self];
    setattr(self, PYGLUE_ID("func"), a[p_function]);
    setattr(self, PYGLUE_ID("expected_function_result"), a[p_expected_function_result]);
    setattr(self, PYGLUE_ID("args"), a[p_args]);
    setattr(self, PYGLUE_ID("kwargs"), a[p_kwargs]);
    setattr(self, PYGLUE_ID("last_function_result"), nb::none());
    return nb::none();
}

nb::object call_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object func = getattr(self, PYGLUE_ID("func"));
    nb::object args = steal_checked(PySequence_Tuple(getattr(self, PYGLUE_ID("args")).ptr()));
    nb::object kwargs = steal_checked(PyDict_New());
    if (PyDict_Merge(kwargs.ptr(), getattr(self, PYGLUE_ID("kwargs")).ptr(), 1) < 0) pyglue::throw_pending();
    nb::object result = steal_checked(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
    setattr(self, PYGLUE_ID("last_function_result"), result);
    nb::object expected = getattr(self, PYGLUE_ID("expected_function_result"));
    return steal_checked(PyObject_RichCompare(result.ptr(), expected.ptr(), Py_EQ));
}

nb::object call_dump(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    nb::object args = steal_checked(PySequence_List(getattr(self, PYGLUE_ID("args")).ptr()));
    if (PyList_Insert(args.ptr(), 0, getattr(self, PYGLUE_ID("func")).ptr()) < 0) pyglue::throw_pending();
    nb::object call_args = steal_checked(PyList_AsTuple(args.ptr()));
    nb::object kwargs = steal_checked(PyDict_New());
    if (PyDict_Merge(kwargs.ptr(), getattr(self, PYGLUE_ID("kwargs")).ptr(), 1) < 0) pyglue::throw_pending();
    nb::object call = steal_checked(PyObject_Call(global(g, PYGLUE_ID("print_func")).ptr(), call_args.ptr(), kwargs.ptr()));
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("FunctionCallEqualsPredicate (\n({} \n== {})")
                       .format(call, getattr(self, PYGLUE_ID("expected_function_result"))));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    if (last_result.is_none())
        append(pieces, nb::str(" , \nNotTestedYet"));
    else if (truthy(last_result))
        append(pieces, nb::str(", \nComparisonSucceeded"));
    else
        append(pieces, nb::str(", \nComparisonFailed (actual = {})").format(getattr(self, PYGLUE_ID("last_function_result"))));
    append(pieces, nb::str(")"));
    return join("", pieces);
}

nb::object range_init(Args a) {
    enum { p_self, p_number, p_args };
    setattr(a[p_self], PYGLUE_ID("args"), a[p_args]);
    setattr(a[p_self], PYGLUE_ID("number"), a[p_number]);
    return nb::none();
}

nb::object range_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object number = getattr(self, PYGLUE_ID("number"));
    for (nb::handle entry : getattr(self, PYGLUE_ID("args")))
        if (contains(entry, number)) return nb::bool_(true);
    return nb::bool_(false);
}

nb::object range_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object ranges = steal_checked(PyList_New(0));
    nb::str bounds("{}({}, {})");
    const char* separator = "";
    for (nb::handle entry : getattr(self, PYGLUE_ID("args"))) {
        nb::object start, stop;
        if (PyRange_Check(entry.ptr())) {
            start = getattr(entry, PYGLUE_ID("start"));
            stop = getattr(entry, PYGLUE_ID("stop"));
        } else {
            nb::object first = nb::int_(0), last = nb::int_(-1), one = nb::int_(1);
            start = steal_checked(PyObject_GetItem(entry.ptr(), first.ptr()));
            nb::object final_item = steal_checked(PyObject_GetItem(entry.ptr(), last.ptr()));
            stop = steal_checked(PyNumber_Add(final_item.ptr(), one.ptr()));
        }
        append(ranges, bounds.format(separator, start, stop));
        separator = ", ";
    }
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("InRangePredicate (({} in {})").format(getattr(self, PYGLUE_ID("number")), join("", ranges)));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    if (last_result.is_none())
        append(pieces, nb::str(" , \nNotTestedYet"));
    else
        append(pieces, nb::str(truthy(last_result) ? ", \nInRange" : ", \nNotInRange"));
    append(pieces, nb::str(")"));
    return join("", pieces);
}

// ---- IterableEqualPredicate, ListEqualPredicate, DictEqualPredicate ---------------------------

[[noreturn]] void bad_argument(const char* message) { pyglue::throw_error(PyExc_ValueError, message); }

// The fields of an equality predicate, from the two item sets.
void store_sets(nb::handle self, nb::handle actual_set, nb::handle expected_set) {
    setattr(self, PYGLUE_ID("actual_set"), actual_set);
    setattr(self, PYGLUE_ID("expected_set"), expected_set);
    setattr(self, PYGLUE_ID("intersect"), steal_checked(PyNumber_And(actual_set.ptr(), expected_set.ptr())));
}

nb::object iterable_init(Args a) {
    enum { p_self, p_actual_iterable, p_expected_iterable };
    nb::handle self = a[p_self], actual = a[p_actual_iterable], expected = a[p_expected_iterable];
    setattr(self, PYGLUE_ID("actual_iterable"), actual);
    setattr(self, PYGLUE_ID("expected_iterable"), expected);
    if (!is_instance(actual, iterable_abc)) bad_argument("actual_iterable is not an iterable");
    if (!is_instance(expected, iterable_abc)) bad_argument("expected_iterable is not an iterable");
    nb::object actual_set = items_to_set(actual);
    nb::object expected_set = items_to_set(expected);
    store_sets(self, actual_set, expected_set);
    return nb::none();
}

nb::object set_difference(nb::handle self, PyObject* name) {
    return steal_checked(PyNumber_Subtract(getattr(self, name).ptr(), getattr(self, PYGLUE_ID("intersect")).ptr()));
}

nb::object items_only_in_actual_set(Args a) {
    enum { p_self };
    return set_difference(a[p_self], PYGLUE_ID("actual_set"));
}

nb::object items_only_in_expected_set(Args a) {
    enum { p_self };
    return set_difference(a[p_self], PYGLUE_ID("expected_set"));
}

nb::object items_in_both_sets(Args a) {
    enum { p_self };
    return getattr(a[p_self], PYGLUE_ID("intersect"));
}

nb::object iterable_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return nb::bool_(equal(getattr(self, PYGLUE_ID("actual_set")), getattr(self, PYGLUE_ID("expected_set"))));
}

nb::object no_additional_data(Args) { return nb::none(); }

nb::object iterable_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("{} (\n").format(class_name(self)));
    append(pieces, nb::str("(test if actual {} \n== expected {})")
                       .format(new_list(getattr(self, PYGLUE_ID("actual_set"))),
                               new_list(getattr(self, PYGLUE_ID("expected_set")))));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    if (last_result.is_none()) {
        append(pieces, nb::str(", \nNotTestedYet"));
    } else if (truthy(last_result)) {
        append(pieces, nb::str(", \nAreEqual"));
    } else {
        nb::object only_actual = new_list(getattr(self, PYGLUE_ID("items_only_in_actual_set")));
        nb::object only_expected = new_list(getattr(self, PYGLUE_ID("items_only_in_expected_set")));
        append(pieces, nb::str(", \nAreNotEqual : (\n"));
        bool any_actual = PyList_GET_SIZE(only_actual.ptr()) > 0;
        bool any_expected = PyList_GET_SIZE(only_expected.ptr()) > 0;
        if (any_actual) {
            append(pieces, nb::str("ItemsInActualButNotInExpected : {}").format(only_actual));
            if (any_expected) append(pieces, nb::str(", \n"));
        }
        if (any_expected) append(pieces, nb::str("ItemsInExpectedButNotInActual : {}").format(only_expected));
        nb::object hook = getattr(self, PYGLUE_ID("dump_additional_data_on_test_failure"));
        hook(pieces, any_actual ? only_actual : only_expected);
        append(pieces, nb::str(")"));
    }
    append(pieces, nb::str(")"));
    return join("", pieces);
}

nb::object list_equal_init(Args a) {
    enum { p_self, p_actual_list, p_expected_list };
    nb::handle g = a.globals;
    nb::object init = getattr(global(g, PYGLUE_ID("IterableEqualPredicate")), PYGLUE_ID("__init__"));
    init(a[p_self], a[p_actual_list], a[p_expected_list]);
    return nb::none();
}

nb::object dict_equal_init(Args a) {
    enum { p_self, p_actual_dict, p_expected_dict };
    nb::handle self = a[p_self], actual = a[p_actual_dict], expected = a[p_expected_dict];
    if (!is_instance(actual, mapping_abc)) bad_argument("actual_dict is not a dictionary");
    if (!is_instance(expected, mapping_abc)) bad_argument("expected_dict is not a dictionary");
    setattr(self, PYGLUE_ID("actual_iterable"), actual);
    setattr(self, PYGLUE_ID("expected_iterable"), expected);
    // The key sets hold the keys whole: a tuple key stays one key, so every item of the sets can
    // index both mappings.
    nb::object actual_set = steal_checked(PySet_New(actual.ptr()));
    nb::object expected_set = steal_checked(PySet_New(expected.ptr()));
    store_sets(self, actual_set, expected_set);
    setattr(self, PYGLUE_ID("changedKeys"), call_method(self, PYGLUE_ID("keys_with_changed_values")));
    return nb::none();
}

nb::object item(nb::handle mapping, nb::handle key) { return steal_checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }

nb::object dict_keys_with_changed_values(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object actual = getattr(self, PYGLUE_ID("actual_iterable"));
    nb::object expected = getattr(self, PYGLUE_ID("expected_iterable"));
    nb::object changed = steal_checked(PySet_New(nullptr));
    for (nb::handle key : getattr(self, PYGLUE_ID("items_in_both_sets"))) {
        nb::object differs =
            steal_checked(PyObject_RichCompare(item(actual, key).ptr(), item(expected, key).ptr(), Py_NE));
        if (truthy(differs) && PySet_Add(changed.ptr(), key.ptr()) < 0) pyglue::throw_pending();
    }
    return changed;
}

nb::object dict_test(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    nb::object base_test = getattr(global(g, PYGLUE_ID("IterableEqualPredicate")), PYGLUE_ID("test"));
    nb::object result = base_test(self);
    if (!truthy(result)) return result;
    return nb::bool_(!truthy(getattr(self, PYGLUE_ID("changedKeys"))));
}

nb::object dict_additional_data(Args a) {
    enum { p_self, p_dumpList, p_printComma };
    nb::handle self = a[p_self], pieces = a[p_dumpList], print_comma = a[p_printComma];
    nb::object changed = getattr(self, PYGLUE_ID("changedKeys"));
    if (!truthy(changed)) return nb::none();
    if (truthy(print_comma)) append(pieces, nb::str(", \n"));
    append(pieces, nb::str("UnexpectedValue ("));
    nb::object actual = getattr(self, PYGLUE_ID("actual_iterable"));
    nb::object expected = getattr(self, PYGLUE_ID("expected_iterable"));
    nb::str line("{}Item {} has value {} (expected {})");
    const char* separator = "";
    for (nb::handle key : changed) {
        append(pieces, line.format(separator, key, item(actual, key), item(expected, key)));
        separator = ", \n";
    }
    append(pieces, nb::str(")"));
    return nb::none();
}

// ---- IsSubsetPredicate, IsSupersetPredicate ---------------------------------------------------

// What distinguishes the two inclusion predicates.
struct Inclusion {
    PyObject* other_set;        // attribute name of the second set
    const char* other_error;    // message for a second argument that is not iterable
    PyObject* set_method;       // issubset / issuperset
    const char* relation;       // "subset" / "superset"
    const char* passed;         // verdict words
    const char* failed;
};

const Inclusion& subset() {
    static const Inclusion value{PYGLUE_ID("is_subset_of_set"), "is_subset_of_iterable is not an iterable",
                                 PYGLUE_ID("issubset"), "subset", ", \nIsSubset", ", \nIsNotSubset"};
    return value;
}

const Inclusion& superset() {
    static const Inclusion value{PYGLUE_ID("is_superset_of_set"), "is_superset_of_iterable is not an iterable",
                                 PYGLUE_ID("issuperset"), "superset", ", \nIsSuperset", ", \nIsNotSuperset"};
    return value;
}

// __init__(self, first_iterable, is_subset_of_iterable) or (self, first_iterable, is_superset_of_iterable)
nb::object inclusion_init(Args a, const Inclusion& kind) {
    enum { p_self, p_first_iterable, p_other_iterable };
    nb::handle self = a[p_self], first = a[p_first_iterable], other = a[p_other_iterable];
    if (!is_instance(first, iterable_abc)) bad_argument("first_iterable is not an iterable");
    if (!is_instance(other, iterable_abc)) bad_argument(kind.other_error);
    setattr(self, PYGLUE_ID("first_set"), items_to_set(first));
    setattr(self, kind.other_set, items_to_set(other));
    return nb::none();
}

nb::object inclusion_test(Args a, const Inclusion& kind) {
    enum { p_self };
    nb::handle self = a[p_self];
    return steal_checked(PyObject_CallMethodOneArg(getattr(self, PYGLUE_ID("first_set")).ptr(), kind.set_method,
                                                   getattr(self, kind.other_set).ptr()));
}

nb::object inclusion_dump(Args a, const Inclusion& kind) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("{} (").format(class_name(self)));
    nb::str test((std::string("(test if {} is a ") + kind.relation + " of {})").c_str());
    append(pieces, test.format(new_list(getattr(self, PYGLUE_ID("first_set"))), new_list(getattr(self, kind.other_set))));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    if (last_result.is_none())
        append(pieces, nb::str(", \nNotTestedYet"));
    else
        append(pieces, nb::str(truthy(last_result) ? kind.passed : kind.failed));
    append(pieces, nb::str(")"));
    return join("", pieces);
}

nb::object subset_init(Args a) { return inclusion_init(a, subset()); }
nb::object subset_test(Args a) { return inclusion_test(a, subset()); }
nb::object subset_dump(Args a) { return inclusion_dump(a, subset()); }
nb::object superset_init(Args a) { return inclusion_init(a, superset()); }
nb::object superset_test(Args a) { return inclusion_test(a, superset()); }
nb::object superset_dump(Args a) { return inclusion_dump(a, superset()); }

// ---- IsSequenceEqualDiffPredicate -------------------------------------------------------------

nb::object sequence_init(Args a) {
    enum { p_self, p_actual_sequence, p_expected_sequence, p_context_lines };
    nb::handle self = a[p_self], actual = a[p_actual_sequence], expected = a[p_expected_sequence];
    if (!is_instance(actual, sequence_abc)) bad_argument("actual_sequence is not a sequence");
    if (!is_instance(expected, sequence_abc)) bad_argument("expected_sequence is not a sequence");
    setattr(self, PYGLUE_ID("actual_sequence"), items_to_list(actual));
    setattr(self, PYGLUE_ID("expected_sequence"), items_to_list(expected));
    setattr(self, PYGLUE_ID("context_lines"), a[p_context_lines]);
    nb::dict diff_char;
    diff_char["insert"] = "+";
    diff_char["equal"] = " ";
    diff_char["delete"] = "-";
    setattr(self, PYGLUE_ID("diff_char"), diff_char);
    return nb::none();
}

nb::object sequence_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return steal_checked(PyObject_RichCompare(getattr(self, PYGLUE_ID("actual_sequence")).ptr(),
                                              getattr(self, PYGLUE_ID("expected_sequence")).ptr(), Py_EQ));
}

// sequence[start:stop], with the bounds as given.
nb::object slice_of(nb::handle self, PyObject* name, nb::handle start, nb::handle stop) {
    nb::object bounds = steal_checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal_checked(PyObject_GetItem(getattr(self, name).ptr(), bounds.ptr()));
}

nb::object mark(nb::handle self, const char* tag) {
    return item(getattr(self, PYGLUE_ID("diff_char")), nb::str(tag));
}

nb::object sequence_format_diff_line(Args a) {
    enum { p_self, p_tag, p_i1, p_i2, p_j1, p_j2 };
    nb::handle self = a[p_self], tag = a[p_tag], i1 = a[p_i1], i2 = a[p_i2], j1 = a[p_j1], j2 = a[p_j2];
    nb::str line("{}{}\n");
    for (const char* expected_side : {"insert", "equal"})
        if (equal(tag, nb::str(expected_side)))
            return line.format(mark(self, expected_side), slice_of(self, PYGLUE_ID("expected_sequence"), j1, j2));
    if (equal(tag, nb::str("delete")))
        return line.format(mark(self, "delete"), slice_of(self, PYGLUE_ID("actual_sequence"), i1, i2));
    if (equal(tag, nb::str("replace"))) {
        nb::object removed = mark(self, "delete");
        nb::object actual = slice_of(self, PYGLUE_ID("actual_sequence"), i1, i2);
        nb::object added = mark(self, "insert");
        return nb::str("{}{}\n{}{}\n").format(removed, actual, added,
                                              slice_of(self, PYGLUE_ID("expected_sequence"), j1, j2));
    }
    pyglue::throw_error(PyExc_ValueError, nb::str("unknown diff tag {!r}: expected 'insert', 'equal', 'delete' or 'replace'").format(tag));
}

void append_diff_lines(nb::handle self, nb::handle opcodes, nb::handle pieces) {
    nb::object format_line = getattr(self, PYGLUE_ID("format_diff_line"));
    for (nb::handle opcode : opcodes) {
        nb::object args = steal_checked(PySequence_Tuple(opcode.ptr()));
        append(pieces, steal_checked(PyObject_Call(format_line.ptr(), args.ptr(), nullptr)));
    }
}

nb::object sequence_dump(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    nb::object actual = getattr(self, PYGLUE_ID("actual_sequence"));
    nb::object expected = getattr(self, PYGLUE_ID("expected_sequence"));
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("{} (\n").format(class_name(self)));
    append(pieces, nb::str("(test if actual {} \n== expected {})").format(actual, expected));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    if (last_result.is_none()) {
        append(pieces, nb::str(", \nNotTestedYet"));
    } else if (truthy(last_result)) {
        append(pieces, nb::str(", \nAreEqual"));
    } else {
        append(pieces, nb::str(", \nAreNotEqual : (\n"));
        nb::object matcher = global(g, PYGLUE_ID("SequenceMatcher"))(nb::none(), actual, expected, nb::arg("autojunk") = false);
        nb::object context_lines = getattr(self, PYGLUE_ID("context_lines"));
        if (truthy(context_lines)) {
            nb::str header("@@ -[{}:{}], +[{}:{}] @@\n");
            nb::object groups = steal_checked(PyObject_CallMethodOneArg(
                matcher.ptr(), PYGLUE_ID("get_grouped_opcodes"), context_lines.ptr()));
            for (nb::handle group : groups) {
                nb::object first = steal_checked(PySequence_Tuple(group[0].ptr()));
                nb::object bounds = steal_checked(PyTuple_GetSlice(first.ptr(), 1, 5));
                append(pieces, steal_checked(PyObject_Call(getattr(header, PYGLUE_ID("format")).ptr(), bounds.ptr(), nullptr)));
                append_diff_lines(self, group, pieces);
            }
        } else {
            append_diff_lines(self, call_method(matcher, PYGLUE_ID("get_opcodes")), pieces);
        }
        append(pieces, nb::str(")"));
    }
    append(pieces, nb::str(")"));
    return join("", pieces);
}

// ---- declarations ---------------------------------------------------------------------------

enum class Order { test_first, dump_first };

// A predicate class of a constructor, a test and a dump, the two methods in the given source order.
void declare_predicate(pyglue::Module& mod, nb::handle base, const char* name, const char* doc,
                       const pyglue::FunctionDef& init, pyglue::Impl test, pyglue::Impl dump,
                       Order order = Order::test_first) {
    pyglue::ClassBuilder cls(mod, name, base, doc);
    cls.def(init);
    if (order == Order::dump_first) cls.def({"dump", "(self)", dump});
    cls.def({"test", "(self)", test});
    if (order == Order::test_first) cls.def({"dump", "(self)", dump});
    cls.finish();
}

// ---- documentation texts ----------------------------------------------------------------------

const char* const PREREQUISITE_DOC =
    "Periodically test a series of objects until they all test true or a timeout expires.\n"
    "\n"
    "The prerequisite tests true if all objects test true, and false if one or more objects keep\n"
    "testing false until the timeout expires.  Objects that have a dump method have it invoked to\n"
    "provide debug information.\n"
    "\n"
    "A prerequisite can be tested many times; each test schedules all objects again.  Objects are\n"
    "tested in the order passed, and an object that has become true is no longer tested during that\n"
    "test.";

const char* const PREREQUISITE_WHILE_DOC =
    "Periodically test a series of objects until a timeout expires or one or more objects test false.\n"
    "\n"
    "The prerequisite tests true if all objects keep testing true until the timeout expires, and false\n"
    "if one or more objects test false.  Objects that have a dump method have it invoked to provide\n"
    "debug information.\n"
    "\n"
    "A prerequisite can be tested many times; each test schedules all objects again.  Objects are\n"
    "tested in the order passed.";

const char* const SEQUENCE_DOC =
    "Test that an actual sequence equals an expected sequence, item by item and in order.\n"
    "\n"
    "Both sequences are flattened first.  When they differ, the dump shows how to turn the actual\n"
    "list into the expected list by adding (+) and removing (-) items.  A nonzero context_lines\n"
    "clusters the diff with @@ lines much like a unified diff; 0 gives a straight diff.\n"
    "\n"
    "Actual [4, 5, 6, 7] against expected [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] with context_lines=1:\n"
    "\n"
    "    @@ -[0:0], +[0:3] @@\n"
    "    +[1, 2, 3]\n"
    "     [4]\n"
    "    @@ -[3:4], +[6:7] @@\n"
    "     [7]\n"
    "    +[8, 9, 10]\n"
    "\n"
    "The same with context_lines=0:\n"
    "\n"
    "    +[1, 2, 3]\n"
    "     [4, 5, 6, 7]\n"
    "    +[8, 9, 10]\n";

}  // namespace

nb::object define_base(pyglue::Module& mod) {
    mod.def({"isstr", "(s)", pyglue::adapt<isstr>, "Whether s is a text string (str or a subclass of it)."});
    mod.def({"flatten", "(seq)", pyglue::adapt<flatten>,
             "Lazily yield the leaves of seq: nested iterables are unwrapped depth-first, left to right; "
             "text strings stay whole."});

    pyglue::ClassBuilder mapping_item(mod, "_MappingItem", reinterpret_cast<PyObject*>(&PyDict_Type),
                                      "A mapping met inside a compared collection: a dict that hashes by its "
                                      "keys, so sets hold it and compare it by value.");
    mapping_item.def({"__hash__", "(self)", pyglue::adapt<mapping_item_hash>});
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
    predicate.attr("last_result", nb::none())
        .def({"test", "(self)", pyglue::adapt<predicate_test>, "The condition; the base tests false."})
        .def({"__nonzero__", "(self)", pyglue::adapt<predicate_truth>,
              "Run test, store its truth in last_result and return it."});
    predicate.attr("__bool__", predicate.function("__nonzero__"))
        .attr("__call__", predicate.function("__nonzero__"))
        .def({"assert_test", "(self, *args)", pyglue::adapt<predicate_assert_test>,
              "Return None when the predicate tests true; otherwise raise PredicateTestedFalseSignal with the "
              "given texts followed by the dump."})
        .def({"dump", "(self)", pyglue::adapt<predicate_dump>, "Text explaining the last outcome."});
    return predicate.finish();
}

void define_timed(pyglue::Module& mod, nb::handle predicate_class) {
    pyglue::ClassBuilder timed(mod, "TimedPredicate", predicate_class,
                               "This base class provides basic predicate timing services.");
    timed.def({"__init__", "(self, *test_args, **kwargs)", pyglue::adapt<timed_init>,
               "Keep the objects to test (flattened) and the time budget: the keyword timeout or iterations "
               "(exactly one), and interval (default DEFAULT_INTERVAL seconds)."})
        .def({"timed_iterate", "(self, testFunction, valToReturnOnTimeout)", pyglue::adapt<timed_iterate>,
              "Call testFunction once per interval until the budget is spent, then return "
              "valToReturnOnTimeout; an exception from testFunction ends the loop."})
        .def_static({"sleepUntilCheckIntervalExpired", "(cstime, interval)",
                     pyglue::adapt<sleep_until_interval_expired>,
                     "Sleep out what is left of the interval that began at cstime; return the time after."})
        .property("time_remaining", pyglue::adapt<time_remaining>, nullptr, nullptr,
                  "Seconds of the timeout not used by the last timed loop (0 once used up).");
    nb::object timed_class = timed.finish();

    pyglue::ClassBuilder prerequisite(mod, "Prerequisite", timed_class, PREREQUISITE_DOC);
    prerequisite
        .def({"__init__", "(self, *test_args, **kwargs)", pyglue::adapt<prerequisite_init>,
              "Take the objects to test and the timing keywords of TimedPredicate."})
        .def({"test_during_iteration", "(self)", pyglue::adapt<prerequisite_test_during_iteration>,
              "The work of one iteration.  Subclasses raise PredicateTestedTrueSignal to end the loop with a "
              "true result and PredicateTestedFalseSignal to end it with a false result; test turns the "
              "signal into the result."})
        .def({"test", "(self)", pyglue::adapt<prerequisite_test>, "Run the timed test."})
        .def({"dump", "(self)", pyglue::adapt<prerequisite_dump>,
              "The wait budget, the last elapsed time and the state of the objects."});
    nb::object prerequisite_class = prerequisite.finish();

    pyglue::ClassBuilder(mod, "PrerequisiteWhile", prerequisite_class, PREREQUISITE_WHILE_DOC)
        .def({"test_during_iteration", "(self)", pyglue::adapt<prerequisite_while_test_during_iteration>,
              "Raise PredicateTestedFalseSignal when an object tests false."})
        .def({"test", "(self)", pyglue::adapt<prerequisite_while_test>, "Run the timed test."})
        .finish();
}

void define_combinators(pyglue::Module& mod, nb::handle predicate_class) {
    pyglue::ClassBuilder(mod, "AndPredicate", predicate_class, "Logical AND of a series of objects.")
        .def({"__init__", "(self, *test_args)", pyglue::adapt<combinator_init>})
        .def({"test", "(self)", pyglue::adapt<and_test>})
        .def({"remove_last_passed", "(self)", pyglue::adapt<and_remove_last_passed>,
              "Remove the objects that passed the last test from object_list."})
        .def({"dump", "(self)", pyglue::adapt<and_dump>})
        .finish();
    pyglue::ClassBuilder(mod, "OrPredicate", predicate_class, "Logical OR of a series of objects.")
        .def({"__init__", "(self, *test_args)", pyglue::adapt<combinator_init>})
        .def({"test", "(self)", pyglue::adapt<or_test>})
        .def({"dump", "(self)", pyglue::adapt<or_dump>})
        .finish();
    declare_predicate(mod, predicate_class, "NotPredicate", "Logical NOT of an object",
                      {"__init__", "(self, object_to_test)", pyglue::adapt<not_init>}, pyglue::adapt<not_test>,
                      pyglue::adapt<not_dump>);
}

void define_calls(pyglue::Module& mod, nb::handle predicate_class) {
    declare_predicate(mod, predicate_class, "InPredicate",
                      "Predicate that tests membership of a candidate object in a sequence",
                      {"__init__", "(self, candidate_member_object, sequence)", pyglue::adapt<in_init>},
                      pyglue::adapt<in_test>, pyglue::adapt<in_dump>);

    mod.def({"print_func", "(func, *args, **kwargs)", pyglue::adapt<print_func>,
             "One line of text showing a call of func: its name and every parameter with the value it "
             "receives, defaults included."});

    declare_predicate(mod, predicate_class, "FunctionCallEqualsPredicate",
                      "Predicate that tests that a call of a function returns an expected result.",
                      {"__init__", "(self, function, expected_function_result, *args, **kwargs)",
                       pyglue::adapt<call_init>},
                      pyglue::adapt<call_test>, pyglue::adapt<call_dump>, Order::dump_first);

    declare_predicate(mod, predicate_class, "InRangePredicate",
                      "Predicate that tests that a number lies in at least one of several ranges.",
                      {"__init__", "(self, number, *args)", pyglue::adapt<range_init>}, pyglue::adapt<range_test>,
                      pyglue::adapt<range_dump>, Order::dump_first);
}

void define_comparisons(pyglue::Module& mod, nb::handle predicate_class) {
    pyglue::ClassBuilder iterable_equal(
        mod, "IterableEqualPredicate", predicate_class,
        "Base class with the common logic for the equality of an actual and an expected iterable object; "
        "also used directly.  True when both hold the same items once flattened, order and duplicates "
        "ignored.");
    iterable_equal
        .def({"__init__", "(self, actual_iterable, expected_iterable)", pyglue::adapt<iterable_init>,
              "Raises ValueError when an argument is not iterable."})
        .property("items_only_in_actual_set", pyglue::adapt<items_only_in_actual_set>)
        .property("items_only_in_expected_set", pyglue::adapt<items_only_in_expected_set>)
        .property("items_in_both_sets", pyglue::adapt<items_in_both_sets>)
        .def({"test", "(self)", pyglue::adapt<iterable_test>})
        .def({"dump_additional_data_on_test_failure", "(self, dumpList, printComma)",
              pyglue::adapt<no_additional_data>,
              "Hook for subclasses: append more failure detail to dumpList, starting with ', \\n' when "
              "printComma is true."})
        .def({"dump", "(self)", pyglue::adapt<iterable_dump>});
    nb::object iterable_class = iterable_equal.finish();

    pyglue::ClassBuilder(mod, "ListEqualPredicate", iterable_class,
                         "True when an actual and an expected list contain identical items, their order "
                         "ignored and duplicates removed; every flattened item must be hashable.")
        .def({"__init__", "(self, actual_list, expected_list)", pyglue::adapt<list_equal_init>})
        .finish();

    pyglue::ClassBuilder(mod, "DictEqualPredicate", iterable_class,
                         "True when an actual and an expected dictionary are found to be equal.")
        .def({"__init__", "(self, actual_dict, expected_dict)", pyglue::adapt<dict_equal_init>,
              "Raises ValueError when an argument is not a mapping."})
        .def({"keys_with_changed_values", "(self)", pyglue::adapt<dict_keys_with_changed_values>,
              "The keys of both mappings whose values differ."})
        .def({"test", "(self)", pyglue::adapt<dict_test>})
        .def({"dump_additional_data_on_test_failure", "(self, dumpList, printComma)",
              pyglue::adapt<dict_additional_data>})
        .finish();

    declare_predicate(mod, predicate_class, "IsSubsetPredicate",
                      "True when every item of the first iterable is in the second, order ignored and "
                      "duplicates removed; items must be hashable once flattened.\n\n"
                      "[1, 2, 3] is a subset of [5, 4, 3, 2, 1]; [1, 2, 3] is not a subset of [4, 3, 1].",
                      {"__init__", "(self, first_iterable, is_subset_of_iterable)", pyglue::adapt<subset_init>,
                       "first_iterable: the items that must all be in is_subset_of_iterable.  Raises ValueError "
                       "when an argument is not iterable."},
                      pyglue::adapt<subset_test>, pyglue::adapt<subset_dump>);
    declare_predicate(mod, predicate_class, "IsSupersetPredicate",
                      "True when the first iterable holds every item of the second, order ignored and "
                      "duplicates removed; items must be hashable once flattened.\n\n"
                      "[1, 2, 3, 4, 5] is a superset of [3, 2]; [1, 2, 3] is not a superset of [4, 3, 2, 1].",
                      {"__init__", "(self, first_iterable, is_superset_of_iterable)", pyglue::adapt<superset_init>,
                       "first_iterable: the items that must include all of is_superset_of_iterable.  Raises "
                       "ValueError when an argument is not iterable."},
                      pyglue::adapt<superset_test>, pyglue::adapt<superset_dump>);
}

void define_sequence(pyglue::Module& mod, nb::handle predicate_class) {
    pyglue::ClassBuilder(mod, "IsSequenceEqualDiffPredicate", predicate_class, SEQUENCE_DOC)
        .def({"__init__", "(self, actual_sequence, expected_sequence, context_lines=1)",
              pyglue::adapt<sequence_init>,
              "actual_sequence, expected_sequence: the sequences to compare (flattened); context_lines: the "
              "number of unchanged items shown before and after each cluster of the diff (default 1).  Raises "
              "ValueError when an argument is not a sequence."})
        .def({"test", "(self)", pyglue::adapt<sequence_test>})
        .def({"format_diff_line", "(self, tag, i1, i2, j1, j2)", pyglue::adapt<sequence_format_diff_line>,
              "Format a line of SequenceMatcher diff output."})
        .def({"dump", "(self)", pyglue::adapt<sequence_dump>})
        .finish();
}

}  // namespace veritymod

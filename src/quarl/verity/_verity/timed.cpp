// quarl.verity._verity: TimedPredicate, which polls its test within a time budget, and the prerequisites
// built on it (Prerequisite, PrerequisiteWhile).
#include "verity.hpp"

namespace veritymod {

namespace {

// The clock readings in this file, and the sleep between tests, go through the module's `time`
// global, so they have to be replaced together.
nb::object now(nb::handle g) {
    return call_method(global(g, PYGLUE_ID("time")), PYGLUE_ID("time"));
}

nb::object subtract(nb::handle x, nb::handle y) { return steal_checked(PyNumber_Subtract(x.ptr(), y.ptr())); }

// A keyword setting of the constructor, or its default.
nb::object setting(nb::handle kwargs, const char* name, nb::handle fallback) {
    // PyDict_GetItemString returns a borrowed reference, hence the borrow below. The fallback
    // serves only an absent key; an explicit None is returned as given.
    PyObject* value = PyDict_GetItemString(kwargs.ptr(), name);
    return nb::borrow(value ? value : fallback.ptr());
}

nb::object timed_init(Args a) {
    enum { p_self, p_test_args, p_kwargs };
    nb::handle g = a.globals;
    nb::handle self = a[p_self], test_args = a[p_test_args], kwargs = a[p_kwargs];
    // Stays None until a timed loop runs; time_remaining and the prerequisite's dump both read it
    // before that.
    setattr(self, PYGLUE_ID("last_elapsed_time"), nb::none());
    nb::object default_interval = global(g, PYGLUE_ID("DEFAULT_INTERVAL"));
    nb::object timeout = setting(kwargs, "timeout", nb::none());
    nb::object iterations = setting(kwargs, "iterations", nb::none());
    nb::object interval = setting(kwargs, "interval", default_interval);
    // Both checks go by truth value, so a timeout of 0 counts as not given: alone it is refused,
    // next to iterations=3 it is ignored.
    if (truthy(timeout) && truthy(iterations))
        pyglue::throw_error(PyExc_ValueError, "timeout and iterations are mutually exclusive, yet they were both specified.");
    if (!truthy(timeout) && !truthy(iterations))
        pyglue::throw_error(PyExc_ValueError,
                            "Neither timeout nor iterations were specified.  Please specify at least one.");
    if (truthy(iterations)) {
        setattr(self, PYGLUE_ID("_iterations"), iterations);
        // Iterations are turned into time, and the loop watches only the clock. 5 iterations at an
        // interval of 2 give a budget of 10, with tests at about 0, 2, 4, 6 and 8 as long as each
        // test fits into its interval.
        setattr(self, PYGLUE_ID("_timeout"), steal_checked(PyNumber_Multiply(iterations.ptr(), interval.ptr())));
    } else {
        // The loop sleeps out a whole interval even when the budget ends sooner. With timeout 1
        // and interval 5 it would return after about 5 seconds.
        if (less(timeout, interval)) {
            log(g, PYGLUE_ID("warning"),
                nb::str("The timeout was specified as {}, which being less than the interval value {} could lead "
                        "to unnecessary waiting.")
                    .format(timeout, interval));
            // Compared by value, so an interval passed explicitly but equal to the default is
            // shortened as well. Another interval is kept, and only the first warning is logged.
            int is_default = PyObject_RichCompareBool(interval.ptr(), default_interval.ptr(), Py_EQ);
            if (is_default < 0) pyglue::throw_pending();
            if (is_default) {
                log(g, PYGLUE_ID("warning"), nb::str("Reassigning the default interval value to {}.").format(timeout));
                // Must happen before `_interval` is stored below.
                interval = timeout;
            }
        }
        setattr(self, PYGLUE_ID("_timeout"), timeout);
    }
    setattr(self, PYGLUE_ID("_interval"), interval);
    // Flattening once here also drains any generator among the arguments, so that the objects can
    // be tested again later. Mappings are unwrapped into their keys.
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
    // Read once, as is the end time below, so a test function that changes `_interval` or
    // `_timeout` does not alter the running loop.
    nb::object interval = getattr(self, PYGLUE_ID("_interval"));
    nb::object start_time = now(g);
    nb::object end_time = steal_checked(PyNumber_Add(start_time.ptr(), getattr(self, PYGLUE_ID("_timeout")).ptr()));
    nb::object current_time = start_time;
    // A budget of zero or less still tests once and answers from that test, without waiting.
    bool has_budget = less(start_time, end_time);
    do {
        // The start of this turn, taken before the test runs. The sleep is measured from it, so
        // the time the test takes counts towards the interval and is not added to it.
        nb::object cstime = current_time;
        // Brought up to date before the call so that the test function can read time_remaining.
        set_elapsed(self, g, start_time);
        log(g, PYGLUE_ID("debug"),
            nb::str("Elapsed time [{:0.1f}s of {:0.1f}s] ")
                .format(getattr(self, PYGLUE_ID("last_elapsed_time")), getattr(self, PYGLUE_ID("_timeout"))));
        // Returning false does not keep the loop going and returning true does not stop it; a test
        // function ends the loop early only by raising.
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
        // Looked up on the instance each turn, so it can be overridden. The time it returns opens
        // the next turn and decides whether there is one: with timeout 3 and interval 1, tests
        // start at about 0, 1 and 2, and the return of 3 ends the loop.
        current_time = sleeper(cstime, interval);
        setattr(self, PYGLUE_ID("last_elapsed_time"), subtract(current_time, start_time));
    } while (less(current_time, end_time));
    // Reached when the budget is spent, or after the single test of an empty budget.
    return nb::borrow(on_timeout);
}

nb::object sleep_until_interval_expired(Args a) {
    enum { p_cstime, p_interval };
    nb::handle g = a.globals;
    nb::handle cstime = a[p_cstime], interval = a[p_interval];
    // With an interval of 2 that began at 10, a call at 10.5 sleeps 1.5 seconds, and a call at
    // 12.3 does not sleep. The guard below keeps the sleep time positive.
    nb::object dtime = subtract(now(g), cstime);
    if (less(dtime, interval)) {
        nb::object time_to_sleep = subtract(interval, dtime);
        log(g, PYGLUE_ID("debug"), nb::str("Sleeping remaining {:0.1f} seconds in interval").format(time_to_sleep));
        steal_checked(PyObject_CallMethodOneArg(global(g, PYGLUE_ID("time")).ptr(), PYGLUE_ID("sleep"), time_to_sleep.ptr()));
    }
    // The clock is read again because a sleep can last longer than asked, and a slow test may have
    // passed the interval already.
    return now(g);
}

nb::object time_remaining(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object elapsed = getattr(self, PYGLUE_ID("last_elapsed_time"));
    nb::object timeout = getattr(self, PYGLUE_ID("_timeout"));
    // Before the first loop the elapsed time is None, which could not be subtracted; the whole
    // timeout is still left then.
    if (!truthy(elapsed)) return timeout;
    nb::object left = subtract(timeout, elapsed);
    // The last sleep or a slow test can carry the elapsed time past the timeout: 5 minus 6.2
    // answers 0, not a negative number.
    if (less(left, nb::int_(0))) return nb::int_(0);
    return left;
}

nb::object prerequisite_init(Args a) {
    enum { p_self, p_test_args, p_kwargs };
    nb::handle g = a.globals;
    // Set up front because dump checks for None to recognise a prerequisite that was not tested
    // yet.
    setattr(a[p_self], PYGLUE_ID("andPredicate"), nb::none());
    // The base initialiser is fetched from the class and not from the instance, so self has to be
    // inserted as its first positional argument. The keywords pass through unchanged, and the base
    // validates them.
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
    // Built anew for each test, because the iteration step of Prerequisite removes passed objects
    // from it. It is kept on the instance, where the iteration step and dump find it.
    setattr(self, PYGLUE_ID("andPredicate"),
            steal_checked(PyObject_Call(global(g, PYGLUE_ID("AndPredicate")).ptr(), objects.ptr(), nullptr)));
    nb::object timed_iterate = getattr(self, PYGLUE_ID("timed_iterate"));
    nb::object signal = global(g, signal_name);
    nb::dict kwargs;
    // A bound method looked up on self, so a subclass supplies its own iteration step without
    // touching the loop.
    kwargs["testFunction"] = getattr(self, PYGLUE_ID("test_during_iteration"));
    kwargs["valToReturnOnTimeout"] = nb::bool_(on_timeout);
    nb::object no_args = steal_checked(PyTuple_New(0));
    // A normal return means that the budget ran out, and the result is then the `on_timeout` value
    // handed in above.
    PyObject* result = PyObject_Call(timed_iterate.ptr(), no_args.ptr(), kwargs.ptr());
    if (result) return nb::steal(result);
    // Only the named signal is turned into an answer; another exception goes on to the caller.
    if (!PyErr_ExceptionMatches(signal.ptr())) pyglue::throw_pending();
    // The error must be cleared before a value is returned, since Python rejects a result that
    // comes with an error set.
    PyErr_Clear();
    return nb::bool_(signalled);
}

// Waits for success: one turn in which everything is true ends the loop with True, and running out
// of time gives False.
nb::object prerequisite_test(Args a) {
    return run_prerequisite(a, false, PYGLUE_ID("PredicateTestedTrueSignal"), true);
}

// The mirror image of prerequisite_test: lasting until the timeout gives True, and the first turn
// with a false object ends the loop with False.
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
    // Taking the truth value is what tests the objects. The signal leaves timed_iterate as an
    // exception, and run_prerequisite catches it.
    if (truthy(and_predicate)) raise_signal(g, PYGLUE_ID("PredicateTestedTrueSignal"));
    // The dump is taken after the test it describes and before the passed objects are removed.
    log(g, PYGLUE_ID("info"), call_method(and_predicate, PYGLUE_ID("dump")));
    // Objects that have become true are not tested again in later turns of this run.
    call_method(and_predicate, PYGLUE_ID("remove_last_passed"));
    return nb::none();
}

nb::object prerequisite_while_test_during_iteration(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::object and_predicate = getattr(a[p_self], PYGLUE_ID("andPredicate"));
    // Nothing is removed here, unlike in Prerequisite: each object must stay true, so all remain
    // scheduled for the next turn.
    if (!truthy(and_predicate)) raise_signal(g, PYGLUE_ID("PredicateTestedFalseSignal"));
    return nb::none();
}

nb::object prerequisite_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object elapsed = getattr(self, PYGLUE_ID("last_elapsed_time"));
    nb::object last_elapsed = nb::none();
    // None and 0 both leave last_elapsed at None. Otherwise the time is rounded by way of text and
    // turned back into a float, so 1.2345 is shown as 1.23 and 2.0 as 2.0, not 2.00.
    if (truthy(elapsed))
        last_elapsed = steal_checked(PyFloat_FromString(nb::str("{0:.2f}").format(elapsed).ptr()));
    nb::object and_predicate = getattr(self, PYGLUE_ID("andPredicate"));
    nb::object timeout = getattr(self, PYGLUE_ID("_timeout"));
    if (and_predicate.is_none())
        return nb::str("{} (max wait time: {}, last elapsed: {})").format(class_name(self), timeout, last_elapsed);
    // From the first test on, the state of the objects is appended, as the AndPredicate of the
    // latest run describes it.
    return nb::str("{} (max wait time: {}, last elapsed: {}, \n{})")
        .format(class_name(self), timeout, last_elapsed, call_method(and_predicate, PYGLUE_ID("dump")));
}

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

}  // namespace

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
    // Finished first because the class object is needed as the base of Prerequisite, which in turn
    // is the base of PrerequisiteWhile.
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

    // The constructor and dump are inherited from Prerequisite; only the iteration step and the
    // meaning of timeout and signal differ.
    pyglue::ClassBuilder(mod, "PrerequisiteWhile", prerequisite_class, PREREQUISITE_WHILE_DOC)
        .def({"test_during_iteration", "(self)", pyglue::adapt<prerequisite_while_test_during_iteration>,
              "Raise PredicateTestedFalseSignal when an object tests false."})
        .def({"test", "(self)", pyglue::adapt<prerequisite_while_test>, "Run the timed test."})
        .finish();
}

}  // namespace veritymod

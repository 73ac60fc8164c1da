// quarl.verity._verity: membership, function-call and range predicates, and print_func, which renders a call.
#include "verity.hpp"

namespace veritymod {

namespace {

// Both arguments are kept as given and nothing is checked here. A sequence that does not support
// membership shows up only when the test runs.
nb::object in_init(Args a) {
    enum { p_self, p_candidate_member_object, p_sequence };
    setattr(a[p_self], PYGLUE_ID("candidate_member_object"), a[p_candidate_member_object]);
    setattr(a[p_self], PYGLUE_ID("sequence"), a[p_sequence]);
    return nb::none();
}

// The container comes first in contains and the candidate second, the reverse of how Python's "in"
// reads. With sequence [1, 2, 3] and candidate 2 the result is True.
nb::object in_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return nb::bool_(contains(getattr(self, PYGLUE_ID("sequence")), getattr(self, PYGLUE_ID("candidate_member_object"))));
}

// The {} fields use str formatting, not repr, so a candidate string 'a' tested against ['a', 'b']
// appears as InPredicate (a, ['a', 'b']), without quotes of its own.
nb::object in_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return nb::str("InPredicate ({}, {})")
        .format(getattr(self, PYGLUE_ID("candidate_member_object")), getattr(self, PYGLUE_ID("sequence")));
}

// Renders a call without making it: the arguments are bound to the signature of func, so arguments
// that do not fit raise the TypeError of bind instead of giving text. Passed arguments come first
// and filled-in defaults are added behind them. For f(a=1, b=2) called with b=5 the text is "f
// (b=5, a=1)".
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
        // The signature's empty marker means that a parameter has no default, which is also the
        // case for unfilled *args and **kwargs, so those are left out. The marker is compared by
        // identity because a default may be any object, with an equality of its own.
        if (!contains(arguments, name) && fallback.ptr() != empty.ptr())
            if (PyObject_SetItem(arguments.ptr(), name.ptr(), fallback.ptr()) < 0) pyglue::throw_pending();
    }
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("{} (").format(getattr(func, PYGLUE_ID("__name__"))));
    // The separator is the first field, so the first entry gets an empty one and later entries get
    // a comma. Values are shown by repr, which keeps the string '1' apart from the number 1.
    nb::str entry("{}{}={!r}");
    const char* separator = "";
    for (nb::handle item : call_method(arguments, PYGLUE_ID("items"))) {
        nb::object name = item[0];  // read one by one: a failed read must stop the rendering at once
        nb::object value = item[1];
        append(pieces, entry.format(separator, name, value));
        separator = ", ";
    }
    append(pieces, nb::str(")"));
    return join("", pieces);
}

// Stores the call without making it. The None in last_function_result stands until a test has
// obtained a value from the function.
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

// Makes the stored call anew on each test and compares the value with the expected one. If the
// function raises, the error propagates and last_function_result keeps its earlier value.
nb::object call_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object func = getattr(self, PYGLUE_ID("func"));
    // PyObject_Call needs a real tuple and a real dict, so both attributes are copied into fresh
    // ones. This also lets args be another iterable and kwargs another mapping.
    nb::object args = steal_checked(PySequence_Tuple(getattr(self, PYGLUE_ID("args")).ptr()));
    nb::object kwargs = steal_checked(PyDict_New());
    if (PyDict_Merge(kwargs.ptr(), getattr(self, PYGLUE_ID("kwargs")).ptr(), 1) < 0) pyglue::throw_pending();
    nb::object result = steal_checked(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
    // Stored before the comparison, so the value remains available even if the comparison raises.
    setattr(self, PYGLUE_ID("last_function_result"), result);
    nb::object expected = getattr(self, PYGLUE_ID("expected_function_result"));
    // The result of == is handed back as it is, not turned into a bool; operands may return some
    // other object from their comparison.
    return steal_checked(PyObject_RichCompare(result.ptr(), expected.ptr(), Py_EQ));
}

// Builds the text from the stored call and the outcome of the last test; func itself is not
// called. For f(a, b) with arguments 1 and 2 and expected result 3, the untested text is
// "FunctionCallEqualsPredicate (", "(f (a=1, b=2) ", "== 3) , " and "NotTestedYet)" on four lines.
nb::object call_dump(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    nb::object args = steal_checked(PySequence_List(getattr(self, PYGLUE_ID("args")).ptr()));
    // print_func takes the function as its first positional argument, so func goes in front of the
    // call's own arguments. The insertion is made in a list copy, which leaves the stored args
    // untouched.
    if (PyList_Insert(args.ptr(), 0, getattr(self, PYGLUE_ID("func")).ptr()) < 0) pyglue::throw_pending();
    nb::object call_args = steal_checked(PyList_AsTuple(args.ptr()));
    nb::object kwargs = steal_checked(PyDict_New());
    if (PyDict_Merge(kwargs.ptr(), getattr(self, PYGLUE_ID("kwargs")).ptr(), 1) < 0) pyglue::throw_pending();
    nb::object call = steal_checked(PyObject_Call(global(g, PYGLUE_ID("print_func")).ptr(), call_args.ptr(), kwargs.ptr()));
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("FunctionCallEqualsPredicate (\n({} \n== {})")
                       .format(call, getattr(self, PYGLUE_ID("expected_function_result"))));
    // last_result is the verdict of the test, while last_function_result is the value the function
    // returned. That value is shown only on failure, since on success it compared equal to the
    // expected one.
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

// Any number of ranges is accepted, including none, and they are not checked here.
nb::object range_init(Args a) {
    enum { p_self, p_number, p_args };
    setattr(a[p_self], PYGLUE_ID("args"), a[p_args]);
    setattr(a[p_self], PYGLUE_ID("number"), a[p_number]);
    return nb::none();
}

// True at the first entry that holds the number, and False when there are no entries. This is
// membership, not a comparison with two bounds: range(1, 5) holds 4 but neither 5 nor 2.5.
nb::object range_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object number = getattr(self, PYGLUE_ID("number"));
    for (nb::handle entry : getattr(self, PYGLUE_ID("args")))
        if (contains(entry, number)) return nb::bool_(true);
    return nb::bool_(false);
}

// Shows each entry as a half-open pair (start, stop), whether it is a range or another sequence.
// The step of a range does not appear: range(0, 10, 3) is shown as (0, 10).
nb::object range_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object ranges = steal_checked(PyList_New(0));
    nb::str bounds("{}({}, {})");
    const char* separator = "";
    for (nb::handle entry : getattr(self, PYGLUE_ID("args"))) {
        nb::object start, stop;
        // A range gives its bounds as attributes, so even an empty one such as range(5, 5) can be
        // shown without indexing it.
        if (PyRange_Check(entry.ptr())) {
            start = getattr(entry, PYGLUE_ID("start"));
            stop = getattr(entry, PYGLUE_ID("stop"));
        } else {
            // Other sequences are described by their first and last items, with one added to the
            // last to match the exclusive stop of a range: [3, 4, 5] becomes (3, 6). An empty
            // sequence has no first item, so indexing it raises.
            nb::object first = nb::int_(0), last = nb::int_(-1), one = nb::int_(1);
            start = steal_checked(PyObject_GetItem(entry.ptr(), first.ptr()));
            nb::object final_item = steal_checked(PyObject_GetItem(entry.ptr(), last.ptr()));
            stop = steal_checked(PyNumber_Add(final_item.ptr(), one.ptr()));
        }
        append(ranges, bounds.format(separator, start, stop));
        separator = ", ";
    }
    nb::object pieces = steal_checked(PyList_New(0));
    // Of the two parentheses opened here, one is closed in this piece and the other by the last
    // piece, after the verdict.
    append(pieces, nb::str("InRangePredicate (({} in {})").format(getattr(self, PYGLUE_ID("number")), join("", ranges)));
    nb::object last_result = getattr(self, PYGLUE_ID("last_result"));
    if (last_result.is_none())
        append(pieces, nb::str(" , \nNotTestedYet"));
    else
        append(pieces, nb::str(truthy(last_result) ? ", \nInRange" : ", \nNotInRange"));
    append(pieces, nb::str(")"));
    return join("", pieces);
}

}  // namespace

void define_calls(pyglue::Module& mod, nb::handle predicate_class) {
    declare_predicate(mod, predicate_class, "InPredicate",
                      "Predicate that tests membership of a candidate object in a sequence",
                      {"__init__", "(self, candidate_member_object, sequence)", pyglue::adapt<in_init>},
                      pyglue::adapt<in_test>, pyglue::adapt<in_dump>);

    // call_dump looks this function up by name in the module globals, so the name here and the one
    // used there must stay the same.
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

}  // namespace veritymod

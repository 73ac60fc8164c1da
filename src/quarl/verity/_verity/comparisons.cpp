// quarl.verity._verity: the collection comparisons: iterable, list and dictionary equality, subset and
// superset.
#include "verity.hpp"

#include <string>

namespace veritymod {

namespace {

// The fields of an equality predicate, from the two item sets.
void store_sets(nb::handle self, nb::handle actual_set, nb::handle expected_set) {
    setattr(self, PYGLUE_ID("actual_set"), actual_set);
    setattr(self, PYGLUE_ID("expected_set"), expected_set);
    // Computed once and kept: the one-sided differences and items_in_both_sets all rest on this
    // set. Code that replaces actual_set or expected_set later must refresh it too.
    setattr(self, PYGLUE_ID("intersect"), steal_checked(PyNumber_And(actual_set.ptr(), expected_set.ptr())));
}

// Reduces both arguments to sets of their flattened items, and everything after that works on the
// sets. [1, [2, 2]] and (2, 1) both become {1, 2} and so count as equal.
nb::object iterable_init(Args a) {
    enum { p_self, p_actual_iterable, p_expected_iterable };
    nb::handle self = a[p_self], actual = a[p_actual_iterable], expected = a[p_expected_iterable];
    setattr(self, PYGLUE_ID("actual_iterable"), actual);
    setattr(self, PYGLUE_ID("expected_iterable"), expected);
    // Checked before the conversion, so that the caller gets an error naming the argument. The
    // Iterable class recognises objects with __iter__; a string passes, while an object that
    // offers only __getitem__ does not.
    if (!is_instance(actual, iterable_abc)) bad_argument("actual_iterable is not an iterable");
    if (!is_instance(expected, iterable_abc)) bad_argument("expected_iterable is not an iterable");
    // A one-shot iterator is used up here. The test compares these sets, so later changes to the
    // original iterables do not alter its result.
    nb::object actual_set = items_to_set(actual);
    nb::object expected_set = items_to_set(expected);
    store_sets(self, actual_set, expected_set);
    return nb::none();
}

// Takes the common items away from the named set, which gives the same result as subtracting the
// other set. With actual {1, 2, 3} and expected {2, 3, 4} the intersection is {2, 3}, leaving {1}
// for actual_set and {4} for expected_set.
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

// Returns the stored set itself, not a copy. A caller that changes it also changes what the two
// difference properties report.
nb::object items_in_both_sets(Args a) {
    enum { p_self };
    return getattr(a[p_self], PYGLUE_ID("intersect"));
}

// Set equality ignores order and repetition, so [1, 1, 2] equals [2, 1].
nb::object iterable_test(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    return nb::bool_(equal(getattr(self, PYGLUE_ID("actual_set")), getattr(self, PYGLUE_ID("expected_set"))));
}

// The default for the hook that iterable_dump calls: equality of plain iterables has nothing to
// add beyond the two differences.
nb::object no_additional_data(Args) { return nb::none(); }

// Collects the text in a list of pieces and joins them once at the end. The differences are added
// only when open_equality_dump returns true, and that part ends with a parenthesis of its own
// before the final one.
nb::object iterable_dump(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object pieces = steal_checked(PyList_New(0));
    if (open_equality_dump(self, pieces, new_list(getattr(self, PYGLUE_ID("actual_set"))),
                           new_list(getattr(self, PYGLUE_ID("expected_set"))))) {
        // For actual {1, 2} and expected {2, 3} these lists are [1] and [3], and both lines are
        // written with a comma and line break between them. If only one list has items, only its
        // line appears and no separator is needed.
        nb::object only_actual = new_list(getattr(self, PYGLUE_ID("items_only_in_actual_set")));
        nb::object only_expected = new_list(getattr(self, PYGLUE_ID("items_only_in_expected_set")));
        bool any_actual = PyList_GET_SIZE(only_actual.ptr()) > 0;
        bool any_expected = PyList_GET_SIZE(only_expected.ptr()) > 0;
        if (any_actual) {
            append(pieces, nb::str("ItemsInActualButNotInExpected : {}").format(only_actual));
            if (any_expected) append(pieces, nb::str(", \n"));
        }
        if (any_expected) append(pieces, nb::str("ItemsInExpectedButNotInActual : {}").format(only_expected));
        // Looked up on the instance, so a subclass's version is the one that runs. It receives the
        // list of pieces itself and extends it in place; its return value is ignored.
        nb::object hook = getattr(self, PYGLUE_ID("dump_additional_data_on_test_failure"));
        // The second argument is a list used for its truth value: it is non-empty exactly when one
        // of the lines above was written. Dictionaries with the same keys but different values
        // leave both lists empty, so the hook then starts without a comma.
        hook(pieces, any_actual ? only_actual : only_expected);
        append(pieces, nb::str(")"));
    }
    append(pieces, nb::str(")"));
    return join("", pieces);
}

// Hands over to the base class and adds no check for a list, so other iterables are accepted as
// well. Errors therefore name actual_iterable or expected_iterable, not the parameters of this
// method.
nb::object list_equal_init(Args a) {
    enum { p_self, p_actual_list, p_expected_list };
    nb::handle g = a.globals;
    // The method is fetched from the class, not from the instance, so self has to be passed
    // explicitly in the call.
    nb::object init = getattr(global(g, PYGLUE_ID("IterableEqualPredicate")), PYGLUE_ID("__init__"));
    init(a[p_self], a[p_actual_list], a[p_expected_list]);
    return nb::none();
}

// Fills the same fields as iterable_init, so the inherited properties and dump work unchanged, but
// takes the sets from the mappings' keys alone. Values take no part in the sets; they are compared
// separately and the result is kept in changedKeys. Both arguments are checked before any field is
// set.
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
    // This has to come last, because keys_with_changed_values reads both mappings and the
    // intersection from self. The result is fixed here: a value changed after construction does
    // not alter the outcome of the test, although the dump reads the values as they are at that
    // time.
    setattr(self, PYGLUE_ID("changedKeys"), call_method(self, PYGLUE_ID("keys_with_changed_values")));
    return nb::none();
}

// Looks only at keys present in both mappings; a key missing on one side is already found by
// comparing the key sets. For {'a': 1, 'b': 2} against {'a': 1, 'b': 3, 'c': 4} the shared keys
// are a and b, and the result is {'b'}.
nb::object dict_keys_with_changed_values(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object actual = getattr(self, PYGLUE_ID("actual_iterable"));
    nb::object expected = getattr(self, PYGLUE_ID("expected_iterable"));
    nb::object changed = steal_checked(PySet_New(nullptr));
    for (nb::handle key : getattr(self, PYGLUE_ID("items_in_both_sets"))) {
        // Uses the values' own != with no shortcut for identical objects, so a NaN stored under
        // the same key in both mappings counts as changed.
        nb::object differs =
            steal_checked(PyObject_RichCompare(item(actual, key).ptr(), item(expected, key).ptr(), Py_NE));
        if (truthy(differs) && PySet_Add(changed.ptr(), key.ptr()) < 0) pyglue::throw_pending();
    }
    return changed;
}

// Equal only if the key sets match and no shared key has a changed value. When the keys already
// differ, the base result is returned and changedKeys is not consulted.
nb::object dict_test(Args a) {
    enum { p_self };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    // Taken from the base class by name, since looking up test on self would lead back to this
    // method and recurse without end.
    nb::object base_test = getattr(global(g, PYGLUE_ID("IterableEqualPredicate")), PYGLUE_ID("test"));
    nb::object result = base_test(self);
    if (!truthy(result)) return result;
    return nb::bool_(!truthy(getattr(self, PYGLUE_ID("changedKeys"))));
}

// Overrides the empty hook and lists the shared keys whose values differ. For {'a': 1} against
// {'a': 2} it adds "UnexpectedValue (Item a has value 1 (expected 2))", and nothing at all when no
// value changed.
nb::object dict_additional_data(Args a) {
    enum { p_self, p_dumpList, p_printComma };
    nb::handle self = a[p_self], pieces = a[p_dumpList], print_comma = a[p_printComma];
    nb::object changed = getattr(self, PYGLUE_ID("changedKeys"));
    if (!truthy(changed)) return nb::none();
    // True when the dump has already written a line of one-sided keys, from which this part must
    // be separated.
    if (truthy(print_comma)) append(pieces, nb::str(", \n"));
    append(pieces, nb::str("UnexpectedValue ("));
    nb::object actual = getattr(self, PYGLUE_ID("actual_iterable"));
    nb::object expected = getattr(self, PYGLUE_ID("expected_iterable"));
    nb::str line("{}Item {} has value {} (expected {})");
    const char* separator = "";
    // The changed keys are a set, so the order of these lines is not defined.
    for (nb::handle key : changed) {
        append(pieces, line.format(separator, key, item(actual, key), item(expected, key)));
        separator = ", \n";
    }
    append(pieces, nb::str(")"));
    return nb::none();
}

// What distinguishes the two inclusion predicates.
struct Inclusion {
    // The init function stores the second set under this name, and the test and dump read it back
    // by the same name.
    PyObject* other_set;        // attribute name of the second set
    const char* other_error;    // message for a second argument that is not iterable
    // Called on the first set with the second set as its argument, so the direction of the
    // relation lies in this name alone.
    PyObject* set_method;       // issubset / issuperset
    const char* relation;       // "subset" / "superset"
    // Both verdicts begin with a comma and a line break, because they are appended directly behind
    // the description of the test.
    const char* passed;         // verdict words
    const char* failed;
};

// Built on the first call and shared from then on. The calls come from the predicate's methods, so
// the Python name objects are not needed while static data is being initialised.
const Inclusion& subset() {
    static const Inclusion value{PYGLUE_ID("is_subset_of_set"), "is_subset_of_iterable is not an iterable",
                                 PYGLUE_ID("issubset"), "subset", ", \nIsSubset", ", \nIsNotSubset"};
    return value;
}

// The mirror image of subset(): the same two sets in the same order, but here the first must hold
// all items of the second.
const Inclusion& superset() {
    static const Inclusion value{PYGLUE_ID("is_superset_of_set"), "is_superset_of_iterable is not an iterable",
                                 PYGLUE_ID("issuperset"), "superset", ", \nIsSuperset", ", \nIsNotSuperset"};
    return value;
}

// __init__(self, first_iterable, is_subset_of_iterable) or (self, first_iterable, is_superset_of_iterable)
nb::object inclusion_init(Args a, const Inclusion& kind) {
    enum { p_self, p_first_iterable, p_other_iterable };
    nb::handle self = a[p_self], first = a[p_first_iterable], other = a[p_other_iterable];
    // Both arguments are checked before either is converted, so a bad second argument leaves self
    // without any new field and the first iterable unconsumed.
    if (!is_instance(first, iterable_abc)) bad_argument("first_iterable is not an iterable");
    if (!is_instance(other, iterable_abc)) bad_argument(kind.other_error);
    // Only the flattened sets are kept, not the original arguments, so later changes to those have
    // no effect on the test or the dump.
    setattr(self, PYGLUE_ID("first_set"), items_to_set(first));
    setattr(self, kind.other_set, items_to_set(other));
    return nb::none();
}

// The relation is not strict: equal sets pass as subset and as superset. An empty first iterable
// is a subset of anything, and an empty second one makes the superset test true.
nb::object inclusion_test(Args a, const Inclusion& kind) {
    enum { p_self };
    nb::handle self = a[p_self];
    return steal_checked(PyObject_CallMethodOneArg(getattr(self, PYGLUE_ID("first_set")).ptr(), kind.set_method,
                                                   getattr(self, kind.other_set).ptr()));
}

// Shared by both predicates, so the heading comes from the class of self. For a failed test of [1,
// 2] against [2] the text is "IsSubsetPredicate ((test if [1, 2] is a subset of [2]), " followed
// by "IsNotSubset)" on the next line.
nb::object inclusion_dump(Args a, const Inclusion& kind) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object pieces = steal_checked(PyList_New(0));
    append(pieces, nb::str("{} (").format(class_name(self)));
    // The relation word is joined in first, leaving two {} fields for the sets. The std::string is
    // needed because + cannot join a literal and a char pointer.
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

// The functions given to pyglue::adapt here take Args alone and are named at compile time, so each
// of these wrappers supplies the Inclusion that its shared function needs.
nb::object subset_init(Args a) { return inclusion_init(a, subset()); }
nb::object subset_test(Args a) { return inclusion_test(a, subset()); }
nb::object subset_dump(Args a) { return inclusion_dump(a, subset()); }
nb::object superset_init(Args a) { return inclusion_init(a, superset()); }
nb::object superset_test(Args a) { return inclusion_test(a, superset()); }
nb::object superset_dump(Args a) { return inclusion_dump(a, superset()); }

}  // namespace

// The equality classes are built from the base down, since the list and dictionary predicates need
// the finished iterable class as their parent. The two inclusion predicates share none of that
// logic and derive directly from predicate_class.
void define_comparisons(pyglue::Module& mod, nb::handle predicate_class) {
    pyglue::ClassBuilder iterable_equal(
        mod, "IterableEqualPredicate", predicate_class,
        "Base class with the common logic for the equality of an actual and an expected iterable object; "
        "also used directly.  True when both hold the same items once flattened, order and duplicates "
        "ignored.");
    // list_equal_init and dict_test find this class by its name in the module globals, and
    // iterable_dump reads the properties by name, so renaming one of them means changing those
    // lookups too.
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

    // Only the constructor is its own; test, dump and the set properties are inherited.
    pyglue::ClassBuilder(mod, "ListEqualPredicate", iterable_class,
                         "True when an actual and an expected list contain identical items, their order "
                         "ignored and duplicates removed; every flattened item must be hashable.")
        .def({"__init__", "(self, actual_list, expected_list)", pyglue::adapt<list_equal_init>})
        .finish();

    // Inherits dump and the set properties. The value comparison comes in through its own test and
    // through the hook that the inherited dump calls.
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

}  // namespace veritymod

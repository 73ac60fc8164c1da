// quarl.verity._verity: the combinators AndPredicate, OrPredicate and NotPredicate.
#include "verity.hpp"

#include <string>

namespace veritymod {

namespace {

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

}  // namespace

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

}  // namespace veritymod

// quarl.verity._verity: IsSequenceEqualDiffPredicate, whose dump shows the sequence diff.
#include "verity.hpp"

namespace veritymod {

namespace {

nb::object sequence_init(Args a) {
    enum { p_self, p_actual_sequence, p_expected_sequence, p_context_lines };
    nb::handle self = a[p_self], actual = a[p_actual_sequence], expected = a[p_expected_sequence];
    // Both checks come before the first setattr, so a rejected argument leaves no attributes
    // behind. Sets and generators fail here. A str is a sequence and passes; it is then compared
    // character by character.
    if (!is_instance(actual, sequence_abc)) bad_argument("actual_sequence is not a sequence");
    if (!is_instance(expected, sequence_abc)) bad_argument("expected_sequence is not a sequence");
    // A new flat list, detached from later changes to the caller's containers. Nesting is not
    // compared: [1, [2, 3]] equals [1, 2, 3]. Nested mappings become hashable items, which
    // SequenceMatcher needs because it uses the items as dictionary keys.
    setattr(self, PYGLUE_ID("actual_sequence"), items_to_list(actual));
    setattr(self, PYGLUE_ID("expected_sequence"), items_to_list(expected));
    setattr(self, PYGLUE_ID("context_lines"), a[p_context_lines]);
    // There is no entry for "replace", which is shown as a delete line followed by an insert line.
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
    // List equality: the lengths must match and the items must be equal pairwise. The result is
    // only returned; last_result is stored when the truth value is taken.
    return steal_checked(PyObject_RichCompare(getattr(self, PYGLUE_ID("actual_sequence")).ptr(),
                                              getattr(self, PYGLUE_ID("expected_sequence")).ptr(), Py_EQ));
}

// sequence[start:stop], with the bounds as given.
nb::object slice_of(nb::handle self, PyObject* name, nb::handle start, nb::handle stop) {
    // The stop is exclusive, as in Python: bounds 0 and 3 on a list from 1 to 10 give [1, 2, 3].
    nb::object bounds = steal_checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal_checked(PyObject_GetItem(getattr(self, name).ptr(), bounds.ptr()));
}

nb::object mark(nb::handle self, const char* tag) {
    return item(getattr(self, PYGLUE_ID("diff_char")), nb::str(tag));
}

// The arguments are one SequenceMatcher opcode. i1:i2 index the actual list and j1:j2 the expected
// one, because the dump hands them to the matcher in that order.
nb::object sequence_format_diff_line(Args a) {
    enum { p_self, p_tag, p_i1, p_i2, p_j1, p_j2 };
    nb::handle self = a[p_self], tag = a[p_tag], i1 = a[p_i1], i2 = a[p_i2], j1 = a[p_j1], j2 = a[p_j2];
    nb::str line("{}{}\n");
    // An insert has nothing on the actual side, and for equal runs both sides match, so both read
    // the expected list. ('insert', 0, 0, 0, 3) gives "+[1, 2, 3]" when the expected list starts
    // with these items.
    for (const char* expected_side : {"insert", "equal"})
        if (equal(tag, nb::str(expected_side)))
            return line.format(mark(self, expected_side), slice_of(self, PYGLUE_ID("expected_sequence"), j1, j2));
    // A delete has an empty j range, so its items can only come from the actual list.
    if (equal(tag, nb::str("delete")))
        return line.format(mark(self, "delete"), slice_of(self, PYGLUE_ID("actual_sequence"), i1, i2));
    // Two lines, the removed items first: ('replace', 0, 1, 0, 2) with actual [1] and expected [2,
    // 3] gives "-[1]" and then "+[2, 3]".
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
    // Fetched from the instance, so a subclass can override the format; one lookup serves all
    // opcodes.
    nb::object format_line = getattr(self, PYGLUE_ID("format_diff_line"));
    for (nb::handle opcode : opcodes) {
        // Spreads the opcode over the five parameters tag, i1, i2, j1 and j2.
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
    if (open_equality_dump(self, pieces, actual, expected)) {
        // Actual comes first, so an insert is what the actual list lacks. With autojunk on,
        // SequenceMatcher would disregard frequent items once the expected list has 200 or more,
        // and the diff could miss matches.
        nb::object matcher = global(g, PYGLUE_ID("SequenceMatcher"))(nb::none(), actual, expected, nb::arg("autojunk") = false);
        nb::object context_lines = getattr(self, PYGLUE_ID("context_lines"));
        // 0 takes the other branch, which shows the opcodes in full, long equal runs included, and
        // writes no @@ lines.
        if (truthy(context_lines)) {
            nb::str header("@@ -[{}:{}], +[{}:{}] @@\n");
            nb::object groups = steal_checked(PyObject_CallMethodOneArg(
                matcher.ptr(), PYGLUE_ID("get_grouped_opcodes"), context_lines.ptr()));
            for (nb::handle group : groups) {
                // The header shows the ranges of the group's first opcode, not of the whole group.
                // In the class documentation's example the second group starts with ('equal', 3,
                // 4, 6, 7), hence "@@ -[3:4], +[6:7] @@".
                nb::object first = steal_checked(PySequence_Tuple(group[0].ptr()));
                nb::object bounds = steal_checked(PyTuple_GetSlice(first.ptr(), 1, 5));
                append(pieces, steal_checked(PyObject_Call(getattr(header, PYGLUE_ID("format")).ptr(), bounds.ptr(), nullptr)));
                append_diff_lines(self, group, pieces);
            }
        } else {
            append_diff_lines(self, call_method(matcher, PYGLUE_ID("get_opcodes")), pieces);
        }
        // Closes the verdict's bracket, which is open only when the lists were found unequal; the
        // append after it closes the one opened after the class name.
        append(pieces, nb::str(")"));
    }
    append(pieces, nb::str(")"));
    return join("", pieces);
}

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

void define_sequence(pyglue::Module& mod, nb::handle predicate_class) {
    // Truth value, call and assert_test are inherited from the base class, which reaches the test
    // and dump defined here by attribute lookup.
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

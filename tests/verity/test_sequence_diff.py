"""IsSequenceEqualDiffPredicate: construction, test, format_diff_line and the diff dump."""
import inspect

import pytest

from quarl.verity._verity import IsSequenceEqualDiffPredicate as SequencePredicate


@pytest.mark.parametrize("actual, expected, result", [
    ([1, [2, 3]], (1, 2, 3), True),
    ([1, 2], [2, 1], False),
    ([1, 1], [1], False),
    ("abc", ["a", "b", "c"], True),
    (range(3), [0, 1, 2], True),
    ([[1, 2]], [1.0, 2.0], True),
    ([{"a": 1}, 2], [{"a": 1}, 2], True),
    ([{"a": 1}], [{"a": 2}], False),
    ([{"a": 1}], ["a"], False),
])
def test_sequence_equality(actual, expected, result):
    assert SequencePredicate(actual, expected)() is result


@pytest.mark.parametrize("args, message", [
    (({1, 2}, [1]), "actual_sequence is not a sequence"),
    (({"a": 1}, [1]), "actual_sequence is not a sequence"),
    (((x for x in ()), [1]), "actual_sequence is not a sequence"),
    ((5, None), "actual_sequence is not a sequence"),
    (([1], None), "expected_sequence is not a sequence"),
    (([1], 3), "expected_sequence is not a sequence"),
])
def test_arguments_must_be_sequences(args, message):
    with pytest.raises(ValueError) as info:
        SequencePredicate(*args)
    assert str(info.value) == message


def test_fields():
    p = SequencePredicate((1, [2]), "ab", context_lines="kept")
    assert (p.actual_sequence, p.expected_sequence, p.context_lines) == ([1, 2], ["a", "b"], "kept")
    assert list(p.diff_char.items()) == [("insert", "+"), ("equal", " "), ("delete", "-")]
    assert str(inspect.signature(SequencePredicate)) == "(actual_sequence, expected_sequence, context_lines=1)"
    assert SequencePredicate.format_diff_line.__doc__ == "Format a line of SequenceMatcher diff output."
    assert "@@ -[0:0], +[0:3] @@" in SequencePredicate.__doc__


@pytest.mark.parametrize("actual, expected, opcode, text", [
    ([1, 2], [1, 3], ("replace", 1, 2, 1, 2), "-[2]\n+[3]\n"),
    ([1, 2], [1, 3], ("equal", 0, 1, 0, 1), " [1]\n"),
    ([1, 2], [1.0, 3], ("equal", 0, 1, 0, 1), " [1.0]\n"),
    ([1, 2], [1, 3], ("insert", 1, 1, 1, 1), "+[]\n"),
    ([1, 2], [1, 3], ("delete", 0, 9, 0, 0), "-[1, 2]\n"),
    (["a", "b"], ["a", "c"], ("replace", 1, 2, 1, 2), "-['b']\n+['c']\n"),
])
def test_format_diff_line(actual, expected, opcode, text):
    assert SequencePredicate(actual, expected).format_diff_line(*opcode) == text


def test_format_diff_line_reads_diff_char_each_call():
    p = SequencePredicate([1, 2], [1, 3])
    p.diff_char = {"insert": ">", "equal": "=", "delete": "<"}
    assert p.format_diff_line("replace", 1, 2, 1, 2) == "<[2]\n>[3]\n"
    assert p.format_diff_line(tag="equal", i1=0, i2=1, j1=0, j2=1) == "=[1]\n"
    del p.diff_char["insert"]
    with pytest.raises(KeyError):
        p.format_diff_line("replace", 1, 2, 1, 2)
    with pytest.raises(ValueError, match="unknown diff tag 'move'"):
        p.format_diff_line("move", 0, 1, 0, 1)


HEAD = "IsSequenceEqualDiffPredicate (\n(test if actual {} \n== expected {})"


@pytest.mark.parametrize("actual, expected, context, diff", [
    ([4, 5, 6, 7], list(range(1, 11)), 1,
     "@@ -[0:0], +[0:3] @@\n+[1, 2, 3]\n [4]\n@@ -[3:4], +[6:7] @@\n [7]\n+[8, 9, 10]\n"),
    ([4, 5, 6, 7], list(range(1, 11)), 0, "+[1, 2, 3]\n [4, 5, 6, 7]\n+[8, 9, 10]\n"),
    ([4, 5, 6, 7], list(range(1, 11)), None, "+[1, 2, 3]\n [4, 5, 6, 7]\n+[8, 9, 10]\n"),
    ([1, 2, 3], [1, 9, 3], 1, "@@ -[0:1], +[0:1] @@\n [1]\n-[2]\n+[9]\n [3]\n"),
    ([1, 2, 3, 4, 5, 6, 7, 8], [1, 2, 3, 9, 5, 6, 7, 8], 1, "@@ -[2:3], +[2:3] @@\n [3]\n-[4]\n+[9]\n [5]\n"),
    ([1, 2, 3, 4, 5, 6, 7, 8], [1, 2, 3, 9, 5, 6, 7, 8], 2,
     "@@ -[1:3], +[1:3] @@\n [2, 3]\n-[4]\n+[9]\n [5, 6]\n"),
    ([], [1], 1, "@@ -[0:0], +[0:1] @@\n+[1]\n"),
    ([1, 2], [], 1, "@@ -[0:2], +[0:0] @@\n-[1, 2]\n"),
    ([1, 2, 3], [3, 1, 2], 1, "@@ -[0:0], +[0:1] @@\n+[3]\n [1, 2]\n-[3]\n"),
    (["a", "b"], ["a", "c"], 1, "@@ -[0:1], +[0:1] @@\n ['a']\n-['b']\n+['c']\n"),
])
def test_failed_dump_shows_the_diff(actual, expected, context, diff):
    p = SequencePredicate(actual, expected, context)
    assert p() is False
    assert p.dump() == HEAD.format(actual, expected) + ", \nAreNotEqual : (\n" + diff + "))"


def test_dump_before_and_after_a_passed_test():
    p = SequencePredicate([1, [2, 3]], [1, 2, 3])
    assert p.dump() == HEAD.format([1, 2, 3], [1, 2, 3]) + ", \nNotTestedYet)"
    p()
    assert p.dump() == HEAD.format([1, 2, 3], [1, 2, 3]) + ", \nAreEqual)"


def test_dump_uses_overridden_format_diff_line():
    class Arrows(SequencePredicate):
        def format_diff_line(self, tag, i1, i2, j1, j2):
            return "{} {}:{} {}:{}\n".format(tag, i1, i2, j1, j2)

    p = Arrows([1], [2], context_lines=0)
    p()
    assert p.dump() == "Arrows (\n(test if actual [1] \n== expected [2]), \nAreNotEqual : (\nreplace 0:1 0:1\n))"


def test_unhashable_items_fail_only_the_diff():
    class Plain:
        __hash__ = None

        def __eq__(self, other):
            return False

    r = SequencePredicate([Plain()], [Plain()])
    assert r() is False
    with pytest.raises(TypeError):
        r.dump()

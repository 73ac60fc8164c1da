"""Summary boxes with generated widths and texts: every row is exactly as wide as the box, and the rows of
a message hold its words wrapped as the standard wrapper wraps them."""
import textwrap

from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.utils.summary import Summary

# Text without line boundaries other than blanks (which the wrapper treats as any blank).
messages = st.text(st.characters(blacklist_categories=("Cs", "Zl", "Zp")), max_size=60)


@settings(max_examples=200, deadline=None)
@given(st.integers(5, 40), st.text(st.sampled_from("Title x"), max_size=12), st.lists(messages, max_size=4),
       st.sampled_from(["info", "warning", "error", "debug"]), st.booleans())
def test_every_row_is_as_wide_as_the_box_and_holds_the_wrapped_text(width, title, texts, level, indent):
    summary = Summary(title, width)
    before = len(summary.summary_msgs)
    for text in texts:
        summary.add_message(text, indent=indent, level=level)
    rows = [m.msg for m in summary.summary_msgs[before:]]
    wrapped = [line for text in texts for line in textwrap.wrap(text, width - 4)]
    assert rows == ["| {} {:>{}}".format(line, "|", width - len(line) - 3) for line in wrapped]
    if len(title) <= width - 4:
        assert all(len(m.msg) == width for m in summary.summary_msgs)

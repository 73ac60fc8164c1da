"""Key-path text: bracketed keys come back as the keys, and any text is split or refused cleanly."""
import collections
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.utils.dotreach import str_to_list, structure_verifier

names = st.from_regex(r"[A-Za-z][A-Za-z0-9/._:-]{0,8}", fullmatch=True)
numbers = st.integers(-999, 999)


@settings(max_examples=200, deadline=None)
@given(st.lists(names | numbers | st.just("(.*)"), max_size=6))
def test_bracketed_keys_come_back_as_the_keys(keys):
    text = "".join("[{}]".format(key) for key in keys)
    assert list(str_to_list(text)) == keys


path_text = st.text(st.sampled_from("[]()*.?+|\\ ~ab1/\t"), max_size=30)


@settings(max_examples=300, deadline=None)
@given(path_text)
def test_any_text_splits_into_keys(text):
    keys = str_to_list(text)
    assert isinstance(keys, collections.deque)
    assert all(type(key) in (str, int) for key in keys)


# The interpreter warns of a class that may mean something else in a later version ("[[", "||" inside [...]):
# texts of this alphabet hold such classes now and then, and the warning is the interpreter's to give.
@pytest.mark.filterwarnings("ignore:Possible:FutureWarning")
@settings(max_examples=300, deadline=None)
@given(path_text)
def test_any_text_is_verified_or_refused_for_its_bad_expression(text):
    try:
        assert structure_verifier(text, None) is None
    except ValueError as refused:
        assert str(refused).endswith("is not a valid regex expression")
        assert isinstance(refused.__cause__, re.error)

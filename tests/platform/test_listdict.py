import pytest

from kavex.datastructures.listdict import ListDict


@pytest.mark.parametrize("nested, pairs", [
    ({"a": {"b": 1, "c": {}}, "d": [{"x": 1}]}, [(("a", "b"), 1), (("a", "c"), {}), (("d",), [{"x": 1}])]),
    ({1: {2: None}}, [((1, 2), None)]),
    ({}, []),
])
def test_flattens_leaves_in_order_and_rebuilds(nested, pairs):
    flat = ListDict(nested)
    assert list(flat) == pairs
    assert flat.reconstruct() == nested


def test_appended_pairs_rebuild_a_selection():
    selection = ListDict()
    selection.append((("a", "b"), 1))
    assert selection.reconstruct() == {"a": {"b": 1}}

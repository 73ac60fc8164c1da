import pytest

from kavex.datastructures.listdict import IndexMarker, ListDict

M0, M1 = IndexMarker(0), IndexMarker(1)


@pytest.mark.parametrize("nested, pairs", [
    ({"a": {"b": 1, "c": {}}, "d": [{"x": 1}, 5], "e": []},
     [(("a", "b"), 1), (("a", "c"), {}), (("d", M0, "x"), 1), (("d", M1), 5), (("e",), [])]),
    ({"v": [[1, 2], [3]]}, [(("v", M0, M0), 1), (("v", M0, M1), 2), (("v", M1, M0), 3)]),
    ({1: {2: None}}, [((1, 2), None)]),
    ({}, []),
])
def test_flattens_leaves_in_order_and_rebuilds(nested, pairs):
    flat = ListDict(nested)
    assert list(flat) == pairs
    assert [(e.path, e.value) for e in flat] == pairs
    assert flat.reconstruct() == nested


def test_appended_pairs_rebuild_a_selection():
    selection = ListDict()
    selection.append((("a", "b"), 1))
    assert selection.reconstruct() == {"a": {"b": 1}}


def test_a_selection_rebuilds_lists_without_gaps():
    flat = ListDict({"l": [{"a": 1}, {"a": 2, "b": 3}]})
    selection = ListDict()
    selection.append(flat[2])
    selection.append(flat[1])
    assert selection.reconstruct() == {"l": [{"b": 3, "a": 2}]}


def test_markers_compare_by_index_and_never_equal_plain_values():
    assert IndexMarker(3) == IndexMarker(3) and hash(IndexMarker(3)) == hash(IndexMarker(3))
    assert IndexMarker(0) != 0 and IndexMarker(0) != IndexMarker(1)


def test_only_dicts_are_flattened():
    with pytest.raises(TypeError, match="list"):
        ListDict([1, 2])

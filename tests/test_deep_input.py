"""Every walk over user data stops a self-containing or very deep input with RecursionError, under the
default recursion limit and under one far above what the C stack holds; none crashes the process."""
from collections import deque

import pytest

from quarl.conf.utils.converter import Converter
from quarl.decorator import managedattribute
from quarl.ops.base.maker import Leaf, Maker, _merge_dict, keep_going
from quarl.schemer.util.spoormap import SpoorMap
from quarl.utils.diff import Diff, expand
from quarl.utils.logweave import LList, build_file
from quarl.verity._verity import AndPredicate, OrPredicate, Predicate, flatten

DEPTH = 100_000


def deep_dict(leaf=1):
    d = leaf
    for _ in range(DEPTH):
        d = {"k": d}
    return d


def looping_dict():
    d = {}
    d["k"] = d
    return d


def deep_list():
    nested = []
    for _ in range(DEPTH):
        nested = [nested]
    return nested


def looping_list():
    nested = [1]
    nested.append(nested)
    return nested


def found_diff(a, b):
    d = Diff(a, b)
    d.findDiff()
    return str(d)


class Conf(dict):
    def __missing__(self, key):
        self[key] = Conf()
        return self[key]


def mapped_onto_objects(struct):
    maker = Maker(parent=None)
    maker.old_struct = {}
    return maker.dict_to_obj(Conf(), struct)


def nested_predicates(combinator):
    predicate = Predicate()
    for _ in range(DEPTH):
        predicate = combinator(predicate)
    return predicate


def nested_list_transform():
    transform = int
    for _ in range(DEPTH):
        transform = managedattribute.test_list_of(transform)
    return transform


def changelog_chain():
    root = node = LList("root")
    for _ in range(DEPTH):
        node = LList("entry", node)
    return root


WALKS = {
    "diff of deep dicts": (found_diff, lambda: (deep_dict(1), deep_dict(2))),
    "diff of looping dicts": (found_diff, lambda: (looping_dict(), looping_dict())),
    "diff of deep lists": (found_diff, lambda: (deep_list(), [deep_list()])),
    "diff of added deep values": (found_diff, lambda: ({}, {"a": deep_dict(), "b": [deep_list()]})),
    "expand of a deep list": (expand, lambda: (deep_list(), 0)),
    "expand of a looping list": (expand, lambda: (looping_list(), 0)),
    "merge of looping dicts": (_merge_dict, lambda: (looping_dict(), looping_dict())),
    "merge of deep dicts": (_merge_dict, lambda: (deep_dict(1), deep_dict(2))),
    "keep_going of a looping dict": (keep_going, lambda: (looping_dict(), "cmd")),
    "keep_going of a deep dict": (keep_going, lambda: (deep_dict(), "cmd")),
    "dict_to_obj of a looping structure": (mapped_onto_objects, lambda: (looping_dict(),)),
    "flatten of a looping list": (lambda seq: list(flatten(seq)), lambda: (looping_list(),)),
    "test of nested AndPredicates": (lambda predicate: predicate.test(), lambda: (nested_predicates(AndPredicate),)),
    "test of nested OrPredicates": (lambda predicate: predicate.test(), lambda: (nested_predicates(OrPredicate),)),
    "SpoorMap of a looping dict": (SpoorMap.convert, lambda: (looping_dict(), "n")),
    "SpoorMap of a deep dict": (SpoorMap.convert, lambda: (deep_dict(), "n")),
    "credentials of a looping dict": (Converter.reparent_credentials, lambda: (looping_dict(), object())),
    "credentials of a deep dict": (Converter.reparent_credentials, lambda: (deep_dict(), object())),
    "nested list transforms": (lambda transform, value: transform(value),
                               lambda: (nested_list_transform(), deep_list())),
    "changelog of a deep chain": (build_file, lambda: (changelog_chain(),)),
}


@pytest.mark.parametrize("walk, make_input", WALKS.values(), ids=WALKS.keys())
def test_deep_or_self_containing_input_raises_recursion_error(under_any_recursion_limit, walk, make_input):
    with pytest.raises(RecursionError):
        under_any_recursion_limit(walk, *make_input())


class SourcePath:
    _parse_single_src = Leaf._parse_single_src
    _parse_multi_src = Leaf._parse_multi_src
    parent = None
    monitor_groups = ()
    callables = {}


def test_a_source_path_deeper_than_the_stack_holds_still_answers(under_any_recursion_limit):
    # A source path of regular expressions gives no branch for a key it cannot follow, however deep; the
    # path need only be longer than the walk can go (each level copies the rest of it).
    path = deque(["(?P<k>.*)"] * 5_000)
    branches = under_any_recursion_limit(SourcePath()._parse_single_src, looping_dict(), path)
    assert type(branches).__name__ == "AttributesOptions" and branches.items == []

"""Diff over generated nested structures: equal structures differ in nothing, a changed leaf is reported,
any pair is compared and written out without failing, in every mode, expand writes a dictionary's
entries in the order of the text of each (key, value) pair, nested groups print as their levels define
their text, and configuration text that only one side holds shows as it is written."""
import copy

from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.utils.config import Config
from quarl.utils.diff import AddedItem, Diff, ModifiedItem, RemovedItem, UnchangedItem, expand

MODES = [None, "add", "remove", "modified"]
# Text without control characters or line separators.
words = st.text(st.characters(blacklist_categories=("Cc", "Cs", "Zl", "Zp")), min_size=1, max_size=5)

keys = st.text(max_size=4) | st.integers(-3, 3)
leaves = (st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=6)
          | st.binary(max_size=4))
structures = st.recursive(
    leaves,
    lambda kids: (st.dictionaries(keys, kids, max_size=4) | st.lists(kids, max_size=4) | st.tuples(kids, kids)
                  | st.frozensets(st.integers(0, 5), max_size=3)),
    max_leaves=20,
)
dicts = st.dictionaries(keys, structures, max_size=5)


def diff_of(a, b, **kwargs):
    d = Diff(a, b, **kwargs)
    d.findDiff()
    return d


@settings(max_examples=150, deadline=None)
@given(dicts, st.sampled_from(MODES), st.booleans())
def test_a_structure_and_its_copy_differ_in_nothing(value, mode, verbose):
    d = diff_of(value, copy.deepcopy(value), mode=mode, verbose=verbose)
    assert d.diffs == [] and str(d) == ""


@settings(max_examples=150, deadline=None)
@given(dicts, words, st.integers(), st.sampled_from([None, "modified"]))
def test_a_changed_leaf_is_reported_under_its_key(value, key, leaf, mode):
    changed = copy.deepcopy(value)
    changed["chg"] = {key: leaf}
    original = copy.deepcopy(value)
    original["chg"] = {key: str(leaf)}
    text = str(diff_of(original, changed, mode=mode))
    assert key in text and str(leaf) in text


@settings(max_examples=200, deadline=None)
@given(dicts, dicts, st.sampled_from(MODES), st.booleans(), st.booleans())
def test_any_two_structures_are_compared_and_written_out(first, second, mode, verbose, list_order):
    d = diff_of(first, second, mode=mode, verbose=verbose, list_order=list_order)
    assert isinstance(str(d), str)
    if first == second and not list_order:
        assert d.diffs == []


class Labelled:
    """A key written as its label: keys of one label are told apart by the text of their values."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return self.label


quoted = st.text(st.sampled_from("ab'\" \\"), max_size=4)
values = st.recursive(
    st.none() | st.integers() | st.floats(allow_nan=False) | quoted,
    lambda kids: st.dictionaries(quoted, kids, max_size=3) | st.lists(kids, max_size=3) | st.tuples(kids)
    | st.tuples(kids, kids),
    max_leaves=12,
)


# Values whose texts part only late, at a one-element tuple's comma, a quote or a bracket.
alike = st.sampled_from([("a",), ("a", "b"), ["a"], ["a", "b"], {"a": 1}, {"a": (1,)}, "a'", 'a"', ((),), ([],),
                         (1,), (1, 2), ({},), ("a'",), [(1,)], [(1, 2)]])


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(["x", "x "]), alike | values), max_size=10),
       st.dictionaries(quoted | st.integers(-3, 3), values, max_size=3))
def test_expand_writes_the_entries_in_the_order_of_the_text_of_each_pair(labelled, plain):
    d = {Labelled(label): value for label, value in labelled} | plain
    assert expand(d, 0) == "".join(expand({key: value}, 0) for key, value in sorted(d.items(), key=str))


# ---- the text of nested groups -------------------------------------------------------------------------


def lines_of(text):
    """The lines of a text as the diff joins them: split at line feeds, a line feed at the end making no empty
    last line."""
    lines = text.split("\n")
    return lines[:-1] if lines[-1] == "" else lines


def text_by_definition(item):
    """A group's text as each level renders its children anew: its path lines, then every child's text split
    at line feeds without the lines of the group's path."""
    if not isinstance(item, ModifiedItem):
        return str(item)
    path_lines = lines_of(item.path)
    colon = "" if item.config else ":"
    lines = [" " + " " * depth + line + colon for depth, line in enumerate(path_lines)]
    children = item.items if item.keep_order else sorted(item.items, key=lambda child: str(child.item))
    for child in children:
        lines.append("\n".join(lines_of(text_by_definition(child))[len(path_lines):]))
    return "\n".join(lines)


class Written(AddedItem):
    """An item that writes its own text."""

    def __str__(self):
        return self.value


# Texts with every kind of line boundary: a child's lines split where its value's line feeds are, and only
# there.
bits = st.sampled_from(["a", "b", "", "\n", "\r", "\r\n", "\x0b", "\x1c", "\u2028", " "])
bit_texts = st.lists(bits, max_size=4).map("".join)
paths = st.lists(st.sampled_from(["a", "b", "c"]), max_size=4).map("\n".join) | bit_texts


def signed_item(cls, value, path, item, config, sign):
    made = cls(value=value, path=path, item=item, config=config)
    if sign is not None:
        made.sign = sign
    return made


signed = st.builds(
    signed_item,
    st.sampled_from([AddedItem, RemovedItem, UnchangedItem]),
    bit_texts | st.dictionaries(st.sampled_from("xy"), st.integers(0, 2), max_size=2),
    paths, st.sampled_from(["k", "index[1]", "", "k\nl"]), st.booleans(),
    st.sampled_from([None] * 6 + ["", "\r", "+\n"]),
) | st.builds(Written, value=bit_texts, path=paths, item=st.just("w"), config=st.just(False))
groups = st.recursive(
    signed,
    lambda kids: st.builds(lambda items, config, order: ModifiedItem(items, config=config, keep_order=order),
                           st.lists(kids, max_size=4), st.booleans(), st.booleans()),
    max_leaves=15,
)


@settings(max_examples=300, deadline=None)
@given(groups)
def test_a_group_prints_as_its_levels_define_it(group):
    assert str(group) == text_by_definition(group)


# ---- configuration text that only one side holds -----------------------------------------------------------

# Lines that open blocks are given once among their neighbours, lines under nothing may be given again.
OPENERS = ["interface Gi1", "router bgp 1", "ip access-list extended A", "banner motd ^C", "address-family ipv4"]
PLAIN_LINES = ["permit ip any any", "deny tcp any any eq 22", "shutdown", "^C", "Authorised access only"]


@st.composite
def written_lines(draw, depth=0):
    """The lines of a block as written, each indented one blank per level."""
    entries = [[line] for line in draw(st.lists(st.sampled_from(PLAIN_LINES), max_size=4))]
    openers = draw(st.lists(st.sampled_from(OPENERS), unique=True, max_size=3 if depth < 2 else 0))
    entries += [[opener] + [" " + line for line in draw(written_lines(depth + 1))] for opener in openers]
    return [line for entry in draw(st.permutations(entries)) for line in entry]


@settings(max_examples=150, deadline=None)
@given(written_lines())
def test_a_configuration_diffed_against_nothing_shows_its_lines_as_written(lines):
    text = "".join(line + "\n" for line in lines)
    added, removed = diff_of(Config(""), Config(text)), diff_of(Config(text), Config(""))
    assert str(added) == "\n".join("+%s " % line for line in lines)
    assert str(removed) == "\n".join("-%s " % line for line in lines)
    assert added.diff_string("+") == removed.diff_string("-") == "\n".join("%s " % line for line in lines)

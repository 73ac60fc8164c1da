"""ListDict: a nested dictionary flattened into (key path, leaf value) entries, and rebuilt from them."""

from collections import namedtuple

#: One leaf of a flattened dictionary: ``path`` is the tuple of keys from the root (an `IndexMarker`
#: in place of each list position), ``value`` the leaf.
Entry = namedtuple("Entry", ["path", "value"])


class IndexMarker:
    """The position of an element of a list, standing in a key path where a dictionary key would."""

    __slots__ = ("index",)

    def __init__(self, index):
        self.index = index

    def __eq__(self, other):
        if isinstance(other, IndexMarker):
            return self.index == other.index
        return NotImplemented

    def __hash__(self):
        return hash((IndexMarker, self.index))

    def __repr__(self):
        return "IndexMarker(%r)" % (self.index,)


class ListDict(list):
    """A list of `Entry` pairs, one per leaf of a nested dict, in the dict's (and lists') order.

    Non-empty dicts and lists are walked into; anything else is a leaf (an empty dict or list is kept
    as a leaf so that it survives a round trip).  ``reconstruct`` builds the nested dict that the
    entries describe: each list holds the elements of the rebuilt entries in entry order, one element
    per distinct marker, so a selection of entries rebuilds into lists without gaps.
    """

    def __init__(self, nested=None):
        super().__init__()
        if nested:
            if not isinstance(nested, dict):
                raise TypeError("ListDict flattens a dict, not %s: wrap it in a dictionary, for example "
                                "{'items': value}" % type(nested).__name__)
            self._flatten(nested, ())

    def _flatten(self, node, path):
        items = node.items() if isinstance(node, dict) else ((IndexMarker(i), v) for i, v in enumerate(node))
        for key, value in items:
            if isinstance(value, (dict, list)) and value:
                self._flatten(value, path + (key,))
            else:
                self.append(Entry(path + (key,), value))

    def reconstruct(self):
        result = {}
        positions = {}  # id of a rebuilt list -> {marker index: position in that list}
        for path, value in self:
            node = result
            key = path[0]
            for following in path[1:]:
                if isinstance(key, IndexMarker):
                    slot = _slot(node, key, positions)
                    child = node[slot]
                else:
                    slot = key
                    child = node.get(key, _MISSING)
                if child is _MISSING:
                    child = node[slot] = [] if isinstance(following, IndexMarker) else {}
                node, key = child, following
            node[_slot(node, key, positions) if isinstance(key, IndexMarker) else key] = value
        return result


_MISSING = object()


def _slot(node, marker, positions):
    """The position in the rebuilt list `node` of the element that `marker` stands for; a new marker
    gets the next position, its element appended as missing."""
    slots = positions.setdefault(id(node), {})
    if marker.index not in slots:
        slots[marker.index] = len(node)
        node.append(_MISSING)
    return slots[marker.index]

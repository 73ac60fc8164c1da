"""ListDict: a nested dictionary flattened into (key path, leaf value) pairs, and rebuilt from them."""


class ListDict(list):
    """A list of ``(path, value)`` pairs, ``path`` a tuple of keys leading to a leaf.

    Built from a nested dict, it holds one pair per leaf in the dict's order; a leaf is any value
    that is not a non-empty dict (an empty dict is kept as a leaf so that it survives a round trip).
    ``reconstruct`` builds the nested dict that the pairs describe.
    """

    def __init__(self, nested=None):
        super().__init__()
        if nested:
            self._flatten(nested, ())

    def _flatten(self, nested, path):
        for key, value in nested.items():
            if isinstance(value, dict) and value:
                self._flatten(value, path + (key,))
            else:
                self.append((path + (key,), value))

    def reconstruct(self):
        result = {}
        for path, value in self:
            level = result
            for key in path[:-1]:
                level = level.setdefault(key, {})
            level[path[-1]] = value
        return result

"""Small data structures of the framework."""

import weakref


class AttrDict(dict):
    """A dictionary whose keys also read (and write) as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name)) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None


class WeakList:
    """A list of weak references: an element disappears when its object is collected."""

    def __init__(self):
        self._refs = []

    def append(self, item):
        self._refs.append(weakref.ref(item))

    def remove(self, item):
        for ref in self._refs:
            if ref() is item:
                self._refs.remove(ref)
                return
        raise ValueError("item not in WeakList")

    def _alive(self):
        return [obj for obj in (ref() for ref in self._refs) if obj is not None]

    def __iter__(self):
        return iter(self._alive())

    def __len__(self):
        return len(self._alive())

    def __contains__(self, item):
        return any(obj is item for obj in self._alive())

    def __getitem__(self, index):
        return self._alive()[index]

    def __repr__(self):
        return "WeakList(%r)" % (self._alive(),)

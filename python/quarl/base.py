"""The package's base class of objects (stand-in).

`Base` is the plain root the package's own objects derive from: keyword arguments given to its
constructor become attributes of the object, kept in its instance dictionary.
"""

__all__ = ("Base",)


class Base(object):
    """Base class of the package's objects."""

    def __init__(self, **kwargs):
        for name, value in kwargs.items():
            setattr(self, name, value)

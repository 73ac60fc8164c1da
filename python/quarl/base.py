"""The package's base class of objects (stand-in).

`Base` is the plain root the package's own objects derive from (the configuration objects of
`quarl.conf.base.base` among them): keyword arguments given to its constructor become attributes of the
object, kept in its instance dictionary.  The constructor is cooperative: when a further class of the
method resolution order follows it, the keyword arguments are handed on to that class instead.
"""

__all__ = ("Base",)


class Base(object):
    """Base class of the package's objects."""

    def __init__(self, **kwargs):
        mro = type(self).__mro__
        if mro[mro.index(Base) + 1] is not object:
            super().__init__(**kwargs)
            return
        for name, value in kwargs.items():
            setattr(self, name, value)

"""Login credentials of a testbed, device or connection, and the settings of a testbed server: objects that
hold secrets, which they never show.  Their text form (repr, str, print, the interactive shell) masks every
field that holds a secret (`is_secret`); code reads a secret in full only where it asks for it by its key
(`credentials["default"]["password"]`, `server.password`)."""

from kavex.datastructures import AttrDict

MASK = "***"
# Words of a field name that say it holds a secret: password, enable_password, secret, enable_secret, token,
# api_token, passphrase, ...
SECRET_WORDS = ("password", "passwd", "secret", "token", "passphrase")


def is_secret(field):
    """Whether the credential or server field named `field` holds a secret: a word of SECRET_WORDS is part of
    its name (in any case), or it is a key (`key`, `private_key`, `api_key`)."""
    name = str(field).lower()
    return any(word in name for word in SECRET_WORDS) or name == "key" or name.endswith("_key")


class Masked:
    """Mixin of a mapping whose text form masks the values of its secret fields (`is_secret`); the mapping
    itself holds them as given."""

    def __repr__(self):
        return repr({key: MASK if is_secret(key) else value for key, value in self.items()})


class Credential(Masked, dict):
    """One credential: field -> value (username, password, enable_password, ...)."""


class Settings(Masked, AttrDict):
    """The settings of a testbed server or of a device's connection, which may hold a password: an AttrDict."""


class Credentials(dict):
    """Credential name -> Credential, with a settable `parent` (the object they belong to).  A credential given
    as a plain mapping, however it is added (the constructor, an item, update, setdefault, |=), is kept as a
    Credential."""

    def __init__(self, *args, parent=None, **kwargs):
        super().__init__()
        self.parent = parent
        self.update(*args, **kwargs)

    def __setitem__(self, name, entry):
        if isinstance(entry, dict) and not isinstance(entry, Credential):
            entry = Credential(entry)
        super().__setitem__(name, entry)

    def update(self, *args, **kwargs):
        for name, entry in dict(*args, **kwargs).items():
            self[name] = entry

    def setdefault(self, name, entry=None):
        if name not in self:
            self[name] = entry
        return self[name]

    def __ior__(self, other):
        self.update(other)
        return self

    def __repr__(self):
        shown = {name: Credential(entry) if isinstance(entry, dict) else entry for name, entry in self.items()}
        return "Credentials(%r)" % (shown,)

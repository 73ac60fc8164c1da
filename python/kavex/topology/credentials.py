"""Login credentials of a testbed, device or connection."""


class Credentials(dict):
    """Credential name -> {username, password, ...}, with a settable `parent` (the object they belong to).

    Passwords are kept as given but never shown: `repr` masks them.
    """

    def __init__(self, *args, parent=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.parent = parent

    def __repr__(self):
        masked = {name: {key: "***" if key == "password" else value for key, value in entry.items()}
                  if isinstance(entry, dict) else entry
                  for name, entry in self.items()}
        return "Credentials(%r)" % (masked,)

"""The framework's YAML loader: reads YAML files into plain maps, lists and scalars."""

import yaml


class Loader:
    """Loads YAML files with PyYAML's safe loader.

    `enable_extensions` switches on the framework's additions to plain YAML.  This stand-in models none
    of them: the flag is kept so callers can ask for them, and files load as plain YAML either way.
    """

    def __init__(self, enable_extensions=False):
        self.enable_extensions = enable_extensions

    def safe_load(self, path):
        """The data of the YAML file at `path` (UTF-8 text)."""
        with open(path, encoding="utf-8") as stream:
            return yaml.safe_load(stream)

"""Harness helpers (stand-in): `load_class`, the class a trigger or verification entry names for a device, and
`recursive_trim`, the key trimmer."""

import importlib
from collections.abc import Mapping

from quarl.abstract import Lookup


def load_class(data, device):
    """The class named by the `source` block of the datafile entry `data`.

    `source: {class: package.module.Class}` imports the class by its dotted path.  With `pkg`, the class
    path is read below that package through an abstraction lookup of `device`:
    `source: {pkg: quarl.libs.sdk, class: triggers.sleep.TriggerSleep}` finds the module
    `triggers.sleep.<os>.sleep`-style variants of the device's tokens before the generic one.
    """
    source = data.get("source")
    if not isinstance(source, Mapping) or not isinstance(source.get("class"), str) or not source["class"]:
        raise ValueError("the datafile entry has no 'source' block naming a 'class': %r" % (source,))
    path = source["class"]
    package = source.get("pkg")
    if package:
        node = Lookup.from_device(device, packages={"pkg": importlib.import_module(package)}).pkg
        for part in path.split("."):
            node = getattr(node, part)
        return node
    module_name, _, name = path.rpartition(".")
    if not module_name:
        raise ValueError("'source' class '%s' is not a dotted path (package.module.Class)" % path)
    module = importlib.import_module(module_name)
    try:
        return getattr(module, name)
    except AttributeError:
        raise ValueError("module '%s' has no class '%s'" % (module_name, name)) from None


def recursive_trim(data, keys):
    """`data` with every mapping member named in `keys` removed, at every depth (a new structure)."""
    if isinstance(data, dict):
        return {key: recursive_trim(value, keys) for key, value in data.items() if key not in keys}
    if isinstance(data, list):
        return [recursive_trim(item, keys) for item in data]
    return data

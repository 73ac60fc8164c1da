"""Harness helpers (stand-in): `load_class`, the class a trigger or verification entry names for a device,
`recursive_trim`, the key trimmer, and `connect_device`."""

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


def connect_device(device, pool_size=None, netconf_pool_size=None, record=None):
    """Connect `device` through each of its testbed connections the mapping asks for, and fill `record`.

    The device's `mapping` (connection type -> alias, set by the harness from the mapping datafile) names
    the connections; each alias is also the name of the testbed connection it opens.  Without a mapping,
    the device's default connection is opened under its own name.  `record["connected"]` becomes a list of
    (alias, via, pool_size) triples, one per connection opened; a failure raises the connection library's
    error (an Exception)."""
    record = {} if record is None else record
    mapping = getattr(device, "mapping", None) or {"cli": device.default_via()}
    record["connected"] = connected = []
    for alias in dict.fromkeys(mapping.values()):
        device.connect(via=alias, alias=alias, log_stdout=False)
        connected.append((alias, alias, pool_size))
    return record

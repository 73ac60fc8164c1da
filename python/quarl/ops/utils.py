"""Ops feature lookup (stand-in).

The feature library's ops package `quarl.libs.ops` holds one package per feature, with the feature's
module per OS: the class `Bgp` of `quarl.libs.ops.bgp.<os>.bgp` is the feature "bgp" for devices of that OS
(a feature "static_routing" has the class `StaticRouting`).  A class may list in `exclude` the keys that
comparisons of its learnt structures leave out.
"""

import importlib

from quarl.abstract import Lookup


def _class_name(feature):
    return "".join(part.capitalize() for part in feature.split("_"))


def get_ops(feature, device):
    """The ops class of `feature` for `device`; `LookupError` when the feature has none for its OS."""
    ops_package = importlib.import_module("quarl.libs.ops")
    lookup = Lookup.from_device(device, packages={"ops": ops_package})
    try:
        return getattr(getattr(getattr(lookup.ops, feature), feature), _class_name(feature))
    except (LookupError, AttributeError):
        raise LookupError("no ops feature '%s' for device %s (os %s)"
                          % (feature, device.name, getattr(device, "os", None))) from None


def get_ops_exclude(feature, device):
    """The keys that comparisons of the learnt `feature` leave out, for `device`."""
    return list(getattr(get_ops(feature, device), "exclude", []))

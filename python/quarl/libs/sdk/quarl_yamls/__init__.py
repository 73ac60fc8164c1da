"""Paths of the feature library's datafiles.

`pts_datafile` is the default profile datafile.  `datafile("trigger", "lumo")` is the path of
quarl_yamls/lumo/trigger_datafile_lumo.yaml, the trigger datafile of that name: the name "base" holds the
generic trigger and verification datafiles, an OS name that OS's additions.
"""

import os

_HERE = os.path.dirname(os.path.abspath(__file__))

# Default profile datafile: the features the harness profiles when a test script names none.
pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")

MODES = ("trigger", "verification")


def datafile(mode, name):
    """The path of the `mode` ("trigger" or "verification") datafile called `name`."""
    if mode not in MODES:
        raise ValueError("unknown datafile kind %r: expected one of %s" % (mode, ", ".join(MODES)))
    return os.path.join(_HERE, name, "%s_datafile_%s.yaml" % (mode, name))

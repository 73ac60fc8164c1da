"""Datafile loaders of the harness (stand-in)."""

from collections.abc import Mapping

import yaml

from quarl.harness.datafile.kinds import DEVICE_NAMES, KEYS, Kind, check, mapping, require

# The kinds of the values of the profile datafile: at its top level and in a feature's entry.
PROFILE_DATAFILE = {"exclude": KEYS}
PROFILE_ENTRY = {
    "devices": DEVICE_NAMES,
    "exclude": KEYS,
    "source": Kind("a mapping naming the feature's 'class' (and its 'pkg')",
                   lambda value: isinstance(value, Mapping) and isinstance(value.get("class"), str)
                   and isinstance(value.get("pkg", ""), str)),
}


class PtsdatafileLoader:
    """Loads a profile datafile: YAML whose top level is a mapping of feature name to entry (a mapping), with
    the keys to leave out of every comparison under `exclude`.  The kinds of the values are checked here, so
    that a datafile that profiling or a comparison could not use is refused when it loads."""

    def load(self, path):
        with open(path) as stream:
            content = yaml.safe_load(stream)
        if content is None:
            return {}
        where = "profile datafile '%s'" % path
        require(where, "the top level", content, mapping("feature names to their entries"))
        check(where, content, PROFILE_DATAFILE)
        for feature, entry in content.items():
            if feature != "exclude":
                require("%s, feature '%s'" % (where, feature), "the entry", entry,
                        mapping("its settings ({} for none)"))
                check("%s, feature '%s'" % (where, feature), entry, PROFILE_ENTRY)
        return content

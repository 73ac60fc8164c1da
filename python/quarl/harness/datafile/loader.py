"""Datafile loaders of the harness (stand-in): the YAML reader every harness datafile goes through, and the
profile datafile loader."""

import io
from collections.abc import Mapping

import yaml

from connix import yamlfile
from connix.mock import undecodable
from quarl.harness.datafile.kinds import ANY, DEVICE_NAMES, KEYS, Kind, check, mapping, misspelt, require
from quarl.harness.exceptions import DatafileError


def load_yaml(path, what="datafile"):
    """The YAML content of the file at `path` (None for an empty file); `what` names the file in messages.

    The file is read as UTF-8 whatever the locale, as plain data (connix.yamlfile).  Content that is not UTF-8
    text, not YAML (a tag that would make an object, a key given twice in one mapping) or nested too deeply
    raises `DatafileError` naming the file (and the place); an `OSError` of opening or reading the file is the
    caller's to report."""
    with open(path, "rb") as stream:
        data = stream.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise DatafileError("%s '%s' is not UTF-8 text: %s" % (what, path, undecodable(error))) from error
    stream = io.StringIO(text)
    stream.name = str(path)  # the marks of YAML errors name the file
    try:
        return yamlfile.safe_load(stream)
    except yaml.YAMLError as error:
        raise DatafileError("%s '%s' is not valid YAML: %s" % (what, path, " ".join(str(error).split()))) from error
    except RecursionError as error:
        raise too_deep(what, path) from error


def too_deep(what, path):
    """The error for a datafile nested deeper than the interpreter's recursion limit lets it be read."""
    return DatafileError("%s '%s' is nested too deeply to be read" % (what, path))


# The kinds of the values of the profile datafile: at its top level (where the other keys are features), in a
# feature's entry and in its source block (every key read there).
PROFILE_DATAFILE = {"exclude": KEYS}
PROFILE_SOURCE = {"pkg": ANY, "class": ANY}
PROFILE_ENTRY = {
    "devices": DEVICE_NAMES,
    "exclude": KEYS,
    "source": Kind("a mapping naming the feature's 'class' (and its 'pkg')",
                   lambda value: isinstance(value, Mapping) and isinstance(value.get("class"), str)
                   and isinstance(value.get("pkg", ""), str)),
}


class PtsdatafileLoader:
    """Loads a profile datafile: YAML whose top level is a mapping of feature name to entry (a mapping), with
    the keys to leave out of every comparison under `exclude`.  The kinds of the values and the keys of the
    entries are checked here, so that a datafile that profiling or a comparison could not use is refused when
    it loads."""

    def load(self, path):
        where = "profile datafile '%s'" % path
        content = load_yaml(path, "profile datafile")
        if content is None:
            return {}
        require(where, "the top level", content, mapping("feature names to their entries"))
        check(where, content, PROFILE_DATAFILE)
        for feature, entry in content.items():
            if feature == "exclude":
                continue
            place = "%s, feature '%s'" % (where, feature)
            if not isinstance(entry, Mapping):  # no feature's entry: a misspelt key of the top level?
                misspelt(where, feature, PROFILE_DATAFILE)
            require(place, "the entry", entry, mapping("its settings ({} for none)"))
            if isinstance(entry.get("source"), Mapping):
                check(place + ", source", entry["source"], PROFILE_SOURCE, fixed=True)
            check(place, entry, PROFILE_ENTRY, fixed=True)
        return content

"""The harness driver (stand-in): the common setup and common cleanup that a harness run adds to a test script.

A harness test script takes its common setup and cleanup from here and holds its own test cases:

    from quarl.harness.driver import HarnessCleanup, HarnessSetup

    class CommonSetup(HarnessSetup):
        pass

    class CommonCleanup(HarnessCleanup):
        pass

The job names the datafiles as script parameters; a relative path is taken from the test script's folder:

    mapping_datafile     required: the devices of the run and the connections to open (see quarl.harness.script)
    config_datafile      the configurations to apply, each item at setup or at cleanup (its `type`)
    pts_datafile         the profile datafile: features, their devices and exclusions (default: the feature
                         library's default profile datafile)
    pts_features         the features to profile, in order (default: none)
    pts_golden_config    a profile file that the setup's profiles are compared with (default: none)
    debug_plugin         the debug plugin that the configure section copies to the devices and the cleanup
                         deletes (default: none)

The common setup loads the datafiles onto the test script, then connects the mapped devices, applies the
setup configurations, takes a configuration snapshot and profiles each feature (a section per feature).  The
common cleanup profiles each feature again and compares it with the setup's profile, compares the
configuration with the snapshot, applies the cleanup configurations, removes debug plugins and disconnects.
When the datafiles cannot be loaded, or hold a value of the wrong kind or a misspelt key (datafile.kinds), or
items that the configure section could not order or apply, or a value that goes into a command sent to a device
(an item's `config` or `vrf`, `debug_plugin`, a testbed server's name, address, path or username) holds a line
break or another control character, the setup errors and the cleanup runs none of the harness's sections.
"""

import functools
import os
from collections.abc import Mapping

from kavex import trialbook
from quarl.harness import _benchwork
from quarl.harness.datafile.kinds import (ANY, COMMAND_TEXT, COMMAND_VALUE, KEYS, NUMBER, TEXT, Kind, check, mapping,
                                          require)
from quarl.harness.datafile.loader import PtsdatafileLoader
from quarl.harness.script import DatafileError, TestScript, read_datafile

# The base of the documentation links in the sections' log lines; this stand-in has no documentation site.
DOCS_URL = "https://quarl.invalid"


class HarnessSetup(trialbook.CommonSetup, _benchwork.ProfileSystem):
    @trialbook.setup
    def load_datafiles(self, testbed, mapping_datafile=None, config_datafile=None, pts_datafile=None,
                       pts_features=(), pts_golden_config=None, debug_plugin=None):
        script = self.parent
        if not mapping_datafile:
            self.errored("a harness run needs the script parameter mapping_datafile: the devices of the run and "
                         "the connections to open", goto=["common_cleanup"])
        try:
            _load_datafiles(script, testbed, _path(script, mapping_datafile), _path(script, config_datafile),
                            _path(script, pts_datafile), list(pts_features), _path(script, pts_golden_config),
                            debug_plugin)
        except DatafileError as error:
            self.errored(str(error), goto=["common_cleanup"])
        except Exception as error:  # a fault of the loading itself: no harness section may run on half of it
            self.errored("the datafiles could not be loaded: %s" % error, from_exception=error,
                         goto=["common_cleanup"])

    @trialbook.subsection
    def connect(self, testbed, steps):
        _benchwork.connect(self, testbed, steps)

    @trialbook.subsection
    def configure(self, testbed, steps):
        _benchwork.configure(self, testbed, steps)

    @trialbook.subsection
    def check_config(self, testbed, steps):
        _benchwork.check_config(self, testbed, self.parent, steps)

    def __iter__(self):
        return iter(list(super().__iter__()) + _profile_sections(self))


class HarnessCleanup(trialbook.CommonCleanup, _benchwork.ProfileSystem):
    @trialbook.subsection
    def check_post_config(self, testbed, steps, configs=None):
        _benchwork.check_post_config(self, testbed, self.parent, steps, configs)

    @trialbook.subsection
    def configure(self, testbed, steps):
        _benchwork.configure(self, testbed, steps)

    @trialbook.subsection
    def delete_plugin(self, testbed, steps):
        _benchwork.delete_plugin(self, testbed, self.parent, steps)

    @trialbook.subsection
    def disconnect(self, testbed, steps):
        _benchwork.disconnect(self, testbed, steps)

    def __iter__(self):
        harness = {"check_post_config", "configure", "delete_plugin", "disconnect"}
        sections = list(super().__iter__())
        if not hasattr(self.parent, "mapping_data"):  # the setup could not load the datafiles
            return iter([section for section in sections if section.uid not in harness])
        # Only a feature that the setup profiled can be compared with its setup profile.
        profiled = self.parameters.get("pts") or {}
        return iter(_profile_sections(self, [feature for feature in profiled if profiled[feature]]) + sections)


def _profile_sections(container, features=None):
    """One section per feature to profile (by default every feature of pts_features), named profile_<feature>."""
    if features is None:
        features = container.parameters.get("pts_features") or ()
    return [trialbook.Section(functools.partial(_profile, container, feature), container, uid="profile_%s" % feature)
            for feature in features]


def _profile(container, feature, testbed, steps):
    container.ProfileSystem(feature, container, container.parent, testbed, steps)


def _path(script, path):
    if not path or os.path.isabs(path):
        return path
    folder = os.path.dirname(os.path.abspath(getattr(script.module, "__file__", None) or os.curdir))
    return os.path.join(folder, path)


def _load_datafiles(script, testbed, mapping, config, pts, features, golden, debug_plugin):
    """Every datafile is read and checked before the script gets any of them; the mapping datafile, whose
    `mapping_data` tells the cleanup that the harness's sections can run, comes last."""
    require("the script parameters", "'debug_plugin'", debug_plugin, COMMAND_TEXT.or_null())
    _check_servers(testbed)
    config_data = _config_data(config) if config else None
    pts = pts or _default_pts_datafile()
    pts_data = _profile_data(pts)
    unknown = [feature for feature in features if feature not in pts_data]
    if unknown:
        raise DatafileError("profile datafile '%s' has no entry for the feature(s) %s named in pts_features"
                            % (pts, ", ".join(map(repr, unknown))))
    TestScript.organize_testbed(script, testbed, mapping, None)
    script.config_data = config_data
    script.pts_data = pts_data
    script.pts_features = features
    script.pts_golden_config = golden
    script.url = DOCS_URL
    script.filetransfer_protocol = None
    script.debug_plugin = debug_plugin
    script.verifications = getattr(script, "verifications", None) or {}


# The kinds of the values of the configuration datafile, with every key read: at its top level, in a
# configuration item, and in an item's verification block.
CONFIG_DATAFILE = {"devices": ANY, "sleep": NUMBER, "exclude_config_check": KEYS}
# The phases an item is applied in: configure fails an item of any other type, after connecting.
ITEM_TYPES = ("setup", "cleanup")
CONFIG_ITEM = {
    "type": Kind("'setup' or 'cleanup'", lambda value: isinstance(value, str) and value in ITEM_TYPES),
    "jinja2_config": TEXT.or_null(),
    "jinja2_arguments": mapping("template variables"),
    "config": COMMAND_TEXT,
    "invalid": ANY,
    "sleep": NUMBER,
    "verify": mapping("verification settings (method, max_time, interval, parameters)").or_null(),
    "vrf": COMMAND_VALUE,
}
CONFIG_VERIFY = {"method": TEXT, "max_time": NUMBER, "interval": NUMBER,
                 "parameters": mapping("argument names to values")}
DEVICE_ITEMS = mapping("numbered configuration items ({} for none)")
ITEM_SETTINGS = mapping("its settings")


def _config_data(path):
    """The configuration datafile, its template paths taken from the datafile's folder."""
    data = read_datafile(path, "configuration datafile")
    where = "configuration datafile '%s'" % path
    if isinstance(data, Mapping):
        check(where, data, CONFIG_DATAFILE, fixed=True)
    devices = data.get("devices") if isinstance(data, Mapping) else None
    if not isinstance(devices, Mapping):
        raise DatafileError("%s: expected a mapping with 'devices', a mapping of device names to their numbered "
                            "configuration items" % where)
    for name, items in devices.items():
        # An entry left empty (its items commented out) is null: configure could not go through it.
        require("%s, device '%s'" % (where, name), "the entry", items, DEVICE_ITEMS)
        _check_order("%s, device '%s'" % (where, name), items)
        for key, item in items.items():
            place = "%s, device '%s', item %r" % (where, name, key)
            require(place, "the item", item, ITEM_SETTINGS)
            check(place, item, CONFIG_ITEM, fixed=True)
            if item.get("verify"):
                check(place + ", verify", item["verify"], CONFIG_VERIFY, fixed=True)
            if not item.get("jinja2_config") and not item.get("config"):
                raise DatafileError("%s: names nothing to configure: give 'jinja2_config' (a template to render) or "
                                    "'config' (a file of the file-transfer server)" % place)
            template = item.get("jinja2_config")
            if template and not os.path.isabs(template):
                item["jinja2_config"] = os.path.join(os.path.dirname(path), template)
    return data


# The settings of a testbed server that the harness puts into the commands it sends to a device (the copy
# source holds the server's name, as the protocol, its address and, for some devices, its username).
SERVER_SETTINGS = {"address": COMMAND_VALUE, "path": COMMAND_VALUE, "username": COMMAND_VALUE}


def _check_servers(testbed):
    """Refuse a testbed server whose name or settings (SERVER_SETTINGS) would put a line break into a command."""
    source = getattr(testbed, "testbed_file", None)
    where = "testbed file '%s'" % source if source else "testbed '%s'" % getattr(testbed, "name", None)
    for name, server in (getattr(testbed, "servers", None) or {}).items():
        require(where, "the server name", name, COMMAND_VALUE)
        if isinstance(server, Mapping):
            check("%s, server '%s'" % (where, name), server, SERVER_SETTINGS)


def _check_order(where, items):
    """The configure section applies a device's items in the order of their keys, so the keys must compare."""
    try:
        sorted(items)
    except TypeError:
        keys = list(items)
        for index, first in enumerate(keys):
            for second in keys[index + 1:]:
                try:
                    (first < second, second < first)
                except TypeError:
                    raise DatafileError("%s: items %r and %r cannot be put in order (a device's items are applied "
                                        "in the order of their keys: number them 1, 2, 3 ...)"
                                        % (where, first, second)) from None
        raise


def _profile_data(path):
    try:
        return PtsdatafileLoader().load(path)
    except OSError as error:
        raise DatafileError("cannot read profile datafile '%s': %s" % (path, error.strerror or error)) from error


def _default_pts_datafile():
    from quarl.libs.sdk.quarl_yamls import pts_datafile

    return pts_datafile

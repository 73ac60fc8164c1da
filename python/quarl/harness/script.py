"""The harness's test script (stand-in): testbed organisation and loading of the trigger and verification
datafiles.

A trigger or verification datafile is YAML: a mapping from a name to its entry,

    TriggerSleep:
      source: {class: package.module.TriggerSleep}   # or {pkg: quarl.libs.sdk, class: triggers.sleep.TriggerSleep}
      devices: [uut]                 # device names or aliases; aliases are stored as the device's name
      count: 1                       # instances per device
      devices_attributes: {R1: {sleep_time: 2}}
      groups: [smoke]
      sleep_time: 1                  # any other key: a parameter of the test case

`load_quarl_datafiles` runs with the running test script (the engine's) as `self`, which carries the two
helpers `_load` and `_validate_datafiles` of this class bound to it.

The mapping datafile names the devices of a run and how the harness reaches each of them:

    devices:
      R1:
        mapping: {cli: cli, rest: rest}   # connection type -> alias (the testbed connection of that name)
        context: cli                      # optional: the connection type to work through
        pool_size: 2                      # optional
      R2: {}                              # no mapping: its default connection, as cli

The harness driver calls `organize_testbed` with it when the script starts, before the common setup, so the
script carries `mapping_data` and each mapped device its `mapping` (and `context`), which the connect and
disconnect sections read.
"""

from collections.abc import Mapping

from kavex.datastructures import AttrDict
from quarl.harness.datafile.loader import load_yaml, too_deep
from quarl.harness.datafile.kinds import ANY, TEXT, WHOLE_NUMBER, check, found, text_mapping
from quarl.harness.exceptions import DatafileError

# The kinds of the values of the mapping datafile, with every key read: at its top level and in a device's entry.
MAPPING_DATAFILE = {"devices": ANY}
MAPPING_ENTRY = {
    "mapping": text_mapping("connection types to testbed connection names"),
    "context": TEXT.or_null(),
    "pool_size": WHOLE_NUMBER.or_null(),
    "netconf_pool_size": WHOLE_NUMBER.or_null(),
}


class TestScript:
    def __init__(self, module=None, **kwargs):
        self.module = module

    def organize_testbed(self, testbed, mapping_datafile, config_datafile):
        """The testbed the run uses from now on.

        With a mapping datafile (a path or an already loaded mapping), the script carries it as `mapping_data`
        and each device it names carries its `mapping` and, when given, its `context`.  The configuration
        datafile is not used by the stand-in."""
        if testbed is None:
            raise ValueError("the harness needs a testbed, and the test script has none")
        if mapping_datafile:
            self.mapping_data = _mapping_data(mapping_datafile, testbed)
        return testbed

    def _load(self, path, what="datafile"):
        """The YAML datafile at `path` as attribute dictionaries (an empty file: an empty mapping); a file that
        cannot be read, or is not UTF-8 text or not YAML, raises `DatafileError` naming it as `what`."""
        return read_datafile(path, what)

    def _validate_datafiles(self, kind, path, data):
        """Check the layout of a trigger or verification datafile; raises `DatafileError` naming the place."""
        where = "%s datafile '%s'" % (kind, path)
        if not isinstance(data, Mapping):
            raise DatafileError("%s: expected a mapping of %s names to entries, not %s" % (where, kind, found(data)))
        for name, entry in data.items():
            place = "%s, entry '%s'" % (where, name)
            if not isinstance(entry, Mapping):  # null too: an entry left empty has no source to run
                raise DatafileError("%s: expected a mapping, not %s" % (place, found(entry)))
            source = entry.get("source")
            if not isinstance(source, Mapping) or not isinstance(source.get("class"), str):
                raise DatafileError("%s: 'source' must be a mapping naming a 'class'" % place)
            devices = entry.get("devices", [])
            if not isinstance(devices, list) or not all(isinstance(device, str) for device in devices):
                raise DatafileError("%s: 'devices' must be a list of device names" % place)
            count = entry.get("count", 1)
            if isinstance(count, bool) or not isinstance(count, int):
                raise DatafileError("%s: 'count' must be a whole number, not %s" % (place, found(count)))
            overrides = entry.get("devices_attributes", {})
            if not isinstance(overrides, Mapping) or not all(isinstance(value, Mapping)
                                                             for value in overrides.values()):
                raise DatafileError("%s: 'devices_attributes' must map devices to mappings of settings" % place)

    def load_quarl_datafiles(self, testbed, mapping_datafile, trigger_datafile, verification_datafile,
                             config_datafile, pts_datafile, subsection_datafile):
        """Load the trigger and verification datafiles onto the test script as `triggers` and `verifications`.

        A datafile value is a path, an already loaded mapping, or empty (no datafile: no entries).  Both are
        loaded before the script gets either: `triggers` is the sign that they are loaded.  The other datafiles
        of a harness run are not used by the stand-in.
        """
        triggers = _entries(self, "trigger", trigger_datafile, testbed)
        verifications = _entries(self, "verification", verification_datafile, testbed)
        self.triggers, self.verifications = triggers, verifications


def _mapping_data(datafile, testbed):
    """The loaded mapping datafile, its mappings and contexts set on the devices it names."""
    where = "mapping datafile '%s'" % (datafile if isinstance(datafile, str) else "<data>")
    data = _attributes(datafile) if isinstance(datafile, Mapping) else read_datafile(datafile, "mapping datafile")
    if isinstance(data, Mapping):
        check(where, data, MAPPING_DATAFILE, fixed=True)
    devices = data.get("devices") if isinstance(data, Mapping) else None
    if not isinstance(devices, Mapping):
        raise DatafileError("%s: expected a mapping with 'devices', a mapping of device names to entries" % where)
    for name, entry in devices.items():
        place = "%s, device '%s'" % (where, name)
        if name not in testbed.devices:
            raise DatafileError("%s: the testbed has no such device" % place)
        entry = entry if entry is not None else {}
        mapping = entry.get("mapping") if isinstance(entry, Mapping) else None
        if not isinstance(entry, Mapping) or not isinstance(mapping or {}, Mapping):
            raise DatafileError("%s: expected a mapping with an optional 'mapping' of connection types to aliases"
                                % place)
        check(place, entry, MAPPING_ENTRY, fixed=True)
        device = testbed.devices[name]
        if not mapping:
            via = device.default_via()
            mapping = {"cli": via} if via else {}
        device.mapping = dict(mapping)
        if entry.get("context") is not None:
            device.context = entry["context"]
    return data


def _entries(script, kind, datafile, testbed):
    if not datafile:
        return AttrDict()
    data = _attributes(datafile) if isinstance(datafile, Mapping) else script._load(datafile, "%s datafile" % kind)
    script._validate_datafiles(kind, datafile if isinstance(datafile, str) else "<data>", data)
    for name, entry in data.items():
        if "devices" in entry:
            entry["devices"] = [_device(testbed, kind, name, device).name for device in entry["devices"]]
        if "devices_attributes" in entry:
            # Overrides of a device of the testbed are filed under the device object, the key the test
            # cases look them up with.
            entry["devices_attributes"] = {
                (testbed.devices[key] if isinstance(key, str) and key in testbed.devices else key): value
                for key, value in entry["devices_attributes"].items()}
    return data


def _device(testbed, kind, name, device):
    if device not in testbed.devices:
        raise DatafileError("%s '%s' names the device '%s', which the testbed does not have"
                            % (kind, name, device))
    return testbed.devices[device]


def read_datafile(path, what="datafile"):
    """The YAML datafile at `path` as attribute dictionaries (an empty file: an empty mapping); `what` names it
    in the `DatafileError` raised for a file that cannot be read, or is not UTF-8 text or not YAML."""
    try:
        data = load_yaml(path, what)
    except OSError as error:
        raise DatafileError("cannot read %s '%s': %s" % (what, path, error.strerror or error)) from error
    try:
        return _attributes(data) if data is not None else AttrDict()
    except RecursionError as error:
        raise too_deep(what, path) from error


def _attributes(data):
    if isinstance(data, Mapping):
        return AttrDict((key, _attributes(value)) for key, value in data.items())
    if isinstance(data, list):
        return [_attributes(item) for item in data]
    return data

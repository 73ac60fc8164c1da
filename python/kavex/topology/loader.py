"""Load a testbed YAML file into topology objects.

Layout of a testbed file (every section but `devices` optional):

  testbed:
    name: lab                    default: the file name without extension
    credentials: {default: {username: admin, password: ...}}
    servers: {tftp: {address: 10.0.0.1, path: /srv, username: ..., password: ..., credentials: ...}}
    custom: {...}
  devices:
    R1:
      os: lumo
      type: router
      alias: uut
      custom: {...}
      credentials: {...}
      connections:
        defaults: {via: cli}
        cli: {class: mock, recording: recordings/R1.yaml, ip: 10.0.0.11}   (ip: an IP address object)
        rest: {class: mock, protocol: rest, recording: recordings/R1.yaml}
      <other key>: <value>       kept as a device attribute (platform, series, ...)
  topology:
    R1:
      interfaces:
        Gi0/0: {type: ethernet, alias: uplink, link: r1-r2}
  links:
    r1-r2: {alias: core}

Recording paths are relative to the testbed file.  A recording file that several connections name is read once
per load: each of them gets a copy of its own (what a test changes in one device's recording reaches no other
device), which shares the texts.  Any problem raises `TestbedFileError` naming the file and
what is wrong, before any object is built: a key given twice in one mapping too (a pasted device block that kept
its name would otherwise replace the one before it).

Testbed-source plug-ins, which write testbed files from other sources, are registered by add-on packages in
the entry-point group `LOADER_PLUGIN_GROUP`.
"""

import argparse
import copy
import ipaddress
import os

import yaml

from connix import yamlfile
from connix.mock import CONNECTION_CLASSES, Recording, RecordingError, undecodable
from kavex.datastructures import AttrDict
from kavex.topology.credentials import Credentials, Settings
from kavex.topology.device import Device
from kavex.topology.interface import Interface
from kavex.topology.link import Link
from kavex.topology.testbed import Testbed

LOADER_PLUGIN_GROUP = "kavex.topology.loader"

_TOP_KEYS = ("testbed", "devices", "topology", "links")
_TESTBED_KEYS = ("name", "alias", "credentials", "servers", "custom")
_DEVICE_KEYS = ("os", "type", "alias", "custom", "connections", "credentials")


class TestbedFileError(argparse.ArgumentTypeError, ValueError):
    """A testbed file cannot be loaded.

    It is an argparse type error as well, so a command line option whose type is `load` shows the message.
    """

    def __init__(self, path, problem):
        super().__init__("testbed file '%s': %s" % (path, problem))
        self.path = path
        self.problem = problem


class Loader:
    """Turns a testbed file into a testbed of `testbed_class` holding devices of `device_class`."""

    testbed_class = Testbed
    device_class = Device
    interface_class = Interface
    link_class = Link

    def load(self, path):
        path = os.fspath(path)
        data = _read(path)
        spec = _check(path, data)
        return self._build(path, spec)

    def _build(self, path, spec):
        testbed = self.testbed_class(name=spec["name"])
        testbed.testbed_file = path
        testbed.alias = spec["alias"]
        testbed.credentials = Credentials(spec["credentials"], parent=testbed)
        testbed.servers = AttrDict(spec["servers"])
        testbed.custom = AttrDict(spec["custom"])
        for name, device_spec in spec["devices"].items():
            device = self.device_class(name=name, **device_spec)
            testbed.add_device(device)
        links = {}
        for name, attributes in spec["links"].items():
            links[name] = self.link_class(name=name, **attributes)
            testbed.add_link(links[name])
        for device_name, interfaces in spec["topology"].items():
            device = testbed.devices[device_name]
            for name, attributes in interfaces.items():
                attributes = dict(attributes)
                link_name = attributes.pop("link", None)
                interface = self.interface_class(name, attributes.pop("type"), **attributes)
                device.add_interface(interface)
                if link_name is not None:
                    if link_name not in links:
                        links[link_name] = self.link_class(name=link_name)
                        testbed.add_link(links[link_name])
                    links[link_name].connect_interface(interface)
        return testbed


def load(path):
    """Load the testbed file at `path`."""
    return Loader().load(path)


def _read(path):
    try:
        with open(path, "rb") as stream:
            content = stream.read()
    except FileNotFoundError:
        raise TestbedFileError(path, "no such file") from None
    except IsADirectoryError:
        raise TestbedFileError(path, "is a directory, not a file") from None
    except OSError as error:
        raise TestbedFileError(path, error.strerror or str(error)) from None
    try:
        return yamlfile.safe_load(content.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise TestbedFileError(path, "not UTF-8 text: %s" % undecodable(error)) from None
    except yaml.YAMLError as error:
        raise TestbedFileError(path, "not valid YAML: %s" % " ".join(str(error).split())) from None


def _kind(value):
    return "a list" if isinstance(value, list) else "a %s" % type(value).__name__


def _mapping(path, value, where, allow_none=True):
    if value is None and allow_none:
        return {}
    if not isinstance(value, dict):
        raise TestbedFileError(path, "%s must be a mapping, found %s" % (where, _kind(value)))
    return value


def _text(path, value, where):
    if value is None:
        return None
    if isinstance(value, (dict, list)):
        raise TestbedFileError(path, "%s must be a text, found %s" % (where, _kind(value)))
    return str(value)


def _only(path, mapping, allowed, where):
    unknown = [str(key) for key in mapping if key not in allowed]
    if unknown:
        raise TestbedFileError(path, "%s: unknown key(s) %s; allowed: %s"
                               % (where, ", ".join(unknown), ", ".join(allowed)))


def _name(path, key, what):
    if key is None or (isinstance(key, str) and not key.strip()):
        raise TestbedFileError(path, "a %s without a name" % what)
    if not isinstance(key, (str, int)) or isinstance(key, bool):
        raise TestbedFileError(path, "%s name %r is not a text" % (what, key))
    return str(key)


def _check(path, data):
    """Validate the whole file and return plain keyword arguments for the objects to build."""
    if data is None:
        raise TestbedFileError(path, "the file is empty")
    data = _mapping(path, data, "the top level", allow_none=False)
    _only(path, data, _TOP_KEYS, "top level")
    testbed = _mapping(path, data.get("testbed"), "'testbed'")
    _only(path, testbed, _TESTBED_KEYS, "testbed")
    spec = {
        "name": _text(path, testbed.get("name"), "testbed name")
        or os.path.splitext(os.path.basename(path))[0],
        "alias": _text(path, testbed.get("alias"), "testbed alias"),
        "credentials": _credentials(path, testbed.get("credentials"), "testbed credentials"),
        "servers": _servers(path, _mapping(path, testbed.get("servers"), "testbed servers")),
        "custom": _mapping(path, testbed.get("custom"), "testbed custom"),
    }
    devices = _mapping(path, data.get("devices"), "'devices'")
    spec["devices"] = {}
    recordings = {}  # (recording class, file) -> the recording as read
    for key, device in devices.items():
        name = _name(path, key, "device")
        if name in spec["devices"]:
            raise TestbedFileError(path, "device %s is given twice" % name)
        spec["devices"][name] = _device(path, name, _mapping(path, device, "device %s" % name), recordings)
    spec["links"] = {}
    for key, link in _mapping(path, data.get("links"), "'links'").items():
        name = _name(path, key, "link")
        link = _mapping(path, link, "link %s" % name)
        _identifiers(path, link, "link %s" % name)
        spec["links"][name] = {key: value for key, value in link.items() if key != "name"}
    spec["topology"] = {}
    for key, entry in _mapping(path, data.get("topology"), "'topology'").items():
        device_name = _name(path, key, "topology entry")
        if device_name not in spec["devices"]:
            raise TestbedFileError(path, "topology names device %s, which is not under 'devices'" % device_name)
        entry = _mapping(path, entry, "topology of %s" % device_name)
        _only(path, entry, ("interfaces",), "topology of %s" % device_name)
        spec["topology"][device_name] = _interfaces(path, device_name, entry.get("interfaces"))
    return spec


def _identifiers(path, mapping, where):
    for key in mapping:
        if not isinstance(key, str) or not key.isidentifier():
            raise TestbedFileError(path, "%s: key %r is not a valid attribute name" % (where, key))


def _credentials(path, value, where):
    credentials = _mapping(path, value, where)
    for name, entry in credentials.items():
        _mapping(path, entry, "%s '%s'" % (where, name), allow_none=False)
    return Credentials({str(name): dict(entry) for name, entry in credentials.items()})


def _servers(path, servers):
    result = {}
    for key, server in servers.items():
        name = _name(path, key, "server")
        server = dict(_mapping(path, server, "server %s" % name))
        server.setdefault("address", None)
        server.setdefault("path", None)
        server.setdefault("username", None)
        server.setdefault("password", None)
        server["credentials"] = _credentials(path, server.get("credentials"), "credentials of server %s" % name)
        result[name] = Settings(server)
    return result


def _device(path, name, device, recordings):
    where = "device %s" % name
    _identifiers(path, device, where)
    spec = {key: value for key, value in device.items() if key not in _DEVICE_KEYS and key != "name"}
    for key in ("os", "type", "alias"):
        value = _text(path, device.get(key), "%s: '%s'" % (where, key))
        if value is not None:
            spec[key] = value
    spec["custom"] = _mapping(path, device.get("custom"), "%s: 'custom'" % where)
    if device.get("credentials") is not None:
        spec["credentials"] = _credentials(path, device["credentials"], "%s: credentials" % where)
    connections = {}
    for key, connection in _mapping(path, device.get("connections"), "%s: 'connections'" % where).items():
        via = _name(path, key, "connection of %s" % where)
        connection = _mapping(path, connection, "%s: connection %s" % (where, via))
        if via == "defaults":
            connections[via] = Settings(connection)
            continue
        connections[via] = _connection(path, where, via, connection, recordings)
    defaults = connections.get("defaults", {})
    if defaults.get("via") is not None and defaults["via"] not in connections:
        raise TestbedFileError(path, "%s: the default connection '%s' is not one of its connections"
                               % (where, defaults["via"]))
    spec["connections"] = connections
    return spec


def _connection(path, where, via, connection, recordings):
    where = "%s: connection %s" % (where, via)
    connection = Settings(connection)
    class_name = _text(path, connection.get("class", "mock"), "%s: 'class'" % where)
    if class_name not in CONNECTION_CLASSES:
        raise TestbedFileError(path, "%s: unknown connection class '%s'; known classes: %s"
                               % (where, class_name, ", ".join(sorted(CONNECTION_CLASSES))))
    connection["class"] = class_name
    recording = _text(path, connection.get("recording"), "%s: 'recording'" % where)
    if recording is None:
        raise TestbedFileError(path, "%s: a mock connection needs a 'recording' file" % where)
    recording = os.path.join(os.path.dirname(os.path.abspath(path)), recording)
    # A connection class may describe its device in its own recording format (a traffic generator's chassis).
    recording_class = getattr(CONNECTION_CLASSES[class_name], "recording_class", Recording)
    read = recordings.get((recording_class, recording))
    if read is None:
        try:
            read = recordings[recording_class, recording] = recording_class.load(recording)
        except RecordingError as error:
            raise TestbedFileError(path, "%s: %s" % (where, error)) from None
    # Every connection has a copy of its own, which the recording class may make sharing what no one has changed.
    own_copy = getattr(read, "copy", None)
    connection["recording"] = own_copy() if own_copy is not None else copy.deepcopy(read)
    if connection.get("credentials") is not None:
        connection["credentials"] = _credentials(path, connection["credentials"], "%s: credentials" % where)
    if connection.get("ip") is not None:
        try:
            connection["ip"] = ipaddress.ip_address(str(connection["ip"]))
        except ValueError:
            raise TestbedFileError(path, "%s: 'ip' %r is not an IP address" % (where, connection["ip"])) from None
    return connection


def _interfaces(path, device_name, interfaces):
    result = {}
    for key, interface in _mapping(path, interfaces, "interfaces of %s" % device_name).items():
        name = _name(path, key, "interface of device %s" % device_name)
        where = "interface %s of %s" % (name, device_name)
        interface = _mapping(path, interface, where)
        _identifiers(path, interface, where)
        if interface.get("type") is None:
            raise TestbedFileError(path, "%s has no 'type'" % where)
        if "device" in interface or "name" in interface:
            raise TestbedFileError(path, "%s: 'device' and 'name' are set by the loader" % where)
        result[name] = dict(interface, type=str(interface["type"]))
    return result

import copy
import logging
import os
import sys
import textwrap
import warnings

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from connix import mock
from kavex.topology.credentials import Credentials
from kavex.topology.device import Device as KavexDevice
from kavex.topology.interface import Interface
from kavex.topology.testbed import DeviceDict, Testbed as KavexTestbed
from kavex.topology import loader
from kavex.topology.loader import load
from quarl.conf import Quarl
from quarl.conf.base.device import Device


# Fields of one credential: those that hold a secret, whatever their case, and two that do not.
FIELDS = {"username": "admin", "Enable_Password": "pw-1", "passwd": "pw-2", "ssh_passphrase": "pw-3", "key": "pw-4",
          "key_file": "/keys/r1"}


def test_credentials_mask_every_secret_field_however_a_credential_is_added():
    credentials = Credentials(default=dict(FIELDS))
    credentials["enable"] = dict(FIELDS)
    credentials.update(line=dict(FIELDS))
    credentials.setdefault("rest", dict(FIELDS))
    credentials |= {"console": dict(FIELDS)}
    for shown in [repr(credentials)] + [repr(entry) for entry in credentials.values()]:
        assert "pw-" not in shown and "'***'" in shown, shown
    shown = repr(credentials)
    assert shown.count("'***'") == 20 and shown.count("'username': 'admin'") == shown.count("'/keys/r1'") == 5
    assert [entry["passwd"] for entry in credentials.values()] == ["pw-2"] * 5


def test_example_testbed_loads_devices_interfaces_links_and_servers(example_testbed):
    testbed = Quarl.init(example_testbed)
    assert testbed.name == "mock-lab" and testbed.testbed_file == example_testbed
    assert list(testbed.devices) == ["R1", "R2", "R3"]
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    assert isinstance(r1, Device) and r1.testbed is testbed
    assert (r1.os, r1.type, r1.alias, r1.platform) == ("lumo", "router", "uut", "lx9000")
    assert r1.custom.abstraction["order"] == ["os"]
    assert r1.connections.cli["class"] == "mock" and r1.connections.defaults.via == "cli"
    assert list(r1.interfaces) == ["GigabitEthernet0/0/0", "Loopback0"]
    uplink = r1.interfaces["GigabitEthernet0/0/0"]
    assert uplink.device is r1 and uplink.alias == "uplink" and uplink.type == "ethernet"
    assert "r1-r2" in testbed.links and "nope" not in testbed.links
    (link,) = testbed.links
    assert link.alias == "core" and link.interfaces == [uplink, r2.interfaces["Ethernet1/1"]]
    assert uplink.link is link and r1.interfaces["Loopback0"].link is None
    assert testbed.servers.tftp.address == "192.0.2.10"
    assert isinstance(testbed.credentials, Credentials) and testbed.credentials.parent.name == "mock-lab"
    framework = load(example_testbed)
    assert framework.credentials.parent is framework
    assert "mock-password" not in repr(testbed.credentials)
    with pytest.raises(KeyError):
        testbed.devices["R9"]


def test_quarl_init_gives_the_configuration_testbed_without_warnings(example_testbed):
    from quarl.conf.base.testbed import Testbed as ConfigurationTestbed

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        testbed = Quarl.init(example_testbed)
    r1 = testbed.devices["R1"]
    assert isinstance(testbed, ConfigurationTestbed) and testbed.find_devices(aliases=["uut"]) == [r1]
    assert testbed.find_devices(os="dravo") == [testbed.devices["R2"]]
    assert r1.connectionmgr.__dict__["__device__"]() is r1
    r1.connect(log_stdout=False)
    try:
        assert r1.parse("show version")["version"]["hostname"] == "R1"
    finally:
        r1.disconnect()


def test_framework_loader_gives_devices_without_os_when_none_is_given(tmp_path):
    (tmp_path / "rec.yaml").write_text("commands: {show clock: '12:00'}\n")
    (tmp_path / "tb.yaml").write_text("devices:\n  X:\n    connections: {cli: {recording: rec.yaml}}\n")
    framework = load(str(tmp_path / "tb.yaml"))
    assert framework.name == "tb" and not hasattr(framework.devices["X"], "os")
    assert Quarl.init(str(tmp_path / "tb.yaml")).devices["X"].os == "generic"


@pytest.mark.parametrize("before, level", [
    (None, logging.INFO),  # no logger of that name yet
    ("child", logging.INFO),  # a logger below it came first: its own is a placeholder until the device's
    ("set", logging.DEBUG),  # configured before the device: kept
])
def test_a_device_logger_logs_info_unless_its_level_was_set_before(request, before, level):
    name = "kavex.device.%s" % request.node.name
    child = logging.getLogger(name + ".session") if before == "child" else None
    if before == "set":
        logging.getLogger(name).setLevel(logging.DEBUG)
    root = logging.getLogger()
    saved = root.level
    root.setLevel(logging.WARNING)
    try:
        if child is not None:
            assert not child.isEnabledFor(logging.INFO)  # what its cache holds now
        device = KavexDevice(request.node.name)
        assert device.log.level == level and not device.log.propagate
        if child is not None:
            assert child.isEnabledFor(logging.INFO)
    finally:
        root.setLevel(saved)


def test_interface_keeps_an_alias_already_set():
    class Named(Interface):
        alias = "preset"

    assert Named("Gi1", "ethernet").alias == "preset"
    assert Named("Gi1", "ethernet", alias="given").alias == "given"


def test_testbed_devices_are_found_by_name_or_alias(testbed):
    devices = testbed.devices
    assert devices["uut"] is devices["R1"] and devices.helper is devices["R2"]
    assert "uut" in devices and devices.get("helper") is devices["R2"] and list(devices) == ["R1", "R2", "R3"]
    with pytest.raises(KeyError):
        devices["nobody"]


def test_testbed_refuses_a_second_device_of_one_name(testbed):
    with pytest.raises(ValueError, match="already has a device named R1"):
        testbed.add_device(Device("R1"))
    with pytest.raises(ValueError, match="already has a device named uut"):  # R1's alias
        testbed.add_device(Device("uut"))


class ForeignDevice:
    """A device of another class, as tests and add-ons make them: its alias changes go uncounted."""

    def __init__(self, name, alias):
        self.name, self.alias = name, alias


NAMES = ["R1", "R2", "uut"]
ALIASES = ["uut", "R2", "x", None]
LOOKED_UP = NAMES + ["x", None, "nobody"]
POSITION = st.integers(0, 5)
OPERATIONS = st.lists(st.one_of(
    st.tuples(st.just("add"), st.sampled_from(NAMES), st.sampled_from(ALIASES), st.booleans()),
    st.tuples(st.just("set alias"), POSITION, st.sampled_from(ALIASES + [["unhashable"]])),
    st.tuples(st.just("delete alias"), POSITION),
    st.tuples(st.sampled_from(["clear", "popitem"])),
    st.tuples(st.sampled_from(["replace", "delete", "pop", "setdefault", "update", "|=", "init"]),
              st.sampled_from(NAMES), st.sampled_from(ALIASES), st.booleans()),
), max_size=14)


def by_name_or_alias(devices, key):
    """What a testbed's devices answer for `key`: the device of that name, else the first whose alias it is."""
    if key in dict.keys(devices):
        return dict.__getitem__(devices, key)
    return next((device for device in dict.values(devices) if getattr(device, "alias", None) == key), None)


@settings(max_examples=300, deadline=None)
@given(OPERATIONS)
@example([("add", "R1", "x", False), ("delete", "R1", None, False)])  # an alias found in the index, then gone
@example([("add", "R1", "x", False), ("pop", "R1", None, False)])
@example([("add", "R1", "x", False), ("replace", "R1", "R2", False)])  # the replaced device's alias gone
def test_devices_are_found_by_name_and_alias_whatever_changes_them(operations):
    """The devices keep an index of their aliases; whatever is done to the mapping or to the devices'
    aliases, in whatever order with lookups between, each lookup answers as reading every device in order
    does, and adding a device refuses a name that any lookup finds."""
    testbed = KavexTestbed("lab")
    devices, reference = testbed.devices, {}
    for operation, *arguments in operations:
        if operation == "clear":
            devices.clear()
            reference.clear()
        elif operation == "popitem":
            if reference:
                assert devices.popitem() == reference.popitem()
        elif operation in ("set alias", "delete alias"):
            if not reference:
                continue
            device = list(reference.values())[arguments[0] % len(reference)]
            if operation == "set alias":
                device.alias = arguments[1]
            elif hasattr(device, "alias"):
                del device.alias
        else:
            name, alias, foreign = arguments
            device = (ForeignDevice if foreign else KavexDevice)(name, alias=alias)
            if operation == "add":
                taken = by_name_or_alias(reference, name) is not None
                if taken:
                    with pytest.raises(ValueError, match="already has a device named"):
                        testbed.add_device(device)
                elif foreign:  # it has no testbed setter to file it
                    devices[name] = reference[name] = device
                else:
                    testbed.add_device(device)
                    reference[name] = device
            elif operation == "replace":
                devices[name] = reference[name] = device
            elif operation in ("delete", "pop"):
                if name in reference:
                    del reference[name]
                    if operation == "delete":
                        del devices[name]
                    else:
                        devices.pop(name)
            elif operation == "setdefault":
                assert devices.setdefault(name, device) is reference.setdefault(name, device)
            else:
                reference.update({name: device})
                if operation == "update":
                    devices.update({name: device})
                elif operation == "init":  # dict.__init__ of a dict with items adds to them
                    devices.__init__({name: device})
                else:
                    devices |= {name: device}
        for key in LOOKED_UP:
            expected = by_name_or_alias(reference, key)
            assert (key in devices) is (expected is not None), (key, operations)
            assert devices.get(key, "none") is (expected if expected is not None else "none"), key
            if expected is None:
                with pytest.raises(KeyError):
                    devices[key]
            else:
                assert devices[key] is expected
                assert key is None or getattr(devices, key) is expected
        assert list(devices) == list(reference) and list(devices.values()) == list(reference.values())


@pytest.mark.parametrize("copied", [
    lambda testbed: copy.copy(testbed.devices),
    lambda testbed: copy.deepcopy(testbed).devices,
    # The copy of R1 is filed in the copy of its testbed before it has its own attributes (its alias among them).
    lambda testbed: copy.deepcopy(testbed.devices["R1"]).testbed.devices,
], ids=["copy devices", "deepcopy testbed", "deepcopy device"])
def test_copied_devices_are_found_by_alias_and_keep_an_index_of_their_own(copied):
    testbed = KavexTestbed("lab")
    testbed.add_device(KavexDevice("R1", alias="uut"))
    assert testbed.devices["uut"].name == "R1"  # the index made
    devices = copied(testbed)
    assert type(devices) is DeviceDict and devices["uut"] is devices["R1"] and "uut" in devices
    assert devices.__dict__["_DeviceDict__aliases"].complete  # looked up in the index, not device by device
    devices["R2"] = KavexDevice("R2", alias="peer")
    assert devices["peer"].name == "R2" and "peer" not in testbed.devices and testbed.devices.get("peer") is None


def generated_testbed(folder, size):
    """A testbed file of `size` devices D0, D1, ... aliased a0, a1, ..., each with an interface on a link."""
    lines = ["devices:"]
    for i in range(size):
        lines += ["  D%d:" % i, "    os: lumo", "    alias: a%d" % i, "    connections: {cli: {recording: rec.yaml}}"]
    lines.append("topology:")
    for i in range(size):
        lines += ["  D%d: {interfaces: {Gi0/0/0: {type: ethernet, link: l%d}}}" % (i, i // 2)]
    (folder / "rec.yaml").write_text(RECORDING)
    path = folder / ("tb-%d.yaml" % size)
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def test_loading_a_testbed_does_work_in_proportion_to_its_devices(tmp_path):
    """Adding a device asked every device already added for its alias, three times: loading 8,000 devices took
    30 times as long as 1,000.  Counted here as the calls into the topology's code while a testbed loads
    (the same count on every machine): twice the devices, twice the calls; every device is still found by its
    name and its alias."""
    def calls_while_loading(size):
        path = generated_testbed(tmp_path, size)
        count = 0

        def profile(frame, event, argument):
            nonlocal count
            count += event == "call" and os.sep + os.path.join("kavex", "topology") in frame.f_code.co_filename

        sys.setprofile(profile)
        try:
            loaded = Quarl.init(path)
        finally:
            sys.setprofile(None)
        devices = loaded.devices
        assert len(devices) == size
        assert all(devices["a%d" % i] is devices["D%d" % i] and "a%d" % i in devices for i in range(size))
        return count

    calls_while_loading(10)  # what the first load alone does (imports)
    assert calls_while_loading(200) < 2.1 * calls_while_loading(100)


RECORDING = "commands: {show version: v1}\n"


def test_a_recording_file_that_many_connections_name_is_read_once_a_load_and_each_device_has_its_own(tmp_path,
                                                                                                    monkeypatch):
    (tmp_path / "rec.yaml").write_text(RECORDING + "rest: {/api/v1/system: {ports: [1]}}\n")
    path = tmp_path / "tb.yaml"
    path.write_text("devices:\n" + "".join(
        "  %s-D%d: {connections: {cli: {recording: rec.yaml}, rest: {protocol: rest, recording: rec.yaml}}}\n"
        % (tmp_path.name, i) for i in range(3)))
    reads = []
    read = mock.load_yaml
    monkeypatch.setattr(mock, "load_yaml", lambda name: reads.append(name) or read(name))
    devices = list(load(str(path)).devices.values())
    assert reads == [str(tmp_path / "rec.yaml")]
    for device in devices:
        device.connect(log_stdout=False)
        device.connect(via="rest", alias="rest", log_stdout=False)
    # What a test changes in the recording of one device's connection, before any other is read, reaches no other.
    first = devices[0]
    first.connection().recording.commands["show version"]["output"] = "v2"
    first.connection().recording.rest["/api/v1/system"]["ports"].append(2)
    assert [device.execute("show version") for device in devices] == ["v2", "v1", "v1"]
    assert [device.rest.get("/api/v1/system").json()["ports"] for device in devices] == [[1]] * 3
    recordings = [device.connections[via]["recording"] for device in devices for via in ("cli", "rest")]
    assert len(set(map(id, recordings))) == 6
    assert len({id(recording.commands["show version"]["output"]) for recording in recordings[1:]}) == 1  # one text
    # The next load reads the file again.
    (tmp_path / "rec.yaml").write_text("commands: {show version: v3}\n")
    first = next(iter(load(str(path)).devices.values()))
    first.connect(log_stdout=False)
    assert first.execute("show version") == "v3" and len(reads) == 2


@pytest.mark.parametrize("text, recording, problem", [
    ("devices: [unclosed", RECORDING, "not valid YAML"),
    ("", RECORDING, "the file is empty"),
    ("- a\n- b\n", RECORDING, "the top level must be a mapping"),
    ("devices:\n  ? ''\n  : {}\n", RECORDING, "a device without a name"),
    ("devices:\n  ~:\n    os: lumo\n", RECORDING, "a device without a name"),
    ("devices:\n  R1:\n    connections: {cli: {class: ssh, recording: rec.yaml}}\n", RECORDING,
     "device R1: connection cli: unknown connection class 'ssh'"),
    ("devices:\n  R1:\n    connections: {cli: {recording: missing.yaml}}\n", RECORDING,
     "recording file '.*missing.yaml': no such file"),
    ("devices:\n  R1:\n    connections: {cli: {class: mock}}\n", RECORDING, "needs a 'recording' file"),
    ("devices:\n  R1:\n    connections: {cli: {recording: rec.yaml}}\n", "commands: [a, b]\n",
     "recording file .*'commands' must map command texts"),
    ("devices:\n  R1:\n    connections: {cli: {recording: rec.yaml}}\n", "delay: soon\n",
     "'delay' must be a number of seconds"),
    ("devices:\n  R1:\n    connections: {cli: {recording: rec.yaml}}\n", "commands: {a: b\n",
     "recording file .*not valid YAML"),
    # A key given twice: PyYAML would keep the later value without a word.
    ("devices:\n  R1: {os: lumo}\n  R1: {os: dravo}\n", RECORDING,
     "not valid YAML: key 'R1' is given twice, at lines 2 and 3$"),
    ("devices:\n  R1:\n    connections: {cli: {recording: rec.yaml}}\n", "delay: 0\ncommands: {a: b}\ndelay: 1\n",
     "recording file .*rec.yaml': not valid YAML: key 'delay' is given twice, at lines 1 and 3$"),
    ("testbed:\n  custom:\n    a: &a {x: 1}\n    b: &b {y: 1}\n    c:\n      <<: *a\n      <<: *b\ndevices: {}\n",
     RECORDING, "not valid YAML: key '<<' is given twice, at lines 6 and 7$"),  # the second merge drops the first
    ("testbed:\n  custom:\n    hosts:\n      - {name: a, name: b}\ndevices: {}\n", RECORDING,
     "not valid YAML: key 'name' is given twice, at line 4, columns 10 and 19$"),  # in a list's mapping
    ("testbed:\n  custom: {1: a, true: b}\ndevices: {}\n", RECORDING,
     r"not valid YAML: key 1 is given twice \(again as true\), at line 2, columns 12 and 18$"),  # equal keys
    ("devices:\n  [R1]: {}\n", RECORDING, "not valid YAML: while constructing a mapping found unhashable key"),
    ("devices: {R1: {}}\ntopology:\n  R2: {interfaces: {}}\n", RECORDING,
     "topology names device R2, which is not under 'devices'"),
    ("devices: {R1: {}}\ntopology:\n  R1: {interfaces: {Gi1: {alias: x}}}\n", RECORDING,
     "interface Gi1 of R1 has no 'type'"),
    ("devices: {R1: {}}\nextra: 1\n", RECORDING, "top level: unknown key"),
])
def test_bad_testbed_files_raise_one_clear_error_naming_the_file(tmp_path, text, recording, problem):
    (tmp_path / "rec.yaml").write_text(recording)
    path = tmp_path / "tb.yaml"
    path.write_text(text)
    with pytest.raises(loader.TestbedFileError, match=problem) as raised:
        load(str(path))
    assert str(raised.value).startswith("testbed file '%s': " % path)
    assert raised.value.__cause__ is None
    assert raised.value.__context__ is None or raised.value.__suppress_context__


def test_a_key_merged_in_and_given_again_is_an_override_not_a_key_given_twice(tmp_path):
    # The loader merges `router` into R1 before it builds `router` itself: the keys it added then are no keys
    # given twice.
    (tmp_path / "rec.yaml").write_text(RECORDING)
    path = tmp_path / "tb.yaml"
    path.write_text("testbed:\n  custom:\n    base: &base {os: dravo, type: router}\n"
                    "    router: &router\n      <<: *base\n      os: lumo\n"
                    "      connections: {cli: {recording: rec.yaml}}\n"
                    "devices:\n  R1: {<<: *router}\n  R2:\n    <<: *router\n    os: dravo\n")
    devices = load(str(path)).devices
    assert (devices["R1"].os, devices["R1"].type, devices["R2"].os) == ("lumo", "router", "dravo")


def test_a_quoted_merge_key_beside_a_merge_is_a_key_of_its_own(tmp_path):
    # Only the plain `<<` merges: a quoted one is the text "<<", which YAML keeps as an ordinary key, so beside
    # `<<: *base` it is no merge key given twice.
    path = tmp_path / "tb.yaml"
    path.write_text("testbed:\n  custom:\n    base: &base {x: 1}\n    c:\n      <<: *base\n      '<<': 2\n"
                    "devices: {}\n")
    assert load(str(path)).custom["c"] == {"x": 1, "<<": 2}


def test_data_that_names_itself_through_an_alias_loads(tmp_path):
    # Each node is checked for keys given twice once, however many aliases name it (one names its own list).
    path = tmp_path / "tb.yaml"
    path.write_text("testbed:\n  custom:\n    loop: &loop [*loop]\ndevices: {}\n")
    loop = load(str(path)).custom["loop"]
    assert loop[0] is loop


def test_a_testbed_file_that_is_not_utf8_names_the_place(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_bytes("devices:\n  R\u00e9: {}\n".encode("latin-1"))
    with pytest.raises(loader.TestbedFileError) as raised:
        load(str(path))
    assert str(raised.value) == "testbed file '%s': not UTF-8 text: byte 0xe9 at line 2, column 4" % path


def test_missing_testbed_file_is_a_clear_error(tmp_path):
    with pytest.raises(loader.TestbedFileError, match="no such file"):
        load(str(tmp_path / "absent.yaml"))


def test_loader_error_shows_through_an_argparse_option(tmp_path, capsys):
    import argparse

    parser = argparse.ArgumentParser(prog="shell")
    parser.add_argument("--testbed-file", type=load)
    (tmp_path / "tb.yaml").write_text(textwrap.dedent("devices:\n  R1: [1]\n"))
    with pytest.raises(SystemExit):
        parser.parse_args(["--testbed-file", str(tmp_path / "tb.yaml")])
    assert "device R1 must be a mapping, found a list" in capsys.readouterr().err

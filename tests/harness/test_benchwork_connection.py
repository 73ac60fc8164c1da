"""The harness's connection and configuration sections: connect, disconnect, the server lookup, the
file-transfer set-up, verification, the parallel configuration batches, configure and delete_plugin."""
import inspect
import ipaddress
import logging
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest
import yaml

from kavex import async_
from kavex.datastructures import AttrDict
from kavex import trialbook
from kavex.trialbook import CommonCleanup, CommonSetup, subsection
from kavex.trialbook.results import Errored, Failed, Passed, Skipped
from kavex.trialbook.signals import ResultSignal

BW = "quarl.harness._benchwork"
FIXTURES = pathlib.Path(__file__).parent / "fixtures"
GOLDEN = pathlib.Path(__file__).parent / "golden"
URL = "https://docs.example.net"
SEE_FILES = "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile"


@pytest.fixture
def bw():
    import quarl.harness._benchwork as module

    return module


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.INFO)
    return caplog


@pytest.fixture
def serial(monkeypatch):
    """Parallel calls run in this process, so the tests see what the calls did."""
    monkeypatch.setattr(async_, "SERIAL", True)


def section(kind=CommonSetup, **script):
    """A running section of the given kind whose test script carries `script`."""
    script.setdefault("url", URL)
    return kind(parent=types.SimpleNamespace(**script))


def logged(caplog, name=BW):
    return [r.getMessage() for r in caplog.records if r.name == name]


def levels(caplog, name=BW):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


def rows(caplog):
    """The rows of the printed summaries, without their borders: "===" and "---" stand for the lines."""
    result = []
    for message in logged(caplog, "quarl.utils.summary"):
        body = message.strip().strip("|+").strip()
        result.append(body[0] * 3 if body and set(body) <= {"=", "-"} else body)
    return result


def summary_text(caplog):
    return "".join("%s\t%s\n" % (r.levelname, r.getMessage()) for r in caplog.records
                   if r.name == "quarl.utils.summary")


def device_rows(device, *messages):
    block = ["* Summary for device: %s" % device, "---"]
    for message in messages:
        block += ["- " + message, "==="]
    return block


def titled(title, *blocks):
    return ["===", title, "==="] + [row for block in blocks for row in block]


def signal_of(raised):
    signal = raised.value
    return signal.result, signal.reason, signal.goto


# ---- testbeds -----------------------------------------------------------------------------------------


@pytest.fixture
def lab(example_testbed):
    """Loads the example testbed after changing the recordings: lab(R2={"connect_failure": "refused"})."""
    loaded = []

    def make(**recordings):
        folder = pathlib.Path(example_testbed).parent / "recordings"
        for device, changes in recordings.items():
            path = folder / ("%s.yaml" % device)
            data = yaml.safe_load(path.read_text())
            for key, value in changes.items():
                if key == "commands":
                    data.setdefault("commands", {}).update(value)
                else:
                    data[key] = value
            path.write_text(yaml.safe_dump(data))
        from quarl.conf import Quarl

        testbed = Quarl.init(example_testbed)
        loaded.append(testbed)
        return testbed

    yield make
    for testbed in loaded:
        for device in testbed.devices.values():
            for alias in list(device.connectionmgr.connections):
                device.disconnect(alias=alias)


class Recorder:
    """A device stand-in that records what the sections ask of it in a shared list."""

    def __init__(self, name, calls, type="router", os="lumo", fail=(), connected=True, **attributes):
        self.name = name
        self.type = type
        self.os = os
        self.calls = calls
        self.fail = set(fail)
        self.connected = connected
        self.__dict__.update(attributes)

    def __str__(self):
        return self.name

    def _record(self, *call):
        self.calls.append(call)
        if self.fail & {part for part in call if isinstance(part, str)}:
            raise RuntimeError("%s refused %s" % (self.name, call[0]))

    def disconnect(self, alias):
        self.calls.append(("disconnect", self.name, alias))
        if alias in self.fail:
            raise ValueError("no connection %s" % alias)

    def configure(self, text):
        self._record("configure", self.name, text)

    def execute(self, command, reply=None):
        self._record("execute", self.name, command, reply)

    def is_connected(self):
        return self.connected


def fake_testbed(*devices, servers=None):
    testbed = types.SimpleNamespace(devices={device.name: device for device in devices})
    if servers is not None:
        testbed.servers = servers
    return testbed


# ---- the module frame -----------------------------------------------------------------------------------


def test_constants_and_documentation(bw):
    assert bw.EXCLUDED_DEVICE_TYPES == ["tgn", "pulsor"]
    assert bw.VALID_FILE_TRANSFER_PROTOCOL == ["tftp"]
    assert bw.__doc__ is None
    assert bw.log.name == BW
    assert bw.set_filetransfer_argument.__doc__ == (
        "Add filetransfer argument to the device object to be used in copying\n    to/from device during the run")
    for name in ("_configure_find_protocol", "verify_configuration"):
        assert getattr(bw, name).__doc__ is None


@pytest.mark.parametrize("name, parameters", [
    ("connect", "(self, testbed, steps, parallel=True)"),
    ("disconnect", "(self, testbed, steps)"),
    ("_configure_find_protocol", "(self, protocol, testbed, summary)"),
    ("configure", "(self, testbed, steps)"),
    ("pcall_configure", "(functions_list, device_dict)"),
    ("verify_configuration", "(device, args)"),
    ("set_filetransfer_argument", "(self, testbed, address, protocol)"),
    ("delete_plugin", "(self, testbed, testscript, steps)"),
])
def test_signatures(bw, name, parameters):
    function = getattr(bw, name)
    assert str(inspect.signature(function)) == parameters
    assert function.__module__ == BW and function.__qualname__ == name


def test_a_section_without_its_required_arguments_raises_type_error(bw):
    with pytest.raises(TypeError):
        bw.configure(section(), None)


PCALL_BINDING = """
import sys, types
case = sys.argv[1]
if case == "own":
    fake = types.ModuleType("kavex.async")
    fake.pcall = lambda *a, **k: "own"
    sys.modules["kavex.async"] = fake
elif case == "missing":
    sys.modules["kavex.async"] = None
elif case == "no-pcall":
    sys.modules["kavex.async"] = types.ModuleType("kavex.async")
try:
    import quarl.harness._benchwork as bw
except Exception as error:
    print("failed", type(error.__cause__ or error).__name__)
else:
    import kavex.async_
    print("own" if bw.pcall is getattr(sys.modules.get("kavex.async"), "pcall", None) else
          "fallback" if bw.pcall is kavex.async_.pcall else "other")
"""


@pytest.mark.parametrize("case, outcome", [
    ("own", "own"),  # kavex.async offers pcall
    ("missing", "fallback"),  # kavex.async cannot be imported
    ("no-pcall", "failed AttributeError"),
])
def test_the_parallel_call_is_bound_from_kavex_async_else_kavex_async_(case, outcome):
    result = subprocess.run([sys.executable, "-c", PCALL_BINDING, case], capture_output=True, text=True)
    assert result.stdout.split("\n")[-2] == outcome, result.stderr


# ---- connect ----------------------------------------------------------------------------------------------


def test_connect_connects_the_mapped_devices_and_prints_the_summary(bw, lab, caplog):
    testbed = lab()
    testbed.devices["R3"].type = "tgn"
    setup = section(mapping_data={"devices": {"R2": {"pool_size": 2}, "R3": {}, "R1": None}})
    assert bw.connect(setup, testbed, None) is None
    assert testbed.devices["R1"].is_connected(alias="cli") and testbed.devices["R2"].is_connected(alias="cli")
    assert not testbed.devices["R3"].connectionmgr.connections
    messages = logged(caplog)
    assert messages[:3] == [
        "This subsection is not supported for TGN device 'R3'",
        "Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': R2, R1",
        "For more information visit Quarl connection section documentation: %s/harness/user/gettingstarted.html"
        "#set-up\n" % URL,
    ]
    assert messages[-2:] == ["\n", SEE_FILES]
    golden = GOLDEN / "connection_summary.txt"
    if not golden.exists():
        golden.write_text(summary_text(caplog))
    assert summary_text(caplog) == golden.read_text()


@pytest.mark.parametrize("parallel", [True, False])
def test_a_failed_connection_reports_every_device_and_goes_to_the_cleanup(bw, lab, caplog, parallel):
    testbed = lab(R1={"connect_failure": "connection refused"})
    testbed.devices["R3"].type = "tgn"
    setup = section(mapping_data={"devices": {"R3": {}, "R1": {}, "R2": {}}})
    with pytest.raises(ResultSignal) as raised:
        bw.connect(setup, testbed, None, parallel)
    assert signal_of(raised) == (
        Errored, "Failed to establish connection to R1. Please check summary table for details", ["common_cleanup"])
    assert testbed.devices["R2"].is_connected(alias="cli")  # the failure does not stop the other devices
    failure = "failed to connect to R1 via 'cli': connection refused"
    # Each device's row says what happened to it: the connected one is not "not tried".
    assert rows(caplog) == titled(
        "Connection Summary",
        device_rows("R1", "Failed to establish connection, %s. Scroll up for tracebacks." % failure),
        device_rows("R2", "Connected with alias 'cli' using connection 'cli'"),
        device_rows("R3", "Connection to this device has not been established - This is expected"))
    assert "ERROR\t|     - Failed to establish connection" in summary_text(caplog)
    errors = [m for level, m in levels(caplog) if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("Traceback") and "connection refused" in errors[0]
    assert logged(caplog)[-1] == SEE_FILES


def test_every_failed_device_gets_its_row_and_the_first_recorded_is_named(bw, monkeypatch, caplog):
    calls = []

    def refuse(device, pool_size, netconf_pool_size, record):
        raise ConnectionError("no route")

    monkeypatch.setattr(bw, "connect_device", refuse)
    testbed = fake_testbed(Recorder("R1", calls), Recorder("R2", calls), Recorder("T1", calls, type="pulsor"))
    with pytest.raises(ResultSignal) as raised:
        bw.connect(section(mapping_data={"devices": {"R2": {}, "R1": {}, "T1": {}}}), testbed, None, False)
    assert raised.value.reason == "Failed to establish connection to R2. Please check summary table for details"
    failed = "Failed to establish connection, no route. Scroll up for tracebacks."
    assert rows(caplog) == titled("Connection Summary", device_rows("R1", failed), device_rows("R2", failed),
                                  device_rows("T1", "Connection to this device has not been established - "
                                                    "This is expected"))


def test_connection_records_make_the_success_rows(bw, monkeypatch, caplog):
    records = {"R1": [("cli", "cli", 0), ("ssh", "a", None)], "R2": [], "R3": [("rest", "rest", 5)]}
    seen = []

    def fill(device, pool_size, netconf_pool_size, record):
        seen.append((device.name, pool_size, netconf_pool_size, record))
        record["connected"] = records[device.name]

    monkeypatch.setattr(bw, "connect_device", fill)
    calls = []
    testbed = fake_testbed(*(Recorder(name, calls, connections={}) for name in ("R3", "R1", "R2")))
    mapping = {"devices": {"R3": {"pool_size": 5, "netconf_pool_size": 1}, "R1": {}, "R2": {}}}
    bw.connect(section(mapping_data=mapping), testbed, None, False)
    assert [item[:3] for item in seen] == [("R3", 5, 1), ("R1", None, None), ("R2", None, None)]
    assert rows(caplog) == titled(
        "Connection Summary",
        device_rows("R1", "Connected with alias 'cli' using connection 'cli' with '0' connection pool"),
        device_rows("R1", "Connected with alias 'ssh' using connection 'a'"),
        device_rows("R3", "Connected with alias 'rest' using connection 'rest' with '5' connection pool"))

    records["R2"] = [("cli", "cli")]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        bw.connect(section(mapping_data=mapping), testbed, None, False)
    records["R2"] = None
    monkeypatch.setattr(bw, "connect_device", lambda *args: None)
    with pytest.raises(Exception, match="^Connection to 'R1' is not successfull$"):
        bw.connect(section(mapping_data=mapping), testbed, None)


def test_each_device_identifies_its_management_interface(bw, lab, caplog):
    testbed = lab()
    r1 = testbed.devices["R1"]
    r1.connections["cli"]["ip"] = ipaddress.ip_address("10.1.12.1")
    r1.connections["rest"]["ip"] = ipaddress.ip_address("10.255.0.1")
    r1.interfaces["Loopback0"].ipv4 = "10.255.0.1/32"
    asked = []
    learn = r1.learn_management
    r1.learn_management = lambda address: (asked.append(address), learn(address))
    bw.connect(section(mapping_data={"devices": {"R1": {}, "R2": {}}}), testbed, None, False)
    assert asked == ["10.1.12.1", "10.255.0.1"]  # the second address only when the first found nothing
    messages = logged(caplog)
    assert "Device 'R1' management interface is 'Loopback0'" in messages
    assert "Device 'R2' does not have a management interface configured which could be found" in messages


@pytest.mark.parametrize("parallel", [True, False])
def test_an_error_after_the_connection_fails_the_section_in_either_mode(bw, lab, caplog, parallel):
    testbed = lab()
    r1 = testbed.devices["R1"]
    r1.connections["cli"]["ip"] = ipaddress.ip_address("10.1.12.1")
    r1.learn_management = lambda address: 1 / 0
    mapping = {"devices": {"R1": {}, "R2": {}}}
    with pytest.raises(ZeroDivisionError):
        bw.connect(section(mapping_data=mapping), testbed, None, parallel)
    if not parallel:
        assert rows(caplog) == []  # the error leaves the section at once, as specified
        return
    # In parallel mode every task ends first; the error is on its device's row, then ends the section.
    assert rows(caplog) == titled(
        "Connection Summary",
        device_rows("R1", "Connected with alias 'cli' using connection 'cli'"),
        device_rows("R1", "Error after establishing connection, division by zero. Scroll up for tracebacks."),
        device_rows("R2", "Connected with alias 'cli' using connection 'cli'"))
    traceback = [m for level, m in levels(caplog) if level == "ERROR"]
    assert traceback == ["Connection task of device 'R1' ended with an error"]
    assert testbed.devices["R2"].is_connected(alias="cli")


def test_a_task_error_beside_a_device_without_connections_still_prints_the_summary_first(bw, monkeypatch, caplog):
    # Parallel mode: R1's task fails after its connection, R2's connection raised nothing and recorded none.
    # With a failure to report, R2's empty record is one more error row, not an exception before the table.
    def fill(device, pool_size, netconf_pool_size, record):
        if device.name == "R1":
            record["connected"] = [("cli", "cli", None)]

    def lost(address):
        raise OSError("management lookup lost")

    monkeypatch.setattr(bw, "connect_device", fill)
    calls = []
    testbed = fake_testbed(Recorder("R1", calls, connections={"cli": {"ip": ipaddress.ip_address("10.1.12.1")}},
                                    learn_management=lost),
                           Recorder("R2", calls, connections={}))
    with pytest.raises(OSError, match="management lookup lost"):
        bw.connect(section(mapping_data={"devices": {"R2": {}, "R1": {}}}), testbed, None)
    assert rows(caplog) == titled(
        "Connection Summary",
        device_rows("R1", "Connected with alias 'cli' using connection 'cli'"),
        device_rows("R1", "Error after establishing connection, management lookup lost. Scroll up for tracebacks."),
        device_rows("R2", "Connection to 'R2' is not successfull"))
    assert logged(caplog)[-1] == SEE_FILES


def test_connect_with_no_device_to_connect(bw, caplog):
    bw.connect(section(mapping_data={"devices": {}}), fake_testbed(), None)
    assert rows(caplog) == titled("Connection Summary")


@pytest.mark.parametrize("script, error", [
    ({}, AttributeError),
    ({"mapping_data": {}}, KeyError),
    ({"mapping_data": {"devices": {"R9": {}}}}, KeyError),
])
def test_connect_input_errors_propagate_before_any_task(bw, caplog, script, error):
    with pytest.raises(error):
        bw.connect(section(**script), fake_testbed(), None)
    assert rows(caplog) == []


# ---- disconnect -------------------------------------------------------------------------------------------


def test_disconnect_closes_the_mapped_connection_types_in_order(bw, caplog):
    calls = []

    class Contextual(Recorder):
        @property
        def context(self):
            return "cli"

        @context.setter
        def context(self, value):
            self.calls.append(("context", self.name, value))

    testbed = fake_testbed(
        Contextual("R2", calls, mapping={"netconf": "nc", "cli": "a", "other": "x"}),
        Recorder("R1", calls, mapping={"other": "x"}),
        Recorder("T1", calls, type="tgn", mapping={"cli": "a"}),
    )
    cleanup = section(CommonCleanup, mapping_data={"devices": {"T1": {}, "R2": {}, "R1": {}}})
    assert bw.disconnect(cleanup, testbed, None) is None
    assert calls == [("context", "R2", "cli"), ("disconnect", "R2", "a"), ("disconnect", "R2", "nc")]
    not_executed = "Disconnection to this device has not been executed - This is expected"
    assert rows(caplog) == titled(
        "Disconnection Summary",
        device_rows("R1", not_executed),
        device_rows("R2", "Disconnected with alias 'cli'"),
        device_rows("R2", "Disconnected with alias 'netconf'"),
        device_rows("T1", not_executed))
    assert logged(caplog) == ["This subsection is not supported for TGN device 'T1'", SEE_FILES]


def test_disconnect_of_an_unknown_alias_raises_with_the_cause(bw, caplog):
    calls = []
    testbed = fake_testbed(Recorder("R1", calls, mapping={"yang": "y", "cli": "c"}, fail={"y"}),
                           Recorder("R2", calls, mapping={"cli": "c"}))
    with pytest.raises(ValueError) as raised:
        bw.disconnect(section(CommonCleanup, mapping_data={"devices": {"R2": {}, "R1": {}}}), testbed, None)
    assert str(raised.value) == "'yang' was provided in the mapping_datafile but does not exists in the testbed file"
    assert str(raised.value.__cause__) == "no connection y"
    assert calls == [("disconnect", "R1", "c"), ("disconnect", "R1", "y")]
    assert rows(caplog) == []


def test_disconnect_with_no_device(bw, caplog):
    bw.disconnect(section(CommonCleanup, mapping_data={"devices": {}}), fake_testbed(), None)
    assert rows(caplog) == titled("Disconnection Summary")
    assert logged(caplog) == [SEE_FILES]


# ---- _configure_find_protocol ---------------------------------------------------------------------------------


class Server:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def summary():
    from quarl.utils.summary import Summary

    return Summary(title="Configuration Summary", width=150)


@pytest.mark.parametrize("protocol, servers, expected", [
    (None, {"scp": Server(address="a"), "tftp": Server(address="b")}, ("b", "tftp")),
    (None, {"TFTP": Server(address="a"), "scp": Server(address="b")}, (None, None)),
    (None, {"tftp": Server()}, (None, None)),
    (None, {"tftp": Server(address=None)}, (None, None)),  # an empty address is no server
    (None, {"tftp": Server(address="")}, (None, None)),
    (None, {}, (None, None)),
    (None, "absent", (None, None)),
    ("", "absent", (None, "")),
    ("scp", {"scp": Server(address="10.0.0.1")}, ("10.0.0.1", "scp")),
])
def test_the_server_lookup_finds_an_address_and_a_protocol(bw, caplog, protocol, servers, expected):
    testbed = fake_testbed() if servers == "absent" else fake_testbed(servers=servers)
    table = summary()
    assert bw._configure_find_protocol(section(), protocol, testbed, table) == expected
    assert len(table.summary_msgs) == 3 and logged(caplog) == []


MISSING_ADDRESS = (
    "A file transfer protocol 'tftp' has been provided, but no server info found in the testbed yaml datafile."
    "Example;\nservers:\n    tftp:\n        server: 'server_name'\n        address: 'server address'\n"
    "        username: 'username accessing the server'\n        password: 'password when accessinhg the server'\n"
    "        path: 'default path on the server'")


@pytest.mark.parametrize("servers, row, reason", [
    ({"scp": Server(address="a")}, "'tftp' protocol server is missing from the testbed file",
     "\n'tftp' protocol server must be provided in the testbed file"),
    ({"tftp": Server(path="/srv")}, "'tftp' protocol server is missing the address in the testbed yaml file",
     MISSING_ADDRESS),
    ({"tftp": Server(address=None)}, "'tftp' protocol server is missing the address in the testbed yaml file",
     MISSING_ADDRESS),
    ({"tftp": Server(address="")}, "'tftp' protocol server is missing the address in the testbed yaml file",
     MISSING_ADDRESS),
])
def test_a_requested_server_that_is_missing_ends_the_section_errored(bw, caplog, servers, row, reason):
    with pytest.raises(ResultSignal) as raised:
        bw._configure_find_protocol(section(), "tftp", fake_testbed(servers=servers), summary())
    assert signal_of(raised) == (Errored, reason, [])
    assert rows(caplog) == titled("Configuration Summary", ["- " + row, "==="])
    assert [r.levelname for r in caplog.records if r.name == "quarl.utils.summary"][3] == "ERROR"
    assert logged(caplog) == ["\n"]


# ---- set_filetransfer_argument ----------------------------------------------------------------------------------


class FakeLookup:
    """Stands in for the abstraction lookup: records the HA objects made and the plugins asked for."""

    made = []

    @classmethod
    def from_device(cls, device, packages):
        lookup = cls()
        lookup.packages = packages

        class HA:
            def __init__(self, device, filetransfer):
                self.device, self.filetransfer = device, filetransfer
                FakeLookup.made.append(self)

            def get_debug_plugin(self, plugin):
                self.plugin = plugin
                return "bootflash:" + os.path.basename(plugin)

        lookup.sdk = types.SimpleNamespace(libs=types.SimpleNamespace(
            abstracted_libs=types.SimpleNamespace(ha=types.SimpleNamespace(HA=HA))))
        return lookup


@pytest.fixture
def fake_lookup(bw, monkeypatch):
    FakeLookup.made = []
    monkeypatch.setattr(bw, "Lookup", FakeLookup)
    return FakeLookup.made


def test_file_transfer_settings_go_on_every_mapped_device_in_name_order(bw, lab, caplog, fake_lookup,
                                                                       monkeypatch):
    testbed = lab()
    testbed.devices["R3"].type = "pulsor"
    setup = section(mapping_data={"devices": {"R3": {}, "R2": {}, "R1": {}}}, debug_plugin=None)
    order = []
    original = bw.FileUtils.from_device
    monkeypatch.setattr(bw.FileUtils, "from_device",
                        lambda device: (order.append(device.name), original(device))[1])
    bw.set_filetransfer_argument(setup, testbed, "192.0.2.10", "tftp")
    first = testbed.devices["R1"].filetransfer
    bw.set_filetransfer_argument(setup, testbed, "192.0.2.10", "tftp")
    assert order == ["R1", "R2", "R1", "R2"]
    r1 = testbed.devices["R1"]
    assert r1.filetransfer is not first and r1.filetransfer.device is r1
    assert r1.filetransfer_attributes == {"server_address": "192.0.2.10", "protocol": "tftp", "path": "/srv/tftp",
                                          "username": "tftp", "password": None}
    assert list(r1.filetransfer_attributes) == ["server_address", "protocol", "path", "username", "password"]
    assert not hasattr(testbed.devices["R3"], "filetransfer_attributes")
    assert logged(caplog) == ["This subsection is not supported for TGN device 'R3'"] * 2
    assert fake_lookup == [] and not hasattr(r1, "debug_plugin")


@pytest.mark.parametrize("local_file, expected", [(True, ["R1", "R2"]), (False, ["R2"])])
def test_the_debug_plugin_goes_on_devices_when_it_is_a_local_file_or_they_ask_for_it(
        bw, tmp_path, fake_lookup, local_file, expected):
    plugin = tmp_path / "plugin.bin"
    if local_file:
        plugin.write_bytes(b"\0")
    calls = []
    testbed = fake_testbed(Recorder("R1", calls, custom={}), Recorder("R2", calls, custom={"debug_plugin": "x"}),
                           servers={"tftp": {"address": "a"}})
    setup = section(mapping_data={"devices": {"R2": {}, "R1": {}}}, debug_plugin=str(plugin))
    bw.set_filetransfer_argument(setup, testbed, "a", "tftp")
    assert [ha.device.name for ha in fake_lookup] == expected
    for ha in fake_lookup:
        assert ha.plugin == str(plugin) and ha.filetransfer is ha.device.filetransfer
        assert ha.device.debug_plugin == "bootflash:plugin.bin"


def test_the_file_transfer_record_holds_the_server_password_and_shows_it_masked(bw):
    testbed = fake_testbed(Recorder("R1", []), servers={"tftp": {"address": "a", "password": "ServerPW-1"}})
    bw.set_filetransfer_argument(section(mapping_data={"devices": {"R1": {}}}, debug_plugin=None), testbed, "a",
                                 "tftp")
    r1 = testbed.devices["R1"]
    assert r1.filetransfer_attributes["password"] == "ServerPW-1" and isinstance(r1.filetransfer_attributes, dict)
    assert "ServerPW-1" not in repr(vars(r1)) and "'password': '***'" in repr(vars(r1))


def test_a_protocol_without_a_server_fails_after_the_first_settings(bw):
    calls = []
    testbed = fake_testbed(Recorder("R1", calls), servers={})
    with pytest.raises(KeyError):
        bw.set_filetransfer_argument(section(mapping_data={"devices": {"R1": {}}}, debug_plugin=None), testbed,
                                     "a", "tftp")
    assert testbed.devices["R1"].filetransfer_attributes == {"server_address": "a", "protocol": "tftp"}


# ---- verify_configuration ---------------------------------------------------------------------------------------


class ScriptedTimeout:
    """A Timeout whose iterate answers from `answers` (then False), recording its pauses."""

    answers = []
    made = []

    def __init__(self, max_time, interval):
        self.max_time, self.interval = max_time, interval
        self.pauses = 0
        ScriptedTimeout.made.append(self)

    def iterate(self):
        return ScriptedTimeout.answers.pop(0) if ScriptedTimeout.answers else False

    def sleep(self):
        self.pauses += 1


@pytest.fixture
def checks(bw, monkeypatch):
    monkeypatch.syspath_prepend(str(FIXTURES))
    import config_checks

    config_checks.answers[:] = []
    config_checks.calls[:] = []
    ScriptedTimeout.answers = [True] * 5
    ScriptedTimeout.made = []
    monkeypatch.setattr(bw, "Timeout", ScriptedTimeout)
    return config_checks


def block(method="config_checks.scripted", **more):
    return dict({"method": method, "max_time": 10, "interval": 1}, **more)


@pytest.mark.parametrize("args", [None, {}])
def test_an_empty_verification_block_does_nothing(bw, checks, caplog, args):
    assert bw.verify_configuration("dev", args) is None
    assert logged(caplog) == [] and ScriptedTimeout.made == []


@pytest.mark.parametrize("args, message", [
    (block(max_time=0), "timeout has been provided but 'max_time' is missing"),
    ({"parameters": {}}, "timeout has been provided but 'method' is missing"),
    ({"method": "a.b", "interval": 1}, "timeout has been provided but 'max_time' is missing"),
    (block(interval=None), "timeout has been provided but 'interval' is missing"),
])
def test_the_three_timing_keys_are_required(bw, checks, args, message):
    with pytest.raises(Exception) as raised:
        bw.verify_configuration("dev", args)
    assert type(raised.value) is Exception and str(raised.value) == message


@pytest.mark.parametrize("method, message", [
    ("nodot", "Method name 'nodot' is not a valid one\nnot enough values to unpack (expected 2, got 1)"),
    (42, "Method name '42' is not a valid one\n'int' object has no attribute 'rsplit'"),
    ("config_checks.Checks.method", "Could not find 'config_checks.Checks.method' - It could not be loaded\n"),
    ("config_checks.", "Could not find 'config_checks.' - It could not be loaded\n"),
    (".config_checks", "Could not find '.config_checks' - It could not be loaded\n"),
    ("config_checks.missing", "Could not find 'config_checks.missing' - It could not be loaded\n"),
    ("no_such_module.f", "Could not find 'no_such_module.f' - It could not be loaded\n"),
])
def test_a_method_that_cannot_be_loaded(bw, checks, method, message):
    with pytest.raises(Exception) as raised:
        bw.verify_configuration("dev", block(method))
    assert type(raised.value) is Exception and str(raised.value).startswith(message)
    # Raised while the loading error was handled: chained as context, not as cause.
    assert raised.value.__cause__ is None and raised.value.__context__ is not None
    assert str(raised.value).split("\n", 1)[1] == str(raised.value.__context__)


def test_the_method_is_tried_until_it_answers_true(bw, checks, caplog):
    checks.answers[:] = [KeyError("late"), 0, "yes"]
    parameters = {"hostname": "R1", "device": "from the datafile"}
    assert bw.verify_configuration("the device", block(parameters=parameters, max_time=30, interval=5)) is None
    assert checks.calls == [{"hostname": "R1", "device": "the device"}] * 3
    assert parameters["device"] == "the device"  # the block's own mapping gets the device
    (timeout,) = ScriptedTimeout.made
    assert (timeout.max_time, timeout.interval, timeout.pauses) == (30, 5, 2)
    assert levels(caplog) == [
        ("INFO", "config_checks.scripted has been provided to verify the configuration"),
        ("ERROR", "config_checks.scripted has raised an exception - Trying again\n'late'"),
    ]


def test_a_method_true_at_once_is_called_once(bw, checks, caplog):
    device = types.SimpleNamespace(name="R1")
    bw.verify_configuration(device, block("config_checks.hostname_is", parameters={"hostname": "R1"}))
    assert ScriptedTimeout.made[0].pauses == 0 and len(logged(caplog)) == 1


@pytest.mark.parametrize("method, parameters, iterations, errors", [
    ("config_checks.scripted", {}, [True, True], 0),  # never true
    ("config_checks.not_callable", {}, [True, True], 2),
    ("config_checks.hostname_is", {"unknown": 1}, [True], 1),
    ("config_checks.scripted", {}, [], 0),  # no time at all: never called
])
def test_the_time_runs_out(bw, checks, caplog, method, parameters, iterations, errors):
    ScriptedTimeout.answers = list(iterations)
    with pytest.raises(Exception) as raised:
        bw.verify_configuration("R1", block(method, parameters=parameters))
    assert type(raised.value) is Exception
    assert str(raised.value) == "%s failed to verify the configuration" % method
    error_lines = [m for level, m in levels(caplog) if level == "ERROR"]
    assert len(error_lines) == errors and all(m.startswith(method + " has raised an exception - Trying again\n")
                                              for m in error_lines)
    if method == "config_checks.scripted":
        assert len(checks.calls) == len(iterations)


def test_parameters_that_are_no_mapping_fail_before_the_tries(bw, checks, caplog):
    with pytest.raises(TypeError):
        bw.verify_configuration("R1", block(parameters=None))
    assert logged(caplog) == []


# ---- pcall_configure --------------------------------------------------------------------------------------------


@pytest.fixture
def batches(bw, monkeypatch, serial):
    """Records copies, template applications, pauses, verifications and empty commands in one list."""
    calls = []
    monkeypatch.setattr(bw, "time", types.SimpleNamespace(sleep=lambda seconds: calls.append(("sleep", seconds))))
    monkeypatch.setattr(bw, "verify_configuration",
                        lambda device, args: calls.append(("verify", device.name, args)))
    return calls


def copier(calls, fail=None):
    def copyfile(**kwargs):
        calls.append(("copy", kwargs["device"].name, kwargs["source"]))
        if kwargs["source"] == fail:
            raise RuntimeError("copy of %s failed" % fail)
        return "copied"

    return copyfile


def copy_job(device, source, sleep=0, verify=None, **more):
    return dict({"device": device, "source": source, "destination": "running-config", "invalid": [],
                 "sleep": sleep, "config_file": source, "verify": verify}, **more)


def jinja_job(device, text, sleep=0, verify=None):
    return {"device": device, "sleep": sleep, "rendered": text, "type": "jinja", "config_file": "t.j2",
            "verify": verify}


def test_jobs_run_in_batches_with_one_wait_then_verifications_and_liveness(bw, batches, caplog):
    r1, r2 = Recorder("R1", batches), Recorder("R2", batches)
    received = []

    def copyfile(**kwargs):
        received.append(kwargs)
        batches.append(("copy", kwargs["device"].name, kwargs["source"]))

    first = copy_job(r1, "tftp://s/a", sleep=0, verify={"method": "m.a"}, vrf="mgmt")
    device_dict = {
        "R1": [first, jinja_job(r1, "hostname X", sleep=30)],
        "R2": [copy_job(r2, "tftp://s/b", sleep=5), copy_job(r2, "tftp://s/c", sleep=0, verify={"method": "m.c"})],
    }
    assert bw.pcall_configure([copyfile, copyfile], device_dict) is None
    assert batches == [
        ("copy", "R1", "tftp://s/a"), ("copy", "R2", "tftp://s/b"), ("sleep", 5),
        ("configure", "R1", "hostname X"), ("copy", "R2", "tftp://s/c"), ("sleep", 30),
        ("verify", "R1", {"method": "m.a"}), ("verify", "R2", {"method": "m.c"}),
        ("execute", "R1", "", None), ("execute", "R2", "", None),
    ]
    assert received[0] == {"device": r1, "source": "tftp://s/a", "destination": "running-config", "invalid": [],
                           "config_file": "tftp://s/a", "vrf": "mgmt"}
    assert "sleep" in first and "verify" in first  # the job keeps its keys
    messages = logged(caplog)
    assert messages.count(bw.banner("Applying configurations using asynchronous approach")) == 2
    assert "Applying 'tftp://s/a' on 'R1'" in messages
    assert ("Sleeping for the '30' seconds , the longest provided in the config datafile per configuration file"
            in messages)
    assert messages[-3:] == [bw.banner("Checking devices are still alive after applying configuration"),
                             "Sending empty command on device 'R1'", "Sending empty command on device 'R2'"]


def test_template_only_batches_and_empty_entries_neither_copy_nor_wait(bw, batches, caplog):
    r1 = Recorder("R1", batches)
    bw.pcall_configure([], {"R1": [jinja_job(r1, "a", sleep=30), {}]})
    assert batches == [("configure", "R1", "a"), ("execute", "R1", "", None)]
    assert not any("asynchronous" in m for m in logged(caplog))


def test_no_device_gives_only_the_liveness_banner(bw, batches, caplog):
    bw.pcall_configure([], {})
    assert batches == [] and logged(caplog) == [bw.banner("Checking devices are still alive after applying "
                                                          "configuration")]


@pytest.mark.parametrize("where, message", [
    ("copy", "Issue while applying the configuration on the devices."),
    ("configure", "Issue while applying the jinja2 configuration on the devices."),
    ("execute", "R2 is not responding after applying configuration"),
])
def test_a_failure_ends_the_call_with_its_cause(bw, batches, caplog, where, message):
    r1 = Recorder("R1", batches, fail={"configure"} if where == "configure" else ())
    r2 = Recorder("R2", batches, fail={"execute"} if where == "execute" else ())
    device_dict = {"R1": [copy_job(r1, "tftp://s/a", verify={"m": 1}), jinja_job(r1, "x")],
                   "R2": [copy_job(r2, "tftp://s/b", verify={"m": 2})]}
    fail = "tftp://s/b" if where == "copy" else None
    with pytest.raises(Exception) as raised:
        bw.pcall_configure([copier(batches, fail)] * 2, device_dict)
    assert type(raised.value) is Exception and str(raised.value) == message
    assert isinstance(raised.value.__cause__, RuntimeError)
    assert ("ERROR", str(raised.value.__cause__)) in levels(caplog)
    done = [call[0] for call in batches]
    assert "verify" not in done if where != "execute" else done.count("verify") == 2
    if where == "execute":
        assert batches[-1][:2] == ("execute", "R2")


def test_a_batch_without_any_sleep_key_fails_to_find_its_wait(bw, batches):
    job = copy_job(Recorder("R1", batches), "tftp://s/a")
    del job["sleep"]
    with pytest.raises(Exception, match="^Issue while applying the configuration on the devices.$") as raised:
        bw.pcall_configure([copier(batches)], {"R1": [job]})
    assert isinstance(raised.value.__cause__, ValueError)


def test_a_failed_verification_reaches_the_caller_unchanged(bw, serial, monkeypatch):
    calls = []

    def verify(device, args):
        raise Exception("m failed to verify the configuration")

    monkeypatch.setattr(bw, "verify_configuration", verify)
    with pytest.raises(Exception, match="^m failed to verify the configuration$"):
        bw.pcall_configure([copier(calls)], {"R1": [copy_job(Recorder("R1", calls), "s", verify={"m": 1})]})
    assert [call[0] for call in calls] == ["copy"]


# ---- configure ----------------------------------------------------------------------------------------------


@pytest.fixture
def captured(bw, monkeypatch):
    """Replaces pcall_configure; the jobs configure hands over are in the returned list."""
    received = []
    monkeypatch.setattr(bw, "pcall_configure", lambda functions, device_dict: received.append((functions, device_dict)))
    return received


def configure_section(kind=CommonSetup, config_data=None, protocol=None, devices=("R1", "R2", "R3")):
    return section(kind, config_data=config_data, filetransfer_protocol=protocol, debug_plugin=None,
                   mapping_data={"devices": {name: {} for name in devices}})


def test_configure_builds_the_jobs_of_its_phase_in_key_order(bw, lab, captured, caplog, monkeypatch):
    testbed = lab()
    testbed.devices["R2"].os = "zephra"
    testbed.devices["R3"].type = "tgn"
    config = {"devices": {
        "R2": {1: {"config": "r2.cfg", "vrf": None}},
        "R1": {10: {"config": "c10"}, 2: {"config": "c2", "type": "cleanup"},
               1: {"config": "c1", "sleep": 3, "invalid": ["Error"], "verify": {"method": "m.f"}, "vrf": "mgmt"}},
        "R3": {1: {"config": "tgn.cfg"}},
    }}
    pauses = []
    monkeypatch.setattr(bw, "time", types.SimpleNamespace(sleep=pauses.append))
    assert bw.configure(configure_section(config_data=config), testbed, None) is None
    ((functions, device_dict),) = captured
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    assert [f.__self__.device for f in functions] == [r1, r2]
    assert list(device_dict) == ["R1", "R2"]
    assert device_dict["R1"] == [
        {"device": r1, "source": "tftp://192.0.2.10/c1", "destination": "running-config", "invalid": ["Error"],
         "sleep": 3, "config_file": "c1", "verify": {"method": "m.f"}, "vrf": "mgmt"},
        {"device": r1, "source": "tftp://192.0.2.10/c10", "destination": "running-config", "invalid": [],
         "sleep": 0, "config_file": "c10", "verify": None},
    ]
    assert list(device_dict["R1"][0]) == ["device", "source", "destination", "invalid", "sleep", "config_file",
                                          "verify", "vrf"]
    assert device_dict["R2"] == [{"device": r2, "source": "tftp@192.0.2.10:/r2.cfg", "destination": "",
                                  "invalid": [], "sleep": 0, "config_file": "r2.cfg", "verify": None, "vrf": None}]
    assert rows(caplog) == titled(
        "Configuration Summary",
        ["Successfully applied the following configuration(s) on device: R1", "---", "c1", "c10", "==="],
        ["Successfully applied the following configuration(s) on device: R2", "---", "r2.cfg", "==="])
    assert logged(caplog)[:2] == [
        "Configure each device with the configuration provided in the 'Config datafile'",
        "For more information visit Quarl configure section %s/harness/user/gettingstarted.html#configuration" % URL]
    assert logged(caplog)[-2:] == ["\n", "Configuration applied on the following devices: R1, R2"]
    assert pauses == []


@pytest.mark.parametrize("keys, order", [((2, 1, 10), ["1", "2", "10"]), (("2", "1", "10"), ["1", "10", "2"])])
def test_items_are_applied_in_ascending_key_order(bw, lab, captured, keys, order):
    config = {"devices": {"R1": {key: {"config": str(key)} for key in keys}}}
    bw.configure(configure_section(config_data=config), lab(), None)
    assert [job["config_file"] for job in captured[0][1]["R1"]] == order


def test_the_cleanup_applies_only_cleanup_items(bw, lab, captured, caplog):
    config = {"devices": {"R1": {1: {"config": "setup"}, 2: {"config": "both", "type": "cleanup"}},
                          "R2": {1: {"config": "only setup", "type": "setup"}}}, "sleep": 0}
    testbed = lab()
    bw.configure(configure_section(CommonCleanup, config_data=config), testbed, None)
    functions, device_dict = captured[0]
    assert len(functions) == 2 and [job["config_file"] for job in device_dict["R1"]] == ["both"]
    assert list(device_dict) == ["R1"]
    assert logged(caplog)[-2:] == [
        "Sleeping for '0' seconds to make sure the configuration is stable. Sleeping time can be adjusted in the "
        "configuration datafile",
        "Configuration applied on the following devices: R1"]

    caplog.clear()
    only_setup = {"devices": {"R2": {1: {"config": "x"}}}}
    bw.configure(configure_section(CommonCleanup, config_data=only_setup), testbed, None)
    assert captured[1][1] == {} and rows(caplog) == titled("Configuration Summary")
    assert logged(caplog)[-1] == "Configuration applied on the following devices: "


def test_templates_render_with_their_arguments(bw, lab, captured, tmp_path):
    template = tmp_path / "r1.j2"
    template.write_text("hostname {{ name }}\n{% for i in range(2) %}interface Lo{{ i }}\n{% endfor %}")
    plain = tmp_path / "plain.j2"
    plain.write_text("no variables")
    config = {"devices": {"R1": {
        1: {"jinja2_config": str(template), "jinja2_arguments": {"name": "edge"}, "sleep": 4, "vrf": "v"},
        2: {"jinja2_config": str(plain)},
        3: {"jinja2_config": "", "config": "as file"},
    }}}
    testbed = lab()
    bw.configure(configure_section(config_data=config), testbed, None)
    first, second, third = captured[0][1]["R1"]
    assert first == {"device": testbed.devices["R1"], "sleep": 4, "rendered": "hostname edge\ninterface Lo0\n"
                     "interface Lo1\n", "type": "jinja", "config_file": str(template), "verify": None, "vrf": "v"}
    assert second["rendered"] == "no variables" and "vrf" not in second
    assert third["source"] == "tftp://192.0.2.10/as file"


@pytest.mark.parametrize("content, names_it", [
    (None, "[Errno 2] No such file or directory: '{path}'"),
    ("{% for %}", None),
    ("{{ 1 / 0 }}", None),
    (b"hostname r1\n! \xc3\xa9t\xe9\n", "configuration template '{path}' is not UTF-8 text: byte 0xe9 at line 2, "
                                       "column 5"),
])
def test_a_template_that_cannot_be_rendered_fails_the_section_to_the_cleanup(bw, lab, captured, caplog, tmp_path,
                                                                               content, names_it):
    template = tmp_path / "bad.j2"
    if content is not None:
        template.write_bytes(content) if isinstance(content, bytes) else template.write_text(content)
    config = {"devices": {"R1": {1: {"jinja2_config": str(template)}}}}
    with pytest.raises(ResultSignal) as raised:
        bw.configure(configure_section(config_data=config), lab(), None)
    result, reason, goto = signal_of(raised)
    assert (result, goto) == (Failed, ["common_cleanup"])
    assert reason == str(raised.value.__context__)  # the error's own text
    if names_it:  # a file that cannot be read as text is named
        assert reason == names_it.format(path=template)
    assert rows(caplog) == titled("Configuration Summary", ["Provided Jinja2 file is not valid", "==="])
    assert captured == []


def test_an_item_of_another_type_fails_the_section(bw, lab, captured, caplog):
    config = {"devices": {"R1": {1: {"config": "a", "type": "Setup"}}}}
    with pytest.raises(ResultSignal) as raised:
        bw.configure(configure_section(CommonCleanup, config_data=config), lab(), None)
    assert signal_of(raised) == (Failed, "Configuration 'type' must be either setup or cleanup - not 'Setup'", [])
    assert rows(caplog) == [] and captured == []


def test_a_device_missing_from_the_testbed(bw, lab, captured):
    config = {"devices": {"R1": {1: {"config": "a"}}, "R9": {1: {"config": "b"}}}}
    with pytest.raises(Exception) as raised:
        bw.configure(configure_section(config_data=config), lab(), None)
    assert str(raised.value) == ("Couldn't configure 'R9' as it does notexists in the testbed file but is defined in "
                                 "the config datafile")
    assert isinstance(raised.value.__context__, KeyError) and captured == []


@pytest.mark.parametrize("config, outcome", [
    ({"devices": {"R9": {1: {"type": "cleanup", "config": "x"}}}}, "errored"),
    ({"devices": {"R1": {1: {"jinja2_config": "t.j2"}}}, "other": {"config": 1}}, "errored"),
    ({"devices": {"R1": {1: {"sleep": 1}}}}, "skipped"),
    ({"devices": {}}, "skipped"),
    ({"jinja2_config": "x"}, "skipped"),
    (None, "skipped"),
])
def test_without_a_server_only_templates_are_applied(bw, lab, captured, caplog, config, outcome):
    testbed = lab()
    testbed.servers = AttrDict()
    with pytest.raises(ResultSignal) as raised:
        bw.configure(configure_section(config_data=config), testbed, None)
    if outcome == "errored":
        assert signal_of(raised) == (Errored, "To copy the configuration to the devices, a server must be provided "
                                              "in the testbed datafile. Supported types: tftp", [])
        assert rows(caplog)[3] == "- Can't proceed with configuration, Server info is missing from the testbed yaml file"
    else:
        assert signal_of(raised) == (Skipped, "No configuration to be applied on any device", [])
        assert rows(caplog)[3] == "- No configuration to apply on any device"
    assert logged(caplog)[-1] == "\n" and captured == []


def test_without_a_server_a_template_datafile_is_applied(bw, lab, captured, tmp_path):
    template = tmp_path / "t.j2"
    template.write_text("hostname A")
    testbed = lab()
    testbed.servers = AttrDict()
    bw.configure(configure_section(config_data={"devices": {"R1": {1: {"jinja2_config": str(template)}}}}),
                 testbed, None)
    assert captured[0][1]["R1"][0]["rendered"] == "hostname A"
    assert not hasattr(testbed.devices["R1"], "filetransfer_attributes")


def test_with_a_server_and_no_datafile_the_devices_still_get_their_file_transfer(bw, lab, captured):
    testbed = lab()
    with pytest.raises(ResultSignal) as raised:
        bw.configure(configure_section(config_data={}, devices=("R2",)), testbed, None)
    assert raised.value.result is Skipped
    assert testbed.devices["R2"].filetransfer_attributes["server_address"] == "192.0.2.10"


def test_a_failure_while_applying_fails_the_section_to_the_cleanup(bw, lab, caplog, monkeypatch):
    def fail(functions, device_dict):
        raise Exception("Issue while applying the configuration on the devices.")

    monkeypatch.setattr(bw, "pcall_configure", fail)
    config = {"devices": {"R2": {1: {"config": "b"}}, "R1": {1: {"config": "a"}}}}
    with pytest.raises(ResultSignal) as raised:
        bw.configure(configure_section(config_data=config), lab(), None)
    assert signal_of(raised) == (Failed, "Issue while applying the configuration on the devices.", ["common_cleanup"])
    assert rows(caplog) == titled("Configuration Summary",
                                  ["Failed in applying configuration(s) on one of the devices 'R1, R2'", "==="])


# ---- delete_plugin ------------------------------------------------------------------------------------------


def test_delete_plugin_deletes_from_connected_devices_that_carry_one(bw, caplog):
    calls = []
    testbed = fake_testbed(
        Recorder("R2", calls, debug_plugin="bootflash:p.bin"),
        Recorder("R1", calls),  # no plugin
        Recorder("R3", calls, debug_plugin="bootflash:q.bin", connected=False),
        Recorder("T1", calls, type="tgn", debug_plugin="flash:t"),
    )
    assert bw.delete_plugin(section(CommonCleanup), testbed, None, None) is None
    # Traffic generators are passed over like in every other section.
    assert [call[:3] for call in calls] == [("execute", "R2", "delete bootflash:p.bin")]
    (statement,) = calls[0][3]
    assert (statement.pattern, statement.action, statement.loop_continue, statement.continue_timer) == (
        ".*Do you want to delete.*", "sendline(y)", True, False)
    assert logged(caplog) == ["Delete all the devices' debug plugins copied during the run"]


@pytest.mark.parametrize("plugin, sent", [
    ("plugin.bin", True),
    ("bootflash:/debug/plugin-1.2_a+b.bin", True),
    (None, False),
    ("", False),
    ("bootflash:*", False),
    ("bootflash:", False),
    ("bootflash:a.bin bootflash:b.bin", False),
    ("a.bin\nreload", False),
    ("bootflash:../nvram/startup", False),
    ("bootflash:debug/", False),
    ("a:b:c", False),
    (["plugin.bin"], False),
])
def test_only_a_single_plain_file_name_is_deleted(bw, caplog, plugin, sent):
    calls = []
    testbed = fake_testbed(Recorder("R1", calls, debug_plugin=plugin))
    bw.delete_plugin(section(CommonCleanup), testbed, None, None)
    assert calls == ([("execute", "R1", "delete %s" % plugin, calls[0][3])] if sent else [])
    skipped = logged(caplog)[1:]
    if sent:
        assert skipped == []
    elif not plugin:
        assert skipped == ["Device 'R1' has no debug plugin to delete"]
    else:
        assert skipped == ["Not deleting the debug plugin of device 'R1': %r is not a single plain file name"
                           % (plugin,)]


def test_a_failed_deletion_fails_the_section_and_stops(bw):
    calls = []
    testbed = fake_testbed(Recorder("R1", calls, debug_plugin="p", fail={"delete p"}),
                           Recorder("R2", calls, debug_plugin="q"))
    with pytest.raises(ResultSignal) as raised:
        bw.delete_plugin(section(CommonCleanup), testbed, None, None)
    assert signal_of(raised)[:2] == (Failed, "Unable to delete debug plugin from device R1")
    assert isinstance(raised.value.from_exception, RuntimeError)
    assert [call[1] for call in calls] == ["R1"]


# ---- end to end ---------------------------------------------------------------------------------------------


def harness_script(name):
    """A test script module whose common setup connects and configures and whose cleanup configures, removes
    the debug plugins and disconnects, as the harness driver runs them."""
    from quarl.harness import _benchwork as bw

    class Setup(CommonSetup):
        @subsection
        def connect(self, testbed, steps):
            bw.connect(self, testbed, steps)

        @subsection
        def configure(self, testbed, steps):
            bw.configure(self, testbed, steps)

    class Case(trialbook.Testcase):
        @subsection
        def check(self, testbed):
            testbed.devices["R1"].execute("show version")

    class Cleanup(CommonCleanup):
        @subsection
        def configure(self, testbed, steps):
            bw.configure(self, testbed, steps)

        @subsection
        def delete_plugin(self, testbed, testscript, steps):
            bw.delete_plugin(self, testbed, testscript, steps)

        @subsection
        def disconnect(self, testbed, steps):
            bw.disconnect(self, testbed, steps)

    module = types.ModuleType(name)
    for cls in (Setup, Case, Cleanup):
        cls.__module__ = name
        setattr(module, cls.__name__, cls)
    return module


def run_harness(testbed, config_data, debug_plugin=None, mapping_datafile=None):
    """Runs the script as the harness driver does, the mapping datafile loaded when it starts; returns its
    (uid, result) pairs in run order."""
    from quarl.harness.script import TestScript as HarnessScript

    script = trialbook.TestScript(harness_script("user_harness_script"), {"testbed": testbed})
    script.parameters["testscript"] = script
    script.url = URL
    HarnessScript.organize_testbed(script, testbed, mapping_datafile or {"devices": {"R2": {}, "R1": {}}}, None)
    script.config_data = config_data
    script.filetransfer_protocol = "tftp"
    script.debug_plugin = debug_plugin
    script.run()
    return [(uid, str(result)) for uid, result in script.results]


@pytest.mark.parametrize("serial_calls", [True, False], ids=["serial", "forked"])
def test_a_run_connects_configures_verifies_and_cleans_up(lab, tmp_path, monkeypatch, caplog, serial_calls):
    monkeypatch.setattr(async_, "SERIAL", serial_calls)
    monkeypatch.syspath_prepend(str(FIXTURES))
    plugin = tmp_path / "debug.bin"
    plugin.write_bytes(b"plugin")
    template = tmp_path / "cleanup.j2"
    template.write_text("no hostname {{ name }}")
    testbed = lab(R1={"commands": {
        "copy tftp://192.0.2.10/r1.cfg running-config": "[OK - 120 bytes]",
        "copy %s bootflash:" % plugin: "[OK]",
        "delete bootflash:debug.bin": {"output": "", "prompt": "Do you want to delete bootflash:debug.bin? [confirm]"},
    }}, R2={"commands": {"copy tftp://192.0.2.10/r2.cfg running-config vrf mgmt": "[OK - 80 bytes]",
                         "copy %s bootflash:" % plugin: "[OK]",
                         "delete bootflash:debug.bin": {"output": "", "prompt": "Do you want to delete it?"}}})
    config = {"devices": {
        "R1": {1: {"config": "r1.cfg", "invalid": ["Error"],
                   "verify": {"method": "config_checks.hostname_is", "max_time": 5, "interval": 1,
                              "parameters": {"hostname": "R1"}}},
               2: {"jinja2_config": str(template), "jinja2_arguments": {"name": "R1"}, "type": "cleanup"}},
        "R2": {1: {"config": "r2.cfg", "vrf": "mgmt"}},
    }}
    results = run_harness(testbed, config, debug_plugin=str(plugin))
    assert results == [("connect", "passed"), ("configure", "passed"), ("common_setup", "passed"),
                       ("check", "passed"), ("Case", "passed"), ("configure", "passed"),
                       ("delete_plugin", "passed"), ("disconnect", "passed"), ("common_cleanup", "passed")]
    assert testbed.devices["R1"].debug_plugin == "bootflash:debug.bin"
    assert not testbed.devices["R1"].is_connected(alias="cli")
    applied = [m for m in logged(caplog) if m.startswith("Configuration applied")]
    assert applied == ["Configuration applied on the following devices: R1, R2",
                       "Configuration applied on the following devices: R1"]  # the cleanup's template


@pytest.mark.parametrize("server, item, part, value", [
    ({"address": "192.0.2.10\nreload"}, {}, "source", "tftp://192.0.2.10\nreload/r1.cfg"),
    ({}, {"vrf": "mgmt\x1b[2K"}, "vrf", "mgmt\x1b[2K"),
    ({}, {"vrf": "mgmt\x85reload"}, "vrf", "mgmt\x85reload"),  # a C1 control: the next line
    ({}, {"vrf": "mgmtx\x7f"}, "vrf", "mgmtx\x7f"),  # a delete, which a terminal line applies
    ({"address": "192.0.2.10\u2028reload"}, {}, "source", "tftp://192.0.2.10\u2028reload/r1.cfg"),
], ids=["server address", "vrf", "vrf with a next line", "vrf with a delete",
        "server address with a line separator"])
def test_a_command_that_would_hold_a_line_break_is_never_sent(lab, serial, caplog, server, item, part, value):
    """Values set by code, which no datafile check saw: the copy fails the configure section before any job is
    applied, and the debug plugin is not copied, as delete_plugin does not delete such a name."""
    testbed = lab(R1={"commands": {"copy tftp://192.0.2.10/r1.cfg running-config": "[OK]"}})
    testbed.servers["tftp"].update(server)
    testbed.devices["R1"].custom["debug_plugin"] = True  # the device asks for the plugin
    config = {"devices": {"R1": {1: dict({"config": "r1.cfg"}, **item)}}}
    results = run_harness(testbed, config, debug_plugin="debug.bin\nreload", mapping_datafile={"devices": {"R1": {}}})
    assert results[:2] == [("connect", "passed"), ("configure", "failed")]
    assert ("configure: Configuration item 1 of device 'R1' is not applied: the %s of its copy command, %r, holds a "
            "line break or a control character" % (part, value)) in logged(caplog, "kavex.trialbook")
    assert ("Not copying the debug plugin to device 'R1': 'debug.bin\\nreload' holds a line break or a control "
            "character") in logged(caplog)
    sent = [m for m in logged(caplog, "kavex.device.R1") if "copy" in m]  # what the device was sent
    assert not sent and not hasattr(testbed.devices["R1"], "debug_plugin")


def test_a_run_whose_connection_fails_goes_straight_to_the_cleanup(lab, serial, caplog):
    testbed = lab(R2={"connect_failure": "no route to host"},
                  R1={"commands": {"copy tftp://192.0.2.10/r1.cfg running-config": "[OK]"}})
    results = run_harness(testbed, {"devices": {"R1": {1: {"config": "r1.cfg", "type": "cleanup"}}}})
    assert results == [("connect", "errored"), ("common_setup", "errored"), ("configure", "passed"),
                       ("delete_plugin", "passed"), ("disconnect", "passed"), ("common_cleanup", "passed")]
    assert not testbed.devices["R1"].is_connected(alias="cli")


def test_a_run_whose_device_refuses_the_connection_still_disconnects_every_device(lab, serial, caplog, tmp_path):
    testbed = lab()  # R3 is powered off
    mapping = tmp_path / "mapping.yaml"
    mapping.write_text("devices:\n  R3:\n    mapping: {cli: cli}\n  R1:\n    mapping: {cli: cli, rest: rest}\n"
                       "  R2:\n")
    results = run_harness(testbed, None, mapping_datafile=str(mapping))
    assert results == [("connect", "errored"), ("common_setup", "errored"), ("configure", "skipped"),
                       ("delete_plugin", "passed"), ("disconnect", "passed"), ("common_cleanup", "passed")]
    assert not any(device.connectionmgr.connections for device in testbed.devices.values())
    summary = rows(caplog)
    assert "* Summary for device: R3" in summary and not any("does not exists" in row for row in summary)
    closed = summary[summary.index("Disconnection Summary"):]
    assert closed.count("- Disconnected with alias 'cli'") == 3 and "- Disconnected with alias 'rest'" in closed


def test_the_harness_carries_the_mapping_datafile_onto_the_script_and_devices(testbed, tmp_path):
    from quarl.harness.script import TestScript as HarnessScript

    harness = HarnessScript(module=None)
    mapping = tmp_path / "mapping.yaml"
    mapping.write_text("devices:\n  R1:\n    mapping: {cli: cli, rest: rest}\n    context: rest\n  R2:\n")
    assert harness.organize_testbed(testbed, str(mapping), None) is testbed
    assert harness.mapping_data["devices"]["R1"]["context"] == "rest"
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    assert (r1.mapping, r1.context, r2.mapping) == ({"cli": "cli", "rest": "rest"}, "rest", {"cli": "cli"})
    assert "mapping" not in vars(testbed.devices["R3"])


@pytest.mark.parametrize("data, message", [
    ({"testbed": {}}, "mapping datafile '<data>': expected a mapping with 'devices'"),
    ({"devices": ["R1"]}, "mapping datafile '<data>': expected a mapping with 'devices'"),
    ({"devices": {"R9": {}}}, "mapping datafile '<data>', device 'R9': the testbed has no such device"),
    ({"devices": {"R1": ["cli"]}}, "mapping datafile '<data>', device 'R1': expected a mapping"),
    ({"devices": {"R1": {"mapping": "cli"}}}, "mapping datafile '<data>', device 'R1': expected a mapping"),
])
def test_a_mapping_datafile_of_the_wrong_layout_is_refused_with_its_place(testbed, data, message):
    from quarl.harness.script import DatafileError, TestScript as HarnessScript

    with pytest.raises(DatafileError, match="^" + re.escape(message)):
        HarnessScript(module=None).organize_testbed(testbed, data, None)

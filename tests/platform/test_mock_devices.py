import logging
import os
import subprocess
import sys

import pytest

from connix.core.errors import ConnectionError, SubCommandFailure
from connix.eal.dialogs import Dialog, Statement
from connix.logs import ConnixFileHandler
from connix.mock import Recording, RecordingError
from connix.tgn import Chassis
from kavex.topology.device import Device


def test_devices_connect_and_answer_recorded_commands(testbed, tmp_path):
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    assert not r1.is_connected()
    r1.connect(log_stdout=False, logfile=str(tmp_path / "r1.txt"), init_config_commands=[],
               learn_hostname=True, learn_os=True)
    r2.connect(via="cli", log_stdout=False)
    assert r1.is_connected() and r2.is_connected()
    assert r1.execute("show version").startswith("Lumo Software, LX9000 Software")
    assert "Kernel uptime is 41 day(s)" in r2.execute("show version")
    assert not r1.execute("show version").endswith("\n")
    assert "GigabitEthernet0/0/0 to R2" not in r1.execute("show ip interface brief")
    assert r1.default is r1.connectionmgr.connections["default"]
    log_text = (tmp_path / "r1.txt").read_text()
    assert "executing command 'show version'" in log_text and "Configuration register is 0x2102" in log_text


@pytest.mark.parametrize("command, message", [
    ("show bogus", "R1 rejected 'show bogus': % Invalid input detected"),
    ("show ip bgp summary", "R1 rejected 'show ip bgp summary'"),
    ("show never recorded", "R1 has no recorded output for 'show never recorded'"),
])
def test_refused_and_unknown_commands_raise_subcommand_failure(testbed, command, message):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    with pytest.raises(SubCommandFailure, match=message):
        r1.execute(command)


def test_failing_device_raises_connection_error_and_logs_why(testbed, tmp_path):
    r3 = testbed.devices["R3"]
    logfile = tmp_path / "r3.txt"
    with pytest.raises(ConnectionError, match="Connection refused by 192.0.2.13") as raised:
        r3.connect(log_stdout=False, logfile=str(logfile))
    assert not isinstance(raised.value, SubCommandFailure) and isinstance(raised.value, OSError)
    assert not r3.is_connected() and "connection failed" in logfile.read_text()
    r3.execute.timeout = 30  # settable even on a device that failed to connect
    with pytest.raises(ConnectionError, match="R3 is not connected"):
        r3.execute("show version")


def test_unknown_via_is_a_connection_error(testbed):
    with pytest.raises(ConnectionError, match="no connection named 'telnet'; its connections: cli, rest"):
        testbed.devices["R1"].connect(via="telnet", log_stdout=False)


def test_execute_timeout_against_recorded_delay(testbed):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    assert "10.255.0.2/32" in r1.execute("show ip route")
    r1.execute.timeout = 0.05
    with pytest.raises(SubCommandFailure, match="timed out after 0.05 seconds"):
        r1.execute("show ip route")


def test_prompts_need_a_matching_dialog(testbed):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    with pytest.raises(SubCommandFailure, match="no dialog statement answered it"):
        r1.execute("clear logging")
    dialog = Dialog([Statement(pattern=r".*\[confirm\].*", action="sendline(y)", loop_continue=True,
                               continue_timer=False)])
    assert r1.execute("clear logging", reply=dialog) == ""
    assert Statement(pattern="x", action="sendline(y)").answer("x") == "y\n"


def test_rest_paths_and_running_config(testbed):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    r1.connect(via="rest", alias="rest", log_stdout=False)
    assert r1.rest.get("/api/v1/system").json()["hostname"] == "R1"
    assert r1.get("/api/v1/interfaces", alias="rest")["Loopback0"]["oper_status"] == "up"
    with pytest.raises(SubCommandFailure, match="404"):
        r1.rest.get("/api/v1/missing")
    config = r1.api.get_running_config_dict()
    assert config["interface Loopback0"] == {"ip address 10.255.0.1 255.255.255.255": {}}
    assert "end" in config and "!" not in config


def test_disconnect_closes_the_connection(testbed):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    r1.disconnect()
    assert not r1.is_connected()
    with pytest.raises(ConnectionError):
        r1.execute("show version")


def test_disconnecting_a_connection_that_never_connected_does_nothing(testbed):
    r3 = testbed.devices["R3"]  # refuses every connection
    with pytest.raises(ConnectionError):
        r3.connect(via="cli", alias="cli", log_stdout=False)
    r3.disconnect(alias="cli")
    r1 = testbed.devices["R1"]
    r1.connect(via="cli", alias="cli", log_stdout=False)
    r1.disconnect(alias="cli")
    r1.disconnect(alias="cli")  # closed twice
    for alias in ("vty", "defaults"):  # names no connection of the device at all
        with pytest.raises(ValueError, match="device R1 has no connection with alias '%s'; its connections: "
                                             "cli, rest" % alias):
            r1.disconnect(alias=alias)


def test_device_log_capture_and_connix_file_handler_share_a_file(testbed, tmp_path):
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    console = tmp_path / "console.txt"
    console.write_text("stale\n")
    root_handler = logging.FileHandler(str(console))
    device_handler = ConnixFileHandler(str(console), "w+")
    logging.getLogger().addHandler(root_handler)
    r1.log.addHandler(device_handler)
    try:
        logging.getLogger("capture-test").warning("from the root side")
        r1.execute("show version")
    finally:
        logging.getLogger().removeHandler(root_handler)
        r1.log.removeHandler(device_handler)
        root_handler.close()
        device_handler.close()
    text = console.read_text()
    assert "stale" not in text and "from the root side" in text and "Configuration register" in text


def test_the_connection_log_and_the_connix_handler_keep_a_stray_byte_escaped(tmp_path):
    # A lone surrogate is what a connection that decodes with surrogateescape gives for a byte that is not UTF-8.
    # (A device of its own: its log has no handler that other tests left on it.)
    recording = Recording(str(tmp_path / "recording.yaml"))
    r1 = Device("stray-" + tmp_path.name, connections={"cli": {"class": "mock", "recording": recording}})
    r1.connect(log_stdout=False, logfile=str(tmp_path / "connection.txt"))
    handler = ConnixFileHandler(str(tmp_path / "console.txt"), "w+")
    r1.log.addHandler(handler)
    try:
        r1.log.info("caf\udce9")
    finally:
        r1.log.removeHandler(handler)
        handler.close()
        r1.disconnect()
    for name in ("connection.txt", "console.txt"):
        assert any(line.endswith("caf\\udce9") for line in (tmp_path / name).read_text(encoding="utf-8").splitlines())


# Connects the number of devices given in its argument, each logging to standard output and to a connection log
# (its file closed until its next line, as learn leaves it), then prints, to standard error, the page faults of a
# process it forks and that ends at once.
FORK_AMONG_DEVICES = """
import logging, os, sys
from connix.mock import Recording
from kavex.topology.device import Device

recording = Recording("recording.yaml")
for i in range(int(sys.argv[1])):
    device = Device("D%d" % i, connections={"cli": {"class": "mock", "recording": recording}})
    device.connect(logfile="connection%d.txt" % i)
    for handler in device.log.handlers:
        if isinstance(handler, logging.FileHandler):
            handler.close()
pid = os.fork()
if pid == 0:
    os._exit(0)
print(os.wait4(pid, 0)[2].ru_minflt, file=sys.stderr)
"""


def test_a_process_forked_among_connected_devices_writes_into_none_of_their_log_handlers(tmp_path):
    def faults(devices):
        done = subprocess.run([sys.executable, "-c", FORK_AMONG_DEVICES, str(devices)], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
        return int(done.stderr.split()[-1])

    # Every handler written into at the fork cost about a page fault for two to three devices.
    assert faults(1000) - faults(100) < 90


# A thread holds the lock of a device's connection log as the process forks; the child then logs to the device,
# and prints the last line of its connection log (a child stuck on the lock ends by SIGALRM in 20 s).
FORK_WHILE_A_THREAD_LOGS = """
import os, signal, sys, threading
from connix.mock import Recording
from kavex.topology.device import Device

device = Device("D", connections={"cli": {"class": "mock", "recording": Recording("recording.yaml")}})
device.connect(log_stdout=False, logfile="connection.txt")
handler, = device.log.handlers
held, release = threading.Event(), threading.Event()


def hold():
    with handler.lock:
        held.set()
        release.wait()


thread = threading.Thread(target=hold)
thread.start()
held.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    device.log.info("from the child")
    handler.flush()
    print(open("connection.txt").read().splitlines()[-1])
    os._exit(0)
release.set()
thread.join()
os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_a_device_logs_in_a_process_forked_while_another_thread_held_its_log_handler(tmp_path):
    done = subprocess.run([sys.executable, "-c", FORK_WHILE_A_THREAD_LOGS], cwd=tmp_path, capture_output=True,
                          text=True)
    assert done.returncode == 0 and done.stdout == "from the child\n", done.stderr


@pytest.mark.parametrize("loader", [Recording.load, Chassis.load])
@pytest.mark.parametrize("content, place", [
    ("hostname: caf\u00e9\n".encode("latin-1"), "byte 0xe9 at line 1, column 14"),
    ("hostname: R1\n".encode("utf-16"), "byte 0xff at line 1, column 1"),
    # The column counts characters: the two before the byte take two bytes each.
    ("# R1\nhostname: R1 \u00e9t\u00e9 ".encode("utf-8") + b"\xe9\n", "byte 0xe9 at line 2, column 18"),
])
def test_a_recording_that_is_not_utf8_raises_recording_error_naming_the_file_and_place(tmp_path, loader, content,
                                                                                       place):
    path = tmp_path / "recording.yaml"
    path.write_bytes(content)
    with pytest.raises(RecordingError) as raised:
        loader(str(path))
    assert str(raised.value) == "recording file '%s': not UTF-8 text: %s" % (path, place)
    assert raised.value.path == str(path) and raised.value.__cause__ is None and raised.value.__suppress_context__


def test_device_parse_runs_the_parser_the_library_finds(testbed, monkeypatch):
    import sys
    import types

    class ShowVersion:
        def __init__(self, device, context="cli"):
            self.device, self.context = device, context

        def parse(self, **kwargs):
            output = self.device.execute("show version")
            return {"context": self.context, "first": output.splitlines()[0], "kwargs": kwargs}

    utils = types.ModuleType("quarl.libs.parser.utils")
    utils.get_parser = lambda command, device: (ShowVersion, {"vrf": "default"})
    monkeypatch.setitem(sys.modules, "quarl.libs.parser.utils", utils)
    r2 = testbed.devices["R2"]
    r2.connect(log_stdout=False)
    parsed = r2.parse("show version")
    assert parsed == {"context": "cli", "first": "Norvane Dravo Operating System (DR-OS) Software",
                      "kwargs": {"vrf": "default"}}


def test_end_to_end_in_a_fresh_interpreter(example_testbed):
    import subprocess
    import sys

    script = (
        "from quarl.conf import Quarl\n"
        "from connix.core.errors import ConnectionError\n"
        "tb = Quarl.init(%r)\n"
        "for name in ('R1', 'R2'):\n"
        "    tb.devices[name].connect(log_stdout=False)\n"
        "    print(tb.devices[name].execute('show version').splitlines()[0])\n"
        "try:\n"
        "    tb.devices['R3'].connect(log_stdout=False)\n"
        "except ConnectionError as error:\n"
        "    print('R3 failed:', error)\n" % example_testbed)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [
        "Lumo Software, LX9000 Software (LX9000-UNIVERSALK9-M), Version 17.6.3, RELEASE SOFTWARE (fc2)",
        "Norvane Dravo Operating System (DR-OS) Software",
        "R3 failed: failed to connect to R3 via 'cli': Connection refused by 192.0.2.13 port 22"]

"""The show-output cache: refresh, sharing by device name, connection aliases."""
import pytest

from quarl.carver import _carver, core
from quarl.carver._carver import CmdCache, showCmdCache


class Holder:
    """The fields of a check or table object that a refresh reads and writes."""

    def __init__(self, device, alias=None, refresh_init=False, os="lumo"):
        self._device = device
        self._device_os = os
        self._device_conn_alias = alias
        self._refresh_cache_init = refresh_init
        self._refresh_cache = True


def test_refresh_runs_the_resolved_command_and_stores_its_output(fake_device):
    _carver.extend(show_cmds={"lumo": {"intf": "show interfaces {name=Loopback0}"}})
    device = fake_device(answers={"show interfaces Loopback0": "out-A", "show interfaces Gi1": "out-B"})
    holder = Holder(device)
    assert showCmdCache.refresh_cache(holder, "intf") is None
    assert device.ran == ["show interfaces Loopback0"]
    assert core.text_to_parse["R1"] == CmdCache.cache["R1"] == "out-A"
    assert holder._refresh_cache is False

    # a later command on the same device replaces the entry, for every instance of the class
    CmdCache().refresh_cache(holder, ("intf", ["Gi1"], {}))
    assert showCmdCache.cache == {"R1": "out-B"}


def test_devices_with_one_name_share_an_entry(fake_device):
    first, second = fake_device(answers={"x": "one"}), fake_device(answers={"x": "two"})
    showCmdCache.refresh_cache(Holder(first), "x")
    showCmdCache.refresh_cache(Holder(second), "x")
    assert showCmdCache.cache == {"R1": "two"}


def test_alias_runs_the_command_on_that_connection(fake_device):
    class Conn:
        def __init__(self):
            self.ran = []

        def execute(self, command):
            self.ran.append(command)
            return "via alias"

    device = fake_device()
    device.mgmt = type("Ns", (), {})()
    device.mgmt.cli = Conn()
    showCmdCache.refresh_cache(Holder(device, alias="mgmt.cli"), "show clock")
    assert device.mgmt.cli.ran == ["show clock"]
    assert device.ran == []
    assert showCmdCache.cache["R1"] == "via alias"


@pytest.mark.parametrize("alias, answers, error", [
    ("nope", {"show x": "x"}, AttributeError),
    (None, {}, KeyError),
])
def test_failures_store_nothing(fake_device, alias, answers, error):
    core.text_to_parse["R1"] = "before"
    holder = Holder(fake_device(answers=answers), alias=alias)
    with pytest.raises(error):
        showCmdCache.refresh_cache(holder, "show x")
    assert core.text_to_parse == {"R1": "before"}
    assert showCmdCache.cache == {}
    assert holder._refresh_cache is True


def test_unregistered_tuple_command_fails_in_the_engine(fake_device):
    with pytest.raises(KeyError, match="not registered"):
        showCmdCache.refresh_cache(Holder(fake_device()), ("nope", [], {}))


def test_device_answering_none_stores_none():
    holder = Holder(_carver.Device("device_name"))
    showCmdCache.refresh_cache(holder, "show x")
    assert showCmdCache.cache == {"device_name": None}


def test_alias_whose_connections_empty_the_lists_holding_its_names(run_emptying):
    # A connection's own attribute lookup may empty, through gc.get_referrers, the lists holding the name it
    # is given: the alias is still followed to its end, and the process lives on.
    done = run_emptying("""
from quarl.carver._carver import showCmdCache


class Node:
    name = "R1"

    def __init__(self, path=""):
        self.path = path

    def __getattr__(self, name):
        empty_lists_holding(name)
        return Node(self.path + "/" + name)

    def execute(self, command):
        return self.path + ": " + command


class Holder:
    _device, _device_os, _device_conn_alias = Node(), "lumo", "mgmt.console.vty"
    _refresh_cache_init, _refresh_cache = False, True


showCmdCache.refresh_cache(Holder(), "show clock")
print(showCmdCache.cache)
""")
    assert (done.returncode, done.stdout) == (0, "{'R1': '/mgmt/console/vty: show clock'}\n"), done.stderr[-2000:]

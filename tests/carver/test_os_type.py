"""get_os_type and the minimal Device."""
import pytest

from quarl.carver import _carver
from quarl.carver._carver import Device, get_os_type


class Bridge:
    """Stands in for the framework's Tcl bridge."""

    def __init__(self, answer="LUMO"):
        self.answer = answer
        self.commands = []

    def eval(self, command):
        self.commands.append(command)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def bridge(monkeypatch):
    fake = Bridge()
    monkeypatch.setattr(_carver, "tcl", fake, raising=False)
    return fake


class Conn:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Dev:
    """A device with a connected test that takes an alias and records it."""

    def __init__(self, connected=True, **attrs):
        self.connected = connected
        self.asked = []
        self.__dict__.update(attrs)

    def is_connected(self, alias=None):
        self.asked.append(alias)
        return self.connected


@pytest.mark.parametrize("device, expected", [
    (Dev(os="LUMO"), "LUMO"),                                  # own os, unchanged
    (Dev(connected=False, os="lumo"), "unknown"),              # not connected
    (Dev(), "unknown"),                                        # neither os nor handle
    (Dev(connected=[], os="x"), "unknown"),                    # a false answer of any kind
], ids=["os", "not-connected", "nothing", "false-answer"])
def test_os_of_a_device(bridge, device, expected):
    assert get_os_type(device) == expected
    assert device.asked == [None]
    assert bridge.commands == []


def test_tcl_answer_is_lower_cased(bridge):
    device = Dev(handle="h1")
    assert get_os_type(device) == "lumo"
    assert bridge.commands == ["h1 get_os_type"]


def test_alias_names_the_connection_path_for_the_handle(bridge):
    device = Dev(cli=Conn(inner=Conn(handle="h2")), handle="ignored")
    assert get_os_type(device, "cli.inner") == "lumo"
    assert bridge.commands == ["h2 get_os_type"]
    assert device.asked == ["cli.inner"]


def test_missing_alias_attribute_fails_before_the_connected_test():
    device = Dev(os="lumo")
    with pytest.raises(AttributeError):
        get_os_type(device, "nope")
    assert device.asked == []


@pytest.mark.parametrize("failure", ["no-bridge", "eval", "lower"])
def test_tcl_query_failures_become_a_general_error(monkeypatch, bridge, failure):
    if failure == "no-bridge":
        monkeypatch.delattr(_carver, "tcl")
    elif failure == "eval":
        bridge.answer = RuntimeError("tcl error")
    else:
        bridge.answer = 42
    device = Dev(handle="h1")
    with pytest.raises(Exception) as info:
        get_os_type(device)
    assert type(info.value) is Exception
    assert str(info.value) == "'%s' doesn't have 'os'" % device
    assert info.value.__context__ is not None


class PlainFlag:
    """A device whose is_connected is a plain value."""

    def __init__(self, flag, **attrs):
        self.is_connected = flag
        self.__dict__.update(attrs)


class NoAliasParameter:
    os = "dravo"
    name = "R2"

    def is_connected(self):
        return False  # never called with alias: the fallback takes the method itself as true


@pytest.mark.parametrize("device, expected, name", [
    (PlainFlag(True, hostname="R9", os="lumo"), "lumo", "R9"),
    (PlainFlag(True, name="R1", hostname="other"), "unknown", "R1"),
    (PlainFlag(False, hostname="R9", os="lumo"), "unknown", "R9"),
    (NoAliasParameter(), "dravo", "R2"),
])
def test_fallback_on_a_type_error(device, expected, name):
    assert get_os_type(device) == expected
    assert device.name == name


def test_fallback_uses_the_tcl_query_too(bridge):
    device = PlainFlag(1, name="R1", handle="h7")
    assert get_os_type(device) == "lumo"
    assert bridge.commands == ["h7 get_os_type"]


@pytest.mark.parametrize("device, error", [
    (PlainFlag(True), AttributeError),      # neither name nor hostname
    (Conn(os="lumo"), AttributeError),      # no is_connected: not a type error, no fallback
])
def test_errors_that_reach_the_caller(device, error):
    with pytest.raises(error):
        get_os_type(device)


def test_unreadable_os_counts_as_absent():
    class Odd(Dev):
        @property
        def os(self):
            raise RuntimeError("broken")

    assert get_os_type(Odd()) == "unknown"


def test_minimal_device():
    device = Device("R1", 1, 2, extra=3)
    assert device.name == "R1"
    assert not hasattr(device, "os")
    assert device.is_connected("any") is True
    assert device.is_connected(alias=None, other=1) is True
    assert device.execute("show version", timeout=3) is None
    with pytest.raises(TypeError):
        Device()
    with pytest.raises(TypeError):
        device.is_connected()
    assert get_os_type(device, None) == "unknown"

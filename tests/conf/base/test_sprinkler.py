"""Interface names, IP-to-MAC conversion and the IPv4/IPv6 network and address generators."""

import inspect
import ipaddress
import logging
import pickle
import types

import netaddr
import pytest

from quarl.conf.base import sprinkler
from quarl.conf.base.sprinkler import InterfaceName, Ip, IpUtils, Ipv6


class Device:
    """The two members the name generator uses: `interfaces` (read per candidate) and `name`."""

    def __init__(self, *taken, name="my_device"):
        self.name = name
        self._interfaces = dict.fromkeys(taken)
        self.reads = 0

    @property
    def interfaces(self):
        self.reads += 1
        return self._interfaces


def networks(generator):
    """Every network the generator still has, as text."""
    found = []
    while True:
        try:
            generator.next_network()
        except StopIteration:
            return found
        found.append(str(generator.network))


# ---- InterfaceName -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "member, stem, taken, expected",
    [
        ("loopback", "loopback", (), "loopback0"),
        ("vlan", "vlan", (), "vlan0"),
        ("port_channel", "port-channel", (), "port-channel0"),
        ("loopback", "loopback", ("loopback0", "loopback1"), "loopback2"),
        # The stem is used exactly as given: no change of case.
        ("loopback", "Loopback", ("loopback0",), "Loopback0"),
        ("loopback", "loopback", ("Loopback0",), "loopback0"),
        # The default of port_channel offers 4096; that of vlan stops at 4094.
        ("port_channel", "port-channel", [f"port-channel{i}" for i in range(4096)], "port-channel4096"),
    ],
)
def test_first_free_name(member, stem, taken, expected):
    assert getattr(InterfaceName, member)(Device(*taken), stem) == expected


def test_caller_order_decides_and_nothing_is_reserved():
    device = Device("loopback5")
    assert InterfaceName.loopback(device, "loopback", iterable=[5, 3]) == "loopback3"
    assert InterfaceName.loopback(device, "loopback") == InterfaceName.loopback(device, "loopback") == "loopback0"
    # Elements are used through their text form, whatever they are.
    assert InterfaceName.vlan(Device("vlan0"), "vlan", ["0", "x"]) == "vlanx"


def test_interfaces_read_once_per_candidate_and_scan_stops_at_first_free():
    device = Device("loopback0", "loopback1")
    taken_after = []

    def numbers():
        for n in range(10):
            taken_after.append(n)
            yield n

    assert InterfaceName.loopback(device, "loopback", numbers()) == "loopback2"
    assert device.reads == 3 and taken_after == [0, 1, 2]


def test_no_free_name():
    device = Device(*(f"vlan{i}" for i in range(4095)))
    with pytest.raises(ValueError) as info:
        InterfaceName.vlan(device, "vlan")
    assert str(info.value) == "No name available for vlan on my_device"
    assert device.reads == 4095  # vlan4095 is never tried

    empty = Device()
    with pytest.raises(ValueError, match="^No name available for loopback on my_device$"):
        InterfaceName.loopback(empty, "loopback", [])
    assert empty.reads == 0


@pytest.mark.parametrize(
    "device, iterable, error",
    [
        (Device(), 5, TypeError),  # not iterable: refused before the device is touched
        (types.SimpleNamespace(name="d"), [1], AttributeError),  # no interfaces
        (types.SimpleNamespace(interfaces={"lo1": 1}), [1], AttributeError),  # no name, only needed for the message
    ],
)
def test_bad_arguments(device, iterable, error):
    with pytest.raises(error):
        InterfaceName.loopback(device, "lo", iterable)
    if isinstance(device, Device):
        assert device.reads == 0


def test_members_go_through_the_subclass_generate():
    calls = []

    class Names(InterfaceName):
        @classmethod
        def _generate(cls, device, name, iterable):
            calls.append((cls, device, name, iterable))
            return "picked"

    device = Device()
    assert Names.vlan(device, "vlan") == "picked"
    assert calls == [(Names, device, "vlan", range(0, 4095))]


def test_interface_name_signatures_and_shared_defaults():
    for member, end in [("loopback", 1024), ("vlan", 4095), ("port_channel", 4097)]:
        signature = inspect.signature(getattr(InterfaceName, member))
        assert list(signature.parameters) == ["device", "name", "iterable"]
        default = signature.parameters["iterable"].default
        assert default == range(0, end)
        assert inspect.signature(getattr(InterfaceName, member)).parameters["iterable"].default is default
    assert list(inspect.signature(InterfaceName._generate).parameters) == ["device", "name", "iterable"]
    with pytest.raises(TypeError):
        InterfaceName.loopback(Device())


# ---- IpUtils.ip_to_mac ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "host_addr, mac",
    [
        ("224.234.23.45", "0100.5e6a.172d"),
        ("10.234.23.45", "0000.0aea.172d"),
        ("239.255.255.250", "0100.5e7f.fffa"),
        ("224.128.0.1", "0100.5e00.0001"),  # the top group bits are lost: same MAC as 224.0.0.1
        ("224.0.0.1", "0100.5e00.0001"),
        ("255.255.255.255", "0000.ffff.ffff"),
        (int(ipaddress.ip_address("192.168.1.1")), "0000.c0a8.0101"),
        (2**32, "0000.0100.0000"),  # an IPv6 address by the unicast rule
        (ipaddress.ip_address("10.0.0.1").packed, "0000.0a00.0001"),
        (ipaddress.IPv4Address("10.0.0.1"), "0000.0a00.0001"),
        ("ff02::1:ff00:1", "3333.ff00.0001"),
        ("ff02::1", "3333.0000.0001"),
        ("fe80::211:22ff:fe33:4455", "1122.ff33.4455"),  # no universal/local flip, byte 13 dropped
        ("2001:db8::1", "0000.0000.0001"),
        ("::ffff:10.234.23.45", "00ff.ffea.172d"),
        ("0.0.0.0", "0000.0000.0000"),
    ],
)
def test_ip_to_mac(host_addr, mac):
    value = IpUtils.ip_to_mac(host_addr)
    assert isinstance(value, netaddr.EUI) and value.version == 48
    assert value.dialect is sprinkler.mac_dotted_hex4 and issubclass(value.dialect, netaddr.mac_eui48)
    assert str(value) == mac
    assert value == netaddr.EUI(mac)
    restored = pickle.loads(pickle.dumps(value))  # the dialect pickles by reference
    assert restored.dialect is value.dialect and str(restored) == mac
    assert IpUtils().ip_to_mac(host_addr=host_addr) == value


@pytest.mark.parametrize("host_addr", ["10.0.0.1/24", "10.0.0.256", "nonsense", -1, 2**128])
def test_ip_to_mac_refuses_what_ip_address_refuses(host_addr):
    with pytest.raises(ValueError):
        IpUtils.ip_to_mac(host_addr)


def test_ip_utils_constructor_hands_arguments_on():
    IpUtils()
    with pytest.raises(TypeError):
        IpUtils(1)
    with pytest.raises(TypeError):
        IpUtils.ip_to_mac()

    class Base:
        def __init__(self, a, b=None):
            self.got = (a, b)

    class Mixed(IpUtils, Base):
        pass

    assert Mixed(1, b=2).got == (1, 2)
    assert list(inspect.signature(IpUtils.ip_to_mac).parameters) == ["host_addr"]


# ---- Ip ---------------------------------------------------------------------------------------------------


def test_ip_defaults_hosts_and_reset():
    ip = Ip()
    assert (ip._root_network, ip._root_mask) == ("1.1.1.0", "24")
    assert ip.network == ipaddress.ip_network("1.1.1.0/24")
    assert [ip.next_ip() for _ in range(3)] == [ipaddress.IPv4Interface(f"1.1.1.{i}/24") for i in (1, 2, 3)]
    assert ip.next_network() is None
    assert ip.network == ipaddress.ip_network("1.1.2.0/24")
    first = ip.next_ip()
    assert type(first) is ipaddress.IPv4Interface and str(first) == "1.1.2.1/24"
    ip.reset()
    assert str(ip.network) == "1.1.1.0/24" and str(ip.next_ip()) == "1.1.1.1/24"


@pytest.mark.parametrize(
    "cls, network, mask, count, head, last",
    [
        (Ip, "1.1.1.0", "24", 253, ["1.1.2.0/24", "1.1.3.0/24"], "1.1.254.0/24"),
        (Ip, "10.1.250.0", 24, 4, ["10.1.251.0/24"], "10.1.254.0/24"),
        (Ip, "10.0.0.0", 8, 244, ["11.0.0.0/8"], "254.0.0.0/8"),
        (Ip, "172.16.0.0", 16, 238, ["172.17.0.0/16"], "172.254.0.0/16"),
        (Ip, "10.1.0.0", 20, 15, ["10.1.16.0/20", "10.1.32.0/20"], "10.1.240.0/20"),
        (Ip, "192.168.0.0", 18, 3, ["192.168.64.0/18", "192.168.128.0/18"], "192.168.192.0/18"),
        (Ip, "10.1.0.0", 23, 127, ["10.1.2.0/23"], "10.1.254.0/23"),
        (Ip, "10.1.1.0", 30, 63, ["10.1.1.4/30"], "10.1.1.252/30"),
        (Ip, "10.1.1.0", 31, 127, ["10.1.1.2/31"], "10.1.1.254/31"),
        (Ip, "10.1.1.0", 25, 1, ["10.1.1.128/25"], "10.1.1.128/25"),
        (Ip, "128.0.0.0", 1, 0, [], None),
        (Ip, "0.0.0.0", 0, 0, [], None),  # the whole address space: nothing follows it
        (Ip, "0.0.0.0", 2, 3, ["64.0.0.0/2"], "192.0.0.0/2"),
        (Ip, "10.1.1.128", 25, 0, [], None),
        (Ip, "10.1.1.252", 30, 0, [], None),
        (Ip, "10.1.254.0", 24, 0, [], None),
        # The mask in dotted form is the same root.
        (Ip, "10.1.250.0", "255.255.255.0", 4, ["10.1.251.0/24"], "10.1.254.0/24"),
        (Ipv6, "2001:db8::", 48, 65534, ["2001:db8:1::/48", "2001:db8:2::/48"], "2001:db8:fffe::/48"),
        (Ipv6, "2001:db8::", 56, 255, ["2001:db8:0:100::/56", "2001:db8:0:200::/56"], "2001:db8:0:ff00::/56"),
        (Ipv6, "2001:db8::", 49, 1, ["2001:db8:0:8000::/49"], "2001:db8:0:8000::/49"),
        (Ipv6, "2001:db8::", 120, 255, ["2001:db8::100/120"], "2001:db8::ff00/120"),
        (Ipv6, "2001:db8::", 127, 32767, ["2001:db8::2/127", "2001:db8::4/127"], "2001:db8::fffe/127"),
        (Ipv6, "2001:db8:0:fff0::", 64, 14, ["2001:db8:0:fff1::/64"], "2001:db8:0:fffe::/64"),
        (Ipv6, "2001:db8:0:fffe::", 64, 0, [], None),
        (Ipv6, "2001:db8:0:8000::", 49, 0, [], None),
        (Ipv6, "::", 0, 0, [], None),
    ],
)
def test_network_sequence(cls, network, mask, count, head, last):
    generator = cls(network, mask)
    found = networks(generator)
    assert len(found) == count and found[: len(head)] == head
    if found:
        assert found[-1] == last and str(generator.network) == last  # the end leaves network on the last one
        assert len(set(found)) == count
    else:
        assert generator.network == ipaddress.ip_network(f"{network}/{mask}")


def test_ip_end_of_sequence_and_reset():
    ip = Ip("10.1.1.0", 30)
    networks(ip)
    hosts = ip.hosts
    with pytest.raises(StopIteration):
        ip.next_network()
    assert str(ip.network) == "10.1.1.252/30" and ip.hosts is hosts
    assert str(ip.next_ip()) == "10.1.1.253/30"  # still draws from the last network
    ip.reset()
    ip.next_network()
    assert str(ip.network) == "10.1.1.4/30"


def test_ip_hosts_exhaust_without_moving_the_network():
    ip = Ip("10.1.1.0", 30)
    assert [str(ip.next_ip()) for _ in range(2)] == ["10.1.1.1/30", "10.1.1.2/30"]
    with pytest.raises(StopIteration):
        ip.next_ip()
    assert str(ip.network) == "10.1.1.0/30"
    ip.next_network()
    assert str(ip.next_ip()) == "10.1.1.5/30"


@pytest.mark.parametrize(
    "cls, root, message",
    [
        (Ip, ("10.1.1.1", 32), "Subnet mask cannot be /32 for network"),
        (Ipv6, ("2001:db8::", 128), "Subnet mask cannot be /128 for ipv6 network"),
    ],
)
def test_full_length_prefix_refused_at_first_step(cls, root, message):
    generator = cls(*root)  # construction succeeds
    with pytest.raises(ValueError) as info:
        generator.next_network()
    assert str(info.value) == message
    with pytest.raises(StopIteration):
        generator.next_network()
    single = "/".join(map(str, root))
    assert str(generator.network) == single
    # The one address of the network is its host.
    assert str(generator.next_ip()) == single
    generator.reset()
    with pytest.raises(ValueError, match=message):
        generator.next_network()


@pytest.mark.parametrize("network, mask", [("1.1.1.1", 24), ("1.1.1.0", 33), ("nonsense", 24), ("1.1.1.0", "x")])
def test_ip_bad_root_fails_at_construction(network, mask):
    with pytest.raises(ValueError):
        Ip(network, mask)


def test_ip_reset_keeps_state_when_the_new_root_is_bad():
    ip = Ip()
    ip.next_network()
    ip._root_network = "1.1.1.1"
    with pytest.raises(ValueError):
        ip.reset()
    assert str(ip.network) == "1.1.2.0/24"
    ip._root_network, ip._root_mask = "10.0.0.0", 16
    ip.reset()
    ip.next_network()
    assert str(ip.network) == "10.1.0.0/16"


def test_ip_root_of_the_other_family():
    ip = Ip("1::", 64)
    with pytest.raises(ValueError, match="invalid literal for int"):
        ip.next_network()
    with pytest.raises(ValueError):
        ip.next_ip()


def test_sequence_is_lazy_and_independent_of_the_instance():
    ip = Ip()
    sequence = ip._networks(ipaddress.ip_network("10.1.250.0/24"))
    assert (sequence.__name__, sequence.__qualname__) == ("_networks", "Ip._networks")
    assert ip._generator.__qualname__ == "Ip._networks" and Ipv6()._generator.__qualname__ == "Ipv6._networks"
    # Nothing of it runs before the first value: not even the root's attributes are read.
    assert iter(Ip()._networks(object())) is not None
    assert [str(n) for n in sequence] == ["10.1.251.0/24", "10.1.252.0/24", "10.1.253.0/24", "10.1.254.0/24"]
    other = Ip()
    ip.next_network()
    ip.next_network()
    other.next_network()
    assert (str(ip.network), str(other.network)) == ("1.1.3.0/24", "1.1.2.0/24")
    ip.network = ipaddress.ip_network("9.9.9.0/24")  # does not move the sequence
    ip.next_network()
    assert str(ip.network) == "1.1.4.0/24"


# ---- Ipv6 -------------------------------------------------------------------------------------------------


def test_ipv6_defaults_hosts_and_reset():
    v6 = Ipv6()
    assert str(v6.network) == "1::/64"
    assert [str(v6.next_ip()) for _ in range(3)] == ["1::1/64", "1::2/64", "1::3/64"]
    v6.next_network()
    assert str(v6.network) == "1:0:0:1::/64"
    first = v6.next_ip()
    assert type(first) is ipaddress.IPv6Interface and str(first) == "1:0:0:1::1/64"

    v6 = Ipv6("2001:db00::", "64")
    v6.next_network()
    assert str(v6.next_ip()) == "2001:db00:0:1::1/64"
    v6.reset()
    assert str(v6.network) == "2001:db00::/64" and str(v6.next_ip()) == "2001:db00::1/64"
    assert str(Ipv6("2001:db00::", 64).network) == "2001:db00::/64"


def test_ipv6_default_sequence_to_its_end_and_reset():
    v6 = Ipv6()
    found = networks(v6)
    assert len(found) == 65534 and found[0] == "1:0:0:1::/64" and found[-1] == "1:0:0:fffe::/64"
    with pytest.raises(StopIteration):
        v6.next_network()
    v6.reset()
    v6.next_network()
    assert str(v6.network) == "1:0:0:1::/64"


@pytest.mark.parametrize("network, mask", [("1::1", 64), ("1::", 129), ("zz::", 64)])
def test_ipv6_bad_root_fails_at_construction(network, mask):
    with pytest.raises(ValueError):
        Ipv6(network, mask)


def test_ipv6_root_of_the_other_family():
    v6 = Ipv6("1.1.1.0", 24)
    with pytest.raises(ValueError, match=r"^Root network 1\.1\.1\.0/24 is not an IPv6 network$"):
        v6.next_network()
    with pytest.raises(StopIteration):
        v6.next_network()


@pytest.mark.parametrize(
    "function, hex1, hex2, expected",
    [
        ("add_hex", "ff", "1", "0x100"),
        ("add_hex", "0000", "0x0", "0x0"),
        ("add_hex", "FF", "0X1", "0x100"),
        ("add_hex", "0db8", "-0x1", "0xdb7"),
        ("diff_hex", "0x1", "0x2", "-0x1"),
        ("diff_hex", "0xffff", "0xff00", "0xff"),
    ],
)
def test_hex_arithmetic(function, hex1, hex2, expected):
    assert getattr(Ipv6, function)(hex1, hex2) == expected


@pytest.mark.parametrize("hex1, error", [("xyz", ValueError), (None, TypeError), (12, TypeError)])
def test_hex_arithmetic_errors(hex1, error):
    with pytest.raises(error):
        Ipv6.add_hex(hex1, "1")


def test_hex_functions_are_plain_functions_of_the_class():
    assert list(inspect.signature(Ipv6.add_hex).parameters) == ["hex1", "hex2"]
    with pytest.raises(TypeError):
        Ipv6().add_hex("1", "2")
    with pytest.raises(TypeError):
        Ipv6.diff_hex("1")


def test_steps_go_through_ipv6_add_hex_looked_up_at_each_step(monkeypatch):
    calls = []
    original = Ipv6.add_hex

    def spy(hex1, hex2):
        calls.append((hex1, hex2))
        return original(hex1, hex2)

    v6 = Ipv6("2001:db8::", 56)
    v6.next_network()  # before the patch: the sequence looks the function up at every step
    monkeypatch.setattr(Ipv6, "add_hex", spy)
    v6.next_network()
    v6.next_network()
    assert calls == [("100", "0xff"), ("0x1ff", "0x1"), ("200", "0xff"), ("0x2ff", "0x1")]
    assert str(v6.network) == "2001:db8:0:300::/56"

    # A subclass's own add_hex is not what the sequence uses.
    class Mine(Ipv6):
        @staticmethod
        def add_hex(hex1, hex2):
            raise AssertionError("not used")

    calls.clear()
    mine = Mine()
    mine.next_network()
    assert calls == [("0000", "0x1")] and str(mine.network) == "1:0:0:1::/64"


def test_ending_request_runs_the_remaining_passes(monkeypatch):
    calls = []
    original = Ipv6.add_hex
    monkeypatch.setattr(Ipv6, "add_hex", lambda a, b: calls.append(a) or original(a, b))
    v6 = Ipv6("2001:db8:0:fffe::", 64)
    with pytest.raises(StopIteration):
        v6.next_network()
    assert len(calls) == 0xFFFF and calls[:2] == ["fffe", "0xffff"]


# ---- the class shape the framework relies on ---------------------------------------------------------------


@pytest.mark.parametrize("cls, wrapped", [(Ip, ["reset", "next_network", "next_ip"]),
                                           (Ipv6, ["add_hex", "diff_hex", "reset", "next_network", "next_ip"])])
def test_members_wrapped_by_log_it(cls, wrapped, caplog):
    members = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
    assert members == ["__init__", "_networks"] + wrapped
    for name in wrapped:
        function = vars(cls)[name]
        assert isinstance(function, types.FunctionType) and function.__module__ == "quarl.conf.base.sprinkler"
        assert function.__qualname__ == f"{cls.__name__}.{name}"
        assert pickle.loads(pickle.dumps(getattr(cls, name))) is getattr(cls, name)
    assert not isinstance(vars(cls)["_networks"], types.FunctionType)
    assert list(inspect.signature(cls).parameters) == ["network", "mask"]
    caplog.set_level(logging.DEBUG, logger="quarl.conf.base.decorator")
    cls().next_ip()
    assert [r.getMessage() for r in caplog.records] == [f"calling {cls.__name__}.reset", f"calling {cls.__name__}.next_ip"]


def test_module_exports():
    assert sprinkler.__all__ == ("InterfaceName", "IpUtils", "Ip", "Ipv6")
    for cls in (InterfaceName, IpUtils, Ip, Ipv6):
        assert cls.__bases__ == (object,) and cls.__module__ == "quarl.conf.base.sprinkler"


# ---- end to end -----------------------------------------------------------------------------------------------


def test_addressing_a_new_loopback_on_a_testbed_device(testbed):
    """A test script picks a free loopback on R1, adds it, and addresses it and a link from the generators."""
    from kavex.topology.interface import Interface

    r1 = testbed.devices["R1"]
    name = InterfaceName.loopback(r1, "Loopback")  # Loopback0 is in the testbed file
    assert name == "Loopback1"
    r1.add_interface(Interface(name, "loopback"))
    assert InterfaceName.loopback(r1, "Loopback") == "Loopback2"

    v4, v6 = Ip("192.168.0.0", 30), Ipv6("2001:db8::", 64)
    v4.next_network()
    v6.next_network()
    plan = {side: (v4.next_ip(), v6.next_ip()) for side in ("R1", "R2")}
    assert {k: (str(a), str(b)) for k, (a, b) in plan.items()} == {
        "R1": ("192.168.0.5/30", "2001:db8:0:1::1/64"),
        "R2": ("192.168.0.6/30", "2001:db8:0:1::2/64"),
    }
    macs = {str(IpUtils.ip_to_mac(address.ip)) for pair in plan.values() for address in pair}
    assert macs == {"0000.c0a8.0005", "0000.c0a8.0006", "0000.0000.0001", "0000.0000.0002"}
    assert str(IpUtils.ip_to_mac("239.1.1.1")) == "0100.5e01.0101"


def test_sequence_refuses_to_be_reentered(monkeypatch):
    v6 = Ipv6()
    original = Ipv6.add_hex
    inner = []

    def reentering(hex1, hex2):
        with pytest.raises(ValueError, match="generator already executing"):
            next(v6._generator)
        inner.append(hex1)
        return original(hex1, hex2)

    monkeypatch.setattr(Ipv6, "add_hex", reentering)
    v6.next_network()
    assert inner == ["0000"] and str(v6.network) == "1:0:0:1::/64"

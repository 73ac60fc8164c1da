"""The network generators with generated roots: IPv4 networks step one octet exactly as far as it stays
below 255; IPv6 networks step one group, ascending, with the root's prefix; addresses stay in their
network."""
import ipaddress
import itertools
import math

from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.conf.base.sprinkler import Ip, Ipv6


def networks(generator, most):
    """Up to `most` networks after the root, as the generator steps to them."""
    found = []
    for _ in range(most):
        try:
            generator.next_network()
        except StopIteration:
            break
        found.append(generator.network)
    return found


def expected_ipv4(root):
    """The networks after an IPv4 root: the octet holding the end of the prefix (or the last whole one)
    steps by the size of a network in it, for as many passes as fit below 255, keeping those below 255."""
    prefix = root.prefixlen
    octets = list(root.network_address.packed)
    if prefix % 8:
        stepped, increment = prefix // 8, 2 ** (8 - prefix % 8)
    else:
        stepped, increment = prefix // 8 - 1, 1
    passes = math.ceil(255 / increment)
    found = []
    for k in range(1, passes + 1):
        value = octets[stepped] + k * increment
        if value < 255:
            address = bytes(octets[:stepped] + [value] + octets[stepped + 1:])
            found.append(ipaddress.IPv4Network((address, prefix)))
    return found


@settings(max_examples=200, deadline=None)
@given(st.integers(0, 2**32 - 1), st.integers(1, 31))
def test_ipv4_networks_step_one_octet_below_255(address, prefix):
    root = ipaddress.IPv4Network((address, prefix), strict=False)
    generator = Ip(str(root.network_address), prefix)
    found = networks(generator, 300)
    assert found == expected_ipv4(root)
    for network in found[:3]:
        generator.reset()
        while generator.network != network:
            generator.next_network()
        assert generator.next_ip() in network


@settings(max_examples=100, deadline=None)
@given(st.integers(0, 2**128 - 1), st.integers(1, 127))
def test_ipv6_networks_ascend_stepping_one_group(address, prefix):
    root = ipaddress.IPv6Network((address, prefix), strict=False)
    found = networks(Ipv6(str(root.network_address), prefix), 200)
    assert all(network.prefixlen == prefix for network in found)
    assert all(a.network_address < b.network_address for a, b in itertools.pairwise([root] + found))
    groups = [network.exploded.split("/")[0].split(":") for network in [root] + found]
    changed = {i for later in groups[1:] for i, (g, r) in enumerate(zip(later, groups[0])) if g != r}
    assert len(changed) <= 1
    assert all(int(later[i], 16) < 0xFFFF for later in groups[1:] for i in changed)

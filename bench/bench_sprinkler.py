"""Drawing IPv4 and IPv6 networks and host addresses: quarl's Ip and Ipv6 against the standard library's
ipaddress used directly (a subnets() iterator for networks; a hosts() iterator and the interface parsed
from "address/prefix" text for addresses) and against a plain-Python version of the same generator logic
(the same stepping on octet and hextet texts, values parsed back from text, the same log_it wrappers).

A network sequence of Ip covers at most 254 networks (one octet is stepped), one of Ipv6 at most 65534;
drawing more moves on to a fresh generator from the next root, as a test script would.  Each row draws
n values; times are per drawn value, and ratios are against quarl (higher: quarl is faster).

    python bench/bench_sprinkler.py
"""
import ipaddress
import itertools
import timeit
from ipaddress import IPv4Interface, IPv6Interface, ip_network

from quarl.conf.base.decorator import log_it
from quarl.conf.base.sprinkler import Ip, Ipv6

# ---- the baseline: the same logic in plain Python ----------------------------------------------------


class PlainGenerator:
    """What the two plain generators share; `interface` is the class of the values next_ip returns."""

    def __init__(self, network, mask):
        self._root_network = network
        self._root_mask = mask
        self.reset()

    @log_it
    def reset(self):
        self.network = ip_network("{n}/{m}".format(n=self._root_network, m=self._root_mask))
        self.hosts = self.network.hosts()
        self._generator = self._networks(self.network)

    @log_it
    def next_network(self):
        self.network = next(self._generator)
        self.hosts = self.network.hosts()

    @log_it
    def next_ip(self):
        ip = next(self.hosts)
        return self.interface("{ip}/{m}".format(ip=ip, m=self.network.prefixlen))


class PlainIp(PlainGenerator):
    interface = IPv4Interface

    def __init__(self, network="1.1.1.0", mask="24"):
        super().__init__(network, mask)

    def _networks(self, network):
        mask = network.netmask.compressed
        net_mask_octet = mask.split(".")
        net_ip_octet = network.network_address.compressed.split(".")
        count, cidr = 0, False
        for octet in net_mask_octet:
            if int(octet) < 255 and int(octet) != 0:
                diff = 256 - int(octet)
                cidr = True
                break
            count += 1
        if cidr:
            for _ in range(0, 255, diff):
                net_ip_octet[count] = int(net_ip_octet[count]) + diff
                if net_ip_octet[count] < 255:
                    network_ip = ".".join(str(o) for o in net_ip_octet)
                    yield ip_network("{n}/{m}".format(n=network_ip, m=network.prefixlen))
        else:
            count = 0
            for octet in net_mask_octet:
                if int(octet) == 0:
                    diff = 1
                    break
                count += 1
            if net_mask_octet[3] == "255":
                raise ValueError("Subnet mask cannot be /32 for network")
            for _ in range(0, 255, 1):
                net_ip_octet[count - 1] = int(net_ip_octet[count - 1]) + diff
                if net_ip_octet[count - 1] < 255:
                    network_ip = ".".join(str(o) for o in net_ip_octet)
                    yield ip_network("{n}/{m}".format(n=network_ip, m=network.prefixlen))


class PlainIpv6(PlainGenerator):
    interface = IPv6Interface

    def __init__(self, network="1::0", mask="64"):
        super().__init__(network, mask)

    def _networks(self, network):
        net_mask_octet = network.netmask.exploded.split(":")
        net_ip_octet = network.network_address.exploded.split(":")
        partial = False
        for count, octet in enumerate(net_mask_octet):
            a = int(octet, 16)
            if a < 0xFFFF and a != 0:
                diff = PlainIpv6.diff_hex(hex(0xFFFF), hex(a))
                subnet_corr = 1
                partial = True
                break
        if partial:
            for _ in range(0, 0xFFFF, int(diff, 16)):
                value = PlainIpv6.add_hex(net_ip_octet[count], diff)
                net_ip_octet[count] = PlainIpv6.add_hex(value, hex(subnet_corr))
                if int(net_ip_octet[count], 16) < 0xFFFF:
                    net_ip_octet[count] = net_ip_octet[count][2:]
                    yield ip_network("{n}/{m}".format(n=":".join(net_ip_octet), m=network.prefixlen))
        else:
            count = 0
            for octet in net_mask_octet:
                if int(octet, 16) == 0:
                    diff = 1
                    break
                count += 1
            if net_mask_octet[7] == "ffff":
                raise ValueError("Subnet mask cannot be /128 for ipv6 network")
            for _ in range(0, 0xFFFF, diff):
                net_ip_octet[count - 1] = PlainIpv6.add_hex(net_ip_octet[count - 1], hex(diff))
                if int(net_ip_octet[count - 1], 16) < 0xFFFF:
                    net_ip_octet[count - 1] = net_ip_octet[count - 1][2:]
                    yield ip_network("{n}/{m}".format(n=":".join(net_ip_octet), m=network.prefixlen))

    @log_it
    def add_hex(hex1, hex2):
        return hex(int(hex1, 16) + int(hex2, 16))

    @log_it
    def diff_hex(hex1, hex2):
        return hex(int(hex1, 16) - int(hex2, 16))


# ---- the workloads ------------------------------------------------------------------------------------

# Roots: IPv4 /24 roots 10.x.1.0 (253 networks each), IPv6 /64 roots 2001:db8:x:: (65534 networks each).
V4_ROOTS = [(f"10.{x}.1.0", 24) for x in range(256)] + [(f"11.{x}.1.0", 24) for x in range(256)]
V6_ROOTS = [(f"2001:db8:{x:x}::", 64) for x in range(16)]


def draw_networks(cls, roots, n):
    """n networks from generators of `cls`, moving to the next root when one is used up."""
    roots = iter(roots)
    generator = cls(*next(roots))
    drawn = []
    while len(drawn) < n:
        try:
            generator.next_network()
        except StopIteration:
            generator = cls(*next(roots))
            continue
        drawn.append(generator.network)
    return drawn


def draw_addresses(cls, root, n):
    generator = cls(*root)
    return [generator.next_ip() for _ in range(n)]


def subnets_direct(roots, n):
    """The same networks through ipaddress: the subnets after the root within its octet (IPv4) or
    group (IPv6), below the all-ones value the generators stop at."""
    drawn = []
    for network, mask in roots:
        root = ip_network(f"{network}/{mask}")
        width = 8 if root.version == 4 else 16
        parent = root.supernet(new_prefix=root.prefixlen - width)
        for subnet in parent.subnets(new_prefix=root.prefixlen):
            stepped = int(subnet.network_address) >> (subnet.max_prefixlen - subnet.prefixlen) & ((1 << width) - 1)
            if subnet <= root:
                continue
            if stepped == (1 << width) - 1:
                break
            drawn.append(subnet)
            if len(drawn) == n:
                return drawn
    return drawn


def hosts_direct(interface_cls, root, n):
    network = ip_network(f"{root[0]}/{root[1]}")
    hosts = network.hosts()
    return [interface_cls(f"{ip}/{network.prefixlen}") for ip in itertools.islice(hosts, n)]


def best(fn, repeat=5):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    cases = [
        ("IPv4 networks", lambda n: draw_networks(Ip, V4_ROOTS, n), lambda n: subnets_direct(V4_ROOTS, n),
         lambda n: draw_networks(PlainIp, V4_ROOTS, n)),
        ("IPv6 networks", lambda n: draw_networks(Ipv6, V6_ROOTS, n), lambda n: subnets_direct(V6_ROOTS, n),
         lambda n: draw_networks(PlainIpv6, V6_ROOTS, n)),
        ("IPv4 addresses", lambda n: draw_addresses(Ip, ("10.0.0.0", 8), n),
         lambda n: hosts_direct(IPv4Interface, ("10.0.0.0", 8), n),
         lambda n: draw_addresses(PlainIp, ("10.0.0.0", 8), n)),
        ("IPv6 addresses", lambda n: draw_addresses(Ipv6, ("2001:db8::", 64), n),
         lambda n: hosts_direct(IPv6Interface, ("2001:db8::", 64), n),
         lambda n: draw_addresses(PlainIpv6, ("2001:db8::", 64), n)),
    ]
    print(f"{'what':<15} {'n':>7} | {'quarl':>9} | {'ipaddress':>9} {'ratio':>6} | {'plain-Python':>12} {'ratio':>6}")
    for title, quarl, direct, plain in cases:
        for n in (1_000, 10_000, 100_000):
            assert quarl(n) == direct(n) == plain(n), title
            repeat = 5 if n < 100_000 else 3
            t_quarl, t_direct, t_plain = (best(lambda f=f: f(n), repeat) for f in (quarl, direct, plain))
            per = lambda t: f"{t / n * 1e6:>7.2f}us"  # noqa: E731
            print(f"{title:<15} {n:>7} | {per(t_quarl)} | {per(t_direct)} {t_direct / t_quarl:>5.1f}x |"
                  f" {per(t_plain):>12} {t_plain / t_quarl:>5.1f}x")


if __name__ == "__main__":
    main()

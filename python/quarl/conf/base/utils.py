"""Helpers of the configuration base classes (stand-in): the per-testbed address caches.

Configuration code records there the addresses it has handed out on a testbed, so that two features do
not pick the same one.
"""

__all__ = ("IPv4InterfaceCache", "IPv6InterfaceCache", "MACCache")


class IPv4InterfaceCache(set):
    """IPv4 interface addresses in use on one testbed."""


class IPv6InterfaceCache(set):
    """IPv6 interface addresses in use on one testbed."""


class MACCache(set):
    """MAC addresses in use on one testbed."""

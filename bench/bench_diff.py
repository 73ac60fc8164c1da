"""Structure diff of two nested dictionaries against deepdiff, dictdiffer and a plain-Python diff.

The structures look like learnt device state: devices holding interfaces, each interface a
dictionary of counters, settings and a list of addresses, about ten leaves per interface.  The
second structure is a copy with about 1% of the leaves changed, a few interfaces added and a few
removed.  Sizes: 10^3, 10^4 and 10^5 leaves.

Timed: quarl's Diff(...).findDiff(), and its text as well; deepdiff.DeepDiff; list(dictdiffer.diff)
and a plain-Python recursive diff that reports the same added, removed and changed leaves (sorted
keys, lists compared by position).  Prints milliseconds, the ratio of each to quarl's findDiff
(higher: quarl is faster) and how each grows from one size to the next (10x more leaves).

    python bench/bench_diff.py
"""
import copy
import random
import sys
import timeit

from quarl.utils.diff import Diff

try:
    from deepdiff import DeepDiff
except ImportError:  # the bench extra is not installed
    DeepDiff = None
try:
    import dictdiffer
except ImportError:
    dictdiffer = None


def make_pair(leaves, seed=1):
    rng = random.Random(seed)
    interfaces = max(1, leaves // 10)
    old = {}
    for i in range(interfaces):
        device = old.setdefault("R%d" % (i // 50), {})
        device["Ethernet%d/%d" % (i // 50, i % 50)] = {
            "counters": {"in_pkts": rng.randrange(10**6), "out_pkts": rng.randrange(10**6), "in_errors": 0,
                         "out_errors": 0},
            "mtu": 1500,
            "description": "link %d" % i,
            "enabled": True,
            "addresses": ["10.%d.%d.1/24" % (i // 256 % 256, i % 256), "fe80::%x/64" % i],
        }
    new = copy.deepcopy(old)
    paths = [(d, n) for d in new for n in new[d]]
    for device, name in rng.sample(paths, max(1, len(paths) // 10)):
        intf = new[device][name]
        rng.choice([lambda: intf["counters"].__setitem__("in_pkts", -1), lambda: intf.__setitem__("mtu", 9000),
                    lambda: intf["addresses"].__setitem__(1, "fe80::1/64")])()
    for device, name in rng.sample(paths, max(1, len(paths) // 100)):
        new[device].pop(name, None)
    for i in range(max(1, len(paths) // 100)):
        new["R0"]["Loopback%d" % i] = {"mtu": 1514, "enabled": True}
    return old, new


def plain_diff(old, new, path=()):
    """The baseline: added, removed and changed leaves of two nested dictionaries and lists."""
    out = []
    if isinstance(new, dict):
        new_keys, old_keys = set(new), set(old)
    else:
        new_keys, old_keys = set(range(len(new))), set(range(len(old)))
    for key in sorted(new_keys - old_keys, key=str):
        out.append(("+", path, key, new[key]))
    for key in sorted(old_keys - new_keys, key=str):
        out.append(("-", path, key, old[key]))
    for key in sorted(new_keys & old_keys, key=str):
        a, b = new[key], old[key]
        if (isinstance(a, dict) and isinstance(b, dict)) or (isinstance(a, list) and isinstance(b, list)):
            out.extend(plain_diff(b, a, path + (key,)))
        elif a != b:
            out.append(("~", path, key, b, a))
    return out


def quarl_find(old, new):
    d = Diff(old, new)
    d.findDiff()
    return d


def timed(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=3)) / number * 1e3


def main():
    sizes = [10**3, 10**4, 10**5]
    runs = [
        ("quarl Diff.findDiff", lambda o, n: quarl_find(o, n)),
        ("quarl findDiff + text", lambda o, n: str(quarl_find(o, n))),
        ("plain-Python recursive diff", plain_diff),
    ]
    if dictdiffer:
        runs.append(("dictdiffer.diff", lambda o, n: list(dictdiffer.diff(o, n))))
    if DeepDiff:
        runs.append(("deepdiff.DeepDiff", lambda o, n: DeepDiff(o, n)))

    print("Diff of two nested dictionaries (ms; ratio = this / quarl findDiff, higher is slower)")
    times = {}
    for size in sizes:
        old, new = make_pair(size)
        d = quarl_find(old, new)
        print("\n%d leaves: %d top-level items, %d lines of text" % (size, len(d.diffs), str(d).count("\n") + 1))
        number = max(1, 10**4 // size)
        base = None
        for label, fn in runs:
            ms = timed(lambda: fn(old, new), number if "deepdiff" not in label else 1)
            base = base or ms
            times[label, size] = ms
            print("  %-30s %10.2f ms   %7.2fx" % (label, ms, ms / base))

    print("\nGrowth (time at 10x the leaves / time before)")
    for label, _ in runs:
        steps = ["%5.1fx" % (times[label, b] / times[label, a]) for a, b in zip(sizes, sizes[1:])]
        print("  %-30s 10^3->10^4 %s   10^4->10^5 %s" % (label, steps[0], steps[1]))
    print("\nPython %s" % sys.version.split()[0])


if __name__ == "__main__":
    main()

"""Structure diff of two nested dictionaries against deepdiff, dictdiffer and a plain-Python diff.

The structures look like learnt device state: devices holding interfaces, each interface a
dictionary of counters, settings and a list of addresses, about ten leaves per interface.  The
second structure is a copy with about 1% of the leaves changed, a few interfaces added and a few
removed.  Sizes: 10^3, 10^4 and 10^5 leaves.

Timed: quarl's Diff(...).findDiff(), and its text as well; deepdiff.DeepDiff; list(dictdiffer.diff);
a plain-Python recursive diff that reports the same added, removed and changed leaves (sorted keys,
lists compared by position); and the baseline, a bare Python walk that visits every leaf as findDiff
does but only collects the paths of what changed (no sorting, no items).  Prints milliseconds (best
of interleaved rounds), the ratio of each to quarl's findDiff (higher: quarl is faster) and how each
grows from one size to the next (10x more leaves).  Then the text of one change nested 250 to 2,000
levels deep: the time and peak memory of printing it, and how they grow as the depth doubles.

    python bench/bench_diff.py
"""
import copy
import functools
import random
import sys
import tracemalloc

from quarl.utils.diff import Diff

from _timing import best_times, growth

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


# The baseline is written out for dictionaries and for lists alike: a shared helper called per leaf
# would slow it down.
def bare_walk(old, new, path=(), out=None):
    """The baseline: the paths of the added, removed and changed leaves, found by visiting every leaf."""
    out = [] if out is None else out
    for key, b in new.items():
        if key not in old:
            out.append(path + (key,))
            continue
        a = old[key]
        if type(a) is dict and type(b) is dict:
            bare_walk(a, b, path + (key,), out)
        elif type(a) is list and type(b) is list:
            bare_walk_list(a, b, path + (key,), out)
        elif a != b:
            out.append(path + (key,))
    for key in old:
        if key not in new:
            out.append(path + (key,))
    return out


def bare_walk_list(old, new, path, out):
    for i, b in enumerate(new):
        if i >= len(old):
            out.append(path + (i,))
            continue
        a = old[i]
        if type(a) is dict and type(b) is dict:
            bare_walk(a, b, path + (i,), out)
        elif type(a) is list and type(b) is list:
            bare_walk_list(a, b, path + (i,), out)
        elif a != b:
            out.append(path + (i,))
    for i in range(len(new), len(old)):
        out.append(path + (i,))


def quarl_find(old, new):
    d = Diff(old, new)
    d.findDiff()
    return d


def main():
    sizes = [10**3, 10**4, 10**5]
    runs = {
        "quarl Diff.findDiff": lambda o, n: quarl_find(o, n),
        "quarl findDiff + text": lambda o, n: str(quarl_find(o, n)),
        "bare walk (baseline)": bare_walk,
        "plain-Python recursive diff": plain_diff,
    }
    if dictdiffer:
        runs["dictdiffer.diff"] = lambda o, n: list(dictdiffer.diff(o, n))
    slow = {"deepdiff.DeepDiff": lambda o, n: DeepDiff(o, n)} if DeepDiff else {}

    print("Diff of two nested dictionaries (ms; ratio = this / quarl findDiff, higher is slower)")
    times = {}
    for size in sizes:
        old, new = make_pair(size)
        d = quarl_find(old, new)
        print("\n%d leaves: %d top-level items, %d lines of text" % (size, len(d.diffs), str(d).count("\n") + 1))
        number = max(1, 10**4 // size)
        best = best_times({label: (lambda fn=fn: fn(old, new)) for label, fn in runs.items()}, number=number,
                          rounds=9, budget=20)
        best.update(best_times({label: (lambda fn=fn: fn(old, new)) for label, fn in slow.items()}, rounds=3))
        base = best["quarl Diff.findDiff"]
        for label, seconds in best.items():
            times[label, size] = seconds
            print("  %-30s %10.2f ms   %7.2fx" % (label, seconds * 1e3, seconds / base))

    print("\nGrowth (time at 10x the leaves / time before)")
    for label in list(runs) + list(slow):
        steps = growth({size: times[label, size] for size in sizes}, sizes)
        print("  %-30s 10^3->10^4 %s   10^4->10^5 %s" % (label, steps[0], steps[1]))

    def ratios(label, over, form):
        return "   ".join("10^%d %s" % (len(str(size)) - 1, form % (times[label, size] / times[over, size]))
                           for size in sizes)

    print("\nfindDiff / bare walk:  " + ratios("quarl Diff.findDiff", "bare walk (baseline)", "%.2fx"))
    if slow:
        print("deepdiff / findDiff:   " + ratios("deepdiff.DeepDiff", "quarl Diff.findDiff", "%.0fx"))
    depth_growth()
    print("\nPython %s" % sys.version.split()[0])


def chain(depth, leaf):
    """Dictionaries nested `depth` deep, the innermost holding one leaf."""
    return functools.reduce(lambda inner, _: {"k": inner}, range(depth - 1), {"v": leaf})


def depth_growth():
    """The text of one changed leaf at growing depths: its text grows with the square of the depth (a path
    line per level, indented one blank deeper each), and so should the time and memory of printing it."""
    depths = [250, 500, 1000, 2000]
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10 * depths[-1])  # findDiff walks one level per nesting
    try:
        results = {depth: quarl_find(chain(depth, 1), chain(depth, 2)) for depth in depths}
    finally:
        sys.setrecursionlimit(limit)
    print("\nText of one change nested deep (str of the Diff; peak = memory allocated while printing)")
    times, peaks = {}, {}
    for depth in depths:
        d = results[depth]
        times[depth] = best_times({"str": lambda: str(d)}, rounds=5)["str"]
        tracemalloc.start()
        size = len(str(d))
        peaks[depth] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print("  depth %5d: %8.1f KB of text %9.2f ms   peak %8.1f KB (%.1fx the text)"
              % (depth, size / 1e3, times[depth] * 1e3, peaks[depth] / 1e3, peaks[depth] / size))
    print("  growth per doubling of the depth: time %s, peak %s"
          % (" ".join(growth(times, depths)), " ".join(growth(peaks, depths))))


if __name__ == "__main__":
    main()

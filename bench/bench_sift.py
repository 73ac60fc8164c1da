"""Dictionary queries: quarl.utils.Sift against jmespath, glom, dpath and plain Python loops.

The data is parsed-output shape: vrf -> <vrf> -> neighbor -> <address> -> {state, prefixes, uptime},
with 10^3, 10^4 and 10^5 leaves.  Three typical queries, each answered by every contender:
- key-value: the neighbors whose state is "idle"           (Sift.contains_key_value)
- values:    the state of every neighbor (a one-field projection; Sift.get_values)
- compare:   the neighbors with more than 1000 prefixes    (Sift.value_operator)
Sift answers from its flattened form, which Sift(d) builds; the other contenders read the dictionary as it
is.  So the table shows the query on a built Sift ("query") and Sift(d) plus the query ("Sift(d)+q"), the
second being what a user who starts from the dictionary pays.  Times are the best of interleaved rounds
(every contender once per round), with the garbage collector paused as timeit pauses it.
Ratios are Sift time / jmespath time: below 1 means Sift is faster.  The peers' columns are their time /
Sift(d)+q (above 1 means Sift is faster).  "growth" is how much Sift(d)+q grows for each tenfold step of the
data (10 means linear).  The memory table gives what Sift(d) keeps (and its peak while building), traced
by tracemalloc, beside the framework's ListDict(d) entry list and jmespath's peak during one search.
Run: python bench/bench_sift.py
"""
import gc
import sys
import time
import tracemalloc

import dpath
import jmespath
from glom import Iter, T, glom

from kavex.datastructures.listdict import ListDict
from quarl.utils import Sift


def make_data(leaves):
    neighbors = leaves // 3
    data = {"vrf": {}}
    for i in range(neighbors):
        vrf = data["vrf"].setdefault(f"vrf{i % 10}", {"neighbor": {}})
        vrf["neighbor"][f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"] = {
            "state": "idle" if i % 7 == 0 else "established",
            "prefixes": (i * 37) % 2000,
            "uptime": f"{i % 24:02d}:00:00",
        }
    return data


def neighbors(data):
    for vrf in data["vrf"].values():
        yield from vrf["neighbor"].values()


# Each query: (name, Sift query, peers as {name: callable(data) -> answer}).
JMES_IDLE = jmespath.compile("vrf.*.neighbor | [].*[] | [?state=='idle']")
JMES_STATES = jmespath.compile("vrf.*.neighbor | [].*[].state")
JMES_BUSY = jmespath.compile("vrf.*.neighbor | [].*[] | [?prefixes > `1000`]")


def glom_neighbors(select):
    return glom_spec(("neighbor", T.values(), Iter().filter(select).all()))


def glom_spec(per_vrf):
    return ("vrf", T.values(), Iter(per_vrf).flatten().all())


GLOM_IDLE = glom_neighbors(lambda n: n["state"] == "idle")
GLOM_STATES = glom_spec(("neighbor", T.values(), Iter("state").all()))
GLOM_BUSY = glom_neighbors(lambda n: n["prefixes"] > 1000)

QUERIES = [
    ("key-value", lambda s: s.contains_key_value("state", "idle"), {
        "jmespath": JMES_IDLE.search,
        "glom": lambda d: glom(d, GLOM_IDLE),
        "dpath": lambda d: dpath.search(d, "vrf/*/neighbor/*/state", afilter=lambda v: v == "idle"),
        "plain": lambda d: [n for n in neighbors(d) if n["state"] == "idle"],
    }),
    ("values", lambda s: s.get_values("state"), {
        "jmespath": JMES_STATES.search,
        "glom": lambda d: glom(d, GLOM_STATES),
        "dpath": lambda d: dpath.values(d, "vrf/*/neighbor/*/state"),
        "plain": lambda d: [n["state"] for n in neighbors(d)],
    }),
    ("compare", lambda s: s.value_operator("prefixes", ">", 1000), {
        "jmespath": JMES_BUSY.search,
        "glom": lambda d: glom(d, GLOM_BUSY),
        "dpath": lambda d: dpath.search(d, "vrf/*/neighbor/*/prefixes", afilter=lambda v: isinstance(v, int) and v > 1000),
        "plain": lambda d: [n for n in neighbors(d) if int(n["prefixes"]) > 1000],
    }),
]
PEERS = ["glom", "dpath", "plain"]
SIZES = (1_000, 10_000, 100_000)


def best_interleaved(contenders, rounds):
    """The best time of each contender (name -> callable) over `rounds` rounds that run each once."""
    best = dict.fromkeys(contenders, float("inf"))
    enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for name, fn in contenders.items():
                start = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - start)
                gc.collect(0)
    finally:
        if enabled:
            gc.enable()
    return best


def answer_size(name, answer):
    if name == "dpath" and isinstance(answer, dict):
        return sum(1 for _ in neighbors(answer))
    return len(answer)


def memory(build):
    """(kept, peak) bytes that tracemalloc traces while build() runs and its result lives."""
    gc.collect()
    tracemalloc.start()
    try:
        kept_object = build()
        kept, peak = tracemalloc.get_traced_memory()
        del kept_object
    finally:
        tracemalloc.stop()
    return kept, peak


def timing_table():
    print("Query times (ms, best of interleaved rounds); Sift ratios = Sift / jmespath (below 1: Sift faster);")
    print("peers = their time / Sift(d)+q (above 1: Sift faster)")
    print(f"{'query':>9} {'leaves':>7} | {'query':>8} {'Sift(d)+q':>9} {'jmespath':>9} | "
          f"{'Sift(d)+q':>9} {'query':>7} | " + " ".join(f"{p:>7}" for p in PEERS) + f" | {'growth':>6}")
    for name, query, peers in QUERIES:
        previous = None
        for n in SIZES:
            data = make_data(n)
            built = Sift(data)
            expected = len(query(built))
            for peer, fn in peers.items():
                assert answer_size(peer, fn(data)) == expected, (name, peer)
            contenders = {"query": lambda: query(built), "build": lambda: query(Sift(data))}
            contenders.update((peer, lambda fn=fn: fn(data)) for peer, fn in peers.items())
            best = best_interleaved(contenders, 15 if n < 100_000 else 7)
            total, jmes = best["build"], best["jmespath"]
            growth = f"{total / previous:>5.1f}x" if previous else f"{'':>6}"
            previous = total
            print(f"{name:>9} {n:>7} | {best['query'] * 1e3:>8.2f} {total * 1e3:>9.2f} {jmes * 1e3:>9.2f} | "
                  f"{total / jmes:>8.2f}x {best['query'] / jmes:>6.2f}x | "
                  + " ".join(f"{best[p] / total:>6.1f}x" for p in PEERS) + f" | {growth}")


def memory_table():
    print("\nMemory (MB, traced by tracemalloc): what Sift(d) keeps, its peak while building, the framework's")
    print("ListDict(d) entry list, and jmespath's peak during one search (it keeps nothing)")
    print(f"{'leaves':>7} | {'Sift(d) kept':>12} {'peak':>6} | {'ListDict(d)':>11} | {'jmespath peak':>13}")
    for n in SIZES:
        data = make_data(n)
        Sift(data)  # first use of the module's code paths outside the measurement
        kept, peak = memory(lambda: Sift(data))
        listdict, _ = memory(lambda: ListDict(data))
        _, jmes_peak = memory(lambda: JMES_IDLE.search(data) and None)
        print(f"{n:>7} | {kept / 1e6:>12.2f} {peak / 1e6:>6.2f} | {listdict / 1e6:>11.2f} | {jmes_peak / 1e6:>13.2f}")


def main():
    timing_table()
    memory_table()
    print("\nPython %s" % sys.version.split()[0])


if __name__ == "__main__":
    main()

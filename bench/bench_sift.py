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

A third table widens matches to their whole records (level=-1) on a parsed table: 2,000 to 64,000 neighbour
records of five fields under "neighbor", listed or keyed by their address (one in a hundred idle), beside two
peer groups.  Each of
contains, not_contains and their regex forms runs with a value that every record matches and with one that
few match; its time is given per record and as the growth for each doubling of the records (2.0 is
linear; Sift's own times taken with the sizes interleaved in each round, so that the machine's load meets each
alike), beside the plain-Python loop over the records that gives the same answer (and jmespath and glom,
where they can say "a record holding this value").  A Sift call whose projected time passes a minute is
left out ("-") with the sizes after it.
Run: python bench/bench_sift.py            (all tables)
     python bench/bench_sift.py widening   (the widening table only)
"""
import gc
import re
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


# ---- widening to whole records -----------------------------------------------------------------------

def make_table(records, keyed):
    """A parsed neighbour table of `records` records (one in a hundred idle), listed under "neighbor" or keyed
    there by their address, beside two peer groups."""
    rows = [{"address": f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}",
             "state": "idle" if i % 100 == 0 else "established",
             "prefixes": (i * 37) % 2000, "uptime": f"{i % 24:02d}:00:00", "family": "ipv4"} for i in range(records)]
    return {"neighbor": {row["address"]: row for row in rows} if keyed else rows,
            "peer_group": {"clients": {"members": 2, "family": "vpnv4"}, "spines": {"members": 4, "family": "vpnv4"}}}


def table_records(d):
    """(path, record) of every record of the table, the path without list positions."""
    neighbors = d["neighbor"]
    for key, record in (neighbors.items() if isinstance(neighbors, dict) else ((None, r) for r in neighbors)):
        yield ("neighbor",) if key is None else ("neighbor", key), record
    for group, record in d["peer_group"].items():
        yield ("peer_group", group), record


def table_entries(d):
    for path, record in table_records(d):
        for field, value in record.items():
            yield path + (field,), value


def holds(path, record, value):
    return value in path or value in record or value in record.values()


def holds_match(path, record, pattern):
    return any(pattern.fullmatch(str(x)) for x in (*path, *record, *record.values()))


def record_count(result):
    """The records a widened Sift result holds (each record's entries share its first two path elements)."""
    return len({entry.path[:2] for entry in result})


def widening_queries(keyed):
    """(name, matching, Sift call, answer size of a Sift result, peers as {name: callable(data) -> answer})."""
    records = "neighbor.* | " if keyed else "neighbor"
    neighbors = ("neighbor", T.values()) if keyed else ("neighbor",)
    queries = []
    for matching, value, pattern in (("every", "ipv4", "ipv\\d"), ("few", "idle", "id.e")):
        compiled = re.compile(pattern)
        queries.append(("contains", matching, lambda s, v=value: s.contains(v, level=-1), record_count, {
            "plain": lambda d, v=value: [r for p, r in table_records(d) if holds(p, r, v)],
            "jmespath": jmespath.compile(f"{records}[?contains(values(@), '{value}')]").search,
            "glom": lambda d, v=value: glom(d, (*neighbors, Iter().filter(lambda r: holds((), r, v)).all())),
        }))
        # A list position's text does not match itself as a pattern: on the listed table the level key finds
        # nothing, and no record is kept, which no peer computes.
        queries.append(("regex", matching, lambda s, p=pattern: s.contains(p, regex=True, level=-1), record_count, {
            "plain": lambda d, c=compiled: [r for p, r in table_records(d) if holds_match(p, r, c)],
            "glom": lambda d, c=compiled: glom(d, (*neighbors, Iter().filter(lambda r: holds_match((), r, c)).all())),
        } if keyed else {}))
    # Negated, a match is an entry that lacks the value, and the widening keeps the matches of the other records:
    # every record lacks "idle" somewhere; only the peer groups lack "neighbor".
    for matching, value, pattern in (("every", "idle", "id.e"), ("few", "neighbor", "neigh.*")):
        compiled = re.compile(pattern)
        queries.append(("not_contains", matching, lambda s, v=value: s.not_contains(v, level=-1), len, {
            "plain": lambda d, v=value: [e for e in table_entries(d) if v not in e[0] and e[1] != v],
        }))
        queries.append(("not regex", matching, lambda s, p=pattern: s.not_contains(p, regex=True, level=-1), len, {
            "plain": lambda d, c=compiled: [e for e in table_entries(d)
                                            if not any(c.fullmatch(str(x)) for x in (*e[0], e[1]))],
        }))
    return queries


WIDENING_SIZES = (2_000, 4_000, 8_000, 16_000, 32_000, 64_000)
WIDENING_PEERS = ["plain", "jmespath", "glom"]
PROJECTED_LIMIT = 60.0  # seconds: a Sift call expected to take longer is left out


def widening_table():
    print("\nWidening to whole records (level=-1) on a neighbour table: Sift(d)+q in ms and in us per record,")
    print("peers = their time / Sift(d)+q (above 1: Sift faster), growth = Sift(d)+q per doubling (2.0: linear)")
    print(f"{'table':>6} {'query':>12} {'matching':>8} {'records':>7} | {'Sift(d)+q':>10} {'per rec':>8} | "
          + " ".join(f"{p:>8}" for p in WIDENING_PEERS) + f" | {'growth':>6}")
    for keyed in (False, True):
        table = "keyed" if keyed else "listed"
        # The tables are made once, smallest first, before anything runs: a table made after a query lands in
        # the memory that query freed, its records scattered among what it kept, and the time per record of
        # each size would then follow where its table landed.
        tables = {n: make_table(n, keyed) for n in WIDENING_SIZES}
        for name, matching, query, size_of, peers in widening_queries(keyed):
            previous, rows, timed = None, [], {}
            for n in WIDENING_SIZES:
                row = f"{table:>6} {name:>12} {matching:>8} {n:>7} |"
                if previous is not None and previous * 4 > PROJECTED_LIMIT:
                    rows.append((n, row, None))
                    continue
                data = timed[n] = tables[n]
                started = time.perf_counter()
                expected = size_of(query(Sift(data)))
                first = time.perf_counter() - started
                for peer, fn in peers.items():
                    assert len(fn(data)) == expected, (table, name, matching, peer)
                contenders = {"Sift(d)+q": lambda: query(Sift(data))}
                contenders.update((peer, lambda fn=fn: fn(data)) for peer, fn in peers.items())
                best = best_interleaved(contenders, 1 if first > 5 else 3 if first > 0.5 else 9)
                previous = min(best["Sift(d)+q"], first)
                rows.append((n, row, " ".join(f"{best[p] / previous:>7.3g}x" if p in best else f"{'':>8}"
                                              for p in WIDENING_PEERS)))
            # Sift's own times, for its time per record and its growth, with the sizes interleaved in every round:
            # the machine's load, which drifts over the minutes the sizes take one after another, meets each alike.
            sift = best_interleaved({n: lambda data=data: query(Sift(data)) for n, data in timed.items()},
                                    max(3, min(9, int(5 / max(previous, 1e-3)))))
            previous = None
            for n, row, ratios in rows:
                if ratios is None:
                    print(f"{row} {'-':>10} {'-':>8} | (projected over {PROJECTED_LIMIT:.0f} s)")
                    continue
                total = sift[n]
                growth = f"{total / previous:>5.1f}x" if previous else f"{'':>6}"
                previous = total
                print(f"{row} {total * 1e3:>10.1f} {total / n * 1e6:>8.2f} | {ratios} | {growth}")


def main():
    if sys.argv[1:] != ["widening"]:
        timing_table()
        memory_table()
    widening_table()
    print("\nPython %s" % sys.version.split()[0])


if __name__ == "__main__":
    main()

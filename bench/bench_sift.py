"""Dictionary queries: quarl.utils.Sift against jmespath, glom, dpath and plain Python loops.

The data is parsed-output shape: vrf -> <vrf> -> neighbor -> <address> -> {state, prefixes, uptime},
with 10^3, 10^4 and 10^5 leaves.  Three typical queries, each answered by every contender:
- key-value: the neighbors whose state is "idle"           (Sift.contains_key_value)
- values:    the state of every neighbor                   (Sift.get_values)
- compare:   the neighbors with more than 1000 prefixes    (Sift.value_operator)
Sift works on the flattened entry list, which Sift(d) builds once (the framework's ListDict, plain
Python); the table shows the query on a built Sift ("query") and Sift(d) plus the query ("+build"),
since the other contenders read the dictionary as it is.
Ratios are contender time / Sift query time: above 1 means Sift is faster.  "growth" is how much the
Sift query time grows for each tenfold step of the data (10 means linear).
Run: python bench/bench_sift.py
"""
import timeit

import dpath
import jmespath
from glom import Iter, T, glom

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


# Each query: (name, Sift query, answer size of a Sift result, peers as {name: callable(data) -> answer}).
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
        "plain": lambda d: [n for n in neighbors(d) if n["state"] == "idle"],
        "jmespath": JMES_IDLE.search,
        "glom": lambda d: glom(d, GLOM_IDLE),
        "dpath": lambda d: dpath.search(d, "vrf/*/neighbor/*/state", afilter=lambda v: v == "idle"),
    }),
    ("values", lambda s: s.get_values("state"), {
        "plain": lambda d: [n["state"] for n in neighbors(d)],
        "jmespath": JMES_STATES.search,
        "glom": lambda d: glom(d, GLOM_STATES),
        "dpath": lambda d: dpath.values(d, "vrf/*/neighbor/*/state"),
    }),
    ("compare", lambda s: s.value_operator("prefixes", ">", 1000), {
        "plain": lambda d: [n for n in neighbors(d) if int(n["prefixes"]) > 1000],
        "jmespath": JMES_BUSY.search,
        "glom": lambda d: glom(d, GLOM_BUSY),
        "dpath": lambda d: dpath.search(d, "vrf/*/neighbor/*/prefixes", afilter=lambda v: isinstance(v, int) and v > 1000),
    }),
]
PEERS = ["plain", "jmespath", "glom", "dpath"]


def best(fn, repeat):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def answer_size(name, answer):
    if name == "dpath" and isinstance(answer, dict):
        return sum(1 for _ in neighbors(answer))
    return len(answer)


def main():
    sizes = (1_000, 10_000, 100_000)
    print(f"{'query':>9} {'leaves':>7} | {'Sift query':>10} {'+build':>9} | "
          + " ".join(f"{p:>9}" for p in PEERS) + f" | {'growth':>6}")
    for name, query, peers in QUERIES:
        previous = None
        for n in sizes:
            data = make_data(n)
            repeat = 5 if n < 100_000 else 3
            s = Sift(data)
            expected = len(query(s))
            for peer, fn in peers.items():
                assert answer_size(peer, fn(data)) == expected, (name, peer)
            t_query = best(lambda: query(s), repeat)
            t_build = best(lambda: query(Sift(data)), repeat)
            ratios = [best(lambda: peers[p](data), repeat) / t_query for p in PEERS]
            growth = f"{t_query / previous:>5.1f}x" if previous else f"{'':>6}"
            previous = t_query
            print(f"{name:>9} {n:>7} | {t_query * 1e3:>8.2f}ms {t_build * 1e3:>7.1f}ms | "
                  + " ".join(f"{r:>8.2f}x" for r in ratios) + f" | {growth}")


if __name__ == "__main__":
    main()

"""Learning an ops feature with the Maker against a plain-Python loop doing the same copies.

The parser output looks like a routing table: `routes` maps each of N prefixes to a dictionary of five
fields.  The feature declares two leaves on one parser: the next hop and the outgoing interface of every
route, copied under `info[routes][<prefix>]` (a regex source element: one branch per prefix).  The parser
returns a prepared output, so what is timed is the learn itself: grouping the leaves into one parser run,
walking the output, building the destination trees (which record the parser behind every value) and
merging the second leaf's tree into the attribute the first one set.  Sizes: 10^3, 10^4 and 10^5 routes.

Timed: quarl's Maker.make on a fresh feature; the plain-Python loop that builds the same nested
dictionary from the same output (no provenance, no checks); and the loop followed by copy.deepcopy of its
result, a reference for the copying the learn does to keep the feature's earlier value unchanged.  Prints
milliseconds, each one's ratio to quarl's time (a ratio below 1: the peer is faster) and how each grows
from one size to the next (10x more routes).

    python bench/bench_maker.py
"""
import copy
import sys
import timeit

from quarl.ops.base.maker import Maker


def routing_output(routes):
    return {"routes": {"10.%d.%d.%d/32" % (i >> 16 & 255, i >> 8 & 255, i & 255): {
        "route": "10.%d.%d.%d/32" % (i >> 16 & 255, i >> 8 & 255, i & 255), "source_protocol": "ospf",
        "next_hop": "192.0.2.%d" % (i % 250 + 1), "outgoing_interface": "Ethernet1/%d" % (i % 48),
        "metric": i % 100} for i in range(routes)}}


class Feature:
    def __init__(self):
        self.callables = {}
        self.context_manager = {}
        self.maker = Maker(parent=self)


def learn(output):
    class Parser:
        def __init__(self, device, command=""):
            pass

        def parse(self):
            return output

    feature = Feature()
    for field in ("next_hop", "outgoing_interface"):
        feature.maker.add_leaf(cmd=Parser, device="R1", src="routes[(?P<prefix>.*)][%s]" % field,
                               dest="info[routes][(?P<prefix>.*)][%s]" % field)
    feature.maker.make()
    return feature


def plain_loop(output):
    routes = {}
    for prefix, route in output["routes"].items():
        routes.setdefault(prefix, {})["next_hop"] = route["next_hop"]
    for prefix, route in output["routes"].items():
        routes.setdefault(prefix, {})["outgoing_interface"] = route["outgoing_interface"]
    return {"routes": routes}


def plain_loop_with_copy(output):
    return copy.deepcopy(plain_loop(output))


def best(fn, arg, repeat):
    return min(timeit.repeat(lambda: fn(arg), number=1, repeat=repeat)) * 1000


def main(sizes=(10**3, 10**4, 10**5)):
    check = routing_output(50)
    assert learn(check).info == plain_loop(check), "the learn and the baseline disagree"
    rows, previous = [], {}
    print("%-8s %-28s %12s %10s %8s" % ("routes", "what", "ms", "vs quarl", "growth"))
    for size in sizes:
        output = routing_output(size)
        repeat = 5 if size < 10**5 else 2
        times = {"quarl Maker.make": best(learn, output, repeat),
                 "plain loop": best(plain_loop, output, repeat),
                 "plain loop + deepcopy": best(plain_loop_with_copy, output, repeat)}
        base = times["quarl Maker.make"]
        for name, ms in times.items():
            growth = ms / previous[name] if name in previous else float("nan")
            print("%-8d %-28s %12.2f %10.2f %8.1f" % (size, name, ms, base / ms, growth))
            rows.append((size, name, ms))
        previous = times
    return rows


if __name__ == "__main__":
    main(tuple(int(a) for a in sys.argv[1:]) or (10**3, 10**4, 10**5))

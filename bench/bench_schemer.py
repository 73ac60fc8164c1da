"""Parser base and schema validation: cost of parsing a routing table through a Schemer subclass.

Compares, at 10^3, 10^4 and 10^5 routes:
- the parsing loop of the example parser as a plain function, without the parser base (the baseline);
- ``Schemer.parse`` of the example parser (examples/parsers), running that loop, without and with
  its schema;
- the same with key-usage tracing on (the output converted to SpoorMaps), and reading every leaf;
- validation alone of the parsed structure: quarl's schema engine, ``schema`` and ``voluptuous``.

Run: python bench/bench_schemer.py [--sizes 1000,10000] [--repeat 5]
Prints the best time of each and its ratio to the baseline (or to quarl's validation).
"""
import argparse
import pathlib
import sys
import time

from quarl.schemer import _schemer
from quarl.schemer.util.schemaengine import Schema
from quarl.schemer.util.spoormap import SpoorMap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples" / "parsers"))
from show_ip_route import ShowIpRoute, parse_show_ip_route  # noqa: E402

try:
    import schema as schema_pkg
except ImportError:  # the bench extra is not installed
    schema_pkg = None
try:
    import voluptuous
except ImportError:
    voluptuous = None



def routing_table(size):
    lines = ["Codes: L - local, C - connected, S - static, O - OSPF", "Gateway of last resort is not set", ""]
    for i in range(size):
        a, b = divmod(i, 250)
        if i % 10 == 0:
            lines.append("C        10.{}.{}.0/24 is directly connected, GigabitEthernet0/{}".format(a, b, i % 48))
        else:
            lines.append("O        10.{}.{}.0/24 [110/{}] via 172.16.{}.{}, 00:01:{:02d}, GigabitEthernet0/{}"
                         .format(a, b, i % 64, a % 250, b + 1, i % 60, i % 48))
    return "\n".join(lines) + "\n"


def peer_schemas():
    """The same structure in the peers' own forms."""
    peers = {}
    if schema_pkg is not None:
        O = schema_pkg.Optional
        peers["schema"] = schema_pkg.Schema({"vrf": {str: {"address_family": {str: {O("routes"): {str: {
            "route": str, "active": bool, "source_protocol_codes": str,
            O("route_preference"): int, O("metric"): int,
            "next_hop": {O("outgoing_interface"): {str: {"outgoing_interface": str}},
                         O("next_hop_list"): {int: {"index": int, "next_hop": str, O("updated"): str,
                                                    O("outgoing_interface"): str}}},
        }}}}}}}).validate
    if voluptuous is not None:
        V = voluptuous.Optional
        peers["voluptuous"] = voluptuous.Schema({"vrf": {str: {"address_family": {str: {V("routes"): {str: {
            "route": str, "active": bool, "source_protocol_codes": str,
            V("route_preference"): int, V("metric"): int,
            "next_hop": {V("outgoing_interface"): {str: {"outgoing_interface": str}},
                         V("next_hop_list"): {int: {"index": int, "next_hop": str, V("updated"): str,
                                                    V("outgoing_interface"): str}}},
        }}}}}}}, required=True)
    return peers


def read_all(node):
    for value in node.values():
        if isinstance(value, dict):
            read_all(value)


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def run(size, repeat):
    text = routing_table(size)
    parsed = parse_show_ip_route(text)
    parser = ShowIpRoute(device=None)
    unvalidated = type("Unvalidated", (ShowIpRoute,), {"schema": None})(device=None)
    assert parser.parse(output=text) == parsed

    def traced():
        _schemer.Schemer.key_traceable = True
        try:
            read_all(parser.parse(output=text))
        finally:
            _schemer.Schemer.key_traceable = False

    rows = [("regex loop, no base class", best(lambda: parse_show_ip_route(text), repeat)),
            ("Schemer.parse, no schema", best(lambda: unvalidated.parse(output=text), repeat)),
            ("Schemer.parse (parse + validate)", best(lambda: parser.parse(output=text), repeat)),
            ("Schemer.parse, traced, all leaves read", best(traced, repeat))]
    validation = [("quarl Schema.validate", best(lambda: Schema(ShowIpRoute.schema).validate(parsed), repeat))]
    for name, validate in peer_schemas().items():
        validate(parsed)
        validation.append((name, best(lambda: validate(parsed), repeat)))

    print("\n{} routes".format(size))
    base = rows[0][1]
    for name, seconds in rows:
        print("  {:<42} {:9.2f} ms  x{:.2f}".format(name, seconds * 1e3, seconds / base))
    base = validation[0][1]
    for name, seconds in validation:
        print("  validate: {:<32} {:9.2f} ms  x{:.2f}".format(name, seconds * 1e3, seconds / base))


def main():
    cli = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cli.add_argument("--sizes", default="1000,10000,100000")
    cli.add_argument("--repeat", type=int, default=5)
    args = cli.parse_args()
    SpoorMap.tracer.setdefault(ShowIpRoute.__module__ + ".ShowIpRoute", set())
    for size in (int(s) for s in args.sizes.split(",")):
        run(size, args.repeat)


if __name__ == "__main__":
    main()

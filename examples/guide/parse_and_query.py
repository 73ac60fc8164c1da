"""Parse show commands on the example devices and query the parsed structures.

    python examples/guide/parse_and_query.py
"""
import pathlib

from connix.core.errors import ConnectionError
from quarl.conf import Quarl
from quarl.utils import Sift

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent


def main():
    testbed = Quarl.init(str(EXAMPLES / "testbed.yaml"))
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    try:
        r1.parse("show version")
    except ConnectionError as error:
        print("ConnectionError:", error)
    r1.connect(log_stdout=False)
    r2.connect(log_stdout=False)

    # parse() picks the parser of the device's OS: the same command gives each OS's own structure.
    version = r1.parse("show version")["version"]
    print("R1 runs", version["os"], version["version"], "up", version["uptime"])
    platform = r2.parse("show version")["platform"]
    print("R2 runs", platform["os"], platform["software"]["system_version"])
    try:
        r2.parse("show ip interface brief")
    except LookupError as error:
        print("LookupError:", error)

    # Sift flattens a structure into key paths; filters keep the paths that match and chain.
    routes = r1.parse("show ip route")
    print("OSPF routes:", Sift(routes).contains("ospf").get_values("routes"))
    print("their next hops:", Sift(routes).contains("ospf", level=-1).get_values("next_hop"))
    print("routes out of Loopback0:",
          Sift(routes).contains_key_value("outgoing_interface", "Loopback0").get_values("routes"))
    print("routes with metric above 1:", Sift(routes).value_operator("metric", ">", 1).get_values("routes"))
    brief = r1.parse("show ip interface brief")
    print("interfaces up:", Sift(brief).contains_key_value("status", "up").get_values("interface"))
    print("the OSPF route, rebuilt:", Sift(routes).contains("ospf", level=-1).reconstruct())

    # value_operator compares whole numbers: the value found and the value given are both cut to one.
    load = {"interfaces": {"Gi0/0/0": {"load": 2.9}, "Gi0/0/1": {"load": 2.5}, "Gi0/0/2": {"load": 1.2}}}
    print("load == 2.5:", Sift(load).value_operator("load", "==", 2.5).get_values("interfaces"))
    print("load > 2:", Sift(load).value_operator("load", ">", 2).get_values("interfaces"))
    print("load > 1.5:", Sift(load).value_operator("load", ">", 1.5).get_values("interfaces"))

    # The same query as text, as a datafile would hold it.  str_to_sift_query runs a text as it stands:
    # check a text from outside with query_validator first.
    for query in ("contains('ospf', level=-1).get_values('next_hop', 0)", "contains('ospf').nothing('x')"):
        if Sift.query_validator(query):
            print(query, "->", Sift.str_to_sift_query(routes, query))
        else:
            print(query, "-> not a chain of Sift's methods")
    try:
        Sift.str_to_sift_query(routes, "contains('ospf').get_values()")
    except ValueError as error:
        print("ValueError:", error)

if __name__ == "__main__":
    main()

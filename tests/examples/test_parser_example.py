"""The example parser examples/parsers/show_ip_route.py on the example lab's routes."""
import os
import sys

import pytest
import yaml

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")


@pytest.fixture(scope="module")
def example_parser():
    sys.path.insert(0, os.path.join(EXAMPLES, "parsers"))
    try:
        import show_ip_route
    finally:
        sys.path.pop(0)
    return show_ip_route


def test_every_route_of_r1_is_parsed_with_its_age(example_parser):
    with open(os.path.join(EXAMPLES, "recordings", "R1.yaml")) as stream:
        output = yaml.safe_load(stream)["commands"]["show ip route"]
    routes = example_parser.parse_show_ip_route(output)["vrf"]["default"]["address_family"]["ipv4"]["routes"]
    assert sorted(routes) == ["10.1.12.0/30", "10.1.12.1/32", "10.255.0.1/32", "10.255.0.2/32"]
    assert routes["10.255.0.2/32"]["next_hop"]["next_hop_list"][1] == {
        "index": 1, "next_hop": "10.1.12.2", "updated": "3w2d", "outgoing_interface": "GigabitEthernet0/0/0"}


@pytest.mark.parametrize("tail, updated, interface", [
    (", 00:05:12, Gi0/1", "00:05:12", "Gi0/1"),
    (", 1y2w, Gi0/1", "1y2w", "Gi0/1"),
    (", 2d03h", "2d03h", None),
    (", Loopback0", None, "Loopback0"),
    ("", None, None),
])
def test_a_learnt_route_keeps_its_age_and_interface(example_parser, tail, updated, interface):
    parsed = example_parser.parse_show_ip_route("O        10.9.0.0/16 [110/20] via 10.1.1.1" + tail)
    hop = parsed["vrf"]["default"]["address_family"]["ipv4"]["routes"]["10.9.0.0/16"]["next_hop"]["next_hop_list"][1]
    assert (hop.get("updated"), hop.get("outgoing_interface")) == (updated, interface)

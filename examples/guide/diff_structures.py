"""Diff parsed structures and configuration texts.

    python examples/guide/diff_structures.py
"""
import copy
import pathlib

from quarl.conf import Quarl
from quarl.ops.utils import get_ops, get_ops_exclude
from quarl.utils.config import Config
from quarl.utils.diff import Diff

from build_config import Ospf  # the configuration object of docs/configuration-objects.md

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent


def show(title, diff):
    diff.findDiff()
    print(f"--- {title}: {'differ' if diff.diffs else 'the same'}")
    print(diff if diff.diffs else "(no difference)")


def main():
    testbed = Quarl.init(str(EXAMPLES / "testbed.yaml"))
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)

    before = r1.parse("show ip route")
    after = copy.deepcopy(before)
    after["routes"]["10.255.0.2/32"]["age"] = "3w3d"
    after["routes"]["10.1.12.0/30"]["outgoing_interface"] = "GigabitEthernet0/0/1"
    after["routes"]["0.0.0.0/0"] = {"route": "0.0.0.0/0", "source_protocol": "static",
                                    "source_protocol_code": "S", "outgoing_interface": "Null0"}

    show("routes", Diff(before, after))
    show("routes, ages left out", Diff(before, after, exclude=["age"]))
    show("routes, keys matching a pattern left out", Diff(before, after, exclude=["(10\\.1\\..*)", "age"]))
    show("routes, only what was added", Diff(before, after, mode="add"))
    show("the same structures", Diff(before, copy.deepcopy(before)))

    # Lists are compared position by position; with list_order=True an element counts as present wherever
    # the other list holds it, so a reordered list is no difference.
    show("lists position by position", Diff({"vlans": [10, 20, 30]}, {"vlans": [20, 30, 10]}))
    show("lists by membership", Diff({"vlans": [10, 20, 30]}, {"vlans": [20, 30, 40]}, list_order=True))
    # The mode does not apply to lists compared by membership: their removed positions show as well.
    show("lists by membership, only what was added",
         Diff({"vlans": [10, 20, 30]}, {"vlans": [20, 30, 40]}, mode="add", list_order=True))

    # Configuration objects compare by the attributes they hold, their device and interface entries too.
    ospf_before = Ospf(testbed, process_id=1)
    ospf_before.device_attr["R1"].router_id = "10.255.0.1"
    ospf_before.device_attr["R1"].interface_attr["GigabitEthernet0/0/0"].cost = 10
    ospf_after = Ospf(testbed, process_id=1, area="1")
    ospf_after.device_attr["R1"].router_id = "10.255.0.1"
    ospf_after.device_attr["R1"].interface_attr["GigabitEthernet0/0/0"].cost = 20
    show("configuration objects", Diff(ospf_before, ospf_after))

    # Configuration texts: Config makes the indented lines a tree, so the diff reads by block.
    running = r1.execute("show running-config")
    changed = running.replace(" router-id 10.255.0.1", " router-id 10.255.0.9").replace(
        "interface Loopback0\n", "interface Loopback0\n shutdown\n")
    show("running configuration", Diff(Config(running), Config(changed)))

    # Config keeps each block's lines in their order and count: a line that moved or was given twice is a
    # change, shown with the lines beside it.  Empty lines, "!" and blanks at the ends of lines are not.
    permit = " permit tcp 192.0.2.0 0.0.0.255 any eq 22\n"
    deny = " deny tcp any any eq 22\n"
    show("access list reordered", Diff(Config(running), Config(running.replace(permit + deny, deny + permit))))
    show("access list with a line given twice", Diff(Config(running), Config(running.replace(permit, deny + permit))))
    spaced = running.replace("\n", "  \n\n").replace("interface Loopback0", "!\ninterface Loopback0")
    show("only blank lines, ! and trailing blanks added", Diff(Config(running), Config(spaced)))

    # Two learnt features: each holds its device, whose testbed holds the devices again, so leave the device
    # out, as the profile comparison does (with the feature's own exclusions: counters for interface).
    interface_before = get_ops("interface", r1)(r1)
    interface_before.learn()
    r1_after = Quarl.init(str(EXAMPLES / "guide" / "after-change.yaml")).devices["R1"]
    r1_after.connect(log_stdout=False)
    interface_after = get_ops("interface", r1_after)(r1_after)
    interface_after.learn()
    show("learnt features", Diff(interface_before, interface_after, exclude=["device"] + get_ops_exclude(
        "interface", r1)))
    try:
        Diff(interface_before, interface_after).findDiff()
    except RecursionError as error:
        print("RecursionError:", error)

    try:
        Diff(before, Config(running))
    except TypeError as error:
        print("TypeError:", " ".join(str(error).split()))

if __name__ == "__main__":
    main()

"""Harness test script: the harness connects, configures, snapshots and profiles the lab around the test
cases below, and compares and cleans up after them.

Script parameters: `testbed` (from --testbed-file) and the datafiles the job names.
"""
from kavex import trialbook
from quarl.harness.driver import HarnessCleanup, HarnessSetup


class CommonSetup(HarnessSetup):
    pass


class OspfNeighbourRoute(trialbook.Testcase):
    """R1 reaches R2's loopback through OSPF."""

    @trialbook.test
    def route_learnt(self, testbed):
        routes = testbed.devices["uut"].parse("show ip route")["routes"]
        route = routes.get("10.255.0.2/32")
        if route is None or route["source_protocol"] != "ospf":
            self.failed("R1 has no OSPF route to 10.255.0.2/32: %s" % route)
        self.passed("via %s on %s" % (route["next_hop"], route["outgoing_interface"]))


class CommonCleanup(HarnessCleanup):
    pass

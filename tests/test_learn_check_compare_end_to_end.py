"""A test author's script on the mock lab: convert the loaded testbed, learn a feature, check it with
predicates and compare two profiles.  What goes wrong on the way is reported, never passed over."""
import pytest

from kavex.topology.loader import load
from quarl.carver._carver import oper_check
from quarl.conf.base.link import Link
from quarl.conf.utils.converter import Converter
from quarl.ops.base.base import Base
from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any
from quarl.utils.profile import Profile
from quarl.verity._verity import ListEqualPredicate

# The feature library's richer configuration classes are not part of the lab.
pytestmark = pytest.mark.filterwarnings("ignore::quarl.conf.base.warnings.QuarlLibsConfNotAvailableWarning")


class BgpSummary(Schemer):
    """A parser whose command the lab's R1 refuses."""

    schema = {"vrf": {Any(): {"neighbor": {Any(): {"state": str}}}}}

    def cli(self):
        self.device.execute("show ip bgp summary")
        return {}


class Routing(Base):
    def learn(self):
        handle = self.device.connection()
        self.maker.add_leaf(cmd="show ip route", device=handle, src="routes[(?P<route>.*)][source_protocol]",
                            dest="info[routes][(?P<route>.*)][source_protocol]")
        self.maker.add_leaf(cmd=BgpSummary, device=handle, src="vrf[(?P<vrf>.*)][neighbor]",
                            dest="info[bgp][(?P<vrf>.*)]")
        self.maker.make(final_call=False)
        return self


@pytest.fixture
def lab(example_testbed):
    framework = load(example_testbed)
    framework.devices["R1"].connect(log_stdout=False)
    yield framework
    framework.devices["R1"].disconnect()


def test_learn_check_and_compare_on_the_converted_lab(lab):
    tb = Converter.convert_tb(lab)
    assert "cli" not in lab.devices["R1"].connectionmgr.connections  # the loaded testbed is left as it was
    assert all(type(link) is Link for link in tb.links)
    (r1,) = tb.find_devices(os="lumo", count=1)
    assert r1 is tb.devices["R1"] and "cli" in r1.connectionmgr.connections

    routing = Routing(r1).learn()
    protocols = {"10.1.12.0/30": "connected", "10.1.12.1/32": "local", "10.255.0.2/32": "ospf",
                 "10.255.0.1/32": "connected"}
    assert routing.info == {"routes": {route: {"source_protocol": p} for route, p in protocols.items()}}
    refused = routing.maker.summary_table["Not accepted"]
    assert [leaf.cmd for leaf in refused] == [BgpSummary]
    routing.maker.make()  # the refused command is tried again, and refused again
    assert [leaf.cmd for leaf in refused] == [BgpSummary, BgpSummary] and "bgp" not in routing.info

    moved = {route: {"source_protocol": "static" if route == "10.255.0.2/32" else p}
             for route, p in protocols.items()}
    assert ListEqualPredicate([routing.info["routes"]], [routing.info["routes"]])()
    assert not ListEqualPredicate([routing.info["routes"]], [moved])()
    with pytest.raises(ValueError, match=r"^attrvalpairs is invalid \[\]$"):
        oper_check(device_output="x", attrvalpairs=[])

    before = {"routing": {"R1": routing.info, "R2": {"routes": {}}}}
    after = {"routing": {"R1": routing.info}}
    result = Profile.compare(before, after, {"routing": {}}, tb)
    assert list(result["routing"]["passed"]) == ["R1"] and list(result["routing"]["failed"]) == ["R2"]

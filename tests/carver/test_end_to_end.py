"""A test author teaches the engine a show command and checks, fills and reads tables on a mock device."""
import sys

import pytest

from quarl.carver import ext_dictio, extend, extend_markup, oper_check, oper_fill, oper_fill_tabular
from quarl.verity._verity import PredicateTestedFalseSignal

MARKUP = """\
OS: lumo
CMD: intf show interfaces {name=GigabitEthernet0/0/0}
<<im.intf-name:GigabitEthernet0/0/0>> is <<im.intf-status:up>>, line protocol is <<im.intf-proto:up>>
  Internet address is <<im.intf-ipv4:10.1.12.1/30>>
  MTU <<im.intf-mtu:1500>> bytes, BW <<im.intf-bw:1000000>> Kbit/sec
"""


def test_check_fill_and_table_on_a_mock_device(r1):
    extend_markup(MARKUP)
    extend(show_cmds={"lumo": {"brief": "show ip interface brief"}})

    loopback = ("intf", ["Loopback0"], {})
    up = oper_check(r1, loopback, [("im.intf-mtu", "1514"), ("im.intf-name", "Loopback0")], refresh_cache=True)
    assert up._attributes == ["im.intf-name", "im.intf-mtu"]
    up.assert_test()

    # the cache holds Loopback0's output now: a check that does not refresh reads it
    wrong = oper_check(r1, "intf", [("im.intf-name", "GigabitEthernet0/0/0"), ("im.intf-mtu", ("9000", "9216"))])
    assert wrong() is False
    assert wrong._errors[-2:] == [
        [sys.maxsize, "Attribute im.intf-name not found in the show command (or carver stopped before at an error)"],
        [sys.maxsize, "Attribute im.intf-mtu not found in the show command (or carver stopped before at an error)"]]
    # after a failure the next run collects the output of its own command
    with pytest.raises(PredicateTestedFalseSignal) as info:
        wrong.assert_test("jumbo frames expected")
    text = str(info.value)
    assert text.startswith("jumbo frames expected\nCarver attributes : im.intf-name : GigabitEthernet0/0/0 - "
                           "im.intf-mtu : ('9000', '9216') - \n\n: Diagnosis : \n"
                           "Attribute im.intf-mtu has value '1500' (expected '('9000', '9216')')\n")
    assert "Node: R1, Show command: intf\n" in text
    assert ("  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec,".ljust(80)
            + "<=== Attribute im.intf-mtu has value '1500'") in text

    # the cache now holds GigabitEthernet0/0/0's output, which the fill reads
    filled = oper_fill(r1, "intf", [("im.intf-name", "GigabitEthernet0/0/0")], regex_tag_fill_pattern="(ipv4|bw)$")
    assert filled() is True
    assert ext_dictio["R1"] == {"im.intf-ipv4": "10.1.12.1/30", "im.intf-bw": "1000000"}

    table = oper_fill_tabular(r1, "brief", header_fields=["Interface", "IP-Address", "OK?", "Method", "Status",
                                                          "Protocol"])
    assert table.entries["Loopback0"]["IP-Address"] == "10.255.0.1"
    assert table.entries["GigabitEthernet0/0/2"]["Status"] == "administratively down"

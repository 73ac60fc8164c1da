"""oper_fill: pattern-selected tags, fill mode, filled values in ext_dictio."""
import re

import pytest

from quarl.carver import _carver, core
from quarl.carver._carver import oper_fill

TAGS = ["im.intf-name", "im.intf-status", "im.intf-mtu", "rib.route"]


@pytest.fixture(autouse=True)
def tags():
    _carver.extend(regex_tags={"lumo": list(TAGS)})


def fill(pairs, pattern="", **kwargs):
    return oper_fill(attrvalpairs=pairs, regex_tag_fill_pattern=pattern, device_output="out", device_os="lumo",
                     **kwargs)


@pytest.mark.parametrize("pattern, added", [
    ("intf", [("im.intf-status", None), ("im.intf-mtu", None)]),
    ("mtu$", [("im.intf-mtu", None)]),
    ("status|rib", [("im.intf-status", None), ("rib.route", None)]),
    ("nothing", []),
])
def test_pattern_adds_the_tags_it_selects(pattern, added):
    pairs = [("im.intf-name", "Gi1")]
    f = fill(pairs, pattern)
    assert pairs == [("im.intf-name", "Gi1")] + added
    assert f._attributes == [p[0] for p in pairs]
    assert (f._fill, f._skip, f._negate) == (True, False, False)


def test_pattern_keeps_the_callers_order_and_adds_nothing_twice():
    pairs = [("rib.route", "r"), ("im.intf-mtu", "1500")]
    f = fill(pairs, "intf|rib")
    assert f._attributes == ["rib.route", "im.intf-mtu", "im.intf-name", "im.intf-status"]


def test_empty_pairs_with_a_matching_pattern_are_valid():
    f = fill([], "mtu")
    assert f._attributes == ["im.intf-mtu"] and f._errors == []


def test_without_pattern_known_tags_are_reordered():
    assert fill([("im.intf-mtu", None), ("im.intf-name", "x")])._attributes == ["im.intf-name", "im.intf-mtu"]
    assert fill([("im.intf-mtu", None), ("other", "x")])._attributes == ["im.intf-mtu", "other"]


@pytest.mark.parametrize("pairs, pattern, kwargs, error", [
    ([], "intf", dict(device_os="dravo"), KeyError),          # OS without tags
    ([], "(", {}, re.error),                                  # invalid pattern
    ((("a", 1),), "intf", {}, AttributeError),                # a tuple cannot be extended
    (None, "", {}, TypeError),
])
def test_fill_errors(pairs, pattern, kwargs, error):
    args = dict(attrvalpairs=pairs, regex_tag_fill_pattern=pattern, device_output="out", device_os="lumo")
    args.update(kwargs)
    with pytest.raises(error):
        oper_fill(**args)


def test_constructor_messages_name_the_class():
    with pytest.raises(TypeError, match=r"^'oper_fill' missing 1 required positional argument: 'attrvalpairs'$"):
        oper_fill(device_output="x")
    with pytest.raises(AttributeError, match="^Neither 'device' nor 'device_output' has been passed when calling "
                                             "'oper_fill'$"):
        oper_fill(attrvalpairs=[("a", 1)])


def test_tuple_without_additions_is_fine():
    assert fill((("im.intf-name", "x"),), "nomatch")._attributes == ["im.intf-name"]


def test_skip_is_handed_to_the_engine(fake_engine):
    engine = fake_engine(regexes={"im.intf-name"})
    f = fill([("im.intf-name", None)], skip=True)
    assert f.parse() is True
    assert engine.calls[-1] == ("_parser_gen_t", "lumo", ["im.intf-name"], [None], True, "device_name", True)


INTERFACES = """\
GigabitEthernet0/0/0 is up, line protocol is up
  MTU 1500 bytes, BW 1000000 Kbit/sec
Loopback0 is administratively down, line protocol is down
  MTU 1514 bytes, BW 8000000 Kbit/sec
"""

MARKUP = """\
OS: lumo
<<im.intf-name:GigabitEthernet0/0/0>> is <<im.intf-status:administratively down>>, line protocol is <<im.intf-proto:up>>
  MTU <<im.intf-mtu:1500>> bytes
"""


def test_filled_values_land_in_ext_dictio(fake_device):
    core._glb_regex_tags.clear()
    _carver.extend_markup(MARKUP)
    device = fake_device(answers={"show interfaces": INTERFACES})
    f = oper_fill(device, "show interfaces", [("im.intf-name", "Loopback0")], regex_tag_fill_pattern="intf")
    assert f._attributes == ["im.intf-name", "im.intf-status", "im.intf-proto", "im.intf-mtu"]
    assert bool(f) is True
    assert _carver.ext_dictio == {"R1": {"im.intf-status": "administratively down", "im.intf-proto": "down",
                                         "im.intf-mtu": "1514"}}

    # a second fill without refresh reads the cached output, even for another command
    again = oper_fill(device, "show version", [("im.intf-name", "GigabitEthernet0/0/0"), ("im.intf-mtu", None)])
    assert again() is True
    assert device.ran == ["show interfaces"]
    assert _carver.ext_dictio["R1"]["im.intf-mtu"] == "1500"

    out = oper_fill(device_output=INTERFACES, device_os="lumo", attrvalpairs=[("im.intf-mtu", None)])
    assert out() is True and _carver.ext_dictio["device_name"] == {"im.intf-mtu": "1500"}

"""The feature library's ops features: learnt on the example devices, pickled into profiles and compared."""
import copy
import json
import os
import pathlib
import pickle
import shutil
import subprocess
import sys

import dill
import pytest

from kavex import async_
from quarl.libs.ops._feature import FeaturePickleError
from quarl.libs.ops.interface.lumo.interface import Interface
from quarl.utils.diff import Diff
from quarl.utils.profile import Profile

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")


@pytest.fixture
def r1_interface(r1):
    feature = Interface(r1)
    feature.learn()
    return feature


def test_an_interface_without_details_is_learnt_from_the_brief_listing_and_the_log_says_why(r1, caplog):
    caplog.set_level("INFO")
    feature = Interface(r1)
    feature.learn()
    assert feature.info["GigabitEthernet0/0/1"] == {"enabled": False, "oper_status": "down"}
    (*_, last) = [r.getMessage() for r in caplog.records if r.name == "quarl.libs.ops.interface.lumo.interface"]
    assert last.startswith(
        "No details from 'show interfaces GigabitEthernet0/0/2': InvalidCommandError: R1 has no recorded output "
        "for 'show interfaces GigabitEthernet0/0/2'")


def test_a_learnt_feature_pickles_without_its_device_and_compares_equal(r1_interface):
    data = r1_interface.pickle(r1_interface)
    copy = r1_interface.unpickle(data)
    assert type(copy) is Interface and copy.device == "R1" and copy.info == r1_interface.info
    assert copy.info["GigabitEthernet0/0/0"]["ipv4"] == "10.1.12.1/30"
    diff = Diff(copy, pickle.loads(pickle.dumps(r1_interface)))
    diff.findDiff()
    assert str(diff) == ""
    assert r1_interface.device.name == "R1"  # the live feature keeps its device


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_a_copied_feature_keeps_its_device_and_learns(r1, r1_interface, copier):
    copied = copier(r1_interface)
    assert copied.device is r1
    diff = Diff(r1_interface, copied)
    diff.findDiff()
    assert str(diff) == ""
    fresh = copier(Interface(r1))
    fresh.learn()
    assert fresh.info == r1_interface.info


@pytest.mark.parametrize("module", [pickle, dill])
def test_a_pickled_feature_carries_its_device_name(r1_interface, module):
    assert module.loads(module.dumps(r1_interface)).device == "R1"
    assert r1_interface.device.name == "R1"


@pytest.mark.parametrize("where, value, named", [
    ("info", {"GigabitEthernet0/0/0": {"rates": (n for n in range(3))}},
     "its info['GigabitEthernet0/0/0']['rates'] is a generator (TypeError: cannot pickle 'generator' object)"),
    ("check", lambda: True, "its check is function <lambda> (PicklingError: "),
    ("info", {"Loopback0": [1, {"poll": print}]}, None),  # a built-in function pickles by name
])
def test_a_value_that_cannot_be_pickled_is_named(r1_interface, where, value, named):
    if where == "info":
        r1_interface.info.update(value)
    else:
        setattr(r1_interface, where, value)
    if named is None:
        assert r1_interface.unpickle(r1_interface.pickle(r1_interface)).info["Loopback0"] == [1, {"poll": print}]
        return
    with pytest.raises(FeaturePickleError) as info:
        r1_interface.pickle(r1_interface)
    assert str(info.value).startswith("<Interface of R1> cannot be pickled: " + named)


def test_profiling_a_feature_that_cannot_be_pickled_says_why(testbed, monkeypatch):
    testbed.devices["R1"].connect(log_stdout=False)
    monkeypatch.setattr(async_, "SERIAL", True)
    learn = Interface.learn

    def learn_with_a_live_value(self):
        learn(self)
        self.info["GigabitEthernet0/0/0"]["run"] = self.device.execute

    monkeypatch.setattr(Interface, "learn", learn_with_a_live_value)
    with pytest.raises(Exception) as info:
        Profile.learn_features(["interface"], testbed, file=True)
    assert str(info.value).splitlines()[:3] == [
        "Failed in learning 'interface' feature", "Issue while pickling the object '<Interface of R1>'",
        "<Interface of R1> cannot be pickled: its info['GigabitEthernet0/0/0']['run'] is a _DeviceExecute "
        "(TypeError: cannot pickle 'weakref.ReferenceType' object)"]


def test_ops_features_are_profiled_before_and_after_a_change_with_the_default_datafile(testbed, tmp_path):
    for name in ("R1", "R2"):
        testbed.devices[name].connect(log_stdout=False)
    features = ["interface", "platform", "show version"]
    before = Profile.learn_features(features, testbed, location=str(tmp_path), pts_name="before")
    assert {feature: list(learnt) for feature, learnt in before.items()} == {f: ["uut"] for f in features}
    assert before["platform"]["uut"].info["version"] == "17.6.3"

    after = Profile.learn_features(features, testbed, file=True)
    after["interface"]["uut"].info["GigabitEthernet0/0/0"]["counters"]["in_pkts"] += 5  # excluded by the feature
    after["platform"]["uut"].info["uptime"] = "4 weeks"  # excluded by the datafile
    after["interface"]["uut"].info["Loopback0"]["oper_status"] = "down"
    result = Profile.compare(str(tmp_path / "before"), after, None, testbed)
    assert result["platform"]["passed"] == {"uut": {}} and result["show version"]["passed"] == {"uut": {}}
    assert str(result["interface"]["failed"]["uut"]).splitlines() == [
        " info:", "  Loopback0:", "-  oper_status: up", "+  oper_status: down"]


class ListingDevice:
    """A device whose interface listing gives the interfaces `names`; it records the commands it is asked to
    parse and has no details of any interface."""

    def __init__(self, os, names):
        self.name, self.os, self.names, self.parsed = "R9", os, names, []

    def parse(self, command):
        self.parsed.append(command)
        if command == "show ip interface brief":
            return {"interface": {name: {"status": "up", "protocol": "up", "ip_address": "unassigned"}
                                  for name in self.names}}
        if command == "show interface brief":
            return {"interface": {"ethernet": {name: {"status": "up", "mode": "routed", "vlan": "--"}
                                               for name in self.names}}}
        return {}


SAFE = "one line with no control character"
NOT_SAFE = "a line break or a control character"


@pytest.mark.parametrize("name, kind", [
    ("0/0/9\x15reload", NOT_SAFE),  # Ctrl-U: the line typed so far is erased, and `reload` is the command
    ("0/0/9\x03", NOT_SAFE),  # Ctrl-C
    ("0/0/9\x1b[2J", NOT_SAFE),  # ESC
    ("0/0/9\x9b2J", NOT_SAFE),  # CSI, a C1 control
    ("0/0/9\x9f", NOT_SAFE),  # the last C1 control
    ("0/0/9\x1f", NOT_SAFE),  # the last C0 control
    ("0/0/9\x7f", NOT_SAFE),  # DEL
    ("0/0/9\nreload", NOT_SAFE),
    ("0/0/9\rreload", NOT_SAFE),
    ("0/0/9\treload", NOT_SAFE),
    ("0/0/9\x85reload", NOT_SAFE),  # next line
    ("0/0/9\u2028reload", NOT_SAFE),  # line separator
    ("0/0/9\u2029reload", NOT_SAFE),  # paragraph separator
    ("0/0/9 ~", SAFE),  # a blank and the last printable ASCII character
    ("0/0/9\xa0\u200b\u00e9", SAFE),  # a no-break space (the first character past the C1 controls), a format
                                     # character and a letter are no controls
])
@pytest.mark.parametrize("os, listed, learnt_as, command", [
    ("lumo", "Gi%s", "Gi%s", "show interfaces Gi%s"),
    ("dravo", "Eth%s", "Ethernet%s", "show interface Ethernet%s"),  # the listing's short name made long
], ids=["lumo", "dravo"])
def test_a_name_from_the_device_goes_into_a_command_only_when_it_is_one_line_without_controls(
        caplog, name, kind, os, listed, learnt_as, command):
    caplog.set_level("INFO")
    module = __import__("quarl.libs.ops.interface.%s.interface" % os, fromlist=["Interface"])
    device = ListingDevice(os, [listed % "0/0/0", listed % name])
    learnt = module.Interface(device)
    learnt.learn()
    good, other = command % "0/0/0", command % name
    assert device.parsed[1] == good
    assert (other in device.parsed) is (kind == SAFE)
    assert learnt_as % name in learnt.info  # learnt from the listing all the same
    skipped = [r.getMessage() for r in caplog.records if r.name == module.__name__]
    if kind == NOT_SAFE:
        assert skipped[-1] == ("No details from %r: the name read from the device holds a line break or a control "
                               "character, and is put into no command" % other)
    else:
        assert not any("put into no command" in line for line in skipped)


def test_learn_sends_no_command_holding_a_control_character_of_an_interface_name(tmp_path):
    """`quarl learn interface` on R1, whose `show ip interface brief` lists an interface holding Ctrl-U: the
    command `show interfaces Gi0/0/9<Ctrl-U>reload` was sent, which a line-oriented connection runs as
    `reload`."""
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    recording = tmp_path / "examples" / "recordings" / "R1.yaml"
    text = recording.read_text()
    listing = "    Loopback0              10.255.0.1      YES manual up                    up\n"
    assert listing in text
    brief = text[text.index("  show ip interface brief: |\n"):text.index(listing) + len(listing)]
    rows = [line[4:] for line in brief.splitlines()[1:]]
    rows.append("Gi0/0/9\x15reload        unassigned      YES unset  administratively down down")
    recording.write_text(text.replace(brief, "  show ip interface brief: %s\n" % json.dumps("\n".join(rows) + "\n")))
    quarl = pathlib.Path(sys.executable).parent / "quarl"
    done = subprocess.run([str(quarl), "learn", "interface", "--testbed-file", "examples/testbed.yaml", "--devices",
                           "R1", "--output", "out"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    console = (tmp_path / "out" / "interface_lumo_R1_console.txt").read_text()
    assert "R1#show interfaces Gi0/0/0" in console.replace("GigabitEthernet", "Gi")  # the others' details
    assert "executing command 'show interfaces Gi0/0/9" not in console and "R1#show interfaces Gi0/0/9" not in console
    assert ("No details from 'show interfaces Gi0/0/9\\x15reload': the name read from the device holds a line break "
            "or a control character, and is put into no command") in console
    learnt = json.loads((tmp_path / "out" / "interface_lumo_R1_ops.txt").read_text())
    assert learnt["info"]["Gi0/0/9\x15reload"] == {"enabled": False, "oper_status": "down"}

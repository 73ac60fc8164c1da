"""The feature library's ops features: learnt on the example devices, pickled into profiles and compared."""
import copy
import pickle

import dill
import pytest

from kavex import async_
from quarl.libs.ops._feature import FeaturePickleError
from quarl.libs.ops.interface.lumo.interface import Interface
from quarl.utils.diff import Diff
from quarl.utils.profile import Profile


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

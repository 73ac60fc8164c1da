"""Profile learning: devices chosen per feature, one worker per device, results rebuilt and filed by device."""
import types

import dill
import pytest

from kavex.trialbook.exceptions import DatafileError
from quarl.utils import profile
from quarl.utils.profile import Profile, asynchronous_profile, load_datafile


class Feature:
    """A tiny ops feature: learns the device's name; pickles to text and back."""

    loaded_for = []

    def __init__(self, device):
        self.device_name = device.name

    def learn(self):
        self.learnt = "learnt on %s" % self.device_name

    def pickle(self, obj):
        return "feature:" + obj.device_name

    def unpickle(self, text):
        rebuilt = Feature.__new__(Feature)
        rebuilt.device_name = text.split(":")[1]
        rebuilt.learnt = "rebuilt"
        return rebuilt


class Unreadable(Feature):
    """A feature whose unpickle cannot be read: reading it raises `error`."""

    error = ValueError

    def pickle(self, obj):
        return dill.dumps({"learnt on": obj.device_name})

    @property
    def unpickle(self):
        raise self.error("no unpickle here")


@pytest.fixture
def load_class(monkeypatch):
    calls = []

    def load(entry, device):
        calls.append((entry, device.name))
        return Feature

    monkeypatch.setattr(profile, "load_class", load)
    return calls


@pytest.fixture
def saved(monkeypatch):
    """What learning hands to the module's `pickle`: a list of (profile copy, keywords)."""
    calls = []
    monkeypatch.setattr(profile, "pickle", lambda pts, **kwargs: calls.append(({k: dict(v) for k, v in pts.items()}, kwargs)))
    return calls


@pytest.fixture
def tb(fakes):
    D = fakes.Device
    return fakes.Testbed(D("R1", alias="uut"), D("R2", alias="helper"), D("R3"), D("R4", fails=("show bogus",)))


# ---- the worker -------------------------------------------------------------------------------


@pytest.mark.parametrize("feature, ops", [
    ("bgp", True),
    ("static_routing", True),
    ("show interfaces", False),
    ("show", False),
    ("showbiz", False),
    ("interfaces brief", False),
    ("", False),
])
def test_the_worker_learns_ops_features_and_parses_everything_else(feature, ops, fakes, load_class, caplog):
    caplog.set_level("INFO", logger="quarl.utils.profile")
    device = fakes.Device("R1", alias="uut")
    learnt_dict = {feature: {}}
    result = asynchronous_profile(device, feature, {"entry": 1}, learnt_dict)

    assert result is learnt_dict[feature] and list(result) == ["uut", "obj"]
    if ops:
        assert load_class == [({"entry": 1}, "R1")]
        assert result["uut"] == "feature:R1" and type(result["obj"]) is Feature and result["obj"].learnt == "learnt on R1"
    else:
        assert load_class == []
        assert dill.loads(result["uut"]) == {"parsed": feature, "on": "R1"} and result["obj"] == feature
    assert caplog.messages == [profile.banner("Profile '%s' on 'uut'" % feature)]


def test_the_worker_files_an_aliasless_device_under_its_name(fakes):
    assert list(asynchronous_profile(fakes.Device("R3"), "show x", None, {"show x": {}})) == ["R3", "obj"]


def failing(step):
    class Failing(Feature):
        def __init__(self, device):
            if step == "init":
                raise RuntimeError("cannot build")
            super().__init__(device)

        def learn(self):
            if step == "learn":
                raise RuntimeError("cannot learn")

        def pickle(self, obj):
            if step == "pickle":
                raise RuntimeError("cannot pickle")
            return "x"

        def __str__(self):
            return "Failing feature"

    return Failing


@pytest.mark.parametrize("step, text", [("init", "cannot build"), ("learn", "cannot learn"), ("load", "no class")])
def test_a_failure_to_learn_an_ops_feature_names_feature_and_device(step, text, fakes, monkeypatch):
    def load(entry, device):
        if step == "load":
            raise LookupError("no class")
        return failing(step)

    monkeypatch.setattr(profile, "load_class", load)
    with pytest.raises(Exception) as info:
        asynchronous_profile(fakes.Device("R1", alias="uut"), "bgp", {}, {"bgp": {}})
    assert type(info.value) is Exception
    assert str(info.value) == "Issue with loading a pts class or when learning the 'bgp' feature on device 'R1'\n" + text
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_a_failure_to_pickle_says_why_and_keeps_the_error_as_context(fakes, monkeypatch):
    monkeypatch.setattr(profile, "load_class", lambda entry, device: failing("pickle"))
    why = "^Issue while pickling the object 'Failing feature'\ncannot pickle$"
    with pytest.raises(Exception, match=why) as info:
        asynchronous_profile(fakes.Device("R1"), "bgp", {}, {"bgp": {}})
    assert str(info.value.__context__) == "cannot pickle" and info.value.__cause__ is None


def test_a_failure_to_parse_names_the_command(fakes):
    with pytest.raises(Exception) as info:
        asynchronous_profile(fakes.Device("R4", fails=("show bogus",)), "show bogus", {}, {"show bogus": {}})
    assert str(info.value) == "Issue with 'show bogus'\nno parser for 'show bogus'"
    assert info.value.__context__ is None


# ---- choosing devices and filing results ------------------------------------------------------


@pytest.mark.usefixtures("serial")
def test_features_are_learnt_on_their_devices_and_filed_by_device_key(tb, load_class, saved):
    pts_data = {"bgp": {"devices": ["R2", "R1", "R2", "R3"]}, "show ip route": {}}
    learnt = Profile.learn_features(["bgp", "show ip route"], tb, pts_data=pts_data, location="/loc", pts_name="n")

    assert list(learnt) == ["bgp", "show ip route"]
    assert list(learnt["bgp"]) == ["helper", "uut", "R3"]  # each device once, at its first position
    assert [(o.device_name, o.learnt) for o in learnt["bgp"].values()] == [("R2", "rebuilt"), ("R1", "rebuilt"),
                                                                            ("R3", "rebuilt")]
    assert learnt["show ip route"] == {"uut": {"parsed": "show ip route", "on": "R1"}}
    assert [name for _, name in load_class] == ["R2", "R1", "R3"]
    assert saved == [(learnt, {"location": "/loc", "pts_name": "n"})]


def test_the_parallel_call_gets_the_worker_and_one_call_per_device(tb, monkeypatch):
    calls = []

    def pcall(target, *, ckwargs, device):
        calls.append((target, dict(ckwargs), device))
        return []

    monkeypatch.setattr(profile, "pcall", pcall)
    entry = {"devices": ["R1", "R1"]}
    assert Profile.learn_features(["show x"], tb, pts_data={"show x": entry}, file=True) == {"show x": {}}
    ((target, common, devices),) = calls
    assert target is asynchronous_profile
    assert common == {"feature": "show x", "pts_data": entry, "learnt_dict": {"show x": {}}}
    assert devices == (tb.devices["R1"],)

    calls.clear()
    Profile.learn_features(["show x"], tb, pts_data={"show x": {"devices": []}}, file=True)
    assert calls[0][2] == ()  # an empty list does not fall back to the uut device


@pytest.mark.usefixtures("serial")
@pytest.mark.parametrize("entry", [{}, {"exclude": ["x"]}])
def test_without_a_device_list_the_uut_device_is_profiled(entry, tb, saved):
    assert list(Profile.learn_features(["show x"], tb, pts_data={"show x": entry})["show x"]) == ["uut"]


def test_a_listed_device_the_testbed_does_not_hold_is_an_error(tb, saved):
    with pytest.raises(ValueError) as info:
        Profile.learn_features(["show x"], tb, pts_data={"show x": {"devices": ["R1", "R9"]}})
    assert str(info.value) == ("The profile datafile lists device 'R9' for 'show x', but the testbed has no such "
                               "device")
    assert saved == []


@pytest.mark.usefixtures("serial")
@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_an_unpickle_that_cannot_be_read_counts_as_absent_unless_it_interrupts(error, tb, monkeypatch):
    monkeypatch.setattr(Unreadable, "error", error)
    monkeypatch.setattr(profile, "load_class", lambda entry, device: Unreadable)
    learn = lambda: Profile.learn_features(["bgp"], tb, pts_data={"bgp": {"devices": ["R1"]}}, file=True)
    if error is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            learn()
    else:
        assert learn() == {"bgp": {"uut": {"learnt on": "R1"}}}  # rebuilt by dill


@pytest.mark.parametrize("aliases, message", [
    ([None, "helper"], "^No 'uut' device was found$"),
    (["uut", "uut"], r"^More than one device were found with alias 'uut'; \[<FakeDevice R1>, <FakeDevice R2>\]$"),
])
def test_the_uut_device_must_be_unique(aliases, message, fakes):
    tb = fakes.Testbed(*(fakes.Device("R%d" % i, alias=alias) for i, alias in enumerate(aliases, 1)))
    with pytest.raises(Exception, match=message) as info:
        Profile.learn_features(["show x"], tb, pts_data={"show x": {}})
    assert type(info.value) is Exception


@pytest.mark.usefixtures("serial")
def test_a_worker_failure_fails_the_feature_and_saves_nothing(tb, saved):
    with pytest.raises(Exception) as info:
        Profile.learn_features(["show a", "show bogus"], tb,
                               pts_data={"show a": {}, "show bogus": {"devices": ["R1", "R4"]}})
    assert str(info.value) == "Failed in learning 'show bogus' feature\nIssue with 'show bogus'\nno parser for 'show bogus'"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert saved == []


def test_errors_before_learning(tb, monkeypatch):
    loads = []
    monkeypatch.setattr(profile, "load_datafile", lambda *args: loads.append(args) or {"show a": {}})
    with pytest.raises(KeyError, match="No features were passed to be learnt"):
        Profile.learn_features([], tb)
    assert loads == []
    with pytest.raises(KeyError) as info:
        Profile.learn_features(["show a", "show missing"], tb, pts_data={"show a": {}}, file=True)
    assert info.value.args == ("'show missing' does not exists in pts_data file",)


@pytest.mark.usefixtures("serial")
@pytest.mark.parametrize("given", [None, {}, ""])
def test_an_empty_datafile_argument_loads_the_default_datafile(given, tb, monkeypatch):
    loads = []
    monkeypatch.setattr(profile, "load_datafile", lambda *args: loads.append(args) or {"show a": {}})
    Profile.learn_features(["show a"], tb, pts_data=given, file=True)
    assert loads == [(profile.quarl_yamls.pts_datafile, profile.PtsdatafileLoader)]


@pytest.mark.usefixtures("serial")
def test_a_datafile_path_is_loaded(tb, tmp_path, saved):
    path = tmp_path / "pts.yaml"
    path.write_text("show a:\n  devices: [R2]\n")
    assert Profile.learn_features(["show a"], tb, pts_data=str(path), file=True) == {
        "show a": {"helper": {"parsed": "show a", "on": "R2"}}}


@pytest.mark.parametrize("name", ["missing.yaml", "."])
def test_a_datafile_path_that_names_no_file_fails_naming_it(name, tb, tmp_path):
    path = str(tmp_path / name)
    with pytest.raises(profile.DatafileError) as info:
        Profile.learn_features(["show a"], tb, pts_data=path)
    assert str(info.value) == "Failed to load the datafile '%s'" % path
    assert isinstance(info.value.__cause__, OSError) and info.value.__cause__.filename == path


def test_a_datafile_holding_a_value_of_the_wrong_kind_fails_naming_the_key(tb, tmp_path):
    path = tmp_path / "pts.yaml"
    path.write_text("show a:\n  devices: R2\n")
    with pytest.raises(profile.DatafileError) as info:
        Profile.learn_features(["show a"], tb, pts_data=str(path), file=True)
    assert str(info.value) == "Failed to load the datafile '%s'" % path
    assert str(info.value.__cause__) == ("profile datafile '%s', feature 'show a': 'devices' must be a list of device "
                                         "names, not the text 'R2'" % path)


# ---- the run profile --------------------------------------------------------------------------


@pytest.mark.usefixtures("serial")
def test_the_run_profile_is_saved_once_it_holds_every_profiled_feature(tb, saved):
    script = types.SimpleNamespace(parameters={"learnt_dict": {}}, pts_features=["show a", "show b"])
    pts_data = {"show a": {}, "show b": {"devices": ["R2"]}}

    def learn(feature, **kwargs):
        return Profile.learn_features(features=[feature], testbed=tb, pts_data=pts_data, current_instance="s1",
                                      testscript=script, **kwargs)

    assert learn("show a") == {"show a": {"uut": {"parsed": "show a", "on": "R1"}}}
    assert saved == [] and list(script.parameters["learnt_dict"]) == ["show a"]
    assert learn("show b", location="/l") == {"show b": {"helper": {"parsed": "show b", "on": "R2"}}}
    assert saved == [(script.parameters["learnt_dict"], {"location": "/l", "pts_name": None})]
    assert list(saved[0][0]) == ["show a", "show b"]

    pts_data["show a"] = {"devices": ["R3"]}
    learn("show a")
    assert script.parameters["learnt_dict"]["show a"] == {"R3": {"parsed": "show a", "on": "R3"}}
    assert len(saved) == 2

    learn("show a", file=True)
    assert len(saved) == 2


def test_load_datafile_reports_any_failure_as_a_datafile_error():
    class Loader:
        def load(self, datafile):
            raise OSError("unreadable")

    with pytest.raises(DatafileError, match="^Failed to load the datafile 'x.yaml'$") as info:
        load_datafile("x.yaml", Loader)
    assert str(info.value.__cause__) == "unreadable"
    with pytest.raises(DatafileError, match=r"^Failed to load the datafile '\('a', 'b'\)'$"):
        load_datafile(("a", "b"), Loader)
    assert load_datafile(datafile="p", cls=type("Ok", (), {"load": lambda self, d: {"read": d}})) == {"read": "p"}

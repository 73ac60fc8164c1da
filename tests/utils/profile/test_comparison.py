"""Profile comparison: device by device diffs with exclusions, and the boxed verdicts."""
import logging
import pathlib

import pytest

from quarl.utils import profile
from quarl.utils.diff import Diff
from quarl.utils.profile import Profile, pickle, summarize_comparison

GOLDEN = pathlib.Path(__file__).parent / "golden"


@pytest.fixture
def tb(fakes):
    D = fakes.Device
    return fakes.Testbed(D("R1", alias="uut"), D("R2", alias="helper"))


@pytest.fixture
def lookups(monkeypatch):
    """The feature library's exclusion lookups: none of them knows the feature unless a test says so."""
    def unknown(feature, device):
        raise LookupError(feature)

    monkeypatch.setattr(profile, "get_ops_exclude", unknown)
    monkeypatch.setattr(profile, "get_parser_exclude", unknown)
    return monkeypatch


def test_devices_are_compared_in_key_order_and_sorted_into_failed_and_passed(tb, lookups, caplog):
    caplog.set_level("INFO", logger="quarl.utils.profile")
    before = {"show a": {"R2": {"x": 1}, "R1": {"x": 1}}, "show b": {}, "only before": {}}
    after = {"show a": {"R2": {"x": 2}, "R1": {"x": 1}}, "show b": {}, "only after": {"R1": {}}}
    result = Profile.compare(before, after, pts_data={"unused": {}}, testbed=tb)

    assert list(result) == ["not_compared", "show a", "show b"]
    assert result["not_compared"] == {"only before", "only after"}
    assert list(result["show a"]) == ["failed", "passed"]
    (diff,) = result["show a"]["failed"].values()
    assert list(result["show a"]["failed"]) == ["R2"] and isinstance(diff, Diff) and str(diff) == "-x: 1\n+x: 2"
    assert result["show a"]["passed"] == {"R1": {}}
    assert result["show b"] == {"failed": {}, "passed": {}}
    assert caplog.messages == ["Verify 'show a' snapshot with initial snapshot for device 'R2'\n    Failed", "\n", "\n"]


@pytest.mark.parametrize("missing_from", ["second", "first"])
def test_a_device_of_one_profile_only_is_a_difference(missing_from, tb, lookups, caplog):
    caplog.set_level("INFO", logger="quarl.utils.profile")
    full = {"show a": {"R1": {"x": 1}, "R2": {"y": 2}}, "show b": {"R9": {}}, "show c": {"R1": {"z": 3}}}
    short = {"show a": {"R1": {"x": 1}}, "show b": {}, "show c": {"R1": {"z": 4}}}
    before, after = (full, short) if missing_from == "second" else (short, full)
    result = Profile.compare(before, after, pts_data={"unused": {}}, testbed=tb)
    # Every device of both profiles is compared: the one-sided device does not hide the others' verdicts.
    assert result["show a"]["passed"] == {"R1": {}} and result["show b"]["passed"] == {}
    sign = "-" if missing_from == "second" else "+"
    assert [(key, str(diff)) for key, diff in result["show a"]["failed"].items()] == [
        ("R2", "{0}R2: \n{0} y: 2".format(sign))]
    assert list(result["show b"]["failed"]) == ["R9"] and len(result["show b"]["failed"]["R9"].diffs) == 1
    assert list(result["show c"]["failed"]) == ["R1"] and result["show c"]["passed"] == {}
    failures = [message for message in caplog.messages if message != "\n"]
    assert sorted(failures) == ["Verify 'show %s' snapshot with initial snapshot for device '%s'\n    Failed" % pair
                                for pair in (("a", "R2"), ("b", "R9"), ("c", "R1"))]


@pytest.mark.parametrize("where", ["ops", "parser", "feature", "top"])
def test_a_difference_under_an_excluded_key_passes(where, tb, lookups):
    datafile = {"show a": {}}
    if where == "ops":
        lookups.setattr(profile, "get_ops_exclude", lambda feature, device: ["counter"])
    elif where == "parser":
        lookups.setattr(profile, "get_parser_exclude", lambda feature, device: ["counter"])
    elif where == "feature":
        datafile["show a"]["exclude"] = ["counter"]
    else:
        datafile["exclude"] = ["counter"]
    result = Profile.compare({"show a": {"R1": {"counter": 1, "Current configuration 1": "x"}}},
                             {"show a": {"R1": {"counter": 2, "Current configuration 2": "y"}}},
                             pts_data=datafile, testbed=tb)
    assert result["show a"] == {"failed": {}, "passed": {"R1": {}}}


def test_the_exclusion_list_of_one_device(tb, monkeypatch):
    made = []

    class RecordingDiff(Diff):
        def __init__(self, obj1, obj2, exclude):
            made.append((obj1, obj2, list(exclude)))
            super().__init__(obj1, obj2, exclude=exclude)

    asked = []
    monkeypatch.setattr(profile, "Diff", RecordingDiff)
    monkeypatch.setattr(profile, "get_ops_exclude", lambda feature, device: asked.append(device) or ["ops", "ops"])
    Profile.compare({"bgp": {"R1": {"a": 1}}}, {"bgp": {"R1": {"a": 1}}}, testbed=tb,
                    pts_data={"exclude": ["top"], "bgp": {"exclude": ["mine"]}}, verf_data={"ignored": True})
    assert made == [({"a": 1}, {"a": 1}, ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)",
                                         "ops_schema", "ops", "ops", "mine", "top"])]
    assert asked == [tb.devices["R1"]]


@pytest.mark.parametrize("given", [None, {}])
def test_an_empty_datafile_argument_loads_the_default_datafile(given, tb, lookups):
    loads = []
    lookups.setattr(profile, "load_datafile", lambda *args: loads.append(args) or {"exclude": ["x"]})
    assert Profile.compare({"f": {"R1": {"x": 1}}}, {"f": {"R1": {"x": 2}}}, given, tb)["f"]["passed"] == {"R1": {}}
    assert loads == [(profile.quarl_yamls.pts_datafile, profile.PtsdatafileLoader)]


def test_profiles_are_read_from_files(tb, lookups, tmp_path):
    first = pickle({"f": {"R1": {"x": 1}}}, location=str(tmp_path), pts_name="first")
    second = pickle({"f": {"R1": {"x": 2}}, "g": {"R2": {}}}, location=str(tmp_path), pts_name="second")
    result = Profile.compare(first, second, {"g": {}}, tb)
    assert result["not_compared"] == {"g"} and list(result["f"]["failed"]) == ["R1"]
    assert Profile.compare({}, second, {"f": {}}, tb) == {"not_compared": {"f", "g"}}


@pytest.mark.usefixtures("lookups")
@pytest.mark.parametrize("compare1, pts_data, testbed, error", [
    (None, {"f": {}}, None, "No Golden PTS profile file provided"),
    ({"f": {"R1": {}}}, {"f": {}}, None, AttributeError),
    ({"f": {"R1": {}}}, "no/such/file", "tb", profile.DatafileError),  # a path that names no file
    ({"f": {"R1": {}}}, {"f": {"exclude": 3}}, "tb", TypeError),
    ({"f": {"R1": []}}, {"f": {}}, "tb", TypeError),          # a list against a mapping
    ({"f": {"R1": {}}}, {"exclude": ["(unclosed"]}, "tb", ValueError),
])
def test_failures_reach_the_caller(compare1, pts_data, testbed, error, tb):
    with pytest.raises(Exception) as info:
        Profile.compare(compare1, {"f": {"R1": {}}}, pts_data, tb if testbed else None)
    if isinstance(error, str):
        assert type(info.value) is Exception and str(info.value) == error
    else:
        assert isinstance(info.value, error)


class Refusal(Exception):
    """An error of the user's own objects, which must reach the caller unchanged."""


class Raising:
    """Raises `error` once armed: armed after the profiles are built, so only the comparison meets it."""

    def __init__(self, error):
        self.error, self.armed = error, False

    def __call__(self):
        if self.armed:
            raise self.error


class ReadRaises(dict):
    """A device mapping whose reads of a learnt object run Python code, and raise when told to."""

    def __init__(self, fail, **devices):
        super().__init__(**devices)
        self.fail = fail

    def __getitem__(self, key):
        self.fail()
        return super().__getitem__(key)


@pytest.mark.usefixtures("lookups")
@pytest.mark.parametrize("error", [KeyboardInterrupt, Refusal])
@pytest.mark.parametrize("where", ["first profile's learnt object", "second profile's learnt object",
                                   "feature name", "datafile path test"])
def test_an_error_of_the_users_objects_reaches_the_caller_unchanged(where, error, tb):
    fail = Raising(error)
    first, second = ReadRaises(lambda: None, R1={"x": 1}), ReadRaises(lambda: None, R1={"x": 1})
    names, pts_data = ["show a", "show b"], {"show a": {}, "show b": {}}
    if where.startswith("first"):
        first.fail = fail
    elif where.startswith("second"):
        second.fail = fail
    elif where == "feature name":
        class Feature(str):
            def __hash__(self):
                fail()
                return str.__hash__(self)

            __eq__ = str.__eq__

        names = [Feature(name) for name in names]
    else:
        class Odd(type):
            def __getattr__(cls, name):
                fail()
                raise AttributeError(name)

        pts_data = Odd("Datafile", (), {})()
    before, after = dict(zip(names, [first, {}])), dict(zip(names, [second, {}]))
    fail.armed = True
    with pytest.raises(error):
        Profile.compare(before, after, pts_data, tb)


# ---- summaries --------------------------------------------------------------------------------


def logged(caplog):
    return "".join("{}\t{}\n".format(r.levelname, r.getMessage())
                   for r in caplog.records if r.name == "quarl.utils.summary")


@pytest.fixture
def summarized(tb, lookups):
    return Profile.compare({"show ip route": {"R1": {"routes": 1}, "R2": {"routes": 2}}, "bgp": {}},
                           {"show ip route": {"R2": {"routes": 2}, "R1": {"routes": 3}}, "ospf": {}},
                           {}, tb)


def test_the_verdicts_are_printed_as_boxes(summarized, caplog):
    caplog.set_level(logging.INFO, logger="quarl.utils.summary")
    summarized["not_compared"] = ["bgp", "ospf"]  # a fixed order for the golden text
    summarize_comparison(summarized)
    assert logged(caplog) == (GOLDEN / "comparison_summary.txt").read_text()


@pytest.mark.parametrize("passed_feature, print_not_compared, titles", [
    (None, True, ["Show Ip Route PTS Summary", "Bgp PTS Summary", "Ospf PTS Summary"]),
    ("", False, ["Show Ip Route PTS Summary"]),
    ("show ip route", False, ["Show Ip Route PTS Summary"]),
    ("bgp", True, ["Bgp PTS Summary", "Ospf PTS Summary"]),  # not-compared boxes are never filtered
    ("bgp", False, []),
])
def test_which_boxes_are_printed(passed_feature, print_not_compared, titles, summarized, monkeypatch):
    printed = []

    class Box(profile.Summary):
        def print(self):
            printed.append(self.title)

    monkeypatch.setattr(profile, "Summary", Box)
    summarized["not_compared"] = ["bgp", "ospf"]
    summarize_comparison(summarized, passed_feature, print_not_compared)
    assert printed == titles


def test_a_record_without_not_compared_fails_after_the_feature_boxes(summarized, monkeypatch):
    printed = []
    monkeypatch.setattr(profile.Summary, "print", lambda self: printed.append(self.title))
    del summarized["not_compared"]
    with pytest.raises(KeyError):
        summarize_comparison(summarized, print_not_compared=False)
    assert printed == ["Show Ip Route PTS Summary"]


def test_names_whose_hash_empties_the_lists_holding_them_are_all_compared(run_emptying):
    # A feature's or a device's name may empty, through gc.get_referrers, the lists holding it whenever it
    # is hashed: every feature and device is still compared and filed, and the process lives on.
    done = run_emptying("""
import types
from quarl.utils import profile
from quarl.utils.profile import Profile


class Key(str):
    armed = False

    def __hash__(self):
        if Key.armed:
            empty_lists_holding(self)
        return str.__hash__(self)


def unknown(feature, device):
    raise LookupError(feature)


profile.get_ops_exclude = profile.get_parser_exclude = unknown
testbed = types.SimpleNamespace(devices={name: object() for name in ("R1", "R2", "R3", "R4")})
before = {Key("show a"): {Key(name): {"x": 1} for name in ("R1", "R2", "R3", "R4")}, Key("show b"): {Key("R1"): {}}}
after = {Key("show a"): {Key(name): {"x": x} for name, x in (("R1", 1), ("R2", 1), ("R3", 2), ("R4", 2))},
         Key("show b"): {Key("R1"): {}}}
Key.armed = True
result = Profile.compare(before, after, pts_data={"unused": {}}, testbed=testbed)
Key.armed = False
print({feature: {verdict: sorted(devices) for verdict, devices in record.items()}
       for feature, record in result.items() if feature != "not_compared"})
""")
    assert (done.returncode, done.stdout) == (
        0, "{'show a': {'failed': ['R3', 'R4'], 'passed': ['R1', 'R2']}, 'show b': {'failed': [], 'passed': ['R1']}}\n"), \
        done.stderr[-2000:]

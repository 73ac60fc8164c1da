"""What importing the profile module binds, and the end-to-end use of profiles on the example testbed."""
import inspect
import os
import subprocess
import sys

import dill
import pytest

from quarl.utils import profile
from quarl.utils.profile import Profile, summarize_comparison


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_the_parallel_call_falls_back_to_kavex_async_only_on_an_import_error():
    fallback = run("import sys; sys.modules['kavex.async'] = None\n"
                   "import kavex.async_, quarl.utils.profile as p\n"
                   "assert p.pcall is kavex.async_.pcall")
    assert fallback.returncode == 0, fallback.stderr
    broken = run("import sys, types; sys.modules['kavex.async'] = types.ModuleType('kavex.async')\n"
                 "import quarl.utils.profile")
    assert broken.returncode != 0 and "AttributeError" in broken.stderr and "pcall" in broken.stderr


def test_names_bound_at_import():
    import jsonpickle
    import kavex.async_
    from quarl.utils.diff import Diff
    from quarl.utils.summary import Summary

    assert (profile.dill, profile.jsonpickle, profile.Diff, profile.Summary) == (dill, jsonpickle, Diff, Summary)
    assert profile.pcall is kavex.async_.pcall and profile.log.name == "quarl.utils.profile"
    assert [name for name in vars(Profile) if not name.startswith("__")] == ["compare", "learn_features"]
    assert inspect.signature(Profile.learn_features).parameters["features"].default is inspect.Parameter.empty
    assert Profile.compare.__self__ is Profile and Profile.compare.__qualname__ == "Profile.compare"


@pytest.mark.usefixtures("ops_library")
@pytest.mark.parametrize("pcall_mode", ["fork", "serial"])
def test_profiles_learnt_before_and_after_a_change_are_compared(pcall_mode, lab, tmp_path, monkeypatch, caplog):
    from kavex import async_

    monkeypatch.setattr(async_, "SERIAL", pcall_mode == "serial")
    caplog.set_level("INFO")
    out = tmp_path / "out"
    out.mkdir()
    features = ["platform", "show version", "show ip route"]
    pts_data = profile.load_datafile(profile.quarl_yamls.pts_datafile, profile.PtsdatafileLoader)
    pts_data["show ip route"] = {"devices": ["R1"]}
    pts_data["platform"] = {"devices": ["R1", "R2"], "source": {"class": "quarl.libs.ops.profiled_platform.platform.Platform"}}

    before = Profile.learn_features(features, lab, pts_data, location=str(out), pts_name="before")
    assert {feature: list(devices) for feature, devices in before.items()} == {
        "platform": ["uut", "helper"], "show version": ["uut"], "show ip route": ["uut"]}
    assert (before["platform"]["helper"].os, before["platform"]["uut"].version) == ("DR-OS", "17.6.3")
    assert sorted(os.listdir(out)) == ["before", "before_helper_platform_pts.json", "before_uut_platform_pts.json",
                                            "before_uut_show ip route_pts.json", "before_uut_show version_pts.json"]
    with open(out / "before", "rb") as stream:
        assert list(dill.load(stream)) == features

    after = Profile.learn_features(features[:2], lab, pts_data, file=True)
    after["platform"]["helper"].uptime = "1 day"        # excluded by the platform feature itself
    after["show version"]["uut"]["version"]["version"] = "17.9.1"
    result = Profile.compare(str(out / "before"), after, pts_data, lab)

    assert result["not_compared"] == {"show ip route"}
    assert result["platform"] == {"failed": {}, "passed": {"helper": {}, "uut": {}}}
    assert list(result["show version"]["failed"]) == ["uut"]
    assert str(result["show version"]["failed"]["uut"]).splitlines() == [
        " version:", "- version: 17.6.3", "+ version: 17.9.1"]

    caplog.clear()
    summarize_comparison(result, passed_feature="show version", print_not_compared=False)
    rows = [r.getMessage() for r in caplog.records if r.name == "quarl.utils.summary"]
    assert rows[1].startswith(" | Show Version PTS Summary") and "| + version: 17.9.1" in "".join(rows)

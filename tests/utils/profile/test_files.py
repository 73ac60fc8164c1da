"""Profile files: one dill pickle of the whole profile, and one readable JSON snapshot per feature and device."""
import os
import types

import dill
import pytest

from quarl.base import Base
from quarl.utils import profile
from quarl.utils.profile import pickle, unpickle


class Learnt(Base):
    """A learnt feature object, with a nested object and a mapping."""


def make_profile():
    inner = Learnt(area="0.0.0.0", cost=10)
    return {
        "ospf": {"uut": Learnt(router_id="1.1.1.1", areas={"0": inner}, enabled=True)},
        "show version": {"uut": {"version": {"os": "Lumo", "uptime": "2 days"}}, "helper": {"platform": {"os": "DR-OS"}}},
    }


def listing(directory):
    return sorted(os.listdir(directory))


def test_profile_is_saved_as_one_pickle_and_read_back(run_dir):
    pts = make_profile()
    path = pickle(pts)

    assert path == os.path.join(str(run_dir), "pts")
    assert listing(run_dir) == ["pts", "pts_helper_show version_pts.json", "pts_uut_ospf_pts.json",
                                "pts_uut_show version_pts.json"]
    loaded = unpickle(path)
    with open(path, "rb") as stream:
        plain = dill.load(stream)
    for other in (loaded, plain):
        assert list(other) == list(pts)
        assert other["show version"] == pts["show version"]
        ospf = other["ospf"]["uut"]
        assert (ospf.router_id, ospf.areas["0"].cost, type(ospf)) == ("1.1.1.1", 10, Learnt)


def test_snapshot_holds_its_own_feature_and_device_without_class_tags(run_dir):
    pickle(make_profile())

    assert (run_dir / "pts_uut_ospf_pts.json").read_text() == (
        '{\n'
        '    "ospf": {\n'
        '        "uut": {\n'
        '            "router_id": "1.1.1.1",\n'
        '            "areas": {\n'
        '                "0": {\n'
        '                    "area": "0.0.0.0",\n'
        '                    "cost": 10\n'
        '                }\n'
        '            },\n'
        '            "enabled": true\n'
        '        }\n'
        '    }\n'
        '}')
    assert (run_dir / "pts_helper_show version_pts.json").read_text() == (
        '{\n    "show version": {\n        "helper": {\n            "platform": {\n'
        '                "os": "DR-OS"\n            }\n        }\n    }\n}')


def test_snapshot_is_plain_ascii(run_dir):
    pickle({"show clock": {"R1": {"zone": "Zürich", "empty": {}, "list": []}}})
    assert (run_dir / "pts_R1_show clock_pts.json").read_text() == (
        '{\n    "show clock": {\n        "R1": {\n            "zone": "Z\\u00fcrich",\n'
        '            "empty": {},\n            "list": []\n        }\n    }\n}')


@pytest.mark.parametrize("pts", [None, {}])
def test_an_empty_profile_writes_nothing_and_reads_no_run_directory(pts, monkeypatch, tmp_path):
    monkeypatch.setattr(profile, "runtime", None)  # reading the run directory would fail
    assert pickle(pts) is None
    assert pickle(pts, location=str(tmp_path)) is None
    assert listing(tmp_path) == []


@pytest.mark.parametrize("location, pts_name", [("", None), (None, ""), ("", "")])
def test_empty_location_and_name_mean_the_defaults(location, pts_name, run_dir):
    assert pickle({"f": {"d": {"k": 1}}}, location=location, pts_name=pts_name) == os.path.join(str(run_dir), "pts")
    assert listing(run_dir) == ["pts", "pts_d_f_pts.json"]


def test_features_without_devices_give_only_the_profile_file(tmp_path):
    assert pickle({"bgp": {}, "ospf": {}}, location=str(tmp_path), pts_name="golden") == str(tmp_path / "golden")
    assert listing(tmp_path) == ["golden"]


def test_saving_again_replaces_the_files(tmp_path):
    pickle({"f": {"d": {"first": 1, "more": [1, 2, 3]}}}, location=str(tmp_path))
    pickle({"f": {"d": {"second": 2}}}, location=str(tmp_path))
    assert unpickle(str(tmp_path / "pts")) == {"f": {"d": {"second": 2}}}
    assert (tmp_path / "pts_d_f_pts.json").read_text() == '{\n    "f": {\n        "d": {\n            "second": 2\n        }\n    }\n}'
    assert listing(tmp_path) == ["pts", "pts_d_f_pts.json"]


def test_a_name_with_a_folder_keeps_the_snapshots_beside_the_profile_file(tmp_path):
    (tmp_path / "a").mkdir()
    path = pickle({"f": {"d": 1}}, location=str(tmp_path), pts_name="a/b")
    assert path == str(tmp_path / "a" / "b")
    assert listing(tmp_path / "a") == ["b", "b_d_f_pts.json"]


def test_an_absolute_name_inside_the_directory_is_accepted(tmp_path):
    path = pickle({"f": {"d": 1}}, location=str(tmp_path), pts_name=str(tmp_path / "golden"))
    assert path == str(tmp_path / "golden")
    assert listing(tmp_path) == ["golden", "golden_d_f_pts.json"]


@pytest.mark.parametrize("pts_name", ["../escaped", "/tmp/elsewhere/pts", ".", "a/../../escaped"])
def test_a_name_that_leaves_the_directory_is_refused_before_anything_is_written(pts_name, tmp_path):
    inner = tmp_path / "inner"
    inner.mkdir()
    with pytest.raises(ValueError, match="pts_name .* names a file outside the directory"):
        pickle({"f": {"d": 1}}, location=str(inner), pts_name=pts_name)
    assert listing(tmp_path) == ["inner"] and listing(inner) == []


def test_feature_names_and_device_keys_never_reach_into_other_folders(tmp_path):
    inner = tmp_path / "inner"
    (inner / "pts_uut_show interface Ethernet1").mkdir(parents=True)
    pickle({"show interface Ethernet1/1": {"uut": {"up": True}}, "x": {"../../d": 1}}, location=str(inner))
    assert listing(tmp_path) == ["inner"]
    assert listing(inner) == ["pts", "pts_.._.._d_x_pts.json", "pts_uut_show interface Ethernet1",
                              "pts_uut_show interface Ethernet1_1_pts.json"]
    assert listing(inner / "pts_uut_show interface Ethernet1") == []


class Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot pickle this")


def test_a_profile_that_cannot_be_pickled_leaves_the_previous_file_whole(tmp_path):
    pickle({"f": {"d": 1}}, location=str(tmp_path))
    with pytest.raises(TypeError, match="cannot pickle this"):
        pickle({"f": {"d": Unpicklable()}}, location=str(tmp_path))
    assert unpickle(str(tmp_path / "pts")) == {"f": {"d": 1}}
    assert listing(tmp_path) == ["pts", "pts_d_f_pts.json"]


def test_a_failing_snapshot_keeps_the_profile_and_earlier_snapshots_and_leaves_no_partial_file(tmp_path):
    with pytest.raises(AttributeError):
        pickle({"a": {"d": 1}, "b": ["no", "items"], "c": {"d": 3}}, location=str(tmp_path))
    assert unpickle(str(tmp_path / "pts"))["b"] == ["no", "items"]
    assert listing(tmp_path) == ["pts", "pts_d_a_pts.json"]


def test_a_missing_directory_is_the_operating_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        pickle({"f": {"d": 1}}, location=str(tmp_path / "missing"))


@pytest.mark.parametrize("file", [None, ""])
def test_unpickle_without_a_file(file):
    with pytest.raises(Exception, match="^No Golden PTS profile file provided$") as info:
        unpickle(file)
    assert type(info.value) is Exception


def test_unpickle_of_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        unpickle(str(tmp_path / "missing"))


def test_the_writer_reads_the_run_directory_and_trimmer_when_called(tmp_path, monkeypatch):
    trimmed = []

    def trim(data, keys):
        trimmed.append(keys)
        return {"trimmed": True}

    monkeypatch.setattr(profile, "runtime", types.SimpleNamespace(directory=str(tmp_path)))
    monkeypatch.setattr(profile, "recursive_trim", trim)
    pickle({"f": {"d": 1}})
    assert trimmed == [["py/object", "__dict__"]]
    assert (tmp_path / "pts_d_f_pts.json").read_text() == '{\n    "trimmed": true\n}'

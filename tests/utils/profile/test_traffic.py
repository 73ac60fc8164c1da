"""Traffic profile tables kept as text, and traffic stream data files."""
import os

import prettytable
import pytest
import yaml

from quarl.harness.exceptions import QuarlTgnError
from quarl.utils import profile
from quarl.utils.profile import pickle_traffic, unpickle_stream_data, unpickle_traffic

COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta", "Tx Frame Rate",
           "Rx Frame Rate", "Loss %", "Outage (seconds)"]
ROWS = [
    ["1/1 -> 1/2", "ipv4-stream", 1000, 998, 2, 100.5, 99.8, "0.2", 0.021],
    ["1/2 -> 1/1", "ipv6 stream", 1000, 1000, 0, 100.0, 100.0, "", 0],
]


def table(rows=ROWS, align="c"):
    t = prettytable.PrettyTable()
    t.field_names = COLUMNS
    for row in rows:
        t.add_row(row)
    t.align = align
    return t


def test_a_saved_table_reads_back_as_text_cells_left_aligned(run_dir):
    path = pickle_traffic(table(align="r"))
    assert path == os.path.join(str(run_dir), "traffic_profile")
    assert (run_dir / "traffic_profile").read_text() == table(align="r").get_string()

    read = unpickle_traffic(path)
    assert read.field_names == COLUMNS
    assert read.rows == [[str(cell) for cell in row] for row in ROWS]
    assert {read.align[column] for column in COLUMNS} == {"l"}


def test_an_empty_table_reads_back_empty(tmp_path):
    assert unpickle_traffic(pickle_traffic(table([]), location=str(tmp_path))).rows == []


@pytest.mark.parametrize("not_a_table", [None, "", [["a"]], prettytable])
def test_only_tables_are_saved(not_a_table, run_dir, caplog):
    caplog.set_level("INFO", logger="quarl.utils.profile")
    assert pickle_traffic(not_a_table) is None
    assert os.listdir(run_dir) == [] and caplog.messages == []


@pytest.mark.parametrize("location, name", [("", None), (None, ""), ("", "")])
def test_empty_location_and_name_mean_the_defaults(location, name, run_dir, caplog):
    caplog.set_level("INFO", logger="quarl.utils.profile")
    assert pickle_traffic(table(), location, name) == os.path.join(str(run_dir), "traffic_profile")
    assert caplog.messages == [profile.banner("Save traffic profile to Quarl Logs")]


def test_saving_again_replaces_the_file(tmp_path):
    pickle_traffic(table(), location=str(tmp_path), tgn_profile_name="golden_traffic_profile")
    pickle_traffic(table(ROWS[:1]), location=str(tmp_path), tgn_profile_name="golden_traffic_profile")
    assert len(unpickle_traffic(str(tmp_path / "golden_traffic_profile")).rows) == 1
    assert os.listdir(tmp_path) == ["golden_traffic_profile"]


@pytest.mark.parametrize("name", ["../elsewhere", "/tmp/elsewhere"])
def test_a_name_that_leaves_the_directory_is_refused(name, tmp_path):
    inner = tmp_path / "inner"
    inner.mkdir()
    with pytest.raises(ValueError, match="tgn_profile_name .* outside the directory"):
        pickle_traffic(table(), location=str(inner), tgn_profile_name=name)
    assert os.listdir(tmp_path) == ["inner"] and os.listdir(inner) == []


def test_rule_and_header_look_alikes_are_skipped(tmp_path):
    rows = [["a", "b", 1, 2, 3, 4, 5, "6", 7], ["x", "--------", 1, 2, 3, 4, 5, "6", 7],
            ["x", "Outage (seconds)", 1, 2, 3, 4, 5, "6", 7]]
    assert unpickle_traffic(pickle_traffic(table(rows), str(tmp_path))).rows == [["a", "b", "1", "2", "3", "4", "5", "6", "7"]]


def test_a_hand_written_file_is_read_by_its_bars(tmp_path):
    path = tmp_path / "tp"
    path.write_text("|a|b | c |d|e|f|g|h|  |\r\n+--------+\x1c| 1| 2| 3| 4| 5| 6| 7| 8| 9|\n")
    assert unpickle_traffic(str(path)).rows == [["a", "b", "c", "d", "e", "f", "g", "h", ""],
                                                ["1", "2", "3", "4", "5", "6", "7", "8", "9"]]


@pytest.mark.parametrize("content", ["\n|a|b|c|d|e|f|g|h|i|\n", "no bars at all\n", "|a|b|c|d|e|f|g|h|i|j|\n"])
def test_a_line_with_the_wrong_number_of_cells_is_the_table_librarys_error(content, tmp_path):
    path = tmp_path / "tp"
    path.write_text(content)
    with pytest.raises(ValueError):
        unpickle_traffic(str(path))


def test_the_golden_profile_of_the_branch(tmp_path, monkeypatch):
    golden = tmp_path / "golden"
    (golden / "feature" / "x").mkdir(parents=True)
    pickle_traffic(table(), location=str(golden / "feature" / "x"), tgn_profile_name="golden_traffic_profile")
    monkeypatch.setenv("BRANCH", "feature/x")
    assert len(unpickle_traffic(str(golden)).rows) == 2
    plain = pickle_traffic(table(ROWS[:1]), location=str(tmp_path))
    assert len(unpickle_traffic(plain).rows) == 1  # a file ignores BRANCH

    monkeypatch.setenv("BRANCH", "other")
    with pytest.raises(QuarlTgnError, match="^Golden traffic profile file not found$"):
        unpickle_traffic(str(golden))
    monkeypatch.delenv("BRANCH")
    for missing in (golden, tmp_path / "nothing"):
        with pytest.raises(QuarlTgnError, match="^Golden traffic profile is a directory, branch information not provided$"):
            unpickle_traffic(str(missing))


# ---- stream data ------------------------------------------------------------------------------

STREAMS = "# outage per stream\ntraffic_streams:\n  ipv4-stream: {max_outage: 120, tolerance: 2}\n  ipv6: {loss: 0}\n"


@pytest.fixture
def streams(tmp_path):
    path = tmp_path / "streams.yaml"
    path.write_text(STREAMS)
    return str(path)


def test_stream_data_is_read_without_a_copy_by_default(streams, run_dir, caplog):
    caplog.set_level("INFO", logger="quarl.utils.profile")
    assert unpickle_stream_data(streams) == yaml.safe_load(STREAMS)
    assert unpickle_stream_data(streams, copy=False, copy_file="c") == yaml.safe_load(STREAMS)
    assert unpickle_stream_data(streams, copy=True, copy_file="") == yaml.safe_load(STREAMS)
    assert os.listdir(run_dir) == []
    assert caplog.messages == [profile.banner("Reading traffic streams data file")] * 3


def test_the_copy_goes_to_the_run_directory_in_block_style(streams, run_dir):
    copy = run_dir / "initialize_traffic_stream_data.yaml"
    copy.write_text("old content that is longer than the new one\n" * 20)
    data = unpickle_stream_data(streams, True, "initialize_traffic_stream_data")
    assert copy.read_text() == yaml.dump(data, default_flow_style=False)
    assert "{" not in copy.read_text() and yaml.safe_load(copy.read_text()) == data
    assert os.listdir(run_dir) == ["initialize_traffic_stream_data.yaml"]


def test_any_document_is_returned(tmp_path, run_dir):
    (tmp_path / "empty.yaml").write_text("")
    (tmp_path / "list.yaml").write_text("- a\n- b\n")
    assert unpickle_stream_data(str(tmp_path / "empty.yaml"), copy=True, copy_file="c") is None
    assert yaml.safe_load((run_dir / "c.yaml").read_text()) is None
    assert unpickle_stream_data(str(tmp_path / "list.yaml")) == ["a", "b"]


@pytest.mark.parametrize("content", ["a: [unclosed\n", "a: 1\n---\nb: 2\n", "!!python/object:os.system {}\n"])
def test_bad_yaml_is_the_yaml_librarys_error_and_makes_no_copy(content, tmp_path, run_dir):
    path = tmp_path / "bad.yaml"
    path.write_text(content)
    with pytest.raises(yaml.YAMLError):
        unpickle_stream_data(str(path), True, "copy")
    assert os.listdir(run_dir) == []


def test_a_missing_file_or_a_directory_is_not_stream_data(tmp_path):
    for path in (tmp_path, tmp_path / "missing.yaml"):
        with pytest.raises(QuarlTgnError, match="^Traffic stream data file not found$"):
            unpickle_stream_data(str(path))


def test_a_copy_name_that_leaves_the_run_directory_is_refused(streams, run_dir):
    with pytest.raises(ValueError, match="copy_file '../escaped' names a file outside the directory"):
        unpickle_stream_data(streams, True, "../escaped")
    assert os.listdir(run_dir) == [] and not os.path.exists(run_dir.parent / "escaped.yaml")

"""oper_fill_tabular: output collection and normalisation, key columns, the hand-over to the engine."""
import pytest

from quarl.carver import _carver, core
from quarl.carver._carver import oper_fill_tabular

BRIEF = (
    "Interface              IP-Address      OK? Method Status                Protocol\n"
    "GigabitEthernet0/0/0   10.1.12.1       YES manual up                    up\n"
    "GigabitEthernet0/0/1   unassigned      YES unset  administratively down down\n"
)
FIELDS = ["Interface", "IP-Address", "OK?", "Method", "Status", "Protocol"]


@pytest.fixture
def engine_init(monkeypatch):
    """Records the arguments of the engine constructor instead of parsing."""
    calls = []
    monkeypatch.setattr(core.column_table_result_core_t, "__init__", lambda *args: calls.append(args))
    return calls


def test_output_is_normalised_and_handed_to_the_engine(engine_init):
    t = oper_fill_tabular(device_output="a\r\nb\r\n", header_fields=["h"], index=2, delimiter="|")
    assert core.text_to_parse == {"device_name": "a\nb\n\n"}
    assert t.index == [2] and t.entries == {}
    assert engine_init == [(t, ["h"], None, 2, None, None, False, None, None, "device_name", "|")]
    assert (t._refresh_cache, t._refresh_cache_init, t._device_conn_alias, t._device_os) == (True, True, "any", None)
    for absent in ("raw_cli", "_errors", "_fill"):
        assert not hasattr(t, absent)


def test_list_index_is_kept_as_the_same_object(engine_init):
    index = [0, 3]
    t = oper_fill_tabular(None, None, True, FIELDS, "end", index, "skip", "title", True, ["l"] * 6, True, "sl",
                          None, "out", "lumo", "")
    assert t.index is index and engine_init[0][3] is index
    assert engine_init[0][1:] == (FIELDS, "end", index, "skip", "title", True, ["l"] * 6, "sl", "device_name", "")
    assert core.text_to_parse["device_name"] == "out\n"


@pytest.mark.parametrize("index", [(0, 3), "0", 1.0])
def test_index_neither_int_nor_list(engine_init, index):
    with pytest.raises(ValueError) as info:
        oper_fill_tabular(device_output="out", header_fields=FIELDS, index=index)
    assert str(info.value) == "%s is not an int or list of ints" % (index,)
    assert core.text_to_parse == {} and engine_init == []


def test_bool_index_counts_as_an_int(engine_init):
    assert oper_fill_tabular(device_output="x", index=True).index == [True]


@pytest.mark.parametrize("output", [None, ""])
def test_neither_device_nor_output(output):
    with pytest.raises(AttributeError) as info:
        oper_fill_tabular(device_output=output, header_fields=FIELDS)
    message = str(info.value)
    assert message.startswith("Neither 'device' nor 'device_output' (device output might be empty) has been passed "
                              "when calling '<quarl.carver._carver.oper_fill_tabular object at ")


def test_device_output_parsed_by_the_engine():
    t = oper_fill_tabular(device_output=BRIEF, header_fields=FIELDS, label_fields=[f.lower() for f in FIELDS])
    assert t.entries["GigabitEthernet0/0/1"]["status"] == "administratively down"
    assert sorted(t.entries) == ["GigabitEthernet0/0/0", "GigabitEthernet0/0/1"]


def test_refresh_runs_the_command_every_time(fake_device):
    device = fake_device(answers={"show ip interface brief": BRIEF})
    for _ in range(2):
        t = oper_fill_tabular(device, "show ip interface brief", header_fields=FIELDS, index=[4, 0])
    assert device.ran == ["show ip interface brief"] * 2
    assert set(t.entries["up"]) == {"GigabitEthernet0/0/0"}
    assert _carver.showCmdCache.cache["R1"] == BRIEF
    assert core.text_to_parse["R1"] == BRIEF + "\n"


def test_cache_without_refresh(fake_device, warnings_logged):
    device = fake_device(answers={"show ip interface brief": BRIEF, "show other": "x"})
    t = oper_fill_tabular(device, "show ip interface brief", False, FIELDS, is_run_command=True)
    assert warnings_logged() == ["refresh_cache = False but no output found for R1 => collect output"]
    assert device.ran == ["show ip interface brief"] and len(t.entries) == 2

    # another command's cached output is what a table without refresh reads
    _carver.showCmdCache.cache["R1"] = BRIEF.replace("10.1.12.1", "10.1.12.9")
    t = oper_fill_tabular(device, "show other", False, FIELDS)
    assert device.ran == ["show ip interface brief"]
    assert t.entries["GigabitEthernet0/0/0"]["IP-Address"] == "10.1.12.9"


def test_output_that_is_not_text_fails_at_normalisation():
    with pytest.raises(AttributeError, match="replace"):
        oper_fill_tabular(_carver.Device("R7"), "show x", header_fields=FIELDS)


def test_engine_failure_leaves_the_normalised_text():
    with pytest.raises(ValueError, match="no header line"):
        oper_fill_tabular(device_output="nothing here", header_fields=FIELDS)
    assert core.text_to_parse == {"device_name": "nothing here\n"}

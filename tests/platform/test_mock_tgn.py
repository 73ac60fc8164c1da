"""The mock traffic generator: a chassis recording, traffic configurations, simulated counters and the
traffic operations that a device of type "tgn" answers through its connection."""

import prettytable
import pytest

from kavex.topology import loader
from quarl.harness.exceptions import QuarlTgnError

TESTBED = """\
devices:
  TG1:
    type: tgn
    connections: {tgn: {class: tgn, recording: chassis.yaml}}
"""

CONFIGURATION = """\
ports: [1/1, 1/2]
traffic_streams:
  voice: {source: 1/1, destination: 1/2, rate: 100}
  video: {source: 1/2, destination: 1/1, rate: 1000}
"""


@pytest.fixture
def lab(tmp_path):
    def make(chassis="ports: [1/1, 1/2]\nloss: {video: 1}\noutage: {voice: 2}\n"):
        (tmp_path / "chassis.yaml").write_text(chassis)
        (tmp_path / "testbed.yaml").write_text(TESTBED)
        (tmp_path / "traffic.yaml").write_text(CONFIGURATION)
        return loader.load(str(tmp_path / "testbed.yaml")).devices["TG1"]

    return make


@pytest.fixture
def tg1(lab, tmp_path):
    device = lab()
    device.connect(via="tgn", log_stdout=False, config=str(tmp_path / "traffic.yaml"))
    yield device
    device.disconnect()


def test_the_device_answers_traffic_operations_through_its_connection(lab, tmp_path):
    device = lab()
    with pytest.raises(AttributeError):
        device.start_traffic
    device.connect(via="tgn", alias="tgn", log_stdout=False)
    assert device.is_connected() and device.start_traffic == device.tgn.start_traffic
    with pytest.raises(QuarlTgnError, match="TG1: start_traffic: no traffic configuration is loaded"):
        device.start_traffic(wait_time=1)
    device.load_configuration(configuration=str(tmp_path / "traffic.yaml"), wait_time=5)
    assert device.get_traffic_stream_names() == ["voice", "video"]
    device.assign_pulsor_ports(wait_time=1)
    assert device.tgn.assigned_ports == {"1/1": "1/1", "1/2": "1/2"} and device.tgn.clock == 6


def test_counters_follow_simulated_time_with_outage_and_loss(tg1):
    tg1.start_traffic(wait_time=10)
    rows = {row[1]: row for row in tg1.create_traffic_streams_table().rows}
    assert rows == {"voice": ["1/1-1/2", "voice", 1000, 800, 200, 100, 100, 20.0, 2.0],
                    "video": ["1/2-1/1", "video", 10000, 9900, 100, 1000, 990, 1.0, 0.1]}
    tg1.clear_statistics(wait_time=10)
    assert [row[2:5] for row in tg1.create_traffic_streams_table().rows] == [[1000, 1000, 0], [10000, 9900, 100]]


def test_loss_check_checks_again_until_the_outage_is_amortised(tg1):
    tg1.start_traffic(wait_time=10)
    with pytest.raises(QuarlTgnError, match="voice: loss 20.0% > 15%"):
        tg1.check_traffic_loss(loss_tolerance=15, check_iteration=1)
    tg1.check_traffic_loss(loss_tolerance=15, check_iteration=2, check_interval=60)  # 2s out of 70s
    with pytest.raises(QuarlTgnError, match="video: loss 1.0% > 0.5%"):
        tg1.check_traffic_loss(outage_dict={"traffic_streams": {"video": {"loss_tolerance": 0.5}}})


def test_profiles_compare_after_a_round_trip_through_text(tg1, tmp_path):
    from quarl.utils.profile import pickle_traffic, unpickle_traffic

    tg1.start_traffic(wait_time=100)
    golden = unpickle_traffic(pickle_traffic(tg1.create_traffic_streams_table(set_golden=True), str(tmp_path), "g"))
    tg1.compare_traffic_profile(profile1=tg1.create_traffic_streams_table(), profile2=golden)
    tg1.default.chassis.loss["video"] = 5
    differ = "video: loss 5.0% against 1.0%\nvideo: Rx Frame Rate 950.0 against 990.0"
    with pytest.raises(QuarlTgnError, match=differ):
        tg1.compare_traffic_profile(profile1=tg1.create_traffic_streams_table(), profile2=golden, loss_tolerance=0)
    with pytest.raises(QuarlTgnError, match="not a traffic profile table"):
        tg1.compare_traffic_profile(profile1=prettytable.PrettyTable(["a"]), profile2=golden)


@pytest.mark.parametrize("chassis, operation, message", [
    ("connect_failure: chassis powered off\n", "connect", "failed to connect to TG1 via 'tgn': chassis powered off"),
    ("failures: {start_all_protocols: BGP peer down}\n", "start_all_protocols",
     "TG1: start_all_protocols failed: BGP peer down"),
    ("ports: [1/1]\n", "assign_pulsor_ports", "TG1: the chassis has no port 1/2"),
])
def test_scripted_failures_raise_quarl_tgn_error(lab, tmp_path, chassis, operation, message):
    device = lab(chassis)
    with pytest.raises(QuarlTgnError, match=message):
        device.connect(via="tgn", log_stdout=False, config=str(tmp_path / "traffic.yaml"))
        getattr(device, operation)(wait_time=0)
    device.disconnect()


@pytest.mark.parametrize("content, message", [
    (None, "cannot read traffic configuration"),
    ("traffic_streams: {s: {rate: fast}}\n", "the rate of stream s must be frames per second"),
    ("ports: 1/1\n", "'ports' must be a list"),
    # A stream pasted twice under one name would silently replace the first.
    ("traffic_streams:\n  s: {rate: 10}\n  s: {rate: 20}\n", "key 's' is given twice, at lines 2 and 3"),
])
def test_bad_traffic_configurations(tg1, tmp_path, content, message):
    path = tmp_path / "bad.yaml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(QuarlTgnError, match=message):
        tg1.load_configuration(configuration=str(path))


def test_bad_chassis_recording_is_a_testbed_error(lab):
    with pytest.raises(loader.TestbedFileError, match="chassis.yaml': unknown key\\(s\\) speed"):
        lab("speed: 10G\n")

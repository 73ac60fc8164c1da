"""The traffic-generator sections of the harness: initialize_traffic, profile_traffic, stop_traffic and the
option-table variants initialize_traffic_tcl and stop_traffic_tcl.

The sections run with the test engine's own steps on fake traffic-generator devices that record every
operation; the end-to-end tests at the bottom drive the mock traffic generator of a testbed file."""

import inspect
import logging
import os
import types
import warnings

import pytest
import yaml

from kavex.trialbook import Steps
from kavex.trialbook.sections import CommonCleanup, CommonSetup
from kavex.trialbook.signals import ResultSignal, StepSignal
from quarl.harness.exceptions import QuarlTgnError

LOGGER = "quarl.harness._benchwork"
URL = "https://quarl.example/doc"
DOC_LINE = "For more information visit Quarl traffic section %s/userguide/harness/user/traffic.html" % URL


@pytest.fixture
def bw():
    import quarl.harness._benchwork as module

    return module


@pytest.fixture
def lines(caplog):
    """The module's log lines as (level, text)."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class FakeTgn:
    """A traffic-generator device that records its operations in `calls` as (device, operation, kwargs).

    `fail` maps an operation to the exception it raises; `returns` to what it returns.  `connect` with an
    `alias` makes `connection` (another FakeTgn) readable under that alias."""

    def __init__(self, name, calls, fail=None, returns=None, connected=True):
        self.name = name
        self._calls, self._fail, self._returns = calls, dict(fail or {}), dict(returns or {})
        self._connected = connected
        self.connection = None

    def __getattr__(self, operation):
        if operation.startswith("_"):
            raise AttributeError(operation)

        def call(*args, **kwargs):
            assert not args, "traffic operations take keyword arguments only"
            self._calls.append((self.name, operation, kwargs))
            if operation == "connect" and "alias" in kwargs and operation not in self._fail:
                setattr(self, kwargs["alias"], self.connection)
            if operation in self._fail:
                raise self._fail[operation]
            return self._returns.get(operation)

        return call

    def is_connected(self):
        self._calls.append((self.name, "is_connected", {}))
        return self._connected


class FakeTestbed:
    def __init__(self, devices):
        self.devices = devices
        self.searches = []

    def find_devices(self, *args, **kwargs):
        self.searches.append((args, kwargs))
        return list(self.devices)


OPTIONS = dict(
    url=URL,
    tgn_disable_load_configuration=False, tgn_load_configuration_time=11,
    tgn_disable_assign_ports=False, tgn_assign_ports_time=12,
    tgn_disable_start_protocols=False, tgn_protocols_convergence_time=13,
    tgn_disable_regenerate_traffic=False, tgn_regenerate_traffic_time=14,
    tgn_disable_apply_traffic=False, tgn_apply_traffic_time=15,
    tgn_disable_send_arp=False, tgn_arp_wait_time=16,
    tgn_disable_send_ns=False, tgn_ns_wait_time=17,
    tgn_disable_start_traffic=False, tgn_steady_state_convergence_time=18,
    tgn_disable_clear_statistics=False, tgn_clear_stats_time=19,
    tgn_view_create_interval=20, tgn_view_create_iteration=21,
    tgn_disable_tracking_filter="yes", tgn_disable_port_pair_filter=0,
    tgn_disable_check_traffic_loss=False, tgn_traffic_streams_data=None,
    tgn_traffic_outage_tolerance=22, tgn_traffic_loss_tolerance=23, tgn_traffic_rate_tolerance=24,
    tgn_stabilization_iteration=25, tgn_stabilization_interval=26, tgn_check_traffic_streams=["s1"],
    tgn_disable_profile_clear_stats="keep", tgn_golden_profile=None,
    tgn_profile_traffic_loss_tolerance=27, tgn_profile_rate_loss_tolerance=28,
    tgn_stop_protocols_time=29, tgn_stop_traffic_time=30, tgn_remove_configuration=False,
    tgn_remove_configuration_time=31,
)


def make_script(names=("TG1", "TG2"), **options):
    values = dict(OPTIONS)
    values["mapping_data"] = {"devices": {name: {"context": "tgn", "mapping": {"tgn": "tgnvia"}} for name in names}}
    values["config_data"] = {"devices": {name: {"static": {"config": "/cfg/%s.ixncfg" % name}} for name in names}}
    values.update(options)
    return types.SimpleNamespace(**{k: v for k, v in values.items() if v is not DELETE})


DELETE = object()


class Run:
    """One run of a section: its outcome, its steps and the operations made."""

    def __init__(self, section, script, devices, container=CommonSetup):
        self.calls = []
        self.devices = [FakeTgn(name, self.calls) for name in devices] if devices and isinstance(devices[0], str) \
            else list(devices)
        for device in self.devices:
            device._calls = self.calls
            if getattr(device, "__dict__", {}).get("connection") is not None:
                device.connection._calls = self.calls
        self.testbed = FakeTestbed(self.devices)
        self.steps = Steps()
        self.signal = None
        try:
            section(container(parent=script), self.testbed, self.steps)
        except ResultSignal as signal:
            self.signal = signal

    @property
    def section_result(self):
        """(result, reason) of a result call of the section itself; None when it returned or a step ended it."""
        if self.signal is None or isinstance(self.signal, StepSignal):
            return None
        return str(self.signal.result), self.signal.reason

    @property
    def step_results(self):
        return [(step.description, str(step.result), step.reason) for step in self.steps.details]

    def operations(self, device=None):
        return [op for name, op, _ in self.calls if device in (None, name)]

    def kwargs(self, operation):
        return [kwargs for _, op, kwargs in self.calls if op == operation]


def fail_on(name, operation, exception=None):
    """A fake device whose `operation` raises (QuarlTgnError by default)."""
    return FakeTgn(name, None, fail={operation: exception or QuarlTgnError("%s broke" % operation)})


def test_sections_signatures_and_documentation(bw):
    docs = {"initialize_traffic":
            "Connect to traffic generator device, load configuration, start protocols and traffic",
            "profile_traffic":
            "Connect to traffic generator device, create traffic profile, compare to golden profile",
            "initialize_traffic_tcl": None, "stop_traffic": None, "stop_traffic_tcl": None}
    for name, doc in docs.items():
        section = getattr(bw, name)
        assert str(inspect.signature(section)) == "(self, testbed, steps)"
        assert section.__doc__ == doc and section.__module__ == LOGGER


# ---- initialize_traffic ------------------------------------------------------------------------------

SETUP_OPERATIONS = ["connect", "load_configuration", "assign_pulsor_ports", "start_all_protocols",
                    "get_traffic_stream_names", "generate_traffic_streams", "apply_traffic", "send_arp", "send_ns",
                    "start_traffic", "clear_statistics", "create_quarl_statistics_view", "check_traffic_loss"]

SETUP_TITLES = [
    "Connect to traffic generator device '{}'",
    "Load configuration and assign ports on traffic generator device '{}'",
    "Start protocols on traffic generator device '{}'",
    "Regenerate traffic streams on traffic generator device '{}'",
    "Apply L2/L3 traffic on traffic generator device '{}'",
    "Send ARP/NS packet from traffic generator device '{}'",
    "Start L2/L3 traffic on traffic generator device '{}'",
    "Clear all traffic, port, protocol statistics on traffic generator device '{}'",
    "Create custom traffic items view 'QUARL' on traffic generator '{}'",
    "Verify traffic loss (if any) within expected tolerance on traffic generator device '{}'",
]


def test_initialize_traffic_runs_every_step_on_each_device(bw, lines):
    tg1 = FakeTgn("TG1", None, returns={"get_traffic_stream_names": ["s1", "s2"]})
    run = Run(bw.initialize_traffic, make_script(), [tg1, FakeTgn("TG2", None)])

    assert run.section_result is None
    assert run.testbed.searches == [((), {"type": "tgn"})]
    assert run.operations() == ["connect", "load_configuration", "assign_pulsor_ports", "start_all_protocols",
                                "get_traffic_stream_names", "generate_traffic_streams", "apply_traffic", "send_arp",
                                "send_ns", "start_traffic", "clear_statistics", "create_quarl_statistics_view",
                                "check_traffic_loss"] * 2
    assert [(d, r) for d, r, _ in run.step_results] == [(t.format(n), "passed") for n in ("TG1", "TG2")
                                                         for t in SETUP_TITLES]
    tg1_calls = [(op, kw) for name, op, kw in run.calls if name == "TG1"]
    assert tg1_calls == [
        ("connect", {"via": "tgn"}),
        ("load_configuration", {"configuration": "/cfg/TG1.ixncfg", "wait_time": 11}),
        ("assign_pulsor_ports", {"wait_time": 12}),
        ("start_all_protocols", {"wait_time": 13}),
        ("get_traffic_stream_names", {}),
        ("generate_traffic_streams", {"traffic_streams": ["s1", "s2"], "wait_time": 14}),
        ("apply_traffic", {"wait_time": 15}),
        ("send_arp", {"wait_time": 16}),
        ("send_ns", {"wait_time": 17}),
        ("start_traffic", {"wait_time": 18}),
        ("clear_statistics", {"wait_time": 19}),
        ("create_quarl_statistics_view", {"view_create_interval": 20, "view_create_iteration": 21,
                                          "disable_tracking": "yes", "disable_port_pair": 0}),
        ("check_traffic_loss", {"max_outage": 22, "loss_tolerance": 23, "rate_tolerance": 24, "check_iteration": 25,
                                "check_interval": 26, "traffic_streams": ["s1"], "outage_dict": {}}),
    ]
    assert [reason for _, _, reason in run.step_results[:10]] == [
        "Successfully connected to traffic generator device 'TG1'",
        "Successfully loaded static configuration file onto traffic generator device 'TG1' and assigned ports",
        "Successfully started all protocols on traffic generator device 'TG1'",
        "Successfully regenerated all traffic streams on traffic generator device 'TG1'",
        "Successfully applied L2/L3 traffic on traffic generator device 'TG1'",
        "Successfully sent ARP/NS packet from traffic generator device 'TG1",
        "Successfully started L2/L3 traffic on traffic generator device 'TG1'",
        "Successfully cleared statistics on traffic generator device 'TG1'",
        "Successfully created custom traffic items view 'QUARL'on traffic generator device 'TG1'",
        "Traffic outage/loss is within expected thresholds for all traffic streams.",
    ]
    from kavex.log.utils import banner

    assert lines()[:8] == [
        ("INFO", "Connect to traffic generator device and configure/start traffic"),
        ("INFO", DOC_LINE),
        ("INFO", "Successfully loaded static configuration file onto traffic generator device 'TG1'"),
        ("INFO", "Successfully assigned physical ports to virtual ports in configuration on traffic generator "
                 "device 'TG1'"),
        ("INFO", "Successfully sent ARP from traffic generator device 'TG1'"),
        ("INFO", "Successfully sent NS packet from traffic generator device 'TG1'"),
        ("INFO", banner("Checking for traffic outage/loss on all configured traffic streams")),
        ("INFO", "Successfully loaded static configuration file onto traffic generator device 'TG2'"),
    ]


@pytest.mark.parametrize("devices, mapped, expected_steps", [
    ([], (), 0),
    (["TG1", "TG2"], ("TG1",), 10),
    (["TG1"], (), 0),
])
def test_frame_skips_without_devices_or_mapping(bw, devices, mapped, expected_steps):
    run = Run(bw.initialize_traffic, make_script(names=mapped), devices)
    text = ("Traffic generator devices not found in testbed YAML" if not devices
            else "Traffic generator devices not specified in --devices")
    assert run.section_result == ("skipped", text)
    assert len(run.step_results) == expected_steps
    assert "TG2" not in {name for name, _, _ in run.calls}


@pytest.mark.parametrize("operation, step, reason", [
    ("connect", 0, "Error while connecting to traffic generator device 'TG1'"),
    ("load_configuration", 1, "Error while loading static configuration file onto traffic generator device 'TG1'"),
    ("assign_pulsor_ports", 1, "Error while assigning physical ports to virtual ports in configuration on traffic "
                             "generator device 'TG1'"),
    ("start_all_protocols", 2, "Error while starting all protocols on traffic generator device 'TG1'"),
    ("get_traffic_stream_names", 3, "Error while getting all traffic streams configured on traffic generator "
                                    "device 'TG1'"),
    ("generate_traffic_streams", 3, "Error while regenerating traffic items on traffic generator device 'TG1'"),
    ("apply_traffic", 4, "Error while applying L2/L3 traffic on traffic generator device 'TG1'"),
    ("send_arp", 5, "Error while sending ARP from traffic generator device 'TG1'"),
    ("send_ns", 5, "Error while sending NS packet from traffic generator device 'TG1'"),
    ("start_traffic", 6, "Unable to start L2/L3 traffic on traffic generator device 'TG1'"),
    ("clear_statistics", 7, "Error while clear statistics on traffic generator device 'TG1'"),
    ("create_quarl_statistics_view", 8, "Unable to created custom traffic items view 'QUARL' on traffic generator "
                                        "device 'TG1'"),
    ("check_traffic_loss", 9, "Traffic outage/loss observed for configured traffic streams."),
])
def test_a_failing_operation_fails_its_step_and_ends_the_section(bw, lines, operation, step, reason):
    run = Run(bw.initialize_traffic, make_script(), [fail_on("TG1", operation), FakeTgn("TG2", None)])

    assert run.step_results[-1] == (SETUP_TITLES[step].format("TG1"), "failed", reason)
    assert len(run.step_results) == step + 1
    failed = run.steps.details[-1]
    assert isinstance(failed.exception, QuarlTgnError) and str(failed.exception) == "%s broke" % operation
    assert run.operations() == SETUP_OPERATIONS[:SETUP_OPERATIONS.index(operation) + 1]
    assert isinstance(run.signal, StepSignal) and str(run.signal.result) == "failed"
    # The loss check also logs the exception before failing.
    assert (("ERROR", "check_traffic_loss broke") in lines()) == (operation == "check_traffic_loss")


def test_other_errors_are_not_turned_into_step_failures(bw):
    run = Run(bw.initialize_traffic, make_script(), [fail_on("TG1", "apply_traffic", KeyError("port"))])
    assert run.step_results[-1][:2] == (SETUP_TITLES[4].format("TG1"), "errored")
    assert run.operations()[-1] == "apply_traffic" and len(run.step_results) == 5


@pytest.mark.parametrize("flag, skipped_operations, step", [
    ("tgn_disable_load_configuration", {"load_configuration", "assign_pulsor_ports"}, 1),
    ("tgn_disable_assign_ports", {"assign_pulsor_ports"}, 1),
    ("tgn_disable_start_protocols", {"start_all_protocols"}, 2),
    ("tgn_disable_regenerate_traffic", {"get_traffic_stream_names", "generate_traffic_streams"}, 3),
    ("tgn_disable_apply_traffic", {"apply_traffic"}, 4),
    ("tgn_disable_start_traffic", {"start_traffic"}, 6),
    ("tgn_disable_clear_statistics", {"clear_statistics"}, 7),
    ("tgn_disable_check_traffic_loss", {"check_traffic_loss"}, 9),
])
def test_skip_flags_pass_their_step_without_the_operation(bw, lines, flag, skipped_operations, step):
    # The options a skipped step would read are gone: reading one would end the section.
    unread = {"tgn_disable_load_configuration": ["config_data", "tgn_load_configuration_time",
                                                 "tgn_disable_assign_ports"],
              "tgn_disable_regenerate_traffic": ["tgn_regenerate_traffic_time"],
              "tgn_disable_clear_statistics": ["tgn_clear_stats_time"],
              "tgn_disable_check_traffic_loss": ["tgn_traffic_streams_data"]}.get(flag, [])
    script = make_script(names=("TG1",), **{flag: "on"}, **{name: DELETE for name in unread})
    run = Run(bw.initialize_traffic, script, ["TG1"])

    assert run.section_result is None and len(run.step_results) == 10
    assert run.step_results[step] == (SETUP_TITLES[step].format("TG1"), "passed", "SKIP: '%s' set to True." % flag)
    assert run.operations() == [op for op in SETUP_OPERATIONS if op not in skipped_operations]
    if flag == "tgn_disable_assign_ports":
        assert ("INFO", "Successfully loaded static configuration file onto traffic generator device 'TG1'") in lines()
    if flag == "tgn_disable_check_traffic_loss":
        assert not [text for _, text in lines() if "Checking for traffic outage/loss" in text]


@pytest.mark.parametrize("config_data, result", [
    (DELETE, ("skipped", "Argument 'config_datafile' is not provided in the jobfile or the command line arguments.")),
    ({}, ("skipped", "Argument 'config_datafile' is not provided in the jobfile or the command line arguments.")),
    ({"devices": {"TG9": {}}}, ("skipped", "Device 'TG1' configuration information not provided in config_datafile")),
    ({"devices": {"TG1": {}}}, ("failed", "Multiple configuration files found for device 'TG1'\n"
                                          "Only single configuration file loading is supported")),
    ({"devices": {"TG1": {"a": {"config": "x"}, "b": {"config": "y"}}}},
     ("failed", "Multiple configuration files found for device 'TG1'\nOnly single configuration file loading is "
                "supported")),
])
def test_configuration_file_lookup_ends_the_section(bw, config_data, result):
    run = Run(bw.initialize_traffic, make_script(config_data=config_data), ["TG1", "TG2"])
    assert run.section_result == result
    assert run.operations() == ["connect"]
    assert run.signal.from_exception is None
    assert [r for _, r, _ in run.step_results] == ["passed", result[0]]


def test_the_single_configuration_item_is_loaded_whatever_its_key(bw):
    config = {"devices": {"TG1": {"anything": {"config": "/x/tg.ixncfg", "other": 1}}}}
    run = Run(bw.initialize_traffic, make_script(names=("TG1",), config_data=config), ["TG1"])
    assert run.kwargs("load_configuration") == [{"configuration": "/x/tg.ixncfg", "wait_time": 11}]


@pytest.mark.parametrize("arp, ns, fail, expected_log, result", [
    (True, True, None, ["SKIP: 'tgn_disable_send_arp' set to True.", "SKIP: 'tgn_disable_send_ns' set to True."],
     "passed"),
    (True, False, "send_ns", ["SKIP: 'tgn_disable_send_arp' set to True."], "failed"),
    (False, True, None, ["Successfully sent ARP from traffic generator device 'TG1'",
                         "SKIP: 'tgn_disable_send_ns' set to True."], "passed"),
    (False, False, "send_arp", [], "failed"),
])
def test_arp_and_ns_flags_leave_out_their_packet_only(bw, lines, arp, ns, fail, expected_log, result):
    script = make_script(names=("TG1",), tgn_disable_send_arp=arp, tgn_disable_send_ns=ns)
    if fail == "send_arp":
        del script.tgn_disable_send_ns  # not read after the ARP failure
    device = fail_on("TG1", fail) if fail else FakeTgn("TG1", None)
    run = Run(bw.initialize_traffic, script, [device])
    logged = [text for _, text in lines() if "ARP" in text or "NS" in text or "send_" in text]
    assert logged == expected_log
    assert run.step_results[5][1] == result
    sent = [op for op in run.operations() if op.startswith("send_")]
    assert sent == [op for op, off in (("send_arp", arp), ("send_ns", ns)) if not off][:1 if fail == "send_arp" else 2]


def test_empty_stream_names_are_handed_on(bw):
    run = Run(bw.initialize_traffic, make_script(names=("TG1",)),
              [FakeTgn("TG1", None, returns={"get_traffic_stream_names": []})])
    assert run.kwargs("generate_traffic_streams") == [{"traffic_streams": [], "wait_time": 14}]


@pytest.fixture
def run_directory(tmp_path, monkeypatch):
    from kavex.jobwarden import runtime

    directory = tmp_path / "run"
    directory.mkdir()
    monkeypatch.setattr(runtime, "_directory", str(directory))
    return directory


def test_stream_data_is_listed_checked_against_the_device_and_handed_to_the_loss_check(bw, lines, run_directory,
                                                                                        tmp_path):
    data = {"traffic_streams": {"s1": {"max_outage": 1}, "ghost": {"max_outage": 2}, "s2": {"loss_tolerance": 3}}}
    streams = tmp_path / "streams.yaml"
    streams.write_text(yaml.safe_dump(data, sort_keys=False))
    device = FakeTgn("TG1", None, returns={"get_traffic_stream_names": ["s1", "s2"]})
    run = Run(bw.initialize_traffic, make_script(names=("TG1",), tgn_traffic_streams_data=str(streams),
                                                 tgn_disable_regenerate_traffic=True), [device])

    assert run.step_results[-1][1:] == ("passed", "Traffic outage/loss is within expected thresholds for all traffic "
                                                  "streams.")
    assert run.operations().count("get_traffic_stream_names") == 3
    assert run.kwargs("check_traffic_loss")[0]["outage_dict"] == data
    logged = lines()
    start = logged.index(("INFO", "User has provided outage/tolerance values for the following streams:"))
    assert logged[start + 1:start + 5] == [("INFO", "-> s1"), ("INFO", "-> ghost"), ("INFO", "-> s2"),
                                           ("ERROR", "WARNING: Traffic item 'ghost' was not found in configuration "
                                                     "but provided in traffic streams YAML")]
    assert yaml.safe_load((run_directory / "initialize_traffic_stream_data.yaml").read_text()) == data


def test_empty_stream_data_asks_the_device_nothing(bw, lines, run_directory, tmp_path):
    streams = tmp_path / "streams.yaml"
    streams.write_text("traffic_streams: {}\n")
    run = Run(bw.initialize_traffic, make_script(names=("TG1",), tgn_traffic_streams_data=str(streams),
                                                 tgn_disable_regenerate_traffic=True), ["TG1"])
    assert "get_traffic_stream_names" not in run.operations()
    assert run.kwargs("check_traffic_loss")[0]["outage_dict"] == {"traffic_streams": {}}
    assert ("INFO", "User has provided outage/tolerance values for the following streams:") in lines()


def test_missing_stream_data_file_is_an_error_of_the_step(bw, run_directory, tmp_path):
    run = Run(bw.initialize_traffic, make_script(names=("TG1",), tgn_traffic_streams_data=str(tmp_path)), ["TG1"])
    last = run.steps.details[-1]
    assert (str(last.result), last.reason) == ("errored", "QuarlTgnError: Traffic stream data file not found")
    assert "check_traffic_loss" not in run.operations()
    assert not os.listdir(run_directory)


# ---- profile_traffic ---------------------------------------------------------------------------------

def profile_table(rows):
    import prettytable

    table = prettytable.PrettyTable(["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames",
                                     "Frames Delta", "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)"])
    for row in rows:
        table.add_row(row)
    return table


PROFILE_TITLES = ["Connect to traffic generator device '{}'",
                  "Create and save traffic profile of configured streams on traffic generator device '{}'",
                  "Compare current traffic profile to golden traffic profile for traffic generator device '{}"]


def profiling_devices(*names):
    """Fake generators whose profile operation returns a table of their own."""
    tables = {name: profile_table([["1/1-1/2", "s1", n, n, 0, 1, 1, 0, 0]]) for n, name in enumerate(names, 5)}
    return tables, [FakeTgn(name, None, returns={"create_traffic_streams_table": tables[name]}) for name in names]


def test_profile_without_golden_profile_profiles_every_device_then_passes(bw, run_directory):
    tables, devices = profiling_devices("TG1", "lab/TG2")
    run = Run(bw.profile_traffic, make_script(names=tables, tgn_golden_profile=""), devices)

    assert run.section_result == ("passed", "SKIP: 'tgn_golden_profile' not provided.")
    assert run.operations() == ["connect", "create_traffic_streams_table"] * 2
    assert [(t, r) for t, r, _ in run.step_results] == [
        (title.format(name), "passed") for name in tables for title in PROFILE_TITLES[:2]]
    assert run.step_results[1][2] == "Saved traffic profile to runtime logs"
    # One file per generator: no profile replaces another's, and each stays in the run directory.
    assert sorted(os.listdir(run_directory)) == ["golden_traffic_profile_TG1", "golden_traffic_profile_lab-TG2"]
    assert (run_directory / "golden_traffic_profile_lab-TG2").read_text() == tables["lab/TG2"].get_string()


def test_one_generator_keeps_the_profile_file_name_and_names_that_clash_get_a_number(bw, run_directory):
    tables, devices = profiling_devices("TG1")
    Run(bw.profile_traffic, make_script(names=tables), devices)
    assert os.listdir(run_directory) == ["golden_traffic_profile"]

    os.remove(run_directory / "golden_traffic_profile")
    tables, devices = profiling_devices("a/b", "a-b", "a\\b")
    Run(bw.profile_traffic, make_script(names=tables), devices)
    assert sorted(os.listdir(run_directory)) == [
        "golden_traffic_profile_a-b", "golden_traffic_profile_a-b-2", "golden_traffic_profile_a-b-3"]


@pytest.mark.parametrize("disabled, clear", [(False, True), (True, False), ("keep", False), (None, True)])
def test_profile_clears_statistics_unless_the_option_disables_it(bw, run_directory, disabled, clear):
    tables, devices = profiling_devices("TG1")
    run = Run(bw.profile_traffic, make_script(names=tables, tgn_disable_profile_clear_stats=disabled), devices)
    assert run.kwargs("create_traffic_streams_table") == [{"set_golden": True, "clear_stats": clear,
                                                           "clear_stats_time": 19}]


def test_a_profile_that_is_no_table_fails_the_save_and_writes_nothing(bw, lines, run_directory):
    run = Run(bw.profile_traffic, make_script(names=("TG1",)), ["TG1"])  # the operation returns None
    assert run.step_results[-1][1:] == ("failed", "Error while saving golden traffic profile to runtime logs")
    assert ("ERROR", "Traffic generator device 'TG1' gave no traffic profile table to save") in lines()
    assert not os.listdir(run_directory) and run.section_result is None


def test_profile_compares_every_device_with_the_golden_profile(bw, lines, run_directory, tmp_path):
    golden = tmp_path / "golden"
    golden.write_text(profile_table([["1/1-1/2", "s1", 1, 1, 0, 1, 1, 0, 0]]).get_string())
    tables, devices = profiling_devices("TG1", "TG2")
    run = Run(bw.profile_traffic, make_script(tgn_golden_profile=str(golden)), devices)

    assert run.section_result is None
    assert [r for _, r, _ in run.step_results] == ["passed"] * 6
    assert run.step_results[2][2] == "Verified key, values between current traffic profile and golden traffic " \
                                     "profile match"
    compared = run.kwargs("compare_traffic_profile")
    assert [c["profile1"] for c in compared] == [tables["TG1"], tables["TG2"]]
    assert [c["profile2"].rows for c in compared] == [[["1/1-1/2", "s1", "1", "1", "0", "1", "1", "0", "0"]]] * 2
    assert {(c["loss_tolerance"], c["rate_tolerance"]) for c in compared} == {(27, 28)}
    assert (run_directory / "golden_traffic_profile_TG1").read_text() == tables["TG1"].get_string()
    from kavex.log.utils import banner

    assert ("INFO", banner("User Provided Golden Traffic Profile")) in lines()
    assert ("INFO", compared[0]["profile2"].get_string()) in lines()


@pytest.mark.parametrize("branch, target, message", [
    (None, "dir", "Golden traffic profile is a directory, branch information not provided"),
    (None, "missing", "Golden traffic profile is a directory, branch information not provided"),
    ("main", "missing", "Golden traffic profile file not found"),
])
def test_unreadable_golden_profile_fails_the_comparison(bw, monkeypatch, run_directory, tmp_path, branch, target,
                                                        message):
    monkeypatch.delenv("BRANCH", raising=False)
    if branch:
        monkeypatch.setenv("BRANCH", branch)
    path = tmp_path if target == "dir" else tmp_path / "nowhere"
    run = Run(bw.profile_traffic, make_script(names=("TG1",), tgn_golden_profile=str(path)),
              [FakeTgn("TG1", None, returns={"create_traffic_streams_table": profile_table([])})])
    last = run.steps.details[-1]
    assert (last.description, str(last.result), last.reason) == (
        PROFILE_TITLES[2].format("TG1"), "failed", "Error while unpacking golden traffic profile into table format")
    assert isinstance(last.exception, QuarlTgnError) and str(last.exception) == message
    assert "compare_traffic_profile" not in run.operations()


def test_differing_profiles_fail_without_the_exception_attached(bw, lines, run_directory, tmp_path):
    golden = tmp_path / "golden"
    golden.write_text(profile_table([]).get_string())
    device = FakeTgn("TG1", None, fail={"compare_traffic_profile": QuarlTgnError("s1: loss 5% against 0%")},
                     returns={"create_traffic_streams_table": profile_table([])})
    run = Run(bw.profile_traffic, make_script(tgn_golden_profile=str(golden)), [device, FakeTgn("TG2", None)])
    last = run.steps.details[-1]
    assert (str(last.result), last.reason, last.exception) == (
        "failed", "Unexpected differences while comparing current traffic to golden traffic profile", None)
    assert ("ERROR", "s1: loss 5% against 0%") in lines()
    assert "TG2" not in {name for name, _, _ in run.calls}


def test_a_failing_save_fails_the_profile_step_with_any_exception(bw, monkeypatch, run_directory):
    def broken_save(**kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(bw, "pickle_traffic", broken_save)
    run = Run(bw.profile_traffic, make_script(names=("TG1",)), ["TG1"])
    last = run.steps.details[-1]
    assert (str(last.result), last.reason) == ("failed", "Error while saving golden traffic profile to runtime logs")
    assert isinstance(last.exception, OSError) and len(run.step_results) == 2


def test_a_failing_profile_operation_fails_the_profile_step(bw, run_directory):
    run = Run(bw.profile_traffic, make_script(names=("TG1",)), [fail_on("TG1", "create_traffic_streams_table")])
    assert run.step_results[-1][1:] == ("failed", "Error while creating snapshot profile of traffic stream "
                                                  "configured on traffic generator device 'TG1'")
    assert not os.listdir(run_directory)


# ---- stop_traffic ------------------------------------------------------------------------------------

@pytest.mark.parametrize("remove", [False, "yes"])
def test_stop_traffic_steps_per_device(bw, lines, remove):
    run = Run(bw.stop_traffic, make_script(tgn_remove_configuration=remove), ["TG1", "TG2"], CommonCleanup)
    per_device = ["connect", "stop_all_protocols", "stop_traffic"] + (["remove_configuration"] if remove else [])
    assert run.operations() == per_device * 2
    assert run.section_result is None
    assert run.step_results[:4 if remove else 3] == [
        ("Connect to traffic generator device 'TG1'", "passed",
         "Successfully connected to traffic generator device 'TG1'"),
        ("Stop protocols on traffic generator device 'TG1'", "passed",
         "Successfully stopped all protocols on traffic generator device 'TG1'"),
        ("Stop L2/L3 traffic on traffic generator device 'TG1'", "passed",
         "Successfully stopped L2/L3 traffic on traffic generator device 'TG1'"),
        ("Remove configuration on traffic generator device 'TG1'", "passed",
         "Successfully removed configuration on traffic generator device 'TG1'"),
    ][:4 if remove else 3]
    assert run.kwargs("stop_all_protocols")[0] == {"wait_time": 29}
    assert run.kwargs("stop_traffic")[0] == {"wait_time": 30}
    assert run.kwargs("remove_configuration")[:1] == ([{"wait_time": 31}] if remove else [])
    assert lines()[:2] == [("INFO", "Stop protocols and traffic on traffic generator"), ("INFO", DOC_LINE)]


@pytest.mark.parametrize("operation, reason", [
    ("connect", "Error while connecting to traffic generator device 'TG1'"),
    ("stop_all_protocols", "Error while stoping all protocols on traffic generator device 'TG1'"),
    ("stop_traffic", "Unable to stop L2/L3 traffic on traffic generator device 'TG1'"),
    ("remove_configuration", "Unable to remove configuration on traffic generator device 'TG1'"),
])
def test_stop_traffic_failures(bw, operation, reason):
    run = Run(bw.stop_traffic, make_script(tgn_remove_configuration=True), [fail_on("TG1", operation)], CommonCleanup)
    last = run.steps.details[-1]
    assert (str(last.result), last.reason, str(last.exception)) == ("failed", reason, "%s broke" % operation)


@pytest.mark.parametrize("devices, mapped, text", [
    ([], (), "Traffic generator devices not found in testbed YAML"),
    (["TG2", "TG1", "TG3"], ("TG1",), "Traffic generator devices not specified in --devices: TG2, TG3"),
    (["TG2"], (), "Traffic generator devices not specified in --devices: TG2"),
])
def test_stop_traffic_stops_every_mapped_generator_and_names_the_others(bw, lines, devices, mapped, text):
    run = Run(bw.stop_traffic, make_script(names=mapped), devices, CommonCleanup)
    assert run.section_result == ("skipped", text)
    assert run.operations() == ["connect", "stop_all_protocols", "stop_traffic"] * len(mapped)
    assert {name for name, _, _ in run.calls} == set(mapped)
    assert [line for level, line in lines() if level == "WARNING"] == [
        "Traffic generator device '%s' is not specified in --devices: it is left as it is" % name
        for name in devices if name not in mapped]


# ---- initialize_traffic_tcl --------------------------------------------------------------------------

TGN_KEYS = {"tgn_enable": True, "tgn_skip_configuration": False, "tgn_routing_threshold": 3,
            "tgn_first_sample_threshold": 0, "tgn_traffic_loss_tolerance_percentage": 5, "tgn_extra": "kept",
            "tgn_disable_traffic_post_execution": True}


@pytest.fixture
def sleeps(bw, monkeypatch):
    slept = []
    monkeypatch.setattr(bw, "time", types.SimpleNamespace(sleep=slept.append))
    return slept


def tcl_devices(names=("TG1",), fail=None, connection_fail=None, connected=True):
    devices = []
    for name in names:
        device = FakeTgn(name, None, fail=fail if name == "TG1" else None, connected=connected)
        device.connection = FakeTgn(name + ".tgn", None, fail=connection_fail if name == "TG1" else None)
        devices.append(device)
    return devices


TCL_TITLES = ["Connect to TGN '{}' and load configuration", "Learn traffic configuration on TGN '{}'",
              "Start routing engine on TGN '{}'", "Initialize TGN ARP, ND, PIM on TGN '{}'",
              "Start TGN traffic on TGN '{}'", "Collecting first sample of traffic rates on TGN '{}'",
              "Collect reference traffic rates on TGN '{}'",
              "Validate traffic loss (if any) is within expected tolerance: 5% on TGN '{}'"]
TCL_OPERATIONS = ["learn_traffic_streams", "start_routing", "initialize_tgn_ArpNdPim", "start_traffic",
                  "get_current_packet_rate", "get_reference_packet_rate", "check_traffic_loss"]


def test_tcl_setup_copies_options_connects_and_runs_every_step(bw, lines, sleeps):
    devices = tcl_devices(("TG1", "TG2"))
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS)), devices)

    assert run.section_result is None
    assert [(t, r) for t, r, _ in run.step_results] == [(t.format(n), "passed") for n in ("TG1", "TG2")
                                                        for t in TCL_TITLES]
    assert [reason for _, _, reason in run.step_results[:8]] == [
        "Successfully connected to TGN TG1", "Successfully learnt traffic configuration on TGN TG1",
        "Successfully started routing engine on TGN 'TG1'", "Successfully initialized ARP, ND, PIM on TGN 'TG1'",
        "Successfully started traffic on TGN 'TG1'",
        "Successfully collected first sample of traffic rates on TGN 'TG1'",
        "Successfully collected reference traffic rates on TGN 'TG1'",
        "Successfully validated traffic loss is within expected tolerance on TGN 'TG1'"]
    assert run.operations() == ["connect"] + TCL_OPERATIONS + ["connect"] + TCL_OPERATIONS
    assert run.kwargs("connect")[0] == {"via": "tgnvia", "alias": "tgn", "config": "/cfg/TG1.ixncfg"}
    assert run.kwargs("get_current_packet_rate")[0] == {"first_sample": True}
    assert all(kwargs == {} for op, kwargs in [(c[1], c[2]) for c in run.calls]
               if op not in ("connect", "get_current_packet_rate"))
    assert {name for name, _, _ in run.calls if name != "TG1" and name != "TG2"} == {"TG1.tgn", "TG2.tgn"}
    assert all(getattr(d, key) == value for d in devices for key, value in TGN_KEYS.items())
    assert sleeps == [3, 0, 3, 0]
    assert lines()[:2] == [("INFO", "Starts the traffic"), ("INFO", DOC_LINE)]
    assert [text for _, text in lines() if text.startswith("Waiting")][:2] == [
        "Waiting 3 seconds after starting TGN routing engine.",
        "Waiting 0 seconds after starting traffic for steady state to be reached"]


@pytest.mark.parametrize("key", ["name", "connection", "is_connected", "__class__"])
def test_tcl_setup_refuses_an_option_that_would_replace_the_device_own_attribute(bw, sleeps, key):
    devices = tcl_devices(("TG1",))
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS, **{key: "replaced"})), devices)
    assert run.section_result == ("errored", "tgn_keys option '%s' names an attribute of traffic generator device "
                                             "'TG1'; copying it onto the device would replace the device's own" % key)
    assert run.calls == [] and devices[0].name == "TG1" and "tgn_enable" not in vars(devices[0])


class PairLists(dict):
    """An option table whose items come as [key, value] lists, which unpack as pairs do."""

    def items(self):
        return [[key, value] for key, value in super().items()]


def test_tcl_setup_copies_options_from_any_table_whose_items_unpack_as_pairs(bw, sleeps):
    devices = tcl_devices(("TG1",))
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=PairLists(TGN_KEYS)), devices)
    assert run.section_result is None
    assert all(getattr(devices[0], key) == value for key, value in TGN_KEYS.items())


def test_tcl_setup_replaces_options_an_earlier_run_copied(bw, sleeps):
    devices = tcl_devices(("TG1",))
    Run(bw.initialize_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS)), devices)
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS, tgn_routing_threshold=9)), devices)
    assert run.section_result is None and devices[0].tgn_routing_threshold == 9


@pytest.mark.parametrize("tgn_keys, devices, text", [
    ({"tgn_enable": False}, [], "Traffic not enabled; 'tgn_enable' is set to False"),
    ({"tgn_enable": 1}, [], "No traffic generator devices has been found in the testbed."),
    (DELETE, ["TG1"], "TGN arguments not configured."),
])
def test_tcl_setup_gate_and_empty_testbed(bw, tgn_keys, devices, text):
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=tgn_keys), tcl_devices(devices))
    assert run.section_result == ("skipped", text)
    assert run.testbed.searches == ([((), {"type": "tgn"})] if tgn_keys == {"tgn_enable": 1} else [])


@pytest.mark.parametrize("options, result", [
    (dict(mapping_data=DELETE), ("skipped", "TGN 'TG1' information not found in mapping datafile")),
    (dict(names=("TG2",)), ("skipped", "TGN 'TG1' information not found in mapping datafile")),
    (dict(config_data=DELETE), ("skipped", "Device configuration datafile not provided.")),
    (dict(config_data=None), ("skipped", "Device configuration datafile not provided.")),
    (dict(config_data={"devices": {}}), ("skipped", "TGN 'TG1' information not found in configuration datafile")),
    (dict(config_data={"devices": {"TG1": {}}}),
     ("failed", "Multiple configuration files found for TGN 'TG1'. Only single configuration file loading supported.")),
])
def test_tcl_setup_datafile_checks(bw, sleeps, options, result):
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS), **options), tcl_devices())
    assert run.section_result == result
    assert run.operations() == [] and sleeps == []


@pytest.mark.parametrize("skip, config, title, connect_kwargs", [
    (True, DELETE, "Connect to TGN 'TG1'", {"via": "tgnvia", "alias": "tgn"}),
    (False, "", "Connect to TGN 'TG1' and load configuration", {"via": "tgnvia", "alias": "tgn"}),
])
def test_tcl_setup_connects_without_configuration(bw, lines, sleeps, skip, config, title, connect_kwargs):
    config_data = DELETE if config is DELETE else {"devices": {"TG1": {"only": {"config": config}}}}
    run = Run(bw.initialize_traffic_tcl,
              make_script(tgn_keys=dict(TGN_KEYS, tgn_skip_configuration=skip), config_data=config_data),
              tcl_devices())
    assert run.step_results[0][:2] == (title, "passed")
    assert run.kwargs("connect") == [connect_kwargs]
    from kavex.log.utils import banner

    skip_banner = banner("User has elected to skip loading configuration on TGN 'TG1'.\n"
                         "Continuing execution assuming that TGN 'TG1' has been correctly\n"
                         "configured by user prior to launching Quarl.")
    assert (("INFO", skip_banner) in lines()) == skip


@pytest.mark.parametrize("operation, on_connection, step, result, reason, sleeps_done", [
    ("connect", False, 0, "failed", "Aborting subsection: Unable to connect to TGN 'TG1'", []),
    ("learn_traffic_streams", True, 1, "failed",
     "Aborting subsection: Unable to learn traffic configuration on TGN 'TG1'", []),
    ("start_routing", True, 2, "failed", "Aborting subsection: Unable to start routing engine on TGN 'TG1'", []),
    ("start_traffic", True, 4, "failed", "Aborting subsection: Unable to start traffic on TGN 'TG1'", [3]),
    ("get_current_packet_rate", True, 5, "failed",
     "Aborting subsection: Unable to colled first sample of traffic rates on TGN 'TG1'", [3, 0]),
    ("get_reference_packet_rate", True, 6, "failed",
     "Aborting subsection: Unable to collect reference traffic rates on TGN 'TG1'", [3, 0]),
    ("check_traffic_loss", True, 7, "failed", "Aborting subsection: Unexpected traffic loss is observed on TGN 'TG1'",
     [3, 0]),
])
def test_tcl_setup_failures_end_the_section(bw, sleeps, operation, on_connection, step, result, reason, sleeps_done):
    error = QuarlTgnError("%s broke" % operation)
    devices = tcl_devices(("TG1", "TG2"), **{"connection_fail" if on_connection else "fail": {operation: error}})
    run = Run(bw.initialize_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS)), devices)
    assert run.step_results[-1] == (TCL_TITLES[step].format("TG1"), result, reason)
    assert len(run.step_results) == step + 1 and run.steps.details[-1].exception is error
    assert sleeps == sleeps_done and "TG2" not in {name for name, _, _ in run.calls}


def test_tcl_arp_nd_pim_failure_is_a_warning_and_traffic_still_starts(bw, sleeps):
    error = QuarlTgnError("no PIM")
    run = Run(bw.initialize_traffic_tcl, make_script(names=("TG1",), tgn_keys=dict(TGN_KEYS)),
              tcl_devices(connection_fail={"initialize_tgn_ArpNdPim": error}))
    assert run.step_results[3] == (TCL_TITLES[3].format("TG1"), "passx",
                                   "Warning - Unable to initialize ARP, ND, PIM on TGN TG1 - continuing execution")
    assert run.steps.details[3].exception is error
    assert len(run.step_results) == 8 and run.section_result is None


# ---- stop_traffic_tcl --------------------------------------------------------------------------------

def test_tcl_stop_stops_traffic_on_each_connection(bw, lines):
    devices = tcl_devices(("TG1", "TG2"))
    for device in devices:
        device.tgn = device.connection
    run = Run(bw.stop_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS)), devices, CommonCleanup)
    assert run.section_result is None and run.step_results == []
    assert [(name, op) for name, op, _ in run.calls] == [("TG1", "is_connected"), ("TG1.tgn", "stop_traffic"),
                                                         ("TG2", "is_connected"), ("TG2.tgn", "stop_traffic")]
    assert run.kwargs("stop_traffic") == [{}, {}]
    assert lines() == [("INFO", "Stops the traffic"), ("INFO", DOC_LINE), ("INFO", "Stopping traffic"),
                       ("INFO", "Stopping traffic")]


@pytest.mark.parametrize("options, connected, result, calls", [
    (dict(mapping_data=DELETE), True, ("skipped", "TGN 'TG1', 'TG2' information not found in mapping datafile"),
     []),
    ({}, False, ("skipped", "TGN 'TG1' not connected."), ["is_connected"]),
    (dict(tgn_keys=dict(TGN_KEYS, tgn_disable_traffic_post_execution=None)), True,
     ("skipped", "User has elected *NOT* to stop traffic after Quarl execution completes."), ["is_connected"]),
])
def test_tcl_stop_skips(bw, options, connected, result, calls):
    devices = tcl_devices(("TG1", "TG2"), connected=connected)
    for device in devices:
        device.tgn = device.connection
    run = Run(bw.stop_traffic_tcl, make_script(**dict(dict(tgn_keys=dict(TGN_KEYS)), **options)), devices,
              CommonCleanup)
    assert run.section_result == result
    assert [op for _, op, _ in run.calls] == calls


@pytest.mark.parametrize("names, mapped, text", [
    (("TG2", "TG1", "TG3"), ("TG1",), "TGN 'TG2', 'TG3' information not found in mapping datafile"),
    (("TG2", "TG1"), ("TG1",), "TGN 'TG2' information not found in mapping datafile"),
])
def test_tcl_stop_stops_every_mapped_generator_and_names_the_others(bw, lines, names, mapped, text):
    devices = tcl_devices(names)
    for device in devices:
        device.tgn = device.connection
    run = Run(bw.stop_traffic_tcl, make_script(names=mapped, tgn_keys=dict(TGN_KEYS)), devices, CommonCleanup)
    assert run.section_result == ("skipped", text)
    assert [(name, op) for name, op, _ in run.calls] == [
        call for name in mapped for call in ((name, "is_connected"), (name + ".tgn", "stop_traffic"))]
    assert [line for level, line in lines() if level == "WARNING"] == [
        "TGN '%s' information not found in mapping datafile: it is left as it is" % name
        for name in names if name not in mapped]


def test_tcl_stop_reads_the_connection_before_the_option(bw):
    # The device has no connection under the alias "tgn": that fails even when the traffic is left running.
    with pytest.raises(AttributeError):
        Run(bw.stop_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS, tgn_disable_traffic_post_execution=False)),
            [types.SimpleNamespace(name="TG1", is_connected=lambda: True)], CommonCleanup)


def test_tcl_stop_without_devices_and_on_failure(bw):
    run = Run(bw.stop_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS)), [], CommonCleanup)
    assert run.section_result == ("skipped", "No traffic generator devices has been found in the testbed.")

    error = QuarlTgnError("chassis gone")
    devices = tcl_devices(("TG1", "TG2"), connection_fail={"stop_traffic": error})
    for device in devices:
        device.tgn = device.connection
    run = Run(bw.stop_traffic_tcl, make_script(tgn_keys=dict(TGN_KEYS)), devices, CommonCleanup)
    assert run.section_result == ("failed", "Unable to stop traffic after Quarl execution.")
    assert run.signal.from_exception is error and run.signal.__context__ is error
    assert "TG2" not in {name for name, _, _ in run.calls}


# ---- end to end: a testbed with a mock traffic generator ---------------------------------------------

CHASSIS = """\
ports: [1/1, 1/2]
loss: {video: 0.5}
outage: {voice: 2}
"""

TRAFFIC_CONFIGURATION = """\
ports: [1/1, 1/2]
protocols: [bgp]
traffic_streams:
  voice: {source: 1/1, destination: 1/2, rate: 100}
  video: {source: 1/2, destination: 1/1, rate: 1000}
"""

TESTBED = """\
testbed: {name: traffic-lab}
devices:
  R1:
    os: lumo
    type: router
    connections: {cli: {class: mock, recording: recordings/R1.yaml}}
  TG1:
    os: tgn
    type: tgn
    connections: {tgn: {class: tgn, recording: chassis.yaml}}
"""


@pytest.fixture
def lab(example_testbed, run_directory):
    """A configuration testbed of a router and a mock traffic generator, with its datafiles."""
    from kavex.topology.loader import load
    from quarl.conf.utils.converter import Converter

    folder = os.path.dirname(example_testbed)
    streams = "traffic_streams:\n  voice: {max_outage: 3}\n  video: {loss_tolerance: 1}\n"
    for name, content in (("chassis.yaml", CHASSIS), ("traffic.yaml", TRAFFIC_CONFIGURATION),
                          ("lab.yaml", TESTBED), ("streams.yaml", streams)):
        with open(os.path.join(folder, name), "w") as stream:
            stream.write(content)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the feature library has no configuration classes here
        testbed = Converter.convert_tb(load(os.path.join(folder, "lab.yaml")))
    yield types.SimpleNamespace(testbed=testbed, folder=folder, tg1=testbed.devices["TG1"])
    for device in testbed.devices.values():
        for alias in list(device.connectionmgr.connections):
            device.disconnect(alias=alias)


def script_module(bw, options, setup=(), cleanup=()):
    """A test script whose common setup gives the test script the harness options, then runs `setup`, and
    whose common cleanup runs `cleanup`."""
    from kavex.trialbook import CommonCleanup as Cleanup, CommonSetup as Setup, subsection

    module = types.ModuleType("traffic_script")

    def harness_options(self):
        for key, value in options.items():
            setattr(self.parent, key, value)

    def section(name):
        def run(self, testbed, steps):
            getattr(bw, name)(self, testbed, steps)

        run.__name__ = name
        return subsection(run)

    setup_class = type("Setup", (Setup,), dict({"harness_options": subsection(harness_options)},
                                               **{name: section(name) for name in setup}))
    cleanup_class = type("Cleanup", (Cleanup,), {name: section(name) for name in cleanup})
    for cls in (setup_class, cleanup_class):
        cls.__module__ = module.__name__
        setattr(module, cls.__name__, cls)
    return module


def harness_options(lab, **changes):
    options = dict(OPTIONS, tgn_check_traffic_streams=[], tgn_stabilization_iteration=3,
                   tgn_stabilization_interval=60, tgn_traffic_outage_tolerance=120, tgn_traffic_loss_tolerance=15,
                   tgn_traffic_rate_tolerance=5, tgn_profile_traffic_loss_tolerance=1,
                   tgn_profile_rate_loss_tolerance=2, tgn_disable_profile_clear_stats=False,
                   tgn_disable_tracking_filter=False, tgn_traffic_streams_data=os.path.join(lab.folder, "streams.yaml"),
                   mapping_data={"devices": {"R1": {"context": "cli"}, "TG1": {"context": "tgn",
                                                                                "mapping": {"tgn": "tgn"}}}},
                   config_data={"devices": {"TG1": {"1": {"config": os.path.join(lab.folder, "traffic.yaml")}}}})
    options.update(changes)
    return options


def test_end_to_end_setup_profile_and_cleanup_on_a_mock_traffic_generator(bw, lab, run_directory, caplog):
    from kavex import trialbook

    module = script_module(bw, harness_options(lab), setup=("initialize_traffic", "profile_traffic"),
                           cleanup=("stop_traffic",))
    script = trialbook.run(module, testbed=lab.testbed)
    assert [(uid, str(result)) for uid, result in script.results] == [
        ("harness_options", "passed"), ("initialize_traffic", "passed"), ("profile_traffic", "passed"),
        ("common_setup", "passed"), ("stop_traffic", "passed"), ("common_cleanup", "passed")]

    chassis = lab.tg1.connectionmgr.connections["default"]
    assert chassis.assigned_ports == {"1/1": "1/1", "1/2": "1/2"} and chassis.view["name"] == "QUARL"
    assert not chassis.running and not chassis.protocols_running
    golden = (run_directory / "golden_traffic_profile").read_text()
    assert "| voice " in golden and "| video " in golden
    assert (run_directory / "initialize_traffic_stream_data.yaml").exists()

    # A later run compares its traffic with the profile saved by this one.
    later = script_module(bw, harness_options(lab, tgn_golden_profile=str(run_directory / "golden_traffic_profile"),
                                              tgn_disable_load_configuration=True),
                          setup=("initialize_traffic", "profile_traffic"))
    caplog.set_level(logging.INFO, logger="kavex.trialbook")
    assert [str(result) for _, result in trialbook.run(later, testbed=lab.testbed).results] == ["passed"] * 5
    assert "Verified key, values between current traffic profile and golden traffic profile match" in caplog.text


def test_end_to_end_traffic_loss_beyond_tolerance_fails_the_setup(bw, lab, caplog):
    from kavex import trialbook

    module = script_module(bw, harness_options(lab, tgn_traffic_streams_data=None, tgn_traffic_loss_tolerance=0.1,
                                               tgn_stabilization_iteration=1),
                           setup=("initialize_traffic",))
    results = dict((uid, str(result)) for uid, result in trialbook.run(module, testbed=lab.testbed).results)
    assert results["initialize_traffic"] == "failed"
    assert "TG1: traffic outage/loss beyond tolerance: video: loss 0.5% > 0.1%" in caplog.text


def test_end_to_end_option_table_variant(bw, lab, monkeypatch):
    from kavex import trialbook

    monkeypatch.setattr(bw, "time", types.SimpleNamespace(sleep=lambda seconds: None))
    tgn_keys = dict(TGN_KEYS, tgn_routing_threshold=30, tgn_first_sample_threshold=60,
                    tgn_traffic_loss_tolerance_percentage=15)
    module = script_module(bw, harness_options(lab, tgn_keys=tgn_keys), setup=("initialize_traffic_tcl",),
                           cleanup=("stop_traffic_tcl",))
    script = trialbook.run(module, testbed=lab.testbed)
    assert [str(result) for _, result in script.results] == ["passed"] * 5
    chassis = lab.tg1.tgn
    assert lab.tg1.tgn_extra == "kept" and chassis.configuration.streams.keys() == {"voice", "video"}
    assert chassis.reference_rates == {"voice": 100, "video": 995} and not chassis.running


def test_end_to_end_two_generators_keep_their_profiles_and_every_mapped_one_is_stopped(bw, lab, run_directory,
                                                                                      caplog):
    from kavex import trialbook
    from kavex.topology.loader import load
    from quarl.conf.utils.converter import Converter

    with open(os.path.join(lab.folder, "lab2.yaml"), "w") as stream:
        stream.write(TESTBED + "  TG2:\n    os: tgn\n    type: tgn\n"
                               "    connections: {tgn: {class: tgn, recording: chassis.yaml}}\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        testbed = Converter.convert_tb(load(os.path.join(lab.folder, "lab2.yaml")))
    generator = {"context": "tgn", "mapping": {"tgn": "tgn"}}
    both = harness_options(lab, mapping_data={"devices": {"R1": {"context": "cli"}, "TG1": generator,
                                                          "TG2": generator}})
    both["config_data"]["devices"]["TG2"] = both["config_data"]["devices"]["TG1"]
    try:
        setup = trialbook.run(script_module(bw, both, setup=("initialize_traffic", "profile_traffic")),
                              testbed=testbed)
        assert [str(result) for _, result in setup.results] == ["passed"] * 5
        assert sorted(name for name in os.listdir(run_directory) if name.startswith("golden")) == [
            "golden_traffic_profile_TG1", "golden_traffic_profile_TG2"]

        # A cleanup whose mapping names only TG2: TG1 is reported, and TG2 is stopped all the same.
        only_tg2 = dict(both, mapping_data={"devices": {"TG2": generator}})
        trialbook.run(script_module(bw, only_tg2, cleanup=("stop_traffic",)), testbed=testbed)
        chassis = {name: testbed.devices[name].connectionmgr.connections["default"] for name in ("TG1", "TG2")}
        assert chassis["TG1"].running and not chassis["TG2"].running
        assert "Traffic generator device 'TG1' is not specified in --devices: it is left as it is" in caplog.text
    finally:
        for device in testbed.devices.values():
            for alias in list(device.connectionmgr.connections):
                device.disconnect(alias=alias)

"""Configuration snapshots taken at setup and compared at cleanup, and feature profiling against golden and
setup profiles (the snapshot and profiling sections of the harness's common-operations module)."""
import inspect
import logging
import pathlib
import shutil
import subprocess
import sys
import types

import dill

import pytest

from kavex import trialbook
from kavex.jobwarden import runtime
from kavex.trialbook import CommonCleanup, CommonSetup
from kavex.trialbook.signals import ResultSignal
from quarl.harness._benchwork import ProfileSystem
from quarl.libs.sdk.libs.abstracted_libs import configure_snapshot_command, restore, subsection
from quarl.utils.config import Config

GOLDEN = pathlib.Path(__file__).parent / "golden"
SAVED = "Successfully saved configuration snapshot"
SAVE_FAILED = "Failed to save configuration snapshot "
TGN_SKIP = "Skipped configuration check, subsection is not supported for TGN devices"
SNAPSHOT_ERROR = "Issue while taking configuration snapshot on one of the devices, check summary table for details"
CHANGED = ("Comparison of Configuration in Common Setup and Common Cleanup has been modified.  Check the summary "
           "table for more details")
NOT_COMPARED = ("Configuration of Common Setup and Common Cleanup could not be compared for one of the devices, "
                "Check the summary table for details")
MISSING = ("Post configuration snapshot is missing for one of the devices but a snapshot was taken in the "
                 "Common Setup, Check summary table for details")
NO_GOLDEN = "No comparison to be performed, 'pts_golden_config' is not provided"


@pytest.fixture
def bw():
    import quarl.harness._benchwork as module

    return module


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    directory = tmp_path / "run"
    directory.mkdir()
    monkeypatch.setattr(runtime, "_directory", str(directory))
    return directory


@pytest.fixture
def lab(testbed, tmp_path):
    """The example testbed with R1 and R2 connected (R3 is powered off: it never connects)."""
    for name in ("R1", "R2"):
        testbed.devices[name].connect(log_stdout=False, logfile=str(tmp_path / ("%s.log" % name)))
    return testbed


@pytest.fixture(params=["forked", "serial"])
def pcall_mode(request, monkeypatch):
    """The parallel call in each of its modes: forked workers, or (KAVEX_PCALL_SERIAL=1) the calls one after
    another in this process."""
    if request.param == "serial":
        monkeypatch.setenv("KAVEX_PCALL_SERIAL", "1")
    else:
        monkeypatch.delenv("KAVEX_PCALL_SERIAL", raising=False)
    return request.param


@pytest.fixture
def script():
    """A test script as the harness leaves it before the common sections run."""
    test_script = trialbook.TestScript(types.ModuleType("user_script"))
    test_script.url = "https://docs.example"
    test_script.mapping_data = {"devices": {"R1": {}, "R2": {}}}
    test_script.config_data = None
    return test_script


def outcome(call, *args, **kwargs):
    """(result name, reason, from_exception) of a section's result call; None when it returns."""
    try:
        assert call(*args, **kwargs) is None
    except ResultSignal as signal:
        return str(signal.result), signal.reason, signal.from_exception
    return None


def table(caplog):
    """The lines the summary tables printed."""
    return [record.getMessage() for record in caplog.records if record.name == "quarl.utils.summary"]


def golden(name):
    return (GOLDEN / name).read_text().splitlines()


def device_rows(caplog):
    """(device, message row) pairs of a printed table, in order."""
    lines, rows = [line.strip("| ") for line in table(caplog)], []
    for index, line in enumerate(lines):
        if line.startswith("* Summary for device: "):
            device = line[len("* Summary for device: "):]
            following = [text for text in lines[index + 1:index + 3] if text.startswith("- ")]
            rows.append((device, following[0][2:] if following else None))
    return rows


def set_running_config(device, text):
    """Change what the mock device answers to the snapshot command from now on."""
    device.connection().recording.commands["show running-config"] = {"output": text, "prompt": None}


def test_the_sections_are_module_functions_and_a_mixin_class(bw):
    assert str(inspect.signature(bw.check_config)) == "(self, testbed, testscript, steps, devices=None)"
    assert str(inspect.signature(bw.check_post_config)) == "(self, testbed, testscript, steps, configs)"
    assert str(inspect.signature(bw.asynchronous_configure_snapshot)) == "(device, configs, section=None)"
    assert bw.ProfileSystem.__bases__ == (object,)
    assert [name for name in vars(bw.ProfileSystem) if not name.startswith("__")] == ["ProfileSystem"]
    assert (str(inspect.signature(bw.ProfileSystem.ProfileSystem))
            == "(self, feature, container, testscript, testbed, steps)")
    assert bw.check_config.__doc__ == "Take snapshot of configuration for each devices"
    assert bw.check_post_config.__doc__ == "Verify the configuration for the devices has not changed"
    assert bw.asynchronous_configure_snapshot.__doc__ == "Use asynchronous execution when taking configuration snapshots"


# ---- the snapshot worker ---------------------------------------------------------------------------------


class FakeDevice:
    """A device whose execute answers a fixed configuration, or raises `fails`; records what it ran."""

    def __init__(self, name="R9", fails=None, **attributes):
        self.name, self.fails, self.ran = name, fails, []
        vars(self).update(attributes)

    def execute(self, command):
        self.ran.append(command)
        if self.fails:
            raise self.fails
        return "hostname %s\ninterface Loopback0\n ip address 10.0.0.9 255.255.255.255" % self.name


@pytest.fixture
def saves(monkeypatch):
    """Calls of the library's configuration save, as (device name, file name, folder)."""
    calls = []
    monkeypatch.setattr(subsection, "get_default_dir", lambda device: "/configs/%s" % device.name)
    monkeypatch.setattr(restore.Restore, "save_configuration_to_file",
                        lambda self, device, file_name, default_dir: calls.append((device.name, file_name, default_dir)))
    return calls


def test_a_snapshot_is_a_parsed_configuration_and_a_success_message(bw, saves):
    device = FakeDevice()
    configs = {"R0": "kept", "R9": {"config_snapshot_failed": True}}
    assert bw.asynchronous_configure_snapshot(device, configs) is configs
    record = configs["R9"]
    assert list(record) == ["config", "summary_msg"] and record["summary_msg"] == SAVED
    assert isinstance(record["config"], Config)
    assert record["config"].config == {"hostname R9": {}, "interface Loopback0": {"ip address 10.0.0.9 255.255.255.255": {}}}
    assert configs["R0"] == "kept" and device.ran == ["show running-config"] and saves == []


@pytest.mark.parametrize("command", [None, ""])
def test_a_device_without_snapshot_command_runs_and_saves_nothing(command, bw, saves, monkeypatch):
    monkeypatch.setattr(configure_snapshot_command.ConfigureSnapshotCommand, "command", command)
    device = FakeDevice(file_name="r9.cfg")
    configs = bw.asynchronous_configure_snapshot(device, {}, section=True)
    assert configs == {"R9": {"config": "N/A", "summary_msg": SAVED}}
    assert device.ran == [] and saves == []


@pytest.mark.parametrize("section, attributes, saved", [
    (None, {"file_name": "r9.cfg"}, []),
    (False, {"file_name": "r9.cfg"}, []),
    (object(), {}, []),
    (object(), {"file_name": "r9.cfg"}, [("R9", "r9.cfg", "/configs/R9")]),
])
def test_the_configuration_is_saved_only_for_a_section_and_a_device_with_a_file_name(section, attributes, saved, bw, saves):
    configs = bw.asynchronous_configure_snapshot(FakeDevice(**attributes), {}, section)
    assert saves == saved and configs["R9"]["summary_msg"] == SAVED


def test_a_failed_command_is_recorded_without_configuration(bw, saves):
    device = FakeDevice(fails=RuntimeError("% Invalid input"), file_name="r9.cfg")
    configs = bw.asynchronous_configure_snapshot(device, {}, section=True)
    assert configs == {"R9": {"config_snapshot_failed": True,
                              "summary_msg": "Failed to save configuration snapshot % Invalid input"}}
    assert saves == []


def test_a_failed_save_keeps_the_configuration(bw, monkeypatch):
    def refuse(self, device, file_name, default_dir):
        raise OSError("disk full")

    monkeypatch.setattr(restore.Restore, "save_configuration_to_file", refuse)
    record = bw.asynchronous_configure_snapshot(FakeDevice(file_name="r9.cfg"), {}, section=True)["R9"]
    assert isinstance(record.pop("config"), Config)
    assert record == {"summary_msg": "Failed to save configuration snapshot disk full", "config_snapshot_failed": True}


def test_lookup_failures_and_interruptions_reach_the_caller(bw, monkeypatch):
    class Lookup:
        @staticmethod
        def from_device(device, packages):
            assert packages == {"sdk": bw.sdk}
            raise LookupError("no sdk for R9")

    monkeypatch.setattr(bw, "Lookup", Lookup)
    with pytest.raises(LookupError, match="no sdk for R9"):
        bw.asynchronous_configure_snapshot(FakeDevice(), {})
    monkeypatch.undo()
    with pytest.raises(KeyboardInterrupt):
        bw.asynchronous_configure_snapshot(FakeDevice(fails=KeyboardInterrupt()), {})


@pytest.mark.parametrize("linked", [False, True], ids=["run folder", "run folder named through a link"])
def test_the_default_save_writes_the_configuration_into_the_run_directory(bw, run_dir, lab, tmp_path, monkeypatch,
                                                                          linked):
    if linked:  # a runs folder linked to another disk: the folder the link names is the run's
        (tmp_path / "runs").symlink_to(run_dir)
        monkeypatch.setattr(runtime, "_directory", str(tmp_path / "runs"))
    device = lab.devices["R1"]
    device.file_name = "r1.cfg"
    record = bw.asynchronous_configure_snapshot(device, {}, section=True)["R1"]
    assert record["summary_msg"] == SAVED
    assert (run_dir / "r1.cfg").read_text().startswith("hostname R1\n!\nip access-list extended MGMT\n")


# ---- check_config --------------------------------------------------------------------------------------


def test_setup_snapshots_every_mapped_device_but_traffic_generators(bw, lab, script, caplog):
    caplog.set_level(logging.INFO)
    lab.devices["R3"].type = "tgn"
    script.mapping_data = {"devices": {"R3": {}, "R2": {}, "R1": {}}}
    setup = CommonSetup(parent=script)
    assert outcome(bw.check_config, setup, lab, script, steps=None) is None

    configs = script.parameters["configs"]
    assert list(configs) == ["R1", "R2"] and all(isinstance(config, Config) for config in configs.values())
    assert "router ospf 1" in configs["R1"].config and "feature ospf" in configs["R2"].config
    assert setup.check_config_summary == {"R3": TGN_SKIP, "R1": SAVED, "R2": SAVED}
    assert table(caplog) == golden("check_config_summary.txt")
    messages = [record.getMessage() for record in caplog.records if record.name == bw.__name__]
    assert messages == [
        "Take a snapshot of the configuration of each device. In the Common Cleanup, the same process will be "
        "done to make sure no extra configuration remains on the devices",
        "For more information visit Quarl check_config section "
        "https://docs.example/harness/user/gettingstarted.html#check-config",
        "\n"]


def test_a_failed_snapshot_is_an_error_row_and_errors_the_section_after_the_table(bw, lab, script, caplog,
                                                                                  pcall_mode):
    caplog.set_level(logging.INFO)
    script.mapping_data = {"devices": {"R1": {}, "R2": {}, "R3": {}}}
    setup = CommonSetup(parent=script)
    assert outcome(bw.check_config, setup, lab, script, None) == ("errored", SNAPSHOT_ERROR, None)
    assert list(script.parameters["configs"]) == ["R1", "R2"]
    failure = "Failed to save configuration snapshot device R3 is not connected"
    assert setup.check_config_summary == {"R1": SAVED, "R2": SAVED, "R3": [failure]}
    assert device_rows(caplog) == [("R1", SAVED), ("R2", SAVED), ("R3", failure)]
    error_rows = [r.getMessage().strip("| ") for r in caplog.records if r.levelname == "ERROR"]
    assert error_rows == ["- " + failure]


@pytest.mark.parametrize("devices", ["R1", ["R1"], ("R1", "R3"), {"R1": None}, {"R1": {"other": 1}}])
def test_a_selection_skips_the_other_mapped_devices(devices, bw, lab, script, caplog):
    caplog.set_level(logging.INFO)
    setup = CommonSetup(parent=script)
    assert outcome(bw.check_config, setup, lab, script, None, devices=devices) is None
    names = "R1, R3" if "R3" in devices else "R1"
    assert setup.check_config_summary == {
        "R2": "Skipped configuration check, device is not in the provided devices list: '%s'" % names, "R1": SAVED}
    assert list(script.parameters["configs"]) == ["R1"]
    assert not hasattr(lab.devices["R1"], "file_name")


def test_a_mapping_selection_gives_devices_the_file_their_configuration_is_saved_in(bw, lab, script, run_dir):
    setup = CommonSetup(parent=script)
    devices = {"R2": {"file_name": "r2.cfg"}, "R1": {}}
    assert outcome(bw.check_config, setup, lab, script, None, devices) is None
    assert lab.devices["R2"].file_name == "r2.cfg" and not hasattr(lab.devices["R1"], "file_name")
    assert sorted(p.name for p in run_dir.iterdir()) == ["r2.cfg"]
    assert "feature ospf" in (run_dir / "r2.cfg").read_text()


@pytest.mark.parametrize("file_name", ["../r2.cfg", "{outside}/r2.cfg", "link/r2.cfg", "."],
                         ids=["parent", "absolute", "through a link", "the run folder"])
def test_a_file_name_that_leaves_the_run_folder_fails_the_snapshot_and_writes_nothing(bw, lab, script, run_dir,
                                                                                     tmp_path, file_name):
    outside = tmp_path / "outside"
    outside.mkdir()
    (run_dir / "link").symlink_to(outside)
    file_name = file_name.format(outside=outside)
    setup = CommonSetup(parent=script)
    assert outcome(bw.check_config, setup, lab, script, None, {"R1": {}, "R2": {"file_name": file_name}}) == (
        "errored", SNAPSHOT_ERROR, None)
    failure = ("Failed to save configuration snapshot file_name %r names a file outside the directory %r it is "
               "written to" % (file_name, str(run_dir)))
    assert setup.check_config_summary == {"R1": SAVED, "R2": [failure]}  # the table's error row
    assert list(script.parameters["configs"]) == ["R1"]
    assert not (tmp_path / "r2.cfg").exists() and not list(outside.iterdir())


def test_a_configuration_file_that_cannot_be_written_whole_leaves_nothing_and_the_earlier_one(bw, run_dir):
    device = FakeDevice(file_name="r9.cfg")
    device.execute = lambda command: "hostname R9\nbanner motd caf\udce9\n"  # a byte that is not UTF-8
    failure = bw.asynchronous_configure_snapshot(device, {}, section=True)["R9"]["summary_msg"]
    assert failure.startswith("Failed to save configuration snapshot 'utf-8' codec can't encode character")
    assert list(run_dir.iterdir()) == []  # neither half a file nor its temporary
    # The save itself, given a file that is there already, leaves it as it was.
    (run_dir / "r9.cfg").write_text("the earlier configuration\n")
    with pytest.raises(UnicodeEncodeError):
        restore.Restore().save_configuration_to_file(device, "r9.cfg", str(run_dir))
    assert [path.name for path in run_dir.iterdir()] == ["r9.cfg"]
    assert (run_dir / "r9.cfg").read_text() == "the earlier configuration\n"  # not emptied by the failed write


@pytest.mark.parametrize("file_name", ["job.log", "./job.log", "logs/../job.log", "dangling"])
def test_a_file_name_that_the_run_folder_holds_already_fails_the_snapshot_and_replaces_nothing(bw, run_dir,
                                                                                              file_name):
    (run_dir / "job.log").write_text("the job's log\n")
    (run_dir / "logs").mkdir()
    (run_dir / "dangling").symlink_to(run_dir / "gone")
    record = bw.asynchronous_configure_snapshot(FakeDevice(file_name=file_name), {}, section=True)["R9"]
    assert record["config_snapshot_failed"] is True and isinstance(record["config"], Config)
    assert record["summary_msg"] == ("Failed to save configuration snapshot file_name %r names a file that the "
                                     "directory %r it is written to holds already" % (file_name, str(run_dir)))
    assert (run_dir / "job.log").read_text() == "the job's log\n"
    assert sorted(path.name for path in run_dir.iterdir()) == ["dangling", "job.log", "logs"]
    assert not (run_dir / "gone").exists()


TAKEN_BY_R1 = SAVE_FAILED + "file_name %r names the file that the snapshot of device 'R1' is saved in"
TAKEN_BY_PROFILE = SAVE_FAILED + "file_name %r names a file that the run's profile is saved in"


@pytest.mark.parametrize("r1, r2, features, r2_row, files", [
    # Two devices given one file: the first in call order (the devices sorted by name) keeps it.
    ("same.cfg", "same.cfg", [], TAKEN_BY_R1 % "same.cfg", {"same.cfg": "R1"}),
    ("same.cfg", "./same.cfg", [], TAKEN_BY_R1 % "./same.cfg", {"same.cfg": "R1"}),
    ("sub/../same.cfg", "same.cfg", [], TAKEN_BY_R1 % "same.cfg", {"same.cfg": "R1"}),
    ("r1.cfg", "r2.cfg", [], SAVED, {"r1.cfg": "R1", "r2.cfg": "R2"}),
    # The names the run's profile is saved under, once the run profiles features.
    ("r1.cfg", "pts", ["interface"], TAKEN_BY_PROFILE % "pts", {"r1.cfg": "R1"}),
    ("r1.cfg", "./pts_uut_interface_pts.json", ["interface"], TAKEN_BY_PROFILE % "./pts_uut_interface_pts.json",
     {"r1.cfg": "R1"}),
    ("r1.cfg", "pts", [], SAVED, {"r1.cfg": "R1", "pts": "R2"}),
    ("r1.cfg", "pts.cfg", ["interface"], SAVED, {"r1.cfg": "R1", "pts.cfg": "R2"}),
    ("r1.cfg", "pts_r2.cfg", ["interface"], SAVED, {"r1.cfg": "R1", "pts_r2.cfg": "R2"}),
], ids=["same name", "same file", "same file through a folder", "two files", "the profile",
        "a profile snapshot", "no profile in the run", "another name", "a name like a profile snapshot's"])
def test_a_file_name_another_file_of_the_run_takes_fails_that_snapshot(bw, lab, script, run_dir, caplog, pcall_mode,
                                                                      r1, r2, features, r2_row, files):
    """Two devices given one file_name kept one snapshot (the other written over it), and a name the run's
    profile is saved under later lost the snapshot; the section passed."""
    caplog.set_level(logging.INFO)
    (run_dir / "sub").mkdir()
    script.pts_features = features
    setup = CommonSetup(parent=script)
    result = outcome(bw.check_config, setup, lab, script, None, {"R1": {"file_name": r1}, "R2": {"file_name": r2}})
    assert result == (None if r2_row == SAVED else ("errored", SNAPSHOT_ERROR, None))
    assert setup.check_config_summary == {"R1": SAVED, "R2": r2_row if r2_row == SAVED else [r2_row]}
    assert device_rows(caplog) == [("R1", SAVED), ("R2", r2_row)]
    assert list(script.parameters["configs"]) == (["R1", "R2"] if r2_row == SAVED else ["R1"])
    saved = {path.name: path.read_text().split("\n")[0] for path in run_dir.iterdir() if path.is_file()}
    assert saved == {name: "hostname %s" % device for name, device in files.items()}


EXAMPLES = pathlib.Path(__file__).parent.parent.parent / "examples"


@pytest.mark.parametrize("r1, r2, row", [
    ("job.log", None, "file_name 'job.log' names a file that the directory '{run}' it is written to holds already"),
    ("pts", None, "file_name 'pts' names a file that the run's profile is saved in"),
    ("same.cfg", "same.cfg", "file_name 'same.cfg' names the file that the snapshot of device 'R1' is saved in"),
], ids=["the job's log", "the run's profile", "another device's snapshot"])
def test_a_harness_job_whose_snapshot_file_another_file_of_the_run_takes_replaces_no_file(tmp_path, r1, r2, row):
    """`quarl run` of the guide's harness job, a device of the testbed given a file_name: `job.log` became R1's
    running configuration (the log gone), `pts` lost the snapshot to the profile, and two devices given one
    file kept one snapshot; the job passed."""
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    testbed = tmp_path / "examples" / "testbed.yaml"
    text = testbed.read_text().replace("    platform: lx9000\n", "    platform: lx9000\n    file_name: %s\n" % r1)
    if r2:
        text = text.replace("    type: switch\n", "    type: switch\n    file_name: %s\n" % r2)
    testbed.write_text(text)
    quarl = pathlib.Path(sys.executable).parent / "quarl"
    done = subprocess.run([str(quarl), "run", "examples/guide/harness/job.py", "--testbed-file",
                           "examples/testbed.yaml"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1 and "Traceback" not in done.stdout + done.stderr, done.stdout[-3000:] + done.stderr
    (run,) = (tmp_path / "runinfo").iterdir()
    lines = done.stdout.splitlines()
    # The table's error row, wrapped at 150 columns (a long path where a hyphen or a blank falls).
    rows = "".join("".join(line.strip(" |") for line in lines if line.lstrip().startswith("|")).split())
    failure = "- Failed to save configuration snapshot " + row.format(run=run) + "===="
    assert "".join(failure.split()) in rows
    assert "check_config: " + SNAPSHOT_ERROR in lines
    assert "check_config: " + SNAPSHOT_ERROR in (run / "job.log").read_text()  # the log, whole
    assert isinstance(dill.loads((run / "pts").read_bytes()), dict)  # the profile
    if r2:
        assert (run / "same.cfg").read_text().startswith("hostname R1\n")


def test_a_snapshot_that_fails_keeps_its_own_reason_when_its_file_is_taken_too(bw, lab, script, run_dir):
    script.mapping_data = {"devices": {"R1": {}, "R3": {}}}
    setup = CommonSetup(parent=script)
    devices = {"R1": {"file_name": "same.cfg"}, "R3": {"file_name": "same.cfg"}}
    assert outcome(bw.check_config, setup, lab, script, None, devices) == ("errored", SNAPSHOT_ERROR, None)
    assert setup.check_config_summary == {"R1": SAVED,
                                          "R3": ["Failed to save configuration snapshot device R3 is not connected"]}


@pytest.mark.parametrize("devices, name", [("R1, R2", " R2"), (["R1", "R7"], "R7"), ("R1,", "")])
def test_a_selected_name_that_is_no_testbed_device_ends_the_section(devices, name, bw, lab, script, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(ValueError) as error:
        bw.check_config(CommonSetup(parent=script), lab, script, None, devices)
    assert str(error.value) == "'%s' is not a valid device" % name
    assert "configs" not in script.parameters and table(caplog) == []


def test_every_device_skipped_passes_with_empty_snapshots(bw, lab, script, monkeypatch):
    calls = []
    monkeypatch.setattr(bw, "pcall", lambda target, **kwargs: calls.append((target, kwargs)) or [])
    setup = CommonSetup(parent=script)
    assert outcome(bw.check_config, setup, lab, script, None, devices=["R3"]) is None
    assert script.parameters["configs"] == {}
    assert list(setup.check_config_summary) == ["R1", "R2"]
    [(target, kwargs)] = calls
    assert target is bw.asynchronous_configure_snapshot
    assert kwargs == {"device": (), "ikwargs": []}


def test_a_device_without_snapshot_command_is_filed_as_not_available(bw, lab, script, monkeypatch):
    monkeypatch.setattr(configure_snapshot_command.ConfigureSnapshotCommand, "command", None)
    assert outcome(bw.check_config, CommonSetup(parent=script), lab, script, None) is None
    assert script.parameters["configs"] == {"R1": "N/A", "R2": "N/A"}


# ---- check_post_config ---------------------------------------------------------------------------------


@pytest.fixture
def snapshots(bw, lab, script):
    """The setup snapshots of R1 and R2."""
    assert outcome(bw.check_config, CommonSetup(parent=script), lab, script, None) is None
    return script.parameters["configs"]


@pytest.mark.parametrize("configs", [None, {}])
def test_without_setup_snapshots_the_cleanup_is_skipped(configs, bw, lab, script):
    result = outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, configs)
    assert result == ("skipped", "No initial configuration was taken in Common Setup", None)
    assert "post_configs" not in script.parameters


def test_unchanged_configurations_pass_with_one_verdict_per_device(bw, lab, script, snapshots, caplog):
    caplog.set_level(logging.INFO)
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots) is None
    assert list(script.parameters["post_configs"]) == ["R1", "R2"]
    equal = "Comparison between original configuration taken at common setup and OPS object snapshots are equal"
    assert table(caplog) == golden("check_post_config_equal.txt")


def test_a_configuration_changed_during_the_run_fails_with_its_diff(bw, lab, script, snapshots, caplog):
    caplog.set_level(logging.INFO)
    set_running_config(lab.devices["R2"], "hostname R2\nfeature ospf\nfeature bgp\ninterface Ethernet1/1\n"
                                          "    no switchport\n    ip address 10.1.12.2/30\n"
                                          "    ip router ospf 1 area 0.0.0.0\n    no shutdown\n")
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots) == (
        "failed", CHANGED, None)
    assert table(caplog) == golden("check_post_config_changed.txt")
    levels = [record.levelname for record in caplog.records if record.name == "quarl.utils.summary"]
    assert levels[4:6] == ["ERROR", "ERROR"] and set(levels) - {"ERROR"} == {"INFO"}
    assert isinstance(script.parameters["post_configs"]["R2"], Config)


PERMIT, DENY = " permit tcp 192.0.2.0 0.0.0.255 any eq 22\n", " deny tcp any any eq 22\n"


@pytest.mark.parametrize("edit, shown", [
    # The deny moved above the permit of the management hosts, and a copy of it put first.
    (lambda text: text.replace(PERMIT + DENY, DENY + PERMIT),
     ["+ deny tcp any any eq 22", "  permit tcp 192.0.2.0 0.0.0.255 any eq 22", "- deny tcp any any eq 22",
      "  permit ip any any"]),
    (lambda text: text.replace(PERMIT, DENY + PERMIT),
     ["+ deny tcp any any eq 22", "  permit tcp 192.0.2.0 0.0.0.255 any eq 22"]),
])
def test_a_block_whose_lines_moved_or_repeat_fails_with_its_diff(edit, shown, bw, lab, script, snapshots, caplog):
    caplog.set_level(logging.INFO)
    set_running_config(lab.devices["R1"], edit(lab.devices["R1"].execute("show running-config")))
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots) == (
        "failed", CHANGED, None)
    rows = [line[line.index("|") + 2:line.rindex("|")].rstrip() for line in table(caplog) if line.count("|") == 2]
    start = rows.index(" ip access-list extended MGMT")
    assert rows[start - 2] == "* Summary for device: R1" and rows[start + 1:start + 1 + len(shown)] == shown


@pytest.mark.parametrize("changed, config_data, result", [
    ("Current configuration : 1024 bytes", None, None),
    ("Building configuration...", {"exclude_config_check": ["Building configuration..."]}, None),
    ("! Last change at 10:00", {"exclude_config_check": ["(! Last change.*)"]}, None),
    ("Load for five secs: 1%/0%", None, None),
    ("Time source is NTP, 10:00:00.000 UTC", None, None),
    ("No time source, *10:00:00.000 UTC", None, None),
    ("Thu Mar 14 10:00:00.123 UTC", None, None),
    # Lines the banner patterns must not swallow: the day and month names are words, not letter sets.
    ("hi May 1 10:00:00.123 UTC", None, "failed"),
    ("Set Nov 5 10:00:00.123 UTC", None, "failed"),
    ("snmp |ime source", None, "failed"),
])
def test_excluded_keys_are_no_change(changed, config_data, result, bw, lab, script, snapshots):
    script.config_data = config_data
    running = lab.devices["R1"].execute("show running-config")
    set_running_config(lab.devices["R1"], changed + "\n" + running)
    found = outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots)
    assert (found and found[0]) == result


def test_a_failed_cleanup_snapshot_fails_the_section_naming_the_device(bw, lab, script, snapshots, caplog,
                                                                       pcall_mode):
    # A device whose configuration could not be snapshotted again has not been shown to be unchanged.
    caplog.set_level(logging.INFO)
    lab.devices["R2"].disconnect()
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots) == (
        "failed", MISSING, None)
    assert list(script.parameters["post_configs"]) == ["R1"]
    assert [(device, message.split(" taken at")[0]) for device, message in device_rows(caplog)] == [
        ("R2", "Failed to save configuration snapshot device R2 is not connected"),
        ("R2", "Configuration snapshot was taken in Common Setup but failed while taking in the Common Cleanup"),
        ("R1", "Comparison between original configuration")]


def test_a_difference_outranks_a_failed_cleanup_snapshot(bw, lab, script, snapshots):
    lab.devices["R2"].disconnect()
    set_running_config(lab.devices["R1"], "hostname R1-renamed\n")
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots)[:2] == (
        "failed", CHANGED)


def test_traffic_generators_are_not_compared_and_unavailable_snapshots_fail(bw, lab, script, caplog):
    caplog.set_level(logging.INFO)
    lab.devices["R2"].type = "pulsor"
    configs = {"R2": Config("hostname R2"), "R1": "N/A"}
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, configs) == (
        "failed", NOT_COMPARED, None)
    assert device_rows(caplog) == [
        ("R2", "Verify configuration snapshot is not supported for TGN device"),
        ("R2", "Configuration snapshot was taken in Common Setup but no snapshot was taken in the Common Cleanup"),
        ("R1", "Could not diff configuration, no configuration snapshot is available for this device ('N/A')")]
    warnings = [r.getMessage() for r in caplog.records if r.name == bw.__name__ and r.levelname == "WARNING"]
    assert warnings == ["Could not diff configuration for device 'R1'"]


def test_a_comparison_that_raises_fails_the_section_with_a_row_per_device(bw, lab, script, snapshots,
                                                                           monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    compared = []

    class Diff(bw.Diff):
        def findDiff(self):
            compared.append(self)
            if len(compared) == 2:  # the second device in the order of the setup snapshots: R2
                raise RuntimeError("cannot compare")
            return super().findDiff()

    monkeypatch.setattr(bw, "Diff", Diff)
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots) == (
        "failed", NOT_COMPARED, None)
    errors = [r for r in caplog.records if r.name == bw.__name__ and r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not diff configuration for device 'R2'"]
    assert errors[0].exc_info[1].args == ("cannot compare",)
    assert [(device, message.split(" taken at")[0]) for device, message in device_rows(caplog)] == [
        ("R2", "Could not diff configuration, cannot compare. Scroll up for tracebacks."),
        ("R1", "Comparison between original configuration")]


def test_a_failed_cleanup_snapshot_is_worded_for_its_own_device_only(bw, lab, script, snapshots, caplog):
    caplog.set_level(logging.INFO)
    lab.devices["R1"].type = "tgn"  # has a setup snapshot, is not snapshotted again
    lab.devices["R2"].disconnect()
    assert outcome(bw.check_post_config, CommonCleanup(parent=script), lab, script, None, snapshots) == (
        "failed", MISSING, None)
    assert device_rows(caplog) == [
        ("R1", "Verify configuration snapshot is not supported for TGN device"),
        ("R2", "Failed to save configuration snapshot device R2 is not connected"),
        ("R1", "Configuration snapshot was taken in Common Setup but no snapshot was taken in the Common Cleanup"),
        ("R2", "Configuration snapshot was taken in Common Setup but failed while taking in the Common Cleanup")]


def test_an_invalid_exclusion_pattern_ends_the_section(bw, lab, script, snapshots, caplog):
    caplog.set_level(logging.INFO)
    script.config_data = {"exclude_config_check": ["(unclosed"]}
    with pytest.raises(ValueError, match=r"'\(unclosed' is not a valid regex expression"):
        bw.check_post_config(CommonCleanup(parent=script), lab, script, None, snapshots)
    assert list(script.parameters["post_configs"]) == ["R1", "R2"] and table(caplog) == []


# ---- ProfileSystem ------------------------------------------------------------------------------------


class FakeProfile:
    """Profile operations that record their calls; `learnt` is what learning returns, `differs` which
    features the comparison finds changed, `error` what learning raises."""

    calls = []
    learnt = {}
    differs = ()
    error = None

    @classmethod
    def learn_features(cls, **kwargs):
        cls.calls.append(("learn_features", kwargs))
        if cls.error is not None:
            raise cls.error
        return cls.learnt

    @classmethod
    def compare(cls, **kwargs):
        cls.calls.append(("compare", kwargs))
        return {feature: {"failed": {"uut": "diff"} if feature in cls.differs else {}, "passed": {}}
                for feature in kwargs["compare1"] if feature in kwargs["compare2"]}


@pytest.fixture
def profiling(bw, script, monkeypatch):
    """The module's profile operations replaced by recorders; the golden profile file holds `golden`."""
    profile = type("Profile", (FakeProfile,), {"calls": [], "learnt": {"bgp": {"uut": "learnt-uut", "R2": "learnt-R2"}}})
    monkeypatch.setattr(bw, "Profile", profile)
    golden = {"bgp": {"uut": "golden"}}
    monkeypatch.setattr(bw, "unpickle", lambda path: profile.calls.append(("unpickle", path)) or golden)
    monkeypatch.setattr(bw, "summarize_comparison", lambda **kwargs: profile.calls.append(("summarize", kwargs)))
    monkeypatch.delenv("BRANCH", raising=False)
    script.pts_data = {"bgp": {}}
    script.verifications = {"Verify_Bgp": {}}
    return types.SimpleNamespace(profile=profile, golden=golden, calls=profile.calls)


class Setup(CommonSetup, ProfileSystem):
    pass


class Cleanup(CommonCleanup, ProfileSystem):
    pass


class Other(trialbook.Testcase, ProfileSystem):
    pass


def profile_section(kind, script, testbed="tb", feature="bgp"):
    section = kind(parent=script, uid="profile_%s" % feature)
    return outcome(section.ProfileSystem, feature=feature, container=object(), testscript=script, testbed=testbed,
                   steps=object())


def test_setup_without_golden_profile_keeps_the_profile_and_prints_its_devices(bw, script, profiling, caplog):
    caplog.set_level(logging.INFO)
    script.parameters["pts"] = {"ospf": {"uut": "setup-ospf"}}
    assert profile_section(Setup, script) is None
    assert profiling.calls == [("learn_features", {"features": ["bgp"], "pts_data": {"bgp": {}},
                                                  "current_instance": "profile_bgp", "testbed": "tb",
                                                  "testscript": script})]
    assert script.parameters["pts"] == {"ospf": {"uut": "setup-ospf"}, "bgp": {"uut": "learnt-uut", "R2": "learnt-R2"}}
    assert script.parameters["learnt_dict"] == {}
    assert table(caplog)[1].strip("| ") == "Bgp PTS Summary"
    assert device_rows(caplog) == [("uut", NO_GOLDEN), ("R2", NO_GOLDEN)]
    assert [r.getMessage() for r in caplog.records if r.name == bw.__name__] == [
        "Take a snapshot of 'bgp' to be compared within the Common Cleanup This verify the feature stability "
        "after executing all the triggers",
        "'pts' data file controls the features to be learnt and on which devices, Check the provided 'pts' data file",
        "For more information visit Quarl PTS section https://docs.example/harness/user/gettingstarted.html#pts",
        "\n"]


@pytest.mark.parametrize("error, expected", [
    (KeyError("bgp"), ("errored", "'bgp' does not exists in pts_data file", None)),
    (RuntimeError("boom"), ("errored", "Issue while profiling 'bgp' feature", "boom")),
])
def test_a_failure_to_learn_errors_the_section(error, expected, script, profiling):
    profiling.profile.error = error
    result, reason, exception = profile_section(Cleanup, script)
    assert (result, reason, exception and str(exception)) == expected
    assert script.parameters["pts"] == {"bgp": {}} and script.parameters["learnt_dict"] == {}


def test_a_golden_file_is_compared_with_the_learnt_profile(script, profiling, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    golden = tmp_path / "golden_pts"
    golden.write_text("pickled")
    script.pts_golden_config = str(golden)
    monkeypatch.setenv("BRANCH", "rel1")
    assert profile_section(Setup, script) is None
    assert [name for name, _ in profiling.calls] == ["learn_features", "unpickle", "compare", "summarize"]
    assert profiling.calls[1:] == [
        ("unpickle", str(golden)),
        ("compare", {"compare1": profiling.golden, "compare2": profiling.profile.learnt, "pts_data": {"bgp": {}},
                     "testbed": "tb", "verf_data": {"Verify_Bgp": {}}}),
        ("summarize", {"summarized_dict": {"bgp": {"failed": {}, "passed": {}}}, "passed_feature": "bgp",
                       "print_not_compared": False})]
    assert script.pts_golden_config == str(golden) and "Golden PTS file path" not in caplog.text

    profiling.profile.differs = ("bgp",)
    assert profile_section(Setup, script) == (
        "failed", "Comparison between pts_golden_config and snapshot is different, Check the summary table for "
                  "more details", None)


def test_a_golden_directory_is_read_below_the_branch_folder(bw, script, profiling, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("BRANCH", "rel1")
    script.pts_golden_config = str(tmp_path)
    joined = str(tmp_path / "rel1" / "golden_pts")
    assert profile_section(Setup, script) == (
        "failed", "Golden pts file is not found under the image branch directory '%s'" % joined, None)
    assert profile_section(Setup, script)[1].endswith("'%s'" % joined)  # the next feature does not join twice
    assert script.pts_golden_config == str(tmp_path)

    (tmp_path / "rel1").mkdir()
    (tmp_path / "rel1" / "golden_pts").write_text("pickled")
    assert profile_section(Setup, script) is None
    assert ("unpickle", joined) in profiling.calls and script.pts_golden_config == joined
    assert "Golden PTS file path is '%s'" % joined in [r.getMessage() for r in caplog.records]
    assert profile_section(Setup, script) is None
    assert [call for call in profiling.calls if call[0] == "unpickle"] == [("unpickle", joined)] * 2


@pytest.mark.parametrize("branch", [None, ""])
def test_a_golden_directory_without_branch_fails_to_load(branch, bw, script, profiling, tmp_path, monkeypatch):
    from quarl.utils.profile import unpickle

    if branch is not None:
        monkeypatch.setenv("BRANCH", branch)
    monkeypatch.setattr(bw, "unpickle", unpickle)
    script.pts_golden_config = str(tmp_path)
    result, reason, exception = profile_section(Setup, script)
    assert (result, reason) == ("failed", "Failed in processing the provided golden PTS file '%s', please verify "
                                          "its a valid file" % tmp_path)
    assert isinstance(exception, IsADirectoryError) and script.pts_golden_config == str(tmp_path)


@pytest.mark.parametrize("golden", [None, "", False])
def test_a_false_golden_setting_means_no_comparison(golden, script, profiling):
    script.pts_golden_config = golden
    assert profile_section(Setup, script) is None
    assert [name for name, _ in profiling.calls] == ["learn_features"]


def test_a_golden_profile_without_the_feature_skips_after_keeping_the_profile(script, profiling, tmp_path):
    script.pts_golden_config = str(tmp_path / "golden")
    (tmp_path / "golden").write_text("pickled")
    profiling.golden.clear()
    assert profile_section(Setup, script) == ("skipped", "No information about 'bgp' in the golden config", None)
    assert script.parameters["pts"]["bgp"] == profiling.profile.learnt["bgp"]


def test_cleanup_compares_with_the_setup_profile_and_keeps_it(bw, script, profiling, caplog):
    caplog.set_level(logging.INFO)
    setup_pts = {"bgp": {"uut": "setup"}, "ospf": {"uut": "setup-ospf"}}
    script.parameters["pts"] = setup_pts
    assert profile_section(Cleanup, script) is None
    assert script.parameters["pts"] == {"bgp": {"uut": "setup"}, "ospf": {"uut": "setup-ospf"}}
    assert profiling.calls[1] == ("compare", {"compare1": setup_pts, "compare2": profiling.profile.learnt,
                                              "pts_data": {"bgp": {}}, "testbed": "tb",
                                              "verf_data": {"Verify_Bgp": {}}})
    assert profiling.calls[2][1]["print_not_compared"] is False
    assert caplog.records[0].getMessage() == (
        "Take a snapshot of 'bgp' and compare it with the snapshot taken in Common Setup. This verify the feature "
        "stability after executing all the triggers ")

    profiling.profile.differs = ("bgp",)
    assert profile_section(Cleanup, script) == (
        "failed", "Comparison between snapshot taken at common setup and the one taken at common cleanup are not "
                  "equal, Check the summary table for more details", None)


def test_another_section_only_keeps_the_profile(bw, script, profiling, caplog):
    caplog.set_level(logging.INFO)
    assert profile_section(Other, script) is None
    assert [name for name, _ in profiling.calls] == ["learn_features"]
    assert script.parameters["pts"]["bgp"] == profiling.profile.learnt["bgp"]
    assert caplog.records[0].getMessage().startswith("'pts' data file controls")


# ---- end to end ----------------------------------------------------------------------------------------


def test_a_harness_run_snapshots_profiles_and_finds_what_a_trigger_changed(bw, lab, run_dir, caplog):
    """Setup snapshots configurations and profiles a feature; a trigger changes R1; cleanup finds both changes."""
    caplog.set_level(logging.INFO)
    module = types.ModuleType("harness_script")

    class Profiling(bw.ProfileSystem):
        @trialbook.subsection
        def profile_system(self, testbed, steps):
            self.ProfileSystem("show version", self, self.parent, testbed, steps)

    class common_setup(CommonSetup, Profiling):
        @trialbook.subsection
        def check_config(self, testbed, steps):
            bw.check_config(self, testbed, self.parent, steps)

        @trialbook.setup
        def harness_data(self):
            script = self.parent
            script.url, script.config_data, script.verifications = "https://docs.example", None, {}
            script.mapping_data = {"devices": {"R1": {}, "R2": {}}}
            script.pts_data = {"show version": {"devices": ["R1"]}}
            script.pts_features = ["show version"]

    class Trigger(trialbook.Testcase):
        @trialbook.test
        def reload_r1(self, testbed):
            device = testbed.devices["R1"]
            running = device.execute("show running-config")
            set_running_config(device, running.replace("router-id 10.255.0.1", "router-id 10.255.0.9"))
            version = device.connection().recording.commands["show version"]
            version["output"] = version["output"].replace("17.6.3", "17.9.1")

    class common_cleanup(CommonCleanup, Profiling):
        @trialbook.cleanup
        def check_post_config(self, testbed, steps, configs):
            bw.check_post_config(self, testbed, self.parent, steps, configs)

    for cls in (common_setup, Trigger, common_cleanup):
        cls.__module__ = module.__name__
        setattr(module, cls.__name__, cls)

    script = trialbook.run(module, testbed=lab)
    assert [(uid, str(result)) for uid, result in script.results] == [
        ("harness_data", "passed"), ("profile_system", "passed"), ("check_config", "passed"),
        ("common_setup", "passed"), ("reload_r1", "passed"), ("Trigger", "passed"),
        ("profile_system", "failed"), ("check_post_config", "failed"), ("common_cleanup", "failed")]
    assert set(script.parameters["configs"]) == set(script.parameters["post_configs"]) == {"R1", "R2"}
    assert list(script.parameters["pts"]) == ["show version"]
    assert "router-id10.255.0.9" in "".join(caplog.text.split()).replace("|", "")
    assert (run_dir / "pts").is_file()

import functools
import logging
import os
import re
import subprocess
import sys
import types

import pytest

import kavex.trialbook as trialbook
from kavex.cli.output import OutputClosed
from kavex.trialbook import Failed, Passed, Steps
from kavex.utils.termination import Terminated

from ..platform.test_trialbook import DROPPING, DROPPING_DECORATORS, DROPPING_IDS, dropped


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text) if isinstance(text, bytes) else path.write_text(text)
    return str(path)


@pytest.fixture
def script(testbed, script_module):
    return trialbook.TestScript(script_module, {"testbed": testbed})


@pytest.fixture
def argv(standalone, monkeypatch, tmp_path):
    """Put datafiles on the command line: argv(triggers=<yaml text>, verifications=<yaml text>)."""
    monkeypatch.setattr(standalone, "LEGACY_CLI", True)

    def give(triggers=None, verifications=None):
        arguments = ["script.py"]
        if triggers is not None:
            arguments += ["-trigger_datafile", write(tmp_path, "triggers.yaml", triggers)]
        if verifications is not None:
            arguments += ["-verification_datafile", write(tmp_path, "verifications.yaml", verifications)]
        sys.argv[:] = arguments

    return give


SLEEP = "TriggerSleep:\n  source: {class: standalone_sample.TriggerSleep}\n  devices: [uut]\n  sleep_time: 1\n"
VERSION = "Verify_Version:\n  source: {class: standalone_sample.Version}\n  devices: [uut]\n"


# ---- the datafile options ---------------------------------------------------------------------------------


@pytest.mark.parametrize("style, legacy", [(None, True), ("legacy", True), ("", False), ("new", False)])
def test_cli_style_is_read_once_at_import(style, legacy):
    environment = {key: value for key, value in os.environ.items() if key != "KAVEX_CLI_STYLE"}
    if style is not None:
        environment["KAVEX_CLI_STYLE"] = style
    code = ("import os, sys, types\n"
            "for name in ('conf', 'ops'):\n"
            "    module = types.ModuleType('quarl.libs.' + name); module.__path__ = []\n"
            "    sys.modules[module.__name__] = module\n"
            "from quarl.harness import standalone\n"
            "os.environ['KAVEX_CLI_STYLE'] = 'legacy' if not standalone.LEGACY_CLI else 'new'\n"
            "sys.argv = ['p', '-trigger_datafile', 't.yaml', '--trigger-datafile', 'n.yaml']\n"
            "print(standalone.LEGACY_CLI, standalone.CmdArgs.get_argument()[0], sys.argv[1:])\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment, timeout=120)
    assert done.returncode == 0, done.stderr
    expected = ("True t.yaml ['--trigger-datafile', 'n.yaml']" if legacy
                else "False n.yaml ['-trigger_datafile', 't.yaml']")
    assert done.stdout.strip() == expected


@pytest.mark.parametrize("legacy, arguments, values, left", [
    (True, ["-trigger_datafile", "t.yaml", "--foreign", "x"], ("t.yaml", {}), ["--foreign", "x"]),
    # Only a full option name is the runner's: abbreviations stay the script's.
    (True, ["-t", "x", "-trigger", "y", "-trigger_datafile=t.yaml"], ("t.yaml", {}), ["-t", "x", "-trigger", "y"]),
    (False, ["--trig", "x", "--verification-datafile=v.yaml", "-v"], ({}, "v.yaml"), ["--trig", "x", "-v"]),
    (True, ["-trigger_datafile", "-v", "--", "-verification_datafile", "v.yaml"], (None, {}),
     ["-v", "--", "-verification_datafile", "v.yaml"]),
    (True, ["-trigger_datafile"], (None, {}), []),
    (True, ["-verification_datafile", "v.yaml", "--verification-datafile", "w.yaml"], ({}, "v.yaml"),
     ["--verification-datafile", "w.yaml"]),
    (False, ["--trigger-datafile", "t.yaml", "-verification_datafile", "v.yaml"], ("t.yaml", {}),
     ["-verification_datafile", "v.yaml"]),
    (True, [], ({}, {}), []),
])
def test_get_argument_takes_its_options_out_of_the_process_arguments(standalone, monkeypatch, legacy, arguments,
                                                                      values, left):
    monkeypatch.setattr(standalone, "LEGACY_CLI", legacy)
    sys.argv[:] = ["script.py"] + arguments
    assert standalone.CmdArgs.get_argument() == values
    assert sys.argv == ["script.py"] + left


def test_get_argument_help_prints_the_options_and_ends_the_process(standalone, monkeypatch, capsys):
    monkeypatch.setattr(standalone, "LEGACY_CLI", True)
    sys.argv[:] = ["script.py", "-x", "-h"]
    with pytest.raises(SystemExit) as info:
        standalone.CmdArgs.get_argument()
    assert info.value.code == 0 and "-trigger_datafile [FILE]" in capsys.readouterr().out


def test_get_argument_keeps_a_complete_pair_and_parses_again_otherwise(standalone, monkeypatch):
    monkeypatch.setattr(standalone, "LEGACY_CLI", True)
    sys.argv[:] = ["script.py", "-trigger_datafile", "t.yaml"]
    assert standalone.CmdArgs.get_argument() == ("t.yaml", {})
    sys.argv[:] = ["script.py", "-verification_datafile", "v.yaml"]
    assert standalone.CmdArgs.get_argument() == ({}, "v.yaml")  # one value only: parsed again
    sys.argv[:] = ["script.py", "-trigger_datafile", "t.yaml", "-verification_datafile", "v.yaml"]
    assert standalone.CmdArgs.get_argument() == ("t.yaml", "v.yaml")
    sys.argv[:] = ["script.py", "-trigger_datafile", "other.yaml"]
    assert standalone.CmdArgs.get_argument() == ("t.yaml", "v.yaml")
    assert sys.argv == ["script.py", "-trigger_datafile", "other.yaml"]


# ---- datafile check -------------------------------------------------------------------------------------------


class Holder:
    pass


def test_check_requires_a_testbed_and_a_known_device(standalone, script_module, testbed):
    bare = trialbook.TestScript(script_module)
    with pytest.raises(Exception, match="^Quarl Verification requires a Testbed$"):
        standalone.Standalone._new_check_datafile(Holder, bare)
    assert not hasattr(bare, "triggers")
    holder = Holder()
    holder.uut = "R9"
    scripted = trialbook.TestScript(script_module, {"testbed": testbed})
    with pytest.raises(Exception, match="^Device 'R9' does not exists$"):
        standalone.Standalone._new_check_datafile(holder, scripted)


def test_check_loads_once_with_the_device_aliased_uut_connects_and_makes_the_lookup(standalone, script, argv,
                                                                                   testbed, monkeypatch, tmp_path):
    argv(triggers=SLEEP, verifications=VERSION)
    r1 = testbed.devices["R1"]
    r1.alias = "r1"
    from quarl.harness.script import TestScript as HarnessScript

    seen = []
    original = HarnessScript.load_quarl_datafiles
    monkeypatch.setattr(HarnessScript, "load_quarl_datafiles",
                        lambda *args: seen.append((r1.alias, args[2:])) or original(*args))
    holder = Holder()
    holder.uut = "R1"
    standalone.Standalone._new_check_datafile(holder, script)
    files = str(tmp_path / "triggers.yaml"), str(tmp_path / "verifications.yaml")
    assert seen == [("uut", ({}, *files, None, {}, None))]
    assert r1.alias == "r1" and r1.is_connected()
    assert script.triggers["TriggerSleep"]["devices"] == ["R1"]  # "uut" named the device under test
    assert list(script.verifications) == ["Verify_Version"]
    lookup = script.parameters["abstract"]
    assert list(lookup._packages) == ["sdk", "conf", "ops", "parser"]
    assert lookup._packages["sdk"] is standalone.sdk and lookup._tokens == ["lumo"]

    standalone.Standalone._new_check_datafile(holder, script)  # loaded already, lookup kept
    assert len(seen) == 1 and script.parameters["abstract"] is lookup


@pytest.mark.parametrize("content, message", [
    ("- not a mapping\n", "trigger datafile '{path}': expected a mapping of trigger names to entries, not a list"),
    # An entry, or its count, left empty: null where a trigger needs its settings.
    ("TriggerSleep:\n", "trigger datafile '{path}', entry 'TriggerSleep': expected a mapping, not null"),
    ("TriggerSleep:\n  source: {class: standalone_sample.TriggerSleep}\n  count:\n",
     "trigger datafile '{path}', entry 'TriggerSleep': 'count' must be a whole number, not null"),
    (b"TriggerSleep: caf\xe9\n", "trigger datafile '{path}' is not UTF-8 text: byte 0xe9 at line 1, column 18"),
])
def test_a_failed_load_gives_the_device_its_alias_back_and_loads_again_next_time(standalone, script, argv, testbed,
                                                                                 tmp_path, content, message):
    argv(triggers=content)
    r1 = testbed.devices["R1"]
    r1.alias = "r1"
    holder = Holder()
    holder.uut = "R1"
    with pytest.raises(ValueError) as error:
        standalone.Standalone._new_check_datafile(holder, script)
    assert str(error.value).startswith(message.format(path=tmp_path / "triggers.yaml"))
    assert r1.alias == "r1" and not hasattr(script, "triggers") and callable(script._load)
    argv(triggers=SLEEP)
    standalone.CmdArgs.trigger_datafile_opt = {}
    standalone.Standalone._new_check_datafile(holder, script)
    assert list(script.triggers) == ["TriggerSleep"]


def test_check_connects_only_a_device_that_is_not_connected(standalone, script, testbed, monkeypatch):
    script.triggers, script.parameters["abstract"] = {}, "kept"
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    monkeypatch.setattr(r1, "connect", lambda: pytest.fail("connected again"))
    standalone.Standalone._new_check_datafile(Holder, script)  # no uut attribute: the device "uut"
    assert script.parameters["abstract"] == "kept"


# ---- parameter merging ----------------------------------------------------------------------------------------


ENTRY = {"source": {"class": "x.Y"}, "devices": ["R1"], "count": 2, "groups": ["smoke"], "iteration": 3,
         "parameters": {"a": 1}, "processors": {}, "timeout": 1,
         "devices_attributes": {"R1": {"timeout": 5}, "R2": {}}}


@pytest.mark.parametrize("dev, timeout, maps", [("R1", 5, 2), ("R2", 1, 1), ("R3", 1, 1)])
def test_update_parameters_layers_the_device_overrides_over_the_entry(standalone, dev, timeout, maps):
    for method in (standalone.Standalone._update_parameters, standalone.QuarlStandalones._update_parameters):
        chained = method(None, ENTRY, dev)
        assert chained["timeout"] == timeout and len(chained.maps) == maps and chained.maps[-1] is ENTRY
    assert standalone.Standalone._update_parameters(None, {"a": 1}, "R1").maps == [{"a": 1}]


def test_standalone_add_parameters_skips_six_keys_and_prefers_own_attributes(standalone):
    holder, parameters = standalone.Standalone(), {}
    assert standalone.Standalone._add_parameters(holder, ENTRY, parameters) is parameters
    assert parameters == {"iteration": 3, "timeout": 1} and holder.groups == ["smoke"]
    holder.iteration = 7
    assert standalone.Standalone._add_parameters(holder, ENTRY, {})["iteration"] == 7
    with pytest.raises(TypeError):
        standalone.Standalone._add_parameters(holder, {5: "x"}, {})


def test_standalones_add_parameters_uses_the_wrapped_object_and_its_custom_arguments(standalone, script):
    class Wrapped:
        count = 9
        custom_arguments = {"T": {"groups": ["g"], "source": "dropped", "extra": 1, "count": 4},
                            "other": {"extra": 2}}

    loader = standalone.QuarlStandalones(Wrapped, parent=script)
    parameters = loader._add_parameters(ENTRY, {}, "T")
    assert parameters == {"devices": ["R1"], "count": 4, "iteration": 3, "timeout": 1, "groups": ["g"],
                          "extra": 1}
    assert loader.groups == ["smoke"]
    assert loader._add_parameters(ENTRY, {}, None)["count"] == 9 and "extra" not in loader._add_parameters(ENTRY, {})


# ---- loading --------------------------------------------------------------------------------------------------


@pytest.fixture
def loader(standalone, script, testbed, sample):
    """A QuarlStandalones over a bare wrapped class, with the test script's data set by hand."""
    script.triggers = {"T": {"source": {"class": "standalone_sample.TriggerSleep"}, "devices": ["R1", "R2"]},
                       "M": {"source": {"class": "standalone_sample.TriggerMapped"}, "devices": ["R1"],
                             "static": "s"}}
    script.verifications = {"V": {"source": {"class": "standalone_sample.Version"}, "devices": ["R1"]}}

    class Wrapped(trialbook.Testcase):
        pass

    return standalone.QuarlStandalones(Wrapped, parent=script, parameters={"uut": testbed.devices["R1"]})


@pytest.mark.parametrize("count, uids", [
    (None, ["T.R1", "T.R2"]), (1, ["T.R1", "T.R2"]), (2, ["T.R1.1", "T.R1.2", "T.R2.1", "T.R2.2"]), (0, []),
])
def test_trigger_instances_per_device_and_count(loader, testbed, count, uids):
    params = {} if count is None else {"count": count}
    tests = loader._load_trigger("T", params)
    assert [t.uid for t in tests] == uids and all(t.parent is loader.parent for t in tests)
    assert [t.parameters["uut"].name for t in tests] == [uid.split(".")[1] for uid in uids]
    assert testbed.devices["R2"].management_addresses == []  # learnt even for count 0


def test_loading_errors_and_the_mapping_write_back(loader, testbed):
    with pytest.raises(Exception, match="^'X' is not a valid trigger$"):
        loader._load_trigger("X")
    with pytest.raises(Exception, match="^'T' is not a valid verification$"):
        loader._load_verification("T")
    with pytest.raises(KeyError):
        loader._load_trigger("T", {"devices": ["R9"]})
    loader._load_trigger("M", {"num_values": 3})
    assert loader.parent.triggers["M"]["static"] == "s" and loader.parent.triggers["M"]["num_values"] == 3
    loader._load_trigger("T", {"static": 1})
    assert "static" not in loader.parent.triggers["T"]


def test_verification_instances_get_their_template_and_name(loader):
    import quarl.harness.base as base

    assert not hasattr(loader.parent, "verf")
    (verification,) = loader._load_verification("V", {"timeout": 3})
    assert isinstance(verification, base.TestcaseVerificationOps) and verification.uid == "V.R1"
    assert verification.child is base.Template and verification.verification == "V"
    assert verification.parameters["timeout"] == 3 and loader.parent.verf == {}


# ---- ordering and iteration ------------------------------------------------------------------------------------


def uids(sections):
    return [section.uid for section in sections]


def test_default_order_runs_the_verifications_around_every_trigger(loader):
    loader.triggers, loader.verifications, loader.order = ["T", "M"], ["V"], []
    got = uids(loader)
    assert got == ["V.R1_verify.1",
                   "T.R1_prerequisites.2", "T.R1_sleep.3", "T.R1_verify_recovery.4",
                   "T.R2_prerequisites.5", "T.R2_sleep.6", "T.R2_verify_recovery.7",
                   "V.R1_verify.8",
                   "M.R1_prerequisites.9", "M.R1_sleep.10", "M.R1_verify_recovery.11",
                   "V.R1_verify.12"]
    loader.triggers = []
    assert uids(loader) == ["V.R1_verify.1"]
    loader.verifications = []
    assert uids(loader) == []


def test_ordered_walk_mixes_local_sections_triggers_and_verifications(standalone, script, testbed, sample):
    script.triggers = {"M": {"source": {"class": "standalone_sample.TriggerMapped"}, "devices": ["R1"]}}
    script.verifications = {"V": {"source": {"class": "standalone_sample.Version"}, "devices": ["R1"]}}

    class Mine(standalone.QuarlStandalone):
        triggers, verifications, uut = ["M"], ["V"], "R1"
        order = ["check", "V", "check"]

        @trialbook.test
        def check(self):
            pass

        @trialbook.test
        def unused(self):
            pass

    made = standalone.QuarlStandalones(Mine, parent=script, parameters={"uut": testbed.devices["R1"]})
    assert uids(made) == ["check.1.3", "V.R1_verify.2", "check.1.3"]
    made.order = ["nothing"]
    with pytest.raises(Exception, match="^No idea what is 'nothing$"):
        next(iter(made))
    made._cls = None
    made.order = ["check"]
    with pytest.raises(Exception, match="^No idea what is 'check$"):
        next(iter(made))


def test_local_sections_are_named_by_the_attributes_they_are_bound_to(standalone, script, testbed):
    """A static method, a lambda and a partial are local sections as a method is, by their attribute's name."""
    script.triggers, script.verifications = {}, {}

    class Mine(standalone.QuarlStandalone):
        triggers, uut = [], "R1"
        order = ["second_lambda", "static_check", "partial_check"]

        static_check = trialbook.test(staticmethod(lambda: None))
        first_lambda = trialbook.test(lambda self: None)
        second_lambda = trialbook.test(lambda self: None)
        partial_check = trialbook.test(functools.partial(print, end=""))

    made = standalone.QuarlStandalones(Mine, parent=script, parameters={"uut": testbed.devices["R1"]})
    assert uids(made) == ["second_lambda.1", "static_check.2", "partial_check.3"]


def test_run_quarl_sdk_runs_a_trigger_whose_sections_are_in_descriptors(standalone, caller, argv, sample):
    argv(triggers="TriggerInDescriptors:\n  source: {class: standalone_sample.TriggerInDescriptors}\n"
                  "  devices: [uut]\n")
    steps = Steps()
    standalone.run_quarl_sdk(caller, steps, ["TriggerInDescriptors"])
    assert [(step.description, step.result) for step in steps.details] == [("TriggerInDescriptors.R1", Passed)]
    assert sample.RUNS == [("prerequisite", "R1"), ("act", "TriggerInDescriptors", "R1"),
                           ("check", "TriggerInDescriptors.R1", "R1")]


def test_run_quarl_sdk_counts_a_result_call_that_a_pcall_worker_of_a_trigger_made(standalone, caller, argv, sample):
    argv(triggers="TriggerInWorkers:\n  source: {class: standalone_sample.TriggerInWorkers}\n  devices: [uut]\n")
    steps = Steps()
    standalone.run_quarl_sdk(caller, steps, ["TriggerInWorkers"])
    assert sample.RUNS == ["checked"]
    assert [(step.description, step.result) for step in steps.details] == [("TriggerInWorkers.R1", Failed)]
    assert [str(failure) for failure in steps.details[0].reason] == ["failed: R1 answered nothing"]


def test_iteration_is_lazy_and_hands_the_device_and_a_fresh_timeout_to_each_instance(loader, testbed,
                                                                                    monkeypatch):
    made = []
    monkeypatch.setattr(sys.modules["quarl.harness.standalone"], "Timeout",
                        lambda max_time, interval: made.append((max_time, interval)) or ("fresh", len(made)))

    class Limit:
        max_time, interval = 30, 5

    loader.parent.triggers["T"]["timeout"] = Limit()
    loader.triggers, loader.verifications, loader.order = ["T"], [], []
    loader.parameters["uut"] = "not read yet"
    iterator = iter(loader)
    loader.parameters.local.pop("uut")
    with pytest.raises(KeyError):
        next(iterator)
    loader.parameters["uut"] = testbed.devices["R1"]
    sections = list(iter(loader))
    timeouts = [section.parameters["timeout"] for section in sections]
    assert timeouts == [("fresh", 1)] * 3 + [("fresh", 2)] * 3 and made == [(30, 5), (30, 5)]
    assert loader.parameters["uut"].name == "R2"


# ---- the standalone test case ------------------------------------------------------------------------------


def test_standalone_construction(standalone, script, argv, testbed, sample):
    argv(triggers=SLEEP)

    class Plain(standalone.QuarlStandalone):
        pass

    assert type(Plain(_default=True, parent=script)) is Plain and not hasattr(Plain, "uut")
    with pytest.raises(KeyError, match="parent"):
        Plain(_default=True)
    with pytest.raises(Exception, match="^Need to provided 'triggers' or 'verifications'$"):
        Plain(parent=script)
    assert Plain.uut == "uut" and hasattr(script, "triggers")

    class Mine(standalone.QuarlStandalone):
        triggers = []

    made = Mine(parent=script)
    assert type(made) is standalone.QuarlStandalones and made._cls is Mine and made.uid == "Mine"
    assert made.parameters["uut"] is testbed.devices["R1"] and made.parent is script

    class Elsewhere(standalone.QuarlStandalone):
        triggers, uut = [], "R9"

    with pytest.raises(Exception, match="^Device 'R9' does not exists$"):
        Elsewhere(parent=script)
    with pytest.raises(TypeError):
        Mine(parent=script, uid="x")


# ---- steps of a section ------------------------------------------------------------------------------------


class Caller(trialbook.Testcase):
    pass


@pytest.fixture
def caller(script):
    return Caller(parent=script)


def test_run_quarl_sdk_runs_each_test_case_as_one_step(standalone, caller, argv, sample, testbed):
    argv(triggers=SLEEP + "TriggerBroken:\n  source: {class: standalone_sample.TriggerBroken}\n"
                          "  devices: [uut, R2]\n", verifications=VERSION)
    steps = Steps()
    standalone.run_quarl_sdk(caller, steps, ["TriggerSleep", "Verify_Version", "TriggerSleep"],
                             parameters={"sleep_time": 10, "TriggerSleep": {"sleep_time": 20}})
    assert [(step.description, step.result) for step in steps.details] == [
        ("TriggerSleep.R1", Passed), ("Verify_Version.R1", Passed), ("TriggerSleep.R1", Passed)]
    assert sample.RUNS[:3] == [("prerequisites", "TriggerSleep.R1", "R1"), ("sleep", "TriggerSleep.R1", "R1", 20),
                               ("verify_recovery", "TriggerSleep.R1", "R1")]
    assert steps.details[0].steps.details[0].description == "Sleep 20 seconds on R1"

    with pytest.raises(Exception, match="^Cannot find 'Nope'$"):
        standalone.run_quarl_sdk(caller, steps := Steps(), ["TriggerSleep", "Nope"], uut=testbed.devices["R1"])
    assert len(steps.details) == 1


def test_run_quarl_sdk_collects_the_failures_of_a_test_case(standalone, caller, argv, sample, testbed, caplog):
    argv(triggers="TriggerBroken:\n  source: {class: standalone_sample.TriggerBroken}\n  devices: [uut, R2]\n"
                  "TriggerFails:\n  source: {class: standalone_sample.TriggerFails}\n  devices: [uut]\n")
    steps = Steps()
    with caplog.at_level(logging.ERROR, logger="quarl.harness.standalone"):
        standalone.run_quarl_sdk(caller, steps, ["TriggerBroken", "TriggerFails"])
    assert [(step.description, step.result) for step in steps.details] == [
        ("TriggerBroken.R1", Failed), ("TriggerBroken.R2", Failed), ("TriggerFails.R1", Failed)]
    assert [run[0] for run in sample.RUNS] == ["first", "third", "first", "third"]
    (failure,) = steps.details[0].reason
    assert isinstance(failure, ValueError) and steps.details[1].reason[0] is not failure
    assert [record.getMessage() for record in caplog.records if record.name == "quarl.harness.standalone"] == [
        "second broke", "second broke", "failed: the device did not recover"]


class Boom(BaseException):
    """A user's own exception that is no Exception."""


def raises(error):
    def end(case, steps):
        raise error

    return end


def calls(result):
    return lambda case, steps: getattr(case, result)("not ready")


def fails_inside(guard):
    """A failed() call inside `try: ... except guard:` (BaseException: as a bare except catches it), then a passed()
    call."""
    def end(case, steps):
        try:
            case.failed("not ready")
        except guard:
            pass
        case.passed("ready after all")

    return end


def fails_a_step(case, steps, continue_=True):
    with steps.start("ready?", continue_=continue_) as step:  # with continue_, the section goes on after it
        step.failed("no")


class Unreadable:
    def __str__(self):
        raise ValueError("no text")


def faulty_goto():
    yield "common_cleanup"
    raise ValueError("no more names")


def fails_with(reason="not ready", goto=None):
    """A failed() call with the `reason` given and the goto that `goto()` makes, inside `try: ... except
    Exception:`."""
    def end(case, steps):
        try:
            case.failed(reason, goto=goto() if goto else None)
        except Exception:
            pass

    return end


GUARDED = "TriggerGuarded:\n  source: {class: standalone_sample.TriggerGuarded}\n  devices: [uut]\n"
ALL_RUN, SETUP_ONLY = ["prerequisite", "act", "check", "undo"], ["prerequisite", "undo"]


def held(result, setup):
    """The lines of the two tests held back as `result` after the setup ended `setup`."""
    return ["%s: %s, not run: the test case's setup section 'prerequisite' ended %s" % (test, result, setup)
            for test in ("act", "check")]


@pytest.mark.parametrize("ends, runs, result, failures, lines", [
    # A setup that does not pass holds the tests back (blocked; skipped after a skipped setup); the cleanup runs.
    pytest.param({"prerequisite": calls("failed")}, SETUP_ONLY, Failed, ["ResultSignal"],
                 held("blocked", "failed") + ["failed: not ready"], id="setup failed"),
    pytest.param({"prerequisite": calls("blocked")}, SETUP_ONLY, Failed, ["ResultSignal"],
                 held("blocked", "blocked") + ["blocked: not ready"], id="setup blocked"),
    pytest.param({"prerequisite": raises(ValueError("not ready"))}, SETUP_ONLY, Failed, ["ValueError"],
                 held("blocked", "errored") + ["not ready"], id="setup raised"),
    pytest.param({"prerequisite": fails_a_step}, SETUP_ONLY, Failed, None, held("blocked", "failed"),
                 id="setup's step failed"),
    pytest.param({"prerequisite": lambda case, steps: fails_a_step(case, steps, continue_=False)}, SETUP_ONLY,
                 Failed, ["StepSignal"], held("blocked", "failed") + ["failed: step 1.1 failed"],
                 id="setup's step failed and ended it"),
    # A result call counts where it is made: `except Exception` lets it pass, and one that catches it all the same
    # does not undo it.
    pytest.param({"prerequisite": fails_inside(Exception)}, SETUP_ONLY, Failed, ["ResultSignal"],
                 held("blocked", "failed") + ["failed: not ready"], id="setup failed inside except Exception"),
    pytest.param({"prerequisite": fails_inside(BaseException)}, SETUP_ONLY, Failed, ["ResultSignal"],
                 held("blocked", "failed") + ["failed: not ready"], id="setup failed inside a bare except"),
    # A section that returns a generator has left the work in it undone.
    pytest.param({"act": lambda case, steps: (yield)}, ALL_RUN, Failed, ["SectionError"],
                 ["act: errored: it returned a generator (<lambda>), which the engine does not iterate: the code in "
                  "it was not run; a section must do its work before it returns"], id="test returns a generator"),
    # Its arguments are read once it is recorded: one that cannot be read (a goto too, which is not followed here)
    # is an error of the section.
    pytest.param({"act": fails_with(goto=faulty_goto)}, ALL_RUN, Failed, ["ResultSignal", "str"],
                 ["failed: not ready", "act: errored: the goto of its result call cannot be read: ValueError: no more "
                  "names"], id="goto that cannot be read"),
    pytest.param({"act": fails_with(reason=Unreadable())}, ALL_RUN, Failed, ["ResultSignal", "str"],
                 ["failed", "act: errored: the reason of its result call cannot be read: ValueError: no text"],
                 id="reason that cannot be read"),
    pytest.param({"prerequisite": lambda case, steps: case.passed(Unreadable())}, SETUP_ONLY, Failed, ["str"],
                 held("blocked", "errored")
                 + ["prerequisite: errored: the reason of its result call cannot be read: ValueError: no text"],
                 id="setup passed with a reason that cannot be read"),
    pytest.param({"prerequisite": calls("skipped")}, SETUP_ONLY, Passed, None, held("skipped", "skipped"),
                 id="setup skipped"),
    pytest.param({"prerequisite": calls("passx")}, ALL_RUN, Passed, None, [], id="setup passx"),
    # Whatever else a section raises is its failure, as an Exception is: the sections after it run.
    pytest.param({"prerequisite": raises(Boom("not ready"))}, SETUP_ONLY, Failed, ["Boom"],
                 ["prerequisite: errored: Boom('not ready'): a section that raises Boom is an error of that section"]
                 + held("blocked", "errored") + ["not ready"], id="setup raised Boom"),
    pytest.param({"act": raises(GeneratorExit())}, ALL_RUN, Failed, ["GeneratorExit"],
                 ["act: errored: GeneratorExit(): a section that raises GeneratorExit is an error of that section", ""],
                 id="test raised GeneratorExit"),
    pytest.param({"check": raises(SystemExit(3))}, ALL_RUN, Failed, ["SystemExit"],
                 ["check: errored: SystemExit(3): a section that exits is an error of that section", "3"],
                 id="test exited"),
])
def test_run_quarl_sdk_runs_the_tests_of_a_test_case_only_after_its_setup_passed(
        standalone, caller, argv, sample, caplog, ends, runs, result, failures, lines):
    argv(triggers=GUARDED)
    steps = Steps()
    with caplog.at_level(logging.INFO, logger="quarl.harness.standalone"):
        standalone.run_quarl_sdk(caller, steps, ["TriggerGuarded", "TriggerGuarded"],
                                 parameters={"TriggerGuarded": {"ends": ends}})
    assert sample.RUNS == runs * 2  # the step after a failing one still runs
    assert [(step.description, step.result) for step in steps.details] == [("TriggerGuarded.R1", result)] * 2
    reason = steps.details[0].reason
    assert (reason if reason is None else [type(failure).__name__ for failure in reason]) == failures
    logged = [record.getMessage() for record in caplog.records if record.name == "quarl.harness.standalone"]
    assert [re.sub(r"^failed: step \d+\.", "failed: step 1.", line) for line in logged] == lines * 2  # each run's step


def test_run_quarl_sdk_runs_a_trigger_s_cleanup_on_when_standard_output_goes_away(
        standalone, caller, argv, sample, monkeypatch, stdout_reader_gone):
    """What the cleanup writes once the reader has left is dropped, and it undoes the trigger whole; the engine
    acts on the closed output at its next point."""
    argv(triggers=GUARDED)

    def undo(case, steps):
        monkeypatch.setattr(sys, "stdout", stdout_reader_gone)  # the reader leaves as the cleanup starts
        print("restoring the interface")  # meets the reader gone
        print("interface restored")
        sample.RUNS.append("undone")

    steps = Steps()
    standalone.run_quarl_sdk(caller, steps, ["TriggerGuarded"], parameters={"TriggerGuarded": {"ends": {"undo": undo}}})
    assert sample.RUNS == ALL_RUN + ["undone"]
    assert [(step.description, step.result) for step in steps.details] == [("TriggerGuarded.R1", Passed)]


# Test cases with no test section, but for the last; each section notes its name in RUNS.
UNTESTED = """
from kavex.trialbook import Testcase, cleanup, setup, test

RUNS = []


class Bare(Testcase):
    pass


class Untested(Testcase):
    @setup
    def prerequisite(self):
        RUNS.append("prerequisite")

    @cleanup
    def undo(self):
        RUNS.append("undo")


class SelfListed(Untested):
    def __iter__(self):  # its own listing: the sections might be made as they run
        return iter(list(super().__iter__()))


class SelfListedTested(SelfListed):
    @test
    def act(self):
        RUNS.append("act")
"""


@pytest.fixture
def untested(monkeypatch):
    """The module `untested_cases`, of the test cases of UNTESTED."""
    module = types.ModuleType("untested_cases")
    exec(UNTESTED, vars(module))
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


NO_TEST_MARKED = "no method is marked as a test (@trialbook.test): none of its sections is run"


@pytest.mark.parametrize("case, runs, line", [
    ("Bare", [], NO_TEST_MARKED),
    ("Untested", [], NO_TEST_MARKED),
    # A test case that lists its own sections is known to have no test only once they ran.
    ("SelfListed", ["prerequisite", "undo"], "it has no test section: none of its sections is marked @trialbook.test"),
], ids=["no section", "setup and cleanup alone", "its own listing"])
def test_run_quarl_sdk_fails_the_step_of_a_test_case_with_no_test_as_the_engine_errs_it(
        standalone, caller, argv, untested, caplog, case, runs, line):
    argv(triggers="".join("%s:\n  source: {class: untested_cases.%s}\n  devices: [uut]\n" % (name, name)
                          for name in (case, "SelfListedTested")))
    steps = Steps()
    with caplog.at_level(logging.INFO):
        standalone.run_quarl_sdk(caller, steps, [case, "SelfListedTested"])
    assert untested.RUNS == runs + ["prerequisite", "act", "undo"]  # the step after it still runs
    assert [(step.description, step.result, step.reason) for step in steps.details] == [
        (case + ".R1", Failed, [line]), ("SelfListedTested.R1", Passed, None)]
    assert [record.getMessage() for record in caplog.records if record.name == "quarl.harness.standalone"] == [
        "%s.R1: errored: %s" % (case, line)]
    # The engine errs the same test case with the same line.
    caplog.clear()
    alone = types.ModuleType("untested_cases")
    setattr(alone, case, getattr(untested, case))
    trialbook.TestScript(alone).run()
    assert "%s: errored: %s" % (case, line) in [record.getMessage() for record in caplog.records]


# Triggers whose test `check` is behind a decorator that keeps it elsewhere than in its wrapper's own closure cell,
# and one whose failing setup a decorator keeps in a default argument.
DROPPED_TRIGGERS = DROPPING_DECORATORS + """
from kavex.trialbook import Testcase, setup, test

RUNS = []


class Trigger(Testcase):
    @test
    def act(self):
        RUNS.append("act")
""" + "".join("""

class Trigger%s(Trigger):
    @%s
    @test
    def check(self):
        RUNS.append("check")
""" % (decorator, decorator) for decorator in DROPPING) + """

class TriggerSetupInDefault(Testcase):
    @defaulted
    @setup
    def prepare(self):
        raise RuntimeError("R1 is not ready")

    @test
    def act(self):
        print("act after prepare ran")
"""


@pytest.mark.parametrize("decorator", DROPPING, ids=DROPPING_IDS)
def test_run_quarl_sdk_fails_the_step_of_a_test_case_whose_test_a_decorator_dropped_as_the_engine_errs_it(
        standalone, caller, argv, monkeypatch, caplog, decorator):
    module = types.ModuleType("dropped_triggers")
    exec(DROPPED_TRIGGERS, vars(module))
    monkeypatch.setitem(sys.modules, module.__name__, module)
    name = "Trigger" + decorator
    argv(triggers="%s:\n  source: {class: dropped_triggers.%s}\n  devices: [uut]\n" % (name, name))
    steps = Steps()
    with caplog.at_level(logging.INFO):
        standalone.run_quarl_sdk(caller, steps, [name])
    assert module.RUNS == ["act"]
    [step] = steps.details
    assert (step.description, step.result) == (name + ".R1", Failed)
    assert [str(failure) for failure in step.reason] == [dropped("check")]
    assert dropped("check") in caplog.messages


# A plain test script whose tests each run one of DROPPED_TRIGGERS by run_quarl_sdk, beside a test that passes.
DROPPED_TRIGGERS_SCRIPT = """\
import logging
import sys

from kavex import trialbook
from quarl.conf import Quarl
from quarl.harness.standalone import run_quarl_sdk


class CommonSetup(trialbook.CommonSetup):
    @trialbook.subsection
    def connect(self, testbed):
        testbed.devices["uut"].connect(log_stdout=False)


class RunsTriggers(trialbook.Testcase):
    @trialbook.test
    def passes(self):
        pass
""" + "".join("""
    @trialbook.test
    def run_%s(self, steps):
        run_quarl_sdk(self, steps, ["%s"])
""" % (name, name) for name in ["Trigger" + decorator for decorator in DROPPING] + ["TriggerSetupInDefault"]) + """

class CommonCleanup(trialbook.CommonCleanup):
    @trialbook.subsection
    def disconnect(self, testbed):
        testbed.devices["uut"].disconnect()


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR, format="%(message)s", stream=sys.stdout)
    sys.path.insert(0, sys.argv[1])
    script = trialbook.run(sys.modules[__name__], testbed=Quarl.init(sys.argv[2]))
    for uid, result in script.results:
        print("%s %s" % (uid, result))
    sys.exit(1 if script.result.failing else 0)
"""


def test_a_plain_script_running_triggers_whose_sections_decorators_hid_by_run_quarl_sdk_fails_each(
        tmp_path, example_testbed):
    """Each trigger's step, and the test that runs it, fails with the line naming the hidden section; the trigger
    whose hidden setup fails runs no test; the script ends 1 beside its passing test."""
    names = ["Trigger" + decorator for decorator in DROPPING]
    (tmp_path / "dropped_triggers.py").write_text(DROPPED_TRIGGERS)
    (tmp_path / "triggers.yaml").write_text("".join(
        "%s:\n  source: {class: dropped_triggers.%s}\n  devices: [uut]\n" % (name, name)
        for name in names + ["TriggerSetupInDefault"]))
    (tmp_path / "script.py").write_text(DROPPED_TRIGGERS_SCRIPT)
    done = subprocess.run([sys.executable, "script.py", str(tmp_path), example_testbed, "-trigger_datafile",
                           "triggers.yaml"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    results = ["connect passed", "common_setup passed", "passes passed"] + [
        "run_%s failed" % name for name in names + ["TriggerSetupInDefault"]] + [
        "RunsTriggers failed", "disconnect passed", "common_cleanup passed"]
    assert lines[-len(results):] == results, done.stdout
    assert lines.count(dropped("check")) == len(names) and dropped("prepare", "setup") in lines
    for name in names + ["TriggerSetupInDefault"]:
        assert any(line.startswith("STEP 1: %s.R1: failed" % name) for line in lines), name
    assert "act after prepare ran" not in done.stdout


# A trigger whose two tests raise an error whose text, as the runner logs it, empties through gc.get_referrers the
# lists holding the error (run in an interpreter of its own: run_emptying).
EMPTYING_FAILURES = """
import logging, os, sys, tempfile, types
import quarl.libs
for name in ("conf", "ops"):  # the feature library's packages, which a plain installation lacks
    if not hasattr(quarl.libs, name):
        package = types.ModuleType("quarl.libs." + name)
        package.__path__ = []
        sys.modules[package.__name__] = package
import kavex.trialbook as trialbook
import quarl.harness.standalone as standalone
from quarl.conf import Quarl

logging.basicConfig(level=logging.ERROR, stream=sys.stderr, format="%(message)s")


class Failure(Exception):
    def __str__(self):
        empty_lists_holding(self)
        return "gone " + self.args[0]


class TriggerFails(trialbook.Testcase):
    @trialbook.test
    def first(self):
        raise Failure("first")

    @trialbook.test
    def second(self):
        raise Failure("second")


sys.modules["emptying_triggers"] = types.SimpleNamespace(TriggerFails=TriggerFails)
datafile = os.path.join(tempfile.mkdtemp(), "triggers.yaml")
with open(datafile, "w") as file:
    file.write("TriggerFails:\\n  source: {class: emptying_triggers.TriggerFails}\\n  devices: [uut]\\n")
sys.argv = ["script.py", "-trigger_datafile", datafile]
standalone.LEGACY_CLI = True
script = trialbook.TestScript(types.ModuleType("user_script"), {"testbed": Quarl.init(testbed_file)})
steps = trialbook.Steps()
standalone.run_quarl_sdk(type("Caller", (trialbook.Testcase,), {})(parent=script), steps, ["TriggerFails"])
print([(step.description, str(step.result), [failure.args[0] for failure in step.reason]) for step in steps.details])
"""


def test_run_quarl_sdk_logs_every_failure_whose_text_empties_the_lists_holding_it(run_emptying, example_testbed):
    done = run_emptying(f"testbed_file = {example_testbed!r}\n" + EMPTYING_FAILURES)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines()[-1] == "[('TriggerFails.R1', 'failed', ['first', 'second'])]"
    assert ["gone first", "gone second"] == [line for line in done.stderr.splitlines() if line.startswith("gone")]


@pytest.mark.parametrize("ending", [KeyboardInterrupt, Terminated, OutputClosed])
def test_run_quarl_sdk_lets_an_interruption_or_a_closed_output_pass(standalone, caller, argv, sample, ending):
    """What passes through the engine's sections ends the calling section here too: nothing more runs."""
    argv(triggers=GUARDED)
    with pytest.raises(ending):
        standalone.run_quarl_sdk(caller, Steps(), ["TriggerGuarded", "TriggerGuarded"],
                                 parameters={"ends": {"act": raises(ending())}})
    assert sample.RUNS == ["prerequisite", "act"]


# ---- end to end ------------------------------------------------------------------------------------------------


def test_a_test_script_runs_datafile_triggers_and_verifications(standalone, argv, sample, testbed, script_module):
    """A user's script: a standalone test case and a section that runs a trigger as steps, on mock devices."""
    argv(triggers=SLEEP + "TriggerFails:\n  source: {class: standalone_sample.TriggerFails}\n  devices: [uut]\n",
         verifications=VERSION)

    class CommonSetup(trialbook.CommonSetup):
        @trialbook.subsection
        def check_testbed(self, testbed):
            assert "R1" in testbed.devices

    class Standalone(standalone.QuarlStandalone):
        triggers = ["TriggerSleep"]
        verifications = ["Verify_Version"]

    class Sdk(trialbook.Testcase):
        @trialbook.test
        def run_them(self, steps):
            standalone.run_quarl_sdk(self, steps, ["TriggerFails", "Verify_Version"])

    for cls in (CommonSetup, Standalone, Sdk):
        cls.__module__ = script_module.__name__
        setattr(script_module, cls.__name__, cls)
    ran = trialbook.run(script_module, testbed=testbed)
    assert ran.results == [
        ("check_testbed", Passed), ("common_setup", Passed),
        ("Verify_Version.R1_verify.1", Passed),
        ("TriggerSleep.R1_prerequisites.2", Passed), ("TriggerSleep.R1_sleep.3", Passed),
        ("TriggerSleep.R1_verify_recovery.4", Passed),
        ("Verify_Version.R1_verify.5", Passed), ("Standalone", Passed),
        ("run_them", Failed), ("Sdk", Failed)]
    assert ran.verf == {"Verify_Version.R1": {"version": testbed.devices["R1"].execute("show version")
                                              .splitlines()[0]}}
    assert sample.RUNS[1] == ("sleep", "TriggerSleep.R1", "R1", 1) and testbed.devices["R1"].alias == "uut"


# A user's triggers: a prerequisite checked in the setup, the action in the test, the device restored in the cleanup.
USER_TRIGGERS = """\
from connix.eal.dialogs import Dialog, Statement
from kavex.trialbook import Testcase, cleanup, setup, test

CONFIRM = Dialog([Statement(pattern=r".*\\[confirm\\]", action="sendline()", loop_continue=True,
                            continue_timer=False)])


class Boom(BaseException):
    pass


class TriggerClear(Testcase):
    @setup
    def prerequisite(self, uut, ready):
        if not ready:
            self.failed("%s is not ready" % uut.name)

    @test
    def clear(self, uut, command, boom=False):
        uut.execute(command, reply=CONFIRM)
        if boom:
            raise Boom("out of patience")

    @cleanup
    def restore(self, uut):
        print("restore ran on %s" % uut.name)
"""
USER_DATAFILE = "".join(
    "%s:\n  source: {class: my_triggers.TriggerClear}\n  devices: [uut]\n  %s\n" % entry for entry in [
        ("NotReady", "ready: false\n  command: clear counters"),
        ("Boom", "ready: true\n  command: clear logging\n  boom: true"),
        ("Ready", "ready: true\n  command: show ip interface brief")])
USER_SCRIPT = """\
from kavex import trialbook
from quarl.harness.standalone import run_quarl_sdk


class ClearThem(trialbook.Testcase):
    @trialbook.test
    def clear_them(self, steps):
        run_quarl_sdk(self, steps, ["NotReady", "Boom", "Ready"])


class RunsAfter(trialbook.Testcase):
    @trialbook.test
    def runs_after(self):
        pass
"""
# quarl run keeps its command line to itself: the job hands the datafile to the standalone runner.
USER_JOB = """\
import sys

from kavex.jobwarden import run


def main(runtime):
    sys.argv += ["-trigger_datafile", "triggers.yaml"]
    run(testscript="my_script.py", runtime=runtime)
"""


def test_a_job_running_triggers_as_steps_keeps_a_trigger_whose_prerequisite_failed_from_acting(tmp_path,
                                                                                              example_testbed):
    """quarl run on a plain test script that runs triggers with run_quarl_sdk: the trigger whose setup fails does
    not send its action to the device, its cleanup runs and its step fails; the trigger whose action raises a
    BaseException of the user's own fails its step, restores the device, and the triggers after it run."""
    for name, text in (("my_triggers.py", USER_TRIGGERS), ("triggers.yaml", USER_DATAFILE),
                       ("my_script.py", USER_SCRIPT), ("job.py", USER_JOB)):
        (tmp_path / name).write_text(text)
    done = subprocess.run([os.path.join(os.path.dirname(sys.executable), "quarl"), "run", "job.py",
                           "--testbed-file", example_testbed], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "executing command 'clear counters'" not in done.stdout  # the device never got the action
    assert "executing command 'clear logging'" in done.stdout
    assert "executing command 'show ip interface brief'" in done.stdout
    assert done.stdout.count("restore ran on R1") == 3
    assert re.search(r"\n  ClearThem\.+ failed\n    clear_them\.+ failed\n  RunsAfter\.+ passed\n",
                     done.stdout), done.stdout
    assert done.stdout.endswith("1 task(s): 1 failed\n") and "Traceback" not in done.stderr
    [log] = (tmp_path / "runinfo").glob("*/job.log")
    logged = log.read_text()
    lines = ["clear: blocked, not run: the test case's setup section 'prerequisite' ended failed",
             "failed: R1 is not ready", "STEP 1: NotReady.R1: failed",
             "clear: errored: Boom('out of patience'): a section that raises Boom is an error of that section",
             "STEP 2: Boom.R1: failed", "STEP 3: Ready.R1: passed"]
    found = [logged.find(line) for line in lines]
    assert -1 not in found and found == sorted(found), logged


def test_the_guide_trigger_script_does_not_pass_a_run_that_ran_no_test(example_testbed):
    folder = os.path.join(os.path.dirname(example_testbed), "guide", "triggers")
    script = os.path.join(folder, "run_triggers.py")
    with open(script) as file:
        code = file.read()
    with open(script, "w") as file:  # its test cases left out, as when they are moved to another file
        file.write(code.replace("(QuarlStandalone):", ":").replace("(trialbook.Testcase):", ":"))
    done = subprocess.run([sys.executable, script, "-trigger_datafile", os.path.join(folder, "triggers.yaml"),
                           "-verification_datafile", os.path.join(folder, "verifications.yaml")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.splitlines() == [
        "ERROR __main__: errored: nothing was run: no test case ran a test section",
        "connect                                       passed", "common_setup                                  passed",
        "disconnect                                    passed", "common_cleanup                                passed"]

@pytest.mark.parametrize("datafile, content, problem", [
    # A tag that would run a command: the datafile is read as plain data, and refused.
    ("trigger", 'TriggerClearLogging: !!python/object/apply:os.system ["touch ran"]\n',
     " is not valid YAML: could not determine a constructor for the tag "
     "'tag:yaml.org,2002:python/object/apply:os.system' in \"{path}\", line 1, column 22"),
    ("verification", "Verify_Interface:\n  source: verifications.Verify_Interface\n",
     ", entry 'Verify_Interface': 'source' must be a mapping naming a 'class'"),
])
def test_the_guide_trigger_script_names_a_datafile_it_cannot_use_in_one_line_per_test_that_needs_it(
        example_testbed, tmp_path, datafile, content, problem):
    """Both the test case made of the datafiles (ClearLogging) and the section that runs a trigger of them
    (clear_counters) are errored with the loader's line, where each ended in a traceback."""
    folder = os.path.join(os.path.dirname(example_testbed), "guide", "triggers")
    files = {kind: os.path.join(folder, "%ss.yaml" % kind) for kind in ("trigger", "verification")}
    with open(files[datafile], "w") as file:
        file.write(content)
    done = subprocess.run([sys.executable, os.path.join(folder, "run_triggers.py"), "-trigger_datafile",
                           files["trigger"], "-verification_datafile", files["verification"]],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    line = "%s datafile '%s'%s" % (datafile, files[datafile], problem.format(path=files[datafile]))
    assert done.stdout.splitlines() == [
        "ERROR ClearLogging: errored: " + line, "ERROR clear_counters: errored: " + line,
        "connect                                       passed", "common_setup                                  passed",
        "ClearLogging                                  errored", "clear_counters                                errored",
        "ClearCounters                                 errored", "disconnect                                    passed",
        "common_cleanup                                passed"]
    assert not done.stderr and not os.path.exists(tmp_path / "ran")


def test_name_expander_prefixes_with_the_instance_or_the_given_name(loader):
    (first, second) = loader._load_trigger("T")
    assert uids(loader._name_expander(first, "P")) == ["P_prerequisites", "P_sleep", "P_verify_recovery"]
    assert uids(loader._name_expander(second)) == ["T.R2_prerequisites", "T.R2_sleep", "T.R2_verify_recovery"]
    assert loader._name_expander([], "ignored") == []


@pytest.mark.parametrize("own", [None, {1: "x"}])
def test_run_quarl_sdk_refuses_per_name_parameters_that_are_no_keyword_mapping(standalone, caller, argv, sample,
                                                                              own):
    argv(triggers=SLEEP)
    steps = Steps()
    with pytest.raises(TypeError, match="TriggerSleep"):
        standalone.run_quarl_sdk(caller, steps, ["TriggerSleep"], parameters={"TriggerSleep": own})
    assert steps.details == []


# ---- steps that a trigger opens in pcall's workers -----------------------------------------------------------

def pings(step, steps, router, shape):
    """A worker's ping of R1 or R2 (R2's fails), in the `shape` a test writes it: a sub-step of the step it is
    handed, a step of the steps it is handed that continues, or a sub-step whose signal a library's bare `except:`
    swallows."""
    if shape == "swallowed":
        try:
            pings(step, steps, router, "under the step")
        except:  # noqa: E722  a library that goes on whatever happens
            pass
        return
    opened = steps.start("ping R%d" % router, continue_=True) if shape == "on the steps" else step.start(
        "ping R%d" % router)
    with opened as ping:
        if router == 2:
            ping.failed("no answer from R2")


def pings_in_parallel(shape):
    """A section's end that pings R1 and R2 in pcall's workers inside a step of its own, which continues."""
    def end(case, steps):
        from kavex.async_ import pcall

        with steps.start("ping R1 and R2", continue_=True) as step:
            pcall(pings, ckwargs={"step": step, "steps": steps, "shape": shape}, router=[1, 2])

    return end


PINGED_UNDER_THE_STEP = [("1.1", "ping R1 and R2", Failed), ("1.1.1", "ping R1", Passed),
                         ("1.1.2", "ping R2", Failed)]


@pytest.mark.parametrize("section, shape, runs, records", [
    ("act", "under the step", ALL_RUN, PINGED_UNDER_THE_STEP),
    ("act", "on the steps", ALL_RUN, [("1.1", "ping R1 and R2", Passed), ("1.2", "ping R1", Passed),
                                      ("1.3", "ping R2", Failed)]),
    ("act", "swallowed", ALL_RUN, PINGED_UNDER_THE_STEP),
    # A setup whose step a worker failed holds the tests back.
    ("prerequisite", "under the step", SETUP_ONLY, PINGED_UNDER_THE_STEP),
])
def test_run_quarl_sdk_counts_a_step_that_a_pcall_worker_of_a_trigger_opened(standalone, caller, argv, sample,
                                                                              section, shape, runs, records):
    argv(triggers=GUARDED)
    steps = Steps()
    standalone.run_quarl_sdk(caller, steps, ["TriggerGuarded"],
                             parameters={"TriggerGuarded": {"ends": {section: pings_in_parallel(shape)}}})
    assert sample.RUNS == runs
    [step] = steps.details
    assert (step.description, step.result) == ("TriggerGuarded.R1", Failed)
    assert walked(step.steps) == records


def walked(steps):
    """(index, description, result) of each of `steps`, each before its own sub-steps."""
    return [row for step in steps.details for row in [(step.index, step.description, step.result)]
            + walked(step.steps)]

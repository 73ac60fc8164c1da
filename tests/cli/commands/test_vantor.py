"""The controller learn command: options and run, REST connections, the retrieval pass, the summaries and the
worker that fetches one feature of one device; end to end through the `quarl` program."""
import inspect
import itertools
import json
import logging
import os
import sys

import pytest

from quarl.cli.commands import vantor
from quarl.cli.commands.vantor import VantorCommand
from quarl.schemer.util.exceptions import SchemaEmptyParserError

from ..conftest import EXAMPLE_TESTBED
from .conftest import FakeDevice, FakeTestbed, SerialPcall, files_outside, result_files, run_program

CONTROLLER_TESTBED = os.path.join(os.path.dirname(EXAMPLE_TESTBED), "controller.yaml")


def row(text):
    return "| " + text.ljust(76) + " |"


def box(title, rows):
    line = lambda text: row(text) if text not in ("-", "=") else "|" + text * 78 + "|"
    top = "+" + "=" * 78 + "+"
    return [top, line(title), top] + [line(r) for r in rows] + [line("="), "\n"]


# ---- the module and the class -------------------------------------------------------------------------------

def test_module_names_and_class():
    names = [n for n in vars(vantor) if not n.startswith("__")]
    assert names == ["os", "json", "logging", "tqdm", "product", "OrderedDict", "format_filter_exception",
                     "SchemaEmptyParserError", "Command", "urllib3", "importlib", "pcall", "Quarl", "Summary",
                     "termination", "log", "FEATURES", "VantorCommand"]
    assert list(vantor.FEATURES.items()) == [("interface", "/vant/intent/api/v1/interface"),
                                             ("ospf", "/vant/intent/api/v1/interface/ospf"),
                                             ("isis", "/vant/intent/api/v1/interface/isis")]
    assert VantorCommand.__doc__ == "\n    Command to learn VANTOR features and save to file (Prototype)\n    "
    assert VantorCommand.description == ("\nCommand to learn VANTOR features and save to fil (Prototype)\n\n"
                                         "    Available features: Interface, isis, ospf")
    assert str(inspect.signature(VantorCommand._learn_feature)) == "(self, feature_list, devices, directory, testbed, single)"
    assert VantorCommand._learn_feature.__doc__ == "Learn Opses features on multiple devices"


def test_importing_silences_insecure_request_warnings_for_the_process(python):
    done = python("import warnings, urllib3\n"
                  "import quarl.cli.commands.vantor\n"
                  "with warnings.catch_warnings(record=True) as seen:\n"
                  "    warnings.warn('x', urllib3.exceptions.InsecureRequestWarning)\n"
                  "    warnings.warn('y', UserWarning)\n"
                  "print([str(w.message) for w in seen])")
    assert done.stdout.strip() == "['y']", done.stderr


# ---- options and run --------------------------------------------------------------------------------------

def test_options_and_the_argument_step(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/bin/quarl", "vantor"])
    args = VantorCommand().parse_args(["interface,isis", "--foo", "--testbed-file", "tb.yaml"])
    assert sys.argv == ["/bin/quarl", "--foo"]
    assert (args.feature, args.testbed_file, args.devices, args.output, args.single_process, args.via) == (
        ["interface,isis"], "tb.yaml", None, ".", False, None)
    assert not hasattr(args, "archive_dir")


@pytest.fixture
def run(monkeypatch, tmp_path):
    testbed = FakeTestbed(FakeDevice("dev1"))
    loaded, calls = [], []
    monkeypatch.setattr(vantor, "Quarl", type("Q", (), {"init": staticmethod(lambda p: loaded.append(p) or testbed)}))
    monkeypatch.chdir(tmp_path)
    command = VantorCommand()
    command._learn_feature = lambda *args: calls.append(args)

    def call(*argv):
        return command.run(command.parser.parse_args(list(argv)))

    call.command, call.loaded, call.calls, call.testbed = command, loaded, calls, testbed
    return call


@pytest.mark.parametrize("argv, message", [
    ([], "No --testbed-file provided, quarl vantor --help for usage"),
    (["interface", "--testbed-file", ""], "No --testbed-file provided, quarl vantor --help for usage"),
    (["--testbed-file", "tb.yaml"], "No feature provided, quarl vantor --help for usage"),
])
def test_run_refuses_missing_options(run, argv, message):
    with pytest.raises(Exception) as caught:
        run(*argv)
    assert type(caught.value) is Exception and str(caught.value) == message and run.loaded == []


def test_run_hands_over_to_the_learning_step(run, tmp_path):
    with pytest.raises(ValueError):
        run("interface", "--testbed-file", "tb.yaml", "--via", "dev1:rest", "a:b:c", "--output", "out")
    assert run.command.vias == {"dev1": "rest"} and not (tmp_path / "out").exists()
    run("all", "--testbed-file", "tb.yaml", "--devices", "--via", "dev1:rest", "dev1:cli", "--output", "out/a/b")
    assert run.calls == [(["all"], run.testbed.devices, "out/a/b", run.testbed, False)]
    assert run.command.vias == {"dev1": "cli"} and (tmp_path / "out" / "a" / "b").is_dir()


# ---- the learning step ------------------------------------------------------------------------------------

class Step:
    def __init__(self, monkeypatch, caplog, *devices):
        self.testbed = FakeTestbed(*devices)
        self.pcall = SerialPcall()
        monkeypatch.setattr(vantor, "pcall", self.pcall)
        self.command = VantorCommand()
        self.command.vias = {}
        self.worked, self.results = [], {}
        self.command._retrieve_feature = self.worker
        self.caplog = caplog

    def worker(self, device, feature, directory):
        self.worked.append((device.name, feature))
        return self.results.get((device.name, feature), ("%s/%s_%s_feature.txt" % (directory, feature, device.name),
                                                         None, None, device.name))

    def __call__(self, features, devices, single=False):
        self.caplog.clear()
        with self.caplog.at_level(logging.INFO):
            self.learnt = self.command._learn_feature(features, devices, "out", self.testbed, single)
        return [r.getMessage() for r in self.caplog.records]


@pytest.fixture
def step(monkeypatch, caplog):
    return lambda *devices: Step(monkeypatch, caplog, *devices)


@pytest.mark.parametrize("features, expected", [
    (["all"], ["interface", "ospf", "isis"]),
    (["all", "isis"], ["all", "isis"]),
    (["ALL"], ["ALL"]),
])
def test_feature_selection(step, features, expected):
    s = step(FakeDevice("dev1"))
    lines = s(features, ["dev1"])
    assert lines[0] == "\nLearning '%s' on devices '['dev1']'" % expected
    assert [f for _, f in s.worked] == expected


def test_rest_connections_and_missing_names(step):
    d1, d2, d3 = FakeDevice("dev1", alias="a1"), FakeDevice("dev2", alias="a2"), FakeDevice("dev3")
    s = step(d1, d2, d3)
    s.command.vias = {"a1": "alias-conn", "dev2": "", "a2": "ignored"}
    lines = s(["interface"], ["nope", "dev1", "dev2", "dev3", "dev1"])
    assert d1.connects == [{"via": "alias-conn", "alias": "alias-conn"}] * 2
    assert d2.connects == [{"via": "", "alias": ""}] and d3.connects == [{"via": "rest", "alias": "rest"}]
    assert list(d1.connects[0]) == ["via", "alias"]
    # A device named twice is retrieved twice per feature; its summary shows the later result.
    assert s.worked == [("dev1", "interface"), ("dev2", "interface"), ("dev3", "interface"), ("dev1", "interface")]
    missing = box("Quarl VANTOR Summary for device nope", [" Device 'nope' does not exists in the  Testbed file", "-"])
    assert lines[1:1 + len(missing)] == missing
    assert [l.split()[-2] for l in lines if "VANTOR Summary" in l] == ["nope", "dev1", "dev2", "dev3"]


def test_a_connection_failure_is_booked_and_the_others_go_on(step):
    d1, d2, d3 = FakeDevice("dev1"), FakeDevice("dev2", connect_error=KeyError("rest")), FakeDevice("dev3")
    s = step(d1, d2, d3)
    lines = s(["interface"], ["dev1", "dev2", "dev3"])
    assert d3.connects and s.worked == [("dev1", "interface"), ("dev3", "interface")]
    failed = box("Quarl VANTOR Summary for device dev2", [" Failed to connect to dev2",
                                                          " -  Reason:         KeyError: 'rest'", "-"])
    start = lines.index(failed[1]) - 1
    assert lines[start:start + len(failed)] == failed
    assert s.learnt is True


def test_every_connection_failing_learns_nothing(step):
    s = step(FakeDevice("dev1", connect_error=ConnectionRefusedError(111, "Connection refused")))
    lines = s(["interface"], ["dev1"])
    assert row(" -  Reason:         ConnectionRefusedError: [Errno 111] Connection refused") in lines
    assert s.worked == [] and s.learnt is False


def test_nothing_connected(step):
    s = step(FakeDevice("dev1"))
    assert s(["interface"], ["x"]) == ["\nLearning '['interface']' on devices '['x']'", "No devices provided exists"]
    assert s.learnt is False


@pytest.mark.parametrize("single", [False, True])
def test_retrieval_pass_and_summaries(step, single):
    s = step(FakeDevice("R1"), FakeDevice("R2", os="generic"))
    s.results = {("R1", "ospf"): (None, None, "out/ospf_exception.txt", "R1"),
                 ("R2", "ospf"): (None, None, "out/ospf_exception2.txt", "R2"),
                 ("R1", "/a/b"): (None, None, "out/a-b_exception.txt", "R1", "the body is not JSON: ValueError: x")}
    lines = s(["interface", "ospf", "/a/b", "connected"], ["R1", "R2"], single=single)
    assert s.worked == [(d, f) for f in ("interface", "ospf", "/a/b", "connected") for d in ("R1", "R2")]
    assert ([type(kw["iargs"]) for _, kw in s.pcall.calls] == [itertools.product] * 4) != single
    r1 = box("Quarl VANTOR Summary for device R1", [
        " Connected to R1", "-",
        " Learnt 'interface'", " -  output:  out/interface_R1_feature.txt", "-",
        " Could not learn 'ospf'", " -  Exception:      out/ospf_exception.txt", " -  Feature not yet developed for this os", "-",
        " Could not learn '/a/b'", " -  Exception:      out/a-b_exception.txt",
        " -  Reason:         the body is not JSON: ValueError: x"])
    assert lines[1:1 + len(r1)] == r1
    assert lines[1 + len(r1) + 10] == row(" -  Mandatory field 'os' was not given in the yaml file")


# ---- one controller feature on one device ----------------------------------------------------------------------

class Response:
    def __init__(self, body, status_code=200):
        self.body, self.status_code = body, status_code

    def json(self):
        if isinstance(self.body, Exception):
            raise self.body
        return self.body


class Rest:
    def __init__(self, answers):
        self.answers, self.asked = answers, []

    def get(self, path):
        self.asked.append(path)
        answer = self.answers[path]
        return answer if isinstance(answer, Response) else Response(answer)


@pytest.fixture
def fetch(tmp_path):
    rest = Rest({"/x/y": [3, {"b": 1, "a": "é"}], "Interface": ValueError("not JSON")})
    device = FakeDevice("R1", os="vant", alias="ctl", rest={"rest": rest, "c2": rest},
                        parsed={"/vant/intent/api/v1/interface": {"z": {"b": 2, "a": 1}},
                                "/vant/intent/api/v1/interface/isis": SchemaEmptyParserError({}),
                                "/vant/intent/api/v1/interface/ospf": RuntimeError("timeout")})
    command = VantorCommand()
    command.vias = {}

    def call(feature):
        return command._retrieve_feature(device, feature, str(tmp_path))

    call.device, call.rest, call.command, call.dir = device, rest, command, tmp_path
    return call


def test_table_route(fetch):
    fetch.command.vias = {"ctl": "c2"}
    d = fetch.dir
    assert fetch("interface") == (f"{d}/interface_vant_R1_feature.txt", None, None, "R1")
    assert fetch.device.parses == [("/vant/intent/api/v1/interface", "c2")]
    assert (d / "interface_vant_R1_feature.txt").read_text() == '{\n  "z": {\n    "a": 1,\n    "b": 2\n  }\n}'
    assert fetch("isis") == (f"{d}/isis_vant_R1_feature.txt", None, None, "R1")
    assert (d / "isis_vant_R1_feature.txt").read_text() == "{}"


def test_raw_route(fetch):
    d = fetch.dir
    assert fetch("/x/y") == (f"{d}/x-y_vant_R1_feature.txt", None, None, "R1")
    assert fetch.rest.asked == ["/x/y"] and fetch.device.parses == []
    assert (d / "x-y_vant_R1_feature.txt").read_text() == '[\n  3,\n  {\n    "a": "\\u00e9",\n    "b": 1\n  }\n]'


@pytest.mark.parametrize("feature, vias, stem, last_line, reason", [
    ("ospf", {}, "ospf", "RuntimeError: timeout", "RuntimeError: timeout"),
    ("Interface", {}, "Interface", "ValueError: not JSON", "the body is not JSON: ValueError: not JSON"),
    ("/missing/", {}, "missing-", "KeyError: '/missing/'", "KeyError: '/missing/'"),
    ("/x/y", {"R1": "nowhere"}, "x-y", "KeyError: 'nowhere'", "KeyError: 'nowhere'"),
    ("/refused", {}, "refused", "RuntimeError: GET /refused answered HTTP status 503",
     "RuntimeError: GET /refused answered HTTP status 503"),
    ("/huge", {}, "huge", "RuntimeError: GET /huge answered HTTP status 18446744073709551616",
     "RuntimeError: GET /huge answered HTTP status 18446744073709551616"),
    ("isis", {}, "isis", "LookupError: no parser", None),  # no feature for the OS: no reason, the OS row
    # An empty parse is an empty output on the table route only: on the raw route it fails as any error does.
    ("/e", {}, "e", "SchemaEmptyParserError: Parser output is empty",
     "the body is not JSON: SchemaEmptyParserError: Parser output is empty"),
])
def test_failed_retrievals_write_the_exception_file_only(fetch, feature, vias, stem, last_line, reason):
    fetch.command.vias = vias
    fetch.rest.answers["/refused"] = Response({"error": "busy"}, status_code=503)
    fetch.rest.answers["/huge"] = Response({"error": "odd"}, status_code=2**64)
    fetch.rest.answers["/e"] = SchemaEmptyParserError({})
    fetch.device.parsed["/vant/intent/api/v1/interface/isis"] = LookupError("no parser")
    name = f"{fetch.dir}/{stem}_vant_R1_exception.txt"
    assert fetch(feature) == (None, None, name, "R1") + ((reason,) if reason else ())
    text = open(name).read()
    assert text.startswith("Issue while learning the feature\n\n")
    assert text.rstrip().endswith(last_line)
    assert result_files(fetch.dir) == [os.path.basename(name)]


@pytest.mark.parametrize("feature", ["a/b", "/a/b", "-a-b"])
def test_file_stems(fetch, feature):
    fetch.rest.answers[feature] = {}
    assert fetch(feature)[0] == f"{fetch.dir}/a-b_vant_R1_feature.txt"


def test_mixed_keys_are_written_as_texts_and_clashing_keys_fail_that_feature(fetch):
    fetch.rest.answers["/odd"] = {1: "a", "b": 2}
    assert fetch("/odd")[0] == f"{fetch.dir}/odd_vant_R1_feature.txt"
    assert json.loads((fetch.dir / "odd_vant_R1_feature.txt").read_text()) == {"1": "a", "b": 2}
    fetch.rest.answers["/clash"] = {1: "a", "1": "b"}
    name = f"{fetch.dir}/clash_vant_R1_exception.txt"
    assert fetch("/clash") == (None, None, name, "R1", "ValueError: keys 1 and '1' of the output are both '1' in JSON")
    assert not (fetch.dir / "clash_vant_R1_feature.txt").exists()


# ---- end to end through the `quarl` program ------------------------------------------------------------------

def test_vantor_on_the_example_controller(quarl, tmp_path):
    done = quarl("vantor", "all", "/vant/inventory/api/v1/devices", "--testbed-file", CONTROLLER_TESTBED,
                 "--output", "snap")
    assert done.returncode == 0, done.stderr
    assert "|  Could not learn 'all'" in done.stdout  # "all" with other words is a path like any other
    done = quarl("vantor", "all", "--testbed-file", CONTROLLER_TESTBED, "--output", "snap", "--single-process")
    assert done.returncode == 0, done.stderr
    snap = tmp_path / "snap"
    interface = json.loads((snap / "interface_vant_C1_feature.txt").read_text())
    assert interface["device"]["R2"]["Ethernet1/1"]["mtu"] == 9216
    assert (snap / "isis_vant_C1_feature.txt").read_text() == "{}"
    inventory = json.loads((snap / "vant-inventory-api-v1-devices_vant_C1_feature.txt").read_text())
    assert [d["name"] for d in inventory["response"]] == ["R1", "R2", "R3"]
    summary = done.stdout[done.stdout.index("Quarl VANTOR Summary for device C1"):]
    assert row(" Learnt 'isis'") in summary and row(" -  output:  snap/isis_vant_C1_feature.txt") in summary


FAILING_ANSWERS = '''
from connix import mock
mock.MockConnection.get = lambda self, path, timeout=None: mock.MockResponse(path, %d, %r)
'''


@pytest.mark.parametrize("status, body, reason", [
    (400, '{"detail": "bad request"}', "RuntimeError: GET {p} answered HTTP status 400"),
    (500, '{"detail": "internal"}', "RuntimeError: GET {p} answered HTTP status 500"),
    (503, "Service Unavailable", "RuntimeError: GET {p} answered HTTP status 503"),
    (200, "<html>", "the body is not JSON:"),
])
def test_vantor_says_why_a_controller_answer_is_no_output(python, tmp_path, status, body, reason):
    # Both routes: a feature of the table (read by its parser) and a raw path.
    done = run_program(python, tmp_path, ["vantor", "interface", "/vant/inventory/api/v1/devices", "--testbed-file",
                                          CONTROLLER_TESTBED, "--output", "out"], FAILING_ANSWERS % (status, body))
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Learnt" not in done.stdout and not list((tmp_path / "out").glob("*_feature.txt"))
    rows = " ".join(" ".join(line.strip("| ") for line in done.stdout.splitlines()).split())
    expected = [reason.format(p=path) for path in ["/vant/intent/api/v1/interface",
                                                   "/vant/inventory/api/v1/devices"]]
    assert all(rows.count(text) == expected.count(text) for text in expected), done.stdout


def test_vantor_raw_path_on_a_router(quarl, tmp_path):
    done = quarl("vantor", "/api/v1/system", "interface", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "R9",
                 "--output", "out")
    assert done.returncode == 1, done.stderr  # R9 is no device of the testbed
    assert json.loads((tmp_path / "out" / "api-v1-system_lumo_R1_feature.txt").read_text())["hostname"] == "R1"
    assert (tmp_path / "out" / "interface_lumo_R1_exception.txt").exists()
    assert row(" Device 'R9' does not exists in the  Testbed file") in done.stdout


def test_vantor_on_a_lab_device_runs_to_the_end(python, lab_testbed, tmp_path):
    # R3 and R2 have no REST connection: each is booked as failed and the others go on.
    done = run_program(python, tmp_path, ["vantor", "/api/v1/system", "/api/v1/nothing", "--testbed-file", lab_testbed,
                                          "--devices", "R3", "lab/R1", "R2", "--output", "out", "--single-process"])
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert json.loads((out / "api-v1-system_lumo_lab-R1_feature.txt").read_text())["hostname"] == "R1"
    assert files_outside(tmp_path, out) == []
    summaries = done.stdout.split("Quarl VANTOR Summary for device ")[1:]
    assert [s.split()[0] for s in summaries] == ["R3", "lab/R1", "R2"]
    assert row(" Failed to connect to R3") in summaries[0] and row(" Failed to connect to R2") in summaries[2]
    assert "|  -  Reason:         SubCommandFailure: GET /api/v1/nothing on lab/R1: 404" in summaries[1]


def test_vantor_exits_non_zero_when_nothing_was_learnt(quarl):
    done = quarl("vantor", "/api/v1/nothing", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out")
    assert done.returncode == 1 and "Could not learn '/api/v1/nothing'" in done.stdout

"""The models catalogue, the catalogue files and the build driver, end to end on the feature library."""
import json
import logging

import pytest
import yaml

import quarl.json.catforge as catforge
from quarl.libs.parser.utils import CATALOGUE
from quarl.json.catforge import (MakeApis, MakeClean, MakeModels, MakeOps, MakeParsers, MakeTriggersVerifications,
                                 _worker)

# ---- models -----------------------------------------------------------------------------------------


def models_datafile(datafile, style, branch="dev"):
    return datafile({"repo_path_conf": "https://host/{branch}/conf-repo", "repo_path_ops": "https://host/{branch}/ops-repo",
                     "branch": branch, "style": style, "other": 1})


def test_models_with_github_links(datafile, caplog):
    builder = MakeModels(models_datafile(datafile, "github"))
    assert builder.output == {} and builder.datafile["other"] == 1
    with caplog.at_level(logging.INFO, logger="quarl.json.catforge"):
        assert builder.make() is None
    assert [r.getMessage() for r in caplog.records] == ["Learning 'Models'"]
    assert builder.conf_repo == "https://host/dev/conf-repo"
    assert len(builder.output) == 32 and all(sorted(e) == ["conf", "file", "ops"] for e in builder.output.values())
    assert builder.output["bgp"] == {"file": "_models/bgp.pdf", "conf": "https://host/dev/conf-repo/conf/bgp",
                                     "ops": "https://host/dev/ops-repo/ops/bgp"}
    assert builder.output["segment_routing"] == {"file": "_models/segment_routing.pdf", "ops": "",
                                                 "conf": "https://host/dev/conf-repo/conf/segment_routing"}
    assert builder.output["platform"] == {"file": "_models/platform.pdf", "conf": "",
                                          "ops": "https://host/dev/ops-repo/ops/platform"}


def test_models_with_bitbucket_links(datafile):
    builder = MakeModels(models_datafile(datafile, "bitbucket", branch=7))
    builder.make()
    assert builder.output["lldp"]["ops"] == "https://host/{branch}/ops-repo/ops/lldp7"
    assert builder.conf_repo == "https://host/{branch}/conf-repo"


def test_models_lists_are_read_through_the_object(datafile):
    class Models(MakeModels):
        MODELS_ONLY = ["extra"]

    builder = Models(models_datafile(datafile, "github"))
    builder.make()
    assert builder.output["extra"] == {"file": "_models/extra.pdf", "conf": "", "ops": ""}


@pytest.mark.parametrize(
    "data, error",
    [
        ({"repo_path_conf": "a", "repo_path_ops": "b", "branch": "c"}, "style"),
        ({"repo_path_ops": "b"}, "repo_path_conf"),
    ],
)
def test_models_datafile_keys_are_required(datafile, data, error):
    with pytest.raises(KeyError, match=error):
        MakeModels(datafile(data))


def test_models_refuse_unknown_styles(datafile):
    builder = MakeModels(models_datafile(datafile, "GitHub"))
    with pytest.raises(ValueError, match="'GitHub'"):
        builder.make()
    assert builder.output == {}


# ---- catalogue files --------------------------------------------------------------------------------


class Builder:
    def __init__(self, output, error=None):
        self.output, self.error, self.made = output, error, 0

    def make(self):
        self.made += 1
        if self.error:
            raise self.error
        return "ignored"


def test_catalogue_file_convention(tmp_path):
    path = tmp_path / "a" / "b" / "catalogue.json"
    output = {"b": 1, "B": [3, 1], "_x": {"é": "é\U0001F600/\t", "a": None, "t": True}, "empty": {}}
    _worker(payload=(Builder(output), str(path)))
    assert path.read_bytes() == (
        b'{\n  "B": [\n    3,\n    1\n  ],\n  "_x": {\n    "a": null,\n    "t": true,\n'
        b'    "\\u00e9": "\\u00e9\\ud83d\\ude00/\\t"\n  },\n  "b": 1,\n  "empty": {}\n}')
    _worker([Builder({"tokens": []}), str(path)])
    assert path.read_text() == '{\n  "tokens": []\n}'


@pytest.mark.parametrize("builder", [Builder({}, RuntimeError("make failed")), Builder({"k": object()})])
def test_a_failed_build_leaves_the_catalogue_file_alone(tmp_path, builder):
    path = tmp_path / "catalogue.json"
    path.write_text("earlier")
    with pytest.raises((RuntimeError, TypeError)):
        _worker((builder, str(path)))
    assert path.read_text() == "earlier"


@pytest.mark.parametrize("payload, message", [((1, 2, 3), "too many values to unpack"),
                                              ((1,), r"not enough values to unpack \(expected 2, got 1\)")])
def test_worker_payload_is_a_pair(payload, message):
    with pytest.raises(ValueError, match=message):
        _worker(payload)


def test_worker_writes_into_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _worker((Builder({"tokens": []}), "plain.json"))
    assert (tmp_path / "plain.json").read_text() == '{\n  "tokens": []\n}'


# ---- the driver -------------------------------------------------------------------------------------


def test_datafiles_table():
    checkouts = {"parsers": "quarlparser/sdk_generator", "apis": "quarllibs/pkgs/sdk-pkg/api_generator",
                 "ops": "quarllibs/pkgs/ops-pkg/ops_generator", "models": "quarl/docs/sdk_generator",
                 "triggers": "quarl/docs/sdk_generator", "verifications": "quarl/docs/sdk_generator",
                 "clean": "quarllibs/pkgs/clean-pkg/sdk_generator"}
    inputs = {"parsers": "parser_datafile.yaml", "apis": "api_datafile.yaml", "ops": "ops_datafile.yaml",
              "models": "models.yaml", "triggers": "trigger_datafile.yaml",
              "verifications": "verification_datafile.yaml", "clean": "clean_datafile.yaml"}
    expected = {}
    for kind, folder in checkouts.items():
        outputs = "outputs" if folder.startswith(("quarlparser", "quarl/")) else "output"
        name = "github_parser.json" if kind == "parsers" else "github_%s.json" % kind
        expected[kind] = {"../%s/github/%s" % (folder, inputs[kind]): "../%s/%s/%s" % (folder, outputs, name)}
    assert catforge.DATAFILES == expected and list(catforge.DATAFILES) == list(expected)


@pytest.fixture
def recorded_pcall(monkeypatch):
    calls = []
    monkeypatch.setattr(catforge, "pcall", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


@pytest.fixture
def small_datafiles(tmp_path, monkeypatch):
    """DATAFILES leading into tmp_path, with datafiles that build nothing."""
    table = {}
    for kind in ("parsers", "apis", "ops", "models", "triggers", "verifications", "clean"):
        source = tmp_path / ("%s.yaml" % kind)
        content = {"repo_path_conf": "c", "repo_path_ops": "o", "branch": "b", "style": "github"} if kind == "models" else {}
        source.write_text(yaml.safe_dump(content))
        table[kind] = {str(source): str(tmp_path / "out" / ("%s.json" % kind))}
    monkeypatch.setattr(catforge, "DATAFILES", table)
    return table


@pytest.mark.parametrize(
    "entry, kinds",
    [
        ("make_quarlparser", ["parsers"]),
        ("make_quarllibs", ["apis", "ops", "clean"]),
        ("make_quarl", ["models", "triggers", "verifications"]),
        ("make_all", ["parsers", "apis", "ops", "clean", "models", "triggers", "verifications"]),
    ],
)
def test_entry_functions_hand_one_pair_per_catalogue_to_one_parallel_call(small_datafiles, recorded_pcall, entry, kinds):
    classes = {"parsers": MakeParsers, "apis": MakeApis, "ops": MakeOps, "clean": MakeClean, "models": MakeModels,
               "triggers": MakeTriggersVerifications, "verifications": MakeTriggersVerifications}
    assert getattr(catforge, entry)() is None
    [(args, kwargs)] = recorded_pcall
    assert args == (_worker,) and list(kwargs) == ["payload"]
    pairs = kwargs["payload"]
    assert [type(builder) for builder, _ in pairs] == [classes[kind] for kind in kinds]
    assert [path for _, path in pairs] == [list(small_datafiles[kind].values())[0] for kind in kinds]
    assert [builder.type_ for builder, _ in pairs if isinstance(builder, MakeTriggersVerifications)] == [
        kind for kind in kinds if kind in ("triggers", "verifications")]


def test_a_missing_checkout_fails_before_any_build(small_datafiles, recorded_pcall, tmp_path):
    (tmp_path / "models.yaml").unlink()
    with pytest.raises(FileNotFoundError):
        catforge.make_all()
    assert recorded_pcall == [] and not (tmp_path / "out").exists()


def test_a_failing_build_fails_the_entry_function(small_datafiles, tmp_path):
    (tmp_path / "ops.yaml").write_text(yaml.safe_dump({"root_directories": {"ops": {"root": "quarl.no_such"}}}))
    with pytest.raises(ModuleNotFoundError):
        catforge.make_quarllibs()


# ---- end to end -------------------------------------------------------------------------------------


def write_yaml(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(yaml.safe_dump(content, sort_keys=False))


def test_make_all_catalogues_the_feature_library(tmp_path, monkeypatch):
    """Every catalogue of the library, built in parallel worker processes from the three checkouts."""
    monkeypatch.setenv("VIRTUAL_ENV", str(tmp_path / "venv"))
    work = tmp_path / "quarl-work"
    work.mkdir()
    monkeypatch.chdir(work)
    url = {"link": "https://repo.example/{branch}/", "branch": "main", "style": "github"}

    def entry(root, **extra):
        return {"root_directories": {root.rsplit(".", 1)[1]: dict({"root": root, "url": url}, **extra)}}

    for kind, content in {
        "parsers": entry("quarl.libs.parser"),
        "apis": entry("quarl.libs.sdk.apis"),
        "ops": entry("quarl.libs.ops"),
        "clean": entry("quarl.libs.clean"),
        "models": {"repo_path_conf": "https://repo.example/{branch}", "repo_path_ops": "https://repo.example/{branch}",
                   "branch": "main", "style": "github"},
        "triggers": entry("quarl.libs.sdk", mod_name="sdk", yaml="base", extra_yamls=["lumo", "dravo"]),
        "verifications": entry("quarl.libs.parser", mod_name="parser", yaml="base", extra_yamls=["lumo", "dravo"]),
    }.items():
        [source] = catforge.DATAFILES[kind]
        write_yaml(work / source, content)

    catforge.make_all()

    def catalogue(kind):
        [target] = catforge.DATAFILES[kind].values()
        with open(work / target) as f:
            return json.load(f)

    parsers = catalogue("parsers")
    with open(CATALOGUE) as f:
        shipped = json.load(f)
    for command, tree in shipped.items():
        if command != "tokens":
            for os_name in tree:
                shipped[command][os_name]["url"] = parsers[command][os_name]["url"]
    assert parsers == shipped
    apis = catalogue("apis")
    assert apis["get_version"]["lumo"]["module_name"] == "utils" and "com" in apis["get_running_config"]
    assert catalogue("ops")["interface"]["dravo"]["class_name"] == "Interface"
    assert sorted(catalogue("clean")) == ["apply_configuration", "connect", "tokens", "write_erase"]
    assert catalogue("models")["vlan"]["conf"] == "https://repo.example/main/conf/vlan"
    triggers = catalogue("triggers")
    assert triggers["testcases"] == ["TriggerSleep"] and sorted(triggers["TriggerSleep"]) == ["dravo", "lumo", "top"]
    assert triggers["TriggerSleep"]["top"]["url"] == "https://repo.example/main/sdk/triggers/sleep/sleep.py"
    verifications = catalogue("verifications")
    assert verifications["testcases"] == ["Verify_Version", "Verify_IpRoute"]
    assert verifications["Verify_Version"]["dravo"]["exclude"] == ["kernel_uptime"]
    assert verifications["Verify_IpRoute"]["lumo"]["url"] == "https://repo.example/main/lumo/show_ip_route.py"


def test_builders_that_empty_the_lists_holding_their_datafile_are_each_made(run_emptying):
    # A builder's constructor may empty, through gc.get_referrers, the lists holding the datafile it is given:
    # every datafile still gets its builder, and the process lives on.
    done = run_emptying("""
import quarl.json.catforge as catforge


class Builder:
    def __init__(self, datafile):
        empty_lists_holding(datafile)
        self.datafile = datafile


catforge.DATAFILES = {"parsers": {"in-%d.yaml" % i: "out-%d.json" % i for i in range(3)}}
catforge.MakeParsers = Builder
catforge.pcall = lambda worker, payload: print([(builder.datafile, output) for builder, output in payload])
catforge.make_quarlparser()
""")
    assert (done.returncode, done.stdout) == (
        0, "[('in-0.yaml', 'out-0.json'), ('in-1.yaml', 'out-1.json'), ('in-2.yaml', 'out-2.json')]\n"), \
        done.stderr[-2000:]

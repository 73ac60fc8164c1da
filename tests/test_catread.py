"""The catalogue reader: installed catalogues and YAML files as JSON text."""
import importlib
import inspect
import json
import logging
import pathlib
import subprocess
import sys

import pytest

from quarl import catread

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "catread"

TRIGGERS_TEXT = (
    '{"TriggerSleep": {"doc": "Sleep for a while", "groups": ["sanity"], "1": true, "os": "caf\\u00e9"}, '
    '"TriggerClearBgp": {"doc": "Clear BGP neighbours", "source": {"class": "TriggerClearBgp", "url": null}}}'
)


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.DEBUG, logger="quarl.catread")
    return caplog


@pytest.fixture
def catalogue_folder(monkeypatch):
    """Point a catalogue package's folder at another folder."""

    def point(package, folder):
        monkeypatch.setattr(importlib.import_module(package), "__path__", [str(folder)])

    return point


# ---- installed catalogues ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["models", "clean", "Parsers", "", 3])
def test_an_unknown_kind_is_refused(kind):
    with pytest.raises(Exception) as refused:
        catread._catread(kind)
    assert type(refused.value) is Exception
    assert str(refused.value) == "{} is not a valid type.".format(kind)


def test_a_catalogue_comes_back_on_one_line_in_the_order_of_its_file(catalogue_folder):
    catalogue_folder("quarl.json", FIXTURES)
    assert catread._catread("triggers") == TRIGGERS_TEXT
    assert catread.get_triggers_json() == TRIGGERS_TEXT
    assert catread.get_verifications_json() == '{"Verify_BgpAllNeighbors": {"cmd": {"class": "ShowBgpAllNeighbors"}}}'


def test_the_installed_parser_catalogue_keeps_its_data():
    import quarl.libs.parser

    with open(pathlib.Path(quarl.libs.parser.__path__[0]) / "parsers.json") as stream:
        data = json.load(stream)
    text = catread.get_parsers_json()
    assert "\n" not in text
    assert text == json.dumps(data)
    assert json.loads(text) == data


@pytest.mark.parametrize(
    "kind, file_name, package",
    [
        ("ops", "ops.json", "quarl.libs.ops"),
        ("apis", "apis.json", "quarl.libs.sdk.apis"),
        ("triggers", "triggers.json", "quarl.json"),
        ("verifications", "verifications.json", "quarl.json"),
        ("parsers", "parsers.json", "quarl.libs.parser"),
    ],
)
@pytest.mark.parametrize("as_folder", [False, True], ids=["missing", "folder"])
def test_a_missing_catalogue_warns_and_gives_an_empty_map(
    tmp_path, catalogue_folder, caplog, kind, file_name, package, as_folder
):
    if as_folder:
        (tmp_path / file_name).mkdir()
    catalogue_folder(package, tmp_path)
    result = catread._catread(kind)
    assert result == {} and isinstance(result, dict)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (
            "quarl.catread",
            "WARNING",
            "{} does not exist, make sure you are running with latest version of {}".format(file_name, package),
        )
    ]


def test_invalid_json_fails_and_the_file_is_closed(tmp_path, catalogue_folder, monkeypatch):
    (tmp_path / "triggers.json").write_text((FIXTURES / "broken.json").read_text())
    catalogue_folder("quarl.json", tmp_path)
    opened = []

    def tracking_open(*args, **kwargs):
        opened.append(open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(catread, "open", tracking_open, raising=False)
    with pytest.raises(json.JSONDecodeError):
        catread.get_triggers_json()
    assert len(opened) == 1 and opened[0].closed


def test_a_package_that_cannot_be_imported_fails(monkeypatch):
    monkeypatch.setitem(sys.modules, "quarl.libs.ops", None)
    with pytest.raises(ImportError):
        catread.get_ops_json()


@pytest.mark.parametrize(
    "function, kind",
    [
        ("get_parsers_json", "parsers"),
        ("get_ops_json", "ops"),
        ("get_triggers_json", "triggers"),
        ("get_verifications_json", "verifications"),
        ("get_apis_json", "apis"),
    ],
)
def test_entry_points_look_up_catread_when_called(monkeypatch, function, kind):
    result = object()
    calls = []
    monkeypatch.setattr(catread, "_catread", lambda *args, **kwargs: calls.append((args, kwargs)) or result)
    assert getattr(catread, function)() is result
    assert calls == [((kind,), {})]


# ---- YAML to JSON -----------------------------------------------------------------------------------


@pytest.mark.parametrize("paths", ["", None])
def test_no_paths_give_an_empty_object_without_a_loader(monkeypatch, paths):
    monkeypatch.setattr(catread, "Loader", None)
    assert catread.yaml_to_json(paths) == "{}"


def test_every_top_level_value_is_wrapped_and_files_keep_their_order():
    first, second = str(FIXTURES / "extras.yaml"), str(FIXTURES / "devices.yaml")
    text = catread.yaml_to_json(paths=first + ":" + second)
    assert text == (
        '{"%s": {"timeout": {"com": {"max_time": 60, "interval": 10}}}, '
        '"%s": {"R1": {"com": {"os": "lumo", "interfaces": ["Gi0/0", "Gi0/1"]}}, "com": {"com": "kept"}, '
        '"2": {"com": "two"}, "true": {"com": true}, "null": {"com": "nothing"}, "empty": {"com": null}}}'
    ) % (first, second)


def test_each_value_of_a_yaml_file_is_wrapped_under_com(tmp_path):
    (tmp_path / "a.yaml").write_text("x: 1\ny: [2, 3]\n")
    path = str(tmp_path / "a.yaml")
    assert json.loads(catread.yaml_to_json(path)) == {path: {"x": {"com": 1}, "y": {"com": [2, 3]}}}


def test_a_path_named_twice_keeps_its_first_place(tmp_path):
    a, b = str(FIXTURES / "extras.yaml"), str(FIXTURES / "empty_map.yaml")
    assert list(json.loads(catread.yaml_to_json(":".join([a, b, a])))) == [a, b]
    assert json.loads(catread.yaml_to_json(b)) == {b: {}}


def test_the_loader_has_extensions_on_and_gets_each_piece(monkeypatch):
    made, loaded = [], []

    class Loader:
        def __init__(self, **kwargs):
            made.append(kwargs)

        def safe_load(self, path):
            loaded.append(path)
            return {"k": path}

    monkeypatch.setattr(catread, "Loader", Loader)
    assert catread.yaml_to_json("a::b") == '{"a": {"k": {"com": "a"}}, "": {"k": {"com": ""}}, "b": {"k": {"com": "b"}}}'
    assert made == [{"enable_extensions": True}]
    assert loaded == ["a", "", "b"]


@pytest.mark.parametrize("name, found", [("list.yaml", "list"), ("scalar.yaml", "str")])
def test_a_top_level_that_is_no_mapping_is_refused_with_its_path(name, found):
    path = str(FIXTURES / name)
    with pytest.raises(TypeError) as refused:
        catread.yaml_to_json(path)
    assert str(refused.value) == "{}: the top level of the YAML file must be a mapping, not {}".format(path, found)


def test_errors_of_the_loader_and_of_serialising_reach_the_caller(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError):
        catread.yaml_to_json(str(tmp_path / "missing.yaml"))
    (tmp_path / "dates.yaml").write_text("when: 2024-01-01\n")
    with pytest.raises(TypeError):
        catread.yaml_to_json(str(tmp_path / "dates.yaml"))


# ---- the module -------------------------------------------------------------------------------------


def test_signatures_and_documentation():
    assert str(inspect.signature(catread._catread)) == "(arg)"
    assert str(inspect.signature(catread.yaml_to_json)) == "(paths)"
    assert catread._catread.__doc__ == "get all json data"
    doc = catread.yaml_to_json.__doc__
    assert doc.startswith(" takes multiple yaml files and converts to json\n")
    assert "paths ('str'): path to yaml file(s) seperated by ':'" in doc
    assert "ex: '/path/to/yaml.yaml:/path/to/another/yaml.yaml'" in doc
    for name in ("get_parsers_json", "get_ops_json", "get_triggers_json", "get_verifications_json", "get_apis_json"):
        function = getattr(catread, name)
        assert function.__doc__ is None and str(inspect.signature(function)) == "()"
    assert catread.log is logging.getLogger("quarl.catread")


def test_importing_fails_without_the_framework_loader():
    code = "import sys; sys.modules['kavex.utils.yaml.loader'] = None; import quarl.catread"
    failed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert failed.returncode != 0 and "kavex.utils.yaml.loader" in failed.stderr


def test_end_to_end_a_user_reads_the_catalogues_and_converts_datafiles(catalogue_folder, caplog):
    catalogue_folder("quarl.json", FIXTURES)
    triggers = json.loads(catread.get_triggers_json())
    assert list(triggers) == ["TriggerSleep", "TriggerClearBgp"]
    assert catread.get_apis_json() == {}
    assert "apis.json does not exist, make sure you are running with latest version of quarl.libs.sdk.apis" in caplog.text
    converted = json.loads(catread.yaml_to_json(str(FIXTURES / "extras.yaml")))
    assert converted[str(FIXTURES / "extras.yaml")]["timeout"]["com"]["max_time"] == 60

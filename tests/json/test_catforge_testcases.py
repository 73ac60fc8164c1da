"""The trigger and verification catalogue: top entries, OS implementations and extra datafiles."""
import builtins
import inspect
import logging
import types

import pytest
import yaml

import quarl.json.catforge as catforge
from quarl.json.catforge import MakeTriggersVerifications

TRIGGER = '''\
class TriggerDemo:
    """{doc}"""
'''


@pytest.fixture
def locator(tmp_path, monkeypatch):
    """The feature library's datafile locator, finding <mode>_<name>.yaml in tmp_path; `calls` lists its calls."""
    calls = []

    def datafile(mode, name):
        calls.append((mode, name))
        return str(tmp_path / ("%s_%s.yaml" % (mode, name)))

    def write(mode, name, content):
        (tmp_path / ("%s_%s.yaml" % (mode, name))).write_text(yaml.safe_dump(content, sort_keys=False))

    monkeypatch.setattr(catforge, "quarl_yamls", types.SimpleNamespace(datafile=datafile))
    return types.SimpleNamespace(calls=calls, write=write)


@pytest.fixture
def sdk(library):
    """A library whose package sdk holds the trigger demo with its generic module."""
    library.package("sdk")
    library.write("sdk/triggers/demo/demo.py", TRIGGER.replace("{doc}", "Demo trigger.") + "    schema = {'a': int}\n")
    library.class_path = "%s.sdk.triggers.demo.demo.TriggerDemo" % library.name
    return library


def builder_for(datafile, lib, kind="triggers", style="github", link="https://gh/{branch}/", root="sdk", **entry):
    settings = {"root": "%s.%s" % (lib.name, root), "mod_name": root, "yaml": "base",
                "url": {"link": link, "branch": "dev", "style": style}}
    settings.update(entry)
    return MakeTriggersVerifications(datafile({"root_directories": {"one": settings}}), kind)


def leaf(doc, url, source, **extra):
    return dict({"doc": doc, "source": source}, **extra, url=url, groups=[])


def test_surface_and_mode(datafile):
    assert str(inspect.signature(MakeTriggersVerifications)) == "(datafile, type_)"
    assert isinstance(inspect.getattr_static(MakeTriggersVerifications, "_find_diff"), staticmethod)
    assert MakeTriggersVerifications.IGNORE_DIR == [".git", "__pycache__", "tests"]
    assert MakeTriggersVerifications.CONTEXTS == ["cli", "yang", "xml", "rest"]
    path = datafile({"other": 1})
    for kind, mode in (("triggers", "trigger"), ("verifications", "verification"), ("other", "verification")):
        builder = MakeTriggersVerifications(path, type_=kind)
        assert (builder.type_, builder.mode) == (kind, mode)
        assert builder.make() == {} and builder.output == {"tokens": [], "testcases": []}


@pytest.mark.parametrize(
    "l1, l2, expected",
    [
        (["a", "b", "c"], ["a", "x"], ["x", None]),
        (["a"], ["a", "b"], ["b"]),
        (["a", "b"], ["a", "b"], []),
        ("", "xy", ["x", "y"]),
    ],
)
def test_find_diff(l1, l2, expected):
    assert MakeTriggersVerifications._find_diff(l1, l2) == expected


def test_top_entries(sdk, locator, datafile, caplog):
    source = {"class": sdk.class_path}
    locator.write("trigger", "base", {
        "TriggerDemo": {"source": source, "devices": ["uut"]},
        "NoSource": {"devices": ["uut"]},
    })
    path = datafile({"root_directories": {
        "one": {"root": sdk.name + ".sdk", "mod_name": "sdk", "yaml": "base",
                "url": {"link": "https://gh/{branch}/", "branch": "dev", "style": "github"}},
        "two": {"extra_yamls": ["never"]},
    }})
    builder = MakeTriggersVerifications(path, "triggers")
    with caplog.at_level(logging.INFO, logger="quarl.json.catforge"):
        assert builder.make() is None
        builder.make()
    assert [r.getMessage() for r in caplog.records] == ["Learning 'one'", "'NoSource' is missing 'source'",
                                                        "Learning 'two'"] * 2
    assert locator.calls == [("trigger", "base")] * 2
    assert builder.output == {
        "tokens": [],
        "testcases": ["TriggerDemo"],
        "TriggerDemo": {"top": {
            "doc": "Demo trigger.",
            "source_old": str(sdk.folder / "sdk/triggers/demo/demo.py"),
            "contribute": False,
            "url": "https://gh/dev/sdk/triggers/demo/demo.py",
            "schema": "{'a': <class 'int'>}",
            "source": source,
        }},
    }


def test_top_entry_description_contribution_and_bitbucket_link(sdk, locator, datafile):
    sdk.write("sdk/contrib/x/x.py", 'class Thing:\n    """Documented."""\n    __description__ = None\n')
    locator.write("trigger", "base", {"Thing": {"source": {"class": "%s.sdk.contrib.x.x.Thing" % sdk.name}}})
    builder = builder_for(datafile, sdk, style="bitbucket", link="https://bb/{branch}/")
    builder.make()
    top = builder.output["Thing"]["top"]
    assert top["doc"] is None and top["contribute"] is True and "schema" not in top
    assert top["url"] == "https://bb/{branch}/sdk/contrib/x/x.pydev"


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "LookupError"])
@pytest.mark.parametrize("name", ["__description__", "schema"])
def test_a_class_attribute_that_fails_to_read_is_not_taken_for_a_missing_one(name, error, sdk, locator, datafile):
    sdk.write("sdk/odd/odd.py", """\
class Raising(type):
    @property
    def {name}(cls):
        raise {error}("cannot tell")


class Odd(metaclass=Raising):
    \"\"\"Odd.\"\"\"
""".format(name=name, error=error))
    locator.write("trigger", "base", {"Odd": {"source": {"class": "%s.sdk.odd.odd.Odd" % sdk.name}}})
    with pytest.raises(getattr(builtins, error), match="cannot tell"):
        builder_for(datafile, sdk).make()


def test_template_class_sources(sdk, locator, datafile):
    sdk.write("sdk/verifs/show.py", 'class ShowThing:\n    """Shows a thing."""\n')
    template = {"class": "quarl.harness.base.Template"}
    locator.write("trigger", "base", {
        "ByCommand": {"source": template, "cmd": {"pkg": sdk.name + ".sdk", "class": "verifs.show.ShowThing"}},
        "TemplateItself": {"source": template},
        "CommandWithoutClass": {"source": template, "cmd": {"pkg": "x"}},
    })
    builder = builder_for(datafile, sdk)
    builder.make()
    assert builder.output["testcases"] == ["ByCommand"]
    assert builder.output["ByCommand"] == {"top": {
        "doc": "Shows a thing.", "source_old": str(sdk.folder / "sdk/verifs/show.py"), "contribute": False,
        "url": "https://gh/dev/sdk/verifs/show.py", "source": template}}


def test_nested_implementations(sdk, locator, datafile):
    def implementation(folder, doc):
        sdk.write("sdk/triggers/demo/%s/demo.py" % folder, TRIGGER.replace("{doc}", doc))

    implementation("alpha", "On alpha.")
    implementation("alpha/beta", "On beta.")
    implementation("alpha/beta/gamma", "On gamma.")
    implementation("alpha/delta", "On delta.")
    implementation("omega/beta", "On omega, beta.")
    implementation("alpha/tests", "Never.")
    sdk.write("sdk/triggers/demo/alpha/beta/demo.txt")
    sdk.write("sdk/triggers/demo/epsilon/demo.py", "class Other:\n    pass\n")
    source = {"class": sdk.class_path}
    locator.write("trigger", "base", {"TriggerDemo": {"source": source}})
    builder = builder_for(datafile, sdk)
    builder.make()
    link = "https://gh/dev/sdk/triggers/demo/%s/demo.py"
    tree = builder.output["TriggerDemo"]
    assert sorted(tree) == ["alpha", "omega", "top"]
    assert tree["alpha"] == leaf(
        "On alpha.", link % "alpha", source,
        beta=leaf("On beta.", link % "alpha/beta", source, gamma=leaf("On gamma.", link % "alpha/beta/gamma", source)),
        delta=leaf("On delta.", link % "alpha/delta", source))
    assert tree["omega"] == {"beta": leaf("On omega, beta.", link % "omega/beta", source)}
    assert sorted(builder.output["tokens"]) == ["alpha", "beta", "delta", "gamma", "omega"]
    assert builder.output["testcases"] == ["TriggerDemo"]


def test_folders_above_the_test_case_do_not_count(libraries, locator, datafile):
    lib = libraries("latests")
    lib.package("sdk")
    lib.write("sdk/triggers/demo/demo.py", TRIGGER.replace("{doc}", "Generic."))
    for folder in ("alpha", "alpha/pypi", "alpha/zeta"):
        lib.write("sdk/triggers/demo/%s/demo.py" % folder, TRIGGER.replace("{doc}", folder))
    locator.write("trigger", "base", {"TriggerDemo": {"source": {"class": "%s.sdk.triggers.demo.demo.TriggerDemo" % lib.name}}})
    builder = builder_for(datafile, lib)
    builder.make()
    alpha = builder.output["TriggerDemo"]["alpha"]
    assert (alpha["doc"], alpha["pypi"]["doc"], alpha["zeta"]["doc"]) == ("alpha", "alpha/pypi", "alpha/zeta")


def test_platform_folders_close_their_level(sdk, locator, datafile):
    for folder in ("alpha", "alpha/kestv", "alpha/kestv/plat1"):
        sdk.write("sdk/triggers/demo/%s/demo.py" % folder, TRIGGER.replace("{doc}", folder))
    source = {"class": sdk.class_path}
    locator.write("trigger", "base", {"TriggerDemo": {"source": source}})
    builder = builder_for(datafile, sdk)
    builder.make()
    alpha = builder.output["TriggerDemo"]["alpha"]
    assert alpha["kestv"]["plat1"]["doc"] == "alpha/kestv/plat1"
    assert builder.output["tokens"] == ["alpha", "kestv", "plat1"]


def test_implementations_without_a_generic_class_register_the_test_case(sdk, locator, datafile):
    sdk.write("sdk/triggers/solo/alpha/solo.py", TRIGGER.replace("{doc}", "Solo."))
    source = {"class": "%s.sdk.triggers.solo.solo.TriggerDemo" % sdk.name}
    locator.write("trigger", "base", {"Solo": {"source": source}, "Elsewhere": {"source": {"class": "a.b.C"}}})
    builder = builder_for(datafile, sdk)
    builder.make()
    assert builder.output == {"tokens": ["alpha"], "testcases": ["Solo"], "Solo": {
        "alpha": leaf("Solo.", "https://gh/dev/sdk/triggers/solo/alpha/solo.py", source)}}


def test_trigger_extra_datafiles(sdk, locator, datafile):
    sdk.write("sdk/triggers/demo/alpha/demo.py", TRIGGER.replace("{doc}", "On alpha."))
    source = {"class": sdk.class_path}
    locator.write("trigger", "base", {"TriggerDemo": {"source": source}})
    locator.write("trigger", "lumo", {"TriggerDemo": {"groups": ["g1"], "doc": "From lumo."}})
    locator.write("trigger", "alpha", {"TriggerDemo": {"url": "kept", "extra": 1}})
    locator.write("trigger", "other", {"Unrelated": {"doc": "x"}})
    locator.write("trigger", "omega", {"TriggerDemo": {
        "source_old": str(sdk.folder) + "/sdk/elsewhere/y.py", "source": ["contrib"], "url": "replaced"}})
    builder = builder_for(datafile, sdk, extra_yamls=["lumo", "alpha", "other", "omega"])
    builder.make()
    tree = builder.output["TriggerDemo"]
    assert tree["alpha"] == dict(leaf("On alpha.", "kept", source), extra=1)
    assert tree["lumo"] == {"doc": "From lumo.", "source": source, "groups": ["g1"], "contribute": False,
                            "url": "https://gh/dev/sdk/triggers/demo/demo.py"}
    assert tree["omega"] == {"doc": "", "source": ["contrib"], "source_old": str(sdk.folder) + "/sdk/elsewhere/y.py",
                             "url": "https://gh/dev/sdk/elsewhere/y.py", "groups": [], "contribute": True}
    assert builder.output["tokens"] == ["alpha", "lumo", "omega"]
    assert locator.calls == [("trigger", name) for name in ("base", "lumo", "alpha", "other", "omega")]


@pytest.mark.parametrize(
    "testcases, extra, message",
    [
        ({"Gone": {"source": {"class": "{lib}.sdk.triggers.demo.demo.Gone"}}}, {"Gone": {"exclude": []}},
         "\n  The class used for 'Gone' does not exist.\n  Most likely scenario is it was renamed without "
         "updating the verification_datafiles."),
        ({"TriggerDemo": {"source": {"class": "{lib}.sdk.triggers.demo.demo.TriggerDemo"}}},
         {"TriggerDemo": {"exclude": []}},
         "\n  The lumo verification_datafile cannot have 'TriggerDemo'.\n  Details: The parser used by "
         "'TriggerDemo' does not exist for lumo\n"),
    ],
)
def test_verification_extra_datafiles_only_amend_what_exists(sdk, locator, datafile, testcases, extra, message):
    text = yaml.safe_dump(testcases).replace("{lib}", sdk.name)
    locator.write("verification", "base", yaml.safe_load(text))
    locator.write("verification", "lumo", extra)
    builder = builder_for(datafile, sdk, kind="verifications", extra_yamls=["lumo"])
    with pytest.raises(Exception) as raised:
        builder.make()
    assert type(raised.value) is Exception and str(raised.value) == message


def test_implementation_links_below_a_folder_named_like_the_parse_library(library, locator, datafile):
    library.package("parser")
    library.write("parser/show_x.py", "class ShowX:\n    pass\n")
    library.write("parser/lumo/show_x.py", "class ShowX:\n    pass\n")
    source = {"class": "quarl.harness.base.Template"}
    locator.write("verification", "base", {"Verify_X": {"source": source,
                                                        "cmd": {"pkg": library.name + ".parser", "class": "show_x.ShowX"}}})
    builder = builder_for(datafile, library, kind="verifications", root="parser")
    builder.make()
    assert builder.output["Verify_X"]["top"]["url"] == "https://gh/dev/parser/show_x.py"
    assert builder.output["Verify_X"]["lumo"]["url"] == "https://gh/dev/lumo/show_x.py"


@pytest.mark.parametrize("settings, error", [({"style": "Bitbucket", "link": "x", "branch": "b"}, ValueError),
                                             ({"style": "github", "link": "x"}, KeyError)])
def test_link_settings_are_checked_when_an_entry_is_made(sdk, locator, datafile, settings, error):
    locator.write("trigger", "base", {"TriggerDemo": {"source": {"class": sdk.class_path}}})
    builder = builder_for(datafile, sdk)
    builder.datafile["root_directories"]["one"]["url"] = settings
    with pytest.raises(error):
        builder.make()
    assert builder.output["testcases"] == ["TriggerDemo"] and "top" not in builder.output["TriggerDemo"]

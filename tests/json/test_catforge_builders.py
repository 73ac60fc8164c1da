"""The walking catalogue builders: the frame, source links, parsers, APIs, clean stages and ops."""
import builtins
import inspect
import textwrap
import logging
import sys

import pytest
import yaml

import quarl.json.catforge as catforge
from quarl.json.catforge import MakeApis, MakeClean, MakeOps, MakeParsers

WALKING_BUILDERS = [MakeParsers, MakeApis, MakeClean, MakeOps]


def url(style="github", link="https://host/repo/{branch}/", branch="dev"):
    return {"link": link, "branch": branch, "style": style}


def entry(lib, **settings):
    return {"root": lib.name, "url": settings.get("url", url())}


def line_of(path, needle):
    return path.read_text().splitlines().index(needle) + 1


def test_module_surface():
    assert [name for name in vars(catforge) if name.startswith("Make")] == [
        "MakeParsers", "MakeApis", "MakeClean", "MakeOps", "MakeModels", "MakeTriggersVerifications"]
    assert MakeClean.__bases__ == (MakeApis,) and MakeApis.__bases__ == (object,) and MakeOps.__bases__ == (object,)
    signatures = {
        catforge.get_environment_path: "()",
        MakeParsers.__init__: "(self, datafile)",
        MakeParsers._format_schema: "(self, d, tab=0)",
        MakeParsers._find_parsers: "(mod)",
        MakeParsers._add_parser: "(self, parser, cli, tokens, mod)",
        MakeParsers._recursive_find: "(self, item, token)",
        MakeApis._is_abstract_dir: "(self, dir)",
        MakeApis._find_functions: "(self, mod, tokens)",
        MakeClean.__init__: "(self, *args, **kwargs)",
        MakeOps._add_ops: "(self, item, tokens)",
        MakeOps._expand: "(self, name)",
    }
    for function, text in signatures.items():
        assert str(inspect.signature(function)) == text
    assert isinstance(inspect.getattr_static(MakeParsers, "_find_parsers"), staticmethod)
    assert MakeParsers.IGNORE_FILE == ["__init__.py", "base.py", "utils.py"]
    assert MakeApis.IGNORE_FILE == MakeOps.IGNORE_FILE == ["__init__.py", "base.py", "common.py"]
    assert MakeOps.IGNORE_DIR == [".git", "__pycache__", "template", "tests", "utils"]


# ---- environment path -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "settings, variable, expected",
    [
        ({"base_prefix": "/base", "prefix": "/venv"}, "/from/variable", "/from/variable"),
        ({"base_prefix": "/same", "prefix": "/same", "real_prefix": "/old"}, "/from/variable", "/from/variable"),
        ({"base_prefix": "/same", "prefix": "/same"}, "/from/variable", "/same"),
        # An environment's interpreter run without VIRTUAL_ENV: its own prefix.
        ({"base_prefix": "/base", "prefix": "/venv"}, None, "/venv"),
        ({"base_prefix": "/base", "prefix": "/venv"}, "", "/venv"),
    ],
)
def test_environment_path(monkeypatch, settings, variable, expected):
    monkeypatch.delattr(sys, "real_prefix", raising=False)
    for name, value in settings.items():
        monkeypatch.setattr(sys, name, value, raising=False)
    if variable is None:
        monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    else:
        monkeypatch.setenv("VIRTUAL_ENV", variable)
    assert catforge.get_environment_path() == expected


@pytest.mark.parametrize("error", [KeyboardInterrupt, LookupError])
def test_environment_path_lets_an_error_reading_sys_through(error, monkeypatch):
    """Only a missing attribute is absent: sys.real_prefix that fails otherwise stops the call."""
    def getattr_(name):
        if name == "real_prefix":
            raise error("sys cannot say")
        raise AttributeError(name)

    monkeypatch.delattr(sys, "real_prefix", raising=False)
    monkeypatch.setattr(sys, "__getattr__", getattr_, raising=False)
    with pytest.raises(error, match="sys cannot say"):
        catforge.get_environment_path()


# ---- the frame --------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", WALKING_BUILDERS)
def test_datafile_without_root_directories(cls, datafile):
    builder = cls(datafile({"other": 1}))
    assert builder.datafile == {"other": 1}
    assert builder.make() == {} and builder.output == {"tokens": []}


@pytest.mark.parametrize("cls", WALKING_BUILDERS)
@pytest.mark.parametrize(
    "content, error",
    [
        ("", TypeError),
        ("root_directories: [a, b]\n", AttributeError),
        ("root_directories:\n  one: {url: {}}\n", KeyError),
        ("root_directories:\n  one: {root: quarl.json.catforge}\n", AttributeError),
        ("root_directories:\n  one: {root: quarl.no_such_package}\n", ModuleNotFoundError),
    ],
)
def test_make_refuses_bad_datafiles(cls, tmp_path, content, error):
    path = tmp_path / "datafile.yaml"
    path.write_text(content)
    with pytest.raises(error):
        cls(str(path)).make()


@pytest.mark.parametrize("cls", WALKING_BUILDERS)
def test_constructor_refuses_missing_and_malformed_files(cls, tmp_path):
    with pytest.raises(FileNotFoundError):
        cls(str(tmp_path / "missing.yaml"))
    (tmp_path / "bad.yaml").write_text("a: [b\n")
    with pytest.raises(yaml.YAMLError):
        cls(str(tmp_path / "bad.yaml"))


def test_root_entries_add_into_one_output(libraries, datafile, caplog):
    first, second = libraries("quarllibs"), libraries("quarllibs")
    for lib, doc in ((first, "First."), (second, "Second.")):
        lib.package("a", token=True)
        lib.write("a/m.py", 'def f():\n    "%s"\n' % doc)
    builder = MakeApis(datafile({"root_directories": {"one": entry(first), "two": entry(second)}}))
    with caplog.at_level(logging.INFO, logger="quarl.json.catforge"):
        assert builder.make() is None
    assert [r.getMessage() for r in caplog.records] == ["Learning 'one'", "Learning 'two'"]
    assert builder.output["tokens"] == ["a"]
    assert builder.output["f"]["a"]["doc"] == "Second." and builder.output["f"]["a"]["package"] == second.name
    assert builder.root["root"] == builder.package == second.name
    assert builder.module_loc == str(second.folder)


# ---- source links ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "settings, expected",
    [
        (url("bitbucket", "https://bb/{branch}/"), "https://bb/{branch}/{lib}/a/m.py#2"),
        ({"style": "bitbucket", "link": "L/"}, "L/{lib}/a/m.py#2"),
        (url("github", "https://gh/{branch}/x/{branch}/"), "https://gh/dev/x/dev/{lib}/a/m.py#L2"),
        (url("github", "https://gh/{{raw}}/{branch}/"), "https://gh/{raw}/dev/{lib}/a/m.py#L2"),
    ],
)
def test_source_links(library, datafile, settings, expected):
    library.package("a", token=True)
    library.write("a/m.py", "\ndef f():\n    pass\n")
    builder = MakeApis(datafile({"root_directories": {"one": entry(library, url=settings)}}))
    builder.make()
    assert builder.output["f"]["a"]["url"] == expected.replace("{lib}", library.name)


def test_source_link_of_a_module_outside_the_checkout(library, datafile, monkeypatch):
    monkeypatch.setattr(catforge, "get_environment_path", lambda: "/elsewhere")
    library.write("m.py", "def f():\n    pass\n")
    builder = MakeApis(datafile({"root_directories": {"one": entry(library)}}))
    builder.make()
    assert builder.output["f"]["com"]["url"] == "https://host/repo/dev/%s/m.py#L1" % library.folder


@pytest.mark.parametrize(
    "settings, error, text",
    [
        (url("GitHub"), ValueError, "'GitHub'"),
        ({"style": "github", "link": "x"}, KeyError, "branch"),
        (url("github", "https://gh/{owner}/"), KeyError, "owner"),
        (None, KeyError, "url"),
    ],
)
def test_source_link_refusals(library, datafile, settings, error, text):
    library.write("m.py", "def f():\n    pass\n")
    root = {"root": library.name} if settings is None else entry(library, url=settings)
    builder = MakeApis(datafile({"root_directories": {"one": root}}))
    with pytest.raises(error, match=text):
        builder.make()


def test_a_walk_that_records_nothing_needs_no_url(library, datafile):
    library.write("notes.txt", "def f(): pass\n")
    builder = MakeApis(datafile({"root_directories": {"one": {"root": library.name}}}))
    builder.make()
    assert builder.output == {"tokens": []}


# ---- parsers ----------------------------------------------------------------------------------------

SCHEMER = "from quarl.schemer import Schemer\n\n\n"


def parser_module(text):
    return SCHEMER + textwrap.dedent(text)


@pytest.fixture
def parser_library(libraries):
    lib = libraries("quarlparser")
    lib.write("show_a.py", parser_module('''\
        class ShowA(Schemer):
            """Parser for show a."""

            cli_command = "show a"
            schema = {"vrf": {"default": {"count": int}}, "names": list}
        '''))
    lib.write("a/show_a.py", SCHEMER + 'class ShowA(Schemer):\n    cli_command = "show a"\n')
    lib.write("b/x/show_list.py", parser_module('''\
        class ShowList(Schemer):
            cli_command = ["show ip route vrf {vrf}", "show interfaces {interface} | include {word}"]


        class OnlySchema(Schemer):
            schema = {}


        class _Hidden(Schemer):
            cli_command = "show hidden"
        '''))
    lib.write("a/derived.py", '''\
        from %s.b.x.show_list import ShowList


        class ShowDerived(ShowList):
            """Derived."""
        ''' % lib.name)
    for ignored in ("utils.py", "base.py", "a/__init__.py", "tests/show_t.py", "template/show_t.py",
                    "a/.git/show_t.py", "notes.txt"):
        lib.write(ignored, SCHEMER + 'class ShowIgnored(Schemer):\n    cli_command = "show ignored"\n')
    return lib


def test_parser_catalogue(parser_library, datafile):
    lib = parser_library
    builder = MakeParsers(datafile({"root_directories": {"parsers": entry(lib)}}))
    builder.make()
    link = "https://host/repo/dev/" + lib.name

    def leaf(module, cls, doc, schema, uid, path):
        return {"module_name": module, "package": lib.name, "class": cls, "doc": doc, "schema": schema, "uid": uid,
                "url": "%s/%s#L%d" % (link, path, line_of(lib.folder / path, "class %s(%s):" % (
                    cls, "ShowList" if cls == "ShowDerived" else "Schemer")))}

    route = "show ip route vrf {vrf}"
    interfaces = "show interfaces {interface} | include {word}"
    schema_a = "{\n'vrf': {\n  'default': {\n    'count': <class 'int'>,\n    },\n  },\n'names': <class 'list'>,\n}"
    expected = {
        "tokens": ["a", "b", "x"],
        "show a": dict(leaf("show_a", "ShowA", "Parser for show a.", schema_a, "show_a", "show_a.py"),
                       a=leaf("show_a", "ShowA", None, None, "show_a", "a/show_a.py")),
        route: {"b": {"x": leaf("show_list", "ShowList", None, None, "show_ip_route_vrf_vrf", "b/x/show_list.py")},
                "a": leaf("derived", "ShowDerived", "Derived.", None, "show_ip_route_vrf_vrf", "a/derived.py")},
        interfaces: {
            "b": {"x": leaf("show_list", "ShowList", None, None, "show_interfaces_interface___include_word",
                            "b/x/show_list.py")},
            "a": leaf("derived", "ShowDerived", "Derived.", None, "show_interfaces_interface___include_word",
                      "a/derived.py")},
    }
    assert builder.output == expected
    assert list(builder.output["show a"]) == ["module_name", "package", "class", "doc", "schema", "uid", "url", "a"]


@pytest.mark.parametrize(
    "schema, tab, text",
    [
        ({"vrf": {"default": {"count": int}}, "names": list}, 0,
         "{\n'vrf': {\n  'default': {\n    'count': <class 'int'>,\n    },\n  },\n'names': <class 'list'>,\n}"),
        ({}, 0, "{\n}"),
        ({"k": [1, "x"]}, 2, "{\n    'k': [1, 'x'],\n    }"),
        (None, 0, None),
    ],
)
def test_schema_text(datafile, schema, tab, text):
    builder = MakeParsers(datafile({}))
    assert builder._format_schema(schema, tab) == text


def test_schema_text_of_deep_schemas_is_a_recursion_error(datafile):
    schema = {}
    for _ in range(100000):
        schema = {"k": schema}
    with pytest.raises(RecursionError):
        MakeParsers(datafile({}))._format_schema(schema)


def test_parser_refusals(libraries, datafile):
    lib = libraries("quarlparser")
    lib.write("show_t.py", SCHEMER + 'class ShowT(Schemer):\n    cli_command = "tokens"\n')
    builder = MakeParsers(datafile({"root_directories": {"parsers": entry(lib)}}))
    with pytest.raises(ValueError, match="cannot record the command 'tokens'"):
        builder.make()


# A module or class whose attribute `name` raises `error` when read, where a missing one would be absent.
RAISING_MODULE = """\
def __getattr__(name):
    if name == "{name}":
        raise {error}("cannot tell")
    raise AttributeError(name)
"""
RAISING_CLASS = SCHEMER + """\
class Raising(type(Schemer)):
    @property
    def {name}(cls):
        raise {error}("cannot tell")


class ShowOdd(Schemer, metaclass=Raising):
    pass
"""


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "LookupError"])
@pytest.mark.parametrize("builder, checkout, path, text, name", [
    (MakeParsers, "quarlparser", "show_odd.py", RAISING_CLASS, "cli_command"),
    (MakeApis, "quarllibs", "a/__init__.py", RAISING_MODULE, "__abstract_token"),  # a folder: a token level?
    (MakeApis, "quarllibs", "m.py", RAISING_MODULE, "__abstract_token"),  # a module's name without tokens
    (MakeOps, "quarllibs", "a/__init__.py", RAISING_MODULE, "__abstract_token"),
])
def test_an_attribute_that_fails_to_read_is_not_taken_for_a_missing_one(builder, checkout, path, text, name, error,
                                                                        libraries, datafile):
    lib = libraries(checkout)
    lib.write(path, text.format(name=name, error=error))
    lib.write("a/m.py", "def f():\n    pass\n")
    with pytest.raises(getattr(builtins, error), match="cannot tell"):
        builder(datafile({"root_directories": {"one": entry(lib)}})).make()


# ---- APIs -------------------------------------------------------------------------------------------


def test_api_catalogue(library, datafile):
    lib = library
    lib.package("", text="def in_init():\n    pass\n")
    lib.write("utils.py", '''\
        from os.path import join


        def _private():
            pass


        def top():
            """At the top."""


        class Klass:
            pass
        ''')
    lib.write("common.py", "def in_common():\n    pass\n")
    lib.write("plain/c.py", "def deep():\n    pass\n")
    lib.package("a", token=True)
    lib.write("a/utils.py", "def top():\n    'In a.'\n")
    lib.write("a/plain/n.py", "def nested():\n    pass\n")
    lib.package("a/b", token=True)
    lib.write("a/b/utils.py", "def top():\n    'In a, b.'\n")
    lib.package("tests", token=True)
    lib.write("tests/t.py", "def in_tests():\n    pass\n")
    builder = MakeApis(datafile({"root_directories": {"apis": entry(lib)}}))
    builder.make()
    output = builder.output

    def leaf(module, doc, uid, path):
        return {"module_name": module, "package": lib.name, "doc": doc, "uid": uid,
                "url": "https://host/repo/dev/%s/%s#L%d" % (lib.name, path, line_of(lib.folder / path, "def %s():" % uid))}

    assert sorted(output) == ["deep", "nested", "tokens", "top"]
    assert sorted(output["tokens"]) == ["a", "b", "com"] and len(output["tokens"]) == 3
    assert output["top"] == {"com": leaf("utils", "At the top.", "top", "utils.py"),
                             "a": dict(leaf("utils", "In a.", "top", "a/utils.py"),
                                       b=leaf("utils", "In a, b.", "top", "a/b/utils.py"))}
    assert output["nested"] == {"a": leaf("plain.n", None, "nested", "a/plain/n.py")}
    assert output["deep"] == {"com": leaf("plain.c", None, "deep", "plain/c.py")}


def test_api_extend_info_lines_only_when_asked(library, datafile):
    library.write("m.py", "def b():\n    pass\n\n\ndef a():\n    pass\n")
    builder = MakeApis(datafile({"root_directories": {"apis": entry(library)}}))
    builder.output["extend_info"] = []
    builder.make()
    assert builder.output["extend_info"] == ["api name: 'a', tokens ['com'], module name: m",
                                             "api name: 'b', tokens ['com'], module name: m"]
    assert builder.output["tokens"] == ["com"]


def test_api_functions_named_like_the_catalogue_lists_are_refused(library, datafile):
    library.write("m.py", "def tokens():\n    pass\n")
    builder = MakeApis(datafile({"root_directories": {"apis": entry(library)}}))
    with pytest.raises(ValueError, match="cannot record the function 'tokens'"):
        builder.make()


def test_a_failing_module_import_ends_the_walk(library, datafile):
    library.write("m.py", "raise RuntimeError('broken module')\n")
    builder = MakeApis(datafile({"root_directories": {"apis": entry(library)}}))
    with pytest.raises(RuntimeError, match="broken module"):
        builder.make()


def test_expand(datafile, monkeypatch):
    monkeypatch.setattr(catforge, "get_environment_path", lambda: "/venv")
    builder = MakeApis(datafile({}))
    assert builder._expand("$env(VIRTUAL_ENV)/a/$env(VIRTUAL_ENV)") == "/venv/a//venv"
    assert builder._expand("/plain") == "/plain"


# ---- clean stages -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, token_dirs, tokens",
    [
        ("stages/stages.py", [], ["com"]),
        ("stages/a/stages.py", ["stages/a"], ["a"]),
        ("a/stages/stages.py", ["a"], ["a"]),
        ("stages.py", [], None),
        ("x/stages.py", [], None),
        ("stages/x/stages.py", [], None),
        ("stages/stages.py", ["stages"], None),
    ],
)
def test_clean_stage_modules(library, datafile, path, token_dirs, tokens):
    for folder in token_dirs:
        library.package(folder, token=True)
    library.write(path, '''\
        from os.path import join


        def stage():
            """A stage."""


        def _helper():
            pass
        ''')
    builder = MakeClean(datafile({"root_directories": {"clean": entry(library)}}))
    builder.output["extend_info"] = []
    builder.make()
    if tokens is None:
        assert builder.output == {"tokens": [], "extend_info": []}
        return
    leaf = builder.output["stage"]
    for token in tokens:
        leaf = leaf[token]
    assert leaf == {"module_name": "stages.stages", "doc": "A stage.", "uid": "stage",
                    "url": "https://host/repo/dev/%s/%s#L4" % (library.name, path)}
    assert builder.output["tokens"] == tokens and builder.output["extend_info"] == []


# ---- ops --------------------------------------------------------------------------------------------


def test_ops_catalogue(library, datafile):
    lib = library
    lib.package("bgp")
    lib.package("bgp/a", token=True)
    lib.package("bgp/a/b", token=True)
    feature = '''\
        from collections import OrderedDict


        class Bgp:
            """{doc}"""


        class _Hidden:
            pass


        def helper():
            pass
        '''
    lib.write("bgp/a/bgp.py", feature.replace("{doc}", "BGP on a."))
    lib.write("bgp/a/b/bgp.py", feature.replace("{doc}", "BGP on a, b."))
    lib.write("plain/feat.py", "class Feat:\n    pass\n")
    lib.package("utils", token=True)
    lib.write("utils/x.py", "class X:\n    pass\n")
    lib.package("c", token=True)
    lib.write("c/utils.py", "class U:\n    pass\n")
    lib.write("c/two.py", "class Beta:\n    'B.'\n\n\nclass Alpha:\n    pass\n")
    lib.write("c/funcs.py", "def only():\n    pass\n")
    builder = MakeOps(datafile({"root_directories": {"ops": entry(lib)}}))
    builder.make()
    output = builder.output

    def leaf(cls, doc, path, module):
        return {"module_name": module, "doc": doc, "uid": cls.lower(), "class_name": cls,
                "url": "https://host/repo/dev/%s/%s#L%d" % (lib.name, path, line_of(lib.folder / path, "class %s:" % cls))}

    assert sorted(output) == ["bgp", "feat", "tokens", "two", "utils"]
    assert sorted(output["tokens"]) == ["a", "b", "c"]
    assert output["feat"] == {}
    assert output["utils"] == {"c": leaf("U", None, "c/utils.py", "utils")}
    assert output["two"] == {"c": leaf("Beta", "B.", "c/two.py", "two")}
    assert output["bgp"]["a"]["b"] == leaf("Bgp", "BGP on a, b.", "bgp/a/b/bgp.py", "bgp.bgp")
    level_a = dict(output["bgp"]["a"])
    del level_a["b"]
    assert level_a in (leaf("Bgp", "BGP on a.", "bgp/a/bgp.py", "bgp.bgp"), leaf("Bgp", "BGP on a, b.", "bgp/a/b/bgp.py", "bgp.bgp"))
    assert not hasattr(builder, "package")


# Code that the walk runs -- the builder's own methods, the catalogue's membership test, what a member
# class runs when its documentation is read -- may empty, through gc.get_referrers, the lists holding what
# it is given: the walk still goes over every command and member, and the process lives on.
WALKED_MODULE = '''
class Meta(type):
    """Classes whose documentation, read, empties the lists holding them."""

    def __getattribute__(cls, name):
        if name == "__doc__":
            empty_lists_holding(cls)
            print(type.__getattribute__(cls, "__name__"))
        return type.__getattribute__(cls, name)


def alpha():
    pass


def beta():
    pass


class Gamma(metaclass=Meta):
    pass


class Delta(metaclass=Meta):
    pass
'''
WALKS = """
import builtins, pathlib, sys
from quarl.json.catforge import MakeApis, MakeOps, MakeParsers

builtins.empty_lists_holding = empty_lists_holding
sys.path.insert(0, folder)
import walked

ROOT = {"root": "walked", "url": {"link": "L/{branch}/", "branch": "b", "style": "github"}}


class Output(dict):
    \"\"\"A catalogue whose membership test empties the lists holding the name it is given.\"\"\"

    def __contains__(self, key):
        empty_lists_holding(key)
        return dict.__contains__(self, key)


class Parser:
    cli_command = ["show one", "show two", "show three"]


class Parsers(MakeParsers):
    def __init__(self):
        self.module_loc, self.root = "/walked", ROOT

    @staticmethod
    def _find_parsers(mod):
        return [Parser]

    def _add_parser(self, parser, cli, tokens, mod):
        empty_lists_holding(cli)
        print(cli)


def made(cls):
    builder = cls.__new__(cls)
    builder.output, builder.package, builder.root = Output(tokens=[]), "pkg", ROOT
    builder._get_mod_name = lambda mod: "walked"
    return builder
"""


@pytest.mark.parametrize("walk, printed", [
    ('Parsers()._add_parsers(pathlib.PurePosixPath("/walked.py"), [])', "show one\nshow two\nshow three"),
    ('apis = made(MakeApis)\napis._find_functions(walked, ["tok"])\nprint(sorted(apis.output))',
     "['alpha', 'beta', 'tokens']"),
    # The last class the walk reaches (Meta) names the level.
    ('ops = made(MakeOps)\nops._find_ops(walked, ["tok"])\nprint(ops.output["walked"]["tok"]["class_name"])',
     "Delta\nGamma\nMeta"),
], ids=["parser commands", "functions", "ops classes"])
def test_walks_whose_code_empties_the_lists_holding_what_it_is_given(run_emptying, tmp_path, walk, printed):
    (tmp_path / "walked.py").write_text(WALKED_MODULE)
    done = run_emptying(f"folder = {str(tmp_path)!r}\n" + WALKS + walk)
    assert (done.returncode, done.stdout) == (0, printed + "\n"), done.stderr[-2000:]

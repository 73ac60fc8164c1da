import collections
import re
import subprocess
import sys
import textwrap
import types

import pytest

from quarl.utils.dotreach import load_attribute, str_to_list, structure_verifier


@pytest.mark.parametrize("text, keys", [
    ("", []),
    ("   ", []),
    ("[interfaces][Ethernet 1/1][mtu]", ["interfaces", "Ethernet 1/1", "mtu"]),
    ("[vrf][default][(.*)][0]", ["vrf", "default", "(.*)", 0]),
    ("info[vrf][default]", ["info", "vrf", "default"]),
    ("a b c", ["a", "b", "c"]),
    ("[a] [b]", ["a", "b"]),
    ("[a.b]", ["a.b"]),
    ("[((a|b))]", ["((a|b))"]),
    ("[([0-9]+)]", ["([0-9]+)"]),
    ("[(a b)]", ["(a", "b)"]),
    ("[Ethernet0/0/0 (up)]", ["Ethernet0/0/0", "(up)"]),
    ("[Ethernet1/1  x]", ["Ethernet1/1  x"]),
    ("[Ethernet1/1\tx]", ["Ethernet1/1", "x"]),
    ("[1/1 x]", ["1/1 x"]),
    ("[a~b]", ["a b"]),
    ("[+5][-3][007][1_000]", [5, -3, 7, 1000]),
    ("[1.5][0x10]", ["1.5", "0x10"]),
    ("[(.*)][(.*)]", ["(.*)", "(.*)"]),
    ("[a]]][(b", ["a", "(b"]),
])
def test_str_to_list(text, keys):
    result = str_to_list(string=text)
    assert isinstance(result, collections.deque)
    assert list(result) == keys
    assert [type(k) for k in result] == [type(k) for k in keys]


def test_str_to_list_needs_text():
    with pytest.raises(TypeError):
        str_to_list(5)
    with pytest.raises(TypeError):
        str_to_list("a", "b")


@pytest.mark.parametrize("text", ["[a][1][(b)]", "[(a)][(*)]", "[(.*)][(a)][(*)]", "[a]", ""])
def test_structure_verifier_accepts(text):
    assert structure_verifier(text, data=None) is None


def test_structure_verifier_reports_the_bad_key_chained_to_the_compile_error():
    with pytest.raises(ValueError) as caught:
        structure_verifier("[(.*)][(*)]", {})
    assert str(caught.value) == "'(*)' is not a valid regex expression"
    assert type(caught.value.__cause__) is re.error


@pytest.fixture
def packages(tmp_path, monkeypatch):
    """Two packages on sys.path: `plainpkg`, an ordinary one, and `abspkg`, an abstraction package with
    a generic `feature` module and a `lumo` token sub-package that overrides it."""
    files = {
        "plainpkg/__init__.py": "from .sub import Thing\nfrom . import sub\n",
        "plainpkg/sub.py": "class Thing:\n    class Inner:\n        pass\n",
        "abspkg/__init__.py": "__abstract_pkg = True\n",
        "abspkg/feature.py": "class Feature:\n    kind = 'generic'\n",
        "abspkg/lumo/__init__.py": "",
        "abspkg/lumo/feature.py": "class Feature:\n    kind = 'lumo'\n",
    }
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in list(sys.modules):
        if name.split(".")[0] in ("plainpkg", "abspkg"):
            del sys.modules[name]


@pytest.mark.usefixtures("packages")
@pytest.mark.parametrize("attr_name, expected", [
    ("Thing", "plainpkg.sub.Thing"),
    ("sub.Thing.Inner", "plainpkg.sub.Thing.Inner"),
    ("", "plainpkg"),
])
def test_load_attribute_below_a_plain_package(attr_name, expected):
    found = load_attribute("plainpkg", attr_name)
    name = getattr(found, "__qualname__", None)
    assert (found.__module__ + "." + name if name else found.__name__) == expected


@pytest.mark.usefixtures("packages")
@pytest.mark.parametrize("attr_name, message", [
    ("missing.Thing", "module 'plainpkg' has no attribute 'missing'"),
    ("Thing.Missing", "type object 'Thing' has no attribute 'Missing'"),
    ("sub.Thing.Inner.gone", "type object 'Inner' has no attribute 'gone'"),
])
def test_load_attribute_missing_name_fails_naming_it(attr_name, message):
    with pytest.raises(AttributeError) as caught:
        load_attribute("plainpkg", attr_name)
    assert str(caught.value) == message


@pytest.mark.usefixtures("packages")
def test_load_attribute_through_the_device_abstraction():
    device = types.SimpleNamespace(name="R1", os="lumo", custom={})
    assert load_attribute("abspkg", "feature.Feature", device=device).kind == "lumo"
    other = types.SimpleNamespace(name="R2", os="other", custom={})
    assert load_attribute(pkg="abspkg", attr_name="feature.Feature", device=other).kind == "generic"


@pytest.mark.usefixtures("packages")
def test_load_attribute_abstraction_miss_names_package_path_and_device():
    device = types.SimpleNamespace(name="R1", os="lumo", custom={})
    with pytest.raises(LookupError) as caught:
        load_attribute("abspkg", "nothing.Here", device)
    assert type(caught.value) is LookupError
    assert str(caught.value) == "Could not find abspkg.nothing.Here for device R1"
    assert caught.value.__cause__ is None and "abstraction package" in str(caught.value.__context__)
    # Without a device to name, building the message fails.
    with pytest.raises(AttributeError):
        load_attribute("abspkg", "nothing")


def test_load_attribute_first_looks_up_the_package_name_on_the_lookup(monkeypatch):
    import quarl.utils.dotreach as dotreach

    calls = []

    class Recorder:
        def __init__(self, names):
            self.names = names

        def __getattr__(self, name):
            calls.append(name)
            return self

    class FakeLookup:
        @staticmethod
        def from_device(device, packages):
            calls.append(("from_device", device, sorted(packages)))
            return Recorder(packages)

    fake_pkg = types.ModuleType("deep.fakeabs")
    setattr(fake_pkg, "__abstract_pkg", 1)
    monkeypatch.setattr(dotreach, "Lookup", FakeLookup)
    monkeypatch.setattr(dotreach, "import_module", lambda name: fake_pkg)
    load_attribute("deep.fakeabs", "a.b", "dev")
    assert calls == [("from_device", "dev", ["fakeabs"]), "fakeabs", "a", "b"]


# What the replaceable `re` of the module or a key-path text gives may be any iterable, and the code an
# attribute lookup runs may empty, through gc.get_referrers, the lists holding the name it is given: each
# case runs in a process of its own, which must live on.
@pytest.mark.parametrize("program, printed", [
    # The module's `re` finds the parts as a tuple.
    ("import re, types\n"
     "import quarl.utils.dotreach as dotreach\n"
     "dotreach.re = types.SimpleNamespace(compile=re.compile, findall=lambda *a: tuple(re.findall(*a)))\n"
     'print(dotreach.str_to_list("a[b c](x)"))', "deque(['a', 'b c', '(x)'])"),
    # A name whose split gives a tuple.
    ("from quarl.utils.dotreach import load_attribute\n"
     "class Name(str):\n"
     "    def split(self, separator):\n"
     "        return tuple(str.split(self, separator))\n"
     'print(load_attribute("os", Name("path.sep")))', "/"),
    # A lookup that empties the lists holding each name it is asked for.
    ("import types\n"
     "import quarl.utils.dotreach as dotreach\n"
     "class Found:\n"
     "    def __init__(self, path):\n"
     "        self.path = path\n"
     "    def __getattr__(self, name):\n"
     "        empty_lists_holding(name)\n"
     '        return Found(self.path + "." + name)\n'
     "class Lookup:\n"
     "    @staticmethod\n"
     "    def from_device(device, packages):\n"
     '        return Found("lookup")\n'
     'package = types.ModuleType("deep.fakeabs")\n'
     'setattr(package, "__abstract_pkg", 1)\n'
     "dotreach.Lookup, dotreach.import_module = Lookup, lambda name: package\n"
     'print(dotreach.load_attribute("deep.fakeabs", "alpha.beta.gamma", "dev").path)',
     "lookup.fakeabs.alpha.beta.gamma"),
], ids=["findall tuple", "split tuple", "emptying lookup"])
def test_parts_given_as_any_iterable_or_emptied_while_read(run_emptying, program, printed):
    done = run_emptying(program)
    assert (done.returncode, done.stdout) == (0, printed + "\n"), done.stderr[-2000:]


@pytest.mark.usefixtures("packages")
def test_load_attribute_from_a_module_path():
    import os.path

    assert load_attribute(None, "os.path.join") is os.path.join
    assert load_attribute("", "plainpkg.sub.Thing").__name__ == "Thing"
    with pytest.raises(AttributeError) as caught:
        load_attribute(None, "plainpkg.sub.Nope")
    module = sys.modules["plainpkg.sub"]
    assert str(caught.value) == "Couldn't find 'Nope' in '{}'".format(module)
    assert isinstance(caught.value.__cause__, AttributeError)
    with pytest.raises(ValueError):
        load_attribute(None, "nodots")
    with pytest.raises(ModuleNotFoundError):
        load_attribute(None, "no_such_module_xyz.attr")
    with pytest.raises(AttributeError):
        load_attribute(5, "x")


def test_importing_needs_the_abstraction_lookup():
    code = textwrap.dedent("""
        import sys
        sys.modules['quarl.abstract'] = None
        try:
            import quarl.utils.dotreach
        except ImportError:
            print('unavailable')
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "unavailable"

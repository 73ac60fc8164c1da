import importlib.util
import subprocess
import sys
import textwrap

import pytest

from kavex.jobwarden import runtime
from kavex.log.utils import banner
from kavex.trialbook.utils import format_filter_exception
from quarl.abstract import Lookup
from quarl.ops.utils import get_ops, get_ops_exclude
from quarl.utils.config import Config
from quarl.utils.diff import Diff


def test_format_filter_exception_drops_framework_frames_and_keeps_chains():
    from kavex.async_ import pcall

    def failing(i):
        try:
            {}["missing"]
        except KeyError as error:
            raise ValueError("bad value") from error

    async_module = sys.modules["kavex.async_"]
    old = async_module.SERIAL
    async_module.SERIAL = True
    try:
        pcall(failing, i=[0])
    except ValueError as error:
        text = format_filter_exception(exc_type=type(error), exc_value=error, tb=error.__traceback__)
    finally:
        async_module.SERIAL = old
    assert "ValueError: bad value" in text and "KeyError: 'missing'" in text
    assert "direct cause" in text and "in failing" in text
    assert "async_.py" not in text


def test_banner_frames_text():
    assert banner("Connect") == "+---------+\n| Connect |\n+---------+"


def test_enable_deprecation_warnings_shows_them_for_matching_modules():
    code = textwrap.dedent("""\
        import warnings, types, sys
        from kavex.log.warnings import enable_deprecation_warnings
        enable_deprecation_warnings(r"quarl\\..*|__main__")
        module = types.ModuleType("quarl.fake")
        exec("import warnings\\nwarnings.warn('shown', DeprecationWarning)", module.__dict__)
        other = types.ModuleType("elsewhere")
        exec("import warnings\\nwarnings.warn('hidden', DeprecationWarning)", other.__dict__)
        """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "shown" in result.stderr and "hidden" not in result.stderr


class Job:
    def __init__(self, runtime, argv):
        self.runtime, self.argv = runtime, argv

    ran = []

    def run(self):
        self.ran.append((self.argv, self.runtime.directory))


def test_runtime_runs_the_configured_job_class(tmp_path, capsys):
    configuration = {"components": {"job": {"class": __name__ + ".Job"}}}
    sys.modules.setdefault(__name__, sys.modules[__name__])
    status = runtime.main(argv=["--runinfo-dir", str(tmp_path), "--trigger-uids", "x"],
                          configuration=configuration)
    [(argv, directory)] = Job.ran
    assert status == 0 and argv == ["--trigger-uids", "x"] and directory.startswith(str(tmp_path))
    calls = []
    runtime.print_help = lambda: calls.append(runtime.parser)
    try:
        assert runtime.main(argv=["--help"], configuration=configuration) == 0
    finally:
        del runtime.print_help
    assert calls == [runtime.parser]


def test_config_tree_nests_by_indentation_and_diffs_compare_the_texts():
    config = Config("hostname R1\n!\ninterface Gi1\n description up\n ip address 10.0.0.1 255.0.0.0\nend\n")
    tree = {"hostname R1": {}, "interface Gi1": {"description up": {}, "ip address 10.0.0.1 255.0.0.0": {}},
            "end": {}}
    assert config.config == tree and config.tree() == tree
    diff = Diff(config, Config("hostname R1\ninterface Gi1\n description down\n ip address 10.0.0.1 255.0.0.0\n"))
    diff.findDiff()
    assert str(diff) == "-end \n interface Gi1\n+ description down \n- description up "
    config.raw_config = "hostname R2"  # a new text is compared at once, not only after tree()
    assert config.config == {"hostname R2": {}} and config.tree() == config.config


@pytest.fixture
def ops_library(tmp_path, monkeypatch):
    """A feature library with the ops feature bgp for lumo and a generic fallback for static_routing."""
    import quarl.libs

    root = tmp_path / "quarl"
    files = {
        "libs/ops/__init__.py": "",
        "libs/ops/bgp/__init__.py": "",
        "libs/ops/bgp/lumo/__init__.py": "",
        "libs/ops/bgp/lumo/bgp.py": "class Bgp:\n    exclude = ['up_time']\n",
        "libs/ops/static_routing/__init__.py": "",
        "libs/ops/static_routing/static_routing.py": "class StaticRouting:\n    pass\n",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    # In place of the package's own ops features, which are put back afterwards.
    saved = {name: sys.modules.pop(name) for name in list(sys.modules) if name.startswith("quarl.libs.ops")}
    spec = importlib.util.spec_from_file_location("quarl.libs.ops", root / "libs/ops/__init__.py",
                                                  submodule_search_locations=[str(root / "libs/ops")])
    package = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(package)
    sys.modules["quarl.libs.ops"] = package
    monkeypatch.setattr(quarl.libs, "ops", package, raising=False)
    yield
    for name in [name for name in sys.modules if name.startswith("quarl.libs.ops")]:
        del sys.modules[name]
    sys.modules.update(saved)


def test_get_ops_finds_the_class_for_the_device_os(ops_library, testbed):
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    assert get_ops("bgp", r1).__module__ == "quarl.libs.ops.bgp.lumo.bgp"
    assert get_ops_exclude("bgp", r1) == ["up_time"]
    assert get_ops("static_routing", r2).__name__ == "StaticRouting"
    assert get_ops_exclude("static_routing", r2) == []
    with pytest.raises(LookupError, match="no ops feature 'bgp' for device R2 \\(os dravo\\)"):
        get_ops("bgp", r2)
    with pytest.raises(LookupError, match="abstraction package"):
        Lookup("lumo").ops

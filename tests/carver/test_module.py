"""Module set-up, the engine's shared registries, extend and extend_markup, module signatures."""
import inspect
import pickle
import subprocess
import sys
import textwrap

import pytest

import quarl.carver
from quarl.carver import _carver, core
from quarl.verity import Predicate

OSES = ["lumo", "lumeta", "lumora", "dravo", "mirelt", "brenu", "quon", "fenra", "gorth", "tovra", "velmo",
        "linux"]


def test_module_binds_the_engines_own_objects():
    assert core.supported_oses == OSES
    assert _carver.supported_oses is core.supported_oses
    for name in ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"):
        assert getattr(_carver, name) is getattr(core, name)
    assert _carver.core is core
    assert _carver.Predicate is Predicate
    assert issubclass(_carver.oper_check, Predicate)
    assert issubclass(_carver.oper_fill, _carver.oper_check)
    assert _carver.oper_fill_tabular.__bases__ == (core.column_table_result_core_t,)
    assert _carver.logger.name == "quarl.carver._carver"


def test_tags_registered_after_load_are_seen_through_the_module():
    _carver.extend(regex_tags={"lumo": ["a", "b"]})
    assert _carver._glb_regex_tags == {"lumo": ["a", "b"]}


@pytest.mark.parametrize("call, expected", [
    ((), (None, None, None)),
    (({"lumo": {}},), ({"lumo": {}}, None, None)),
    ((None, {"lumo": {"x": "show x"}}, ["t"]), (None, {"lumo": {"x": "show x"}}, ["t"])),
])
def test_extend_hands_its_three_arguments_on_by_position(monkeypatch, call, expected):
    seen = []
    monkeypatch.setattr(core, "extend", lambda *args, **kwargs: seen.append((args, kwargs)) or "dropped")
    assert _carver.extend(*call) is None
    assert seen == [(expected, {})]


def test_extend_markup_hands_the_text_on_and_drops_the_result(monkeypatch):
    seen = []
    monkeypatch.setattr(core, "extend_markup", lambda *args: seen.append(args) or "dropped")
    assert _carver.extend_markup("OS: lumo") is None
    assert seen == [("OS: lumo",)]


def test_engine_errors_reach_the_caller_and_keep_what_was_registered():
    with pytest.raises(ValueError, match="invalid regular expression"):
        _carver.extend({"lumo": {"good": r"(\d+)"}, "dravo": {"bad": "(unclosed"}})
    assert _carver._glb_regex == {"lumo": {"good": r"(\d+)"}}
    with pytest.raises(ValueError, match="line 2: no 'OS:' line"):
        _carver.extend_markup("\nport <<p.port:1>>")


def test_isstr():
    class Text(str):
        pass

    assert [_carver.isstr(v) for v in ("", Text("x"), b"x", None, ["x"])] == [True, True, False, False, False]


def test_package_reexports_the_front_end():
    for name in ("oper_check", "oper_fill", "oper_fill_tabular", "extend", "extend_markup", "ext_dictio",
                 "get_os_type", "showCmdCache", "CmdCache", "Device", "isstr", "supported_oses"):
        assert getattr(quarl.carver, name) is getattr(_carver, name)


@pytest.mark.parametrize("function, text", [
    (_carver.get_os_type, "(device, alias=None)"),
    (_carver.extend_markup, "(marked_up_input)"),
    (_carver.extend, "(regex_ext=None, show_cmds=None, regex_tags=None)"),
    (_carver.isstr, "(s)"),
    (_carver.CmdCache.refresh_cache, "(self, obj, show_command)"),
    (_carver.oper_check.process_attrvalpairs, "(self, attrvalpairs, os, reorder=True)"),
    (_carver.oper_check.result, "(self, result)"),
    (_carver.oper_check.error, "(self, msg, line=%d)" % sys.maxsize),
    (_carver.Device.__init__, "(self, name, *args, **kwargs)"),
    (_carver.Device.is_connected, "(self, alias, *args, **kwargs)"),
])
def test_signatures(function, text):
    assert str(inspect.signature(function)) == text
    assert function.__module__ == "quarl.carver._carver"


def test_classes_declare_their_operations_in_order_and_pickle_by_reference():
    own = [n for n in vars(_carver.oper_check) if callable(vars(_carver.oper_check)[n])]
    assert own == ["__init__", "process_attrvalpairs", "result", "parse", "error", "__str__", "test", "dump"]
    assert pickle.loads(pickle.dumps(_carver.oper_check.parse)) is _carver.oper_check.parse
    assert isinstance(_carver.CmdCache.__dict__["cache"], dict)
    assert type(_carver.showCmdCache) is _carver.CmdCache


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize("bridge, expected", [
    # no bridge at all (this host)
    ("", "absent"),
    # a bridge whose import fails
    ("import sys\nsys.modules['kavex.tcl'] = None\n", "absent"),
    # a working bridge
    ("import sys, types\n"
     "sys.modules['kavex.tcl'] = types.ModuleType('kavex.tcl')\n", "kavex.tcl"),
])
def test_loading_with_and_without_the_tcl_bridge(bridge, expected):
    result = run_python(bridge + """
from quarl.carver import _carver, core
print(getattr(getattr(_carver, 'tcl', None), '__name__', 'absent'), core.supported_oses[0])
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [expected, "lumo"]


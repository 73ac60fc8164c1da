"""The learn driver: Maker construction, leaves, parser runs (serial and pooled), filing, the summary,
the schema check, structure-to-object mapping, and a feature learnt end to end from the mock devices."""
import contextlib
import logging
import pathlib
from collections import OrderedDict

import pytest

from kavex import async_
from kavex.connections.pool import ConnectionPool
from quarl.ops.base import maker as M
from quarl.ops.base.base import Base
from quarl.ops.base.exceptions import InvalidDest
from quarl.ops.base.maker import Leaf, Maker
from quarl.schemer.util.exceptions import InvalidCommandError, SchemaEmptyParserError
from quarl.schemer.util.schemaengine import Any

GOLDEN = pathlib.Path(__file__).parent / "golden"


class Feature:
    def __init__(self, **attrs):
        self.callables = {}
        self.context_manager = {}
        self.__dict__.update(attrs)

    def __str__(self):
        return "Feature"


class Context:
    def __init__(self, value):
        self.value = value


def parser_class(name, output=None, fail=None):
    """A parser class that records its runs on the class and returns `output` (or raises `fail`)."""

    def __init__(self, device, command="", **kwargs):
        self.device, self.command, self.init_kwargs = device, command, kwargs

    def parse(self, **kwargs):
        type(self).runs.append({"device": self.device, "command": self.command, "init": self.init_kwargs,
                                "parse": kwargs})
        if fail is not None:
            raise fail
        return output if output is not None else {"cmd": name, "kwargs": dict(kwargs)}

    return type(name, (), {"__init__": __init__, "parse": parse, "runs": [], "__module__": "parsers"})


@pytest.fixture
def feature():
    return Feature()


@pytest.fixture
def maker(feature):
    return Maker(feature)


# ---- construction, leaves, reset ----------------------------------------------------------------

def test_new_maker(feature):
    maker = Maker(feature)
    assert maker.parent is feature and maker.attributes == [] and maker.commands == []
    assert maker.leafs == [] and maker.outputs == {} and maker._keys == []
    assert list(maker.summary_table) == ["Learn commands", "Executed Fine", "Not accepted", "Empty"]
    assert type(maker.summary_table["Learn commands"]) is OrderedDict
    assert list(maker.summary_table.values())[1:] == [[], [], []]
    requested = ["info"]
    assert Maker(feature, attributes=requested).attributes is requested
    assert Maker(feature, attributes=()).attributes == []


@pytest.mark.parametrize("kwargs, message", [
    ({"attributes": ("info",)}, "'attributes' needs to be a 'list'. ('info',) is of type '<class 'tuple'>'"),
    ({"commands": "show x"}, "'commands' needs to be a 'list'. show x is of type '<class 'str'>'"),
])
def test_maker_refuses_filters_that_are_not_lists(feature, kwargs, message):
    with pytest.raises(AssertionError) as info:
        Maker(feature, **kwargs)
    assert str(info.value) == message


def test_add_leaf_expands_parser_keywords(maker):
    maker.add_leaf(cmd="show x", device="dev", src="a", dest="b", keys=["ignored"], vrf="a,b", af=["x", "y"])
    leafs = maker.leafs
    assert [(l.kwargs["vrf"], l.kwargs["af"]) for l in leafs] == [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")]
    assert all(l.outputs is maker.outputs and l._keys is maker._keys and l.attributes is maker.attributes
               for l in leafs)
    maker.add_leaf(cmd="show x", device="dev", src="a", dest="b", command="given")
    assert maker.leafs[-1].command == "given" and maker.leafs[-1].kwargs == {}
    maker.add_leaf(cmd="show x", device="dev", src="a", dest="b", vrf=[])
    assert len(maker.leafs) == 5
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'parent'"):
        maker.add_leaf(cmd="show x", device="dev", src="a", dest="b", parent="x")
    with pytest.raises(TypeError):
        maker.add_leaf(cmd="show x", device="dev", src="a")


def test_reset_forgets_leaves_outputs_and_learnt_attributes(maker, feature):
    Parser = parser_class("Parser", {"v": 1})
    maker.add_leaf(cmd=Parser, device="dev", src="v", dest="one")
    maker.add_leaf(cmd=Parser, device="dev", src="v", dest="two[x]")
    maker.make()
    old_leaf, old_outputs = maker.leafs[0], maker.outputs
    maker._keys.append("one")
    maker._reset()
    assert not hasattr(feature, "one") and not hasattr(feature, "two")
    assert maker.leafs == [] and maker.outputs == {} and maker._keys == []
    assert old_leaf.outputs is old_outputs and Parser in old_outputs


# ---- learn runs -------------------------------------------------------------------------------

def test_runs_are_shared_and_filed(maker, feature, caplog):
    Parser = parser_class("Parser", {"a": {"b": 1}, "c": 2})
    Other = parser_class("Other")
    maker.add_leaf(cmd=Parser, device="dev", src="a[b]", dest="ab")
    maker.add_leaf(cmd=Parser, device="dev", src="c", dest="c")
    maker.add_leaf(cmd=Other, device="dev", src="kwargs[vrf]", dest="red", vrf="red")
    maker.add_leaf(cmd=Other, device="dev", src="kwargs[vrf]", dest="blue", vrf="blue")
    maker.make()
    assert len(Parser.runs) == 1 and len(Other.runs) == 2
    assert (feature.ab, feature.c, feature.red, feature.blue) == (1, 2, "red", "blue")
    assert maker.learned == {Parser: {"": maker.leafs[0]},
                             Other: {"{'vrf':'red'}": maker.leafs[2], "{'vrf':'blue'}": maker.leafs[3]}}
    assert maker.summary_table["Executed Fine"] == [maker.leafs[0], maker.leafs[2], maker.leafs[3]]
    assert maker.leafs[1].output is maker.leafs[0].output is maker.outputs[Parser][""]
    # A later leaf with a run already made takes the stored output; nothing runs again.
    maker.add_leaf(cmd=Parser, device="dev", src="c", dest="again")
    maker.make()
    assert len(Parser.runs) == 1 and feature.again == 2 and maker.learned == {}
    assert len(maker.summary_table["Executed Fine"]) == 3


def test_markers_are_filed_and_leaves_still_made(maker, feature, caplog):
    caplog.set_level(logging.INFO, logger="quarl.ops.base.maker")
    Empty = parser_class("Empty", fail=SchemaEmptyParserError(command="show e"))
    Refused = parser_class("Refused", fail=InvalidCommandError("refused"))
    maker.add_leaf(cmd=Empty, device="dev", src="", dest="whole")
    maker.add_leaf(cmd=Refused, device="dev", src="x", dest="x")
    maker.make()
    assert maker.summary_table["Empty"] == [maker.leafs[0]] and maker.summary_table["Not accepted"] == [maker.leafs[1]]
    assert maker.outputs == {Empty: {"": "empty"}, Refused: {"": "invalid"}}
    assert feature.whole == "empty" and not hasattr(feature, "x")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        "Could not learn {}\nParser output is empty for command 'show e'".format(Empty),
        "Could not learn {}\nrefused".format(Refused)]


def test_debug_dump_of_serial_outputs(maker, caplog):
    caplog.set_level(logging.DEBUG, logger="quarl.ops.base.maker")
    maker.add_leaf(cmd=parser_class("P", {"a": 1}), device="dev", src="a", dest="a")
    maker.add_leaf(cmd=parser_class("Q", {"s": {1, 2}}), device="dev", src="s", dest="s")
    maker.make()
    messages = [r.getMessage() for r in caplog.records]
    assert '{\n  "a": 1\n}' in messages and "{'s': {1, 2}}" in messages


def test_call_parser_keywords_and_contexts(maker, feature):
    Parser = parser_class("Parser")
    feature.context_manager = {Parser: [Context("xml"), Context("cli")]}
    leaf = Leaf(parent=feature, cmd=Parser, device="own", src="", dest="d", attributes=[], outputs={}, vrf="default")
    assert maker._call_parser(leaf, vrf="all") == {"cmd": "Parser", "kwargs": {"vrf": "all"}}
    leaf.pcall_kwargs.update(vrf="red")
    maker._call_parser(leaf, device="given", vrf="all")
    run = Parser.runs[-1]
    assert run["parse"] == {"vrf": "red"} and run["device"] == "given"
    assert run["init"] == {"context": ["xml", "cli"]} and run["command"] == ""
    assert leaf.kwargs == {"vrf": "default"} and leaf.pcall_kwargs == {"vrf": "red"}
    feature.context_manager = {Parser: Context("yang")}
    maker._call_parser(leaf, device=0)
    assert Parser.runs[-1]["init"] == {"context": "yang"} and Parser.runs[-1]["device"] == "own"
    feature.context_manager = {}
    maker._call_parser(leaf)
    assert Parser.runs[-1]["init"] == {}
    feature.context_manager = {Parser: (Context("xml"),)}
    with pytest.raises(AttributeError):
        maker._call_parser(leaf)


class Pool(ConnectionPool):
    """A pool of plain connection names, without devices."""

    def __init__(self, device, names, exit_swallows=False):
        self.device = device
        self.names = list(names)
        self.lent = []
        self.exit_swallows = exit_swallows

    @contextlib.contextmanager
    def allocate(self):
        name = self.names.pop(0)
        self.lent.append(name)
        try:
            yield name
        except Exception:
            if not self.exit_swallows:
                raise
        finally:
            self.names.append(name)


def test_send_cmd_runs_on_a_borrowed_connection(maker, feature):
    Parser = parser_class("Parser")
    pool = Pool("dev", ["c1", "c2"])
    leaf = Leaf(parent=feature, cmd=Parser, device=pool, src="", dest="d", attributes=[], outputs={})
    maker._send_cmd(leaf)
    assert Parser.runs[-1]["device"] == "c1" and pool.names == ["c2", "c1"]
    Failing = parser_class("Failing", fail=RuntimeError("down"))
    leaf.cmd = Failing
    with pytest.raises(RuntimeError, match="down"):
        maker._send_cmd(leaf)
    assert sorted(pool.names) == ["c1", "c2"]
    leaf.device = Pool("dev", ["c1"], exit_swallows=True)
    assert maker._send_cmd(leaf) is None


@pytest.mark.parametrize("serial", [True, False], ids=["serial", "forked"])
def test_pooled_and_serial_runs_in_one_learn(monkeypatch, maker, feature, serial):
    monkeypatch.setattr(async_, "SERIAL", serial)
    Pooled = parser_class("Pooled")
    Serial = parser_class("Serial")
    pool = Pool("dev", ["c1", "c2"])
    maker.add_leaf(cmd=Pooled, device=pool, src="kwargs", dest="pooled_a", vrf="a")
    maker.add_leaf(cmd=Pooled, device=pool, src="kwargs", dest="pooled_b", vrf="b")
    maker.add_leaf(cmd=Serial, device="dev", src="kwargs", dest="serial")
    maker.make(extra=1)
    assert (feature.pooled_a, feature.pooled_b) == ({"vrf": "a", "extra": 1}, {"vrf": "b", "extra": 1})
    assert feature.serial == {"extra": 1}
    # Each outcome list holds the serial run leaves before the pooled ones.
    assert maker.summary_table["Executed Fine"] == [maker.leafs[2], maker.leafs[0], maker.leafs[1]]
    assert maker.leafs[0].pcall_kwargs == {"extra": 1}


def test_command_texts_resolve_through_the_parser_lookup(monkeypatch, maker, feature):
    Parser = parser_class("Parser")
    looked_up = []

    def get_parser(command, device):
        looked_up.append((command, device))
        if command.startswith("show unknown"):
            raise LookupError("no parser")
        return Parser, {}

    monkeypatch.setattr(M, "get_parser", get_parser)
    connection = type("Connection", (), {"device": "R1"})()
    maker.add_leaf(cmd="show   ip  route", device=connection, src="cmd", dest="name")
    maker.make()
    leaf = maker.leafs[0]
    assert (leaf.cmd, leaf.command, looked_up) == (Parser, "show ip route", [("show   ip  route", "R1")])
    assert Parser.runs[0]["command"] == "show ip route"
    maker.add_leaf(cmd="show unknown", device=connection, src="cmd", dest="name")
    with pytest.raises(Exception, match=r"^Could not find parser class for command 'show unknown'$") as info:
        maker.make()
    assert info.value.__cause__ is None and isinstance(info.value.__context__, LookupError)


def test_commands_filter(feature):
    Wanted, Other = parser_class("Wanted"), parser_class("Other")
    maker = Maker(feature, commands=[Wanted])
    maker.add_leaf(cmd=Wanted, device="d", src="cmd", dest="wanted")
    maker.add_leaf(cmd=Other, device="d", src="cmd", dest="other")
    maker.make(final_call=True)
    assert feature.wanted == "Wanted" and not hasattr(feature, "other") and maker.leafs[1]._made is False
    unused = Maker(feature, commands=[Wanted, Other, "show none"])
    unused.add_leaf(cmd=Wanted, device="d", src="cmd", dest="wanted")
    with pytest.raises(ValueError) as info:
        unused.make()
    assert str(info.value) == ("Provided commands '[{!r}, 'show none']' is not part of the 'Feature' ops "
                               "structure.".format(Other))
    assert unused.leafs[0]._made is True and Wanted.runs.__len__() == 1


def test_leaf_failures(maker, feature, caplog):
    caplog.set_level(logging.DEBUG, logger="quarl.ops.base.maker")
    Parser = parser_class("Parser", {"a": {"b": 1}, "s": "text"})
    maker.add_leaf(cmd=Parser, device="d", src="a[missing]", dest="skipped")
    maker.add_leaf(cmd=Parser, device="d", src="a[b]", dest="kept")
    maker.make()
    assert feature.kept == 1 and not hasattr(feature, "skipped")
    assert "Creation of leaf with src ['a', 'missing'] failed to be created; Cannot find 'missing' in " \
           "'{'b': 1}'" in [r.getMessage() for r in caplog.records]
    maker.add_leaf(cmd=Parser, device="d", src="a", dest="kept")
    with pytest.raises(Exception, match=r"^Creation of the leaf with 'src' \['a'\] failed to be created\.$") as info:
        maker.make()
    assert isinstance(info.value.__cause__, ValueError)
    maker.add_leaf(cmd=Parser, device="d", src="(?P<x>.*)", dest="many")
    with pytest.raises(InvalidDest):
        maker.make()


@pytest.mark.parametrize("src, dest", [
    ("a[b]", "info[(?P<k>.*)]"),                 # a regex in dest, none in src to give its key
    ("(?P<o>.*)[(?P<i>.*)]", "info[(?P<o>.*)]"),  # the inner group, in src only, has two values
])
def test_destination_errors_fail_the_learn(maker, feature, src, dest):
    maker.add_leaf(cmd=parser_class("Parser", {"a": {"b": 1, "c": 2}}), device="d", src=src, dest=dest)
    with pytest.raises(InvalidDest):
        maker.make()
    assert not hasattr(feature, "info")


def test_preparation_failures(maker, feature):
    Parser = parser_class("Parser")
    del feature.callables
    maker.add_leaf(cmd=Parser, device="d", src="cmd", dest="x")
    with pytest.raises(Exception, match=r"^Creation of the leaf with 'src' \['c', 'm', 'd'\] failed") as info:
        maker.make()
    assert isinstance(info.value.__cause__, AttributeError) and maker.leafs[0]._made is False


@pytest.mark.parametrize("final_call", [False, None, 0])
def test_final_call_never_reaches_the_parsers(maker, final_call):
    Parser = parser_class("Parser")
    maker.add_leaf(cmd=Parser, device="d", src="cmd", dest="x")
    maker.make(final_call=final_call, vrf="red")
    assert maker.print is final_call and Parser.runs[0]["parse"] == {"vrf": "red"}


@pytest.mark.parametrize("pooled", [False, True], ids=["refused", "swallowed"])
def test_a_failed_run_learns_nothing_and_is_retried(monkeypatch, maker, feature, pooled):
    monkeypatch.setattr(async_, "SERIAL", True)

    class Flaky:
        """Fails on its first run (refused by the device, or an error the pool's context swallows)."""
        runs = []

        def __init__(self, device, command=""):
            pass

        def parse(self, **kwargs):
            Flaky.runs.append(kwargs)
            if len(Flaky.runs) == 1:
                raise RuntimeError("down") if pooled else InvalidCommandError("refused")
            return {"v": 1}

    device = Pool("dev", ["c1"], exit_swallows=True) if pooled else "dev"
    maker.add_leaf(cmd=Flaky, device=device, src="", dest="whole")
    maker.add_leaf(cmd=Flaky, device=device, src="v", dest="v")
    maker.make()
    table = maker.summary_table
    assert (table["Not accepted"], table["Executed Fine"]) == ([maker.leafs[0]], [])
    assert "whole" not in vars(feature) and "v" not in vars(feature)
    maker.make()
    assert len(Flaky.runs) == 2 and (feature.whole, feature.v) == ({"v": 1}, 1)
    assert table["Executed Fine"] == [maker.leafs[0]] and maker.outputs == {Flaky: {"": {"v": 1}}}
    maker.make()
    assert len(Flaky.runs) == 2


@pytest.mark.parametrize("mode, error", [("serial", RuntimeError), ("serial", KeyboardInterrupt),
                                         ("pooled", RuntimeError), ("pooled-forked", RuntimeError)])
def test_a_run_that_raised_is_run_again_by_the_next_make(monkeypatch, tmp_path, maker, feature, mode, error):
    monkeypatch.setattr(async_, "SERIAL", mode != "pooled-forked")
    down, runs = tmp_path / "down", tmp_path / "runs"  # files, so that forked runs share them
    down.touch()

    class Flaky:
        """Raises while the file `down` exists."""

        def __init__(self, device, command=""):
            pass

        def parse(self, **kwargs):
            with open(runs, "a") as log:
                log.write("run\n")
            if down.exists():
                raise error("down")
            return {"v": 1}

    Steady = parser_class("Steady", {"s": 2})
    device = "dev" if mode == "serial" else Pool("dev", ["c1", "c2"])
    maker.add_leaf(cmd=Steady, device="dev", src="s", dest="steady")  # its run completes before the failure
    maker.add_leaf(cmd=Flaky, device=device, src="", dest="whole")
    maker.add_leaf(cmd=Flaky, device=device, src="v", dest="v")  # waits for the run of the leaf above
    with pytest.raises(error, match="down"):
        maker.make()
    assert not {"steady", "whole", "v"} & set(vars(feature))
    down.unlink()
    maker.make()
    assert (feature.steady, feature.whole, feature.v) == (2, {"v": 1}, 1)
    # The failed run is run again, the completed one is not; a third make runs nothing.
    assert runs.read_text().count("run") == 2 and len(Steady.runs) == 1
    maker.make()
    assert runs.read_text().count("run") == 2 and len(Steady.runs) == 1


def test_summary_golden(maker, feature, caplog):
    caplog.set_level(logging.INFO, logger="quarl.utils.summary")
    First = parser_class("ShowFirst")
    Second = parser_class("ShowSecond")
    Empty = parser_class("ShowEmpty", fail=SchemaEmptyParserError())
    maker.add_leaf(cmd=First, device="d", src="cmd", dest="a")
    maker.add_leaf(cmd=Second, device="d", src="cmd", dest="b", vrf="default", af="ipv4")
    maker.add_leaf(cmd=Empty, device="d", src="", dest="c")
    maker.make(final_call=True)
    text = "".join("{}\t{}\n".format(r.levelname, r.getMessage()) for r in caplog.records
                   if r.name == "quarl.utils.summary")
    assert text == (GOLDEN / "learn_summary.txt").read_text()
    assert maker.summary_table["Executed Fine"] == [] and maker.summary_table["Learn commands"] == {}
    caplog.clear()
    maker.summarize_show_commands()
    assert len(caplog.records) == 3  # the title box only


def test_verify_schema(maker, feature):
    assert maker._verify_schema() is False
    feature.schema = {"info": {"a": int}, "absent": {"b": str}}
    feature.info = {"a": 1}
    assert maker._verify_schema() is None
    feature.info = {"a": "text"}
    with pytest.raises(Exception, match="does not match"):
        maker._verify_schema()
    assert Maker(feature, attributes=["info"])._verify_schema() is False
    feature.schema = {5: {}}
    with pytest.raises(TypeError):
        maker._verify_schema()


# ---- structure-to-object mapping -------------------------------------------------------------

class Conf:
    def __init__(self):
        self.device_attr = KeyedParts()
        self.vrf_attr = KeyedParts()

    def __getitem__(self, key):
        return self.vrf_attr[key]


class KeyedParts(dict):
    def __missing__(self, key):
        part = self[key] = Conf()
        return part


def test_dict_to_obj_fills_the_per_device_part(maker, feature):
    feature.device = "R1"
    conf = Conf()
    part = maker.dict_to_obj(conf, {"enabled": True, "vrf_attr": {"default": {"rd": "1:1", "vrf_attr": {"x": {}}}}},
                             struct=["vrf_attr"])
    assert part is conf.device_attr["R1"] and maker.device == "R1" and maker.old_struct == ["vrf_attr"]
    assert part.enabled is True and part.vrf_attr["default"].rd == "1:1"
    assert "x" in part.vrf_attr["default"].vrf_attr
    part.devices = []
    maker.dict_to_obj(conf, {}, struct=["vrf_attr"])
    assert part.devices == ["R1"]
    plain = Conf()
    assert maker.dict_to_obj(plain, {"a": 1}) is plain and plain.a == 1
    with pytest.raises(AttributeError):
        Maker(feature).dict_to_obj(plain, {"n": {}})


# ---- end to end -------------------------------------------------------------------------------

class Routing(Base):
    """A small ops feature: routes and interfaces of a lumo device, from its show commands."""

    schema = {"info": {"routes": {Any(): {"source_protocol": str, "outgoing_interface": str}},
                       "interfaces": {Any(): {"mtu": int}}}}

    def learn(self, device, **kwargs):
        self.maker.add_leaf(cmd="show ip route", device=device, src="routes[(?P<route>.*)][source_protocol]",
                            dest="info[routes][(?P<route>.*)][source_protocol]")
        self.maker.add_leaf(cmd="show ip route", device=device, src="routes[(?P<route>.*)][outgoing_interface]",
                            dest="info[routes][(?P<route>.*)][outgoing_interface]")
        self.maker.add_leaf(cmd="show interfaces {interface}", device=device,
                            src="(?P<intf>.*)[mtu]", dest="info[interfaces][(?P<intf>.*)][mtu]",
                            interface="GigabitEthernet0/0/0,Loopback0")
        self.maker.add_leaf(cmd="show ip route", device=device, src="routes[{self.route}][next_hop]",
                            dest="ospf_next_hop")
        self.maker.make(final_call=True, **kwargs)
        return self


EXPECTED_ROUTES = {"10.1.12.0/30": {"source_protocol": "connected", "outgoing_interface": "GigabitEthernet0/0/0"},
                   "10.1.12.1/32": {"source_protocol": "local", "outgoing_interface": "GigabitEthernet0/0/0"},
                   "10.255.0.2/32": {"source_protocol": "ospf", "outgoing_interface": "GigabitEthernet0/0/0"},
                   "10.255.0.1/32": {"source_protocol": "connected", "outgoing_interface": "Loopback0"}}


@pytest.mark.parametrize("pooled", [False, True], ids=["serial", "pooled"])
def test_feature_learnt_from_a_mock_device(testbed, monkeypatch, caplog, pooled):
    monkeypatch.setattr(async_, "SERIAL", False)
    caplog.set_level(logging.INFO, logger="quarl.utils.summary")
    device = testbed.devices["R1"]
    device.connect(log_stdout=False)
    if pooled:
        handle = ConnectionPool(device, size=2)
        handle.connect()
    else:
        handle = device.connection()
    feature = Routing(device)
    feature.route = "10.255.0.2/32"
    feature.learn(handle)
    assert feature.info["routes"] == EXPECTED_ROUTES
    assert feature.info["interfaces"] == {"Loopback0": {"mtu": 1514}, "GigabitEthernet0/0/0": {"mtu": 1500}}
    assert feature.ospf_next_hop == "10.1.12.2"
    assert feature.to_dict()["ospf_next_hop"] == "10.1.12.2"
    lines = [r.getMessage() for r in caplog.records if r.name == "quarl.utils.summary"]
    assert "Commands for learning feature 'Routing'" in lines[1]
    assert sum("arguments: {'interface':" in line for line in lines) == 2
    assert sum("cmd: <class 'quarl.libs.parser.lumo.show_ip_route.ShowIpRoute'>" in line for line in lines) == 1
    if pooled:
        handle.disconnect()


def test_learn_without_leaves_and_repeated_calls(maker, feature, caplog):
    caplog.set_level(logging.INFO, logger="quarl.utils.summary")
    feature.schema = {"x": {"a": int}}
    assert maker.make(final_call=True) is None
    assert maker.learned == OrderedDict() and len(caplog.records) == 3
    Parser = parser_class("Parser", {"x": {"a": "not an int"}})
    maker.add_leaf(cmd=Parser, device="d", src="x", dest="x")
    with pytest.raises(Exception, match="does not match"):
        maker.make(final_call=True)  # the schema check of a complete learn
    output = maker.leafs[0].output
    maker.make()
    assert len(Parser.runs) == 1 and maker.leafs[0].output is output
    maker.leafs[0]._made = 1  # only True itself marks a leaf made: this one is normalised again
    with pytest.raises(Exception, match="Creation of the leaf") as info:
        maker.make()
    assert isinstance(info.value.__cause__, TypeError)

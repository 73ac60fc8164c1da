"""The parser base: dispatch, fallback, validation, selected keys, tracing, and the Tcl decorator."""
import importlib.util
import json
import logging
import pathlib
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

from connix.core.errors import SubCommandFailure
from quarl.schemer import Schemer, _schemer
from quarl.schemer._schemer import (enable_key_usage_trace, log_key_usage_trace,
                                    tclparser)
from quarl.schemer.util.exceptions import (InvalidCommandError,
                                           ParseSelectedKeysException,
                                           SchemaEmptyParserError,
                                           SchemaMissingKeyError,
                                           SchemaUnsupportedKeyError,
                                           SchemaValueError)
from quarl.schemer.util.schemaengine import Any, Optional
from quarl.schemer.util.spoormap import SpoorMap

def load_example(name):
    """An example parser module of the repository, imported under its own name."""
    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "parsers" / (name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


show_ip_route = load_example("show_ip_route")
ShowIpRouteSchema, ShowIpRoute = show_ip_route.ShowIpRouteSchema, show_ip_route.ShowIpRoute

SHOW_IP_ROUTE = """\
Codes: L - local, C - connected, S - static, O - OSPF
Gateway of last resort is 10.1.1.254 to network 0.0.0.0

S*    0.0.0.0/0 [1/0] via 10.1.1.254
      10.0.0.0/8 is variably subnetted, 3 subnets, 2 masks
C        10.1.1.0/24 is directly connected, GigabitEthernet0/0
L        10.1.1.1/32 is directly connected, GigabitEthernet0/0
O        10.2.2.0/24 [110/2] via 10.1.1.2, 00:01:02, GigabitEthernet0/0
"""


class Device:
    """A device answering recorded command outputs; any other command is refused."""

    def __init__(self, outputs, refusal=None):
        self.outputs = outputs
        self.refusal = refusal
        self.executed = []

    def execute(self, command):
        self.executed.append(command)
        if command not in self.outputs:
            raise self.refusal("Command '{}' was rejected by the device".format(command))
        return self.outputs[command]


EXPECTED_ROUTES = {
    "0.0.0.0/0": {"route": "0.0.0.0/0", "active": True, "source_protocol_codes": "S*", "route_preference": 1,
                  "metric": 0, "next_hop": {"next_hop_list": {1: {"index": 1, "next_hop": "10.1.1.254"}}}},
    "10.1.1.0/24": {"route": "10.1.1.0/24", "active": True, "source_protocol_codes": "C",
                    "next_hop": {"outgoing_interface": {"GigabitEthernet0/0": {
                        "outgoing_interface": "GigabitEthernet0/0"}}}},
    "10.1.1.1/32": {"route": "10.1.1.1/32", "active": True, "source_protocol_codes": "L",
                    "next_hop": {"outgoing_interface": {"GigabitEthernet0/0": {
                        "outgoing_interface": "GigabitEthernet0/0"}}}},
    "10.2.2.0/24": {"route": "10.2.2.0/24", "active": True, "source_protocol_codes": "O", "route_preference": 110,
                    "metric": 2, "next_hop": {"next_hop_list": {1: {
                        "index": 1, "next_hop": "10.1.1.2", "updated": "00:01:02",
                        "outgoing_interface": "GigabitEthernet0/0"}}}},
}


class ShowOspfSchema(Schemer):
    schema = {
        "instance": {
            Any(): {
                "router_id": str,
                "areas": {Any(): {"area_type": str, Optional("interfaces"): {Any(): {"cost": int}}}},
            }
        }
    }


class ShowOspf(ShowOspfSchema):
    """The cli output has no router id; the xml output does."""

    cli_command = "show ip ospf"

    def cli(self, **kwargs):
        self.device.execute("show ip ospf")
        return {"instance": {"1": {"areas": {"0.0.0.0": {"area_type": "normal",
                                                        "interfaces": {"Gi0/0": {"cost": 1}}}}}}}

    def xml(self, **kwargs):
        self.device.execute("show ip ospf | format xml")
        return {"instance": {"1": {"router_id": "10.0.0.1", "areas": {"0.0.0.0": {"area_type": "stub"}}}}}


@pytest.fixture
def route_device():
    return Device({"show ip route": SHOW_IP_ROUTE}, SubCommandFailure)


def make_parser(outputs, schema=None, bases=(Schemer,), **attrs):
    """A parser class whose context methods return the given outputs (a callable is called with the
    keywords and may raise)."""
    namespace = dict(attrs)
    if schema is not None:
        namespace["schema"] = schema
    for context, output in outputs.items():
        def method(self, _output=output, **kwargs):
            self.calls.append(kwargs)
            return _output(**kwargs) if callable(_output) else _output
        namespace[context] = method
    cls = type("Made", bases, namespace)
    cls.calls = []
    return cls


# ---- construction -----------------------------------------------------------------------------

@pytest.mark.parametrize("given, expected", [
    (None, ["cli"]),
    ("xml", ["xml"]),
    (("xml", "cli", "xml"), ["xml", "cli"]),
    (["rest", "yang"], ["rest", "yang"]),
])
def test_context_list_is_normalised(given, expected):
    parser = Schemer("dev") if given is None else Schemer("dev", context=given)
    assert parser.context == expected
    assert parser.device == "dev"
    assert parser.parsed_output is None


def test_unknown_context_fails_after_device_is_set():
    parser = Schemer.__new__(Schemer)
    with pytest.raises(AssertionError, match=r"^unknown context ssh supplied in parser$"):
        parser.__init__("dev", context=["cli", "ssh"])
    assert parser.device == "dev"
    assert not hasattr(parser, "context")


ODD = "\ud800"  # a lone surrogate: a text Python holds that has no UTF-8 form


@pytest.mark.parametrize("run, error, text", [
    (lambda: Schemer("dev", context=ODD), AssertionError, "unknown context %s supplied in parser" % ODD),
    (lambda: type("P", (Schemer,), {"CONTEXT_LIST": [ODD]})("dev", context=ODD).parse(), AttributeError,
     "'%s' has not been defined in class 'P'.Make sure the parser object has correct context method associate "
     "with." % ODD),
])
def test_messages_hold_any_text(run, error, text):
    with pytest.raises(error) as caught:
        run()
    assert str(caught.value) == text


def test_context_check_reads_the_subclass_list_and_default_stays_cli():
    class Netconf(Schemer):
        CONTEXT_LIST = ("cli", "netconf")
        DEFAULT_CONTEXT = "netconf"

    assert Netconf("dev", context="netconf").context == ["netconf"]
    assert Netconf("dev").context == ["cli"]
    with pytest.raises(AssertionError):
        Netconf("dev", context="xml")


def test_context_check_is_an_assertion_skipped_under_optimisation():
    code = textwrap.dedent("""
        from quarl.schemer import Schemer
        parser = Schemer("dev", context="ssh")
        try:
            parser.parse()
        except AttributeError as error:
            print(error)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == ("'ssh' has not been defined in class 'Schemer'.Make sure the parser object has "
                           "correct context method associate with.")


def test_constructor_keywords_become_attributes_and_command_reaches_validation(monkeypatch):
    seen = []

    class Recording(_schemer.Schema):
        def validate(self, data, command=None):
            seen.append(command)
            return super().validate(data, command=command)

    monkeypatch.setattr(_schemer, "Schema", Recording)
    parser = make_parser({"cli": {"a": 1}}, schema={"a": int})("dev", command="show a", vrf="blue")
    assert (parser.command, parser.vrf) == ("show a", "blue")
    assert parser.parse() == {"a": 1}
    assert seen == ["show a"]


def test_second_positional_argument_is_a_type_error():
    with pytest.raises(TypeError):
        Schemer("dev", "cli")
    with pytest.raises(TypeError):
        Schemer()


# ---- a realistic parser -----------------------------------------------------------------------

def test_show_ip_route_parses_and_validates(route_device):
    parser = ShowIpRoute(device=route_device)
    output = parser.parse()
    assert output == {"vrf": {"default": {"address_family": {"ipv4": {"routes": EXPECTED_ROUTES}}}}}
    assert type(output) is dict
    assert parser.parsed_output is output
    assert parser.schema_validated is True
    assert route_device.executed == ["show ip route"]
    # The catalogue reads these two from the class; the base defines no command of its own.
    assert ShowIpRoute.cli_command[0] == "show ip route"
    assert not hasattr(Schemer, "cli_command")


def test_parse_keywords_reach_the_context_method_but_not_parse_own_ones(route_device):
    route_device.outputs["show ip route vrf blue"] = SHOW_IP_ROUTE
    parser = ShowIpRoute(route_device)
    output = parser.parse(vrf="blue", context="xml", ignore_update=False)
    assert list(output["vrf"]) == ["blue"]
    assert route_device.executed == ["show ip route vrf blue"]


def test_class_attributes_are_read_at_call_time():
    Parser = make_parser({"cli": {"a": "x"}}, schema={"a": int})
    parser = Parser("dev")
    with pytest.raises(Exception, match="schema checking failed"):
        parser.parse()
    Parser.schema = {"a": str}
    assert parser.parse() == {"a": "x"}


def test_overridden_methods_are_used_by_parse():
    class Renamed(Schemer):
        def call_parser(self, context):
            return getattr(self, "parse_" + context)

        def parse_cli(self):
            return {"a": {"b": 1, "c": 2}}

        def parse_selected_keys(self, selected_keys, output, **kwargs):
            return {"selected": selected_keys}

    assert Renamed("dev").parse(selected_keys=[["a", "b"]]) == {"selected": [["a", "b"]]}


# ---- validation failures ----------------------------------------------------------------------

ROUTE_SCHEMA = ShowIpRouteSchema.schema


def route(**changes):
    entry = {"route": "10.0.0.0/8", "active": True, "source_protocol_codes": "S", "next_hop": {}}
    entry.update(changes)
    return {"vrf": {"default": {"address_family": {"ipv4": {"routes": {"10.0.0.0/8": entry}}}}}}


ROUTE_PATH = "['vrf', 'default', 'address_family', 'ipv4', 'routes', '10.0.0.0/8'"


@pytest.mark.parametrize("output, error, text", [
    ({}, SchemaEmptyParserError, "Parser output is empty for command 'show ip route'"),
    (route(flags="x"), SchemaUnsupportedKeyError,
     "unsupported key 'flags' at path " + ROUTE_PATH + ", 'flags'] (value 'x')"),
    ({"vrf": {"default": {"address_family": {"ipv4": {"routes": {"10.0.0.0/8": {
        "route": "10.0.0.0/8", "active": True, "next_hop": {}}}}}}}}, SchemaMissingKeyError,
     "missing key 'source_protocol_codes' at path " + ROUTE_PATH + ", 'source_protocol_codes']"),
])
def test_schema_errors_pass_through_with_their_path(output, error, text):
    parser = make_parser({"cli": output}, schema=ROUTE_SCHEMA)("dev", command="show ip route")
    with pytest.raises(error) as caught:
        parser.parse()
    assert text in str(caught.value)
    assert parser.parsed_output is output
    assert not hasattr(parser, "schema_validated")
    if error is SchemaMissingKeyError:
        assert caught.value.parser is parser
        assert caught.value.path[-1] == "source_protocol_codes"


def test_value_error_is_wrapped_and_caused_by_the_engine_error():
    Parser = make_parser({"cli": route(metric="high")}, schema=ROUTE_SCHEMA)
    with pytest.raises(Exception) as caught:
        Parser("dev").parse()
    assert type(caught.value) is Exception
    assert str(caught.value) == "Parser Made schema checking failed"
    cause = caught.value.__cause__
    assert isinstance(cause, SchemaValueError)
    assert "value 'high' at path " + ROUTE_PATH + ", 'metric'] does not match int" in str(cause)


def test_failed_parse_leaves_tracer_and_next_parse_sound():
    outputs = iter([{}, route(metric="high"), route(metric=5)])
    Parser = make_parser({"cli": lambda: next(outputs)}, schema=ROUTE_SCHEMA)
    parser = Parser("dev")
    enable_key_usage_trace(None)
    with pytest.raises(SchemaEmptyParserError):
        parser.parse()
    with pytest.raises(Exception, match="schema checking failed"):
        parser.parse()
    assert SpoorMap.tracer == {}
    output = parser.parse()
    entry = output["vrf"]["default"]["address_family"]["ipv4"]["routes"]["10.0.0.0/8"]
    assert entry["metric"] == 5
    name = Parser.__module__ + ".Made"
    assert SpoorMap.tracer == {name: {("vrf", "default", "address_family", "ipv4", "routes", "10.0.0.0/8",
                                       "metric")}}


# ---- dispatch and fallback --------------------------------------------------------------------

def test_without_schema_only_the_first_context_runs():
    Parser = make_parser({"cli": {"a": 1}, "xml": {"b": 2}})
    parser = Parser("dev", context=["cli", "xml"])
    assert parser.parse(extra=1) == {"a": 1}
    assert parser.parsed_output == {"a": 1}
    assert Parser.calls == [{"extra": 1}]
    assert not hasattr(parser, "schema_validated")


def test_fallback_merges_the_next_context_and_returns_the_whole_output(caplog):
    device = Device({"show ip ospf": "", "show ip ospf | format xml": ""}, SubCommandFailure)
    parser = ShowOspf(device, context=["cli", "xml"])
    with caplog.at_level(logging.INFO, logger="quarl.schemer._schemer"):
        output = parser.parse()
    assert device.executed == ["show ip ospf", "show ip ospf | format xml"]
    assert [r.getMessage() for r in caplog.records] == [
        "Context 'cli' did not satisfy all the schema keys checking now with 'xml'"]
    # The merged output validated and is returned whole, the key the first context missed included.
    assert output == parser.parsed_output == {"instance": {"1": {"router_id": "10.0.0.1", "areas": {"0.0.0.0": {
        "area_type": "normal", "interfaces": {"Gi0/0": {"cost": 1}}}}}}}
    assert parser.schema_validated is True
    # The caller's selected keys still narrow it.
    assert ShowOspf(device, context=["cli", "xml"]).parse(selected_keys=[["instance", ".*", "router_id"]]) == {
        "instance": {"1": {"router_id": "10.0.0.1"}}}


def test_fallback_merge_honours_ignore_update():
    device = Device({"show ip ospf": "", "show ip ospf | format xml": ""}, SubCommandFailure)
    parser = ShowOspf(device, context=["cli", "xml"])
    parser.parse(ignore_update=False)
    assert parser.parsed_output["instance"]["1"]["areas"]["0.0.0.0"]["area_type"] == "stub"


def test_a_context_method_that_changes_the_context_list_does_not_change_the_running_parse():
    class Parser(Schemer):
        schema = {"a": int, "b": int}

        def cli(self, **kwargs):
            self.context.clear()
            return {"a": 1}

        def xml(self, **kwargs):
            self.context.append("yang")
            return {"b": 2}

    parser = Parser("dev", context=["cli", "xml"])
    assert parser.parse() == {"a": 1, "b": 2} and parser.context == ["yang"]


def test_fallback_that_still_misses_keys_raises_the_last_error():
    Parser = make_parser({"cli": {"a": 1}, "xml": {"b": 2}}, schema={"a": int, "b": int, "c": int})
    parser = Parser("dev", context=["cli", "xml"])
    with pytest.raises(SchemaMissingKeyError) as caught:
        parser.parse()
    assert caught.value.path == ["c"] and caught.value.parser is parser
    assert parser.parsed_output == {"a": 1, "b": 2}


@pytest.mark.parametrize("failing", ["cli", "xml"])
def test_device_refusal_in_any_context_is_an_invalid_command(failing):
    def refuse(**kwargs):
        raise SubCommandFailure("rejected")

    outputs = {"cli": {"a": 1}, "xml": {"b": 2}}
    outputs[failing] = refuse
    Parser = make_parser(outputs, schema={"a": int, "b": int})
    with pytest.raises(InvalidCommandError) as caught:
        Parser("dev", context=["cli", "xml"]).parse()
    assert caught.value.args == ()
    assert isinstance(caught.value.__cause__, SubCommandFailure)


def test_other_errors_of_a_context_method_pass_unchanged():
    def broken(**kwargs):
        raise ZeroDivisionError("bad")

    with pytest.raises(ZeroDivisionError, match="bad"):
        make_parser({"cli": broken})("dev").parse()


def test_an_interrupt_while_looking_up_the_refusal_class_is_not_swallowed(monkeypatch):
    class Errors(types.ModuleType):
        def __getattr__(self, name):
            if name != "SubCommandFailure":
                raise AttributeError(name)
            raise KeyboardInterrupt("while importing " + name)

    def broken(**kwargs):
        raise ZeroDivisionError("bad")

    monkeypatch.setitem(sys.modules, "connix.core.errors", Errors("connix.core.errors"))
    with pytest.raises(KeyboardInterrupt, match="while importing SubCommandFailure") as caught:
        make_parser({"cli": broken})("dev").parse()
    assert isinstance(caught.value.__context__, ZeroDivisionError)


def test_missing_context_method_is_an_attribute_error_without_shown_context():
    with pytest.raises(AttributeError) as caught:
        make_parser({"cli": {}})("dev", context="yang").parse()
    assert str(caught.value) == ("'yang' has not been defined in class 'Made'.Make sure the parser object has "
                                 "correct context method associate with.")
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


def test_empty_context_list_is_a_clear_error():
    parser = make_parser({"cli": {}})("dev", context=[])
    with pytest.raises(ValueError, match="parser 'Made' has no context to parse"):
        parser.parse()


@pytest.mark.parametrize("output", [None, [], {}])
def test_empty_output_without_schema_is_returned(output):
    assert make_parser({"cli": output})("dev").parse() == output


def test_output_that_is_not_a_dict_is_a_type_error():
    parser = make_parser({"cli": [1]})("dev")
    with pytest.raises(TypeError) as caught:
        parser.parse()
    assert str(caught.value) == ("Output of parser '{}'.'cli' is of type '<class 'list'>' while the parser output "
                                 "should be a 'dict'.".format(parser))


# ---- selected keys ----------------------------------------------------------------------------

@pytest.mark.parametrize("output, keys, expected", [
    ({"a": {"b": 1, "c": 2}, "d": 3}, [["a", "b"]], {"a": {"b": 1}}),
    ({"sw": {"kickstart": "7.0", "kickstart_image_file": "k.bin", "system": "7.0"}, "hw": {"kickstart": "x"}},
     [[r".*", "kickstart"]],
     {"sw": {"kickstart": "7.0", "kickstart_image_file": "k.bin"}, "hw": {"kickstart": "x"}}),
    ({"a": {"b": {"x": 1, "y": 2}}, "d": 3}, [["a", "b"], ["d"]], {"a": {"b": {"x": 1, "y": 2}}, "d": 3}),
])
def test_selected_keys_keep_only_the_selected_paths(output, keys, expected):
    parser = make_parser({"cli": output})("dev")
    assert parser.parse(selected_keys=keys) == expected
    assert parser.parsed_output is output


def test_selected_keys_are_taken_from_a_saved_output_given_as_text():
    class Recording(ShowIpRoute):
        def parse_selected_keys(self, selected_keys, output, **kwargs):
            self.selection_keywords = kwargs
            return super().parse_selected_keys(selected_keys, output, **kwargs)

    device = Device({}, SubCommandFailure)  # answers nothing: the text is all there is
    parser = Recording(device=device)
    routes = ["vrf", "blue", "address_family", "ipv4", "routes"]
    selected = parser.parse(output=SHOW_IP_ROUTE, vrf="blue", selected_keys=[routes + [".*", "metric"]])
    assert selected == {"vrf": {"blue": {"address_family": {"ipv4": {"routes": {
        "0.0.0.0/0": {"metric": 0}, "10.2.2.0/24": {"metric": 2}}}}}}}
    assert device.executed == [] and parser.selection_keywords == {"vrf": "blue"}
    assert list(parser.parsed_output["vrf"]["blue"]["address_family"]["ipv4"]["routes"]) == list(EXPECTED_ROUTES)
    with pytest.raises(KeyError, match="is not found in parser output"):
        parser.parse(output=SHOW_IP_ROUTE, selected_keys=[routes])  # the text's routes are under "default"


@pytest.mark.parametrize("contexts", [["cli"], ["cli", "xml"]])
def test_unmatched_selected_key_is_a_key_error(contexts):
    parser = make_parser({"cli": {"a": 1}, "xml": {}})("dev", context=contexts)
    with pytest.raises(KeyError) as caught:
        parser.parse(selected_keys=[["a"], ["zz", "y"]])
    assert caught.value.args == ("The selected key '['zz', 'y']' is not found in parser output, "
                                 "key selection failed",)
    assert isinstance(caught.value.__context__, ParseSelectedKeysException)
    assert parser.key_unmatched == ["zz", "y"]
    assert parser.schema_not_validated is True


def test_parse_selected_keys_directly():
    parser = Schemer("dev")
    assert parser.parse_selected_keys([["a"]], {"a": {"b": 1}, "c": 2}, ignored=True) == {"a": {"b": 1}}
    with pytest.raises(ParseSelectedKeysException):
        parser.parse_selected_keys([["c"], ["q"]], {"a": 1, "c": 2})
    assert parser.key_unmatched == ["q"]


# ---- key-usage tracing ------------------------------------------------------------------------

def test_traced_parse_records_exactly_the_leaves_read(route_device):
    enable_key_usage_trace(None)
    parser = ShowIpRoute(route_device)
    output = parser.parse()
    name = ShowIpRoute.__module__ + ".ShowIpRoute"
    assert isinstance(output, SpoorMap)
    assert type(parser.parsed_output) is dict
    assert SpoorMap.tracer == {name: set()}

    # A consumer reads the output as any nested dict.
    routes = output["vrf"]["default"]["address_family"]["ipv4"]["routes"]
    prefix = ("vrf", "default", "address_family", "ipv4", "routes")
    static = routes["0.0.0.0/0"]
    assert static["metric"] == 0
    assert static.get("route_preference", 99) == 1
    assert static.get("tag", "none") == "none"
    assert routes["10.2.2.0/24"]["next_hop"]["next_hop_list"][1]["next_hop"] == "10.1.1.2"
    assert SpoorMap.tracer[name] == {
        prefix + ("0.0.0.0/0", "metric"),
        prefix + ("0.0.0.0/0", "route_preference"),
        prefix + ("10.2.2.0/24", "next_hop", "next_hop_list", 1, "next_hop"),
    }
    assert output == parser.parsed_output
    assert json.loads(json.dumps(parser.parsed_output)) == json.loads(json.dumps(output))


def test_tracing_applies_after_key_selection_and_to_later_parsers():
    Parser = make_parser({"cli": {"a": {"b": 1, "c": 2}}})
    enable_key_usage_trace(None)
    enable_key_usage_trace(None)
    output = Parser("dev").parse(selected_keys=[["a", "c"]])
    assert output == {"a": {"c": 2}} and isinstance(output["a"], SpoorMap)
    assert output["a"]["c"] == 2
    assert SpoorMap.tracer == {Parser.__module__ + ".Made": {("a", "c")}}


def test_traced_parse_of_an_empty_output_returns_it():
    enable_key_usage_trace(None)
    assert make_parser({"cli": None})("dev").parse() is None


def test_tracer_is_the_spoormap_record_on_class_subclass_and_object():
    parser = ShowIpRoute("dev")
    assert Schemer.tracer is ShowIpRoute.tracer is parser.tracer is SpoorMap.tracer
    with pytest.raises(AttributeError):
        parser.tracer = {}


def test_log_key_usage_trace_logs_banner_then_record(monkeypatch, caplog):
    monkeypatch.setattr(_schemer, "banner", lambda text: "=== {} ===".format(text), raising=False)
    with caplog.at_level(logging.INFO, logger="quarl.schemer._schemer"):
        log_key_usage_trace(None)
        enable_key_usage_trace(None)
        make_parser({"cli": {"a": 1}})("dev").parse()
        log_key_usage_trace(None)
    name = make_parser.__module__ + ".Made"
    assert [r.getMessage() for r in caplog.records] == [
        "=== Schemer Key Usage ===", "{}", "=== Schemer Key Usage ===", "{%r: set()}" % name]
    assert all(r.levelno == logging.INFO for r in caplog.records)


# ---- tclparser --------------------------------------------------------------------------------

@pytest.mark.parametrize("environ, expected_path", [
    ({"TAMO_SHARED": "/no/such/shared tree"}, "/no/such/shared tree"),
    ({"KORVATH": "<tmp>"}, "<tmp>/tamo-shared"),
    ({"TAMO_SHARED": "/srv/shared", "KORVATH": "/k"}, "/srv/shared"),
])
def test_tclparser_sets_up_the_tree_once(tcl, monkeypatch, tmp_path, environ, expected_path):
    (tmp_path / "tamo-shared").mkdir()
    monkeypatch.delenv("TAMO_SHARED", raising=False)
    monkeypatch.delenv("KORVATH", raising=False)
    for key, value in environ.items():
        monkeypatch.setenv(key, value.replace("<tmp>", str(tmp_path)))
    expected_path = expected_path.replace("<tmp>", str(tmp_path))

    class Parser(Schemer):
        @tclparser("package require Parsers")
        def cli(self):
            return {"a": 1}

        @tclparser("package require Other")
        def xml(self):
            return {"b": 2}

    assert tcl.commands == ["set auto_path", "lappend ::auto_path {}".format(expected_path),
                            "package require Parsers"]
    assert tclparser.ran is True
    assert Parser("dev").parse() == {"a": 1}
    assert Parser("dev", context="xml").parse() == {"b": 2}


def test_tclparser_returns_the_function_itself_and_skips_a_known_path(tcl, monkeypatch):
    monkeypatch.setenv("TAMO_SHARED", "/opt/shared")
    tcl.auto_path = "/usr/lib /opt/shared"

    def method(self):
        return 1

    decorate = tclparser("package require X")
    assert decorate.__qualname__ == "tclparser.<locals>.evaluation"
    assert decorate(method) is method
    assert tcl.commands == ["set auto_path"]


@pytest.mark.parametrize("environ, error, text", [
    ({}, KeyError, "'KORVATH' and 'TAMO_SHARED'" + " " * 31 + "are not defined under user environ"),
    ({"KORVATH": "/no/such/root"}, ValueError, "/no/such/root/tamo-shared is not an accessible path"),
])
def test_tclparser_environment_errors_are_raised_once(tcl, monkeypatch, environ, error, text):
    monkeypatch.delenv("TAMO_SHARED", raising=False)
    monkeypatch.delenv("KORVATH", raising=False)
    for key, value in environ.items():
        monkeypatch.setenv(key, value)
    with pytest.raises(error) as caught:
        tclparser("package require X")(len)
    assert caught.value.args == (text,)
    assert tclparser("package require Y")(len) is len
    assert tcl.commands == []


@pytest.mark.parametrize("error", [KeyboardInterrupt, LookupError])
def test_tclparser_lets_an_error_reading_the_once_flag_through(error, tcl, monkeypatch):
    """tclparser is looked up when a decorator is applied: one whose `ran` cannot be read stops it."""
    class Flag:
        @property
        def ran(self):
            raise error("cannot tell")

    decorate = tclparser("package require X")
    monkeypatch.setattr(_schemer, "tclparser", Flag())
    with pytest.raises(error, match="cannot tell"):
        decorate(len)
    assert tcl.commands == []
    monkeypatch.setattr(_schemer, "tclparser", tclparser)  # the fixture's clean-up reads the flag


def test_tclparser_without_the_bridge_is_a_name_error(tcl, monkeypatch):
    monkeypatch.delattr(_schemer, "tcl")
    monkeypatch.setenv("TAMO_SHARED", "/opt/shared")
    with pytest.raises(NameError, match="'tcl'"):
        tclparser("package require X")(len)


def test_module_loads_when_the_framework_bridge_fails_to_import():
    code = textwrap.dedent("""
        import sys
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("kavex", "connix"):
                    raise RuntimeError("framework unavailable")
        sys.meta_path.insert(0, Broken())
        from quarl.schemer import _schemer, Schemer
        print(hasattr(_schemer, "tcl"), _schemer.logger.name, Schemer is _schemer.Schemer)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "quarl.schemer._schemer", "True"]


def test_parser_objects_and_methods_pickle(route_device):
    parser = ShowIpRoute(device="dev", command="show ip route")
    clone = pickle.loads(pickle.dumps(parser))
    assert (clone.device, clone.command, clone.context) == ("dev", "show ip route", ["cli"])
    assert pickle.loads(pickle.dumps(Schemer.parse)) is Schemer.parse

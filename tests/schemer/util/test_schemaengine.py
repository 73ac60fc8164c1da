"""The schema engine stand-in: validation elements, error paths, Path matching and merge_dict."""
import pytest

from quarl.schemer.util import merge_dict
from quarl.schemer.util.exceptions import (SchemaEmptyParserError, SchemaMissingKeyError,
                                           SchemaUnsupportedKeyError, SchemaValueError)
from quarl.schemer.util.schemaengine import (And, Any, ListOf, Optional, Or, Path,
                                             Schema, Use)

INTERFACES = Schema({
    "interface": {
        Any(): {
            "enabled": bool,
            Optional("mtu"): And(Use(int), Or(1500, 9000)),
            Optional("ipv4"): {str: {"prefix_length": int}},
            Optional("members"): ListOf(str),
            Optional("description"): Any(),
        }
    }
})


def test_valid_data_is_returned_with_conversions():
    data = {"interface": {"Gi0/0": {"enabled": True, "mtu": "9000", "ipv4": {"10.0.0.1": {"prefix_length": 24}},
                                    "members": ["Gi0/1"], "description": None}}}
    result = INTERFACES.validate(data, command="show interfaces")
    assert result["interface"]["Gi0/0"]["mtu"] == 9000
    assert data["interface"]["Gi0/0"]["mtu"] == "9000"


@pytest.mark.parametrize("data, error, text", [
    ({}, SchemaEmptyParserError, "Parser output is empty for command 'show interfaces'"),
    ({"interface": {"Gi0/0": {}}}, SchemaMissingKeyError,
     "missing key 'enabled' at path ['interface', 'Gi0/0', 'enabled']"),
    ({"interface": {"Gi0/0": {"enabled": True, "speed": 1}}}, SchemaUnsupportedKeyError,
     "unsupported key 'speed' at path ['interface', 'Gi0/0', 'speed'] (value 1)"),
    ({"interface": {"Gi0/0": {"enabled": "yes"}}}, SchemaValueError,
     "value 'yes' at path ['interface', 'Gi0/0', 'enabled'] does not match bool"),
    ({"interface": {"Gi0/0": {"enabled": True, "mtu": "jumbo"}}}, SchemaValueError,
     "value 'jumbo' at path ['interface', 'Gi0/0', 'mtu'] does not match Use(int) (ValueError"),
    ({"interface": {"Gi0/0": {"enabled": True, "mtu": 1400}}}, SchemaValueError,
     "at path ['interface', 'Gi0/0', 'mtu'] does not match Or(1500, 9000)"),
    ({"interface": {"Gi0/0": {"enabled": True, "members": ["Gi0/1", 2]}}}, SchemaValueError,
     "value 2 at path ['interface', 'Gi0/0', 'members', 1] does not match str"),
    ({"interface": {"Gi0/0": {"enabled": True, "ipv4": {1: {"prefix_length": 8}}}}}, SchemaUnsupportedKeyError,
     "unsupported key 1 at path ['interface', 'Gi0/0', 'ipv4', 1]"),
    ({"interface": []}, SchemaValueError, "value [] at path ['interface'] does not match a dict"),
])
def test_first_fault_is_reported_with_its_path(data, error, text):
    with pytest.raises(error) as caught:
        INTERFACES.validate(data, command="show interfaces")
    assert text in str(caught.value)
    if error is not SchemaEmptyParserError:
        shown = text.split("at path ")[1]
        assert repr(caught.value.path) == shown[:shown.index("]") + 1]


def test_missing_keys_of_a_level_come_before_its_values():
    with pytest.raises(SchemaMissingKeyError) as caught:
        Schema({"a": {"x": int}, "b": int}).validate({"a": {"x": "bad"}})
    assert caught.value.path == ["b"]


@pytest.mark.parametrize("selected, path, equal", [
    (["a", "b"], ("a", "b"), True),
    ([r".*", "kickstart"], ("sw", "kickstart_image_file"), True),
    ([r".*", "kickstart"], ("sw", "system"), False),
    (["a"], ("a", "b", "c"), True),
    (["a", "b", "c"], ("a", "b"), False),
    (["Gi0/0(1)"], ("Gi0/0(1)", "x"), True),
    ([1, 2], (1, 2), True),
    (["1"], (1,), True),
    (["[unclosed"], ("x",), False),
])
def test_path_equality_matches_selected_keys(selected, path, equal):
    assert (Path(selected) == Path(path)) is equal


@pytest.mark.parametrize("ignore_update, expected", [
    (True, {"a": {"x": 1, "y": 2}, "b": 1, "c": 3}),
    (False, {"a": {"x": 9, "y": 2}, "b": {"n": 1}, "c": 3}),
])
def test_merge_dict_merges_in_place(ignore_update, expected):
    destination = {"a": {"x": 1}, "b": 1}
    result = merge_dict(destination, {"a": {"x": 9, "y": 2}, "b": {"n": 1}, "c": 3}, ignore_update=ignore_update)
    assert result is destination and destination == expected


def test_the_five_exceptions_are_unrelated():
    from quarl.schemer.util import exceptions as e
    classes = [e.SchemaEmptyParserError, e.SchemaMissingKeyError, e.SchemaUnsupportedKeyError,
               e.ParseSelectedKeysException, e.InvalidCommandError]
    assert all(not issubclass(a, b) for a in classes for b in classes if a is not b)
    assert str(e.InvalidCommandError()) == "" and str(e.ParseSelectedKeysException()) == ""

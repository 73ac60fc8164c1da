"""The parsing engine stand-in (registries emptied by the package fixture): marked-up registration, show commands, attribute parsing and column tables."""
import pytest

from quarl.carver import core


def test_markup_registers_expressions_tags_and_commands():
    core.extend_markup("OS: lumo\nCMD: ver show version | include {what=Version}\n"
                       "  Uptime <<sys.uptime:3 weeks, 2 days>> up, <<sys.users:4>> users\n"
                       "OS: dravo\nport <<p.port:e1>>\nport <<p.port:e1>> speed <<p.speed:10G>>\n")
    assert core._glb_regex_tags == {"lumo": ["sys.uptime", "sys.users"], "dravo": ["p.port", "p.speed"]}
    assert core._glb_show_commands == {"lumo": {"ver": "show version | include {what=Version}"}}
    assert isinstance(core._get_regex("dravo", "p.port"), list)  # one tag, two expressions
    assert core._get_regex("lumo", "nope") is None


@pytest.mark.parametrize("text, message", [
    ("x <<a:1>>", "line 1: no 'OS:' line"),
    ("OS:\n", "'OS:' without an OS name"),
    ("OS: lumo\nCMD: only-tag", "expected 'CMD: <tag> <command text>'"),
    ("OS: lumo\nplain line", "no <<tag:sample>> field"),
    ("OS: lumo\nx <<a:1", "unterminated or malformed field marker"),
    ("OS: lumo\nx <<:1>>", "a field without a regex tag"),
])
def test_markup_errors_name_the_line(text, message):
    with pytest.raises(ValueError, match=message):
        core.extend_markup(text)


@pytest.mark.parametrize("command, expected", [
    ("ver", "show version | include Version"),
    (("ver", [None], {}), "show version | include Version"),
    (("ver", ["uptime"], {}), "show version | include uptime"),
    (("ver", [], {"what": "x=y"}), "show version | include x=y"),
    ("show clock", "show clock"),
])
def test_show_commands(command, expected):
    core.extend(None, {"lumo": {"ver": "show version | include {what=Version}", "route": "show ip route vrf {vrf}"}},
                None)
    assert core._get_show_command("lumo", command) == expected


@pytest.mark.parametrize("command, error", [
    ("route", ValueError), (("route", [1, 2], {}), ValueError), (("route", [], {"bad": 1}), ValueError),
    (("missing",), KeyError), (5, TypeError),
])
def test_show_command_errors(command, error):
    core.extend(None, {"lumo": {"route": "show ip route vrf {vrf}"}}, None)
    with pytest.raises(error):
        core._get_show_command("lumo", command)


OUT = "R1 one up\nR2 two down\nR3 three up\n"


def parse(values, fill=False, skip=False):
    core.extend({"os": {"name": r"^(\S+) ", "state": r"(up|down)$", "other": "never"}}, None, None)
    core.text_to_parse["dev"] = OUT
    attributes = [attr for attr, _ in values]
    return core._parser_gen_t("os", attributes, [v for _, v in values], fill, "dev", skip)._parser_validate()


@pytest.mark.parametrize("values, validate, dictio", [
    ([("name", "R2"), ("state", "down")], True, {"name": True, "state": True}),
    ([("name", "R2"), ("state", ("up", "down"))], True, {"name": True, "state": True}),
    ([("name", "R2"), ("state", "up")], False, {"name": True, "state": {"value": "down", "line": 1}}),
    ([("name", "R9"), ("state", "up")], False, {}),
    ([("name", "R1"), ("other", "x"), ("state", "up")], False, {"name": True}),
])
def test_attribute_parsing(values, validate, dictio):
    result = parse(values)
    assert result[:2] == (validate, dictio)
    assert (result[2] == "") == validate


def test_fill_and_skip():
    assert parse([("name", "R3"), ("other", None), ("state", None)], fill=True, skip=True)[0] is True
    assert core.ext_dictio == {"dev": {"state": "up"}}
    assert parse([("name", "R3"), ("other", None)], fill=True)[0] is False


def table(text, **kwargs):
    core.text_to_parse["dev"] = text
    obj = core.column_table_result_core_t.__new__(core.column_table_result_core_t)
    args = dict(header_fields=None, table_terminal_pattern=None, index=0, skip_header=None, table_title_pattern=None,
                right_justified=False, label_fields=None, skip_line=None, device_name="dev", delimiter="")
    args.update(kwargs)
    obj.__init__(**args)
    return obj.entries


def test_tables_with_titles_terminal_skips_and_nested_keys():
    text = ("VRF: red\nName  Id  State\n----\nvx    1   up\n# noise\nvy    2   down\nend\nvz 3 up\n"
            "VRF: blue\nName  Id  State\nbz    7   up\n")
    entries = table(text, header_fields=["Name", "Id", "State"], table_title_pattern=r"^VRF: (?P<Title>\w+)",
                    skip_header="^-+$", skip_line="^#", table_terminal_pattern="^end", index=[2, 0])
    assert entries == {"red": {"up": {"vx": {"Name": "vx", "Id": "1", "State": "up"}},
                               "down": {"vy": {"Name": "vy", "Id": "2", "State": "down"}}},
                       "blue": {"up": {"bz": {"Name": "bz", "Id": "7", "State": "up"}}}}


def test_right_justified_and_delimited_tables():
    assert table("   Count  Name\n      12  a\n", header_fields=["Count", "Name"], right_justified=True) == {
        "12": {"Count": "12", "Name": "a"}}
    assert table("| A | B |\n+---+---+\n| 1 | x y |\n", header_fields=["A", "B"], delimiter=r"\|",
                 label_fields=["a", "b"]) == {"1": {"a": "1", "b": "x y"}}


def test_get_init_info_supplies_header_fields():
    class Custom(core.column_table_result_core_t):
        def get_init_info(self):
            return {"header_fields": ["K", "V"], "index": 1}

    core.text_to_parse["dev"] = "K  V\nk  v\n"
    obj = Custom.__new__(Custom)
    obj.__init__(None, None, None, None, None, False, None, None, "dev", "")
    assert obj.entries == {"v": {"K": "k", "V": "v"}}


@pytest.mark.parametrize("kwargs, message", [
    (dict(), "needs header_fields"),
    (dict(header_fields=["A", "B"], label_fields=["a"]), "label_fields has 1 names for 2 header fields"),
    (dict(header_fields=["A"], index=3), "index 3 is not a column position"),
    (dict(header_fields=["Missing"]), "no header line"),
])
def test_table_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        table("A  B\n1  2\n", **kwargs)

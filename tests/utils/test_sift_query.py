import subprocess
import sys

import pytest

from quarl.utils import Sift

BGP = {"vrf": {"default": {"neighbor": {
    "10.1.1.1": {"state": "established"},
    "10.1.1.2": {"state": "idle"},
}}}}


@pytest.mark.parametrize("query, steps", [
    ("contains('a').get_values('b')", ["contains('a')", "get_values('b')"]),
    ("contains('a');get_values('b')", ["contains('a')", "get_values('b')"]),
    ("contains('1.1.1.1')", ["contains('1.1.1.1')"]),
    ("contains('a').0", ["contains('a').0"]),
    ("contains('x).y')", ["contains('x).y')"]),
    ("""contains('a;b').get_values("c).d\\").e")""", ["contains('a;b')", """get_values("c).d\\").e")"""]),
    (".contains('a')", [".contains('a')"]),
    ("contains('a').", ["contains('a')."]),
    ("a;;b;", ["a", "", "b", ""]),
    ("", [""]),
    (5, ["5"]),
    (None, ["None"]),
    (["contains('a')"], []),
    (("x", ".", "y"), []),
])
def test_splitted_query_list(query, steps):
    assert Sift._splitted_query_list(query) == steps


@pytest.mark.parametrize("query", [{"a": 1}, {1, 2}])
def test_splitted_query_list_refuses_mappings_and_sets(query):
    with pytest.raises((KeyError, TypeError)):
        Sift._splitted_query_list(query)


@pytest.mark.parametrize("query, valid", [
    ("contains('a').get_values('b')", True),
    ("contains(x)", True),
    ("_subdict(1)", True),
    ("__len__(1)", True),
    ("count()", False),
    ("reconstruct()", False),
    ("nothing('a')", False),
    ("", False),
    (5, False),
    ([], False),
    ("contains('a'); get_values('b')", False),
    ("contains ('a')", False),
])
def test_query_validator(query, valid):
    assert Sift.query_validator(query) is valid
    assert Sift().query_validator(query=query) is valid


@pytest.mark.parametrize("query, result", [
    ("contains('10.1.1.1').get_values('state')", ["established"]),
    ("contains('10.1.1.1')", {"vrf": {"default": {"neighbor": {"10.1.1.1": {"state": "established"}}}}}),
    ("get_values('neighbor', index=0)", "10.1.1.1"),
    ("contains('10.1.1.1');raw('[vrf][default][neighbor]')", {"10.1.1.1": {"state": "established"}}),
    ("contains('up', regex=True)", {}),
    ("contains('10\\\\.1\\\\.1\\\\.2', regex=True).get_values('state')", ["idle"]),
    ("contains_key_value('state', 'idle').get_values('[3]')", ["10.1.1.2"]),
    ("contains('a') xyz", {}),
    (["contains('a')"], BGP),
    (("x",), BGP),
])
def test_str_to_sift_query(query, result):
    assert Sift.str_to_sift_query(BGP, query) == result


def test_keyword_arguments_reach_the_member(monkeypatch):
    seen = []

    def spy(self, *args, **kwargs):
        seen.append((args, kwargs))
        return self

    monkeypatch.setattr(Sift, "contains", spy)
    Sift.str_to_sift_query({"a": 1}, "contains('up', regex=True, level=(1, [2]))")
    assert seen == [(("up",), {"regex": True, "level": (1, [2])})]


@pytest.mark.parametrize("output, query, error, message", [
    ([1, 2], "contains('a')", Exception,
     "Issue creating filtering object, as the output is not as expected, ListDict flattens a dict, not list: wrap "
     "it in a dictionary, for example {'items': value}"),
    (BGP, "get_values('neighbor').contains('x')", Exception,
     "The output of the previous function does not provide the appropriate input for the next function "
     "==> get_values"),
    (BGP, "contains('a').count()", ValueError,
     "invalid Sift query step 2 'count()' in \"contains('a').count()\": empty parentheses (a step passes at least "
     "one argument)"),
    (BGP, "contains('a'); get_values('b')", ValueError, "invalid Sift query step 2 \" get_values('b')\" in "
     "\"contains('a'); get_values('b')\": a blank before the member name"),
    (BGP, "contains('a');;", ValueError, "invalid Sift query step 2 '' in \"contains('a');;\": the step is empty"),
    (BGP, "contains 'a'", ValueError,
     "invalid Sift query step 1 \"contains 'a'\" in \"contains 'a'\": not a call written as name(arguments)"),
    (BGP, "contains('a)", SyntaxError, "invalid Sift query step 1 \"contains('a)\" in \"contains('a)\": the arguments "
     "do not parse ("),
    (BGP, "contains(x)", ValueError, "invalid Sift query step 1 'contains(x)' in 'contains(x)': argument x is not a literal"),
    (BGP, "contains(*['a'])", ValueError, None),
    (BGP, "nothing('a')", AttributeError, None),
    (BGP, "contains('a', bogus=1)", TypeError, None),
])
def test_str_to_sift_query_errors(output, query, error, message):
    with pytest.raises(error) as caught:
        Sift.str_to_sift_query(output, query)
    if message is not None:
        assert type(caught.value) is error and str(caught.value).startswith(message)


def test_end_to_end_query_text_in_a_fresh_interpreter():
    code = (
        "from quarl.utils import Sift\n"
        "out = {'intf': {'Eth1': {'mtu': 1500, 'state': 'up'}, 'Eth2': {'mtu': 9000, 'state': 'up'},"
        " 'Eth3': {'mtu': 1500, 'state': 'down'}}}\n"
        "q = \"contains('up', level=2).value_operator('mtu', '>', 1500).get_values('intf')\"\n"
        "assert Sift.query_validator(q)\n"
        "print(Sift.str_to_sift_query(out, q))\n"
        "print(Sift.str_to_sift_query({'d': {'a).b;c': 1}}, \"contains('a).b;c').get_values('d')\"))\n"
        "try:\n"
        "    Sift.str_to_sift_query(out, \"contains('up').count()\")\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["['Eth2']", "['a).b;c']", "invalid Sift query step 2 'count()' in "
                                "\"contains('up').count()\": empty parentheses (a step passes at least one argument)"]

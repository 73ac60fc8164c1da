"""The regular-expression match recorder.  Importing quarl.hue replaces `re` for the rest of the process,
so every test runs its code in a fresh interpreter."""
import json
import subprocess
import sys
import textwrap

import pytest

RED, GREEN, BLUE, ENDC = "\x1b[91m", "\x1b[92m", "\x1b[94m", "\x1b[0m"


def run(code):
    """Run `code` in a new interpreter after `import quarl.hue, re`; return the JSON of its `result`."""
    script = "import quarl.hue, re\n" + textwrap.dedent(code) + "\nimport json\nprint(json.dumps(result))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_import_installs_one_recorder_for_later_imports():
    result = run("""
        import sys, importlib, types
        rec = sys.modules["re"]
        importlib.import_module("quarl.hue")
        import quarl.hue as again
        mod = types.ModuleType("late")
        exec("import re\\nfrom re import compile, IGNORECASE", mod.__dict__)
        result = {
            "type": type(rec).__module__ + "." + type(rec).__qualname__,
            "same": re is rec and mod.re is rec and sys.modules["re"] is rec,
            "compile": type(mod.compile("x")).__name__,
            "flag": int(mod.IGNORECASE),
            "real": quarl.hue.re.__name__ == "re" and isinstance(quarl.hue.re, types.ModuleType),
            "no_recorder_global": all(v is not rec for v in vars(quarl.hue).values()),
            "attrs": sorted(vars(rec)),
        }
    """)
    assert result == {"type": "quarl.hue.hue", "same": True, "compile": "hue_pattern", "flag": 2, "real": True,
                      "no_recorder_global": True, "attrs": ["_current_line", "lines"]}


def test_modules_that_imported_re_before_keep_the_real_module():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import re as before
        import quarl.hue
        import re
        assert before is quarl.hue.re and re is not before
        p = before.compile("a")
        p.match("a")
        assert re.colour_output() == "\\x1b[0m"
    """)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_loading_the_module_again_keeps_the_installed_recorder():
    result = run("""
        import sys, importlib
        rec = sys.modules["re"]
        rec.compile("(a)").match("a")
        importlib.reload(quarl.hue)
        del sys.modules["quarl.hue"]
        import quarl.hue
        p = rec.compile("(b)")
        p.match("b")
        result = [sys.modules["re"] is rec, rec.colour_output(), type(quarl.hue.re).__name__]
    """)
    assert result == [True, f"{RED}{GREEN}a\n{RED}{GREEN}b\n{ENDC}", "module"]


def test_bcolours():
    result = run("result = {k: v for k, v in vars(quarl.hue.bcolours).items() if k.isupper()}")
    assert result == {"HEADER": "\x1b[95m", "BLUE": BLUE, "GREEN": GREEN, "ORANGE": "\x1b[93m", "RED": RED,
                      "ENDC": ENDC, "BOLD": "\x1b[1m", "UNDERLINE": "\x1b[4m"}


# ---- recording and rendering ---------------------------------------------------------------------

NUMBER_WORD = r"(?P<num>\d+) ([a-z]+)"


@pytest.mark.parametrize(
    "attempts, output, share",
    [
        # (pattern, text) attempts in order; the expected colour_output and percentage
        ([], ENDC, 0.0),
        ([(NUMBER_WORD, "12 ab")], f"{RED}{GREEN}12{RED} {GREEN}ab\n{ENDC}", 0.4),
        # a failed attempt then a match on the same text records only the match
        ([("x", "12 ab"), (NUMBER_WORD, "12 ab")], f"{RED}{GREEN}12{RED} {GREEN}ab\n{ENDC}", 0.4),
        # the last text no pattern matched stays pending
        ([(NUMBER_WORD, "12 ab"), (NUMBER_WORD, "nope")], f"{RED}{GREEN}12{RED} {GREEN}ab\n{ENDC}", 0.4),
        # a match, a failure on the same text, then another text: recorded twice
        ([(NUMBER_WORD, "12 ab"), ("x", "12 ab"), ("x", "zz")],
         f"{RED}{GREEN}12{RED} {GREEN}ab\n{RED}12 ab {BLUE}<<<<{ENDC}\n{ENDC}", 0.2),
        # consecutive failures on equal texts give one unmatched line; an empty line has no marker
        ([("x", "ab"), ("y", "ab"), ("x", ""), ("x", "q")], f"{RED}ab {BLUE}<<<<{ENDC}\n{RED}{ENDC}\n{ENDC}", 0.0),
        ([("x", ""), ("x", "q")], f"{RED}{ENDC}\n{ENDC}", 0.0),
        # a text two patterns match gives two entries
        ([(r"(\d)", "1x"), (r"\d(?P<w>x)", "1x")], f"{RED}{GREEN}1{RED}x\n{RED}1{GREEN}x\n{ENDC}", 0.25),
        # nested named groups colour once and count twice; text after the match is red
        ([(r"(?P<a>(?P<b>ab))c", "abcd")], f"{RED}{GREEN}ab{RED}cd\n{ENDC}", 1.0),
        # a repeated group colours its last repetition; an optional group that took no part, nothing
        ([(r"(?:(\d))+-(?P<o>z)?(?P<e>)", "123-")], f"{RED}12{GREEN}3{RED}-\n{ENDC}", 0.0),
        ([(r"x", "ab"), (r"\w+", "ab")], f"{RED}ab\n{ENDC}", 0.0),
    ],
)
def test_recording_colour_output_and_percentage(attempts, output, share):
    result = run(f"""
        for pattern, text in {attempts!r}:
            re.compile(pattern).match(text)
        result = [re.colour_output(), re.percentage(), re.colour_output()]
    """)
    assert result == [output, pytest.approx(share), output]


def test_reset_discards_entries_and_pending_text():
    result = run("""
        p = re.compile(r"(\\d+)")
        p.match("1")
        p.match("nope")
        re.reset()
        first = [re.colour_output(), re.percentage(), len(re.lines), re._current_line]
        p.match("2")
        result = first + [re.colour_output()]
    """)
    assert result == [ENDC, 0.0, 0, None, f"{RED}{GREEN}2\n{ENDC}"]


def test_only_match_records():
    result = run("""
        p = re.compile(r"(?P<d>\\d)")
        calls = [bool(p.search("a1")), bool(p.fullmatch("1")), p.findall("12"), len(list(p.finditer("12"))),
                 p.sub("x", "1a"), p.subn("x", "1a")[1], p.split("a1b"), bool(re.match(p.pattern, "1")),
                 bool(re.search("a", "a")), re.findall("a", "aa"), re.sub("a", "b", "a")]
        result = [calls, re.lines, re._current_line, p.pattern, p.groups, p.groupindex.get("d"), p.flags & re.I]
    """)
    assert result == [[True, True, ["1", "2"], 2, "xa", 1, ["a", "1", "b"], True, True, ["a", "a"], "b"],
                      [], None, r"(?P<d>\d)", 1, 1, 0]


def test_match_arguments_and_subjects():
    result = run("""
        p = re.compile(r"(b)")
        m = p.match("abc", 1)
        p.match(string="xbz", pos=1)
        p.match(b"b".decode())
        p.compiled  # the real pattern
        bp = re.compile(rb"(b)")
        bm = bp.match(b"b")   # byte strings are matched but not recorded
        fn = p.match
        result = [m.span(), type(fn).__name__ in ("method", "function"), fn.__name__, p.match is not p.match,
                  type(p.compiled).__name__, bm.group(1).decode(), re.colour_output()]
    """)
    assert result == [[1, 2], True, "wrapper_match", True, "Pattern", "b",
                      f"{RED}a{GREEN}b{RED}c\n{RED}x{GREEN}b{RED}z\n{RED}{GREEN}b\n{ENDC}"]


def test_errors_pass_through():
    result = run("""
        out = []
        for call, expected in ((lambda: re.compile("("), re.error), (lambda: re.compile(5), TypeError),
                               (lambda: re.compile("a").match(5), TypeError), (lambda: re.no_such_name, AttributeError),
                               (lambda: re.compile("a").no_such_name, AttributeError)):
            try:
                call()
            except Exception as e:
                out.append(type(e) is expected)
        result = [out, re.lines, isinstance(re.error("x"), Exception)]
    """)
    assert result == [[True] * 5, [], True]


def test_compiled_patterns_are_accepted_where_the_real_module_accepts_them():
    # With the real module, compile(p) and the module functions take an already compiled pattern.
    result = run("""
        p = re.compile(r"(?P<n>\\d+)")
        again = re.compile(p)
        out = [type(again).__name__, again.pattern, bool(again.match("7")),
               re.match(p, "42").group("n"), re.fullmatch(p, "42").span(), re.search(p, "x9").group(),
               re.sub(p, "#", "a1b22"), re.subn(p, "#", "a1")[1], re.split(p, "a1b"), re.findall(p, "1 2"),
               [m.group() for m in re.finditer(p, "3 4")], re.sub(pattern=p, repl="-", string="5x"),
               re.match.__name__, re.sub.__name__]
        try:
            re.compile(p, re.I)
        except ValueError as e:
            out.append(str(e))
        result = [out, len(re.lines)]
    """)
    assert result == [["hue_pattern", r"(?P<n>\d+)", True, "42", [0, 2], "9", "a#b#", 1, ["a", "1", "b"],
                       ["1", "2"], ["3", "4"], "-x", "match", "sub",
                       "cannot process flags argument with a compiled pattern"], 1]


def test_copied_pattern_records_into_the_same_recorder():
    result = run("""
        import copy
        p = re.compile("(a)")
        q = copy.copy(p)
        q.match("a")
        result = [q.parent is re, q.compiled is p.compiled, len(re.lines)]
    """)
    assert result == [True, True, 1]


def test_subclass_may_override_getattr():
    result = run("""
        class Loud(quarl.hue.hue_pattern):
            def __getattr__(self, attr):
                return "loud " + attr
        p = Loud(re, "a")
        result = [p.pattern, p.match, p.parent is re, bool(quarl.hue.hue_pattern(re, "a").match("a"))]
    """)
    assert result == ["loud pattern", "loud match", True, True]


def test_standard_library_and_quarl_work_after_the_swap():
    # Modules imported after the swap compile their patterns through the recorder and must still work.
    result = run("""
        import sys
        fresh = [m for m in ("json", "email.parser", "email.utils", "string", "quarl.utils.summary")
                 if m not in sys.modules]
        import json as js, email.parser, email.utils, string
        from quarl.utils.summary import Summary
        msg = email.parser.Parser().parsestr("From: Joe <joe@example.org>\\nSubject: hi there\\n\\nbody\\n")
        s = Summary("T", 20)
        s.add_message("a long message\\twith a tab that wraps over rows")
        result = [fresh, js.loads(js.dumps({"a": [1, 2.5, "x"]})), msg["Subject"],
                  email.utils.parseaddr(msg["From"]), string.Template("$a-${b}").substitute(a=1, b=2),
                  [m.msg for m in s.summary_msgs][3:], len(re.colour_output()) > 0]
    """)
    assert result == [["json", "email.parser", "email.utils", "string", "quarl.utils.summary"],
                      {"a": [1, 2.5, "x"]}, "hi there", ["Joe", "joe@example.org"], "1-2",
                      ["| a long message   |", "| with a tab that  |", "| wraps over rows  |"], True]


PARSER_MODULE = r"""
import re

p_intf = re.compile(r"^(?P<intf>\S+) is (?P<status>up|down)$")
p_mtu = re.compile(r"^\s*MTU (?P<mtu>\d+) bytes$")


def parse(output):
    ret = {}
    for line in output.splitlines():
        line = line.rstrip()
        m = p_intf.match(line)
        if m:
            ret.setdefault("intf", []).append(m.groupdict())
            continue
        m = p_mtu.match(line)
        if m:
            ret["mtu"] = int(m.group("mtu"))
    return ret
"""


def test_parse_command_developer_flow():
    # As the parse command's developer mode uses it: a parser module imported after the swap, its output
    # rendered and measured, then the record reset for the next command.
    result = run(f"""
        import types
        parser = types.ModuleType("parser_module")
        exec({PARSER_MODULE!r}, parser.__dict__)
        parsed = parser.parse("Gi1 is up\\n  MTU 1500 bytes\\nnoise\\nGi2 is down\\n")
        text, share = re.colour_output(), re.percentage()
        re.reset()
        result = [parsed, text.split("\\n"), share, re.colour_output()]
    """)
    parsed, lines, share, after = result
    assert parsed == {"intf": [{"intf": "Gi1", "status": "up"}, {"intf": "Gi2", "status": "down"}], "mtu": 1500}
    assert lines == [
        f"{RED}{GREEN}Gi1{RED} is {GREEN}up",
        f"{RED}  MTU {GREEN}1500{RED} bytes",
        f"{RED}noise {BLUE}<<<<{ENDC}",
        f"{RED}{GREEN}Gi2{RED} is {GREEN}down",
        ENDC,
    ]
    # characters captured by named groups over all recorded characters
    assert share == pytest.approx((3 + 2 + 4 + 3 + 4) / (9 + 16 + 5 + 11))
    assert after == ENDC


def test_recorded_spans_must_hold_integers():
    # Entries of `lines` are whatever was recorded there: a span is taken as range() takes it.
    result = run("""
        class Match:
            string = "abc"

            def __init__(self, *spans):
                self.regs = ((0, 3),) + spans

        re.lines.append(Match((1, 2 ** 70), (True, 2)))
        result = [re.colour_output()]
        re.lines[:] = [Match((0, 1), (1.0, 2))]
        try:
            re.colour_output()
        except TypeError as error:
            result.append(str(error))
    """)
    assert result == [f"{RED}a{GREEN}bc\n{ENDC}",
                      "the span (1.0, 2) of group 2 of a recorded match holds 1.0, not an integer"]


def test_an_error_reading_the_real_module_fails_the_import():
    # Only a function that the real module lacks is passed over; any other failure to read one stops the import.
    code = textwrap.dedent("""
        import re, sys, types
        fake = types.ModuleType("re")
        fake.__dict__.update(vars(re))
        del fake.fullmatch
        def __getattr__(name):
            if name == "fullmatch":
                raise LookupError("cannot tell")
            raise AttributeError(name)
        fake.__getattr__ = __getattr__
        sys.modules["re"] = fake
        try:
            import quarl.hue
        except BaseException as error:
            print(repr(error if isinstance(error, LookupError) else error.__cause__))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "LookupError('cannot tell')", proc.stderr

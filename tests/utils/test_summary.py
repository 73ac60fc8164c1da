"""Boxed summaries: rows, wrapping, levels and printing through the module logger."""
import inspect
import logging
import pathlib
import random
import textwrap
import threading

import pytest

from quarl.utils import summary as summary_module
from quarl.utils.summary import Msg, Summary, TriggerSummary

GOLDEN = pathlib.Path(__file__).parent / "golden"


def rows(summary):
    return [(m.level, m.msg) for m in summary.summary_msgs]


def texts(summary):
    return [m.msg for m in summary.summary_msgs]


def logged(caplog):
    """The records of the summary logger as golden-file text: level name, a tab, the message."""
    return "".join(
        "{}\t{}\n".format(r.levelname, r.getMessage()) for r in caplog.records if r.name == "quarl.utils.summary"
    )


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.DEBUG, logger="quarl.utils.summary")
    return caplog


def golden(name):
    return (GOLDEN / name).read_text()


# ---- the box and its rows ----------------------------------------------------------------------


def test_fresh_summary_holds_its_title_box():
    s = Summary("Connect", 20)
    assert rows(s) == [
        ("info", "+==================+"),
        ("info", "| Connect          |"),
        ("info", "+==================+"),
    ]
    assert (s.lenght, s.title, s.width) == (4, "Connect", 20)
    assert (s.subtitle_line, s.sep_line, s.star_line) == ("|" + "=" * 18 + "|", "|" + "-" * 18 + "|", "|" + "*" * 18 + "|")
    assert list(vars(s)) == ["lenght", "title", "width", "summary_msgs", "title_line", "subtitle_line", "sep_line",
                             "star_line"]
    assert all(type(m) is Msg for m in s.summary_msgs)


def test_empty_title_gives_only_the_two_title_lines():
    assert texts(Summary(title="", width=20)) == ["+" + "=" * 18 + "+"] * 2


@pytest.mark.parametrize(
    "msg, expected",
    [
        ("abcdefghijklmnop", ["| abcdefghijklmnop |"]),  # exactly width - 4
        ("abcdefghijklmnopq", ["| abcdefghijklmnop |", "| q                |"]),  # a long word is cut
        ("the quick brown fox jumps", ["| the quick brown  |", "| fox jumps        |"]),
        ("one\ntwo", ["| one two          |"]),  # a line break is a blank
        ("  indented text that wraps", ["|   indented text  |", "| that wraps       |"]),
        ("well-known-hyphenated", ["| well-known-      |", "| hyphenated       |"]),
        ("a\tb", ["| a       b        |"]),  # tabs expand to stops of 8
        ("", []),
        ("    ", []),
        (["first", "", "  second"], ["| first            |", "|   second         |"]),
        ([], []),
    ],
)
def test_add_message_wraps_at_width_minus_four(msg, expected):
    s = Summary("T", 20)
    s.add_message(msg)
    assert rows(s)[3:] == [("info", row) for row in expected]


@pytest.mark.parametrize(
    "alphabet, longest",
    [
        ("ab -\n\t\r\x0b\x0c\x1c\xa0\u2003é", 30),  # every kind of blank, hyphens and tabs
        ("abc   \n\ré\u4e2d.,!", 70),  # words, runs of blanks and long words over many rows
        ("ab-c--d 1_.,!?'\"&\xb2", 50),  # hyphenated words, em-dashes, punctuation, digits
    ],
)
def test_rows_match_the_standard_wrapper_on_arbitrary_text(alphabet, longest):
    # Every row's line must be what textwrap.wrap gives at width - 4, whatever the text holds.
    rnd = random.Random(5)
    for _ in range(3000):
        text = "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, longest)))
        width = rnd.randrange(5, 24)
        s = Summary("", width)
        s.add_message(text)
        expected = ["| {msg} {l:>{w}}".format(msg=line, l="|", w=width - len(line) - 3)
                    for line in textwrap.wrap(text, width - 4)]
        assert texts(s)[2:] == expected, (text, width)
        assert all(len(row) == width for row in texts(s))


def test_wrapped_lines_that_empty_the_lists_holding_them_each_give_a_row(run_emptying):
    # Lines of the module's replaceable wrapper that are no text run their own code (their length, their
    # format), which may empty, through gc.get_referrers, the lists holding them: each line still gives
    # its row, and the process lives on.
    done = run_emptying("""
import types
import quarl.utils.summary as summary


class Line:
    def __init__(self, text):
        self.text = text

    def __len__(self):
        empty_lists_holding(self)
        return len(self.text)

    def __format__(self, spec):
        return format(self.text, spec)


class Words:
    def __init__(self, text):
        self.text = text


summary.textwrap = types.SimpleNamespace(wrap=lambda words, width: [Line(w) for w in words.text.split()])
s = summary.Summary("T", 16)
s.add_message(Words("one two three"))
print([m.msg for m in s.summary_msgs[3:]])
""")
    assert (done.returncode, done.stdout) == (0, "['| one          |', '| two          |', '| three        |']\n"), \
        done.stderr[-2000:]


def test_indent_changes_nothing_and_width_changes_later_rows_only():
    plain, indented = Summary("T", 30), Summary("T", 30)
    plain.add_message("some words to wrap around here")
    indented.add_message("some words to wrap around here", indent=True)
    assert rows(plain) == rows(indented)

    plain.width = 14
    plain.add_message("narrower rows now")
    plain.add_sep_line()
    assert texts(plain)[-3:] == ["| narrower   |", "| rows now   |", "|" + "-" * 28 + "|"]


def test_level_widens_lenght_even_without_rows():
    s = Summary("T", 20)
    s.add_title_line()
    s.add_star_line()
    assert s.lenght == 4
    s.add_message("", level="warning")
    assert s.lenght == 7 and len(s.summary_msgs) == 5
    s.add_message("x", level="debug")
    assert s.lenght == 7


@pytest.mark.parametrize(
    "width, error",
    [(4, ValueError), (0, ValueError), (20.0, TypeError), ("20", TypeError)],
)
def test_unusable_width_fails_in_the_constructor(width, error):
    with pytest.raises(error):
        Summary("", width)


def test_bad_message_adds_no_row_but_lenght_may_grow():
    s = Summary("T", 20)
    with pytest.raises(AttributeError):
        s.add_message(5)
    with pytest.raises(AttributeError):
        s.add_message(["fine", "also fine", 7], level="warning")
    assert len(s.summary_msgs) == 3 and s.lenght == 7


# ---- printing ----------------------------------------------------------------------------------


def test_print_aligns_levels_and_prefixes_again_on_each_print(caplog):
    s = Summary("Mixed", 20)
    s.add_message("careful", level="warning")
    s.add_message("broken", level="error")
    s.print()
    first = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert first == [
        ("INFO", "   +==================+"),
        ("INFO", "   | Mixed            |"),
        ("INFO", "   +==================+"),
        ("WARNING", "| careful          |"),
        ("ERROR", "  | broken           |"),
    ]
    caplog.clear()
    s.print()
    assert [r.getMessage() for r in caplog.records] == [
        "      +==================+",
        "      | Mixed            |",
        "      +==================+",
        "| careful          |",
        "    | broken           |",
    ]


def test_print_of_info_rows_is_unchanged_however_often(caplog):
    s = Summary("Plain", 20)
    s.print()
    s.print()
    assert [r.getMessage() for r in caplog.records] == texts(s) * 2


def test_debug_rows_and_unknown_levels(caplog):
    s = Summary("T", 20)
    s.add_message("dbg", level="debug")
    s.add_message("oops", level="nosuchlevel")
    s.add_message("never logged")
    assert s.lenght == 11
    with pytest.raises(AttributeError):
        s.print()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "       +==================+"),
        ("INFO", "       | T                |"),
        ("INFO", "       +==================+"),
        ("DEBUG", "      | dbg              |"),
    ]
    assert s.summary_msgs[-1].msg == "| never logged     |"


def test_logger_is_looked_up_when_printing(monkeypatch):
    seen = []

    class Recorder:
        def info(self, msg):
            seen.append(msg)

    monkeypatch.setattr(summary_module, "logger", Recorder())
    Summary("T", 20).print()
    assert len(seen) == 3
    assert summary_module.logging.getLogger("quarl.utils.summary") is not summary_module.logger


# ---- section, profile and trigger blocks --------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(device="R1"), [("info", "* Summary for device: R1"), ("info", "-"), ("info", "    - Connected"),
                             ("info", "=")]),
        (dict(device="R1", end=False), [("info", "* Summary for device: R1"), ("info", "-"),
                                        ("info", "    Connected"), ("info", "=")]),
        (dict(), [("info", "    - Connected"), ("info", "=")]),
        (dict(device=""), [("info", "    - Connected"), ("info", "=")]),
        (dict(device="R1", level="warning"), [("info", "* Summary for device: R1"), ("info", "-"),
                                              ("warning", "    - Connected"), ("info", "=")]),
    ],
)
def test_summarize_section(kwargs, expected):
    s = Summary("T", 40)
    s.summarize_section(message="Connected", **kwargs)
    got = [(level, row[2:-1].rstrip() if row[1] == " " else row[1]) for level, row in rows(s)[3:]]
    assert got == expected
    assert s.lenght == (7 if kwargs.get("level") == "warning" else 4)


class Diff:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __bool__(self):
        return bool(self.text)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(), [("info", "    - Comparison between Common Setup snapshot and OPS object snapshots are equal")]),
        (dict(PTS=False), [("info", "    - Comparison between original configuration taken at common setup and OPS "
                                    "object snapshots are equal")]),
        (dict(diff=[]), [("info", "    - Comparison between Common Setup snapshot and OPS object snapshots are equal")]),
        (dict(diff=Diff("+a: 1\n\n  -b: 2\n c: 3"), PTS=False),
         [("error", "    - Comparison between original configuration taken at common setup and the one taken at "
                    "common cleanup is different as per the following diffs:"),
          ("error", "+a: 1"), ("error", "  -b: 2"), ("error", " c: 3")]),
        (dict(diff=Diff("x"), golden=True),
         [("error", "    - Comparison between pts_golden_config and OPS object snapspshot is different as per the "
                    "following diffs:"), ("error", "x")]),
    ],
)
def test_summarize_profile(kwargs, expected):
    s = Summary("T", 200)
    s.summarize_profile("R1", **kwargs)
    got = [(level, row[2:-1].rstrip()) for level, row in rows(s)[3:-1]]
    assert got == [("info", "* Summary for device: R1")] + expected
    assert rows(s)[-1] == ("info", s.star_line)


def test_summarize_profile_with_no_device_names_none():
    s = Summary("T", 40)
    s.summarize_profile(None)
    assert texts(s)[3] == "| * Summary for device: None".ljust(39) + "|"


@pytest.mark.parametrize("end, expected", [(True, "    - x"), (False, "    x"), (0, "    x")])
def test_add_indent(end, expected):
    s = Summary("T", 20)
    assert s.add_indent("x", end) == expected
    assert len(s.summary_msgs) == 3


def test_section_with_a_message_that_is_not_text():
    s = Summary("T", 40)
    with pytest.raises(TypeError):
        s.summarize_section(5, device="R1")
    assert len(s.summary_msgs) == 5  # header and separator were added


def test_trigger_summary_errors():
    t = TriggerSummary("T", 40)
    with pytest.raises(AttributeError):
        t.summarize_trigger(5, {})
    assert len(t.summary_msgs) == 3
    with pytest.raises(TypeError):
        t.summarize_trigger("d", {"x": threading.Lock()})
    assert len(t.summary_msgs) == 7


def test_blocks_go_through_the_instance_operations():
    calls = []

    class Logged(Summary):
        def add_message(self, msg, indent=False, level="info"):
            calls.append((msg, level))
            super().add_message(msg, indent, level)

    s = Logged("T", 40)
    s.summarize_section("done", device="R1", level="error")
    assert calls == [("T", "info"), ("* Summary for device: R1", "info"), ("    - done", "error")]


def test_signatures_and_docstrings():
    sig = {name: str(inspect.signature(getattr(TriggerSummary, name))) for name in (
        "__init__", "add_message", "print", "summarize_section", "summarize_profile", "add_indent",
        "summarize_trigger", "summarize")}
    assert sig == {
        "__init__": "(self, title, width)",
        "add_message": "(self, msg, indent=False, level='info')",
        "print": "(self)",
        "summarize_section": "(self, message, device=None, level='info', end=True)",
        "summarize_profile": "(self, device, diff=None, golden=False, PTS=True)",
        "add_indent": "(self, msg, end=True)",
        "summarize_trigger": "(self, description, info)",
        "summarize": "(self, title, message, indent=False)",
    }
    assert str(inspect.signature(Msg)) == "(msg, level='info')"
    assert Summary.summarize_section.__doc__ == "Build a summary section as per the provided info"
    assert Summary.summarize_profile.__doc__ == "Summarize PTS"
    assert TriggerSummary.summarize_trigger.__doc__ == "Build a summary table for the trigger"
    assert TriggerSummary.summarize.__doc__ == "Build a summary table as per the provided info"
    assert TriggerSummary.__mro__[1] is Summary
    assert summary_module.logger.name == "quarl.utils.summary"


# ---- golden boxes ------------------------------------------------------------------------------


def test_golden_width_20(caplog):
    s = Summary("Connect", 20)
    s.add_message("abcdefghijklmnop")
    s.add_message("abcdefghijklmnopq")
    s.add_message("the quick brown fox jumps over the lazy dog")
    s.add_message(["  indented item", "", "second item"])
    s.add_sep_line()
    s.add_message("one\ntwo")
    s.print()
    assert logged(caplog) == golden("summary_width20.txt")


def test_golden_width_80_device_report(caplog):
    s = Summary(title="Device 'R1' (lumo) - show version", width=80)
    s.add_message("Connected to R1 through the cli connection; the connection log is in "
                  "connection_R1.txt in the output directory")
    s.add_sep_line()
    s.add_message("  Parsed command 'show version' : parsed output written to R1_show-version_parsed.txt")
    s.add_message("Could not find a parser for 'show nonexistent-command-with-a-long-name-that-will-not-fit'")
    s.print()
    assert logged(caplog) == golden("summary_width80.txt")


def test_golden_width_150_mixed_levels(caplog):
    s = Summary(title="Check Post configuration Summary", width=150)
    s.summarize_section(message="Configuration snapshot is identical to the one taken at common setup", device="R1")
    s.summarize_section(message="Could not take a configuration snapshot: the device answered with an error",
                        device="R2", level="warning")
    s.summarize_profile(device="R3", PTS=False, diff=Diff(
        "-interface GigabitEthernet0/0/1\n"
        "  - description uplink to the core router of the second floor, provisioned by the automation framework "
        "during the nightly run; owner: network operations (NET-4711)\n"
        "+interface GigabitEthernet0/0/2"))
    s.summarize_profile(device="R4")
    s.print()
    assert logged(caplog) == golden("summary_width150.txt")


def test_golden_trigger_summary(caplog):
    t = TriggerSummary("Trigger: TriggerShutNoShutBgp", 60)
    t.summarize_trigger("Shut and unshut BGP.\nVerify the neighbours come back.",
                        {"timeout": {"max_time": 180, "interval": 15}, "method": "cli"})
    t.print()
    assert logged(caplog) == golden("summary_trigger.txt")

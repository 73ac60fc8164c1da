"""CliConfigBuilder: lines, blocks, submodes with early exits, unconfig mode and text forms."""

import contextlib
import inspect
from collections import UserList

import pytest

import quarl.conf.base.cli as cli
from quarl.conf.base.cli import CliConfigBuilder
from quarl.conf.base.config import CliConfig


def nested(builder, early_exit=None):
    """Example 2 (and 3 with an early exit in the inner submode) of the builder's contract."""
    with builder.submode_context("A"):
        builder.append_line("p")
        with builder.submode_context("B"):
            builder.append_line("q")
            if early_exit:
                getattr(builder, early_exit)()
                builder.append_line("never")
        builder.append_line("r")
    return builder.splitlines()


def test_public_surface():
    assert list(cli.__all__) == ["CliConfigBuilder"]
    assert issubclass(CliConfigBuilder, UserList)
    assert (CliConfigBuilder.unconfig, CliConfigBuilder.indent, CliConfigBuilder.submode_stack) == (False, " ", None)
    for name, doc in [("SubmodeCancelException", "Internal exception raised with a submode request is cancelled."),
                      ("SubmodeUnconfigException", "Internal exception raised with a submode must be fully unconfigured.")]:
        exc = getattr(CliConfigBuilder, name)
        assert exc.__bases__ == (Exception,) and exc.__qualname__ == "CliConfigBuilder." + name and exc.__doc__ == doc
    sig = {name: str(inspect.signature(getattr(CliConfigBuilder, name))) for name in
           ("__init__", "append_line", "append_block", "submode_context")}
    assert sig == {"__init__": "(self, unconfig=False, device=None)",
                   "append_line": "(self, item, unconfig_cmd=None, raw=False)",
                   "append_block": "(self, items, indent=None)",
                   "submode_context": "(self, submode_cmd, unconfig_cmd=None, cancel_empty=None, exit_cmd='exit')"}


def test_constructor_state():
    device = object()
    builder = CliConfigBuilder(True, device)
    assert builder.data == [] and builder.unconfig is True and builder.device is device
    assert builder.submode_stack == [] and builder.submode_stack is not CliConfigBuilder().submode_stack


def test_docstring_example_and_repr():
    config, unconfig = CliConfigBuilder(), CliConfigBuilder(unconfig=True)
    for builder in (config, unconfig):
        with builder.submode_context("my submode") as target:
            assert target is None
            builder.append_line("my config")
    assert config.splitlines() == ["my submode", " my config", " exit"]
    assert unconfig.splitlines() == ["my submode", " no my config", " exit"]
    assert repr(config) == "<CliConfigBuilder: 'my submode\\n my config\\n exit'>"
    assert str(config) == "my submode\n my config\n exit"


@pytest.mark.parametrize("unconfig, early_exit, expected", [
    (False, None, ["A", " p", " B", "  q", "  exit", " r", " exit"]),
    (True, None, ["A", " no p", " B", "  no q", "  exit", " no r", " exit"]),
    (False, "submode_cancel", ["A", " p", " r", " exit"]),
    (True, "submode_unconfig", ["A", " no p", " no B", " no r", " exit"]),
    (True, "submode_cancel", ["A", " no p", " no r", " exit"]),
])
def test_nesting_and_early_exits(unconfig, early_exit, expected):
    builder = CliConfigBuilder(unconfig=unconfig)
    assert nested(builder, early_exit) == expected
    assert builder.submode_stack == []


@pytest.mark.parametrize("unconfig, cancel_empty, unconfig_cmd, expected", [
    (False, None, None, ["B", " exit"]),
    (False, False, "U", ["B", " exit"]),
    (False, True, None, []),
    (True, None, "U", []),
    (True, False, None, ["no B"]),
    (True, False, "U", ["U"]),
    (True, False, "", []),
])
def test_empty_submode(unconfig, cancel_empty, unconfig_cmd, expected):
    builder = CliConfigBuilder(unconfig=unconfig)
    with builder.submode_context("B", unconfig_cmd=unconfig_cmd, cancel_empty=cancel_empty):
        builder.append_line(None)
        builder.append_line("")
    assert builder.splitlines() == expected


@pytest.mark.parametrize("unconfig, kwargs, expected", [
    (False, {"item": None}, []),
    (False, {"item": ""}, []),
    (True, {"item": ""}, []),
    (True, {"item": None, "raw": True}, []),
    (False, {"item": "x", "unconfig_cmd": "u"}, ["x"]),
    (True, {"item": "x"}, ["no x"]),
    (True, {"item": "x", "unconfig_cmd": "u"}, ["u"]),
    (True, {"item": "x", "unconfig_cmd": ""}, []),
    (True, {"item": "x", "unconfig_cmd": "u", "raw": True}, ["x"]),
])
def test_append_line(unconfig, kwargs, expected):
    builder = CliConfigBuilder(unconfig=unconfig)
    assert builder.append_line(**kwargs) is None
    assert builder.data == expected


def test_unconfig_is_read_when_used():
    builder = CliConfigBuilder()
    with builder.submode_context("B"):  # cancel_empty fixed to False on entering
        builder.unconfig = True
    builder.append_line("x")
    assert builder.data == ["no B", "no x"]


@pytest.mark.parametrize("items, indent, expected", [
    ("a\n\nb", True, [" a", "", " b"]),
    ("a\r\nb\n", None, ["a", "b"]),
    ("a\nb", "  ", ["  a", "  b"]),
    (["a", "", None, "b"], True, [" a", "", None, " b"]),
    (iter(["a", "b"]), False, ["a", "b"]),
    (CliConfig("one\ntwo\n"), True, [" one", " two"]),
])
def test_append_block(items, indent, expected):
    builder = CliConfigBuilder(unconfig=True)  # blocks never take the unconfig prefix
    builder.append_block(items, indent=indent)
    assert builder.data == expected


def test_append_block_indents_the_lines_it_was_given_when_their_code_changes_the_list():
    block = []

    class Line(str):
        def __bool__(self):
            block.clear()  # frees the other lines but for what the builder holds
            return True

    block.extend(Line(text) for text in ("a", "b", "c"))
    builder = CliConfigBuilder()
    builder.append_block(block, indent="  ")
    assert builder.data == ["  a", "  b", "  c"]


# Code that a line runs (its truth) may empty, through gc.get_referrers, the lists holding it, the builder's
# working lists included: the lines are indented as they were given, never a crash.  Each case runs in a
# process of its own.
LINES = """
from quarl.conf.base.cli import CliConfigBuilder


class Line(str):
    \"\"\"A line that empties the lists holding it when its truth is asked.\"\"\"

    def __bool__(self):
        empty_lists_holding(self)
        return len(self) > 0


builder = CliConfigBuilder()
"""


@pytest.mark.parametrize("program, printed", [
    # The body of a submode, indented when the submode ends.
    ('with builder.submode_context("A"):\n'
     '    builder.append_line(Line("p"))\n'
     '    builder.append_line(Line("q"))', ["A", " p", " q", " exit"]),
    # A block: the same empty line twice finds the indented lines being made.
    ('blank = Line("")\n'
     'builder.append_block([blank, blank, Line("a")], indent=True)', ["", "", " a"]),
], ids=["submode body", "indented block"])
def test_lines_that_empty_the_lists_holding_them_are_indented_as_given(run_emptying, program, printed):
    done = run_emptying(LINES + program + "\nprint(builder.splitlines())")
    assert (done.returncode, done.stdout) == (0, f"{printed}\n"), done.stderr[-2000:]


def test_append_block_uses_the_instance_indent_and_another_builders_current_lines():
    builder = CliConfigBuilder()
    builder.indent = "\t"
    builder.append_block("a", indent=True)
    other = CliConfigBuilder(unconfig=True)
    other.append_line("top")
    with other.submode_context("S"):
        other.append_line("inner")
        builder.append_block(other)
        assert other.splitlines() == ["no inner"] and str(other) == "no inner"
        assert repr(other) == "<CliConfigBuilder: 'no inner'>"
    assert builder.data == ["\ta", "no inner"]
    assert str(other) == "no top\nS\n no inner\n exit"


def test_empty_body_line_and_odd_submode_commands():
    builder = CliConfigBuilder()
    with builder.submode_context("S"):
        builder.append_block([""])
    with builder.submode_context(None):
        builder.append_line("flat")
    with builder.submode_context("T", exit_cmd=None):
        builder.append_line("t")
    assert builder.data == ["S", "", " exit", "flat", "T", " t"]


def test_empty_builder_text_forms():
    builder = CliConfigBuilder()
    assert (builder.joinlines(), builder.splitlines(), repr(builder)) == ("", [], "<CliConfigBuilder: ''>")
    lines = builder.splitlines()
    lines.append("x")
    assert builder.data == []


def test_text_forms_follow_overrides():
    class Upper(CliConfigBuilder):
        def joinlines(self):
            return super().joinlines().upper()

    builder = Upper()
    builder.append_line("a")
    assert (str(builder), repr(builder)) == ("A", "<Upper: 'A'>")


@pytest.mark.parametrize("unconfig, method, message", [
    (False, "submode_cancel", "submode_cancel called outside a submode context"),
    (True, "submode_unconfig", "submode_unconfig called outside a submode context"),
])
def test_early_exit_outside_a_submode(unconfig, method, message):
    with pytest.raises(RuntimeError, match="^%s$" % message):
        getattr(CliConfigBuilder(unconfig=unconfig), method)()


def test_submode_unconfig_needs_unconfig_mode_and_unwinds():
    builder = CliConfigBuilder()
    with pytest.raises(RuntimeError, match="^submode_unconfig called with unconfig mode not turned on$"):
        with builder.submode_context("A"):
            builder.append_line("a")
            builder.submode_unconfig()
    # The context emitted its body so far and left the builder consistent.
    assert builder.data == ["A", " a", " exit"] and builder.submode_stack == []


def test_unrelated_exception_passes_every_open_context():
    builder = CliConfigBuilder()
    outer_data = builder.data
    with pytest.raises(KeyError):
        with builder.submode_context("A"):
            builder.append_line("a")
            with builder.submode_context("B"):
                builder.append_line("b")
                raise KeyError("boom")
    assert builder.data is outer_data
    assert builder.data == ["A", " a", " B", "  b", "  exit", " exit"] and builder.submode_stack == []


def test_early_exit_exceptions_carry_the_submode_command():
    builder = CliConfigBuilder(unconfig=True)
    with builder.submode_context("S"):
        with pytest.raises(CliConfigBuilder.SubmodeUnconfigException) as info:
            builder.submode_unconfig()
    assert info.value.args == ("S",)


def test_early_exit_acts_on_the_innermost_context_of_any_builder():
    first, second = CliConfigBuilder(), CliConfigBuilder()
    with first.submode_context("F"):
        first.append_line("f")
        with second.submode_context("S"):
            second.append_line("s")
            first.submode_cancel()
        first.append_line("g")
    assert second.data == [] and first.data == ["F", " f", " g", " exit"]
    with second.submode_context("S"):
        with pytest.raises(RuntimeError):
            CliConfigBuilder().submode_cancel()


def test_contexts_work_on_an_exit_stack_and_type_errors_keep_lines():
    builder = CliConfigBuilder()
    with contextlib.ExitStack() as stack:
        stack.enter_context(builder.submode_context("A"))
        builder.append_line("a")
    assert builder.data == ["A", " a", " exit"]
    unconfig = CliConfigBuilder(unconfig=True)
    unconfig.append_line("kept")
    with pytest.raises(TypeError):
        unconfig.append_line(5)
    with pytest.raises(TypeError):
        unconfig.append_block(["x"], indent=3)
    unconfig.append_block([None])
    with pytest.raises(TypeError):
        str(unconfig)
    assert unconfig.data == ["no kept", None]


def test_overridden_list_operations_are_used():
    calls = []

    class Recording(CliConfigBuilder):
        def append(self, item):
            calls.append(("append", item))
            super().append(item)

        def extend(self, other):
            calls.append(("extend", list(other)))
            super().extend(other)

    builder = Recording()
    builder.append_line("a")
    builder.append_block("b", indent=True)
    assert calls == [("append", "a"), ("extend", [" b"])] and builder.data == ["a", " b"]
    calls.clear()
    with builder.submode_context("S"):
        builder.append_line("c")
    assert calls == [("append", "c"), ("append", "S"), ("extend", [" c"]), ("extend", [" exit"])]
    assert builder.data == ["a", " b", "S", " c", " exit"]


@pytest.mark.parametrize("exit_cmd, body, expected", [
    (5, ["a"], ["S", " a"]),  # the exit line cannot be indented: the body is already in
    ("exit", ["a", 7], ["S"]),  # a body line cannot be indented: only the submode line is in
])
def test_failing_submode_block_keeps_what_was_appended(exit_cmd, body, expected):
    builder = CliConfigBuilder()
    with pytest.raises(TypeError):
        with builder.submode_context("S", exit_cmd=exit_cmd):
            builder.append_block(body)
    assert builder.data == expected and builder.submode_stack == []

"""The changelog tool: LList trees, their rendering, and the assembly of fragment files."""
import inspect
import pathlib
import subprocess
import sys

import pytest

from quarl.utils import logweave
from quarl.utils.logweave import LList, build_file

HERE = pathlib.Path(__file__).parent
FRAGMENTS = HERE.parent / "fixtures" / "logweave" / "fragments"
GOLDEN = HERE / "golden"
DASHES = "-" * 80 + "\n"


def header(key):
    return DASHES + "{:^80}\n".format(key) + DASHES


def section(key, *lines):
    """A section's block as main writes it: the header, its bullet lines, two newlines."""
    return header(key) + "".join(line + "\n" for line in lines) + "\n\n"


# ---- LList ------------------------------------------------------------------------------------------


def test_children_go_from_none_to_the_node_to_a_list():
    root = LList("New")
    assert vars(root) == {"prev": None, "next": None, "key": "New"}
    first = LList("api", root)
    assert first.prev is root and root.next is first
    second = LList(key="ops", prev=root)
    assert root.next == [first, second]
    third = LList("conf", root)
    assert root.next == [first, second, third]
    assert list(vars(first)) == ["prev", "next", "key"]


def test_set_next_returns_its_node_and_runs_before_the_child_has_its_key():
    seen = []

    class Traced(LList):
        def set_next(self, obj):
            seen.append(sorted(vars(obj)))
            return super().set_next(obj)

    root = Traced("root")
    child = Traced("child", root)
    assert seen == [[]]
    assert root.set_next(LList("other")) is root
    assert root.next[0] is child


def test_a_false_parent_makes_a_root():
    assert LList("k", prev=0).prev is None


# ---- build_file -------------------------------------------------------------------------------------


def test_the_rendering_of_a_section_tree():
    root = LList("New")
    api = LList("api", root)
    LList("Added a call", api)
    LList("ops", root)
    assert build_file(root) == (
        DASHES + " " * 38 + "New" + " " * 39 + "\n" + DASHES + "\n* API\n    * Added a call\n\n* OPS\n"
    )


@pytest.mark.parametrize(
    "key, middle",
    [("Fix", " " * 38 + "Fix" + " " * 39), ("", " " * 80), ("x" * 81, "x" * 81), ("Four", " " * 38 + "Four" + " " * 38)],
)
def test_a_root_alone_is_three_lines(key, middle):
    assert build_file(LList(key)) == DASHES + middle + "\n" + DASHES


def test_descendants_come_before_the_next_sibling_each_level_four_spaces_deeper():
    root = LList("Fix")
    a = LList("a", root)
    b = LList("b", a)
    LList("c", b)
    LList("d", a)
    LList("e", root)
    assert build_file(root, txt=">") == ">" + header("Fix") + "\n* A\n    * b\n        * c\n    * d\n\n* E\n"


def test_rendering_a_node_that_is_not_a_root():
    parent = LList("p")
    node = LList("not upper", parent)
    LList("child", node)
    assert build_file(node) == "* not upper\n\n* CHILD\n"
    assert build_file(node, "", 0) == "\n* NOT UPPER\n    * child\n"
    assert build_file(node, indent=2) == "  * not upper\n      * child\n"


def test_values_that_are_not_nodes_are_walked_but_write_nothing():
    class Holder:
        next = LList("inner", LList("r"))

    assert build_file(Holder()) == "\n* INNER\n"
    with pytest.raises(AttributeError):
        build_file(object())


def test_a_key_that_is_not_text_fails_while_rendering():
    with pytest.raises(TypeError):
        build_file(LList(3, LList("r")), indent=8)


def test_a_deep_tree_renders():
    root = node = LList("deep")
    for i in range(200):
        node = LList("level %d" % i, node)
    text = build_file(root)
    assert text.endswith(" " * (4 * 199) + "* level 199\n")


# ---- main -------------------------------------------------------------------------------------------


@pytest.fixture
def weave(tmp_path, monkeypatch):
    """Run main on fragments (texts, written as 01.rst, 02.rst, ... in that listing order, or a folder),
    with further command-line arguments; returns the output text."""
    monkeypatch.chdir(tmp_path)
    real_glob = pathlib.Path.glob
    monkeypatch.setattr(pathlib.Path, "glob", lambda self, pattern: iter(sorted(real_glob(self, pattern))))

    def weave(*fragments, folder=None, args=(), **main_args):
        if folder is None:
            folder = tmp_path / "fragments"
            folder.mkdir()
            for number, text in enumerate(fragments, 1):
                (folder / "{:02}.rst".format(number)).write_text(text)
        monkeypatch.setattr(sys, "argv", ["logweave", str(folder), "-o", "out.rst", *args])
        assert logweave.main(**main_args) is None
        return (tmp_path / "out.rst").read_text()

    return weave


def test_fragments_folder_gives_the_golden_changelog(weave):
    assert weave(folder=FRAGMENTS) == (GOLDEN / "changelog_fragments.txt").read_text()


def test_two_fragments_merge_sections_and_top_level_bullets(weave):
    text = weave("Fix\n* parser\n    * fixed show clock:\nNew\n* api\n", "fix\n* Parser\n    * added x\n")
    assert text == section("Fix", "", "* PARSER", "    * Fixed Show Clock", "    * Added X") + section(
        "New", "", "* API"
    )


def test_a_node_whose_key_empties_the_lists_holding_it_ends_no_run(run_emptying, tmp_path):
    # A node's own code (here its key, read for the second time while "* c" looks for a bullet of its text)
    # may empty, through gc.get_referrers, the lists holding it: the bullets it took away are gone, the run
    # goes on.
    (tmp_path / "01.rst").write_text("Fix\n* a\n* b\n* c\n")
    done = run_emptying(f"folder = {str(tmp_path)!r}\n" + """
import os, sys
import quarl.utils.logweave as logweave


class Node(logweave.LList):
    reads = 0

    @property
    def key(self):
        if self.__dict__["key"] == "A":
            Node.reads += 1
            if Node.reads == 2:
                empty_lists_holding(self)
        return self.__dict__["key"]

    @key.setter
    def key(self, value):
        self.__dict__["key"] = value


logweave.LList = Node
sys.argv = ["logweave", folder, "-o", os.path.join(folder, "out.txt")]
logweave.main()
print(open(os.path.join(folder, "out.txt")).read(), end="")
""")
    assert (done.returncode, done.stdout) == (0, section("Fix", "", "* C")), done.stderr[-2000:]


@pytest.mark.parametrize("layout", ["empty", "template only", "missing", "other files"])
def test_no_fragment_gives_an_empty_output_file(weave, tmp_path, layout):
    folder = tmp_path / "changes"
    if layout != "missing":
        folder.mkdir()
    if layout == "template only":
        (folder / "template.rst").write_text("Fix\n* never read\n")
    if layout == "other files":
        (folder / "notes.txt").write_text("Fix\n* not a fragment\n")
        (folder / "sub").mkdir()
        (folder / "sub" / "deep.rst").write_text("Fix\n* not directly inside\n")
    assert weave(folder=folder) == ""


@pytest.mark.parametrize(
    "fragments, expected",
    [
        # keys are compared after title-casing; a colon stays in a key
        (["fix\n* a\n", "FIX\n* b\n", "Fix\n* c\nFix:\n* d\n"],
         section("Fix", "", "* A", "", "* B", "", "* C") + section("Fix:", "", "* D")),
        # a top-level repeat merges (case and colons aside); nested bullets go under the first node, and a
        # nested repeat is a new node
        (["Fix\n* Parser\n    * one\n* api\n* PARSER:\n    * two\n    * two\n"],
         section("Fix", "", "* PARSER", "    * One", "    * Two", "    * Two", "", "* API")),
        # every colon goes, the text is trimmed and title-cased
        (["New\n*fixed: parser: crash:   \n* show_ip 3rd it's\n"],
         section("New", "", "* FIXED PARSER CRASH", "", "* SHOW_IP 3RD IT'S")),
        # two words, a word and a space, a tab-indented word, free text, dashes and blank lines are ignored
        (["Fix\n* a\nNot key\nNew \n\tNew\n----\n  ---\n\nsome text.\n* b\n"], section("Fix", "", "* A", "", "* B")),
        # a single word anywhere, indented by spaces, starts a section
        (["Fix\n* a\n   New\n* b\n"], section("Fix", "", "* A") + section("New", "", "* B")),
        # a lone asterisk is ignored; an asterisk and white space is a bullet with empty text
        (["Fix\n*\n*  \n"], section("Fix", "", "* ")),
        # a key line with no bullets is still a section
        (["Fix\nNew\n* a\n"], section("Fix") + section("New", "", "* A")),
        # a tab counts one column, like a space
        (["Fix\n* a\n\t* b\n * c\n"], section("Fix", "", "* A", "    * B", "    * C")),
        # going back: indents 0, 4, 8, then 4 makes a sibling of the bullet indented by 4
        (["Fix\n* a\n    * b\n        * c\n    * d\n* e\n"],
         section("Fix", "", "* A", "    * B", "        * C", "    * D", "", "* E")),
        # a fragment without a key line continues the section and the place where the last one stopped
        (["Fix\n* a\n    * b\n", "    * c\n* d\n"], section("Fix", "", "* A", "    * B", "    * C", "", "* D")),
        # a section met again goes on where it stopped, written where it first appeared
        (["Fix\n* a\n", "New\n* b\n", "Fix\n* c\n"], section("Fix", "", "* A", "", "* C") + section("New", "", "* B")),
        # line endings: carriage returns and both together end lines too
        (["Fix\r\n* a\r\n    * b\r* c\r"], section("Fix", "", "* A", "    * B", "", "* C")),
    ],
)
def test_assembly(weave, fragments, expected):
    assert weave(*fragments) == expected


@pytest.mark.parametrize(
    "fragment, line, problem",
    [
        ("* early\nFix\n", 1, "a bullet before any section key"),
        ("Fix\n    * indented first\n", 2, "an indented bullet with no bullet above it"),
        ("Fix\n* a\n        * b\n    * c\n  * d\n", 5, "a bullet goes back beyond its section"),
        # A section's first bullet indented: never filed under the previous section's last bullet.
        ("A\n* a\n    * a1\nB\n    * b1\n", 5, "an indented bullet with no bullet above it"),
        ("Fix\n* a\n        * b\nNew\n    * c\n", 5, "an indented bullet with no bullet above it"),
        ("Fix\n* a\nNew\n* n\nFix\n    * more\n", 6, "an indented bullet with no bullet above it"),
    ],
)
def test_bullets_that_fit_nowhere_are_refused_and_nothing_is_written(weave, tmp_path, fragment, line, problem):
    (tmp_path / "out.rst").write_text("old")
    with pytest.raises(ValueError) as refused:
        weave(fragment)
    assert str(refused.value) == "{}, line {}: {}".format(tmp_path / "fragments" / "01.rst", line, problem)
    assert (tmp_path / "out.rst").read_text() == "old"


@pytest.mark.parametrize("bad", ["undecodable", "folder"])
def test_an_unreadable_fragment_leaves_the_old_output(weave, tmp_path, bad):
    folder = tmp_path / "changes"
    folder.mkdir()
    (folder / "a.rst").write_text("Fix\n* a\n")
    if bad == "folder":
        (folder / "b.rst").mkdir()
    else:
        (folder / "b.rst").write_bytes(b"Fix\n* caf\xe9\n")
    (tmp_path / "out.rst").write_text("old")
    with pytest.raises(IsADirectoryError if bad == "folder" else UnicodeDecodeError):
        weave(folder=folder)
    assert (tmp_path / "out.rst").read_text() == "old"


def test_an_output_that_cannot_be_opened_fails_after_reading(weave):
    with pytest.raises(FileNotFoundError):
        weave("Fix\n* a\n", args=["-o", "no-such-folder/out.rst"])


def test_unknown_arguments_and_a_second_positional_are_ignored(weave, tmp_path):
    text = weave("Fix\n* a\n", args=["extra", "--unknown", "-x"])
    assert text == section("Fix", "", "* A")


def test_the_command_line_overrides_mains_arguments(weave, tmp_path):
    text = weave("Fix\n* a\n", path=str(tmp_path / "elsewhere"), output=str(tmp_path / "elsewhere.rst"))
    assert text == section("Fix", "", "* A")
    assert not (tmp_path / "elsewhere.rst").exists()


def test_mains_arguments_are_the_defaults_of_the_command_line(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "changes").mkdir()
    (tmp_path / "changes" / "a.rst").write_text("New\n* api\n")
    monkeypatch.setattr(sys, "argv", ["logweave"])
    logweave.main("changes", output="log.rst")
    assert (tmp_path / "log.rst").read_text() == section("New", "", "* API")


def test_signatures():
    assert str(inspect.signature(logweave.main)) == (
        "(path='changelog/undistributed/', output='changelog/undistributed.rst')"
    )
    assert str(inspect.signature(build_file)) == "(llist, txt='', indent=-4)"
    assert str(inspect.signature(LList)) == "(key, prev=None)"
    assert str(inspect.signature(LList.set_next)) == "(self, obj)"
    assert LList.__bases__ == (object,) and LList.__module__ == "quarl.utils.logweave"


RUN_AS_MAIN = """
import importlib.machinery, importlib.util
import quarl.utils.logweave as imported
loader = importlib.machinery.ExtensionFileLoader("__main__", imported.__file__)
spec = importlib.util.spec_from_loader("__main__", loader)
spec.loader.exec_module(importlib.util.module_from_spec(spec))
"""


def test_end_to_end_run_as_the_main_program_with_its_defaults(tmp_path):
    folder = tmp_path / "changelog" / "undistributed"
    folder.mkdir(parents=True)
    (folder / "parser.rst").write_text("Fix\n* lumo\n    * Fixed ShowVersion\n")
    (folder / "template.rst").write_text("Fix\n* template\n")
    subprocess.run([sys.executable, "-c", "import quarl.utils.logweave"], cwd=tmp_path, check=True)
    assert not (tmp_path / "changelog" / "undistributed.rst").exists()
    subprocess.run([sys.executable, "-c", RUN_AS_MAIN], cwd=tmp_path, check=True)
    assert (tmp_path / "changelog" / "undistributed.rst").read_text() == section(
        "Fix", "", "* LUMO", "    * Fixed Showversion"
    )

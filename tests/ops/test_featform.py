"""The ops schema generator: saved documentation pages in, ops_schema.py out."""
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from quarl.ops import featform

HERE = pathlib.Path(__file__).parent
PAGES = HERE.parent / "fixtures" / "featform" / "pages"
GOLDEN = HERE / "golden"

HEADER = "from quarl.schemer.util.schemaengine import Any\n\nclass Ops_structure:\n\n    ops_schema = {\n"
EMPTY = "from quarl.schemer.util.schemaengine import Any\n\nclass Ops_structure:\n\n    ops_schema = {\n    }"


@pytest.fixture
def run(tmp_path, monkeypatch):
    """Run main() on a folder from tmp_path/work, the folder listed in the given order (default: sorted);
    returns the generated text."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    real_listdir = os.listdir

    def run(html_path, order=sorted, argv=None):
        monkeypatch.setattr(featform.os, "listdir", lambda path: list(order(real_listdir(path))))
        monkeypatch.setattr(sys, "argv", argv or ["featform", "--html_path", str(html_path)])
        assert featform.main() is None
        return (work / "ops_schema.py").read_text()

    run.work = work
    return run


def page(folder, name, *blocks, cls="syntaxhighlighter-pre"):
    """A saved page holding the given code blocks."""
    folder.mkdir(exist_ok=True)
    body = "".join('<pre class="{}">{}</pre>\n'.format(cls, block) for block in blocks)
    (folder / name).write_text("<html><body>\n<h1>{}</h1>\n{}</body></html>\n".format(name, body))
    return folder


def generated_body(text):
    """The lines of the only page's entry between its key line and its closing line."""
    assert text.startswith(HEADER) and text.endswith("        },\n    }")
    return text[len(HEADER):-len("        },\n    }")].split("\n", 1)[1]


def test_pages_folder_gives_the_golden_module(run):
    # Acl: the worked example, with prose and "Self." blocks dropped; Arp: comments, tabs, bracketed keys
    # and a brace on the line after the assignment, two blocks in one page; AAA and Template are skipped,
    # template.htm (lower case) is read and has no block.
    assert run(PAGES) == (GOLDEN / "ops_schema_pages.txt").read_text()


def test_worked_example(run, tmp_path):
    block = "self.info = {\n    'vrf': {\n        vrf_name: {\n            'state': str,\n        }\n    }\n}"
    text = run(page(tmp_path / "htmls", "Acl.htm", block))
    assert text == HEADER + "\n".join(
        [
            "        'acl': {",
            "            'info': {",
            "                'vrf': {",
            "                    Any(): {",
            "                        'state': Any(),",
            "                    },",
            "                },",
            "            },",
            "        },",
            "    }",
        ]
    )


@pytest.mark.parametrize("names", [[], ["AAA.htm", "Template.htm"]])
def test_no_page_gives_the_six_fixed_lines(run, tmp_path, names):
    folder = tmp_path / "htmls"
    folder.mkdir()
    for name in names:
        page(folder, name, "self.x = {'a': str}")
    text = run(folder)
    assert text == EMPTY
    assert len(text.split("\n")) == 6


@pytest.mark.parametrize(
    "block, body",
    [
        # the sign of a comment that ends its line stays; one followed by text goes with its spaces
        ("self.a = 1  #\nself.b = 2  # two", "            'a': Any(),  #\n            'b': Any(),\n"),
        # a brace on the line after the assignment is pulled up onto the key line
        ("self.info =\n{\n}", "            'info': {\n            },\n"),
        # a block that ends with a line feed leaves a line of twelve spaces
        ("self.a = str\n", "            'a': Any(),\n            \n"),
        # bracketed and unquoted keys become Any(); quoted keys stay; leaf values become Any()
        ("self.x = {\n    [name]: {\n        key: {\n            'v': bool,\n            'w': 'example',\n"
         "        }\n    }\n}",
         "            'x': {\n                Any(): {\n                    Any(): {\n"
         "                        'v': Any(),\n                        'w': Any(),\n"
         "                    },\n                },\n            },\n"),
        # a tab becomes four spaces before the twelve are added
        ("self.x = {\n\t'a': int,\n}", "            'x': {\n                'a': Any(),\n            },\n"),
        # "self" without a dot after it is still selected
        ("selfish = 1", "selfish': Any(),\n"),
        # leading whitespace before "self" is allowed and replaced
        ("\n   self.a = 1", "\n            'a': Any(),\n"),
    ],
)
def test_block_rewriting(run, tmp_path, block, body):
    assert generated_body(run(page(tmp_path / "htmls", "Feat.htm", block))) == body


@pytest.mark.parametrize("block", ["Self.info = {}", "The structure below:\nself.x = 1", "  \n"])
def test_blocks_not_beginning_with_self_are_dropped(run, tmp_path, block):
    text = run(page(tmp_path / "htmls", "Feat.htm", block))
    assert text == HEADER + "        'feat': {\n        },\n    }"


def test_only_elements_with_the_class_are_selected(run, tmp_path):
    text = run(page(tmp_path / "htmls", "Feat.htm", "self.a = 1", cls="syntaxhighlighter-pre-not"))
    assert generated_body(text) == ""


@pytest.mark.parametrize(
    "name, key",
    [("Acl.htm", "acl"), ("Ip.Route.htm", "ip"), ("Vrf", "vrf"), (".hidden", ""), ("notes.txt", "notes")],
)
def test_page_key(run, tmp_path, name, key):
    text = run(page(tmp_path / "htmls", name, "self.a = 1"))
    assert text.split("\n")[5] == "        '{}': {{".format(key)


def test_pages_follow_the_listing_order_and_same_keys_repeat(run, tmp_path):
    folder = page(tmp_path / "htmls", "Acl.htm", "self.a = 1")
    page(folder, "acl.html", "self.b = 1")
    page(folder, "Bgp.htm", "self.c = 1")
    text = run(folder, order=lambda names: sorted(names, reverse=True))
    assert text == HEADER + (
        "        'acl': {\n            'b': Any(),\n        },\n\n"
        "        'bgp': {\n            'c': Any(),\n        },\n\n"
        "        'acl': {\n            'a': Any(),\n        },\n    }"
    )


def test_two_blocks_of_a_page_follow_each_other(run, tmp_path):
    text = run(page(tmp_path / "htmls", "Feat.htm", "self.a = 1", "self.b = 2"))
    assert generated_body(text) == "            'a': Any(),\n            'b': Any(),\n"


def test_a_file_that_is_not_html_is_a_page_without_blocks(run, tmp_path):
    folder = tmp_path / "htmls"
    folder.mkdir()
    (folder / "notes.txt").write_text("self.a = 1\n")
    assert run(folder) == HEADER + "        'notes': {\n        },\n    }"


def test_ignore_and_destfile_are_read_when_main_runs(run, tmp_path, monkeypatch):
    folder = page(tmp_path / "htmls", "Acl.htm", "self.a = 1")
    page(folder, "Bgp.htm", "self.b = 1")
    monkeypatch.setattr(featform, "IGNORE", ("Acl.htm",))
    monkeypatch.setattr(featform, "DESTFILE", "schema_out.py")
    monkeypatch.chdir(run.work)
    monkeypatch.setattr(sys, "argv", ["featform", "--html_path", str(folder)])
    featform.main()
    assert not (run.work / "ops_schema.py").exists()
    assert "'bgp'" in (run.work / "schema_out.py").read_text()
    assert "'acl'" not in (run.work / "schema_out.py").read_text()


def test_the_file_goes_to_the_working_directory_and_replaces_the_old_one(run, tmp_path):
    folder = page(tmp_path / "htmls", "Acl.htm", "self.a = 1")
    (folder / "ops_schema.py").write_text("self.stale = 1\n")  # read as a page like any other entry
    (run.work / "ops_schema.py").write_text("x" * 5000)
    text = run(folder)
    assert "        'ops_schema': {\n        },\n" in text and not text.endswith("x")


# ---- failures ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("argv", [["featform"], ["featform", "--html_path", ".", "--other"]], ids=["missing", "unknown"])
def test_command_line_errors_end_the_process_and_write_nothing(run, argv, capsys):
    with pytest.raises(SystemExit) as ended:
        run(".", argv=argv)
    assert ended.value.code == 2
    assert ("--html_path" if len(argv) == 1 else "--other") in capsys.readouterr().err
    assert not (run.work / "ops_schema.py").exists()


def test_a_missing_folder_fails_before_writing(run, tmp_path):
    with pytest.raises(FileNotFoundError):
        run(tmp_path / "missing")
    assert not (run.work / "ops_schema.py").exists()


def test_an_unreadable_entry_leaves_the_old_file_unchanged(run, tmp_path):
    folder = page(tmp_path / "htmls", "Acl.htm", "self.a = 1")
    (folder / "Sub.htm").mkdir()
    (run.work / "ops_schema.py").write_text("old")
    with pytest.raises(IsADirectoryError):
        run(folder)
    assert (run.work / "ops_schema.py").read_text() == "old"


def test_an_unwritable_destination_fails_after_reading(run, tmp_path, monkeypatch):
    monkeypatch.setattr(featform, "DESTFILE", str(tmp_path / "no-such-folder" / "ops_schema.py"))
    with pytest.raises(FileNotFoundError):
        run(page(tmp_path / "htmls", "Acl.htm", "self.a = 1"))


# ---- pages are data ---------------------------------------------------------------------------------


def test_a_page_name_cannot_break_out_of_its_key(run, tmp_path):
    name = "x'+__import__('os').system('exit 3')+'.htm"
    text = run(page(tmp_path / "htmls", name, "self.a = 1"))
    assert text.split("\n")[5] == "        'x\\'+__import__(\\'os\\')': {"
    namespace = {}
    exec(compile(text, "ops_schema.py", "exec"), namespace)
    assert list(namespace["Ops_structure"].ops_schema) == ["x'+__import__('os')"]


@pytest.mark.parametrize(
    "block, found",
    [
        ("self.a = {\n    **__import__('os').environ,\n}", "**__import__"),
        ("self.a = {\n    __import__('os').getcwd(): 1,\n}", "__import__('os').getcwd()"),
        ("self.a = {\n    ('k' if __import__('os').system('true') else 'j'): str,\n}", "'k' if __import__"),
    ],
)
def test_a_page_whose_structure_turns_into_code_is_refused(run, tmp_path, block, found):
    (run.work / "ops_schema.py").write_text("old")
    with pytest.raises(ValueError) as refused:
        run(page(tmp_path / "htmls", "Evil.htm", block))
    message = str(refused.value)
    assert message.startswith("Evil.htm: the page's structure turns into code, not schema data, at line ")
    assert found in message and message.endswith("; nothing was written")
    assert (run.work / "ops_schema.py").read_text() == "old"


def test_generated_text_that_does_not_compile_is_written_as_it_is(run, tmp_path):
    # A one-line dict loses its closing brace to the leaf rewriting: broken, but it runs nothing.
    text = run(page(tmp_path / "htmls", "Feat.htm", "self.x = {'ip': str}"))
    assert generated_body(text) == "            'x': {'ip': Any(),\n"


# ---- the module -------------------------------------------------------------------------------------


def test_module_attributes_and_documentation():
    assert featform.IGNORE == ("AAA.htm", "Template.htm")
    assert featform.DESTFILE == "ops_schema.py"
    assert str(inspect.signature(featform.main)) == "()"
    assert featform.main.__doc__ is None
    doc = featform.__doc__
    assert doc.startswith("\nFunction:\n    Generate ops_schema.py according to Quarl Models in wiki.\n\nUsage:\n")
    assert doc.endswith("    For example:\n    python featform.py --html_path htmls\n")
    assert "        - Acl.htm\n        - Arp.htm\n        - Bgp.htm\n        - ...\n\n" in doc


RUN_AS_MAIN = """
import importlib.machinery, importlib.util, sys
import quarl.ops.featform as imported
loader = importlib.machinery.ExtensionFileLoader("__main__", imported.__file__)
spec = importlib.util.spec_from_loader("__main__", loader)
spec.loader.exec_module(importlib.util.module_from_spec(spec))
"""


def test_importing_runs_nothing(tmp_path):
    subprocess.run([sys.executable, "-c", "import quarl.ops.featform"], cwd=tmp_path, check=True)
    assert list(tmp_path.iterdir()) == []


def test_end_to_end_run_as_the_main_program_then_import_the_schema(tmp_path):
    shutil.copytree(PAGES, tmp_path / "htmls")
    for name in os.listdir(tmp_path / "htmls"):
        if name not in ("Acl.htm", "AAA.htm", "Template.htm"):
            os.remove(tmp_path / "htmls" / name)
    subprocess.run([sys.executable, "-c", RUN_AS_MAIN, "--html_path", "htmls"], cwd=tmp_path, check=True)
    generated = (tmp_path / "ops_schema.py").read_text()
    assert generated.endswith("        },\n    }")
    sys.path.insert(0, str(tmp_path))
    try:
        import ops_schema
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("ops_schema", None)
    from quarl.schemer.util.schemaengine import Any

    assert ops_schema.Ops_structure.ops_schema == {"acl": {"info": {"vrf": {Any(): {"state": Any()}}}}}

"""The user guide (docs/) runs: every command a page shows output for is run on a copy of the examples, and
its output is the page's.

A page marks an output block with a comment naming the command:

    <!-- output of: python examples/guide/mock_testbed.py -->        the block is the whole standard output
    <!-- end of the output of: quarl run ... -->                      the block is how the output ends

Paths below the copy's folder are shown relative to it, as they are when the command runs in a checkout.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DOCS = REPO / "docs"
BLOCK = re.compile(r"<!-- (output|end of the output) of: (.+?) -->\n```text\n(.*?)```", re.S)


def blocks():
    found = []
    for page in sorted(DOCS.glob("*.md")):
        for kind, command, text in BLOCK.findall(page.read_text()):
            found.append(pytest.param(kind, command, text, id="%s: %s" % (page.name, command)))
    return found


def run(command, folder):
    """The command's standard output, run in `folder` with this interpreter and its console scripts."""
    words = shlex.split(command)
    program = pathlib.Path(sys.executable).parent / words[0]
    words[0] = sys.executable if words[0] == "python" else str(program)
    done = subprocess.run(words, cwd=folder, capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, COLUMNS="120"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout.replace(str(folder) + os.sep, "")


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A folder holding a copy of the examples, as the top folder of a checkout holds them."""
    folder = tmp_path_factory.mktemp("checkout")
    shutil.copytree(REPO / "examples", folder / "examples")
    return folder


@pytest.mark.parametrize("kind, command, text", blocks())
def test_every_page_shows_the_output_its_command_gives(checkout, kind, command, text):
    output = run(command, checkout)
    if kind == "output":
        assert output == text
    else:
        assert output.endswith(text)


def test_every_guide_example_is_run_by_a_page_and_every_page_is_in_the_index():
    commands = " ".join(command for _, command, _ in (block.values for block in blocks()))
    scripts = {path.relative_to(REPO).as_posix() for path in (REPO / "examples" / "guide").rglob("*.py")}
    run_directly = {script for script in scripts if script in commands}
    assert run_directly, "no guide page runs an example"
    helpers = {"examples/guide/harness/lab_harness.py", "examples/guide/triggers/lab_triggers.py"}
    assert scripts - run_directly == helpers  # modules the run scripts load
    index = (DOCS / "README.md").read_text()
    assert all("(%s)" % page.name in index for page in DOCS.glob("*.md") if page.name != "README.md")
    assert "(docs/README.md)" in (REPO / "README.md").read_text()

"""Start-up: package initialisers load only what the imported module needs, and the program's help still
lists every command."""
import pytest

UNLOADED = """
import sys
{statement}
print(" ".join(sorted(name for name in {modules!r} if name in sys.modules)))
"""


@pytest.mark.parametrize("statement, modules", [
    # The configuration package's initialiser leaves the testbed loader and the connections alone.
    ("import quarl.conf.base.attributes",
     ["kavex.topology.loader", "kavex.topology.device", "connix.mock", "quarl.conf.base.device", "yaml"]),
    # Re-exported names load their modules when they are read, not with the package.
    ("import quarl.utils.diff", ["quarl.utils.sift", "kavex.topology.loader"]),
    # The literal parser of query texts loads with the first query that needs it.
    ("import quarl.utils.sift", ["ast"]),
    ("import quarl.schemer.util.exceptions", ["quarl.schemer._schemer"]),
    ("import quarl.verity, quarl.carver", ["quarl.verity._verity", "quarl.carver._carver"]),
    # The test engine and the commands that load it: the goto check loads its suggestion's matcher when it needs it.
    ("import kavex.trialbook, kavex.jobwarden, quarl.cli.commands.parser, quarl.cli.commands.learn", ["difflib"]),
])
def test_imports_leave_unneeded_modules_unloaded(python, statement, modules):
    done = python(UNLOADED.format(statement=statement, modules=modules))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == []


def test_re_exported_names_load_on_first_read(python):
    done = python(
        "import sys, quarl.utils, quarl.carver\n"
        "assert 'Sift' in dir(quarl.utils) and 'extend' in dir(quarl.carver), 'dir() lists re-exported names'\n"
        "assert 'quarl.utils.sift' not in sys.modules and 'quarl.carver._carver' not in sys.modules\n"
        "from quarl.utils import *\n"
        "from quarl.schemer import Schemer\n"
        "from quarl.verity import Predicate\n"
        "import quarl.carver\n"
        "print(Sift.__module__, Schemer.__module__, Predicate.__module__, quarl.carver.extend.__module__)\n"
        "quarl.utils.Nothing\n"
    )
    assert done.stdout.split() == ["quarl.utils.sift", "quarl.schemer._schemer", "quarl.verity._verity",
                                   "quarl.carver._carver"]
    assert "AttributeError: module 'quarl.utils' has no attribute 'Nothing'" in done.stderr


def test_end_to_end_help_lists_every_command(quarl):
    result = quarl("--help")
    commands = result.stdout.split("Commands:\n")[1].split("\n\n")[0]
    assert [line.split()[0] for line in commands.splitlines()] == ["create", "learn", "parse", "run", "shell",
                                                                   "vantor"]
    assert result.returncode == 0

"""The console capture of parse and learn sets the root logger's level to INFO: every logger that takes its level from
the root's answers anew whether INFO is enabled, and the capture walks the loggers only where the level changes, reading
no object of the mapping of loggers after the code it runs has freed it."""
import pytest

from ..conftest import EXAMPLE_TESTBED
from .conftest import run_program
from .test_device_commands import lab_of

# In the program's process: device code logs through `log` as its device connects (the program runs with -q, so the
# logger answers that INFO is not enabled, and caches the answer) and as its show version is parsed, in the capture.
DEVICE_CODE_LOGGING = """
import logging
from connix.mock import MockConnection
from quarl.libs.parser.lumo.show_version import ShowVersion

%s

connect, cli = MockConnection.connect, ShowVersion.cli


def connect_logged(self, *args, **kwargs):
    log.info("connecting")
    return connect(self, *args, **kwargs)


def cli_logged(self, output=None):
    log.info("parsing show version")
    return cli(self, output)


MockConnection.connect, ShowVersion.cli = connect_logged, cli_logged
"""

# Loggers of a class of their own, made as logging.getLogger makes them: the class decides their level.
LOGGER_OF_CLASS = """
logging.setLoggerClass(%s)
made = logging.getLogger("vendor")
logging.setLoggerClass(logging.Logger)
"""

NEVER_QUIETER_THAN_THE_ROOT = LOGGER_OF_CLASS % """type("NeverQuieter", (logging.Logger,), {
    "getEffectiveLevel": lambda self: min(logging.Logger.getEffectiveLevel(self), logging.root.level)})""" + """
made.setLevel(logging.ERROR)
log = made
"""

# The level of the logger is a property, the root's; its child's level comes from it.
LEVEL_READ_FROM_THE_ROOT = LOGGER_OF_CLASS % """type("RootsLevel", (logging.Logger,), {
    "level": property(lambda self: logging.root.level, lambda self, level: None)})""" + """
log = logging.getLogger("vendor.lib")
"""


@pytest.mark.parametrize("argv, console", [
    (["parse", "show version"], "R1_show-version_console.txt"),
    (["learn", "platform"], "platform_lumo_R1_console.txt"),
])
@pytest.mark.parametrize("logger", [
    "log = logging",
    NEVER_QUIETER_THAN_THE_ROOT,
    LEVEL_READ_FROM_THE_ROOT,
], ids=["root", "effective level of its class", "level of its parent a property"])
def test_device_code_s_info_records_reach_the_console_after_its_logger_answered_for_info(python, tmp_path, argv,
                                                                                        console, logger):
    done = run_program(python, tmp_path, [*argv, "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output",
                                          "out", "-q"], DEVICE_CODE_LOGGING % logger)
    assert done.returncode == 0, done.stderr
    lines = (tmp_path / "out" / console).read_text().splitlines()
    assert "parsing show version" in lines, lines


# In the program's process: a logger that takes its level from the root's counts the clearings of its cache (those of
# Logger.setLevel, and of a walk of the loggers as a level is set), and the count is written into the file "cleared"
# as the program ends.
COUNTING_CLEARINGS_OF_A_LOGGER = """
import atexit, logging

cleared = []


class Counted(dict):
    def clear(self):
        cleared.append(self)
        super().clear()


logging.getLogger("tests.levels.probe")._cache = Counted()
atexit.register(lambda: open("cleared", "w").write(str(len(cleared))))
"""


@pytest.mark.parametrize("argv", [
    ["parse", "show version", "show ip interface brief"],
    ["learn", "platform,config", "--single-process"],
])
def test_no_step_taken_for_each_device_walks_the_loggers(python, tmp_path, argv):
    """The capture of each device's command or feature sets the root logger's level (which -q left at WARNING):
    a walk of the loggers where it is at that level already (from the first capture on) made the time per device
    grow with the devices."""
    cleared = []
    for count in (2, 6):
        folder = tmp_path / str(count)
        folder.mkdir()
        testbed = lab_of(folder, ["D%d" % i for i in range(count)])
        done = run_program(python, folder, [*argv, "--testbed-file", testbed, "--output", "out", "-q"],
                           COUNTING_CLEARINGS_OF_A_LOGGER)
        assert done.returncode == 0, done.stderr
        cleared.append(int((folder / "cleared").read_text()))
    assert cleared[0] == cleared[1]


# In the program's process, what the mapping of loggers holds as the capture walks it.  As a device connects, an object
# joins the mapping that, asked its class, gives its place there to None (its last reference) and its class as
# logging's Logger; its cache is a property, which runs on the object as the capture reads it (a freed one is freed
# again as it ends).
LEAVING_AS_ITS_CLASS_IS_ASKED = """
import logging
from connix.mock import MockConnection


class Leaving:
    @property
    def __class__(self):
        logging.root.manager.loggerDict["leaving"] = None
        return logging.Logger

    @property
    def _cache(self):
        return {}


connect = MockConnection.connect


def connect_leaving(self, *args, **kwargs):
    logging.root.manager.loggerDict["leaving"] = Leaving()
    return connect(self, *args, **kwargs)


MockConnection.connect = connect_leaving
"""

# Two loggers whose parents were set by hand, each the other's.
EACH_OTHER_S_PARENT = """
import logging

one, other = logging.getLogger("tests.levels.one"), logging.getLogger("tests.levels.other")
one.parent, other.parent = other, one
"""


# learn in a single process: a capture that hangs hangs in the process that the test's deadline ends.
@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "platform", "--single-process"]])
@pytest.mark.parametrize("mapping", [LEAVING_AS_ITS_CLASS_IS_ASKED, EACH_OTHER_S_PARENT],
                         ids=["an object leaving as its class is asked", "loggers each other's parent"])
def test_the_capture_walks_whatever_the_mapping_of_loggers_holds(python, tmp_path, argv, mapping):
    """The capture read the leaving object after it was freed (the sanitizer build tells), and went round the two
    loggers for ever, where Ctrl-C could not end it."""
    done = run_program(python, tmp_path, [*argv, "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output",
                                          "out", "-q"], mapping)
    assert done.returncode == 0, done.stderr

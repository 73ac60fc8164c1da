import os
import pickle
import sys

import dill
import pytest

from quarl.cli.commands import shell

EXAMPLE_TESTBED = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir,
                                               "examples", "testbed.yaml"))
RULE = "\n" + "-" * 79 + " " * 12


def banner(tb_file, pickle_path=None):
    text = ("Welcome to Kavex Interactive Shell\n==================================\nPython " + sys.version
            + "\n\n>>> from quarl.conf import Quarl\n>>> testbed = Quarl.init('" + str(tb_file) + "')")
    if pickle_path is not None:
        text += "\n>>> with open('%s', 'rb') as f:\n>>>     pickle_data = dill.load(f)" % pickle_path
    return text + RULE


class Shells:
    """Stands in for both shells and records how they were started."""

    def __init__(self):
        self.calls = []

    def interact(self, **kwargs):
        self.calls.append(("console", kwargs, list(sys.argv)))

    def start_ipython(self, **kwargs):
        self.calls.append(("ipython", kwargs, list(sys.argv)))
        return "ipython result"

    class Config:
        def __init__(self):
            self.TerminalInteractiveShell = type("Section", (), {})()


@pytest.fixture
def shells(monkeypatch):
    fake = Shells()
    monkeypatch.setattr(shell, "code", fake)
    monkeypatch.setattr(shell, "start_ipython", None)
    monkeypatch.setattr(sys, "argv", ["/usr/bin/quarl", "shell"])
    return fake


def start(argv):
    command = shell.ShellCommand(prog="quarl shell")
    return command.run(command.parse_args(argv))


def test_class_and_options():
    cls = shell.ShellCommand
    assert cls.__bases__ == (shell.Command,) and cls.name == "shell"
    assert cls.help == "enter Python shell, loading a Kavex testbed file and/or pickled data"
    assert cls.description == ("\nEnters typical python interactive shell, setting global variable 'testbed' and\n"
                               "'pickle_data', containing the loaded testbed objects, and unpickled data.\n")
    parser = shell.ShellCommand(prog="quarl shell").parser
    options = [(a.option_strings, a.dest, a.metavar, a.default, a.help) for a in parser._actions[1:]]
    assert options == [(["--testbed-file"], "testbed", "FILE", None, "testbed file to load"),
                       (["--pickle-file"], "pickle_file", "FILE", None, "input file to unpickled into usable data"),
                       (["--no-ipython"], "ipython", None, True, "do not use IPython (when installed)")]


def test_no_options_gives_empty_names_and_the_default_banner(shells):
    assert start([]) is None
    (kind, kwargs, argv), = shells.calls
    assert kind == "console" and kwargs == {"banner": banner(None), "local": {"testbed": None, "pickle_data": None}}
    assert list(kwargs["local"]) == ["testbed", "pickle_data"]
    assert kwargs["banner"].endswith(" " * 12)


def test_testbed_and_pickle_are_loaded(shells, tmp_path):
    path = tmp_path / "data.pkl"
    path.write_bytes(dill.dumps({}))  # a false value is still handed over and announced
    start(["--testbed-file", EXAMPLE_TESTBED, "--pickle-file", str(path)])
    (_, kwargs, _), = shells.calls
    testbed = kwargs["local"]["testbed"]
    assert sorted(testbed.devices) == ["R1", "R2", "R3"]
    assert kwargs["local"]["pickle_data"] == {}
    assert kwargs["banner"] == banner(EXAMPLE_TESTBED, path)


def test_empty_pickle_path_counts_as_not_given(shells, monkeypatch):
    monkeypatch.setattr(shell, "open", lambda *a: pytest.fail("nothing may be opened"), raising=False)
    start(["--pickle-file", ""])
    assert shells.calls[0][1]["banner"] == banner(None)


def test_testbed_is_loaded_only_when_given_and_a_false_one_is_kept(shells, monkeypatch):
    class FalseTestbed:
        testbed_file = "never shown"

        def __bool__(self):
            return False

    loads = []
    monkeypatch.setattr(shell, "Quarl", type("Quarl", (), {"init": lambda path: loads.append(path)
                                                             or FalseTestbed()}))
    start([])
    assert loads == []
    start(["--testbed-file", "tb.yaml"])
    assert loads == ["tb.yaml"]
    kwargs = shells.calls[1][1]
    assert isinstance(kwargs["local"]["testbed"], FalseTestbed) and kwargs["banner"] == banner(None)


def test_bad_testbed_file_is_refused_by_the_parser(shells, tmp_path, capsys):
    with pytest.raises(SystemExit):
        start(["--testbed-file", str(tmp_path / "missing.yaml")])
    assert "no such file" in capsys.readouterr().err and shells.calls == []


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("directory", IsADirectoryError),
    (b"not a pickle", pickle.UnpicklingError),
    (b"", EOFError),
    (b"cnowhere\nx\n.", ModuleNotFoundError),
])
def test_unreadable_pickle_fails_before_any_shell_and_closes_the_file(shells, monkeypatch, tmp_path, content,
                                                                      error):
    path = tmp_path / "data.pkl"
    if content == "directory":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    opened = []

    def tracking_open(*args):
        opened.append(open(*args))
        return opened[-1]

    monkeypatch.setattr(shell, "open", tracking_open, raising=False)
    # One line that names the file, in a class that a caller catching what loading raises still catches.
    with pytest.raises(error, match="^cannot load --pickle-file '%s': [^\n]+$" % path) as caught:
        start(["--pickle-file", str(path)])
    assert type(caught.value.__cause__) is error
    if isinstance(caught.value, OSError):
        assert caught.value.errno == caught.value.__cause__.errno
    assert shells.calls == [] and all(f.closed for f in opened)


@pytest.mark.parametrize("content, problem", [
    (None, "No such file or directory"),
    ("directory", "Is a directory"),
    (b"", "not a whole pickle (empty or cut short)"),
    (b'{"answer": 42}', "not a whole pickle (invalid load key, '{')"),
    (dill.dumps({"answer": 42})[:-3], "not a whole pickle (pickle data was truncated)"),
    (b"cnowhere\nx\n.", "its data cannot be loaded here: ModuleNotFoundError: No module named 'nowhere'"),
])
def test_a_file_that_is_no_testbed_pickle_is_refused_in_one_line_naming_it(quarl, tmp_path, content, problem):
    path = tmp_path / "data.pkl"
    if content == "directory":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    result = quarl("shell", "--pickle-file", "data.pkl", "--no-ipython", stdin="print('shell started')\n")
    assert result.returncode == 1 and "shell started" not in result.stdout + result.stderr
    assert result.stderr.splitlines()[-1] == "quarl shell: error: cannot load --pickle-file 'data.pkl': " + problem
    assert "Traceback" not in result.stderr


def test_ipython_gets_the_banner_and_names_and_an_argv_without_leftovers(shells, monkeypatch):
    monkeypatch.setattr(shell, "start_ipython", shells.start_ipython)
    monkeypatch.setattr(shell, "Config", Shells.Config, raising=False)
    assert start(["--unknown", "x"]) == "ipython result"
    (kind, kwargs, argv), = shells.calls
    assert kind == "ipython" and argv == ["/usr/bin/quarl"]
    assert kwargs["config"].TerminalInteractiveShell.banner1 == banner(None)
    assert kwargs["user_ns"] == {"testbed": None, "pickle_data": None}


def test_no_ipython_uses_the_console_and_keeps_argv(shells, monkeypatch):
    monkeypatch.setattr(shell, "start_ipython", shells.start_ipython)
    start(["--no-ipython", "--unknown", "x"])
    (kind, kwargs, argv), = shells.calls
    assert kind == "console" and argv == ["/usr/bin/quarl", "--unknown", "x"]


@pytest.mark.parametrize("argv, expected_argv, verbose", [
    ([], ["/usr/bin/quarl"], 0),
    (["-v", "--no-ipython"], ["/usr/bin/quarl"], 1),
    (["--other", "value", "-v", "extra"], ["/usr/bin/quarl", "--other", "value", "extra"], 1),
])
def test_shared_argument_step(monkeypatch, argv, expected_argv, verbose):
    before = ["/usr/bin/quarl", "shell", "-v"]
    monkeypatch.setattr(sys, "argv", before)
    args = shell.ShellCommand(prog="quarl shell").parse_args(argv)
    assert sys.argv == expected_argv and before == ["/usr/bin/quarl", "shell", "-v"]
    assert args.verbose == verbose and args.testbed is None and args.pickle_file is None


def test_shell_from_the_program_with_non_interactive_stdin(quarl):
    lines = ["print(sorted(testbed.devices), pickle_data)", "testbed.devices['R1'].connect(log_stdout=False)",
             "print(testbed.devices['R1'].parse('show version')['version']['version'])",
             "print(testbed.find_devices(aliases=['uut']))"]
    result = quarl("shell", "--testbed-file", EXAMPLE_TESTBED, "--no-ipython", stdin="\n".join(lines) + "\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.replace(">>> ", "") == "['R1', 'R2', 'R3'] None\n17.6.3\n[<Device R1>]\n"
    assert "Traceback" not in result.stderr and "QuarlLibsConfNotAvailableWarning" not in result.stderr
    assert banner(EXAMPLE_TESTBED) in result.stderr  # the console writes its banner to stderr


def test_ipython_shell_from_the_program_with_non_interactive_stdin(quarl, tmp_path):
    pytest.importorskip("IPython")
    path = tmp_path / "data.pkl"
    path.write_bytes(dill.dumps({"answer": 42}))
    result = quarl("shell", "--pickle-file", str(path), stdin="print('answer is', pickle_data['answer'])\n")
    assert result.returncode == 0, result.stderr
    assert "answer is 42" in result.stdout


SECRETS = {"enable_password": "EnablePW-1", "secret": "SecretWord-2", "token": "Token-3", "api_key": "ApiKey-4",
           "password": "Password-5"}


@pytest.mark.parametrize("console", [["--no-ipython"], []], ids=["console", "IPython"])
def test_the_shell_shows_every_secret_of_the_testbed_masked_and_code_reads_it_in_full(quarl, tmp_path, console):
    if not console:
        pytest.importorskip("IPython")
    fields = "".join("\n      %s: %s" % item for item in SECRETS.items())
    (tmp_path / "r1.yaml").write_text("commands: {show version: v1}\n")
    (tmp_path / "lab.yaml").write_text(
        "testbed:\n  credentials:\n    default:\n      username: admin%s\n" % fields
        + "  servers:\n    tftp:\n      address: 192.0.2.10\n      username: tftp\n      password: ServerPW-6\n"
        "devices:\n  R1:\n    credentials:\n      rest: {username: api, token: DeviceToken-7}\n"
        "    connections:\n      cli: {class: mock, recording: r1.yaml, password: LinePW-8}\n"
        "      defaults: {via: cli, password: DefaultPW-9}\n")
    shown = ["testbed.credentials", "testbed.servers", "testbed.servers.tftp", "testbed.credentials['default']",
             "testbed.devices['R1'].credentials", "testbed.devices['R1'].connections", "vars(testbed.devices['R1'])"]
    asked = "print(testbed.credentials['default']['enable_password'], testbed.servers.tftp.password)"
    result = quarl("shell", "--testbed-file", "lab.yaml", *console, stdin="\n".join(shown + [asked]) + "\n")
    assert result.returncode == 0, result.stderr
    assert "'username': 'admin'" in result.stdout and "'***'" in result.stdout
    asked_for = {"EnablePW-1": 1, "ServerPW-6": 1}  # only where code reads them
    for secret in list(SECRETS.values()) + ["ServerPW-6", "DeviceToken-7", "LinePW-8", "DefaultPW-9"]:
        assert result.stdout.count(secret) == asked_for.get(secret, 0), secret
    assert "EnablePW-1 ServerPW-6" in result.stdout

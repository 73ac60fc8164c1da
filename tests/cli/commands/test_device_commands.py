"""What the three device commands (parse, learn, vantor) share, as a user meets it through the installed `quarl`
program: which stream gets what, the exit status, the --via words and the feature words."""
import contextlib
import fcntl
import importlib
import json
import os
import re
import resource
import shlex
import signal
import socket
import stat
import subprocess
import sys
import time
import zipfile

import pytest
import yaml

from ..conftest import EXAMPLE_TESTBED
from .conftest import (LOG_TIME, RESULT_RECORD, files_outside, program_code, renamed_testbed, result_files,
                       run_program)

CONTROLLER_TESTBED = os.path.join(os.path.dirname(EXAMPLE_TESTBED), "controller.yaml")


def json_documents(text):
    """The JSON documents that make up `text`, one after another; anything else in it fails to decode."""
    decoder, documents, at = json.JSONDecoder(), [], 0
    while text[at:].strip():
        at += len(text[at:]) - len(text[at:].lstrip())
        document, at = decoder.raw_decode(text, at)
        documents.append(document)
    return documents


# ---- streams --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("verbosity", [[], ["-v"], ["-vv"]])
def test_parse_prints_nothing_but_its_results_on_standard_output(quarl, verbosity):
    # R3 refuses the connection, so its command fails: the failure and its traceback go to standard error.
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, *verbosity)
    assert done.returncode == 0, done.stderr
    documents = json_documents(done.stdout)
    assert [next(iter(document)) for document in documents] == ["version", "platform"]
    assert "Issue with the parser show version" in done.stderr and "Traceback (most recent call last)" in done.stderr
    assert "device R3 is not connected" in done.stderr


@pytest.mark.parametrize("argv", [
    ["learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R9", "--output", "out"],
    ["vantor", "interface", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R9", "--output", "out"],
])
def test_errors_go_to_standard_error_when_the_summaries_go_to_standard_output(quarl, argv):
    done = quarl(*argv)
    assert done.returncode == 1
    assert "No devices provided exists" in done.stderr and "No devices provided exists" not in done.stdout
    assert "Learning '[" in done.stdout  # the start line is no error


def test_the_summaries_stay_on_standard_output(quarl):
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out")
    assert done.returncode == 0, done.stderr
    assert "Quarl Parse Summary for R1" in done.stdout and "Quarl Parse Summary" not in done.stderr


# ---- usage and exit status ------------------------------------------------------------------------------------

def test_parse_without_a_command_is_a_usage_error(quarl, tmp_path):
    done = quarl("parse", "--testbed-file", EXAMPLE_TESTBED, "--output", "out")
    assert done.returncode == 2
    assert "usage: quarl parse" in done.stderr
    assert done.stderr.splitlines()[-1] == "quarl parse: error: the following arguments are required: COMMANDS (show commands, or all)"
    assert not (tmp_path / "out").exists()  # nothing ran


@pytest.mark.parametrize("argv, shown", [
    (["parse", "show version", "--output", "out"], "Could not find device 'R9' in Testbed file"),
    (["learn", "platform", "--output", "out"], "Device 'R9' does not exist in the  Testbed file"),
    (["vantor", "/api/v1/system", "--via", "R1:rest", "--output", "out"],
     "Device 'R9' does not exists in the  Testbed file"),
])
def test_a_named_device_the_testbed_lacks_fails_the_run(quarl, tmp_path, argv, shown):
    done = quarl(*argv, "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "R9")
    assert done.returncode == 1, done.stdout + done.stderr
    assert shown in done.stdout + done.stderr
    assert list((tmp_path / "out").glob("*R1_*")), "R1 was handled all the same"


@pytest.mark.parametrize("command", [["parse", "show version"], ["learn", "platform"], ["vantor", "interface"]])
def test_a_via_word_without_a_colon_is_refused_alike(quarl, command):
    done = quarl(*command, "--testbed-file", EXAMPLE_TESTBED, "--via", "R1", "--output", "out")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == ("quarl %s: error: --via 'R1': expected one device and one connection as "
                                            "DEVICE:CONNECTION, such as \"dravo-1:ssh\"" % command[0])


# ---- options a user mistypes ----------------------------------------------------------------------------------

@pytest.mark.parametrize("argv, error", [
    (["learn", "interface", "--devcies", "R1", "--ouput", "snap", "--testbed-file", EXAMPLE_TESTBED],
     "unknown option '--devcies': did you mean '--devices'?"),
    (["learn", "interface", "--devices", "R1", "--ouput=snap", "--testbed-file", EXAMPLE_TESTBED],
     "unknown option '--ouput': did you mean '--output'?"),
    (["parse", "show version", "--rwa", "--testbed-file", EXAMPLE_TESTBED, "--output", "snap"],
     "unknown option '--rwa': did you mean '--raw'?"),
    (["vantor", "interface", "-devices", "C1", "--testbed-file", CONTROLLER_TESTBED, "--output", "snap"],
     "unknown option '-devices': did you mean '--devices'?"),
    (["shell", "--no-ipyton"], "unknown option '--no-ipyton': did you mean '--no-ipython'?"),
    (["create", "trigger", "--trigger-nme", "T", "--action", "a", "--undo-action", "b"],
     "unknown option '--trigger-nme': did you mean '--trigger-name'?"),
    (["create", "parser", "--parser-name", "P", "--oss", "lumo"], "unknown option '--oss': did you mean '--os'?"),
    (["parse", "show version", "--timeout", "-1", "--testbed-file", EXAMPLE_TESTBED, "--output", "snap"],
     "argument --timeout: expected 0 (no timeout) or more, not -1"),
    # An option in another case, or with a dash pasted from a document (em, en, minus), which argparse would take
    # for an argument: parse would run it as a show command, learn as a feature.
    (["learn", "interface", "--testbed-file", EXAMPLE_TESTBED, "--DEVICES", "R1", "--output", "o"],
     "unknown option '--DEVICES': did you mean '--devices'?"),
    (["learn", "interface", "--testbed-file", EXAMPLE_TESTBED, "\u2014devices", "R1", "--output", "o"],
     "unknown option '\u2014devices': did you mean '--devices'?"),
    (["parse", "show version", "\u2013devices", "R1", "--testbed-file", EXAMPLE_TESTBED],
     "unknown option '\u2013devices': did you mean '--devices'?"),
    (["vantor", "interface", "--testbed-file", CONTROLLER_TESTBED, "\u2212\u2212Output=snap"],
     "unknown option '\u2212\u2212Output': did you mean '--output'?"),
    (["learn", "interface", "\u2014dev", "R1", "--testbed-file", EXAMPLE_TESTBED], "unknown option '\u2014dev': did you "
     "mean '--devices'?"),  # an abbreviation, as argparse reads one
    (["parse", "show version", "\u2014rwa", "--testbed-file", EXAMPLE_TESTBED],
     "unknown option '\u2014rwa': did you mean '--raw'?"),
    # An abbreviation that begins two options is ambiguous, as argparse says of its ASCII form; one that begins a
    # single option is that option's misspelling, in another case too.
    (["parse", "show version", "\u2014de", "R1", "--testbed-file", EXAMPLE_TESTBED],
     "ambiguous option: \u2014de could match --devices, --developer"),
    (["parse", "show version", "--DEV=R1", "--testbed-file", EXAMPLE_TESTBED],
     "ambiguous option: --DEV=R1 could match --devices, --developer"),
    (["learn", "interface", "--testbed-file", EXAMPLE_TESTBED, "--Dev", "R1"],
     "unknown option '--Dev': did you mean '--devices'?"),
])
def test_a_mistyped_option_is_a_usage_error_before_anything_runs(quarl, tmp_path, argv, error):
    done = quarl(*argv, stdin="")
    assert done.returncode == 2, done.stdout + done.stderr
    prog = " ".join(argv[:2] if argv[0] == "create" else argv[:1])
    assert done.stderr.splitlines()[-1] == "quarl %s: error: %s" % (prog, error)
    assert "Checking if cookiecutter" not in done.stdout + done.stderr
    assert list(tmp_path.iterdir()) == []  # no device contacted, no output folder, no project


@pytest.mark.parametrize("module, command, argv, left", [
    # After "--" every word is an argument: this one is no misspelling of the option it spells.
    ("parser", "ParserCommand", ["show version", "--testbed-file", "tb.yaml", "--", "--output"], ["--", "--output"]),
    # Neither the negation of the word typed, nor the option it negates, is what it meant.
    ("shell", "ShellCommand", ["--ipython"], ["--ipython"]),
    ("learn", "LearnCommand", ["interface", "--no-single-process"], ["--no-single-process"]),
    # A dashed word with a blank is an argument, as argparse reads it.
    ("learn", "LearnCommand", ["interface", "\u2014devices R1"], []),
])
def test_a_word_that_is_no_option_meant_is_left_with_a_warning(monkeypatch, capsys, module, command, argv, left):
    monkeypatch.setattr(sys, "argv", ["/bin/quarl"])
    command_class = getattr(importlib.import_module("quarl.cli.commands." + module), command)
    command_class(prog="quarl x").parse_args(argv)
    assert sys.argv == ["/bin/quarl"] + left
    warnings = capsys.readouterr().err.splitlines()
    assert warnings == (["quarl x: warning: unrecognised arguments (left in the process arguments for other "
                         "readers): %s" % shlex.join(left)] if left else [])


@pytest.mark.parametrize("argv, left", [
    (["--dev", "R1"], None),  # an abbreviation argparse takes
    (["--devices", "R1", "--", "--outptu", "\u2014devices"], ["--", "--outptu", "\u2014devices"]),
])
def test_an_abbreviation_and_the_words_after_the_separator_are_left_to_argparse(quarl, tmp_path, argv, left):
    done = quarl("learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--output", "out", *argv)
    assert done.returncode == 0, done.stdout + done.stderr
    assert result_files(tmp_path / "out") == ["connection_R1.txt", "platform_lumo_R1_console.txt",
                                              "platform_lumo_R1_ops.txt"]
    assert [line for line in done.stderr.splitlines() if "warning:" in line] == (
        ["quarl learn: warning: unrecognised arguments (left in the process arguments for other readers): " +
         shlex.join(left)] if left else [])


def test_other_unknown_words_are_named_in_one_warning_line_and_the_run_goes_on(quarl, tmp_path):
    done = quarl("learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out",
                 "--color", "never")
    assert done.returncode == 0, done.stdout + done.stderr
    assert [line for line in done.stderr.splitlines() if "warning" in line] == [
        "quarl learn: warning: unrecognised arguments (left in the process arguments for other readers): "
        "--color never"]
    assert (tmp_path / "out" / "platform_lumo_R1_ops.txt").exists()


@pytest.mark.parametrize("argv, word", [
    (["parse", "show version"], "r1:rest"),
    (["learn", "platform"], "R9:cli"),
    (["vantor", "/api/v1/system"], "r1:rest"),
])
def test_a_via_word_for_no_device_of_the_testbed_fails_the_run_before_it_starts(quarl, tmp_path, argv, word):
    # The first word names R1 by its alias: that one is right.
    done = quarl(*argv, "--testbed-file", EXAMPLE_TESTBED, "--via", "uut:rest", word, "--output", "out")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == ("quarl %s: error: --via '%s': the testbed has no device named or aliased "
                                            "'%s'" % (argv[0], word, word.split(":")[0]))
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv", [
    ["quarl", "parse", "all", "--testbed-file", EXAMPLE_TESTBED],
    ["quarl", "parse", "all", "--testbed-file", EXAMPLE_TESTBED, "--output", "out"],  # the summaries, logged
    ["quarl", "learn", "all", "--testbed-file", EXAMPLE_TESTBED, "--output", "out"],  # workers log there too
    ["kavex", "learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--single-process"],
    ["quarl", "vantor", "all", "--testbed-file", CONTROLLER_TESTBED, "--output", "out"],
])
def test_a_closed_output_pipe_ends_the_command_quietly(script_path, tmp_path, argv):
    # As `quarl parse all ... | head -1` meets it once head has read its line: the reading end is closed.
    reading, writing = os.pipe()
    os.close(reading)
    try:
        done = subprocess.run([script_path(argv[0])] + argv[1:], stdout=writing, stderr=subprocess.PIPE, text=True,
                              cwd=tmp_path, timeout=120)
    finally:
        os.close(writing)
    assert done.returncode == 141, done.stderr  # as a process that SIGPIPE ended
    for noise in ("Broken pipe", "BrokenPipeError", "Exception ignored", "error:", "Traceback", "Logging error"):
        assert noise not in done.stderr
    assert not [path for path in tmp_path.rglob("*") if path.name.endswith(".tmp")]


NO_SPACE = "cannot write to standard output: [Errno 28] No space left on device"
CLOSED = "cannot write to standard output: [Errno 9] Bad file descriptor"


def run_writing_to(script_path, cwd, argv, stdout):
    """Run the installed script argv[0] in `cwd` with a standard output that cannot take what it writes:
    "reader gone" (a pipe whose reading end is closed), "full" (the device /dev/full: no space left) or
    "closed" (the descriptor closed before the program starts).  Its standard output is buffered, as a user's
    is by default."""
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    command, options = [script_path(argv[0])] + argv[1:], {"env": environment}
    if stdout == "closed":
        options["preexec_fn"] = lambda: os.close(1)
    elif stdout == "full":
        options["stdout"] = open("/dev/full", "w")
    else:
        reading, options["stdout"] = os.pipe()
        os.close(reading)
    try:
        return subprocess.run(command, stderr=subprocess.PIPE, text=True, cwd=cwd, timeout=120, **options)
    finally:
        if "stdout" in options:
            os.close(options["stdout"]) if isinstance(options["stdout"], int) else options["stdout"].close()


@pytest.mark.parametrize("argv, stdout, cause, written", [
    # learn and vantor end at their start line, before any device is contacted.
    (["learn", "interface", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out"], "full",
     NO_SPACE, []),
    (["learn", "interface", "--testbed-file", EXAMPLE_TESTBED, "--output", "out"], "closed", CLOSED, []),
    (["vantor", "interface", "--testbed-file", CONTROLLER_TESTBED, "--output", "out"], "full", NO_SPACE, []),
    # parse prints R1's summary once R1's files are written: they stay.
    (["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "R2", "--output", "out"],
     "full", NO_SPACE, ["R1_show-version_console.txt", "R1_show-version_parsed.txt", "connection_R1.txt"]),
    (["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"], "closed", CLOSED, None),
])
def test_standard_output_that_cannot_be_written_ends_the_command_in_one_line(script_path, tmp_path, argv, stdout,
                                                                             cause, written):
    done = run_writing_to(script_path, tmp_path, ["quarl"] + argv, stdout)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == "quarl %s: error: %s" % (argv[0], cause)
    for noise in ("Traceback", "Logging error", "Exception ignored", "NoneType", '"hostname"'):
        assert noise not in done.stderr
    assert not [path for path in tmp_path.rglob("*") if path.name.endswith(".tmp")]
    if written is not None:
        assert result_files(tmp_path / "out") == written


@pytest.mark.parametrize("stdout, status, line", [
    ("reader gone", 141, None),
    ("full", 1, "quarl learn: error: " + NO_SPACE),
    ("closed", 1, "quarl learn: error: " + CLOSED),
])
def test_a_small_output_lost_at_exit_sets_the_exit_status(script_path, tmp_path, stdout, status, line):
    # The help of a command: a few lines that wait in the stream's buffer until the program exits.
    done = run_writing_to(script_path, tmp_path, ["quarl", "learn", "--help"], stdout)
    assert done.returncode == status, done.stderr
    assert "Exception ignored" not in done.stderr and "Traceback" not in done.stderr
    if line:
        assert done.stderr.splitlines()[-1] == line
    else:
        assert "error" not in done.stderr


# ---- feature words --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("argv, files", [
    (["learn", "platform,config", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"],
     ["config_lumo_R1_ops.txt", "platform_lumo_R1_ops.txt"]),
    (["learn", "platform,", ",config", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"],
     ["config_lumo_R1_ops.txt", "platform_lumo_R1_ops.txt"]),
    (["vantor", "interface,", "isis", "--testbed-file", CONTROLLER_TESTBED],
     ["interface_vant_C1_feature.txt", "isis_vant_C1_feature.txt"]),
])
def test_feature_words_are_split_at_commas(quarl, tmp_path, argv, files):
    done = quarl(*argv, "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    out = tmp_path / "out"
    assert sorted(p.name for p in out.glob("*_ops.txt")) + sorted(p.name for p in out.glob("*_feature.txt")) == files
    assert not list(out.glob("*_exception.txt"))


# ---- file names -----------------------------------------------------------------------------------------------

def test_a_rest_path_is_one_feature_whatever_commas_its_query_holds(quarl, tmp_path):
    path = "/api/v1/items?ids=1,2"
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "C1.yaml")) as file:
        recording = yaml.safe_load(file)
    recording["rest"][path] = [{"id": 1}, {"id": 2}]
    (tmp_path / "C1.yaml").write_text(yaml.safe_dump(recording))
    connection = {"class": "mock", "protocol": "rest", "recording": "C1.yaml"}
    (tmp_path / "lab.yaml").write_text(yaml.safe_dump({"devices": {"C1": {"os": "vant",
                                                                          "connections": {"rest": connection}}}}))
    done = quarl("vantor", path, "--testbed-file", "lab.yaml", "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert " Learnt '%s'" % path in done.stdout
    assert result_files(tmp_path / "out") == ["api-v1-items?ids=1,2_vant_C1_feature.txt"]
    assert json.loads((tmp_path / "out" / "api-v1-items?ids=1,2_vant_C1_feature.txt").read_text()) == [
        {"id": 1}, {"id": 2}]


@pytest.mark.parametrize("argv, files", [
    (["parse", "show version"], {"connection_lab-R1.txt", "lab-R1_show-version_console.txt",
                                 "lab-R1_show-version_parsed.txt"}),
    (["learn", "platform"], {"connection_lab-R1.txt", "platform_lumo_lab-R1_console.txt",
                             "platform_lumo_lab-R1_ops.txt"}),
    (["vantor", "/api/v1/system", "--via", "lab\\R1:rest"], {"api-v1-system_lumo_lab-R1_feature.txt"}),
])
def test_a_backslash_in_a_device_name_is_cleaned_in_every_file_name(quarl, tmp_path, argv, files):
    done = quarl(*argv, "--testbed-file", renamed_testbed(tmp_path, "lab\\R1"), "--devices", "lab\\R1",
                 "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert set(result_files(tmp_path / "out")) == files
    assert files_outside(tmp_path, tmp_path / "out") == []


def lab_of(folder, names, output=None, encoding="utf-8", silent=(), os_name="lumo", testbed="clash.yaml"):
    """A testbed of devices of the OS `os_name` named `names`, all answering from R1's recording (with `output` for
    "show version", when given), whose REST connections also answer "/x/y" and "/x-y", two paths that clean alike;
    but the devices named in `silent` answer from a copy that lacks "show version".  The recordings are written in
    `encoding`, the testbed into the file `testbed` of `folder`.  Returns the testbed's path."""
    examples = os.path.dirname(EXAMPLE_TESTBED)
    with open(os.path.join(examples, "recordings", "R1.yaml")) as file:
        recording = yaml.safe_load(file)
    recording["rest"].update({"/x/y": {"path": "/x/y"}, "/x-y": {"path": "/x-y"}})
    if output is not None:
        recording["commands"]["show version"] = output
    (folder / "recording.yaml").write_bytes(yaml.safe_dump(recording, allow_unicode=True).encode(encoding))
    del recording["commands"]["show version"]
    (folder / "silent.yaml").write_bytes(yaml.safe_dump(recording, allow_unicode=True).encode(encoding))

    def device(name):
        connection = {"class": "mock", "recording": "silent.yaml" if name in silent else "recording.yaml"}
        return {"os": os_name, "type": "router", "connections": {"defaults": {"via": "cli"}, "cli": connection,
                                                                   "rest": dict(connection, protocol="rest")}}

    path = folder / testbed
    path.write_text(yaml.safe_dump({"testbed": {"name": "clash"}, "devices": {name: device(name) for name in names}}))
    return str(path)


@pytest.fixture
def clashing_lab(tmp_path):
    """Devices whose names clean to the same file part, "a/b" and "a-b", and "a-b-2", whose own name is the
    numbered name of such a clash."""
    return lab_of(tmp_path, ["a/b", "a-b", "a-b-2"])


@pytest.mark.parametrize("argv, owners", [
    (["parse", "show version", "--devices", "a/b", "a-b"],
     {"connection_a-b.txt": ("a/b", "+++ a/b: connecting"), "connection_a-b-2.txt": ("a-b", "+++ a-b: connecting"),
      "a-b_show-version_console.txt": ("a/b", "+++ a/b with via"),
      "a-b_show-version-2_console.txt": ("a-b", "+++ a-b with via")}),
    (["learn", "platform", "--devices", "a/b", "a-b"],
     {"connection_a-b.txt": ("a/b", "+++ a/b: connecting"), "connection_a-b-2.txt": ("a-b", "+++ a-b: connecting"),
      "platform_lumo_a-b_console.txt": ("a/b", "+++ a/b with via"),
      "platform_lumo_a-b-2_console.txt": ("a-b", "+++ a-b with via")}),
    (["learn", "platform,x/y,x-y", "--devices", "a/b"],
     {"x-y_lumo_a-b_exception.txt": ("a/b", "x/y is not yet developed for device a/b"),
      "x-y_lumo_a-b-2_exception.txt": ("a/b", "x-y is not yet developed for device a/b")}),
    (["vantor", "/x/y", "/x-y", "--devices", "a/b", "--via", "a/b:rest"],
     {"x-y_lumo_a-b_feature.txt": ("a/b", '"path": "/x/y"'), "x-y_lumo_a-b-2_feature.txt": ("a/b", '"path": "/x-y"')}),
    (["vantor", "/x/y", "--devices", "a/b", "a-b", "--via", "a/b:rest", "a-b:rest"],
     {"x-y_lumo_a-b_feature.txt": ("a/b", '"path": "/x/y"'), "x-y_lumo_a-b-2_feature.txt": ("a-b", '"path": "/x/y"')}),
    # A numbered name skips the own name of every device of the run: each device's files are where they are
    # when it runs alone, so two output folders compare the same devices file by file.
    (["parse", "show version", "--devices", "a/b", "a-b", "a-b-2"],
     {"connection_a-b.txt": ("a/b", "+++ a/b: connecting"), "connection_a-b-3.txt": ("a-b", "+++ a-b: connecting"),
      "connection_a-b-2.txt": ("a-b-2", "+++ a-b-2: connecting"),
      "a-b-2_show-version_console.txt": ("a-b-2", "+++ a-b-2 with via")}),
    (["learn", "platform", "--devices", "a/b", "a-b", "a-b-2"],
     {"connection_a-b-3.txt": ("a-b", "+++ a-b: connecting"), "connection_a-b-2.txt": ("a-b-2", "+++ a-b-2: connecting"),
      "platform_lumo_a-b-3_console.txt": ("a-b", "+++ a-b with via"),
      "platform_lumo_a-b-2_console.txt": ("a-b-2", "+++ a-b-2 with via")}),
    (["vantor", "/x/y", "--devices", "a/b", "a-b", "a-b-2", "--via", "a/b:rest", "a-b:rest", "a-b-2:rest"],
     {"x-y_lumo_a-b-3_feature.txt": ("a-b", '"path": "/x/y"'), "x-y_lumo_a-b-2_feature.txt": ("a-b-2", '"path": "/x/y"')}),
])
def test_names_that_clean_alike_keep_their_files_apart(quarl, tmp_path, clashing_lab, argv, owners):
    # The later one gets a numbered prefix, which its summary names.
    done = quarl(*argv, "--testbed-file", clashing_lab, "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    parts = re.split(r"\| Quarl \w+ Summary for (?:device )?(\S+) +\|", done.stdout)
    summaries = dict(zip(parts[1::2], parts[2::2]))
    for name, (device, text) in owners.items():
        assert text in (tmp_path / "out" / name).read_text(), name
        assert "out/" + name in summaries[device], (name, summaries[device])


def test_a_numbered_name_is_free_only_when_every_file_it_names_is(quarl, tmp_path):
    # The connection logs of the first two devices are files that the command of the third would write under
    # its own name (connection_show-version_parsed.txt) and under its first numbered one: neither log is
    # overwritten, the command's files take the next name whose files are all free.
    names = ["show-version_parsed", "show-version-2_parsed", "connection"]
    done = quarl("parse", "show version", "--testbed-file", lab_of(tmp_path, names), "--devices", *names,
                 "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    out = tmp_path / "out"
    for name in names[:2]:
        assert (out / ("connection_%s.txt" % name)).read_text().startswith("+++ %s: connecting" % name)
    assert json.loads((out / "connection_show-version-3_parsed.txt").read_text())["version"]
    assert "out/connection_show-version-3_parsed.txt" in done.stdout


# ---- results of an earlier run ---------------------------------------------------------------------------------

@pytest.mark.parametrize("argv, other, answer, result, exception", [
    (["parse", "show version"], "show ip route", ("commands", "show version"), "R1_show-version_parsed.txt",
     "R1_show-version_exception.txt"),
    (["learn", "config"], "platform", ("running_config",), "config_lumo_R1_ops.txt", "config_lumo_R1_exception.txt"),
    (["vantor", "/x/y", "--via", "R1:rest", "R2:rest"], "/api/v1/system", ("rest", "/x/y"), "x-y_lumo_R1_feature.txt",
     "x-y_lumo_R1_exception.txt"),
])
def test_a_result_replaces_the_earlier_result_of_the_other_kind(quarl, tmp_path, argv, other, answer, result,
                                                                 exception):
    # The same command or feature on R1, into the same folder, as R1 answers it, then not, then again.
    testbed, recording = lab_of(tmp_path, ["R1", "R2"]), tmp_path / "recording.yaml"
    answering = yaml.safe_load(recording.read_text())
    silent = yaml.safe_load(recording.read_text())
    entry = silent
    for key in answer[:-1]:
        entry = entry[key]
    del entry[answer[-1]]
    out = tmp_path / "out"

    def run(answers, devices, *others):
        recording.write_text(yaml.safe_dump(answers))
        return quarl(*argv[:2], *others, *argv[2:], "--devices", *devices, "--testbed-file", testbed, "--output", "out")

    assert run(answering, ["R1", "R2"], other).returncode == 0
    assert (out / result).is_file() and not (out / exception).exists()
    other_part = other.strip("/").replace("/", "-").replace(" ", "-")
    earlier = {path.name: path.read_text() for path in out.iterdir() if "R2" in path.name or other_part in path.name}
    assert len(earlier) > 2, sorted(earlier)
    for answers, kept, removed in ((silent, exception, result), (answering, result, exception)):
        run(answers, ["R1"])
        assert (out / kept).is_file() and not (out / removed).exists(), sorted(p.name for p in out.iterdir())
    # The files of the other command or feature, and of the other device, stay as they were.
    assert {name: (out / name).read_text() for name in earlier} == earlier


def result_record(folder):
    """What the record of results of `folder` gives each file to: {name: (program, command or feature, device)}."""
    return {name: tuple(owner) for name, owner in json.loads((folder / RESULT_RECORD).read_text())["files"].items()}


def warning_lines(stderr):
    """The lines of `stderr` that say a file was kept or the record of results is unusable (a progress bar may
    stand before one, on its line)."""
    lines = re.findall(r"(?:kept |cannot read the folder's|could not write the folder's).*", stderr)
    return [re.sub(r"\.[0-9a-f]{12}\.tmp", ".<random>.tmp", line) for line in lines]


def test_a_device_alone_keeps_its_numbered_names_and_leaves_the_other_devices_files(quarl, tmp_path):
    # a-b lacks the command (its exception file); a/b answers, under the numbered names the clash gave it.
    testbed, out = lab_of(tmp_path, ["a-b", "a/b"], silent=["a-b"]), tmp_path / "out"
    first = quarl("parse", "show version", "--testbed-file", testbed, "--devices", "a-b", "a/b", "--output", "out")
    assert first.returncode == 0, first.stdout + first.stderr
    earlier = {name: (out / name).read_text() for name in result_files(out)}
    assert {"a-b_show-version_exception.txt", "a-b_show-version-2_parsed.txt"} <= set(earlier), sorted(earlier)
    for run in range(2):
        done = quarl("parse", "show version", "--testbed-file", testbed, "--devices", "a/b", "--output", "out")
        assert done.returncode == 0, done.stdout + done.stderr
        assert "out/a-b_show-version-2_parsed.txt" in done.stdout and "out/connection_a-b-2.txt" in done.stdout
        assert result_files(out) == sorted(earlier) and warning_lines(done.stderr) == []
        assert {name: (out / name).read_text() for name in earlier if "-2" not in name} == {
            name: text for name, text in earlier.items() if "-2" not in name}


def test_learn_leaves_the_file_vantor_wrote_for_the_same_feature_and_device(quarl, tmp_path):
    # R1 answers no controller request for the interface feature: vantor files its failure.
    argv, out = ["interface", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "LV"], tmp_path / "LV"
    assert quarl("vantor", *argv).returncode == 1
    vantors = (out / "interface_lumo_R1_exception.txt").read_text()
    for run in range(2):  # and the name learn gets is the same in every run
        done = quarl("learn", *argv)
        assert done.returncode == 0, done.stdout + done.stderr
        assert (out / "interface_lumo_R1_exception.txt").read_text() == vantors
        assert re.findall(r"Ops structure:  LV/(\S+)", done.stdout) == ["interface_lumo_R1-2_ops.txt"]
        assert (out / "interface_lumo_R1-2_ops.txt").is_file() and warning_lines(done.stderr) == []
    assert result_record(out)["interface_lumo_R1_exception.txt"] == ("vantor", "interface", "R1")


@pytest.mark.parametrize("earlier", ["answers", "lacks the command"])
@pytest.mark.parametrize("now, row", [
    ({"output": "\n"}, "Parsed command 'show version' but it returned empty"),
    ({"os_name": "zeta"}, "Could not find parser for 'show version'"),
])
def test_an_outcome_with_no_result_file_leaves_no_earlier_result_of_the_command(quarl, tmp_path, earlier, now, row):
    out = tmp_path / "out"

    def run(testbed, *commands):
        return quarl("parse", *commands, "--testbed-file", testbed, "--devices", "R1", "--output", "out")

    silent = ["R1"] if earlier != "answers" else []
    first = run(lab_of(tmp_path, ["R1"], silent=silent), "show version", "show ip route")
    assert {"R1_show-version_parsed.txt", "R1_show-version_exception.txt"} & set(result_files(out)), first.stdout
    route = (out / "R1_show-ip-route_parsed.txt").read_text()
    done = run(lab_of(tmp_path, ["R1"], **now), "show version")
    assert done.returncode == 1 and row in " ".join(done.stdout.split()), done.stdout + done.stderr
    assert not {"R1_show-version_parsed.txt", "R1_show-version_exception.txt"} & set(result_files(out))
    # This run's console file of the empty parse stays, as do the other command's files.
    assert (out / "R1_show-version_console.txt").is_file()
    assert (out / "R1_show-ip-route_parsed.txt").read_text() == route and warning_lines(done.stderr) == []


KEPT = ("kept out/R1_show-version_exception.txt: the folder's record of results does not say it is an earlier result "
        "of parse's 'show version' on R1 (remove it by hand if it is)")
UNREADABLE = ("cannot read the folder's record of results out/.quarl-results.json ({}): it is taken as none (no "
              "earlier result is removed), and replaced by this run's")
CLAIMS_UNREADABLE = ("cannot read the folder's record of results out/.quarl-results.json ({}): its claims are taken "
                     "as none, and its files are kept")
# Another owner's entry, which a record whose claims cannot be read keeps.
OTHERS = '"bgp_lumo_R9_ops.txt": ["learn", "bgp", "R9"]'


@pytest.mark.parametrize("record, warnings", [
    (None, [KEPT]),  # a folder of an earlier version, or a file a user put there
    ('{"files": {', [UNREADABLE.format("JSONDecodeError: Expecting property name enclosed in double quotes: line 1 "
                                       "column 12 (char 11)"), KEPT]),
    ("[]", [UNREADABLE.format('ValueError: it holds no mapping of file names under "files"'), KEPT]),
    ('{"files": {%s}, "claims": {}}' % OTHERS,
     [CLAIMS_UNREADABLE.format('ValueError: its "claims" are not a list of programs with the names they claimed'),
      KEPT]),
    # A process id that names no one process (kill() takes 0 for the caller's group) is no program's.
    ('{"files": {%s}, "claims": [{"program": {"host": "h", "boot": "", "pid": 0, "start": null}, "names": {}}]}'
     % OTHERS,
     [CLAIMS_UNREADABLE.format("ValueError: its claims {'program': {'host': 'h', 'boot': '', 'pid': 0, 'start': "
                               "None}, 'names': {}} are not a program with the names it claimed"), KEPT]),
    # A claim that cannot be read makes the others, a running program's one included, none.
    ('{"files": {%s}, "claims": [{"program": RUNNING, "names": {"R1_show-version_parsed.txt": ["parse", "show '
     'version", "R9", "new"]}}, {"program": {"host": "h", "boot": "", "pid": 7, "start": null}, "names": {"x.txt": '
     '["parse", "show version", "R1", "old"]}}]}' % OTHERS,
     [CLAIMS_UNREADABLE.format("ValueError: its claim 'x.txt' is not a file name with its [program, command or "
                               'feature, device, "new" or "existing"]'), KEPT]),
    ('{"files": {"R1_show-version_exception.txt": "parse"}}',
     [UNREADABLE.format("ValueError: its entry 'R1_show-version_exception.txt' is not a file name with its "
                        "[program, command or feature, device]"), KEPT]),
])
def test_a_file_the_record_does_not_give_to_the_command_is_kept_with_a_warning(quarl, tmp_path, record, warnings):
    out = tmp_path / "out"
    out.mkdir()
    (out / "R1_show-version_exception.txt").write_text("not this program's")
    if isinstance(record, dict):
        (out / RESULT_RECORD).write_text(json.dumps({"files": record}))
    elif record is not None:
        running = {"host": socket.gethostname(), "boot": "", "pid": os.getpid(), "start": None}  # this test's process
        (out / RESULT_RECORD).write_text(record.replace("RUNNING", json.dumps(running)))
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert warning_lines(done.stderr) == warnings
    assert (out / "R1_show-version_exception.txt").read_text() == "not this program's"
    assert json.loads((out / "R1_show-version_parsed.txt").read_text())["version"]
    # The record now says whose this run's files are; where only its claims were unreadable, it keeps its files.
    assert result_record(out)["R1_show-version_parsed.txt"] == ("parse", "show version", "R1")
    if record is not None and OTHERS in record:
        assert result_record(out)["bgp_lumo_R9_ops.txt"] == ("learn", "bgp", "R9")


def test_a_name_the_record_gives_to_another_program_is_not_reused(quarl, tmp_path):
    # vantor wrote a file under the name parse would give R1's "show version": parse takes the next name.
    out = tmp_path / "out"
    out.mkdir()
    (out / "R1_show-version_exception.txt").write_text("vantor's")
    (out / RESULT_RECORD).write_text(json.dumps({"files": {"R1_show-version_exception.txt": ["vantor", "x", "R1"]}}))
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out")
    assert done.returncode == 0 and warning_lines(done.stderr) == [], done.stdout + done.stderr
    assert (out / "R1_show-version_exception.txt").read_text() == "vantor's"
    assert "out/R1_show-version-2_parsed.txt" in done.stdout and (out / "R1_show-version-2_parsed.txt").is_file()


def waits_for_a_lock(pid):
    """Whether the process `pid` waits for a file lock (/proc/locks)."""
    with open("/proc/locks") as locks:
        return any(line.split()[1:3] == ["->", "FLOCK"] and line.split()[5] == str(pid) for line in locks)


@contextlib.contextmanager
def folder_locked(folder):
    """`folder` locked as the device commands lock it while they change its record of results."""
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


def until_they_wait_for_a_lock(*runs):
    """Return once each of the processes `runs` waits for a file lock -- or, were there no lock on its way, has
    ended."""
    while not all(run.poll() is not None or waits_for_a_lock(run.pid) for run in runs):
        time.sleep(0.01)


def test_a_run_adds_its_record_to_the_one_another_run_wrote_meanwhile(script_path, tmp_path):
    # Another run holds the folder's lock while it writes its own record: this run waits, then adds to that record.
    out = tmp_path / "out"
    out.mkdir()
    with folder_locked(out):
        run = subprocess.Popen([script_path("quarl"), "parse", "show version", "--testbed-file", EXAMPLE_TESTBED,
                                "--devices", "R1", "--output", "out"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until_they_wait_for_a_lock(run)
        (out / RESULT_RECORD).write_text(json.dumps({"files": {"bgp_lumo_R9_ops.txt": ["learn", "bgp", "R9"]}}))
    assert run.wait(timeout=120) == 0
    assert result_record(out) == {"bgp_lumo_R9_ops.txt": ("learn", "bgp", "R9"),
                                  "R1_show-version_console.txt": ("parse", "show version", "R1"),
                                  "R1_show-version_parsed.txt": ("parse", "show version", "R1"),
                                  "connection_R1.txt": ("connection log", "", "R1")}


def own_outputs_lab(folder, names):
    """A testbed of lumo devices named `names`, each answering from a recording of its own: R1's, with the device's
    name where R1's stands in "show version" (which so tells the devices' outputs apart).  Returns its path."""
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as file:
        recording = yaml.safe_load(file)
    devices = {}
    for number, name in enumerate(names):
        own = dict(recording, hostname=name, commands=dict(recording["commands"]))
        own["commands"]["show version"] = own["commands"]["show version"].replace("R1", name)
        (folder / ("own%d.yaml" % number)).write_text(yaml.safe_dump(own))
        connection = {"class": "mock", "recording": "own%d.yaml" % number}
        devices[name] = {"os": "lumo", "type": "router", "connections": {
            "defaults": {"via": "cli"}, "cli": connection, "rest": dict(connection, protocol="rest")}}
    path = folder / "own.yaml"
    path.write_text(yaml.safe_dump({"testbed": {"name": "own"}, "devices": devices}))
    return str(path)


def unnumbered(name):
    """The name of the file `name` without the number that kept it apart from another's (a-b_show-version-2_...)."""
    return re.sub(r"-\d+(?=(_[a-z]+)*\.txt$)", "", name)


@pytest.mark.parametrize("first, second", [
    # Two runs of parse for devices whose names give the same file names.
    (["parse", "show version", "--devices", "a-b"], ["parse", "show version", "--devices", "a/b"]),
    # The same command on the same device, twice: two programs never share a name, even for one owner.
    (["parse", "show version", "--devices", "a-b"], ["parse", "show version", "--devices", "a-b"]),
    # learn, whose workers run in processes of their own.
    (["learn", "platform", "--devices", "a-b"], ["learn", "platform", "--devices", "a/b"]),
    # learn's and vantor's exception files of a feature on a device have one name.
    (["learn", "isis", "--devices", "a-b"], ["vantor", "isis", "--devices", "a-b"]),
])
def test_two_programs_writing_one_folder_at_once_never_share_a_name(script_path, tmp_path, first, second):
    testbed, programs = own_outputs_lab(tmp_path, ["a-b", "a/b"]), (first, second)

    def start(argv, where, number):
        where.mkdir(exist_ok=True)
        with open(where / ("stdout%d" % number), "w") as stdout:
            return subprocess.Popen([script_path("quarl"), *argv, "--testbed-file", testbed, "--output", "out"],
                                    cwd=where, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)

    def named(where, number):
        """The files of the output folder that the summaries of the program `number` run in `where` name."""
        return set(re.findall(r"\bout/(\S+)", (where / ("stdout%d" % number)).read_text()))

    # Each program alone, in a folder of its own: what it writes, and whose the record says its files are.
    alone = [tmp_path / ("alone%d" % number) for number in range(2)]
    statuses = [start(argv, where, number).wait(timeout=120) for number, (argv, where) in enumerate(zip(programs, alone))]
    # Then both at once into one folder, both held where they first take the folder's lock: where the names are
    # claimed before any file is written -- or, were nothing claimed, once both have written.
    together = tmp_path / "together"
    (together / "out").mkdir(parents=True)
    with folder_locked(together / "out"):
        runs = [start(argv, together, number) for number, argv in enumerate(programs)]
        until_they_wait_for_a_lock(*runs)
    assert [run.wait(timeout=120) for run in runs] == statuses
    out = together / "out"
    files = [named(together, number) for number in range(2)]
    assert not files[0] & files[1]
    assert files[0] | files[1] == set(result_files(out)) == set(result_record(out))
    assert "claims" not in json.loads((out / RESULT_RECORD).read_text())  # both gave back what they claimed
    for number in range(2):
        assert {unnumbered(name) for name in files[number]} == named(alone[number], number)
        for name in files[number]:
            # Whose the record says it is, and what it holds, as when the program ran alone.
            earlier = alone[number] / "out" / unnumbered(name)
            assert result_record(out)[name] == result_record(alone[number] / "out")[earlier.name]
            assert LOG_TIME.sub("", (out / name).read_text()) == LOG_TIME.sub("", earlier.read_text()), name


# The program is held where the mock device is asked `what` ("connect" or a command), once it has said so in the
# file "held", until a signal ends it.
HELD = """
import time

import connix.mock

def held(name, what):
    method = getattr(connix.mock.MockConnection, name)

    def hold(self, *args, **kwargs):
        if name == "connect" or args[0] == what:
            open("held", "w").close()
            time.sleep(600)
        return method(self, *args, **kwargs)

    setattr(connix.mock.MockConnection, name, hold)

held("connect" if %(what)r == "connect" else "_execute", %(what)r)
"""

A_B, A_SLASH_B = ("parse", "show version", "a-b"), ("parse", "show version", "a/b")


@pytest.mark.parametrize("what, ending, record", [
    # Ended before it wrote a file: every name it claimed is free again.
    ("connect", signal.SIGKILL, {"a-b_show-version_console.txt": A_SLASH_B, "a-b_show-version_parsed.txt": A_SLASH_B,
                                 "connection_a-b.txt": ("connection log", "", "a/b")}),
    # Ended once it wrote the files of "show version", unnoted: they are its, as its record would have said; the
    # names it did not write under (its exception file, its connection log) are free again.
    ("show ip route", signal.SIGKILL, {
        "a-b_show-version_console.txt": A_B, "a-b_show-version_parsed.txt": A_B,
        "a-b_show-version-2_console.txt": A_SLASH_B, "a-b_show-version-2_parsed.txt": A_SLASH_B,
        "connection_a-b.txt": ("connection log", "", "a/b")}),
    # Ended by SIGTERM, it gives back its names itself, and its record says whose are the files it wrote, also those
    # its ending put in place (its connection log, the console file of the command it cut short).
    ("show ip route", signal.SIGTERM, {
        "a-b_show-version_console.txt": A_B, "a-b_show-version_parsed.txt": A_B,
        "a-b_show-ip-route_console.txt": ("parse", "show ip route", "a-b"),
        "connection_a-b.txt": ("connection log", "", "a-b"),
        "a-b_show-version-2_console.txt": A_SLASH_B, "a-b_show-version-2_parsed.txt": A_SLASH_B,
        "connection_a-b-2.txt": ("connection log", "", "a/b")}),
])
def test_the_names_a_program_ended_with_are_its_own_or_free(quarl, tmp_path, what, ending, record):
    testbed, out = own_outputs_lab(tmp_path, ["a-b", "a/b"]), tmp_path / "out"
    code = program_code(["parse", "show version", "show ip route", "--testbed-file", testbed, "--devices", "a-b",
                         "--output", "out"], HELD % {"what": what})
    first = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while first.poll() is None and not (tmp_path / "held").exists():
        time.sleep(0.01)
    # Held before it writes a byte of the device's files, it has claimed their names.
    claims = json.loads((out / RESULT_RECORD).read_text())["claims"]
    assert [group["program"]["pid"] for group in claims] == [first.pid]
    assert claims[0]["names"]["a-b_show-version_console.txt"] == ["parse", "show version", "a-b", "new"]
    first.send_signal(ending)
    assert first.wait(timeout=120) == -ending
    assert ("claims" in json.loads((out / RESULT_RECORD).read_text())) == (ending == signal.SIGKILL)
    done = quarl("parse", "show version", "--testbed-file", testbed, "--devices", "a/b", "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert result_record(out) == record and "claims" not in json.loads((out / RESULT_RECORD).read_text())
    assert {path.name for path in out.iterdir() if not path.name.startswith(".")} == set(record)
    for name, owner in record.items():
        assert ("uptime is" not in (out / name).read_text()) or ("%s uptime is" % owner[2]) in (out / name).read_text()


# Held where the mock device runs "show ip route", until the file "go" is there.
HELD_UNTIL_GO = """
import os, time

import connix.mock

execute = connix.mock.MockConnection._execute

def held(self, command, *args, **kwargs):
    if command == "show ip route":
        open("held", "w").close()
        while not os.path.exists("go"):
            time.sleep(0.01)
    return execute(self, command, *args, **kwargs)

connix.mock.MockConnection._execute = held
"""


# What another writer makes of the record's text: an entry added, or the one there given to another device (the
# text keeps its size).
def an_entry_added(text):
    return text.replace('"files": {\n', '"files": {\n  "bgp_lumo_R9_ops.txt": ["learn", "bgp", "R9"],\n', 1)


def the_entry_renamed(text):
    entry = '"ospf_lumo_R8_ops.txt": ["learn", "ospf", "R8"]'
    return text.replace(entry, entry.replace("R8", "R9"))


@pytest.mark.parametrize("edit, in_place, same_time", [
    (an_entry_added, False, False),  # as an editor saves it: another file
    (the_entry_renamed, False, True),  # another file, of the same size and time
    (an_entry_added, True, True),  # the same file, written anew to another size, its time put back
], ids=["another file", "another file of the same size and time", "the same file of another size and time"])
def test_a_run_keeps_what_another_program_wrote_into_the_record_while_it_ran(tmp_path, edit, in_place, same_time):
    out = tmp_path / "out"
    out.mkdir()
    (out / RESULT_RECORD).write_text(json.dumps({"files": {"ospf_lumo_R8_ops.txt": ["learn", "ospf", "R8"]}}))
    code = program_code(["parse", "show version", "show ip route", "--testbed-file", lab_of(tmp_path, ["R1"]),
                         "--output", "out"], HELD_UNTIL_GO)
    process = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while process.poll() is None and not (tmp_path / "held").exists():
            time.sleep(0.01)
        # Meanwhile another writer changes the record, the rest of its text as it was (its revision too).
        path = out / RESULT_RECORD
        before = path.stat()
        text = path.read_text()
        edited = edit(text)
        assert edited != text and (len(edited) == len(text)) == (edit is the_entry_renamed)
        (path if in_place else out / "edited").write_text(edited)
        if not in_place:
            os.replace(out / "edited", path)
        if same_time:
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        assert (path.stat().st_ino == before.st_ino) == in_place
        (tmp_path / "go").touch()
        assert process.wait(timeout=60) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    record = result_record(out)
    others = {name: tuple(owner) for name, owner in json.loads(edited)["files"].items() if owner[2] != "R1"}
    assert {name: owner for name, owner in record.items() if owner[2] != "R1"} == others
    assert record["R1_show-ip-route_parsed.txt"] == ("parse", "show ip route", "R1")


def test_a_run_that_ends_at_its_first_device_makes_no_output_folder(quarl, tmp_path):
    done = quarl("parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R9", "R1",
                 "--output", "out")
    assert done.returncode == 1 and "Could not find device 'R9' in Testbed file" in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()


# ---- fuzzy matching --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("rest", [False, True])
def test_with_fuzzy_matching_the_names_of_every_device_are_claimed_before_the_first_connects(tmp_path, rest):
    # Held as it connects its first device, the run has claimed the names of the matches of both devices, and of
    # the command without a parser, whose earlier results it forgets at its turn -- but in REST mode, where nothing
    # is done for it.
    testbed, out = lab_of(tmp_path, ["R1", "R2"]), tmp_path / "out"
    argv = ["parse", "sh ver", "sh ip int br", "sh bogus", "--fuzzy", "--testbed-file", testbed, "--output", "out"]
    argv += ["--rest", "--via", "R1:rest", "R2:rest"] if rest else []
    held = subprocess.Popen([sys.executable, "-c", program_code(argv, HELD % {"what": "connect"})], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while held.poll() is None and not (tmp_path / "held").exists():
            time.sleep(0.01)
        claims = json.loads((out / RESULT_RECORD).read_text())["claims"]
    finally:
        held.kill()
        held.wait()
    stems = ["show-version", "show-ip-interface-brief"] + ([] if rest else ["sh-bogus"])
    assert [group["program"]["pid"] for group in claims] == [held.pid]
    assert set(claims[0]["names"]) == {"connection_R1.txt", "connection_R2.txt"} | {
        "%s_%s%s" % (device, stem, ending) for device in ("R1", "R2") for stem in stems
        for ending in ("_console.txt", "_parsed.txt", "_exception.txt", "_console_dev.txt")}
    assert claims[0]["names"]["R2_show-version_parsed.txt"] == ["parse", "show version", "R2", "new"]


# Each writing of the output folder's record of results, each copy of the run's own record of the names it gives
# (kept to be put back should the record not be written), and each name looked up in it and given to an owner there
# (as a file's name is claimed), as a line on standard error.
RECORD_WRITES = """
import os
import quarl.cli.commands.parser as parser

replace = os.replace

def counted(source, target, *args, **kwargs):
    if os.path.basename(os.fspath(target)) == ".quarl-results.json":
        os.write(2, b"record written\\n")
    return replace(source, target, *args, **kwargs)

os.replace = counted

class Names(dict):
    def copy(self):
        os.write(2, b"names copied\\n")
        return dict(self)

    def get(self, *args):
        os.write(2, b"name looked at\\n")
        return dict.get(self, *args)

    def __setitem__(self, name, owner):
        os.write(2, b"name given\\n")
        dict.__setitem__(self, name, owner)

def set_attribute(command, name, value):
    object.__setattr__(command, name, Names(value) if name == "_output_names" else value)

parser.ParserCommand.__setattr__ = set_attribute
"""
COUNTED = ("record written", "names copied", "name looked at", "name given")


FUZZY = ["sh ver", "sh ip int br", "sh bogus", "--fuzzy"]


# With --learn-os the commands a device has (all) or the matches it finds (--fuzzy) are known only once it has
# connected and its OS is learnt: the testbed gives it none, or the one it has.
@pytest.mark.parametrize("os_name, argv", [
    ("lumo", FUZZY), ("lumo", FUZZY + ["--learn-os"]), (None, FUZZY + ["--learn-os"]), (None, ["all", "--learn-os"]),
])
def test_the_record_of_results_is_written_as_often_whatever_the_devices(python, tmp_path, os_name, argv):
    # The run's names are copied as often as well, and each device looks up and claims as many names: a copy for
    # each device, or a device's turn that claims the names of every later device again (with --learn-os the
    # first turn of an outcome claims them once), would make the cost of a device grow with the number of devices.
    devices = (1, 2, 4)
    counts, files = {line: [] for line in COUNTED}, []
    for count in devices:
        testbed = lab_of(tmp_path, ["D%d" % number for number in range(count)], os_name=os_name,
                         testbed="lab%d.yaml" % count)
        out = "out%d" % count
        done = run_program(python, tmp_path, ["parse", *argv, "--testbed-file", testbed, "--output", out],
                           RECORD_WRITES)
        assert done.returncode == 0, done.stdout + done.stderr
        files.append(len(result_files(tmp_path / out)))
        if "--fuzzy" in argv:
            # Each device's connection log and two commands' files; the command without a parser is reported at
            # its turn.
            assert files[-1] == 5 * count
            rows = [line.strip("| ") for line in done.stdout.splitlines()]
            failure = "Could not find parser for 'sh bogus'"
            assert [row if row.startswith("Quarl") else failure for row in rows
                    if row.startswith(("Quarl", failure))] == [
                row for number in range(count) for row in ("Quarl Parse Summary for D%d" % number, failure)]
        for line in COUNTED:
            counts[line].append(done.stderr.count(line + "\n"))
    writes, copies = counts["record written"], counts["names copied"]
    assert files == [files[0] * count for count in devices], files
    assert len(set(writes)) == 1 and copies[0] > 0 and len(set(copies)) == 1, counts
    # A fixed number for each device: from 2 devices to 4 twice as many more as from 1 to 2.
    for names in (counts["name looked at"], counts["name given"]):
        assert names[2] - names[1] == 2 * (names[1] - names[0]) > 0, counts


def test_with_fuzzy_matching_and_learn_os_commands_are_looked_up_for_the_os_learnt(quarl, tmp_path):
    done = quarl("parse", "sh ver", "--fuzzy", "--learn-os", "--testbed-file", lab_of(tmp_path, ["R1"], os_name=None),
                 "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads((tmp_path / "out" / "R1_show-version_parsed.txt").read_text())["version"]["hostname"] == "R1"


# ---- a worker process that ends without a result ---------------------------------------------------------------

# The worker process of the parallel call that learns or fetches the first feature on D1 ends as the device is first
# asked something: killed (as the out-of-memory killer kills one) or by its call.  The file "ended" lets it happen
# once.
WORKER_ENDS = """
import os, signal
import connix.mock

caller = os.getpid()

def ending(method):
    def call(self, *args, **kwargs):
        if self.device.name == "D1" and os.getpid() != caller and not os.path.exists("ended"):
            open("ended", "w").close()
            %s
        return method(self, *args, **kwargs)
    return call

connix.mock.MockConnection._execute = ending(connix.mock.MockConnection._execute)
connix.mock.MockConnection.get = ending(connix.mock.MockConnection.get)
"""


def summary_of(stdout, device):
    """The rows of the summary of `device` in `stdout`, as one text with its blanks made single."""
    block = re.split(r"Summary for device %s\b" % device, stdout)[1].split("Summary for device")[0]
    return " ".join(" ".join(line.strip("| ") for line in block.splitlines()).split())


@pytest.mark.parametrize("end, how", [("os.kill(os.getpid(), signal.SIGKILL)", "killed by signal 9"),
                                      ("os._exit(3)", "exit status 3")])
@pytest.mark.parametrize("argv, features, row, endings", [
    (["learn", "platform", "config"], ["platform", "config"], "Could not learn feature 'platform'",
     {"platform": "_ops.txt", "config": "_ops.txt"}),
    (["vantor", "/api/v1/system", "/api/v1/interfaces"], ["api-v1-system", "api-v1-interfaces"],
     "Could not learn '/api/v1/system'", {"api-v1-system": "_feature.txt", "api-v1-interfaces": "_feature.txt"}),
])
def test_a_worker_that_ends_without_a_result_fails_its_device_s_feature_alone(python, tmp_path, end, how, argv,
                                                                             features, row, endings):
    testbed = lab_of(tmp_path, ["D0", "D1", "D2"])
    done = run_program(python, tmp_path, [*argv, "--testbed-file", testbed, "--output", "out"], WORKER_ENDS % end)
    assert done.returncode == 0, done.stdout + done.stderr
    out, first = tmp_path / "out", features[0]
    reason = "WorkerError: the worker process of a pcall call ended without a result (%s)" % how
    assert "%s - Exception: out/%s_lumo_D1_exception.txt - Reason: %s" % (row, first, reason) in summary_of(
        done.stdout, "D1"), done.stdout
    exception = (out / ("%s_lumo_D1_exception.txt" % first)).read_text()
    assert exception.startswith("The worker process of '%s' on D1 ended without a result\n\n" % argv[1])
    assert reason in exception
    # Every other call's results are kept, and the device's later features are learnt; the worker left no
    # temporary file behind.
    learnt = {"%s_lumo_%s%s" % (feature, device, endings[feature]) for feature in features
              for device in ("D0", "D1", "D2")} - {"%s_lumo_D1%s" % (first, endings[first])}
    assert learnt <= set(os.listdir(out)), sorted(os.listdir(out))
    assert not [name for name in os.listdir(out) if name.endswith(".tmp")]
    record = json.loads((out / RESULT_RECORD).read_text())["files"]
    assert record["%s_lumo_D1_exception.txt" % first] == [argv[0], argv[1], "D1"]


@pytest.mark.parametrize("argv, output", [
    (["learn", "platform"], "platform_lumo_D1_ops.txt"),
    (["vantor", "/api/v1/system"], "api-v1-system_lumo_D1_feature.txt"),
], ids=["learn", "vantor"])
def test_a_worker_that_ends_without_a_result_removes_its_feature_s_earlier_output_file(python, tmp_path, argv,
                                                                                      output):
    # The failure replaces the earlier run's result for that device and feature, as any failure does; the other
    # devices' results of both runs stay.
    testbed, out = lab_of(tmp_path, ["D0", "D1"]), tmp_path / "out"
    argv = [*argv, "--testbed-file", testbed, "--output", "out"]
    earlier = run_program(python, tmp_path, argv)
    assert earlier.returncode == 0 and (out / output).is_file(), earlier.stdout + earlier.stderr
    done = run_program(python, tmp_path, argv, WORKER_ENDS % "os.kill(os.getpid(), signal.SIGKILL)")
    assert done.returncode == 0, done.stdout + done.stderr
    exception = output.rsplit("_", 1)[0] + "_exception.txt"
    assert (out / exception).is_file() and not (out / output).exists(), sorted(os.listdir(out))
    assert (out / output.replace("D1", "D0")).is_file()
    assert json.loads((out / RESULT_RECORD).read_text())["files"][exception] == [argv[0], argv[1], "D1"]


# ---- an ending as a device's capture starts --------------------------------------------------------------------

# The program gets SIGTERM as the device is first asked something in a worker of the parallel call (learn) or as
# it runs "show ip route" (parse); the worker, or the program itself, waits to be ended.
ENDED_AS_CAPTURE_STARTS = """
import os, signal, time
import connix.mock

caller = os.getpid()
execute = connix.mock.MockConnection._execute

def ended(self, command, *args, **kwargs):
    if os.getpid() != caller if %(in_worker)r else command == "show ip route":
        os.kill(caller, signal.SIGTERM)
        time.sleep(60)
    return execute(self, command, *args, **kwargs)

connix.mock.MockConnection._execute = ended
"""


@pytest.mark.parametrize("argv, in_worker", [
    (["learn", "platform", "config"], True),
    (["parse", "show version", "show ip route"], False),
])
def test_an_ending_as_a_capture_starts_keeps_the_earlier_run_s_whole_files(python, tmp_path, argv, in_worker):
    testbed, out = lab_of(tmp_path, ["D0", "D1"]), tmp_path / "out"
    earlier = run_program(python, tmp_path, [*argv, "--testbed-file", testbed, "--output", "out"])
    assert earlier.returncode == 0, earlier.stdout + earlier.stderr
    files = {path.name: LOG_TIME.sub("", path.read_text()) for path in out.iterdir()}
    process = subprocess.Popen([sys.executable, "-c", program_code(
        [*argv, "--testbed-file", testbed, "--output", "out"], ENDED_AS_CAPTURE_STARTS % {"in_worker": in_worker})],
        cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert process.wait(timeout=60) == -signal.SIGTERM
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # Every console file and connection log is whole: the earlier run's where the ending cut this run's short (a
    # file written again whole differs in its times alone); no temporary file is left.
    now = {path.name: LOG_TIME.sub("", path.read_text()) for path in out.iterdir()}
    assert sorted(now) == sorted(files)
    assert {name: now[name] for name in now if name != RESULT_RECORD} == {
        name: files[name] for name in files if name != RESULT_RECORD}


# The program gets the signal `ending` once a device has answered a command, and waits to be ended: in the worker
# of the parallel call that learns on D1 (learn), or as the device answers "show ip route" (parse).
ENDED_ONCE_A_CAPTURE_HOLDS_SOMETHING = """
import os, time
import connix.mock

caller = os.getpid()
execute = connix.mock.MockConnection._execute

def ended(self, command, *args, **kwargs):
    answer = execute(self, command, *args, **kwargs)
    if (self.device.name == "D1" and os.getpid() != caller) if %(in_worker)r else command == "show ip route":
        os.kill(caller, %(ending)d)
        time.sleep(60)
    return answer

connix.mock.MockConnection._execute = ended
"""

# The console file and connection logs that such an ending, or an error, cuts short: learning platform on D0 and D1
# (the console file in D1's worker, the logs in the program), or parsing two commands on D0 (all in the program).
CAPTURES = {"learn": ["platform_lumo_D1_console.txt", "connection_D0.txt", "connection_D1.txt"],
            "parse": ["D0_show-ip-route_console.txt", "connection_D0.txt"]}

# Learning platform on D1 fails as its ops are made, once the device has answered "show version": an error that the
# worker does not file, which ends the run.
OPS_NOT_MADE = """
import quarl.cli.commands.learn as learn

get_ops = learn.get_ops

def ops_of(feature, device):
    if device.name != "D1":
        return get_ops(feature, device)

    def made(device):
        device.execute("show version")
        raise RuntimeError("the ops of D1 cannot be made")

    return made

learn.get_ops = ops_of
"""


def captured_texts(out, names):
    return {name: LOG_TIME.sub("", (out / name).read_text()) for name in names}


def run_over_earlier_captures(python, tmp_path, argv, earlier, patch):
    """Run the program with `argv` (for the devices D0 and D1, into "out") once whole, then, with the files of
    CAPTURES[argv[0]] made to hold `earlier`, again after the Python lines `patch`; returns (the second run, what
    those files held after the whole run, what they hold now), log times aside."""
    testbed, out = lab_of(tmp_path, ["D0", "D1"]), tmp_path / "out"
    argv, names = [*argv, "--testbed-file", testbed, "--output", "out"], CAPTURES[argv[0]]
    whole = run_program(python, tmp_path, argv)
    assert whole.returncode == 0, whole.stdout + whole.stderr
    texts = captured_texts(out, names)
    for name in names:
        (out / name).write_text(earlier)
    done = run_program(python, tmp_path, argv, patch)
    assert not [name for name in os.listdir(out) if name.endswith(".tmp")]
    return done, texts, captured_texts(out, names)


@pytest.mark.parametrize("ending, status", [(signal.SIGTERM, -signal.SIGTERM), (signal.SIGINT, 130)],
                         ids=["SIGTERM", "Ctrl-C"])
@pytest.mark.parametrize("earlier", ["the earlier run's file\n", ""], ids=["earlier-file", "empty-earlier-file"])
@pytest.mark.parametrize("argv, in_worker", [(["learn", "platform"], True),
                                             (["parse", "show version", "show ip route"], False)],
                         ids=["learn", "parse"])
def test_a_capture_that_an_ending_cuts_short_replaces_an_earlier_file_only_where_it_is_empty(
        python, tmp_path, argv, in_worker, earlier, ending, status):
    # An earlier file that holds something stays as it was; an empty one (no earlier result) gives way to what
    # this run captured so far: here all that the whole run's file holds, as the ending came once the device had
    # answered.
    done, whole, now = run_over_earlier_captures(python, tmp_path, argv, earlier, ENDED_ONCE_A_CAPTURE_HOLDS_SOMETHING
                                                 % {"in_worker": in_worker, "ending": ending})
    assert done.returncode == status, done.stdout + done.stderr
    assert now == ({name: earlier for name in now} if earlier else whole)


@pytest.mark.parametrize("single", [[], ["--single-process"]], ids=["parallel", "single-process"])
def test_an_error_that_leaves_a_capture_puts_what_it_captured_in_place_of_the_earlier_file(python, tmp_path, single):
    # No ending: the console file and the connection logs are whole up to the error, which ends the run, and say
    # what happened in it; they replace the earlier run's files.
    done, whole, now = run_over_earlier_captures(python, tmp_path, ["learn", "platform", *single],
                                                 "the earlier run's file\n", OPS_NOT_MADE)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == "quarl learn: error: the ops of D1 cannot be made"
    assert now == whole


# ---- a record that cannot be written -------------------------------------------------------------------------

UNWRITABLE = ("could not write the folder's record of results out/.quarl-results.json (IsADirectoryError: [Errno 21] "
              "Is a directory: 'out/..quarl-results.json.<random>.tmp' -> 'out/.quarl-results.json'): a later run "
              "cannot tell this run's results from another's, and keeps them; this run takes only names that no "
              "file has")


@pytest.mark.parametrize("argv, taken, written", [
    (["parse", "show version"], "R1_show-version_exception.txt",
     {"R1_show-version-2_console.txt", "R1_show-version-2_parsed.txt", "connection_R1.txt"}),
    (["learn", "platform"], "platform_lumo_R1_ops.txt",
     {"platform_lumo_R1-2_console.txt", "platform_lumo_R1-2_ops.txt", "connection_R1.txt"}),
    (["vantor", "/x/y", "--via", "R1:rest"], "x-y_lumo_R1_exception.txt", {"x-y_lumo_R1-2_feature.txt"}),
])
def test_where_the_record_cannot_be_written_no_name_that_a_file_has_is_taken(quarl, tmp_path, argv, taken, written):
    # The record is a folder: nothing says which names the run took, so it takes only names that no file has (the
    # next numbered one), creating each file where none is; those it did not write under are free again after.
    out = tmp_path / "out"
    (out / RESULT_RECORD).mkdir(parents=True)
    (out / taken).write_text("not this run's")
    done = quarl(*argv, "--testbed-file", lab_of(tmp_path, ["R1"]), "--devices", "R1", "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert warning_lines(done.stderr) == [
        UNREADABLE.format("IsADirectoryError: [Errno 21] Is a directory: 'out/.quarl-results.json'"), UNWRITABLE]
    assert (out / taken).read_text() == "not this run's"
    assert set(result_files(out)) == {taken} | written
    assert {name[len("out/"):] for name in named_files(done.stdout)} == written
    assert all((out / name).stat().st_size for name in written)


# As R1 runs "show version", another program writes `text` into the file that took the name of its exception file
# for the run: into that very file, or (`replaced`) into a new one put in its place.
WRITTEN_MEANWHILE = """
import os

import connix.mock

execute = connix.mock.MockConnection._execute

def meanwhile(self, command, *args, **kwargs):
    if command == "show version":
        path = "out/R1_show-version_exception.txt"
        with open(path + ".new" if %(replaced)r else path, "w") as file:
            file.write(%(text)r)
        if %(replaced)r:
            os.replace(path + ".new", path)
    return execute(self, command, *args, **kwargs)

connix.mock.MockConnection._execute = meanwhile
"""


@pytest.mark.parametrize("text, replaced", [("another program's", False), ("", True)],
                         ids=["written into", "replaced by an empty file"])
def test_a_file_that_took_a_name_is_kept_once_another_program_wrote_it(python, tmp_path, text, replaced):
    # Where the record cannot be written, the run creates each of its files empty to take its name, and removes
    # again at its end those it wrote nothing under (R1 answers: no exception file) -- only while each is the
    # empty file it made.
    out = tmp_path / "out"
    (out / RESULT_RECORD).mkdir(parents=True)
    done = run_program(python, tmp_path, ["parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"]),
                                          "--output", "out"], WRITTEN_MEANWHILE % {"text": text, "replaced": replaced})
    assert done.returncode == 0, done.stdout + done.stderr
    assert (out / "R1_show-version_exception.txt").read_text() == text
    assert set(result_files(out)) == {"R1_show-version_exception.txt", "R1_show-version_console.txt",
                                      "R1_show-version_parsed.txt", "connection_R1.txt"}


# The first writing of the output folder's record of results fails, as on a disk full for a moment.
RECORD_FAILS_ONCE = """
import os

replace, failed = os.replace, []

def once(source, target, *args, **kwargs):
    if os.path.basename(os.fspath(target)) == ".quarl-results.json" and not failed:
        failed.append(target)
        raise OSError(28, "No space left on device")
    return replace(source, target, *args, **kwargs)

os.replace = once
"""


def test_a_run_whose_record_could_not_be_written_once_leaves_no_claim_in_it(python, tmp_path):
    # The names claimed in the writing that failed are not this run's: a file has R1's first name, so it takes
    # the next; at its end the record says whose its files are, and holds no claim.
    out = tmp_path / "out"
    out.mkdir()
    (out / RESULT_RECORD).write_text(json.dumps({"files": {"bgp_lumo_R9_ops.txt": ["learn", "bgp", "R9"]}}))
    (out / "R1_show-version_exception.txt").write_text("not this run's")
    done = run_program(python, tmp_path, ["parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"]),
                                          "--output", "out"], RECORD_FAILS_ONCE)
    assert done.returncode == 0, done.stdout + done.stderr
    record = json.loads((out / RESULT_RECORD).read_text())
    assert "claims" not in record, record
    assert {name: tuple(owner) for name, owner in record["files"].items()} == {
        "bgp_lumo_R9_ops.txt": ("learn", "bgp", "R9"),
        "R1_show-version-2_console.txt": ("parse", "show version", "R1"),
        "R1_show-version-2_parsed.txt": ("parse", "show version", "R1"),
        "connection_R1.txt": ("connection log", "", "R1")}


def test_where_the_record_cannot_be_written_names_that_clean_alike_are_numbered_in_the_devices_order(quarl, tmp_path):
    # A file has a-b's first name: a-b takes the first free numbered name, a/b the one after it.
    testbed, out = own_outputs_lab(tmp_path, ["a-b", "a/b"]), tmp_path / "out"
    (out / RESULT_RECORD).mkdir(parents=True)
    (out / "a-b_show-version_exception.txt").write_text("not this run's")
    done = quarl("parse", "show version", "--testbed-file", testbed, "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    for device, number in (("a-b", 2), ("a/b", 3)):
        assert "%s uptime is" % device in (out / ("a-b_show-version-%d_console.txt" % number)).read_text()


@pytest.mark.parametrize("command", [["parse", "show version"], ["learn", "platform"]])
def test_two_programs_never_share_a_name_where_the_record_cannot_be_written(script_path, tmp_path, command):
    # Devices whose names clean alike, each in a program of its own, both held where they first lock the folder.
    testbed, out = own_outputs_lab(tmp_path, ["a-b", "a/b"]), tmp_path / "out"
    (out / RESULT_RECORD).mkdir(parents=True)
    with folder_locked(out):
        runs = []
        for device in ("a-b", "a/b"):
            with open(tmp_path / ("stdout-" + device.replace("/", "_")), "w") as stdout:
                runs.append(subprocess.Popen([script_path("quarl"), *command, "--devices", device,
                                              "--testbed-file", testbed, "--output", "out"], cwd=tmp_path,
                                             stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL))
        until_they_wait_for_a_lock(*runs)
    assert [run.wait(timeout=120) for run in runs] == [0, 0]
    files = {device: {name[len("out/"):] for name in named_files(
        (tmp_path / ("stdout-" + device.replace("/", "_"))).read_text())} for device in ("a-b", "a/b")}
    assert not files["a-b"] & files["a/b"] and files["a-b"] | files["a/b"] == set(result_files(out))
    for device, names in files.items():
        assert any(name.startswith("connection_") for name in names)
        for name in names:  # each file holds what its own device said
            assert device in (out / name).read_text(), name


# Held where the mock device runs "show ip route", and there swallows every signal but the one that ends it at once.
HELD_SWALLOWING = """
import time

import connix.mock

execute = connix.mock.MockConnection._execute

def held(self, command, *args, **kwargs):
    if command == "show ip route":
        open("held", "w").close()
        for _ in range(6000):
            try:
                time.sleep(0.1)
            except BaseException:
                open("swallowed", "w").close()
    return execute(self, command, *args, **kwargs)

connix.mock.MockConnection._execute = held
"""


@pytest.mark.parametrize("held, marks, kept", [
    # Ended at once: what it wrote whole stays; the names of the command it was ending in and of its connection
    # log are free.
    (HELD_SWALLOWING, ("held", "swallowed"), ["R1_show-version_console.txt", "R1_show-version_parsed.txt"]),
    # Ended by one SIGTERM: what its ending put in place where it had taken the names stays too (its connection
    # log, the console file of the command it cut short, empty as it was).
    (HELD % {"what": "show ip route"}, ("held",),
     ["R1_show-ip-route_console.txt", "R1_show-version_console.txt", "R1_show-version_parsed.txt",
      "connection_R1.txt"]),
])
def test_an_ending_leaves_no_file_that_took_a_name_where_the_record_cannot_be_written(tmp_path, held, marks, kept):
    out = tmp_path / "out"
    (out / RESULT_RECORD).mkdir(parents=True)
    code = program_code(["parse", "show version", "show ip route", "--testbed-file", lab_of(tmp_path, ["R1"]),
                         "--output", "out"], held)
    process = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for mark in marks:
            while process.poll() is None and not (tmp_path / mark).exists():
                time.sleep(0.01)
            process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == -signal.SIGTERM
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert result_files(out) == kept


# ---- claims of programs that have ended -----------------------------------------------------------------------

def process_start(pid):
    """When the process `pid` started, as its claims name it (clock ticks after the machine's start)."""
    with open("/proc/%d/stat" % pid) as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[19])


def claims_of(program, names):
    """A record whose claims give `names` ({file name: [program, command or feature, device, "new" or "existing"]})
    to `program` ({"host", "boot", "pid", "start"})."""
    return json.dumps({"files": {}, "claims": [{"program": program, "names": names}]})


def this_boot():
    with open("/proc/sys/kernel/random/boot_id") as file:
        return file.read().strip()


@pytest.mark.parametrize("kind, removed", [
    ("new", True),  # the program wrote it after it claimed the name: its result, of the same owner
    ("existing", False),  # it was there before the claim: no one can tell whether the program wrote it
])
def test_a_file_a_claim_ended_with_is_the_claimer_s_only_where_the_name_was_new(quarl, tmp_path, kind, removed):
    # A killed program claimed R1's "show version" names; its exception file is there.  This run takes the names
    # over, R1 answers: the exception file goes only as a result of the claimer, whose the record then said it is.
    out = tmp_path / "out"
    out.mkdir()
    (out / "R1_show-version_exception.txt").write_text("the exception")
    finished = subprocess.Popen(["true"])
    finished.wait()
    program = {"host": socket.gethostname(), "boot": this_boot(), "pid": finished.pid, "start": None}
    (out / RESULT_RECORD).write_text(claims_of(program, {
        "R1_show-version_exception.txt": ["parse", "show version", "R1", kind]}))
    done = quarl("parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"]), "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "out/R1_show-version_parsed.txt" in done.stdout
    assert (out / "R1_show-version_exception.txt").exists() != removed
    assert warning_lines(done.stderr) == ([] if removed else [KEPT])
    assert "claims" not in json.loads((out / RESULT_RECORD).read_text())


def test_a_file_that_had_a_name_a_killed_program_claimed_stays_as_it_was(quarl, tmp_path):
    # A user's file has R1's exception name; a program claims R1's names and is killed as it connects.  The next
    # run takes its claims over, and keeps the user's file: no one can tell whether the killed program wrote it.
    testbed, out = lab_of(tmp_path, ["R1"]), tmp_path / "out"
    out.mkdir()
    (out / "R1_show-version_exception.txt").write_text("the user's")
    code = program_code(["parse", "show version", "--testbed-file", testbed, "--output", "out"],
                        HELD % {"what": "connect"})
    killed = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while killed.poll() is None and not (tmp_path / "held").exists():
        time.sleep(0.01)
    killed.kill()
    killed.wait()
    done = quarl("parse", "show version", "--testbed-file", testbed, "--output", "out")
    assert done.returncode == 0 and warning_lines(done.stderr) == [KEPT], done.stdout + done.stderr
    assert (out / "R1_show-version_exception.txt").read_text() == "the user's"


@pytest.fixture
def processes():
    """Start processes for a test (`processes(argv)`), each ended and reaped after it; a started one that has
    ended is left unreaped, a zombie, until then."""
    started = []

    def start(*argv):
        started.append(subprocess.Popen(argv))
        return started[-1]

    yield start
    for process in started:
        process.kill()
        process.wait()


def a_zombie(processes):
    child = processes("true")
    while open("/proc/%d/stat" % child.pid).read().rsplit(")", 1)[1].split()[0] != "Z":
        time.sleep(0.01)
    return child.pid


def a_finished_process():
    finished = subprocess.Popen(["true"])
    finished.wait()
    return finished.pid


@pytest.mark.parametrize("claimer, ended", [
    ("running", False),
    ("another host", False),  # its end cannot be seen from here, whatever this host's process of its id does
    ("a zombie", True),
    ("another start of its id", True),  # the process id was given to another process since
    ("another boot", True),  # the machine has started again since
])
def test_a_claim_is_taken_over_once_its_program_has_ended(quarl, tmp_path, processes, claimer, ended):
    sleeper = processes("sleep", "60")
    pid, start, host, boot = sleeper.pid, process_start(sleeper.pid), socket.gethostname(), this_boot()
    if claimer == "another host":
        host, pid, start = "elsewhere.example.net", a_finished_process(), None
    elif claimer == "a zombie":
        pid = a_zombie(processes)
        start = process_start(pid)
    elif claimer == "another start of its id":
        start += 1
    elif claimer == "another boot":
        boot = "another-" + boot
    out = tmp_path / "out"
    out.mkdir()
    (out / RESULT_RECORD).write_text(claims_of({"host": host, "boot": boot, "pid": pid, "start": start}, {
        "R1_show-version_parsed.txt": ["parse", "show version", "R9", "new"]}))
    done = quarl("parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"]), "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    name = "R1_show-version_parsed.txt" if ended else "R1_show-version-2_parsed.txt"
    assert "out/" + name in done.stdout and (out / name).is_file()
    claims = json.loads((out / RESULT_RECORD).read_text()).get("claims", [])
    assert [group["program"]["pid"] for group in claims] == ([] if ended else [pid])


def test_a_name_that_a_record_gives_to_two_ended_programs_is_taken_over_once(quarl, tmp_path):
    # A record edited by hand names one file under two programs that have ended: it keeps one claim of it, and taking
    # both programs' claims over leaves the record with none.
    ended = [{"host": socket.gethostname(), "boot": "%s-%s" % (word, this_boot()), "pid": a_finished_process(),
              "start": None} for word in ("another", "yet-another")]
    claim = {"R1_show-version_parsed.txt": ["parse", "show version", "R1", "new"]}
    out = tmp_path / "out"
    out.mkdir()
    (out / RESULT_RECORD).write_text(json.dumps({"files": {}, "claims": [
        {"program": program, "names": claim} for program in ended]}))
    done = quarl("parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"]), "--output", "out")
    assert done.returncode == 0 and warning_lines(done.stderr) == [], done.stdout + done.stderr
    assert (out / "R1_show-version_parsed.txt").is_file()
    assert "claims" not in json.loads((out / RESULT_RECORD).read_text())


def test_parse_without_an_output_folder_removes_no_file_of_the_current_folder(quarl, tmp_path):
    # An earlier run wrote R1's exception file into the current folder ("--output ."), and its record gives it to R1.
    assert quarl("parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"], silent=["R1"]),
                 "--output", ".").returncode == 1
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    assert result_record(tmp_path)["R1_show-version_exception.txt"] == ("parse", "show version", "R1")
    done = quarl("parse", "show version", "--testbed-file", lab_of(tmp_path, ["R1"], testbed="answering.yaml"))
    assert done.returncode == 0 and json.loads(done.stdout)["version"], done.stdout + done.stderr
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file() and
            path.name != "answering.yaml"} == before


# ---- open files ------------------------------------------------------------------------------------------------

def inventory(folder, count):
    """A testbed of `count` lumo devices D00, D01, ... answering at once from a copy of R1's recording, in `folder`;
    returns its path and the --via words that give each its REST connection."""
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as file:
        recording = yaml.safe_load(file)
    recording.pop("delay", None)
    (folder / "quick.yaml").write_text(yaml.safe_dump(recording))
    connection = {"class": "mock", "recording": "quick.yaml"}
    names = ["D%02d" % number for number in range(count)]
    devices = {name: {"os": "lumo", "type": "router",
                      "connections": {"cli": connection, "rest": dict(connection, protocol="rest")}} for name in names}
    (folder / "inventory.yaml").write_text(yaml.safe_dump({"testbed": {"name": "inventory"}, "devices": devices}))
    return str(folder / "inventory.yaml"), ["%s:rest" % name for name in names]


def limited_run(folder, argv, soft, hard, patch=""):
    """The `quarl` program run with `argv` in `folder`, with the limit of open files `soft` (and `hard`; None keeps
    the hard limit), after the Python lines `patch`."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                                                    if hard is None else hard))

    return subprocess.run([sys.executable, "-c", program_code(argv, patch)], cwd=folder, preexec_fn=limit,
                          capture_output=True, text=True, timeout=120)


# Each device job, with the files it writes for each device {d}.
DEVICE_JOBS = [
    (["parse", "show version"], ["{d}_show-version_console.txt", "{d}_show-version_parsed.txt", "connection_{d}.txt"]),
    (["learn", "platform"], ["platform_lumo_{d}_console.txt", "platform_lumo_{d}_ops.txt", "connection_{d}.txt"]),
    (["learn", "platform", "--single-process"],
     ["platform_lumo_{d}_console.txt", "platform_lumo_{d}_ops.txt", "connection_{d}.txt"]),
    (["vantor", "/api/v1/system"], ["api-v1-system_lumo_{d}_feature.txt"]),
]


@pytest.mark.parametrize("argv, kinds", DEVICE_JOBS)
def test_a_device_job_keeps_a_device_s_files_open_only_while_it_writes_them(tmp_path, argv, kinds):
    # 60 devices under a limit of 40 open files, which the run cannot raise; the parallel call runs two workers.
    testbed, vias = inventory(tmp_path, 60)
    extra = ["--via", *vias] if argv[0] == "vantor" else []
    done = limited_run(tmp_path, [*argv, *extra, "--testbed-file", testbed, "--output", "out"], 40, 40,
                       "import kavex.async_\nkavex.async_.MAX_WORKERS = 2\n")
    assert done.returncode == 0, done.stderr[-2000:]
    assert set(result_files(tmp_path / "out")) == {kind.format(d="D%02d" % n) for kind in kinds for n in range(60)}


@pytest.mark.parametrize("command", [["learn", "platform"], ["vantor", "/api/v1/system"]])
@pytest.mark.parametrize("count, hard", [(40, None), (4, 48), (40, 40)])
def test_a_run_that_needs_more_open_files_raises_the_limit_or_is_refused_before_it_starts(tmp_path, command, count,
                                                                                          hard):
    # 40 devices learnt through the parallel call's 32 workers need more than 40 open files: the run raises the
    # limit to its hard one, or, where that is 40 too, is refused in one line before any device is connected.  Four
    # devices chosen of the forty have four workers, and need 48 files: a hard limit of 48 is enough.
    testbed, vias = inventory(tmp_path, 40)
    extra = ["--via", *vias] if command[0] == "vantor" else []
    if count < 40:
        extra += ["--devices", *("D%02d" % number for number in range(count))]
    done = limited_run(tmp_path, [*command, *extra, "--testbed-file", testbed, "--output", "out"], 40, hard)
    if hard != 40:
        assert done.returncode == 0, done.stderr[-2000:]
        assert len(result_files(tmp_path / "out")) == count * (1 if command[0] == "vantor" else 3)
        return
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "quarl %s: error: a run on 40 devices needs up to 160 open files (128 of them for its 32 parallel workers), "
        "but the limit of open files is 40 and cannot be raised above 40: raise it (ulimit -n 160, with a hard limit "
        "as high) and run again" % command[0])
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "platform", "--single-process"]])
def test_a_run_in_one_process_is_refused_under_a_limit_below_its_own_open_files(tmp_path, argv):
    testbed, _ = inventory(tmp_path, 2)
    done = limited_run(tmp_path, [*argv, "--testbed-file", testbed, "--output", "out"], 20, 20)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "quarl %s: error: a run on 2 devices needs up to 32 open files, but the limit of open files is 20 and cannot "
        "be raised above 20: raise it (ulimit -n 32, with a hard limit as high) and run again" % argv[0])
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv, console", [
    (["parse", "show version"], "R1_show-version_console.txt"),
    (["learn", "platform", "--single-process"], "platform_lumo_R1_console.txt"),
])
def test_a_console_file_that_cannot_be_opened_is_named_as_the_file_it_is(tmp_path, argv, console):
    # A console file cannot be made (the disk is full as it is opened): the error names it, not the temporary name
    # it is written under.
    patch = ("import builtins, os\n_open = builtins.open\n"
             "def refusing(file, mode='r', *args, **kwargs):\n"
             "    if '_console.txt' in os.path.basename(os.fspath(file)) and mode[0] in 'wax':\n"
             "        raise OSError(28, 'No space left on device', os.fspath(file))\n"
             "    return _open(file, mode, *args, **kwargs)\n"
             "builtins.open = refusing\n")
    done = limited_run(tmp_path, [*argv, "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out"],
                       1024, None, patch)
    assert done.stderr.splitlines()[-1] == "quarl %s: error: [Errno 28] No space left on device: 'out/%s'" % (
        argv[0], console), done.stderr[-2000:]


# ---- the snapshot archive --------------------------------------------------------------------------------------

@pytest.fixture
def planted(tmp_path):
    """An output folder "out" into which someone planted a link to a private file elsewhere, a link to a folder
    and a named pipe, beside a regular file in a folder of its own; returns the lines that name them."""
    out, private = tmp_path / "out", tmp_path / "private"
    (out / "notes").mkdir(parents=True)
    (out / "notes" / "todo.txt").write_text("a note")
    (out / "notes" / "todo.txt").chmod(0o640)
    os.utime(out / "notes" / "todo.txt", (0, 0))  # 1970 and 2200: times a zip entry cannot hold
    os.utime(out / "notes", (7258118400, 7258118400))
    private.mkdir()
    (private / "key").write_text("the runner's private key")
    (private / "key").chmod(0o600)
    os.symlink(private / "key", out / "notes.txt")
    os.symlink(private, out / "private")
    os.mkfifo(out / "pipe")
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(out / "socket"))
    listening.close()
    return ("out/notes.txt (a symbolic link), out/pipe (a named pipe), out/private (a symbolic link), "
            "out/socket (a socket)")


@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "platform"]])
def test_the_archive_holds_regular_files_only_and_names_what_it_left_out(quarl, tmp_path, planted, argv):
    done = quarl(*argv, "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out",
                 "--archive-dir", "arch")
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.findall(r"left out of the archive.*", done.stderr) == [
        "left out of the archive arch/snapshot.zip, which holds regular files only: " + planted]
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        names = archive.namelist()
        assert archive.read("notes/todo.txt") == b"a note" and "notes/" in names
        # Each entry keeps its permissions, and its time as near as the archive can hold it.
        note, folder = archive.getinfo("notes/todo.txt"), archive.getinfo("notes/")
        assert (note.external_attr >> 16, note.date_time) == (stat.S_IFREG | 0o640, (1980, 1, 1, 0, 0, 0))
        assert folder.is_dir() and folder.date_time[:3] == (2107, 12, 31)
        assert not any(b"private key" in archive.read(name) for name in names)
    assert set(names) == {"notes/", "notes/todo.txt", RESULT_RECORD} | set(result_files(tmp_path / "out")) - {
        "notes", "notes.txt", "pipe", "private", "socket"}


# os.stat finds regular files where the link "notes.txt" and the named pipe "pipe" stand, and a folder where the
# link "private" to a folder stands, as when they are put there just after the archive looked.
PUT_IN_LATE = """
import os, stat

_stat = os.stat

def late(path, *args, **kwargs):
    status = _stat(path, *args, **kwargs)
    if path in ("notes.txt", "pipe", "private"):
        kind = stat.S_IFDIR if path == "private" else stat.S_IFREG
        return os.stat_result((kind | 0o755,) + tuple(status)[1:])
    return status

os.stat = late
"""


def test_what_is_put_in_after_the_archive_looked_is_left_out_all_the_same(tmp_path, python, planted):
    done = python(program_code(["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1",
                                "--output", "out", "--archive-dir", "arch"], PUT_IN_LATE), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert re.findall(r"left out of the archive.*", done.stderr) == [
        "left out of the archive arch/snapshot.zip, which holds regular files only: " + planted.replace(
            "out/private (a symbolic link), ", "") + ", out/private (no folder when it was opened)"]
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        assert not {"notes.txt", "pipe", "private/", "private/key"} & set(archive.namelist())


# The entry `name` of the output folder "out" is removed just before the archive looks at it (os.stat), opens it as
# a file (os.open) or opens it as a folder: as another program writing into the folder removes its temporary file
# or folder between the archive's listing and its look.
VANISHING = """
import os, shutil

_stat, _open = os.stat, os.open

def vanish(name, step):
    path = os.path.join("out", name)
    if name == %(name)r and step == %(step)r:
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

def stat(path, *args, dir_fd=None, **kwargs):
    if dir_fd is not None:
        vanish(path, "look")
    return _stat(path, *args, dir_fd=dir_fd, **kwargs)

def open_(path, flags, *args, dir_fd=None, **kwargs):
    if dir_fd is not None:
        vanish(path, "open folder" if flags & os.O_DIRECTORY else "open file")
    return _open(path, flags, *args, dir_fd=dir_fd, **kwargs)

os.stat, os.open = stat, open_
"""


@pytest.mark.parametrize("name, step, line", [
    (".connection_R9.txt.0123456789ab.tmp", "look", "out/.connection_R9.txt.0123456789ab.tmp (gone before it was read)"),
    ("notes.txt", "open file", "out/notes.txt (gone before it was read)"),
    ("notes", "open folder", "out/notes (gone before it was read)"),
    (os.fsdecode(b"caf\xe9.txt"), None, "out/caf\\xe9.txt (a name that is not UTF-8)"),
])
def test_an_entry_gone_meanwhile_or_named_in_no_text_is_left_out_and_the_archive_made(tmp_path, python, name, step,
                                                                                      line):
    out = tmp_path / "out"
    (out / "notes").mkdir(parents=True)
    (out / "notes" / "todo.txt").write_text("a note")
    (out / "notes.txt").write_text("notes")
    (out / os.fsdecode(b"caf\xe9.txt")).write_text("bytes of no text in its name")
    (out / ".connection_R9.txt.0123456789ab.tmp").write_text("another program's temporary file")
    done = python(program_code(["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1",
                                "--output", "out", "--archive-dir", "arch"], VANISHING % {"name": name, "step": step}),
                  cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    [left_out] = re.findall(r"left out of the archive arch/snapshot.zip, which holds regular files only: (.*)",
                            done.stderr)
    assert sorted(left_out.split(", ")) == sorted({line, "out/caf\\xe9.txt (a name that is not UTF-8)"})
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        names = set(archive.namelist())
    kept = {"notes/", "notes/todo.txt", "notes.txt", ".connection_R9.txt.0123456789ab.tmp"} - {name, name + "/"}
    if name == "notes":
        kept -= {"notes/todo.txt"}
    assert kept | {"R1_show-version_parsed.txt", "connection_R1.txt"} <= names
    assert not any(entry.startswith(("caf", name)) for entry in names - kept)


# Once the archive of the program that runs this has listed the output folder, the listing is held until another
# program has put a temporary file of its own there and moved it into place: the archive then looks at an entry
# that is gone, as it does now and then beside another program writing into the folder.
AFTER_ANOTHER_PROGRAM = """
import os, time

_listdir = os.listdir

def listdir(path="."):
    names = _listdir(path)
    if not isinstance(path, int) or os.path.exists("listed"):
        return names
    open("listed", "w").close()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        names = _listdir(path)
        temporaries = [name for name in names if name.endswith(".tmp")]
        if temporaries:
            while os.path.exists(os.path.join("out", temporaries[0])) and time.monotonic() < deadline:
                time.sleep(0.001)
            return names
        time.sleep(0.001)
    return names

os.listdir = listdir
"""


def test_two_programs_with_archives_into_one_folder_make_every_archive(script_path, tmp_path):
    quarl = script_path("quarl")
    first = subprocess.Popen([sys.executable, "-c", program_code(
        ["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1", "--output", "out",
         "--archive-dir", "first"], AFTER_ANOTHER_PROGRAM)], cwd=tmp_path, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (tmp_path / "listed").exists() and first.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    second = subprocess.run([quarl, "parse", "show ip route", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1",
                             "--output", "out", "--archive-dir", "second"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    stdout, stderr = first.communicate(timeout=120)
    assert (first.returncode, second.returncode) == (0, 0), stderr + second.stderr
    assert re.findall(r"left out of the archive first/snapshot.zip, which holds regular files only: "
                      r"out/\.\S+\.[0-9a-f]{12}\.tmp \(gone before it was read\)$", stderr, re.M), stderr
    for archive, parsed in (("first", "R1_show-version_parsed.txt"), ("second", "R1_show-ip-route_parsed.txt")):
        with zipfile.ZipFile(tmp_path / archive / "snapshot.zip") as made:
            assert parsed in made.namelist()


# ---- bytes that are not text, and odd names -------------------------------------------------------------------

def named_files(summaries):
    """The files of the output folder "out" that the summaries name."""
    return re.findall(r"\b(out/[^\s|]+)", summaries)


@pytest.mark.parametrize("command", [["parse", "show version"], ["learn", "platform"], ["vantor", "interface"]])
def test_a_recording_that_is_not_utf8_is_named_with_its_device_and_connection(quarl, tmp_path, command):
    testbed = lab_of(tmp_path, ["R1"], output="Lumo caf\u00e9 edition\n", encoding="latin-1")
    content = (tmp_path / "recording.yaml").read_bytes()
    at = content.index(b"\xe9")
    place = "line %d, column %d" % (content.count(b"\n", 0, at) + 1, at - content.rfind(b"\n", 0, at))
    done = quarl(*command, "--testbed-file", testbed, "--output", "out")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == (
        "quarl %s: error: testbed file '%s': device R1: connection cli: recording file '%s': not UTF-8 text: "
        "byte 0xe9 at %s" % (command[0], testbed, tmp_path / "recording.yaml", place))
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("command", [["parse", "show version"], ["learn", "platform"]])
@pytest.mark.parametrize("file, change, key, lines", [
    ("testbed.yaml", ("\n  R2:\n", "\n  R1:\n"), "R1", (16, 35)),  # a pasted block that kept the name R1
    ("recordings/R2.yaml", ("hostname: R2\n", "hostname: R2\ndelay: 0\nhostname: R2\n"), "hostname", (2, 4)),
], ids=["device", "recording key"])
def test_a_key_given_twice_in_the_testbed_or_a_recording_is_refused_naming_the_file_the_key_and_the_lines(
        quarl, tmp_path, example_testbed, command, file, change, key, lines):
    """PyYAML keeps the later value without a word: the run went on with R2's block as R1, and R1 was never
    reached."""
    path = os.path.join(os.path.dirname(example_testbed), file)
    with open(path) as stream:
        content = stream.read()
    assert change[0] in content
    with open(path, "w") as stream:
        stream.write(content.replace(change[0], change[1], 1))
    done = quarl(*command, "--testbed-file", example_testbed, "--output", "out")
    where = "testbed file '%s': " % example_testbed
    if file != "testbed.yaml":
        where += "device R2: connection cli: recording file '%s': " % path
    assert done.returncode == 1 and not done.stdout, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == ("quarl %s: error: %snot valid YAML: key %r is given twice, at lines %d and %d"
                                            % ((command[0], where, key) + lines))
    assert not (tmp_path / "out").exists()


STRAY = "Technical Supp\udce9rt: https://support.example.net"  # a byte that is not UTF-8, as a connection decodes it


@pytest.mark.parametrize("argv, done_row", [
    (["parse", "show version", "--output", "out"], "Parsed command 'show version'"),
    (["learn", "platform", "--output", "out"], "Learnt feature 'platform'"),
])
def test_a_stray_byte_in_device_output_is_kept_escaped_and_the_files_and_summary_agree(quarl, tmp_path, argv,
                                                                                       done_row):
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as file:
        output = yaml.safe_load(file)["commands"]["show version"].replace(STRAY.replace("\udce9", "o"), STRAY)
    done = quarl(*argv, "--testbed-file", lab_of(tmp_path, ["R1"], output=output))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done_row in done.stdout and "Could not" not in done.stdout
    named = named_files(done.stdout)
    assert named and all((tmp_path / name).is_file() for name in named), named
    consoles = [name for name in named if name.endswith("_console.txt")]
    assert STRAY.replace("\udce9", "\\udce9") in (tmp_path / consoles[0]).read_text(encoding="utf-8")
    for name in named:
        if name.endswith(("_parsed.txt", "_ops.txt")):
            json.loads((tmp_path / name).read_text())


@pytest.mark.parametrize("argv", [
    ["parse", "show version", "-v"],
    ["parse", "show version", "--output", "out", "-v"],  # the device's text, logged on standard output
])
def test_a_stray_byte_is_printed_escaped_on_a_strict_standard_output(quarl, tmp_path, argv):
    # A UTF-8 locale other than C's: the interpreter's standard output refuses lone surrogates.
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as file:
        output = yaml.safe_load(file)["commands"]["show version"].replace(STRAY.replace("\udce9", "o"), STRAY)
    done = quarl(*argv, "--testbed-file", lab_of(tmp_path, ["R1"], output=output),
                 env={"PYTHONIOENCODING": "utf-8:strict"})
    assert done.returncode == 0, done.stderr
    assert "Logging error" not in done.stderr and "UnicodeEncodeError" not in done.stderr
    assert STRAY.replace("\udce9", "\\udce9") in done.stdout + done.stderr


def test_a_stray_byte_in_raw_output_is_printed_escaped(quarl, tmp_path):
    with open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), "recordings", "R1.yaml")) as file:
        output = yaml.safe_load(file)["commands"]["show version"].replace(STRAY.replace("\udce9", "o"), STRAY)
    done = quarl("parse", "show version", "--raw", "--testbed-file", lab_of(tmp_path, ["R1"], output=output))
    assert done.returncode == 0, done.stderr
    assert STRAY.replace("\udce9", "\\udce9") in done.stdout


@pytest.mark.parametrize("argv, files", [
    (["parse", "show version"], {"connection_a-b.txt", "a-b_show-version_console.txt", "a-b_show-version_parsed.txt",
                                 "connection_n-l.txt", "n-l_show-version_console.txt", "n-l_show-version_parsed.txt"}),
    (["learn", "platform"], {"connection_a-b.txt", "platform_lumo_a-b_console.txt", "platform_lumo_a-b_ops.txt",
                             "connection_n-l.txt", "platform_lumo_n-l_console.txt", "platform_lumo_n-l_ops.txt"}),
])
def test_control_characters_in_device_names_are_cleaned_in_file_names(quarl, tmp_path, argv, files):
    # A line feed and an escape: the files and the summary name the same files.
    done = quarl(*argv, "--testbed-file", lab_of(tmp_path, ["a\nb", "n\x1bl"]), "--output", "out")
    assert done.returncode == 0, done.stdout + done.stderr
    assert set(result_files(tmp_path / "out")) == files
    assert {name.split("/")[1] for name in named_files(done.stdout)} == files


@pytest.mark.parametrize("command", [["parse", "show version"], ["learn", "platform"], ["vantor", "interface"]])
@pytest.mark.parametrize("name, shown, holds", [
    ("s\udce9r", "s\\udce9r", "a lone surrogate (a byte that is not UTF-8 text)"),
    ("n\x00l", "n\\x00l", "a NUL byte"),
])
def test_a_device_name_no_file_can_show_is_refused_in_one_line_naming_it(quarl, tmp_path, command, name, shown,
                                                                        holds):
    done = quarl(*command, "--testbed-file", lab_of(tmp_path, ["R1", name]), "--output", "out")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == (
        "quarl %s: error: device '%s': its name holds %s, which no file name or summary line can show; rename it "
        "in the testbed file" % (command[0], shown, holds))
    assert not (tmp_path / "out").exists()


# ---- many devices ---------------------------------------------------------------------------------------------

# In the program's process: every clearing of the caches of all loggers (Logger.setLevel clears them) is counted,
# and the count is written into the file "cleared" as the program ends.
COUNTING_CACHE_CLEARINGS = """
import atexit, logging

cleared = []
clear = logging.Manager._clear_cache
logging.Manager._clear_cache = lambda manager: cleared.append(manager) or clear(manager)
atexit.register(lambda: open("cleared", "w").write(str(len(cleared))))
"""


@pytest.mark.parametrize("argv", [
    ["parse", "show version", "show ip interface brief"],
    ["learn", "platform,config", "--single-process"],
    ["vantor", "/api/v1/system"],
])
def test_no_step_taken_for_each_device_walks_every_logger(python, tmp_path, argv):
    """A walk for each device would make the time per device grow with the devices of the testbed."""
    cleared = []
    for count in (2, 6):
        folder = tmp_path / str(count)
        folder.mkdir()
        testbed = lab_of(folder, ["D%d" % i for i in range(count)])
        done = run_program(python, folder, [*argv, "--testbed-file", testbed, "--output", "out"],
                           COUNTING_CACHE_CLEARINGS)
        assert done.returncode == 0, done.stderr
        cleared.append(int((folder / "cleared").read_text()))
    assert cleared[0] == cleared[1]


# In every process of a parallel call of a worker: the modules that the call imported, one call a line, are added to
# the file "imported".  A module built into the interpreter is read from no file and counts for nothing (from 3.13
# on, the message of an error the call files imports one, which looks for the name it should have been).
COUNTING_IMPORTS_OF_CALLS = """
import sys
from quarl.cli.commands import learn, vantor


def counted(worker):
    def call(self, *args):
        before = set(sys.modules)
        try:
            return worker(self, *args)
        finally:
            with open("imported", "a") as file:
                imported = set(sys.modules) - before - set(sys.builtin_module_names)
                file.write(" ".join(sorted(imported)) + "\\n")
    return call


learn.LearnCommand._retrieve_ops = counted(learn.LearnCommand._retrieve_ops)
vantor.VantorCommand._retrieve_feature = counted(vantor.VantorCommand._retrieve_feature)
"""


@pytest.mark.parametrize("argv, calls", [
    # R1 and R3 run lumo, R2 dravo, which has no platform feature; R3 refuses to connect.
    (["learn", "interface,platform,config", "--testbed-file", EXAMPLE_TESTBED], 9),
    (["vantor", "interface,ospf,isis", "/vant/inventory/api/v1/devices", "--testbed-file", CONTROLLER_TESTBED], 4),
])
def test_the_calls_of_a_parallel_run_import_nothing(python, tmp_path, argv, calls):
    """The modules of a feature (its ops class and the parsers it runs) are imported by the command before it forks
    the calls: each call imported them again, 15 to 19 ms of CPU."""
    done = run_program(python, tmp_path, [*argv, "--output", "out"], COUNTING_IMPORTS_OF_CALLS)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "imported").read_text() == "\n" * calls


# ---- an interruption whose exception was swallowed ------------------------------------------------------------

# In the program's process: when the device `AT[0]` answers `AT[1]`, Ctrl-C arrives and is recorded, and the
# device's code swallows its KeyboardInterrupt.  (The learn commands run in one process: a worker of the
# parallel call is a process of its own, whose record the program's never sees; a real Ctrl-C reaches both.)
SWALLOWED_INTERRUPT = """
import connix.mock
from kavex.utils import termination

def swallowing(answer):
    def answer_and_swallow(self, command, *args, **kwargs):
        result = answer(self, command, *args, **kwargs)
        if (self.device.name, command) == AT:
            termination.interrupted = lambda: True
            try:
                raise KeyboardInterrupt
            except KeyboardInterrupt:
                pass
        return result
    return answer_and_swallow

connix.mock.MockConnection._execute = swallowing(connix.mock.MockConnection._execute)
connix.mock.MockConnection.get = swallowing(connix.mock.MockConnection.get)
"""


@pytest.mark.parametrize("argv, at, done, not_done", [
    # The next command of the device, the next device.
    (["parse", "show version", "show ip route", "--devices", "R1", "R2"], ("R1", "show version"),
     ["R1_show-version_parsed.txt"], ["R1_show-ip-route_console.txt", "connection_R2.txt"]),
    (["parse", "show version", "--devices", "R1", "R2"], ("R1", "show version"), ["R1_show-version_parsed.txt"],
     ["connection_R2.txt"]),
    # The next device of a feature, the next feature.
    (["learn", "platform,config", "--devices", "R1", "R2", "--single-process"], ("R1", "show version"),
     ["platform_lumo_R1_ops.txt"], ["platform_dravo_R2_console.txt", "config_lumo_R1_console.txt"]),
    (["learn", "platform,config", "--devices", "R1", "--single-process"], ("R1", "show version"),
     ["platform_lumo_R1_ops.txt"], ["config_lumo_R1_console.txt"]),
    (["vantor", "/api/v1/system", "/api/v1/interfaces", "--devices", "R1", "--via", "R1:rest", "--single-process"],
     ("R1", "/api/v1/system"), ["api-v1-system_lumo_R1_feature.txt"], ["api-v1-interfaces_lumo_R1_feature.txt"]),
])
def test_an_interruption_whose_exception_was_swallowed_stops_the_run_before_the_next_one(python, tmp_path, argv, at,
                                                                                       done, not_done):
    ran = run_program(python, tmp_path, argv + ["--testbed-file", EXAMPLE_TESTBED, "--output", "out"],
                      "AT = %r\n%s" % (at, SWALLOWED_INTERRUPT))
    assert ran.returncode == 130, ran.stdout + ran.stderr
    assert ran.stderr.splitlines()[-1] == "quarl %s: interrupted" % argv[0]
    out = tmp_path / "out"
    assert all((out / name).exists() for name in done), sorted(p.name for p in out.iterdir())
    assert not any((out / name).exists() for name in not_done), sorted(p.name for p in out.iterdir())
    # The record of results says whose are the files written before the interruption.
    assert set(done) <= set(result_record(out)), result_record(out)


# ---- the README's exit-status table ---------------------------------------------------------------------------

def readme_exit_statuses():
    """The README's exit-status table: {command: {status: what the cell says}}."""
    readme = open(os.path.join(os.path.dirname(EXAMPLE_TESTBED), os.pardir, "README.md")).read()
    table = readme.split("## Exit status\n")[1].strip().split("\n\n")[0].splitlines()
    statuses = [int(cell) for cell in table[0].strip("|").split("|")[1:]]
    rows = {}
    for line in table[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        for command in re.findall(r"`(\w+)`", cells[0]):
            rows[command] = dict(zip(statuses, cells[1:]))
    return rows


JOB = os.path.join(os.path.dirname(EXAMPLE_TESTBED), "job", "version_job.py")


@pytest.mark.parametrize("status, argv", [
    (0, ["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"]),
    (1, ["parse", "show version", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R9"]),
    (2, ["parse", "--testbed-file", EXAMPLE_TESTBED]),
    (0, ["learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R1"]),
    (1, ["learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--devices", "R3"]),
    (2, ["learn", "platform", "--testbed-file", EXAMPLE_TESTBED, "--output"]),
    (0, ["vantor", "interface", "--testbed-file", CONTROLLER_TESTBED]),
    (1, ["vantor", "interface", "--testbed-file", CONTROLLER_TESTBED, "--devices", "C9"]),
    (2, ["vantor", "interface", "--testbed-file"]),
    (0, ["run", JOB, "--testbed-file", EXAMPLE_TESTBED]),
    (1, ["run", "no-such-job.py", "--testbed-file", EXAMPLE_TESTBED]),
    (2, ["run", JOB, "--testbed-file", EXAMPLE_TESTBED, "--no-such-option"]),
    (0, ["create", "--help"]),
    (1, ["create"]),
    (2, ["create", "no-such-subcommand"]),
])
def test_the_readme_states_the_exit_status_of_each_command(quarl, status, argv):
    table = readme_exit_statuses()
    assert sorted(table) == ["create", "learn", "parse", "run", "vantor"]
    assert table[argv[0]][status]
    assert quarl(*argv).returncode == status


@pytest.mark.parametrize("devices", [5, 40], ids=["forked by the program", "by forkers"])
@pytest.mark.parametrize("how", ["ignored", "reaped by a handler"])
def test_learn_learns_every_device_whatever_its_answer_to_its_children_s_ends(tmp_path, script_path, devices, how):
    """Started with SIGCHLD ignored (as a parent that ignores it starts it), or with a handler loaded that reaps every
    child that ends, the program's parallel call never returned: its forkers could not learn how their calls'
    processes had ended."""
    testbed = lab_of(tmp_path, ["D%02d" % number for number in range(devices)])
    argv = ["learn", "interface", "--testbed-file", testbed, "--output", "out"]
    if how == "ignored":
        command, started = [script_path("quarl"), *argv], lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    else:
        command, started = [sys.executable, "-c", program_code(argv, REAPING_EVERY_CHILD)], None
    done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120, preexec_fn=started)
    assert done.returncode == 0, done.stderr
    assert len([name for name in os.listdir(tmp_path / "out") if name.endswith("_ops.txt")]) == devices


REAPING_EVERY_CHILD = """
import os, signal


def reap(signum, frame):
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


signal.signal(signal.SIGCHLD, reap)
"""

"""Mock device connections that answer from recorded outputs.

A testbed file names, for a device's connection, a recording: a YAML file beside the testbed that maps the
command texts the device answers to their output.  A recording may also hold:

  hostname: R1                  the hostname that `learn_hostname` finds
  os: lumo                      the OS that `learn_os` finds
  commands:                     command text -> output text, or -> {output: ..., prompt: ...} for a command
    show version: |             that asks a question (answered through a `Dialog` given as `reply`)
      ...
  refused:                      commands the device rejects ("invalid input"), a list, or a mapping from
    - show bogus                command to the device's error text
  connect_failure: text         the connection fails with this reason (`ConnectionError`)
  delay: 0.5                    seconds every command takes; or a mapping from command to seconds
  rest:                         REST path -> JSON body, answered by `get`
    /api/v1/system: {...}
  running_config: |             the running configuration, answered to "show running-config"
    ...

An empty command is answered with the prompt alone, as a device does.
"""

import copy
import json
import os
import time

import yaml

from connix import yamlfile
from connix.core.errors import ConnectionError, SubCommandFailure

RUNNING_CONFIG_COMMAND = "show running-config"
INVALID_INPUT = "% Invalid input detected at '^' marker."
DEFAULT_TIMEOUT = 60

_RECORDING_KEYS = {"hostname", "os", "commands", "refused", "connect_failure", "delay", "rest",
                   "running_config"}


class RecordingError(ValueError):
    """A recording file is missing or malformed."""

    def __init__(self, path, problem):
        super().__init__("recording file '%s': %s" % (path, problem))
        self.path = path
        self.problem = problem


class Recording:
    """What one mock device answers."""

    # What a copy (`copy`) takes from the recording it copies once first read: what a test may change in place.
    _OWN = ("commands", "refused", "delay", "rest")

    def __init__(self, path, hostname=None, os=None, commands=None, refused=None, connect_failure=None,
                 delay=0.0, rest=None, running_config=None):
        self.path = path
        self.hostname = hostname
        self.os = os
        self.commands = dict(commands or {})
        self.refused = dict(refused or {})
        self.connect_failure = connect_failure
        self.delay = delay
        self.rest = dict(rest or {})
        if running_config is not None and RUNNING_CONFIG_COMMAND not in self.commands:
            self.commands[RUNNING_CONFIG_COMMAND] = {"output": running_config, "prompt": None}

    @classmethod
    def load(cls, path):
        """Read and check a recording file; every problem raises `RecordingError` naming the file."""
        data = load_yaml(path)
        if data is None:
            data = {}
        if not isinstance(data, dict):
            raise RecordingError(path, "expected a mapping at the top level, found %s" % _kind(data))
        unknown = sorted(set(map(str, data)) - _RECORDING_KEYS)
        if unknown:
            raise RecordingError(path, "unknown key(s) %s; known keys are %s"
                                 % (", ".join(unknown), ", ".join(sorted(_RECORDING_KEYS))))
        return cls(path,
                   hostname=_optional_text(path, data, "hostname"),
                   os=_optional_text(path, data, "os"),
                   commands=_commands(path, data.get("commands")),
                   refused=_refused(path, data.get("refused")),
                   connect_failure=_optional_text(path, data, "connect_failure"),
                   delay=_delay(path, data.get("delay", 0.0)),
                   rest=_rest(path, data.get("rest")),
                   running_config=_optional_text(path, data, "running_config"))

    def copy(self):
        """A recording that answers as this one does, for a connection of its own: what a test changes in it reaches
        no other.  Its mappings are copied from this one's as they are first read, the texts shared, so that copies
        of one file that answer no command hold nothing twice.  This one must not change once copied."""
        own = type(self).__new__(type(self))
        own.__dict__.update((name, value) for name, value in self.__dict__.items() if name not in self._OWN)
        own._copied_from = self
        return own

    def __getattr__(self, name):
        # Only for a name the instance does not hold: the mappings of a copy, at their first read.
        source = self.__dict__.get("_copied_from")
        if source is None or name not in self._OWN:
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))
        value = copy.deepcopy(getattr(source, name))
        setattr(self, name, value)
        return value

    def delay_for(self, command):
        if isinstance(self.delay, dict):
            return self.delay.get(command, 0.0)
        return self.delay


def load_yaml(path):
    """The YAML document of the recording file `path`, read as UTF-8 text whatever the locale (connix.yamlfile).
    A file that cannot be read, is not UTF-8 text (latin-1, UTF-16) or is not YAML (a key given twice in one
    mapping included) raises `RecordingError` naming it and the place: "not UTF-8 text: byte 0xe9 at line 3,
    column 7", "not valid YAML: key 'delay' is given twice, at lines 2 and 9"."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except FileNotFoundError:
        raise RecordingError(path, "no such file") from None
    except OSError as error:
        raise RecordingError(path, error.strerror or str(error)) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise RecordingError(path, "not UTF-8 text: %s" % undecodable(error)) from None
    try:
        return yamlfile.safe_load(text)
    except yaml.YAMLError as error:
        raise RecordingError(path, "not valid YAML: %s" % _one_line(error)) from None


def undecodable(error):
    """Where the decoding of a whole file as UTF-8 failed (a UnicodeDecodeError): "byte 0xe9 at line 3, column 7",
    the column counting characters."""
    data, start = error.object, error.start
    line_start = data.rfind(b"\n", 0, start) + 1
    column = len(data[line_start:start].decode("utf-8", "replace")) + 1
    return "byte 0x%02x at line %d, column %d" % (data[start], data.count(b"\n", 0, start) + 1, column)


def _one_line(error):
    return " ".join(str(error).split())


def _kind(value):
    return "a list" if isinstance(value, list) else "a %s" % type(value).__name__


def _optional_text(path, data, key):
    value = data.get(key)
    if value is None:
        return None
    if isinstance(value, (dict, list)):
        raise RecordingError(path, "'%s' must be a text, found %s" % (key, _kind(value)))
    return str(value)


def _commands(path, commands):
    if commands is None:
        return {}
    if not isinstance(commands, dict):
        raise RecordingError(path, "'commands' must map command texts to outputs, found %s" % _kind(commands))
    entries = {}
    for command, answer in commands.items():
        if isinstance(answer, dict):
            unknown = set(answer) - {"output", "prompt"}
            if unknown:
                raise RecordingError(path, "command '%s': unknown key(s) %s"
                                     % (command, ", ".join(sorted(map(str, unknown)))))
            output, prompt = answer.get("output", ""), answer.get("prompt")
        else:
            output, prompt = answer, None
        if isinstance(output, (dict, list)):
            raise RecordingError(path, "command '%s': the output must be a text" % command)
        entries[str(command)] = {"output": "" if output is None else str(output),
                                 "prompt": None if prompt is None else str(prompt)}
    return entries


def _refused(path, refused):
    if refused is None:
        return {}
    if isinstance(refused, list):
        return {str(command): INVALID_INPUT for command in refused}
    if isinstance(refused, dict):
        return {str(command): INVALID_INPUT if text is None else str(text) for command, text in refused.items()}
    raise RecordingError(path, "'refused' must be a list of commands or a mapping, found %s" % _kind(refused))


def _seconds(path, value, where):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise RecordingError(path, "%s must be a number of seconds, not %r" % (where, value))
    return float(value)


def _delay(path, delay):
    if isinstance(delay, dict):
        return {str(command): _seconds(path, value, "the delay of '%s'" % command)
                for command, value in delay.items()}
    return _seconds(path, delay, "'delay'")


def _rest(path, rest):
    if rest is None:
        return {}
    if not isinstance(rest, dict):
        raise RecordingError(path, "'rest' must map REST paths to JSON bodies, found %s" % _kind(rest))
    return {str(route): body for route, body in rest.items()}


class Execute:
    """The `execute` service of a device or connection: callable, with an assignable `timeout` (seconds)."""

    def __init__(self, run, timeout=DEFAULT_TIMEOUT):
        self._run = run
        self.timeout = timeout

    def __call__(self, command, reply=None, timeout=None):
        return self._run(command, reply=reply, timeout=self.timeout if timeout is None else timeout)


class MockResponse:
    """The answer of a REST request."""

    def __init__(self, url, status_code, text):
        self.url = url
        self.status_code = status_code
        self.text = text

    def json(self):
        return json.loads(self.text)

    def __repr__(self):
        return "<MockResponse %s %d>" % (self.url, self.status_code)


class MockConnection:
    """One connection to a mock device; all its text goes to the device's log (`device.log`)."""

    def __init__(self, device, via, description, recording):
        self.device = device
        self.via = via
        self.description = description
        self.recording = recording
        self.protocol = description.get("protocol", "cli") if description else "cli"
        self.hostname = device.name
        self.connected = False
        self.execute = Execute(self._execute)

    def __repr__(self):
        return "<MockConnection %s via %s%s>" % (self.device.name, self.via,
                                                 "" if self.connected else " (closed)")

    def _log(self, text, *args):
        self.device.log.info(text, *args)

    @property
    def prompt(self):
        return "%s#" % self.hostname

    def connect(self, learn_hostname=False, learn_os=False):
        self._log("+++ %s: connecting via '%s' (mock, recording %s) +++", self.device.name, self.via,
                  os.path.basename(self.recording.path))
        if self.recording.connect_failure is not None:
            self._log("%s: connection failed: %s", self.device.name, self.recording.connect_failure)
            raise ConnectionError("failed to connect to %s via '%s': %s"
                                  % (self.device.name, self.via, self.recording.connect_failure))
        self.connected = True
        if learn_hostname and self.recording.hostname:
            self.hostname = self.recording.hostname
            self._log("learned hostname '%s'", self.hostname)
        if learn_os and self.recording.os and getattr(self.device, "os", "generic") in (None, "generic"):
            self.device.os = self.recording.os
            self._log("learned os '%s'", self.recording.os)
        self._log(self.prompt)

    def disconnect(self):
        if self.connected:
            self.connected = False
            self._log("+++ %s: disconnected from '%s' +++", self.device.name, self.via)

    def is_connected(self):
        return self.connected

    def _require_open(self):
        if not self.connected:
            raise ConnectionError("connection '%s' to %s is not open" % (self.via, self.device.name))

    def _wait(self, command, timeout):
        delay = self.recording.delay_for(command)
        if timeout is not None and delay > timeout:
            time.sleep(timeout)
            self._log("%s: '%s' timed out after %s seconds", self.device.name, command, timeout)
            raise SubCommandFailure("'%s' on %s timed out after %s seconds" % (command, self.device.name, timeout))
        if delay:
            time.sleep(delay)

    def _refuse(self, command):
        text = self.recording.refused[command]
        self._log(text)
        raise SubCommandFailure("%s rejected '%s': %s" % (self.device.name, command, text))

    def _execute(self, command, reply=None, timeout=None):
        self._require_open()
        self._log("+++ %s with via '%s': executing command '%s' +++", self.device.name, self.via, command)
        self._log("%s%s", self.prompt, command)
        if not command.strip():  # an empty command: the device just shows its prompt again
            self._log(self.prompt)
            return ""
        self._wait(command, timeout)
        if command in self.recording.refused:
            self._refuse(command)
        entry = self.recording.commands.get(command)
        if entry is None:
            self._log(INVALID_INPUT)
            raise SubCommandFailure("%s has no recorded output for '%s' (recording %s)"
                                    % (self.device.name, command, self.recording.path))
        if entry["prompt"] is not None:
            self._answer_prompt(command, entry["prompt"], reply)
        output = entry["output"].rstrip("\n")
        if output:
            self._log(output)
        self._log(self.prompt)
        return output

    def _answer_prompt(self, command, prompt, reply):
        self._log(prompt)
        statement = reply.match(prompt) if reply is not None else None
        if statement is None:
            raise SubCommandFailure("'%s' on %s asked '%s' and no dialog statement answered it"
                                    % (command, self.device.name, prompt))
        self._log(statement.answer(prompt).rstrip("\n"))

    def configure(self, config, reply=None, timeout=None):
        """Apply configuration lines (a text or a list of lines); a refused line raises `SubCommandFailure`."""
        self._require_open()
        lines = config.splitlines() if isinstance(config, str) else list(config)
        self._log("+++ %s with via '%s': configure +++", self.device.name, self.via)
        self._log("%s(config)#", self.hostname)
        for line in lines:
            self._log("%s(config)# %s", self.hostname, line)
            if line.strip() in self.recording.refused:
                self._refuse(line.strip())
        self._log(self.prompt)
        return ""

    def get(self, path, timeout=None):
        """GET a REST path; answers a `MockResponse` whose `json()` is the recorded body."""
        self._require_open()
        self._log("+++ %s with via '%s': GET %s +++", self.device.name, self.via, path)
        self._wait(path, self.execute.timeout if timeout is None else timeout)
        if path not in self.recording.rest:
            self._log("404 Not Found")
            raise SubCommandFailure("GET %s on %s: 404 Not Found" % (path, self.device.name))
        text = json.dumps(self.recording.rest[path], indent=2)
        self._log(text)
        return MockResponse(path, 200, text)


CONNECTION_CLASSES = {
    "mock": MockConnection,
    "connix.mock.MockConnection": MockConnection,
}

# The traffic-generator connection class registers itself in CONNECTION_CLASSES.
from connix import tgn as _tgn  # noqa: E402,F401

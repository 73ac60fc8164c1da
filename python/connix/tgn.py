"""Mock traffic generators: connections to a simulated traffic-generator chassis.

A testbed device of type "tgn" reaches its chassis through a connection of class `tgn`:

  TG1:
    type: tgn
    connections:
      tgn: {class: tgn, recording: recordings/TG1.yaml}

The connection's recording describes the chassis and the network under test behind it:

  ports: [1/1, 1/2]             physical ports of the chassis
  connect_failure: text         connecting fails with this reason
  failures:                     operations that fail, with the reason
    start_all_protocols: BGP peer 10.0.0.2 did not come up
  loss: {stream-a: 0.5}         percent of frames the network drops, per traffic stream
  outage: {stream-a: 2}         seconds without traffic right after a stream starts

A traffic configuration file, loaded with `load_configuration` (or given to `connect` as `config`), is YAML:

  ports: [1/1, 1/2]             virtual ports, assigned to the chassis ports of the same names
  protocols: [bgp, ospf]
  traffic_streams:
    stream-a: {source: 1/1, destination: 1/2, rate: 1000}      rate: frames per second

The chassis keeps simulated time: an operation's `wait_time` (seconds) advances it instead of sleeping, and the
traffic counters follow it.  Every operation raises `QuarlTgnError` when it fails.  The operations named in
`device_operations` are answered by the device that holds the connection too (`device.start_traffic(...)`);
called without settings, `check_traffic_loss` takes its loss tolerance from the device's option
`tgn_traffic_loss_tolerance_percentage`, where the option-table variant of the harness puts it.
"""

import os

import prettytable
import yaml

from connix import yamlfile
from connix.mock import CONNECTION_CLASSES, RecordingError, load_yaml, undecodable
from quarl.harness.exceptions import QuarlTgnError

PROFILE_COLUMNS = ("Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta",
                   "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)")

# Seconds of traffic that one sample of the frame rates measures.
SAMPLE_SECONDS = 10

_CHASSIS_KEYS = {"ports", "connect_failure", "failures", "loss", "outage"}


def _mapping(where, value, what):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ValueError("%s: '%s' must be a mapping, not %s" % (where, what, type(value).__name__))
    return value


def _names(where, value, what):
    if value is None:
        return []
    if not isinstance(value, list):
        raise ValueError("%s: '%s' must be a list, not %s" % (where, what, type(value).__name__))
    return [str(item) for item in value]


def _numbers(where, value, what):
    numbers = {}
    for name, number in _mapping(where, value, what).items():
        if isinstance(number, bool) or not isinstance(number, (int, float)) or number < 0:
            raise ValueError("%s: '%s' of %s must be a number of at least 0, not %r" % (where, what, name, number))
        numbers[str(name)] = float(number)
    return numbers


class Chassis:
    """What a recording says of one traffic-generator chassis."""

    def __init__(self, path, ports=(), connect_failure=None, failures=None, loss=None, outage=None):
        self.path = path
        self.ports = list(ports)
        self.connect_failure = connect_failure
        self.failures = dict(failures or {})
        self.loss = dict(loss or {})
        self.outage = dict(outage or {})

    @classmethod
    def load(cls, path):
        data = load_yaml(path) or {}
        try:
            data = _mapping("the chassis", data, "top level")
            unknown = sorted(set(map(str, data)) - _CHASSIS_KEYS)
            if unknown:
                raise ValueError("unknown key(s) %s; known keys are %s"
                                 % (", ".join(unknown), ", ".join(sorted(_CHASSIS_KEYS))))
            failures = _mapping("the chassis", data.get("failures"), "failures")
            return cls(path, ports=_names("the chassis", data.get("ports"), "ports"),
                       connect_failure=data.get("connect_failure"),
                       failures={str(name): str(reason) for name, reason in failures.items()},
                       loss=_numbers("the chassis", data.get("loss"), "loss"),
                       outage=_numbers("the chassis", data.get("outage"), "outage"))
        except ValueError as error:
            raise RecordingError(path, str(error)) from None


class TrafficConfiguration:
    """A traffic configuration file: virtual ports, protocols and traffic streams."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as stream:
                content = stream.read()
        except (OSError, TypeError) as error:
            raise QuarlTgnError("cannot read traffic configuration %r: %s"
                                % (path, getattr(error, "strerror", None) or error)) from None
        try:
            data = yamlfile.safe_load(content.decode("utf-8")) or {}
        except UnicodeDecodeError as error:
            raise QuarlTgnError("traffic configuration '%s' is not UTF-8 text: %s"
                                % (path, undecodable(error))) from None
        except yaml.YAMLError as error:
            raise QuarlTgnError("traffic configuration '%s' is not valid YAML: %s"
                                % (path, " ".join(str(error).split()))) from None
        where = "traffic configuration '%s'" % path
        try:
            data = _mapping(where, data, "top level")
            self.ports = _names(where, data.get("ports"), "ports")
            self.protocols = _names(where, data.get("protocols"), "protocols")
            self.streams = {}
            for name, stream in _mapping(where, data.get("traffic_streams"), "traffic_streams").items():
                stream = _mapping(where, stream, "stream %s" % name)
                rate = stream.get("rate", 0)
                if isinstance(rate, bool) or not isinstance(rate, (int, float)) or rate < 0:
                    raise ValueError("%s: the rate of stream %s must be frames per second, not %r"
                                     % (where, name, rate))
                self.streams[str(name)] = {"source": str(stream.get("source", "")),
                                           "destination": str(stream.get("destination", "")), "rate": rate}
        except ValueError as error:
            raise QuarlTgnError(str(error)) from None


class TgnConnection:
    """A connection to a mock traffic generator; everything it does goes to the device's log."""

    recording_class = Chassis

    device_operations = frozenset({
        "load_configuration", "assign_pulsor_ports", "start_all_protocols", "stop_all_protocols",
        "get_traffic_stream_names", "generate_traffic_streams", "apply_traffic", "send_arp", "send_ns",
        "start_traffic", "stop_traffic", "clear_statistics", "create_quarl_statistics_view", "check_traffic_loss",
        "create_traffic_streams_table", "compare_traffic_profile", "remove_configuration"})

    def __init__(self, device, via, description, recording):
        self.device = device
        self.via = via
        self.description = description
        self.chassis = recording
        self.connected = False
        self.clock = 0.0  # simulated seconds
        self._reset()

    def __repr__(self):
        return "<TgnConnection %s via %s%s>" % (self.device.name, self.via, "" if self.connected else " (closed)")

    def _reset(self):
        self.configuration = None
        self.assigned_ports = {}
        self.protocols_running = False
        self.streams_generated = []
        self.traffic_applied = False
        self.view = None
        self.running = False
        self.since_start = 0.0     # seconds the traffic has run since it was started
        self.counted = 0.0         # seconds the counters cover since they were last cleared
        self.reference_rates = None
        self.samples = []
        self.golden_profile = None

    def _log(self, text, *args):
        self.device.log.info("%s: " + text, self.device.name, *args)

    def _operation(self, name, wait_time=0, configured=True):
        """Start operation `name`: fail as the chassis says (or, when it needs one, without a loaded traffic
        configuration), else advance the clock by `wait_time`.  Returns the configuration."""
        if not self.connected:
            raise QuarlTgnError("%s: '%s' needs a connected traffic generator" % (self.device.name, name))
        if name in self.chassis.failures:
            self._log("%s failed: %s", name, self.chassis.failures[name])
            raise QuarlTgnError("%s: %s failed: %s" % (self.device.name, name, self.chassis.failures[name]))
        if configured and self.configuration is None:
            raise QuarlTgnError("%s: %s: no traffic configuration is loaded" % (self.device.name, name))
        self._log("%s", name)
        self._advance(wait_time)
        return self.configuration

    def _advance(self, seconds):
        try:
            seconds = float(seconds or 0)
        except (TypeError, ValueError):
            raise QuarlTgnError("%s: a wait time is a number of seconds, not %r"
                                % (self.device.name, seconds)) from None
        self.clock += seconds
        if self.running:
            self.since_start += seconds
            self.counted += seconds

    # Connection

    def connect(self, learn_hostname=False, learn_os=False, config=None):
        self._log("connecting via '%s' (mock traffic generator, chassis %s)", self.via,
                  os.path.basename(self.chassis.path))
        if self.chassis.connect_failure is not None:
            raise QuarlTgnError("failed to connect to %s via '%s': %s"
                                % (self.device.name, self.via, self.chassis.connect_failure))
        self.connected = True
        if config:
            self.load_configuration(config)

    def disconnect(self):
        if self.connected:
            self.connected = False
            self._log("disconnected from '%s'", self.via)

    def is_connected(self):
        return self.connected

    # Configuration, ports and protocols

    def load_configuration(self, configuration, wait_time=0):
        self._operation("load_configuration", wait_time, configured=False)
        loaded = TrafficConfiguration(configuration)
        self._reset()
        self.configuration = loaded
        self._log("loaded traffic configuration %s: streams %s", configuration, ", ".join(loaded.streams) or "none")

    def assign_pulsor_ports(self, wait_time=0):
        configuration = self._operation("assign_pulsor_ports", wait_time)
        missing = [port for port in configuration.ports if port not in self.chassis.ports]
        if missing:
            raise QuarlTgnError("%s: the chassis has no port %s" % (self.device.name, ", ".join(missing)))
        self.assigned_ports = {port: port for port in self.configuration.ports}

    def start_all_protocols(self, wait_time=0):
        self._operation("start_all_protocols", wait_time)
        self.protocols_running = True

    def stop_all_protocols(self, wait_time=0):
        self._operation("stop_all_protocols", wait_time, configured=False)
        self.protocols_running = False

    def remove_configuration(self, wait_time=0):
        self._operation("remove_configuration", wait_time, configured=False)
        self._reset()

    # Traffic streams

    def get_traffic_stream_names(self):
        return list(self._operation("get_traffic_stream_names").streams)

    def generate_traffic_streams(self, traffic_streams, wait_time=0):
        configuration = self._operation("generate_traffic_streams", wait_time)
        unknown = [name for name in traffic_streams if name not in configuration.streams]
        if unknown:
            raise QuarlTgnError("%s: no traffic stream named %s" % (self.device.name, ", ".join(map(str, unknown))))
        self.streams_generated = list(traffic_streams)

    def apply_traffic(self, wait_time=0):
        self._operation("apply_traffic", wait_time)
        self.traffic_applied = True

    def send_arp(self, wait_time=0):
        self._operation("send_arp", wait_time)

    def send_ns(self, wait_time=0):
        self._operation("send_ns", wait_time)

    def start_traffic(self, wait_time=0):
        self._operation("start_traffic")
        if not self.running:
            self.running, self.since_start = True, 0.0
        self._advance(wait_time)

    def stop_traffic(self, wait_time=0):
        self._operation("stop_traffic", wait_time, configured=False)
        self.running = False

    # Statistics

    def clear_statistics(self, wait_time=0):
        self._operation("clear_statistics", configured=False)
        self.counted = 0.0
        self._advance(wait_time)

    def create_quarl_statistics_view(self, view_create_interval=30, view_create_iteration=10, disable_tracking=False,
                                     disable_port_pair=False):
        self._operation("create_quarl_statistics_view")
        self.view = {"name": "QUARL", "tracking": not disable_tracking, "port_pair": not disable_port_pair,
                     "interval": view_create_interval, "iteration": view_create_iteration}

    def _statistics(self, name):
        """The counters of one stream over the counted time, as a row of the traffic profile table."""
        stream = self.configuration.streams[name]
        rate, loss = stream["rate"], self.chassis.loss.get(name, 0.0)
        outage = self.chassis.outage.get(name, 0.0)
        tx = round(rate * self.counted)
        dark = max(0.0, min(outage, self.since_start) - max(0.0, self.since_start - self.counted))
        dark_frames = min(tx, round(rate * dark))
        lost = dark_frames + round((tx - dark_frames) * loss / 100)
        flowing = self.running and self.since_start >= outage
        tx_rate = rate if self.running else 0
        rx_rate = round(rate * (1 - loss / 100)) if flowing else 0
        return ["%s-%s" % (stream["source"], stream["destination"]), name, tx, tx - lost, lost, tx_rate, rx_rate,
                round(lost * 100 / tx, 3) if tx else 0.0, round(lost / rate, 3) if rate else 0.0]

    def _rates(self, name):
        if not self.running:
            raise QuarlTgnError("%s: %s: no traffic is running" % (self.device.name, name))
        return {stream: self._statistics(stream)[6] for stream in self.configuration.streams}

    def create_traffic_streams_table(self, set_golden=False, clear_stats=False, clear_stats_time=0):
        self._operation("create_traffic_streams_table")
        if clear_stats:
            self.counted = 0.0
            self._advance(clear_stats_time)
        table = prettytable.PrettyTable(list(PROFILE_COLUMNS))
        for name in self.configuration.streams:
            table.add_row(self._statistics(name))
        table.align = "l"
        if set_golden:
            self.golden_profile = table
        return table

    def check_traffic_loss(self, max_outage=120, loss_tolerance=None, rate_tolerance=5, check_iteration=1,
                           check_interval=60, traffic_streams=None, outage_dict=None):
        """Return when every examined stream is within its thresholds, checking again after `check_interval`
        seconds up to `check_iteration` times; raise `QuarlTgnError` naming the streams beyond them.

        The thresholds of a stream come from `outage_dict["traffic_streams"][stream]` (keys `max_outage`,
        `loss_tolerance`, `rate_tolerance`), else from the arguments."""
        self._operation("check_traffic_loss")
        self._rates("check_traffic_loss")
        if loss_tolerance is None:
            loss_tolerance = getattr(self.device, "tgn_traffic_loss_tolerance_percentage", 15)
        per_stream = ((outage_dict or {}).get("traffic_streams") or {})
        names = list(traffic_streams) if traffic_streams else list(self.configuration.streams)
        unknown = [name for name in names if name not in self.configuration.streams]
        if unknown:
            raise QuarlTgnError("%s: no traffic stream named %s" % (self.device.name, ", ".join(map(str, unknown))))
        for attempt in range(max(1, int(check_iteration or 1))):
            if attempt:
                self._advance(check_interval)
            beyond = []
            for name in names:
                limits = dict(max_outage=max_outage, loss_tolerance=loss_tolerance, rate_tolerance=rate_tolerance)
                limits.update(per_stream.get(name) or {})
                row = self._statistics(name)
                tx_rate, rx_rate, loss, outage = row[5], row[6], row[7], row[8]
                rate_delta = abs(tx_rate - rx_rate) * 100 / tx_rate if tx_rate else 0.0
                if outage > float(limits["max_outage"]):
                    beyond.append("%s: outage %ss > %ss" % (name, outage, limits["max_outage"]))
                if loss > float(limits["loss_tolerance"]):
                    beyond.append("%s: loss %s%% > %s%%" % (name, loss, limits["loss_tolerance"]))
                if rate_delta > float(limits["rate_tolerance"]):
                    beyond.append("%s: rate off by %.3f%% > %s%%" % (name, rate_delta, limits["rate_tolerance"]))
            if not beyond:
                self._log("traffic loss within tolerance on %s", ", ".join(names) or "no stream")
                return
        raise QuarlTgnError("%s: traffic outage/loss beyond tolerance: %s" % (self.device.name, "; ".join(beyond)))

    def compare_traffic_profile(self, profile1, profile2, loss_tolerance=1, rate_tolerance=2):
        """Return when the two traffic profile tables agree stream by stream within the tolerances (loss in
        percentage points, frame rates in percent); raise `QuarlTgnError` listing the differences."""
        self._operation("compare_traffic_profile", configured=False)
        first, second = _profile_rows(profile1, "current"), _profile_rows(profile2, "golden")
        differences = ["%s: only in the %s profile" % (name, which)
                       for which, rows, other in (("current", first, second), ("golden", second, first))
                       for name in rows if name not in other]
        for name in first:
            if name not in second:
                continue
            now, then = first[name], second[name]
            if abs(now["Loss %"] - then["Loss %"]) > float(loss_tolerance):
                differences.append("%s: loss %s%% against %s%%" % (name, now["Loss %"], then["Loss %"]))
            for column in ("Tx Frame Rate", "Rx Frame Rate"):
                base = then[column]
                delta = abs(now[column] - base) * 100 / base if base else (100.0 if now[column] else 0.0)
                if delta > float(rate_tolerance):
                    differences.append("%s: %s %s against %s" % (name, column, now[column], base))
        if differences:
            raise QuarlTgnError("%s: traffic profiles differ:\n%s" % (self.device.name, "\n".join(differences)))

    # The option-table variant: operations without settings

    def learn_traffic_streams(self):
        return list(self._operation("learn_traffic_streams").streams)

    def start_routing(self):
        self._operation("start_routing")
        self.protocols_running = True

    def initialize_tgn_ArpNdPim(self):
        self._operation("initialize_tgn_ArpNdPim")

    def get_current_packet_rate(self, first_sample=False):
        self._operation("get_current_packet_rate", SAMPLE_SECONDS)
        rates = self._rates("get_current_packet_rate")
        self.samples = [rates] if first_sample else self.samples + [rates]
        return rates

    def get_reference_packet_rate(self):
        self._operation("get_reference_packet_rate", SAMPLE_SECONDS)
        self.reference_rates = self._rates("get_reference_packet_rate")
        return self.reference_rates


def _profile_rows(table, which):
    """The rows of a traffic profile table by traffic item, numeric columns as numbers."""
    if not isinstance(table, prettytable.PrettyTable) or list(table.field_names) != list(PROFILE_COLUMNS):
        raise QuarlTgnError("the %s traffic profile is not a traffic profile table: %r" % (which, type(table).__name__))
    rows = {}
    for row in table.rows:
        cells = dict(zip(PROFILE_COLUMNS, row))
        try:
            rows[str(cells["Traffic Item"])] = dict(
                cells, **{column: float(cells[column]) for column in PROFILE_COLUMNS[2:]})
        except (TypeError, ValueError):
            raise QuarlTgnError("the %s traffic profile has a row that is not numbers: %r" % (which, row)) from None
    return rows


CONNECTION_CLASSES["tgn"] = TgnConnection
CONNECTION_CLASSES["connix.tgn.TgnConnection"] = TgnConnection

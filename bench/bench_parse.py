"""`quarl parse all` over a testbed of 50 mock devices answering 20 commands each.

Reports the wall time per command, the share of it spent writing JSON (the module's `json` is timed
through a wrapper, since the command looks it up when called), and how the specified JSON form
(sorted keys, indent 2) compares with a plain `json.dumps`.

    pip install . && python bench/bench_parse.py
"""
import json
import logging
import os
import pathlib
import shutil
import sys
import tempfile
import time

import yaml

import quarl.cli.commands.parser as parse_module
from quarl.cli.commands.parser import ParserCommand

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
DEVICES, INTERFACES = 50, 17


def build_testbed(folder):
    """50 lumo devices, each answering show version, show ip interface brief, show ip route and
    show interfaces for 17 interfaces (20 commands), from recordings based on R1's."""
    r1 = yaml.safe_load((EXAMPLES / "recordings" / "R1.yaml").read_text())
    interface = r1["commands"]["show interfaces GigabitEthernet0/0/0"]
    commands = {name: r1["commands"][name] for name in ("show version", "show ip interface brief", "show ip route")}
    for i in range(INTERFACES):
        name = f"GigabitEthernet0/0/{i}"
        commands[f"show interfaces {name}"] = interface.replace("GigabitEthernet0/0/0", name)
    devices = {}
    for d in range(DEVICES):
        name = f"D{d:02d}"
        recording = {"hostname": name, "os": "lumo", "commands": commands}
        (folder / f"{name}.yaml").write_text(yaml.safe_dump(recording))
        devices[name] = {"os": "lumo", "type": "router",
                         "connections": {"cli": {"class": "mock", "recording": f"{name}.yaml"}}}
    testbed = folder / "testbed.yaml"
    testbed.write_text(yaml.safe_dump({"testbed": {"name": "bench"}, "devices": devices}))
    return testbed, list(commands)


class TimedJson:
    """The json module, with the time spent in dumps counted."""

    def __init__(self):
        self.seconds = 0.0
        self.loads, self.load = json.loads, json.load

    def dumps(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return json.dumps(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start


def main():
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        testbed, commands = build_testbed(folder)
        timed = TimedJson()
        parse_module.json = timed
        command = ParserCommand()
        args = command.parse_args([*commands, "--testbed-file", str(testbed), "--output", str(folder / "out"), "-q"])
        command.loglevel = logging.WARNING
        start = time.perf_counter()
        command.run(args)
        total = time.perf_counter() - start
        parse_module.json = json
        count = DEVICES * len(commands)
        print(f"{count} commands on {DEVICES} devices: {total:.2f} s, {total / count * 1e3:.2f} ms per command")
        print(f"JSON writing: {timed.seconds:.3f} s, {timed.seconds / total:.1%} of the run")

        outputs = [json.loads(p.read_text()) for p in (folder / "out").glob("*_parsed.txt")]
        def time_it(function, repeat=5):
            best = float("inf")
            for _ in range(repeat):
                start = time.perf_counter()
                for output in outputs:
                    function(output)
                best = min(best, time.perf_counter() - start)
            return best
        specified = time_it(lambda o: json.dumps(o, sort_keys=True, indent=2, separators=(",", ": ")))
        plain = time_it(json.dumps)
        print(f"sorted, indented JSON against plain json.dumps on the same {len(outputs)} outputs: "
              f"{specified / plain:.2f}x")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

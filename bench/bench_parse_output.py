"""`quarl parse all` (or, with --fuzzy, two abbreviated commands matched fuzzily) over generated testbeds of mock
devices, with `--output` and without it.

The devices answer at once: each answers from a copy of the example R1's recording without its delay.  Each
size runs as whole processes of the installed `quarl` program, best of interleaved rounds (three up to 100 devices,
two up to 1,000, else one):
- `quarl parse all --testbed-file TB --output out`, into a fresh folder every round (the files, the summaries and
  the folder's record of results);
- the same without `--output` (the JSON results on standard output, which goes to /dev/null).

Printed: the times; the time per device with --output, and the time each device added since the size before costs
(the start of the program left out); and two ratios: the time per device with --output at each size over that at
the smallest size (how the cost of a device grows with the run), and the time with --output over the time without
it at each size (what writing the folder costs on top of parsing).

Run it on a regular install (pip install '.[bench]'): an editable install checks for a rebuild whenever a process
first imports a quarl module.

    python bench/bench_parse_output.py                  # 25, 100, 400 and 800 devices
    python bench/bench_parse_output.py 25 100           # other sizes
    python bench/bench_parse_output.py --fuzzy          # parse "sh ver" "sh ip int br" --fuzzy instead of all
    python bench/bench_parse_output.py --fuzzy --learn-os 1000 2000 4000 8000
                                                        # the same, each device's OS learnt as it connects: its
                                                        # matches are known only then
"""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import yaml

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SIZES = (25, 100, 400, 800)
# The commands of a run: every command of the device's OS, or two abbreviations that the lookup matches fuzzily.
COMMANDS = {False: ["all"], True: ["sh ver", "sh ip int br", "--fuzzy"]}


def build_testbed(folder, devices, learn_os):
    """A testbed of `devices` lumo routers D0000, D0001, ..., each answering from a copy of R1's recording without
    its delay; with `learn_os` the testbed gives them no OS, which each learns (lumo) as it connects.  Returns its
    path."""
    recording = yaml.safe_load((EXAMPLES / "recordings" / "R1.yaml").read_text())
    recording.pop("delay", None)
    (folder / "recording.yaml").write_text(yaml.safe_dump(recording))
    connection = {"class": "mock", "recording": "recording.yaml"}
    testbed = {"testbed": {"name": "bench"},
               "devices": {"D%04d" % number: {"os": None if learn_os else "lumo", "type": "router",
                                              "connections": {"cli": connection}}
                           for number in range(devices)}}
    path = folder / ("testbed-%d.yaml" % devices)
    path.write_text(yaml.safe_dump(testbed))
    return path


def run(quarl, testbed, folder, output, fuzzy, options):
    """Seconds that one `quarl parse` of the commands COMMANDS[fuzzy] with the further `options` takes, in `folder`;
    into a fresh folder "out" when `output`."""
    argv = [quarl, "parse", *COMMANDS[fuzzy], *options, "--testbed-file", str(testbed)]
    if output:
        shutil.rmtree(folder / "out", ignore_errors=True)
        argv += ["--output", "out"]
    started = time.perf_counter()
    done = subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if done.returncode:
        sys.exit("quarl parse failed:\n%s" % done.stderr.decode(errors="replace")[-3000:])
    return elapsed


def main(argv):
    fuzzy = "--fuzzy" in argv
    options = [word for word in argv if word == "--learn-os"]
    sizes = tuple(int(size) for size in argv if not size.startswith("--")) or SIZES
    quarl = os.path.join(os.path.dirname(sys.executable), "quarl")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-parse-output-"))
    try:
        best = {}
        for devices in sizes:
            testbed = build_testbed(folder, devices, bool(options))
            rounds = 3 if devices <= 100 else 2 if devices <= 1000 else 1
            times = {True: float("inf"), False: float("inf")}
            for _ in range(rounds):
                for output in (True, False):
                    times[output] = min(times[output], run(quarl, testbed, folder, output, fuzzy, options))
            best[devices] = times
        smallest = best[sizes[0]][True] / sizes[0]
        print("quarl parse %s on mock devices that answer at once, whole processes, best of 1-3 rounds"
              % shlex.join(COMMANDS[fuzzy] + options))
        print("devices  with --output  without   per device with   per added device   per device / at %d   "
              "with / without" % sizes[0])
        previous = None
        for devices in sizes:
            with_output, without = best[devices][True], best[devices][False]
            per_device = with_output / devices
            added = "" if previous is None else "%13.1f ms" % (
                (with_output - best[previous][True]) / (devices - previous) * 1e3)
            print("%7d  %11.2f s  %6.2f s  %12.1f ms  %16s  %17.2fx  %14.2fx"
                  % (devices, with_output, without, per_device * 1e3, added, per_device / smallest,
                     with_output / without))
            previous = devices
        print("\nPython %s" % sys.version.split()[0])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The parallel call `pcall` with 50, 500, 1,000 and 3,000 connected devices: the cost of a call as the caller's
memory grows, against `concurrent.futures.ProcessPoolExecutor`.

Every call of pcall runs in a process of its own, forked for it, so a call costs a fork, and a fork costs in
proportion to the memory of the process forked, which grows with the devices the caller has connected (about
40 kB each).  The devices are copies of the example R1 (mock devices that answer at once), connected in the
caller before it times anything.  For each size, in a process of its own, best of `--rounds` rounds:

- `pcall`: as it runs (where the calls outnumber MAX_WORKERS, its forkers fork them, off the caller);
- `pcall, the caller forking`: FORKERS = 0, so that the caller forks every call itself;
- `ProcessPoolExecutor`: 32 workers forked once (the fork start method), which run the calls one after another
  (sharing what one leaves behind with the next), their arguments and results pickled;

on two kinds of calls: `trivial` (returns its argument: the cost is the fork and the channels) and `50 ms` (sleeps
50 ms: 32 at once at best, 1.6 ms per call), each pcall or map making `--calls` calls.  It prints the
milliseconds per call, then, per contender, the cost at each size over that at the smallest (flat is 1.0x).

    pip install '.[bench]' && python bench/bench_pcall.py            # all four sizes, about 2 minutes
    python bench/bench_pcall.py --sizes 50 3000 --calls 200
"""
import argparse
import concurrent.futures
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile
import time

SIZES = (50, 500, 1000, 3000)
CONTENDERS = ("pcall", "pcall, the caller forking", "ProcessPoolExecutor")
KINDS = ("trivial", "50 ms")


def trivial(i):
    return i


def fifty_ms(i):
    time.sleep(0.05)
    return i


CALLS = {"trivial": trivial, "50 ms": fifty_ms}


def measure(size, calls, rounds):
    """{kind: {contender: milliseconds per call}} with `size` connected devices, in this process."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from bench_inventory import build_testbed  # the generated testbed of copies of R1

    from kavex import async_
    from quarl.conf import Quarl

    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-pcall-"))
    testbed = Quarl.init(str(build_testbed(folder, size)))
    for device in testbed.devices.values():
        device.connect(log_stdout=False)
    forkers = async_.FORKERS

    def run_pcall(function, caller_forks):
        async_.FORKERS = 0 if caller_forks else forkers
        try:
            assert async_.pcall(function, i=range(calls)) == list(range(calls))
        finally:
            async_.FORKERS = forkers

    def run_pool(function):
        with concurrent.futures.ProcessPoolExecutor(32, mp_context=multiprocessing.get_context("fork")) as pool:
            assert list(pool.map(function, range(calls))) == list(range(calls))

    figures = {}
    for kind, function in CALLS.items():
        runs = {"pcall": lambda: run_pcall(function, False),
                "pcall, the caller forking": lambda: run_pcall(function, True),
                "ProcessPoolExecutor": lambda: run_pool(function)}
        best = dict.fromkeys(runs, float("inf"))
        for _ in range(rounds):
            for name, run in runs.items():  # in turn, so that the machine's load meets each alike
                started = time.perf_counter()
                run()
                best[name] = min(best[name], time.perf_counter() - started)
        figures[kind] = {name: seconds / calls * 1e3 for name, seconds in best.items()}
    return figures


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    options.add_argument("--calls", type=int, default=320, help="calls per pcall (default %(default)s)")
    options.add_argument("--rounds", type=int, default=3)
    options.add_argument("--measure", type=int, help=argparse.SUPPRESS)  # one size, in a process of its own
    given = options.parse_args()
    if given.measure is not None:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the devices' console lines
        print(json.dumps(measure(given.measure, given.calls, given.rounds)), file=sys.stderr)
        return
    print("%d calls per pcall, best of %d rounds; %d cores" % (given.calls, given.rounds, os.cpu_count()))
    print("%-8s %7s %12s %26s %20s" % ("calls", "devices", *CONTENDERS))
    found = {}
    for size in given.sizes:
        done = subprocess.run([sys.executable, __file__, "--measure", str(size), "--calls", str(given.calls),
                               "--rounds", str(given.rounds)], capture_output=True, text=True, check=True)
        found[size] = json.loads(done.stderr.strip().splitlines()[-1])
        for kind in KINDS:
            print("%-8s %7d %9.2f ms %23.2f ms %17.2f ms" % (kind, size, *(found[size][kind][name]
                                                                          for name in CONTENDERS)))
        sys.stdout.flush()
    smallest = given.sizes[0]
    print("\nper call, at each size over at %d devices:" % smallest)
    for kind in KINDS:
        for name in CONTENDERS:
            ratios = ["%d: %.2fx" % (size, found[size][kind][name] / found[smallest][kind][name])
                      for size in given.sizes[1:]]
            print("  %-8s %-26s %s" % (kind, name, ", ".join(ratios)))


if __name__ == "__main__":
    main()

"""The parallel call `pcall` with 50, 300, 500, 1,000 and 3,000 connected devices: the cost of a call as the caller's
memory grows, against `concurrent.futures.ProcessPoolExecutor`.

Every call of pcall runs in a process of its own, forked for it, so a call costs a fork, and a fork costs in
proportion to the memory of the process forked, which grows with the devices the caller has connected (about
40 kB each); what the call's process writes of the caller's memory costs it a page fault per page besides.  The
devices are copies of the example R1 (mock devices that answer at once), connected in the caller before it times
anything as `quarl learn` connects them (a connection log each, its file closed until its next line).  For each
size, in a process of its own, best of `--rounds` rounds:

- `pcall`: as it runs (where the calls outnumber MAX_WORKERS, its forkers fork them, off the caller);
- `pcall, the caller forking`: FORKERS = 0, so that the caller forks every call itself;
- `ProcessPoolExecutor`: 32 workers forked once (the fork start method), which run the calls one after another
  (sharing what one leaves behind with the next), their arguments and results pickled;
- `os.fork, one per call`: the floor of a process per call, the caller forking each call's process itself (at most 32
  alive), which runs the call and ends, its result thrown away; nothing else (no channel, no ending, no books);

on three kinds of calls: `trivial` (returns its argument: the cost is the fork and the channels), `50 ms` (sleeps
50 ms: 32 at once at best, 1.6 ms per call) and `learn interface` (what `quarl learn interface` runs for a device:
the learn command's worker on device i, its files in a folder of the call's own, the feature's modules imported
before as the command imports them), each pcall or map making
`--calls` calls.  It prints, per call, the milliseconds of wall time, the milliseconds of CPU of all the
processes (the caller's and those of the calls, forkers and workers: the children's rusage) and the page faults
of the processes that ran the calls (the children's rusage, over the calls), then, per contender, each figure at
each size over that at the smallest (flat is 1.0x).  `--cpus 0,1` runs each size on those cores alone, as
`taskset -c 0,1` would.

    pip install '.[bench]' && python bench/bench_pcall.py            # all five sizes, about 4 minutes
    python bench/bench_pcall.py --sizes 300 3000 --kinds "learn interface" --cpus 0,1
"""
import argparse
import concurrent.futures
import json
import logging
import multiprocessing
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_inventory import build_testbed, cpu_list  # noqa: E402  (the generated testbed of copies of R1)

SIZES = (50, 300, 500, 1000, 3000)
CONTENDERS = ("pcall", "pcall, the caller forking", "ProcessPoolExecutor", "os.fork, one per call")
FLOOR = CONTENDERS[-1]
KINDS = ("trivial", "50 ms", "learn interface")
FIGURES = (("wall", "ms of wall time per call"), ("cpu", "ms of CPU per call, all processes"),
           ("faults", "page faults per call, in the calls' processes"))


def trivial(i):
    return i


def fifty_ms(i):
    time.sleep(0.05)
    return i


LEARNING = {}  # the learn command, the devices and the folder of each call, set in the process that measures


def learn_interface(i):
    devices, folders = LEARNING["devices"], LEARNING["folders"]
    result = LEARNING["command"]._retrieve_ops(devices[i % len(devices)], "interface", folders[i])
    assert result[0] is not None and result[2] is None, result  # the ops file, and no exception file
    return i


CALLS = {"trivial": trivial, "50 ms": fifty_ms, "learn interface": learn_interface}


def connect_as_learn_does(devices, folder):
    """Connect `devices` as `quarl learn` does: a connection log each, whose file stays closed until its next
    line."""
    for i, device in enumerate(devices):
        device.connect(log_stdout=False, logfile=str(folder / ("connection_%d.txt" % i)), init_config_commands=[],
                       learn_hostname=False, learn_os=False)
        for handler in device.log.handlers:
            if isinstance(handler, logging.FileHandler) and handler.stream is not None:
                handler.stream.close()
                handler.stream = None  # opened again by the next record


def usage():
    """(CPU seconds of this process and of its children reaped so far, page faults of those children)."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return (own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime, children.ru_minflt)


def measure(size, calls, rounds, kinds):
    """{kind: {contender: {figure: per call}}} with `size` connected devices, in this process."""
    from kavex import async_
    from quarl.cli.commands import learn
    from quarl.conf import Quarl

    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-pcall-"))
    testbed = Quarl.init(str(build_testbed(folder, size)))
    devices = list(testbed.devices.values())
    connect_as_learn_does(devices, folder)
    LEARNING.update(command=learn.LearnCommand(), devices=devices, folders=[str(folder / ("call%d" % i))
                                                                         for i in range(calls)])
    learn.get_ops("interface", devices[0])  # the feature's modules, as the command imports them before its forks
    for call_folder in LEARNING["folders"]:
        os.mkdir(call_folder)
    forkers = async_.FORKERS

    def run_pcall(function, caller_forks):
        async_.FORKERS = 0 if caller_forks else forkers
        try:
            assert async_.pcall(function, i=range(calls)) == list(range(calls))
        finally:
            async_.FORKERS = forkers

    def run_forks(function):
        alive = set()
        for i in range(calls):
            if len(alive) == 32:
                alive.discard(os.wait()[0])
            pid = os.fork()
            if pid == 0:
                try:
                    function(i)
                finally:
                    os._exit(0)
            alive.add(pid)
        for pid in alive:
            os.waitpid(pid, 0)

    def run_pool(function):
        with concurrent.futures.ProcessPoolExecutor(32, mp_context=multiprocessing.get_context("fork")) as pool:
            assert list(pool.map(function, range(calls))) == list(range(calls))

    figures = {}
    for kind in kinds:
        function = CALLS[kind]
        runs = {"pcall": lambda: run_pcall(function, False),
                "pcall, the caller forking": lambda: run_pcall(function, True),
                "ProcessPoolExecutor": lambda: run_pool(function),
                FLOOR: lambda: run_forks(function)}
        best = {name: dict.fromkeys(("wall", "cpu", "faults"), float("inf")) for name in runs}
        for _ in range(rounds):
            for name, run in runs.items():  # in turn, so that the machine's load meets each alike
                cpu, faults = usage()
                started = time.perf_counter()
                run()
                wall = time.perf_counter() - started
                cpu_after, faults_after = usage()
                for figure, value in (("wall", wall * 1e3), ("cpu", (cpu_after - cpu) * 1e3),
                                      ("faults", faults_after - faults)):
                    best[name][figure] = min(best[name][figure], value / calls)
        figures[kind] = best
    return figures


def on_cpus(cpus):
    """What a child runs before the program: only the cores `cpus` (None: all)."""
    return None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    options.add_argument("--kinds", nargs="+", choices=KINDS, default=list(KINDS))
    options.add_argument("--calls", type=int, default=320, help="calls per pcall (default %(default)s)")
    options.add_argument("--rounds", type=int, default=3)
    options.add_argument("--cpus", help="the cores to run on, as taskset takes them: 0,1 or 0-3 (default: all)")
    options.add_argument("--measure", type=int, help=argparse.SUPPRESS)  # one size, in a process of its own
    given = options.parse_args()
    if given.measure is not None:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the devices' console lines
        print(json.dumps(measure(given.measure, given.calls, given.rounds, given.kinds)), file=sys.stderr)
        return
    cpus = cpu_list(given.cpus)
    print("%d calls per pcall, best of %d rounds; %s" % (
        given.calls, given.rounds, "%d cores" % os.cpu_count() if cpus is None else "on the %d cores %s"
        % (len(cpus), given.cpus)))
    found = {}
    for size in given.sizes:
        done = subprocess.run([sys.executable, __file__, "--measure", str(size), "--calls", str(given.calls),
                               "--rounds", str(given.rounds), "--kinds", *given.kinds], capture_output=True,
                              text=True, check=True, preexec_fn=on_cpus(cpus))
        found[size] = json.loads(done.stderr.strip().splitlines()[-1])
    for figure, title in FIGURES:
        print("\n%s:" % title)
        print("%-16s %7s %12s %26s %20s %22s" % ("calls", "devices", *CONTENDERS))
        for kind in given.kinds:
            for size in given.sizes:
                print("%-16s %7d %12s %26s %20s %22s" % (kind, size, *(shown(found[size][kind][name][figure], figure)
                                                                       for name in CONTENDERS)))
    smallest = given.sizes[0]
    for figure, title in FIGURES:
        print("\n%s, at each size over at %d devices:" % (title, smallest))
        for kind in given.kinds:
            for name in CONTENDERS:
                ratios = ["%d: %.2fx" % (size, found[size][kind][name][figure] / found[smallest][kind][name][figure])
                          for size in given.sizes[1:]]
                print("  %-16s %-26s %s" % (kind, name, ", ".join(ratios)))


    print("\nms of CPU per call, all processes, over that of %s:" % FLOOR)
    for kind in given.kinds:
        for name in CONTENDERS[:2]:
            ratios = ["%d: %.2fx" % (size, found[size][kind][name]["cpu"] / found[size][kind][FLOOR]["cpu"])
                      for size in given.sizes]
            print("  %-16s %-26s %s" % (kind, name, ", ".join(ratios)))


def shown(value, figure):
    return "%.0f" % value if figure == "faults" else "%.2f ms" % value


if __name__ == "__main__":
    main()

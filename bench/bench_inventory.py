"""The device commands on a whole inventory: `parse --output`, `learn` (parallel and `--single-process`) and
`vantor` on 50, 200, 1,000 and 2,000 mock devices, under the usual default limit of 1,024 open files.

The devices are copies of the example R1 that answer at once (its recording without the delay).  Each job runs
as its own `quarl` program (the installed program's main, started by a few lines that note when the testbed is
loaded), in a fresh folder, with the soft and hard limits of open files set to 1,024 as `ulimit -n 1024` sets
them:

- `parse "show version" "show ip interface brief" --output out`
- `learn all --output out` (the ops features interface and platform, and the running configuration)
- `learn all --output out --single-process`
- `vantor /api/v1/system /api/v1/interfaces --output out` (two REST paths that R1 answers)

For each job and size, best of `--rounds` runs (by wall time): the exit status, the number of files the job owes
that are missing (a connection log per device but for vantor, and per device and command or feature its console
and parsed, ops or feature file), the wall time, the time per device, the time per device once the testbed is
loaded (loading reads every device's recordings, a cost of its own that would hide how the rest grows), the peak
of open files in the command's process and in any one of its workers, and the peak of workers running at once
(both sampled from /proc every few milliseconds).  Then, per job, the time per device at 2,000 over that at 200,
whole and once loaded: the growth that matters (a flat time per device is 1.0x).

    pip install '.[bench]' && python bench/bench_inventory.py     # all four sizes, about 5 minutes
    python bench/bench_inventory.py --sizes 50 200 --jobs learn    # some of them
    python bench/bench_inventory.py --open-files 20000             # under another limit

Run it on a regular install: an editable install checks for a rebuild whenever a program starts.
"""
import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import yaml

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SIZES = (50, 200, 1000, 2000)
OPEN_FILES = 1024
COMMANDS = ("show version", "show ip interface brief")
FEATURES = ("interface", "platform", "config")
PATHS = ("/api/v1/system", "/api/v1/interfaces")
JOBS = ("parse", "learn", "learn --single-process", "vantor")

# The program, started as the `quarl` script starts it, that writes the monotonic clock's time into the file
# $BENCH_LOADED once the testbed is loaded.
PROGRAM = """
import os, sys, time
from quarl.conf import Quarl

load = Quarl.init


def init(testbed):
    try:
        return load(testbed)
    finally:
        with open(os.environ["BENCH_LOADED"], "w") as mark:
            mark.write(repr(time.monotonic()))


Quarl.init = staticmethod(init)
sys.argv = sys.argv[1:]
from kavex.cli.start import main
sys.exit(main())
"""


def build_testbed(folder, count):
    """A testbed of `count` lumo devices D0000, D0001, ..., each answering from one copy of R1's recording
    without its delay, over a CLI and a REST connection."""
    recording = yaml.safe_load((EXAMPLES / "recordings" / "R1.yaml").read_text())
    recording.pop("delay", None)
    (folder / "R1.yaml").write_text(yaml.safe_dump(recording))
    connections = {"defaults": {"via": "cli"},
                   "cli": {"class": "mock", "protocol": "ssh", "recording": "R1.yaml"},
                   "rest": {"class": "mock", "protocol": "rest", "recording": "R1.yaml"}}
    devices = {device_name(i): {"os": "lumo", "type": "router", "connections": connections} for i in range(count)}
    testbed = folder / "testbed.yaml"
    testbed.write_text(yaml.safe_dump({"testbed": {"name": "inventory"}, "devices": devices}))
    return testbed


def device_name(i):
    return "D%04d" % i


def file_part(text):
    return text.replace("/", "-").replace(" ", "-")


def owed_files(job, count):
    """The names of the files that `job` writes into its output folder on `count` devices."""
    names = []
    for device in map(device_name, range(count)):
        if job == "vantor":  # a REST connection writes no connection log
            names += ["%s_lumo_%s_feature.txt" % (file_part(path).lstrip("-"), device) for path in PATHS]
            continue
        names.append("connection_%s.txt" % device)
        if job == "parse":
            names += ["%s_%s_%s.txt" % (device, file_part(command), kind) for command in COMMANDS
                      for kind in ("console", "parsed")]
        else:
            names += ["%s_lumo_%s_%s.txt" % (feature, device, kind) for feature in FEATURES
                      for kind in ("console", "ops")]
    return names


def job_arguments(job, testbed):
    common = ["--testbed-file", str(testbed), "--output", "out"]
    if job == "parse":
        return ["parse", *COMMANDS, *common]
    if job == "vantor":
        return ["vantor", *PATHS, *common]
    return ["learn", "all", *common, *(["--single-process"] if job == "learn --single-process" else [])]


class Sampler(threading.Thread):
    """Samples, every few milliseconds, the open files of a process and of each of its workers, and the number of
    its workers."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.files = self.worker_files = self.workers = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.files = max(self.files, open_files(self.pid))
            workers = worker_pids(self.pid)
            self.workers = max(self.workers, len(workers))
            for worker in workers:
                self.worker_files = max(self.worker_files, open_files(worker))
            self.done.wait(0.003)


def open_files(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def worker_pids(pid):
    """The workers of `pid`: its children that run its program (forks), not the programs it starts (the rebuild
    check of an editable install, say)."""
    children = []
    try:
        program = os.readlink("/proc/%d/exe" % pid)
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as stream:
                children += [int(word) for word in stream.read().split()]
    except OSError:
        return []
    return [child for child in children if program_of(child) == program]


def program_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def open_files_limit(limit):
    """What a child runs before the program: soft and hard limits of open files at `limit`."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


class Run:
    """One run of a job: exit status, files missing, seconds in all and once loaded, peaks, last error line."""

    def __init__(self, quarl, job, count, folder, limit):
        work = folder / "run"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        testbed = build_testbed(work, count)
        loaded = work / "loaded"
        environment = dict(os.environ, BENCH_LOADED=str(loaded))
        with open(work / "stderr.txt", "wb") as errors:
            started = time.monotonic()
            process = subprocess.Popen([sys.executable, "-c", PROGRAM, quarl, *job_arguments(job, testbed)],
                                       cwd=work, env=environment, stdout=subprocess.DEVNULL, stderr=errors,
                                       preexec_fn=open_files_limit(limit))
            sampler = Sampler(process.pid)
            sampler.start()
            self.status = process.wait()
            ended = time.monotonic()
            sampler.done.set()
            sampler.join()
        self.seconds = ended - started
        self.once_loaded = ended - float(loaded.read_text()) if loaded.exists() else float("nan")
        self.peaks = sampler.files, sampler.worker_files, sampler.workers
        out = work / "out"
        present = set(os.listdir(out)) if out.is_dir() else set()
        self.missing = sum(1 for name in owed_files(job, count) if name not in present)
        lines = (work / "stderr.txt").read_text(errors="replace").splitlines()
        self.error = next((line for line in reversed(lines) if "rror" in line), "") if self.status else ""
        shutil.rmtree(work, ignore_errors=True)


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    options.add_argument("--jobs", nargs="+", choices=JOBS, default=list(JOBS))
    options.add_argument("--rounds", type=int, default=2, help="runs of each job and size, the fastest kept")
    options.add_argument("--open-files", type=int, default=OPEN_FILES, help="the limit (default %(default)s)")
    given = options.parse_args()
    quarl = os.path.join(os.path.dirname(sys.executable), "quarl")  # the program installed beside this Python
    if not os.path.exists(quarl):
        sys.exit("no quarl program beside %s: install the package first" % sys.executable)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-inventory-"))
    print("open files limited to %d (soft and hard); %d cores; best of %d runs"
          % (given.open_files, os.cpu_count(), given.rounds))
    print("%-23s %7s %6s %7s %8s %10s %10s %13s %7s" % ("job", "devices", "status", "missing", "wall s", "ms/device",
                                                         "once loaded", "open files", "workers"))
    per_device = {}  # (job, devices) -> (seconds per device, once loaded), of a run that ended 0
    try:
        for job in given.jobs:
            for count in given.sizes:
                runs = (Run(quarl, job, count, folder, given.open_files) for _ in range(given.rounds))
                run = min(runs, key=lambda r: r.seconds)
                if run.status == 0:
                    per_device[job, count] = run.seconds / count, run.once_loaded / count
                files, worker_files, workers = run.peaks
                print("%-23s %7d %6d %7d %8.2f %10.2f %11.2f %6d/%-6d %7d" % (
                    job, count, run.status, run.missing, run.seconds, run.seconds / count * 1e3,
                    run.once_loaded / count * 1e3, files, worker_files, workers))
                if run.error:
                    print("    %s" % run.error[:150])
                sys.stdout.flush()
        if 200 in given.sizes and 2000 in given.sizes:
            print("\ntime per device at 2,000 over that at 200 (flat: 1.00x):     whole   once loaded")
            for job in given.jobs:
                if (job, 200) not in per_device or (job, 2000) not in per_device:
                    print("  %-23s %49s" % (job, "none: a run failed"))
                    continue
                (whole_200, loaded_200), (whole_2000, loaded_2000) = per_device[job, 200], per_device[job, 2000]
                print("  %-23s %35.2fx %12.2fx" % (job, whole_2000 / whole_200, loaded_2000 / loaded_200))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

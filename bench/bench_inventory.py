"""The device commands on a whole inventory: `parse --output`, `learn` (parallel and `--single-process`) and
`vantor` on 50, 200, 1,000 and 2,000 mock devices (300 and 3,000 besides, when asked), under the usual default
limit of 1,024 open files.

The devices are copies of the example R1 that answer at once (its recording without the delay).  Each job runs
as its own `quarl` program (the installed program's main, started by a few lines that note when the testbed is
loaded), in a fresh folder, with the soft and hard limits of open files set to 1,024 as `ulimit -n 1024` sets
them:

- `parse "show version" "show ip interface brief" --output out`
- `learn all --output out` (the ops features interface and platform, and the running configuration)
- `learn all --output out --single-process`
- `learn interface --output out`, and with `--single-process`: one feature, one call per device
- `vantor /api/v1/system /api/v1/interfaces --output out` (two REST paths that R1 answers)

For each job and size, best of `--rounds` runs (by wall time): the exit status, the number of files the job owes
that are missing (a connection log per device but for vantor, and per device and command or feature its console
and parsed, ops or feature file), the wall time, the time per device, the time per device once the testbed is
loaded (loading reads every device's recordings, a cost of its own that would hide how the rest grows), the CPU
and the page faults per device of all the job's processes (the command's and its workers', as their rusage
gives them once reaped), the peak of open files in the command's process and in any one of its workers, and the
peak of workers running at once (both sampled from /proc every few milliseconds).  Then, per job, the time per
device at 2,000 over that at 200, whole and once loaded: the growth that matters (a flat time per device is
1.0x); with 300 and 3,000 among the sizes, the time, CPU and page faults per device at 3,000 over those at 300;
and the CPU per device of each parallel learn job over that of its `--single-process` twin, at each size.
`--cpus 0,1` runs every job on those cores alone, as `taskset -c 0,1` would.

    pip install '.[bench]' && python bench/bench_inventory.py     # all four sizes, about 6 minutes
    python bench/bench_inventory.py --sizes 50 200 --jobs learn    # some of them
    python bench/bench_inventory.py --open-files 20000             # under another limit
    python bench/bench_inventory.py --sizes 300 3000 --jobs "learn interface" "learn interface --single-process" \
        --cpus 0,1                                                # on two cores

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
JOBS = ("parse", "learn", "learn --single-process", "learn interface", "learn interface --single-process",
        "vantor")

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
            names += ["%s_lumo_%s_%s.txt" % (feature, device, kind) for feature in job_features(job)
                      for kind in ("console", "ops")]
    return names


def job_features(job):
    """The features a learn job learns."""
    return ("interface",) if job.startswith("learn interface") else FEATURES


def job_arguments(job, testbed):
    common = ["--testbed-file", str(testbed), "--output", "out"]
    if job == "parse":
        return ["parse", *COMMANDS, *common]
    if job == "vantor":
        return ["vantor", *PATHS, *common]
    words = job.split()
    single = ["--single-process"] if "--single-process" in words else []
    return ["learn", "interface" if "interface" in words else "all", *common, *single]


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


def before_program(limit, cpus):
    """What a child runs before the program: soft and hard limits of open files at `limit`, and only the cores
    `cpus` (None: all)."""

    def prepare():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    return prepare


def cpu_list(text):
    """The cores of a list as taskset takes it ("0,1", "0-3,8"); None for none given."""
    if text is None:
        return None
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


class Run:
    """One run of a job: exit status, files missing, seconds in all and once loaded, CPU seconds and page faults of
    all its processes, peaks, last error line."""

    def __init__(self, quarl, job, count, folder, limit, cpus):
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
                                       preexec_fn=before_program(limit, cpus))
            sampler = Sampler(process.pid)
            sampler.start()
            # The usage of a process reaped counts that of the children it reaped: here every worker's.
            _, status, used = os.wait4(process.pid, 0)
            ended = time.monotonic()
            process.returncode = self.status = os.waitstatus_to_exitcode(status)
            sampler.done.set()
            sampler.join()
        self.seconds = ended - started
        self.cpu, self.faults = used.ru_utime + used.ru_stime, used.ru_minflt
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
    options.add_argument("--cpus", help="the cores to run the jobs on, as taskset takes them: 0,1 or 0-3 "
                                        "(default: all)")
    given = options.parse_args()
    quarl = os.path.join(os.path.dirname(sys.executable), "quarl")  # the program installed beside this Python
    if not os.path.exists(quarl):
        sys.exit("no quarl program beside %s: install the package first" % sys.executable)
    cpus = cpu_list(given.cpus)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-inventory-"))
    print("open files limited to %d (soft and hard); %s; best of %d runs" % (
        given.open_files, "%d cores" % os.cpu_count() if cpus is None else "on the %d cores %s"
        % (len(cpus), given.cpus), given.rounds))
    print("%-32s %7s %6s %7s %8s %10s %11s %10s %10s %13s %7s" % (
        "job", "devices", "status", "missing", "wall s", "ms/device", "once loaded", "CPU ms/dev", "faults/dev",
        "open files", "workers"))
    # (job, devices) -> {figure: per device} of the runs that ended 0, the best of each figure
    per_device = {}
    try:
        for job in given.jobs:
            for count in given.sizes:
                runs = [Run(quarl, job, count, folder, given.open_files, cpus) for _ in range(given.rounds)]
                run = min(runs, key=lambda r: r.seconds)
                if all(r.status == 0 for r in runs):
                    per_device[job, count] = {
                        "whole": run.seconds / count, "once loaded": run.once_loaded / count,
                        "CPU": min(r.cpu for r in runs) / count, "faults": min(r.faults for r in runs) / count}
                files, worker_files, workers = run.peaks
                print("%-32s %7d %6d %7d %8.2f %10.2f %11.2f %10.2f %10.0f %6d/%-6d %7d" % (
                    job, count, run.status, run.missing, run.seconds, run.seconds / count * 1e3,
                    run.once_loaded / count * 1e3, min(r.cpu for r in runs) / count * 1e3,
                    min(r.faults for r in runs) / count, files, worker_files, workers))
                if run.error:
                    print("    %s" % run.error[:150])
                sys.stdout.flush()
        growth(given, per_device, 200, 2000, ("whole", "once loaded"))
        growth(given, per_device, 300, 3000, ("whole", "once loaded", "CPU", "faults"))
        over_single_process(given, per_device)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def growth(given, per_device, small, large, figures):
    """Per job, each figure per device at `large` devices over that at `small` (flat: 1.00x)."""
    if small not in given.sizes or large not in given.sizes:
        return
    print("\nper device at %s over at %s (flat: 1.00x): %s" % (
        format(large, ","), format(small, ","), "".join("%13s" % figure for figure in figures)))
    for job in given.jobs:
        if (job, small) not in per_device or (job, large) not in per_device:
            print("  %-32s %s" % (job, "none: a run failed"))
            continue
        print("  %-32s %s" % (job, "".join("%12.2fx" % (per_device[job, large][figure] / per_device[job, small][figure])
                                           for figure in figures)))


def over_single_process(given, per_device):
    """The CPU per device of each parallel learn job over its --single-process twin's, at each size."""
    pairs = [(job, job + " --single-process") for job in given.jobs
             if job.startswith("learn") and job + " --single-process" in given.jobs]
    if not pairs:
        return
    print("\nCPU per device in parallel over with --single-process:")
    for job, single in pairs:
        ratios = ["%d: %.2fx" % (count, per_device[job, count]["CPU"] / per_device[single, count]["CPU"])
                  for count in given.sizes if (job, count) in per_device and (single, count) in per_device]
        print("  %-32s %s" % (job, ", ".join(ratios) or "none: a run failed"))


if __name__ == "__main__":
    sys.exit(main())

"""Start-up: importing the package's most used modules, and the `quarl` program's help, as whole processes.

Timed, each as a fresh process started from an empty folder (the current folder is on the import path of
`python -c`, and a crowded one slows every import down), best of interleaved rounds:
- the bare interpreter (`python -c pass`), the reference;
- `import quarl.decorator, quarl.conf.base.attributes, quarl.utils.diff, quarl.utils.sift,
  quarl.utils.summary`, reported over the bare interpreter;
- the modules those import because their own import requires them (YAML, logging, enumerations, regular
  expressions), over the bare interpreter: the part of the figure above that quarl does not decide;
- `quarl --help`, the whole process.

Run it on a regular install (pip install '.[bench]'): an editable install checks for a rebuild whenever
a process first imports a quarl module.

    python bench/bench_startup.py
"""
import os
import subprocess
import sys
import tempfile
import time

MODULES = ("import quarl.decorator, quarl.conf.base.attributes, quarl.utils.diff, quarl.utils.sift,"
           " quarl.utils.summary")
REQUIRED = "import yaml, logging, enum, re, collections.abc, copy, functools, weakref, textwrap, string, importlib"


def best_process_times(commands, rounds, folder):
    best = dict.fromkeys(commands, float("inf"))
    for _ in range(rounds):
        for label, command in commands.items():
            started = time.perf_counter()
            done = subprocess.run(command, cwd=folder, capture_output=True)
            elapsed = time.perf_counter() - started
            if done.returncode:
                sys.exit("%s failed:\n%s" % (label, done.stderr.decode(errors="replace")))
            best[label] = min(best[label], elapsed)
    return best


def main(rounds=20):
    python = sys.executable
    quarl = os.path.join(os.path.dirname(python), "quarl")
    if "_editable_skbc_quarl" in subprocess.run([python, "-c", "import sys, quarl.decorator; print(*sys.modules)"],
                                                capture_output=True, text=True).stdout.split():
        print("note: an editable install; its rebuild check at each start inflates the figures below\n")
    commands = {"bare interpreter": [python, "-c", "pass"], "five modules": [python, "-c", MODULES],
                "their required imports": [python, "-c", REQUIRED], "quarl --help": [quarl, "--help"]}
    with tempfile.TemporaryDirectory() as folder:
        best = best_process_times(commands, rounds, folder)
    bare = best["bare interpreter"]
    print("Start-up, best of %d rounds (ms)" % rounds)
    print("  bare interpreter                          %7.1f" % (bare * 1e3))
    print("  five modules, over the bare interpreter   %7.1f" % ((best["five modules"] - bare) * 1e3))
    print("    of which their required imports         %7.1f" % ((best["their required imports"] - bare) * 1e3))
    print("  quarl --help, whole process               %7.1f" % (best["quarl --help"] * 1e3))
    print("\nPython %s" % sys.version.split()[0])


if __name__ == "__main__":
    main()

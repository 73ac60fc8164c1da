"""Loading a testbed file of 1,000 to 8,000 mock devices: the framework's loader and the package's entry point.

The testbed file is generated: every device has an OS, a type, an alias, a platform key, one mock connection (all
of them answering from one small recording, so that reading recordings does not hide the rest) and one interface
on a link to the next device.  Measured, best of `--rounds` (the rounds interleaved, bench/_timing.py):

- yaml: the file read with the loader's YAML reader alone (connix.yamlfile.safe_load), the floor that every way
  of loading pays;
- load: kavex.topology.loader.load, the framework's testbed (checks, devices, interfaces, links);
- build: of that, the objects alone, built from the file already read and checked (what grew with the devices
  already added, when adding one looked at each of them);
- init: quarl.conf.Quarl.init, the framework's testbed converted to configuration objects, as the commands load
  it;
- lookups: after init, every device read by its name and by its alias, and tested for membership under both.

For each: seconds, microseconds per device, the ratio to yaml, and how the time per device grows from one size to
the next (a flat time per device is 1.0x; a loader that looks at every device already added for each new one
doubles it at each step).

    pip install '.[bench]' && python bench/bench_testbed.py          # 1,000, 2,000, 4,000 and 8,000 devices
    python bench/bench_testbed.py --sizes 1000 10000 100000 --rounds 3
"""
import argparse
import os
import tempfile

from _timing import best_times
from connix import yamlfile
from kavex.topology import loader
from kavex.topology.loader import load
from quarl.conf import Quarl

SIZES = (1000, 2000, 4000, 8000)
RECORDING = "hostname: R\nos: lumo\ncommands:\n  show version: 'Version 17.6.3'\n"


def testbed_text(size):
    """A testbed file of `size` devices, each joined to the next by a link."""
    lines = ["testbed:", "  name: bench", "devices:"]
    for i in range(size):
        lines += ["  D%d:" % i, "    os: lumo", "    type: router", "    alias: a%d" % i, "    platform: lx9000",
                  "    connections:", "      cli: {class: mock, recording: rec.yaml}"]
    lines.append("topology:")
    for i in range(size):
        lines += ["  D%d:" % i, "    interfaces:",
                  "      Gi0/0/0: {type: ethernet, link: l%d}" % (i // 2)]
    return "\n".join(lines) + "\n"


def lookups(testbed, size):
    devices = testbed.devices
    for i in range(size):
        assert devices["D%d" % i] is devices["a%d" % i]
        assert "D%d" % i in devices and "a%d" % i in devices


def measure(folder, size, rounds):
    path = os.path.join(folder, "testbed-%d.yaml" % size)
    with open(path, "w") as stream:
        stream.write(testbed_text(size))
    with open(path) as stream:
        text = stream.read()
    checked = loader._check(path, loader._read(path))
    loaded = Quarl.init(path)
    assert len(loaded.devices) == size and loaded.devices["a%d" % (size - 1)].name == "D%d" % (size - 1)
    contenders = {
        "yaml": lambda: yamlfile.safe_load(text),
        "load": lambda: load(path),
        "build": lambda: loader.Loader()._build(path, checked),
        "init": lambda: Quarl.init(path),
        "lookups": lambda: lookups(loaded, size),
    }
    return best_times(contenders, rounds=rounds, budget=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "rec.yaml"), "w") as stream:
            stream.write(RECORDING)
        print("%8s %-8s %10s %12s %9s %14s" % ("devices", "step", "seconds", "us/device", "x yaml", "growth/device"))
        for size in options.sizes:
            results[size] = measure(folder, size, options.rounds)
            previous = results.get(options.sizes[options.sizes.index(size) - 1]) if size != options.sizes[0] else None
            for step, seconds in results[size].items():
                growth = ""
                if previous is not None:
                    before = options.sizes[options.sizes.index(size) - 1]
                    growth = "%13.2fx" % ((seconds / size) / (previous[step] / before))
                print("%8d %-8s %10.3f %12.1f %9.2f %14s" % (size, step, seconds, seconds / size * 1e6,
                                                              seconds / results[size]["yaml"], growth))
    print("x yaml: the step's time over the YAML read alone; growth/device: the time per device over that of the "
          "size before (1.0x: linear)")


if __name__ == "__main__":
    main()

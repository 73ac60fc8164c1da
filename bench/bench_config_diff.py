"""Diff of two configuration texts (Config) against difflib and a plain-Python baseline.

The texts look like running configurations: interfaces of five lines, access lists of twenty entries and
route maps, about 1,000, 10,000 and 100,000 lines.  Two cases: the same text read twice (what the harness's
configuration check meets after most runs), and a copy with about 1% of the lines changed, one access list
whose deny moved above its permits and one line given twice.

Timed: quarl's Config of both texts, Diff(...).findDiff() of the two, and the whole (both Configs, findDiff,
text); difflib.unified_diff of the two texts' lines (a line diff that knows no blocks); and the baseline, the
two texts split into lines and compared.  Prints milliseconds (best of interleaved rounds), the ratio of each
to quarl's whole and how each grows from one size to the next (10x more lines).

    python bench/bench_config_diff.py
"""
import difflib
import random
import sys

from quarl.utils.config import Config
from quarl.utils.diff import Diff

from _timing import best_times, growth


def running_config(lines):
    """Configuration text of about `lines` lines."""
    out = ["hostname R1", "!"]
    block = 0
    while len(out) < lines:
        kind = block % 3
        if kind == 0:
            out += ["interface Ethernet%d/%d" % (block // 48, block % 48), " description link %d" % block,
                    " mtu 9000", " ip address 10.%d.%d.1 255.255.255.0" % (block // 256 % 256, block % 256),
                    " no shutdown", "!"]
        elif kind == 1:
            out.append("ip access-list extended ACL%d" % block)
            out += [" permit tcp 10.%d.%d.0 0.0.0.255 any eq %d" % (block % 256, i, 20 + i) for i in range(19)]
            out += [" deny ip any any", "!"]
        else:
            out += ["route-map RM%d permit 10" % block, " match ip address ACL%d" % (block - 1),
                    " set local-preference %d" % (100 + block % 50), "!"]
        block += 1
    return "\n".join(out + ["end"]) + "\n"


def changed(text, seed=1):
    """`text` with about 1% of its lines changed, the deny of one access list moved first, a line twice."""
    rng = random.Random(seed)
    lines = text.split("\n")
    for index in rng.sample(range(2, len(lines) - 2), max(1, len(lines) // 100)):
        if lines[index].startswith(" ") and "access-list" not in lines[index]:
            lines[index] += " 1"
    start = next(i for i, line in enumerate(lines) if line.startswith("ip access-list"))
    deny = lines.index(" deny ip any any", start)
    lines.insert(start + 1, lines.pop(deny))
    lines.insert(start + 3, lines[start + 2])
    return "\n".join(lines)


def quarl_diff(old, new):
    d = Diff(old, new)
    d.findDiff()
    return d


def baseline(old, new):
    return old.split("\n") == new.split("\n")


def main():
    sizes = [10**3, 10**4, 10**5]
    print("Diff of two configuration texts (ms; ratio = this / quarl's whole, higher is slower)")
    times = {}
    for case in ("the same text", "1% changed, a block reordered"):
        for size in sizes:
            old = running_config(size)
            new = old if case == "the same text" else changed(old)
            configs = Config(old), Config(new)
            d = quarl_diff(*configs)
            print("\n%s, %d lines: %d top-level items, %d lines of text"
                  % (case, size, len(d.diffs), len(str(d).split("\n")) if d.diffs else 0))
            runs = {
                "quarl Config of both texts": lambda: (Config(old), Config(new)),
                "quarl Diff.findDiff": lambda: quarl_diff(*configs),
                "quarl whole (Config, findDiff, text)": lambda: str(quarl_diff(Config(old), Config(new))),
                "split and compare (baseline)": lambda: baseline(old, new),
            }
            best = best_times(runs, number=max(1, 10**4 // size), rounds=7, budget=20)
            # A whole-text line diff grows with the square of the lines between two changes: one round.
            line_diff = {"difflib.unified_diff": lambda: list(difflib.unified_diff(old.split("\n"), new.split("\n")))}
            best.update(best_times(line_diff, rounds=1 if size >= 10**5 else 5))
            base = best["quarl whole (Config, findDiff, text)"]
            for label, seconds in best.items():
                times[case, label, size] = seconds
                print("  %-38s %10.2f ms   %7.2fx" % (label, seconds * 1e3, seconds / base))

    print("\nGrowth (time at 10x the lines / time before)")
    for case in ("the same text", "1% changed, a block reordered"):
        print("  " + case)
        for label in ("quarl Config of both texts", "quarl Diff.findDiff", "quarl whole (Config, findDiff, text)",
                      "difflib.unified_diff", "split and compare (baseline)"):
            steps = growth({size: times[case, label, size] for size in sizes}, sizes)
            print("    %-38s 10^3->10^4 %s   10^4->10^5 %s" % (label, steps[0], steps[1]))
    print("\nPython %s" % sys.version.split()[0])


if __name__ == "__main__":
    main()

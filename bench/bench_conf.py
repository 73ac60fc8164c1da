"""Configuration text with CliConfigBuilder against plain-Python equivalents.

The workload is the configuration of n/8 interfaces, each a submode holding a description, an address
(with its own removal command), a nested submode and, on every other interface, a shutdown line: about
n lines of text in config mode.  The same calls run in unconfig mode, where the lines take their "no "
prefix or removal command and empty submodes are dropped.

Compared, in one run and with identical output (checked):
- quarl: CliConfigBuilder (append_line, submode_context, str());
- python-builder: the same builder written in plain Python (UserList, contextlib.contextmanager), the
  baseline for the same logic;
- plain-strings: hand-written string building (a list of indented lines joined at the end), what a user
  would write without a builder, with the unconfig rules spelt out by hand.

Prints microseconds per configuration, nanoseconds per line and ratios, at 10^3, 10^4 and 10^5 lines.

    python bench/bench_conf.py
"""
import contextlib
import timeit
from collections import UserList

from quarl.conf.base.cli import CliConfigBuilder

SIZES = (10**3, 10**4, 10**5)


# ---- the same builder in plain Python ------------------------------------------------------------------


class PyBuilder(UserList):
    unconfig = False
    indent = " "

    class SubmodeCancelException(Exception):
        pass

    class SubmodeUnconfigException(Exception):
        pass

    def __init__(self, unconfig=False, device=None):
        super().__init__()
        self.unconfig = unconfig
        self.submode_stack = []
        self.device = device

    def append_line(self, item, unconfig_cmd=None, raw=False):
        if not item:
            return
        if self.unconfig and not raw:
            item = "no " + item if unconfig_cmd is None else unconfig_cmd
            if not item:
                return
        self.append(item)

    def append_block(self, items, indent=None):
        if isinstance(items, PyBuilder):
            items = items.data
        elif isinstance(items, str):
            items = items.splitlines()
        if indent:
            if indent is True:
                indent = self.indent
            items = [indent + line if line else line for line in items]
        self.extend(items)

    @contextlib.contextmanager
    def submode_context(self, submode_cmd, unconfig_cmd=None, cancel_empty=None, exit_cmd="exit"):
        if cancel_empty is None:
            cancel_empty = self.unconfig
        enclosing = self.data
        self.data = []
        self.submode_stack.append(submode_cmd)
        try:
            yield
        except PyBuilder.SubmodeCancelException:
            self.data = []
            cancel_empty = True
        except PyBuilder.SubmodeUnconfigException:
            self.data = []
            cancel_empty = False
        finally:
            command = self.submode_stack.pop()
            body, self.data = self.data, enclosing
            if body or (not cancel_empty and not self.unconfig):
                if command:
                    self.append_line(command, raw=True)
                    self.append_block(body, indent=True)
                    if exit_cmd:
                        self.append_block([exit_cmd], indent=True)
                else:
                    self.append_block(body)
            elif not cancel_empty:
                self.append_line(command, unconfig_cmd=unconfig_cmd)

    def __str__(self):
        return "\n".join(self.data)


# ---- the workload -----------------------------------------------------------------------------------------


def with_builder(builder_class, interfaces, unconfig):
    cfg = builder_class(unconfig=unconfig)
    for i in range(interfaces):
        with cfg.submode_context("interface Ethernet1/%d" % i):
            cfg.append_line("description port %d" % i)
            cfg.append_line("ip address 10.%d.%d.1/24" % (i // 256 % 256, i % 256), unconfig_cmd="no ip address")
            with cfg.submode_context("hsrp 1"):
                cfg.append_line("preempt")
            if i % 2:
                cfg.append_line("shutdown")
    return str(cfg)


def with_strings(interfaces, unconfig):
    lines = []
    prefix = "no " if unconfig else ""
    for i in range(interfaces):
        lines.append("interface Ethernet1/%d" % i)
        lines.append(" " + prefix + "description port %d" % i)
        lines.append(" no ip address" if unconfig else " ip address 10.%d.%d.1/24" % (i // 256 % 256, i % 256))
        lines.append(" hsrp 1")
        lines.append("  " + prefix + "preempt")
        lines.append("  exit")
        if i % 2:
            lines.append(" " + prefix + "shutdown")
        lines.append(" exit")
    return "\n".join(lines)


CANDIDATES = {
    "quarl": lambda n, unconfig: with_builder(CliConfigBuilder, n, unconfig),
    "python-builder": lambda n, unconfig: with_builder(PyBuilder, n, unconfig),
    "plain-strings": with_strings,
}


def best_of(fn, repeat=5):
    number = max(1, int(0.2 / max(timeit.timeit(fn, number=1), 1e-6)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    print("%-8s %-9s %-15s %12s %10s %8s" % ("lines", "mode", "candidate", "us/config", "ns/line", "ratio"))
    previous = {}
    for size in SIZES:
        interfaces = size // 8
        for unconfig in (False, True):
            mode = "unconfig" if unconfig else "config"
            texts = {name: fn(interfaces, unconfig) for name, fn in CANDIDATES.items()}
            assert len(set(texts.values())) == 1, "candidates disagree in %s mode" % mode
            lines = texts["quarl"].count("\n") + 1
            times = {name: best_of(lambda fn=fn: fn(interfaces, unconfig)) for name, fn in CANDIDATES.items()}
            for name, seconds in times.items():
                growth = ""
                key = (mode, name)
                if key in previous:
                    growth = "  x%.1f vs previous size" % (seconds / previous[key])
                previous[key] = seconds
                print("%-8d %-9s %-15s %12.1f %10.1f %8.2f%s" % (
                    lines, mode, name, seconds * 1e6, seconds * 1e9 / lines, seconds / times["quarl"], growth))
    print("ratio: time of the candidate / time of quarl (above 1: quarl is faster)")


if __name__ == "__main__":
    main()

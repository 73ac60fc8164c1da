"""Boxed summaries: quarl.utils.summary against PrettyTable, tabulate and a plain-Python summary.

Every contender renders the same one-column rows.  Two measures:
- build: add the rows and produce their text (Summary rows; PrettyTable.get_string(); tabulate());
- print: the summary written through logging, one record per row, into an in-memory stream.
Run: python bench/bench_summary.py   (ratios are time / quarl time: above 1 means quarl is faster)
"""
import io
import logging
import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import prettytable  # noqa: E402
import tabulate  # noqa: E402

import _plain_summary  # noqa: E402
from quarl.utils import summary  # noqa: E402

WIDTH = 80


def make_rows(n):
    # Mostly short rows, with one in ten long enough to wrap.
    return [
        f"R{i % 97}: show interface GigabitEthernet0/{i % 48} parsed in {i % 13}.{i % 10}s"
        + (" - output exceeded the expected number of lines and was truncated by the collector" if i % 10 == 0 else "")
        for i in range(n)
    ]


def build_summary(module, rows):
    s = module.Summary("Parsed commands", WIDTH)
    for row in rows:
        s.add_message(row)
    return s


def build_prettytable(rows):
    t = prettytable.PrettyTable(["Parsed commands"])
    t.max_width = WIDTH - 4
    t.align = "l"
    for row in rows:
        t.add_row([row])
    return t.get_string()


def build_tabulate(rows):
    return tabulate.tabulate([[row] for row in rows], headers=["Parsed commands"], tablefmt="grid",
                             maxcolwidths=[WIDTH - 4])


def logging_into_memory(logger):
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger.handlers[:] = [handler]
    logger.setLevel(logging.INFO)
    logger.propagate = False
    return stream


def best(fn, repeat):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    quarl_stream = logging_into_memory(summary.logger)
    plain_stream = logging_into_memory(_plain_summary.logger)
    print(f"{'rows':>7} | {'quarl build':>11} | {'plain-Python':>12} {'PrettyTable':>11} {'tabulate':>9} |"
          f" {'quarl print':>11} | {'plain-Python':>12}")
    for n in (1_000, 10_000, 100_000):
        rows = make_rows(n)
        repeat = 5 if n < 100_000 else 2
        t_quarl = best(lambda: build_summary(summary, rows), repeat)
        t_plain = best(lambda: build_summary(_plain_summary, rows), repeat)
        t_pretty = best(lambda: build_prettytable(rows), repeat)
        t_tab = best(lambda: build_tabulate(rows), repeat)

        def printed(module, stream):
            s = build_summary(module, rows)
            stream.seek(0)
            stream.truncate()
            s.print()

        p_quarl = best(lambda: printed(summary, quarl_stream), repeat)
        p_plain = best(lambda: printed(_plain_summary, plain_stream), repeat)
        assert quarl_stream.getvalue() == plain_stream.getvalue()
        print(f"{n:>7} | {t_quarl * 1e3:>9.1f}ms | {t_plain / t_quarl:>11.1f}x {t_pretty / t_quarl:>10.1f}x"
              f" {t_tab / t_quarl:>8.1f}x | {p_quarl * 1e3:>9.1f}ms | {p_plain / p_quarl:>11.1f}x")


if __name__ == "__main__":
    main()

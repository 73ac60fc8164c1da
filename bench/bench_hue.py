"""The match recorder: matching lines through quarl.hue against the plain `re` module and against a
plain-Python recorder of the same behaviour; and rendering the record (colour_output and percentage).

Run: python bench/bench_hue.py   (the import of quarl.hue replaces `re` for the rest of this process)
"""
import re as real_re
import timeit

import quarl.hue  # noqa: F401  (installs the recorder)
import re  # the recorder

PATTERN = r"^(?P<index>\d+) +interface (?P<name>\S+) is (?P<status>up|down)$"


class PlainRecorder:
    """The recorder's behaviour in plain Python: the baseline."""

    def __init__(self):
        self.lines = []
        self._current_line = None

    def compile(self, *args, **kwargs):
        return PlainPattern(self, *args, **kwargs)

    def percentage(self):
        total = captured = 0
        for line in self.lines:
            if isinstance(line, str):
                total += len(line)
                continue
            total += len(line.string)
            captured += sum(len(v) for v in line.groupdict().values() if v)
        return captured / total if total else 0.0

    def colour_output(self):
        red, green, blue, endc = "\033[91m", "\033[92m", "\033[94m", "\033[0m"
        out = []
        for line in self.lines:
            if isinstance(line, str):
                out.append(f"{red}{line} {blue}<<<<{endc}" if line else f"{red}{line}{endc}")
                continue
            colours = [False] * len(line.string)
            for i, group in enumerate(line.groups(), 1):
                if group:
                    start, end = line.span(i)
                    colours[start:end] = [True] * (end - start)
            text, current = [red], False
            for ch, colour in zip(line.string, colours):
                if colour != current:
                    text.append(green if colour else red)
                    current = colour
                text.append(ch)
            out.append("".join(text))
        out.append(endc)
        return "\n".join(out)


class PlainPattern:
    def __init__(self, parent, *args, **kwargs):
        self.parent = parent
        self.compiled = real_re.compile(*args, **kwargs)

    def __getattr__(self, attr):
        if attr == "match":
            def wrapper_match(*args, **kwargs):
                result = self.compiled.match(*args, **kwargs)
                line, parent = args[0], self.parent
                pending = parent._current_line
                if result:
                    if pending is not None and pending != line:
                        parent.lines.append(pending)
                    parent.lines.append(result)
                    parent._current_line = None
                else:
                    if pending is not None and pending != line:
                        parent.lines.append(pending)
                    parent._current_line = line
                return result
            return wrapper_match
        return getattr(self.compiled, attr)


def make_lines(n):
    return [f"{i} interface GigabitEthernet0/{i % 48} is {'up' if i % 2 else 'down'}" if i % 4 else f"noise {i}"
            for i in range(n)]


def best(fn, repeat=5):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    plain = PlainRecorder()
    p_real, p_hue, p_plain = real_re.compile(PATTERN), re.compile(PATTERN), plain.compile(PATTERN)
    print(f"{'lines':>7} | {'re':>8} | {'hue':>8} {'hue/re':>7} | {'plain-Python/re':>15} |"
          f" {'render hue':>10} {'plain-Python/hue':>16}")
    for n in (1_000, 10_000, 100_000):
        lines = make_lines(n)

        def match_real():
            for line in lines:
                p_real.match(line)

        def match_hue():
            re.reset()
            for line in lines:
                p_hue.match(line)

        def match_plain():
            plain.__init__()
            for line in lines:
                p_plain.match(line)

        t_real, t_hue, t_plain = best(match_real), best(match_hue), best(match_plain)
        r_hue = best(lambda: (re.colour_output(), re.percentage()))
        r_plain = best(lambda: (plain.colour_output(), plain.percentage()))
        assert re.colour_output() == plain.colour_output() and re.percentage() == plain.percentage()
        print(f"{n:>7} | {t_real * 1e3:>6.1f}ms | {t_hue * 1e3:>6.1f}ms {t_hue / t_real:>6.1f}x |"
              f" {t_plain / t_real:>14.1f}x | {r_hue * 1e3:>8.1f}ms {r_plain / r_hue:>15.1f}x")


if __name__ == "__main__":
    main()

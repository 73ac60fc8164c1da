"""Text helpers for log output."""


def banner(text, width=None):
    """`text` framed in a box, as one log line (a text of several lines)."""
    lines = str(text).splitlines() or [""]
    inner = max(max(len(line) for line in lines), (width or 0) - 4)
    rule = "+" + "-" * (inner + 2) + "+"
    body = ["| " + line.ljust(inner) + " |" for line in lines]
    return "\n".join([rule] + body + [rule])

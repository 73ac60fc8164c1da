"""Results of sections, steps and test cases, and how they roll up."""


class Result:
    """One result.  `rank` orders results for roll-up (the worst wins); `failing` says whether it fails a run.

    Skipped ranks below passed: a run of passed and skipped sections is passed, and only a run where
    everything was skipped is skipped."""

    def __init__(self, name, rank, failing):
        self.name = name
        self.rank = rank
        self.failing = failing

    def __repr__(self):
        return self.name

    def __str__(self):
        return self.name

    def __reduce__(self):
        """Pickled by name: the result a worker of pcall hands back is the caller's own (compared with `is`)."""
        return self.name.capitalize()

    def __add__(self, other):
        """The roll-up of two results: the worse one."""
        return self if self.rank >= other.rank else other


Skipped = Result("skipped", -1, False)
Passed = Result("passed", 0, False)
Passx = Result("passx", 1, False)
Blocked = Result("blocked", 3, True)
Failed = Result("failed", 4, True)
Aborted = Result("aborted", 5, True)
Errored = Result("errored", 6, True)


def rollup(results):
    """The roll-up of `results`: the worst of them; passed when there is none."""
    total = None
    for result in results:
        total = result if total is None else total + result
    return Passed if total is None else total

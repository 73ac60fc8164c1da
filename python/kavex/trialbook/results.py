"""Results of sections, steps and test cases, and how they roll up."""


class Result:
    """One result.  `rank` orders results for roll-up (the worst wins); `failing` says whether it fails a run."""

    def __init__(self, name, rank, failing):
        self.name = name
        self.rank = rank
        self.failing = failing

    def __repr__(self):
        return self.name

    def __str__(self):
        return self.name

    def __add__(self, other):
        """The roll-up of two results: the worse one."""
        return self if self.rank >= other.rank else other


Passed = Result("passed", 0, False)
Passx = Result("passx", 1, False)
Skipped = Result("skipped", 2, False)
Blocked = Result("blocked", 3, True)
Failed = Result("failed", 4, True)
Aborted = Result("aborted", 5, True)
Errored = Result("errored", 6, True)


def rollup(results, start=Passed):
    total = start
    for result in results:
        total = total + result
    return total

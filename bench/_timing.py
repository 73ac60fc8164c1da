"""Timing shared by the benchmarks: interleaved rounds, best of each.

Other processes on the machine slow some rounds down and never speed one up, so the fastest round of
each contender is the best estimate of its cost.  Running the contenders in turn within every round
(rather than all rounds of one, then all of the next) exposes them to the same disturbances, which keeps
their ratios steady even when the absolute times are not.
"""
import gc
import time


def best_times(contenders, number=1, rounds=15, budget=None):
    """Seconds per call of each zero-argument callable in `contenders` (a dict), best of `rounds`.

    Each round calls every contender `number` times in a row.  With `budget` (seconds), rounds stop early
    once that much time has been spent and at least three rounds ran.
    """
    best = dict.fromkeys(contenders, float("inf"))
    clock = time.perf_counter
    started = clock()
    enabled = gc.isenabled()
    gc.disable()
    try:
        for done in range(1, rounds + 1):
            for name, fn in contenders.items():
                t0 = clock()
                for _ in range(number):
                    fn()
                best[name] = min(best[name], (clock() - t0) / number)
            if budget is not None and done >= 3 and clock() - started > budget:
                break
    finally:
        if enabled:
            gc.enable()
    return best


def growth(times, sizes):
    """The factor by which each time grows from one size to the next: "x.x" texts, one per step."""
    return ["%5.1fx" % (times[b] / times[a]) for a, b in zip(sizes, sizes[1:])]

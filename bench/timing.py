"""Timing shared by the Python benchmark scripts (run as `python3 bench/X.py`,
so this directory is on the import path)."""

import time


def best(fn, repeat):
    """Best wall-clock seconds of `repeat` calls of `fn`, and the last result."""
    times = []
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out

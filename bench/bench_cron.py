"""Next run of cron expressions: the native evaluator against the croniter package.

The module has no Python entry point for a bare next-run computation (the scheduler uses it
internally), so the native side is timed by a small C++ program built with the module
(build/.../cron_next_bench): it reads the same 1,000 expressions and instants, prints each
next run (compared here with croniter's before anything is timed), and reports the best of
20 passes, each parsing every expression and computing its next run. croniter does the same
per expression: construct from the text, then get_next.

Both sides get equivalent expressions: seconds first, day of week 1-7 (1 = Sunday) for the
native side and 0-6 for croniter, both day fields required to hold (croniter's day_or=False),
names only on the native side.
"""

import os
import random
import subprocess
import sys
import time
from datetime import datetime, timezone

import tovik_core
from croniter import croniter

N_EXPRESSIONS = 1000
MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
DAYS = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"]


def field(rng, lo, hi, names=None, shift=0, open_chance=0.3):
    """One field as (native text, croniter text). `shift` is added to croniter's numbers."""
    if rng.random() < open_chance:
        return "*", "*"
    native, other = [], []
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(4)
        a = rng.randint(lo, hi - 1)
        b = rng.randint(a + 1, hi)  # croniter misreads a range a-a
        step = rng.randint(1, max(1, (hi - lo) // 3))

        def name(v):
            return names[v - lo].lower() if names and rng.random() < 0.5 else str(v)

        if kind == 0:
            native.append(name(a))
            other.append(str(a + shift))
        elif kind == 1:
            native.append(f"{name(a)}-{name(b)}")
            other.append(f"{a + shift}-{b + shift}")
        elif kind == 2:
            native.append(f"{a}-{b}/{step}")
            other.append(f"{a + shift}-{b + shift}/{step}")
        else:
            native.append(f"*/{step}")
            other.append(f"*/{step}")
    return ",".join(native), ",".join(other)


def make_cases(rng):
    start = int(datetime(2025, 1, 1, tzinfo=timezone.utc).timestamp())
    end = int(datetime(2031, 1, 1, tzinfo=timezone.utc).timestamp())
    cases = []
    while len(cases) < N_EXPRESSIONS:
        parts = [
            field(rng, 0, 59),
            field(rng, 0, 59),
            field(rng, 0, 23),
            field(rng, 1, 28, open_chance=0.6),
            field(rng, 1, 12, MONTHS, open_chance=0.6),
            field(rng, 1, 7, DAYS, shift=-1, open_chance=0.6),
        ]
        native = " ".join(p[0] for p in parts)
        other = " ".join(p[1] for p in parts)
        cases.append((rng.randint(start, end) * 1000, native, other))
    return cases


def croniter_next_ms(after_ms, expr):
    start = datetime.fromtimestamp(after_ms / 1000, tz=timezone.utc)
    it = croniter(expr, start, day_or=False, second_at_beginning=True)
    return round(it.get_next(float) * 1000)


def native_program():
    build = os.path.dirname(tovik_core.__file__)
    path = os.path.join(build, "cron_next_bench")
    if not os.access(path, os.X_OK):
        sys.exit(f"bench_cron: {path} not found (build the project first)")
    return path


def main():
    rng = random.Random(20261213)
    cases = make_cases(rng)
    feed = "".join(f"{after}\t{native}\n" for after, native, _ in cases)
    out = subprocess.run([native_program(), "20"], input=feed, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    native_results, best_ns = out[:len(cases)], int(out[len(cases)].split()[1])

    expected = [croniter_next_ms(after, other) for after, _, other in cases]
    mismatches = [(c, n, e) for c, n, e in zip(cases, native_results, expected) if n != str(e)]
    assert not mismatches, f"results differ, first: {mismatches[0]}"

    best_py = None
    for _ in range(3):
        t0 = time.perf_counter()
        for after, _, other in cases:
            croniter_next_ms(after, other)
        elapsed = time.perf_counter() - t0
        best_py = elapsed if best_py is None else min(best_py, elapsed)
    native_s = best_ns / 1e9
    print(f"next run of {len(cases)} expressions (parse + next): native {native_s * 1000:.3f} ms, "
          f"croniter {best_py * 1000:.1f} ms, ratio {best_py / native_s:.0f}x")


if __name__ == "__main__":
    main()

"""The demo's readable transcript: one line per step, with the time since start."""

from __future__ import annotations

import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager


def shorten(text: str, limit: int = 90) -> str:
    """One line of at most `limit` characters: line breaks shown as ⏎, the rest cut with …."""
    flat = " ⏎ ".join(part.strip() for part in text.strip().splitlines() if part.strip())
    return flat if len(flat) <= limit else flat[: limit - 1] + "…"


class Transcript:
    """Prints `elapsed  step  who  what  (duration)` lines; safe to call from any thread."""

    def __init__(self) -> None:
        self._start = time.monotonic()
        self._lock = threading.Lock()

    def elapsed(self) -> float:
        return time.monotonic() - self._start

    def step(self, step: str, who: str, what: str, ms: float | None = None) -> None:
        took = f"  ({ms:.1f} ms)" if ms is not None else ""
        line = f"{self.elapsed():7.3f}s  {step:>2} {who:<10}{what}{took}"
        with self._lock:
            print(line, flush=True)

    def note(self, text: str) -> None:
        with self._lock:
            print(text, flush=True)

    @contextmanager
    def timed(self) -> Iterator[list[float]]:
        """Measures a block; the duration in milliseconds is in the yielded list afterwards."""
        took: list[float] = []
        start = time.perf_counter()
        try:
            yield took
        finally:
            took.append((time.perf_counter() - start) * 1000.0)


def warn(text: str) -> None:
    print(text, file=sys.stderr, flush=True)

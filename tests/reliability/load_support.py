"""Process gauges shared by the load, soak and reference-leak tests.

Every test here has a short form (run by `make test`) and a long form (run by `make soak`,
which sets TOVIK_LONG=1). Figures are printed on one line each, prefixed "[figures]", so a
run with `-s` shows them.
"""
import ctypes
import ctypes.util
import gc
import os
import threading
import time

LONG = os.environ.get("TOVIK_LONG") == "1"


def scale(short, long):
    return long if LONG else short


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def native_threads():
    """Threads that are not Python threads: the runtime's workers and its blocking pool."""
    return thread_count() - threading.active_count()


def runtime_idle_threads():
    # One worker per CPU; blocking-pool threads leave after 10 s idle.
    return os.cpu_count() or 1


def settle_threads(timeout=20.0):
    """Waits for the blocking pool to drain back to the workers; returns the native count."""
    deadline = time.monotonic() + timeout
    while native_threads() > runtime_idle_threads() and time.monotonic() < deadline:
        time.sleep(0.25)
    return native_threads()


def children():
    """(pid, state) of every child process of this one."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == me:
            found.append((int(name), fields[0]))
    return found


def wait_no_children(timeout=10.0):
    deadline = time.monotonic() + timeout
    while children() and time.monotonic() < deadline:
        time.sleep(0.05)
    return children()


def _malloc_trim():
    """glibc's malloc_trim, or a no-op where the C library has none."""
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return lambda pad: 0


MALLOC_TRIM = _malloc_trim()


def settled_rss():
    """RSS of what is alive: after a collection, and with the allocator's free pages handed
    back. Without the trim, glibc keeps the free memory of a burst (1,000 concurrent
    transfers) in its heaps, and RSS after the burst depends on how the burst interleaved
    rather than on what is still allocated."""
    gc.collect()
    MALLOC_TRIM(0)
    return rss_kib()


def figures(name, **values):
    text = " ".join(f"{k}={v}" for k, v in values.items())
    print(f"[figures] {name}: {text}", flush=True)


def slope(samples):
    """Least-squares slope of (t, y) samples, in y units per second."""
    n = len(samples)
    if n < 2:
        return 0.0
    mean_t = sum(t for t, _ in samples) / n
    mean_y = sum(y for _, y in samples) / n
    var = sum((t - mean_t) ** 2 for t, _ in samples)
    if var == 0:
        return 0.0
    return sum((t - mean_t) * (y - mean_y) for t, y in samples) / var

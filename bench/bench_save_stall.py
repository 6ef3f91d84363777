"""How long other Python threads stall while sessions are saved against a busy disk.

A thread ticks every millisecond while the main thread saves a session over and over and a
separate process keeps the same disk busy with large fsync'ed writes. Reported: the longest
gap between ticks with SessionManager.save, against the same write + fsync + rename done in
plain Python (which releases the GIL around each system call), in the same run."""
import os
import subprocess
import sys
import tempfile
import threading
import time

work = tempfile.mkdtemp(prefix="tovik-bench-", dir=os.environ.get("TOVIK_BENCH_DIR"))
os.environ["HOME"] = work

from tovik_core import SessionManager  # noqa: E402

ROUNDS = 60

manager = SessionManager(work)
session = manager.get_or_create("bench:stall")
for i in range(200):
    session.add_message("user" if i % 2 else "assistant", f"message {i} " + "text " * 100)
manager.save(session)
path = os.path.join(work, ".tovik", "sessions", "bench_stall.jsonl")
text = open(path, "rb").read()


def python_save():
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def measure(save):
    stop = threading.Event()
    gaps = []

    def ticker():
        last = time.monotonic()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    thread = threading.Thread(target=ticker)
    thread.start()
    start = time.monotonic()
    for _ in range(ROUNDS):
        save()
    per_save = (time.monotonic() - start) / ROUNDS
    stop.set()
    thread.join()
    return max(gaps) * 1000, per_save * 1000


busy = subprocess.Popen(
    [sys.executable, "-c", f"""
import os
data = os.urandom(1 << 20)
while True:
    with open({os.path.join(work, 'busy.bin')!r}, 'wb') as f:
        for _ in range(64):
            f.write(data)
        f.flush()
        os.fsync(f.fileno())
"""])
try:
    time.sleep(0.5)
    ours_gap, ours_save = measure(lambda: manager.save(session))
    py_gap, py_save = measure(python_save)
finally:
    busy.kill()
    busy.wait()
print(f"save under a busy disk: longest tick gap {ours_gap:.1f} ms (plain Python {py_gap:.1f} ms),"
      f" ratio {ours_gap / py_gap:.2f}; a save takes {ours_save:.1f} ms"
      f" (plain Python {py_save:.1f} ms)")

"""Scheduler: timing accuracy of the native loop, and add_job + list_jobs against Python.

1. Timing: 100 "at" jobs due at random instants over 10 s, the host loop otherwise idle.
   A job's lateness is the time from its due instant to the call of the host callback.
2. Throughput: 1,000 add_job calls (each saves the whole store) then list_jobs(True), native
   against a plain Python scheduler keeping dicts and saving with json.dump(indent=2)
   through the same durable replace (temporary file, fsync, rename, fsync of the directory).
   The two store files are compared (ids and times masked) before timing.
"""

import asyncio
import json
import os
import random
import statistics
import tempfile
import time
import uuid

import tovik_core

N_TIMED = 100
SPREAD_MS = 10_000
N_ADDS = 1_000


def now_ms():
    return time.time_ns() // 1_000_000


# ---- 1. timing accuracy ---------------------------------------------------------------

async def timing(store):
    rng = random.Random(7)
    lateness = []
    done = asyncio.Event()
    loop = asyncio.get_running_loop()

    def on_job(job):
        # Called on a runtime thread when the run starts.
        lateness.append((now_ms() - job.schedule.at_ms, job.schedule.at_ms))
        if len(lateness) == N_TIMED:
            loop.call_soon_threadsafe(done.set)
        return asyncio.sleep(0)

    svc = tovik_core.CronService(store, on_job)
    base = now_ms() + 1500
    for i in range(N_TIMED):
        due = base + rng.randrange(SPREAD_MS)
        await svc.add_job(f"t{i}", tovik_core.CronSchedule("at", at_ms=due), "m")
    task = asyncio.ensure_future(svc.start())
    await asyncio.wait_for(done.wait(), SPREAD_MS / 1000 + 30)
    svc.stop()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await asyncio.sleep(0.5)  # a save already on the blocking pool finishes its write
    # Runs are strictly one after the other: a job due while another runs waits for it. The
    # jobs due at least 50 ms after the previous one show the wake-up alone.
    dues = sorted(due for _, due in lateness)
    previous = {due: dues[i - 1] if i else None for i, due in enumerate(dues)}
    alone = sorted(late for late, due in lateness
                   if previous[due] is None or due - previous[due] >= 50)
    return sorted(late for late, _ in lateness), alone


# ---- 2. add_job x N then list_jobs(True) -----------------------------------------------

def durable_replace(path, write):
    directory = os.path.dirname(path)
    tmp = os.path.join(directory, f".{os.path.basename(path)}.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        write(f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class PyCron:
    def __init__(self, path):
        self.path = path
        self.jobs = []
        self.lock = asyncio.Lock()

    def save(self):
        data = {"version": 1, "jobs": self.jobs}
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        durable_replace(self.path, lambda f: json.dump(data, f, indent=2, ensure_ascii=False))

    async def add_job(self, name, every_ms, message):
        now = now_ms()
        job = {
            "id": str(uuid.uuid4())[:8],
            "name": name,
            "enabled": True,
            "schedule": {"kind": "every", "atMs": None, "everyMs": every_ms, "expr": None, "tz": None},
            "payload": {"kind": "agent_turn", "message": message, "deliver": False,
                        "channel": None, "to": None},
            "state": {"nextRunAtMs": now + every_ms, "lastRunAtMs": None, "lastStatus": None,
                      "lastError": None},
            "createdAtMs": now,
            "updatedAtMs": now,
            "deleteAfterRun": False,
        }
        async with self.lock:
            self.jobs.append(job)
        self.save()
        return dict(job)

    async def list_jobs(self, include_disabled=False):
        async with self.lock:
            jobs = [dict(j) for j in self.jobs if include_disabled or j["enabled"]]
        big = 2**63 - 1
        jobs.sort(key=lambda j: j["state"]["nextRunAtMs"] if j["state"]["nextRunAtMs"] is not None else big)
        return jobs


MESSAGES = [f"Summarise item {i}: réunion, 会議, встреча — \"quoted\" \\ {i * 7}" for i in range(N_ADDS)]


async def native_adds(path):
    svc = tovik_core.CronService(path)
    schedule = tovik_core.CronSchedule("every", every_ms=3_600_000)
    for i, message in enumerate(MESSAGES):
        await svc.add_job(f"job {i}", schedule, message)
    return await svc.list_jobs(True)


async def python_adds(path):
    svc = PyCron(path)
    for i, message in enumerate(MESSAGES):
        await svc.add_job(f"job {i}", 3_600_000, message)
    return await svc.list_jobs(True)


def masked(path):
    data = json.loads(open(path, encoding="utf-8").read())
    for job in data["jobs"]:
        job["id"] = "-"
        job["createdAtMs"] = job["updatedAtMs"] = job["state"]["nextRunAtMs"] = 0
    return data


def timed(fn, path):
    if os.path.exists(path):
        os.remove(path)
    started = time.perf_counter()
    result = asyncio.run(fn(path))
    return time.perf_counter() - started, result


def p99(sorted_values):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * 0.99))]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        late, alone = asyncio.run(timing(os.path.join(tmp, "timing", "jobs.json")))
        print(f"timing: {len(late)} jobs over {SPREAD_MS / 1000:.0f} s, lateness p50 "
              f"{statistics.median(late)} ms, p99 {p99(late)} ms, max {late[-1]} ms (target p99 "
              f"<= 20 ms); the {len(alone)} jobs due >= 50 ms after another: p50 "
              f"{statistics.median(alone)} ms, p99 {p99(alone)} ms; load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")

    # On disk the durable writes (two fsyncs per save) set a floor both sides share; in
    # memory (tmpfs, where fsync costs nothing) the figure shows the work itself.
    places = [("disk", None)]
    if os.path.isdir("/dev/shm"):
        places.append(("tmpfs", "/dev/shm"))
    for label, base in places:
        with tempfile.TemporaryDirectory(dir=base) as tmp:
            throughput(label, tmp)


def throughput(label, tmp):
    native_path = os.path.join(tmp, "native", "jobs.json")
    py_path = os.path.join(tmp, "python", "jobs.json")
    _, native_jobs = timed(native_adds, native_path)
    _, py_jobs = timed(python_adds, py_path)
    assert masked(native_path) == masked(py_path), "store files differ"
    assert [j.name for j in native_jobs] == [j["name"] for j in py_jobs]
    native_t = min(timed(native_adds, native_path)[0] for _ in range(2))
    py_t = min(timed(python_adds, py_path)[0] for _ in range(2))
    native_size = os.path.getsize(native_path)
    py_size = os.path.getsize(py_path)
    print(f"add_job x{N_ADDS} + list_jobs(True) ({label}): native {native_t * 1000:.0f} ms, "
          f"python {py_t * 1000:.0f} ms, ratio {py_t / native_t:.1f}x; store file "
          f"{native_size} bytes (python {py_size} bytes)")

if __name__ == "__main__":
    main()

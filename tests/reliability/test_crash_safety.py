"""Files survive a writer killed with SIGKILL at random moments.

A child process saves a session, the scheduler store, MEMORY.md, today's note and the memory
index in a loop (crash_writer.py) and is killed at a random moment, again and again. After
every kill each file loads completely with the content of one whole step: the last step the
child confirmed or the one it was writing, never a partial, empty or older file. Temporary
files of killed writes may be left behind, but the next writer clears stale ones, so they
never pile up.

RELIABILITY_KILLS sets the number of kills (30 here, 300 in `make reliability`)."""

import asyncio
import datetime
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from tovik_core import CronService, MemoryStore, SessionManager

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import crash_writer  # noqa: E402

KILLS = int(os.environ.get("RELIABILITY_KILLS", "30"))


def start_writer(workspace, store, steps=None):
    args = [sys.executable, str(HERE / "crash_writer.py"), str(workspace), str(store)]
    if steps is not None:
        args.append(str(steps))
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=os.environ.copy())


def leftovers(*directories):
    return sorted(p for d in directories if d.is_dir() for p in d.iterdir()
                  if ".tmp-" in p.name)


class Progress:
    """What the children confirmed, across all runs."""

    def __init__(self):
        self.confirmed = {}  # file -> last confirmed step
        self.notes = set()   # every confirmed note step
        self.last_step = 0   # highest step any file reached (confirmed)

    def read(self, output):
        for line in output.splitlines():
            kind, _, value = line.partition(" ")
            if kind == "start":
                continue
            step = int(value)
            self.confirmed[kind] = step
            self.last_step = max(self.last_step, step)
            if kind == "note":
                self.notes.add(step)

    def check_step(self, kind, step):
        """Old or new: never before the confirmed step, never past the step in flight."""
        assert self.confirmed.get(kind, 0) <= step <= self.last_step + 1, (kind, step)


def load_jobs(store, expected):
    """Job names as the scheduler reads the store at start (it reads it nowhere else)."""
    async def main():
        before = store.stat().st_ino
        svc = CronService(store)
        started = asyncio.ensure_future(svc.start())
        deadline = time.monotonic() + 10
        while True:
            jobs = await svc.list_jobs(include_disabled=True)
            if len(jobs) >= expected or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.01)
        # The start-up saves the store once: let that write finish (the file is replaced)
        # before the next writer starts.
        while store.stat().st_ino == before and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        svc.stop()
        started.cancel()  # its loop may be asleep until the next job is due
        await asyncio.sleep(0.05)
        return [j.name for j in jobs]

    return asyncio.run(main())


def check_files(workspace, store, progress):
    # Session: messages m1..mn in order, the whole of each.
    messages = SessionManager(workspace).get_or_create("chat:1").messages
    steps = [int(re.match(r"m(\d+) ", m["content"]).group(1)) for m in messages]
    assert steps == list(range(1, len(steps) + 1))
    assert all(m["content"] == crash_writer.message_text(s) for m, s in zip(messages, steps))
    progress.check_step("session", len(steps))

    memory = MemoryStore(workspace)
    long_term = memory.read_long_term()
    if "memory" in progress.confirmed or long_term:
        step = int(re.match(r"gen (\d+)\n", long_term).group(1))
        assert long_term == crash_writer.long_term_text(step)
        progress.check_step("memory", step)

    note = memory.read_today()
    if progress.notes or note:
        heading, _, body = note.partition("\n\n")
        assert heading == f"# {datetime.date.today().isoformat()}"
        entries = [int(re.fullmatch(r"entry (\d+)", line).group(1)) for line in body.split("\n")]
        assert entries == sorted(set(entries))
        assert progress.notes <= set(entries)  # no confirmed append was lost
        progress.check_step("note", entries[-1])

    if store.exists():
        jobs = json.loads(store.read_text())["jobs"]
        job_steps = [int(j["name"][3:]) for j in jobs]
        assert len(job_steps) <= crash_writer.KEEP_JOBS
        if job_steps:
            progress.check_step("job", max(job_steps))
        assert load_jobs(store, len(jobs)) == [j["name"] for j in jobs]
    else:
        assert "job" not in progress.confirmed

    index = workspace / "memory" / ".index.json"
    if index.exists():
        entries = json.loads(index.read_text())
        assert isinstance(entries, list)
        assert all(e["path"].startswith("memory/") and e["text"] for e in entries)
        memory.search("fact")  # the index loads through the module too
    else:
        assert "index" not in progress.confirmed

    # A damaged file would have been kept aside under a .corrupt- name.
    corrupt = [p for d in (workspace / "memory", store.parent, sessions_dir())
               for p in d.glob("*corrupt*")]
    assert corrupt == []


def sessions_dir():
    return Path(os.environ["HOME"]) / ".tovik" / "sessions"


def test_files_survive_random_kills(tmp_path):
    workspace = tmp_path / "ws"
    store = tmp_path / "cron" / "jobs.json"
    directories = (workspace / "memory", store.parent, sessions_dir())
    progress = Progress()
    rng = random.Random(int(os.environ.get("RELIABILITY_SEED", "0")) or None)
    killed_in_flight = 0
    most_leftovers = 0
    for kill in range(KILLS):
        child = start_writer(workspace, store)
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(rng.uniform(0.0, 0.25))
        child.send_signal(signal.SIGKILL)
        out, err = child.communicate(timeout=30)
        assert child.returncode == -signal.SIGKILL, err
        progress.read(out)
        check_files(workspace, store, progress)
        found = leftovers(*directories)
        killed_in_flight += len(found) > most_leftovers
        most_leftovers = max(most_leftovers, len(found))
        assert len(found) <= kill + 1  # at most one per killed write
    assert progress.last_step > 0, "no write ever completed"

    # Temporaries of killed writes are cleared by the next save once they are stale (an
    # hour old here, as if the machine had been left alone): they never pile up.
    stale = time.time() - 3600
    for path in leftovers(*directories):
        os.utime(path, (stale, stale))
    child = start_writer(workspace, store, steps=1)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    progress.read(out)
    check_files(workspace, store, progress)
    assert leftovers(*directories) == []
    print(f"\n{KILLS} kills survived; {progress.last_step} steps written; "
          f"at most {most_leftovers} temporaries left by killed writes before cleaning")

"""Child process of the failed-write tests. Under the directory it is given it writes a first
version of every file the module writes durably, breaks the file system as asked, runs each
writer again with a larger content and prints, as JSON per writer, what the call raised or
returned, the file's path, whether the file kept its bytes, and which names appeared in or
vanished from its directory.

Breakages: "no space" fills the file system (it must be a small tmpfs of this process's own),
"no inodes" uses up its inodes, "read-only" takes the write bits off the directories and files
(the process must be bound by permission bits)."""

import asyncio
import errno
import json
import os
import sys
from pathlib import Path

ROOT = Path(sys.argv[1])
BREAKAGE = sys.argv[2]
os.environ["HOME"] = str(ROOT / "home")

from tovik_core import (  # noqa: E402  (HOME first: the session manager reads it)
    CronSchedule, CronService, EditFileTool, MemoryStore, SessionManager, WriteFileTool)

# Larger than anything the first versions hold, so a write can never fit into the blocks an
# in-place rewrite frees; non-ASCII so that bytes and characters differ.
BIG = "é世" * 20_000


def fill_space():
    with open(ROOT / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    assert os.statvfs(ROOT).f_bavail == 0


def use_up_inodes():
    (ROOT / "filler").mkdir()
    try:
        for n in range(1_000_000):
            (ROOT / "filler" / str(n)).touch()
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    assert os.statvfs(ROOT).f_favail == 0


def take_write_bits(paths):
    for path in paths:
        path.chmod(0o444)
        path.parent.chmod(0o555)


async def outcome_of(call):
    try:
        result = call()
        if asyncio.isfuture(result) or asyncio.iscoroutine(result):
            result = await result
    except Exception as e:  # noqa: BLE001  (the outcome is what is reported)
        return f"raised {type(e).__name__}: {e}"
    return f"returned {result if isinstance(result, (str, bool)) else type(result).__name__}"


async def main():
    sessions = SessionManager(str(ROOT / "ws"))
    memory = MemoryStore(str(ROOT / "ws"))
    cron = CronService(str(ROOT / "cron" / "jobs.json"))
    every = CronSchedule("every", every_ms=3_600_000)

    session = sessions.get_or_create("chat:1")
    session.add_message("user", "hello")
    sessions.save(session)
    memory.write_long_term("facts\n")
    memory.append_today("first")
    memory.build_index()
    kept = await cron.add_job("kept", every, "m")
    written, edited = ROOT / "files" / "written.txt", ROOT / "files" / "edited.txt"
    written.parent.mkdir()
    written.write_text("alpha beta\n")
    edited.write_text("alpha beta\n")

    session.add_message("assistant", BIG)
    writers = {  # name: (the file it writes, the call)
        "SessionManager.save": (ROOT / "home/.tovik/sessions/chat_1.jsonl",
                                lambda: sessions.save(session)),
        "MemoryStore.write_long_term": (Path(memory.memory_file),
                                        lambda: memory.write_long_term(BIG)),
        "MemoryStore.append_today": (Path(memory.get_today_file()),
                                     lambda: memory.append_today(BIG)),
        "MemoryStore.build_index": (Path(memory.memory_dir) / ".index.json", memory.build_index),
        "CronService.add_job": (ROOT / "cron" / "jobs.json",
                                lambda: cron.add_job("added", every, BIG)),
        "CronService.remove_job": (ROOT / "cron" / "jobs.json",
                                   lambda: cron.remove_job(kept.id)),
        "WriteFileTool.execute": (written, lambda: WriteFileTool().execute(str(written), BIG)),
        "EditFileTool.execute": (edited,
                                 lambda: EditFileTool().execute(str(edited), "beta", BIG)),
    }
    if BREAKAGE == "no space":
        fill_space()
    elif BREAKAGE == "no inodes":
        use_up_inodes()
    else:
        take_write_bits({path for path, _ in writers.values()})

    report = {}
    for name, (path, call) in writers.items():
        before, names_before = path.read_bytes(), set(os.listdir(path.parent))
        outcome = await outcome_of(call)
        after, names_after = path.read_bytes(), set(os.listdir(path.parent))
        report[name] = {
            "outcome": outcome,
            "path": str(path),
            "kept": after == before,
            "appeared": sorted(names_after - names_before),
            "vanished": sorted(names_before - names_after),
        }
    print(json.dumps(report))


asyncio.run(main())

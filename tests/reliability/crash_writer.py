"""Child process of the crash-safety test: saves a session, the scheduler store, MEMORY.md,
today's note and the memory index in a loop, printing "<file> <step>" after each write
returns, until it is killed.

Every content is derived from its step number, so the parent can tell, after a kill, that a
file holds exactly the content of one step (the last one confirmed or the one in flight)."""

import asyncio
import json
import hashlib
import sys

from tovik_core import CronSchedule, CronService, MemoryStore, SessionManager

KEEP_JOBS = 5


def long_term_text(step):
    """MEMORY.md of a step: a header, a body whose size and bytes follow the step, a footer."""
    block = hashlib.sha256(str(step).encode()).hexdigest()
    body = "\n".join(f"- {block} fact {n} é 世界" for n in range(step * 37 % 400))
    return f"gen {step}\n{body}\nend {step}\n"


def message_text(step):
    return f"m{step} " + "x" * (step * 53 % 2000)


def note_text(step):
    return f"entry {step}"


def job_name(step):
    return f"job{step}"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def stored_job_count(store_path):
    try:
        with open(store_path, encoding="utf-8") as f:
            return len(json.load(f)["jobs"])
    except (OSError, ValueError, KeyError, TypeError):
        return 0


async def main(workspace, store_path, steps):
    sessions = SessionManager(workspace)
    memory = MemoryStore(workspace)
    cron = CronService(store_path)
    session = sessions.get_or_create("chat:1")
    step = len(session.messages)
    # Start the scheduler so that its list holds the stored jobs and the oldest can be
    # removed (a service that never started keeps the stored jobs it does not know).
    stored = stored_job_count(store_path)
    scheduler = asyncio.ensure_future(cron.start())
    for _ in range(2000):  # at most ~10 s: a store it cannot read loads as empty
        if cron.status()["jobs"] >= stored:
            break
        await asyncio.sleep(0.005)
    say("start")
    every = CronSchedule("every", every_ms=3_600_000)
    for _ in iter(int, 1) if steps is None else range(steps):
        step += 1
        session.add_message("user", message_text(step))
        sessions.save(session)
        say(f"session {step}")
        memory.write_long_term(long_term_text(step))
        say(f"memory {step}")
        memory.append_today(note_text(step))
        say(f"note {step}")
        # Trim to the newest KEEP_JOBS - 1 before adding, so that the store never holds more
        # than KEEP_JOBS jobs wherever a kill lands, even after several kills in a row.
        jobs_now = await cron.list_jobs(include_disabled=True)
        for old in jobs_now[:max(0, len(jobs_now) - (KEEP_JOBS - 1))]:
            await cron.remove_job(old.id)
        await cron.add_job(job_name(step), every, "m")
        say(f"job {step}")
        memory.build_index()
        say(f"index {step}")
    cron.stop()
    scheduler.cancel()


if __name__ == "__main__":
    # An optional third argument bounds the number of steps (the default runs until killed).
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None))

import asyncio
import contextvars
import gc
import json
import re
import threading
import time
import weakref

import pytest

from conftest import run
from tovik_core import CronJob, CronSchedule, CronService


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture
def store(tmp_path):
    return tmp_path / "deep" / "cron" / "jobs.json"


def stored(path):
    return json.loads(path.read_text())["jobs"]


def every(ms=60000):
    return CronSchedule("every", every_ms=ms)


def at(ms):
    return CronSchedule("at", at_ms=ms)


def test_fresh_service(store):
    svc = CronService(store)
    assert svc.status() == {"enabled": False, "jobs": 0, "next_wake_at_ms": None}
    assert list(svc.status()) == ["enabled", "jobs", "next_wake_at_ms"]
    assert repr(svc) == f'CronService(store_path="{store}", running=false)'
    assert not store.exists()


def test_add_job_builds_saves_and_logs(store, capfd):
    async def main():
        svc = CronService(store)
        job = await svc.add_job("ping", every(), "hi", channel="chat", to="42")
        return svc, job

    svc, job = run(main())
    assert isinstance(job, CronJob)
    assert re.fullmatch(r"[0-9a-f]{8}", job.id)
    assert job.enabled and job.name == "ping" and not job.delete_after_run
    assert (job.payload.kind, job.payload.message, job.payload.deliver) == ("agent_turn", "hi", False)
    assert (job.payload.channel, job.payload.to) == ("chat", "42")
    assert job.created_at_ms == job.updated_at_ms
    assert job.state.next_run_at_ms == job.created_at_ms + 60000
    assert abs(job.created_at_ms - now_ms()) < 5000
    assert [j["id"] for j in stored(store)] == [job.id]
    assert capfd.readouterr().err == f"[cron] Added job 'ping' ({job.id})\n"
    assert svc.status()["jobs"] == 1
    assert svc.status()["next_wake_at_ms"] == job.state.next_run_at_ms


@pytest.mark.parametrize(
    "schedule",
    [
        at(1000),
        CronSchedule("every", every_ms=0),
        CronSchedule("every", every_ms=-5),
        CronSchedule("weekly", every_ms=1000),
        CronSchedule("cron", expr="0 9 * * *"),
        CronSchedule("every"),
    ],
    ids=["at-past", "every-0", "every-negative", "unknown-kind", "five-fields", "no-interval"],
)
def test_schedules_without_a_next_run_stay_enabled_and_unscheduled(store, schedule):
    async def main():
        svc = CronService(store)
        job = await svc.add_job("never", schedule, "m")
        assert job.enabled and job.state.next_run_at_ms is None
        assert svc.status()["next_wake_at_ms"] is None
        return [j.id for j in await svc.list_jobs()]

    assert len(run(main())) == 1


def test_six_field_expression_runs_daily_in_utc(store):
    async def main():
        svc = CronService(store)
        return await svc.add_job("daily", CronSchedule("cron", expr="0 0 9 * * *", tz="Asia/Tokyo"), "m")

    job = run(main())
    nxt = job.state.next_run_at_ms
    assert nxt % 86_400_000 == 9 * 3_600_000
    assert 0 < nxt - now_ms() <= 86_400_000


class Recorder:
    """A job callback whose behaviour each test picks."""

    def __init__(self, behaviour=None):
        self.calls = []
        self.behaviour = behaviour

    def __call__(self, job):
        self.calls.append((job, threading.get_ident()))
        return self.behaviour(job) if self.behaviour else self.ok(job)

    @staticmethod
    async def ok(job):
        return "ignored"


async def raise_value_error(job):
    raise ValueError("bad input")


async def cancel_itself(job):
    asyncio.current_task().cancel()
    await asyncio.sleep(1)


def raise_at_call(job):
    raise KeyError("k")


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


async def raise_bad_str(job):
    raise BadStr()


@pytest.mark.parametrize(
    "behaviour, status, error",
    [
        (None, "ok", None),
        (raise_value_error, "error", "ValueError: bad input"),
        (lambda job: 5, "error", re.compile(r"TypeError: .+")),
        (cancel_itself, "error", re.compile(r"CancelledError: .*")),
        (raise_at_call, "error", "KeyError: 'k'"),
        (raise_bad_str, "error", "BadStr: <exception str() failed>"),
    ],
    ids=["success", "raises", "not-awaitable", "cancelled", "raises-at-call", "str-fails"],
)
def test_run_outcome_is_recorded_and_logged(store, capfd, behaviour, status, error):
    recorder = Recorder(behaviour)

    async def main():
        svc = CronService(store, recorder)
        job = await svc.add_job("job one", every(3_600_000), "m")
        before = now_ms()
        assert await svc.run_job(job.id) is True
        after = now_ms()
        (updated,) = await svc.list_jobs()
        return job, updated, before, after

    job, updated, before, after = run(main())
    (called, thread), = recorder.calls
    assert called.id == job.id and called.state.last_status is None
    assert thread != threading.get_ident()  # called on a runtime thread
    assert updated.state.last_status == status
    assert before <= updated.state.last_run_at_ms <= after
    assert updated.state.last_run_at_ms <= updated.updated_at_ms
    assert updated.state.next_run_at_ms >= updated.updated_at_ms + 3_600_000
    err = capfd.readouterr().err.splitlines()
    assert err[1] == f"[cron] Executing job 'job one' ({job.id})"
    if error is None:
        assert updated.state.last_error is None
        assert err[2] == "[cron] Job 'job one' completed"
    else:
        text = updated.state.last_error
        assert error.fullmatch(text) if isinstance(error, re.Pattern) else text == error
        assert err[2] == f"[cron] Job 'job one' failed: {text}"
    assert stored(store)[0]["state"]["lastStatus"] == status


def test_without_callback_a_run_succeeds(store, capfd):
    async def main():
        svc = CronService(store)
        job = await svc.add_job("quiet", every(), "m")
        assert await svc.run_job(job.id)
        return (await svc.list_jobs())[0]

    assert run(main()).state.last_status == "ok"
    assert capfd.readouterr().err.endswith("[cron] Job 'quiet' completed\n")


def test_run_job_needs_force_for_a_disabled_job(store):
    recorder = Recorder()

    async def main():
        svc = CronService(store, recorder)
        job = await svc.add_job("j", every(), "m")
        disabled = await svc.enable_job(job.id, False)
        assert not disabled.enabled and disabled.state.next_run_at_ms is None
        assert await svc.enable_job("nope") is None
        assert await svc.run_job(job.id) is False
        assert recorder.calls == []
        assert await svc.run_job(job.id, force=True) is True
        assert len(recorder.calls) == 1
        assert await svc.run_job("missing", True) is False
        return await svc.list_jobs(True)

    (job,) = run(main())
    assert not job.enabled and job.state.last_status == "ok"


@pytest.mark.parametrize("delete_after_run", [False, True])
def test_at_job_is_disabled_or_deleted_after_its_run(store, delete_after_run):
    async def main():
        svc = CronService(store, Recorder())
        job = await svc.add_job("once", at(now_ms() + 3_600_000), "m", delete_after_run=delete_after_run)
        keep = await svc.add_job("keep", every(), "m")
        assert await svc.run_job(job.id)
        return job, keep, await svc.list_jobs(True)

    job, keep, jobs = run(main())
    if delete_after_run:
        assert [j.id for j in jobs] == [keep.id]
        assert [j["id"] for j in stored(store)] == [keep.id]
    else:
        done = next(j for j in jobs if j.id == job.id)
        assert not done.enabled and done.state.next_run_at_ms is None
        assert stored(store)[0]["enabled"] is False


def test_list_order_copies_and_remove(store, capfd):
    async def main():
        svc = CronService(store)
        late = await svc.add_job("late", every(90_000), "m")
        none1 = await svc.add_job("none1", CronSchedule("weekly"), "m")
        soon = await svc.add_job("soon", every(10_000), "m")
        off = await svc.add_job("off", every(1_000), "m")
        none2 = await svc.add_job("none2", CronSchedule("weekly"), "m")
        await svc.enable_job(off.id, False)
        names = [j.name for j in await svc.list_jobs()]
        all_names = [j.name for j in await svc.list_jobs(include_disabled=True)]
        listed = (await svc.list_jobs())[0]
        listed.name = "changed"
        assert (await svc.list_jobs())[0].name == "soon"
        capfd.readouterr()
        mtime = store.stat().st_mtime_ns
        assert await svc.remove_job("unknown") is False
        assert store.stat().st_mtime_ns == mtime
        assert capfd.readouterr().err == ""
        assert await svc.remove_job(late.id) is True
        assert capfd.readouterr().err == f"[cron] Removed job {late.id}\n"
        return names, all_names

    names, all_names = run(main())
    assert names == ["soon", "late", "none1", "none2"]
    assert all_names == ["soon", "late", "none1", "off", "none2"]
    assert [j["name"] for j in stored(store)] == ["none1", "soon", "off", "none2"]


def test_argument_errors_raise_at_the_call(store):
    svc = CronService(store)
    with pytest.raises(TypeError, match="argument 'schedule'"):
        svc.add_job("n", "every", "m")
    with pytest.raises(TypeError, match="argument 'force'"):
        svc.run_job("id", force=1)
    with pytest.raises(RuntimeError):
        svc.list_jobs()


def test_loop_starts_logs_and_runs_a_due_job(store, capfd):
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    async def on_job(job):
        seen.append((job.name, now_ms(), var.get(), threading.get_ident()))
        svc.stop()

    async def main():
        nonlocal svc
        var.set("captured")
        svc = CronService(store, on_job)
        due = now_ms() + 800
        # Added (and saved) before the start, which loads it from the store.
        job = await svc.add_job("soon", at(due), "m")
        assert svc.status()["enabled"] is False
        task = asyncio.ensure_future(svc.start())
        assert svc.status()["enabled"] is True
        await asyncio.wait_for(task, 10)
        return job, due, await svc.list_jobs(True)

    svc = None
    job, due, jobs = run(main())
    assert svc.status()["enabled"] is False
    ((name, ran_at, value, thread),) = seen
    assert name == "soon" and value == "captured" and thread == threading.get_ident()
    assert due <= ran_at < due + 2500
    assert not jobs[0].enabled and jobs[0].state.last_status == "ok"
    assert stored(store)[0]["state"]["lastStatus"] == "ok"
    err = capfd.readouterr().err
    assert "[cron] Service started with 1 jobs\n" in err
    assert f"[cron] Executing job 'soon' ({job.id})\n[cron] Job 'soon' completed\n" in err


def test_start_loads_the_store_and_recomputes_enabled_jobs(store, capfd):
    async def main():
        first = CronService(store)
        a = await first.add_job("a", every(120_000), "m")
        b = await first.add_job("b", every(120_000), "m")
        c = await first.add_job("c", every(1_000), "m")
        await first.enable_job(c.id, False)
        data = json.loads(store.read_text())
        data["jobs"][2]["state"]["nextRunAtMs"] = 1234
        store.write_text(json.dumps(data))
        capfd.readouterr()
        svc = CronService(store)
        task = asyncio.ensure_future(svc.start())
        await asyncio.sleep(0.3)
        svc.stop()
        jobs = await svc.list_jobs(True)
        task.cancel()
        return [a, b], jobs

    (a, b), jobs = run(main())
    assert capfd.readouterr().err == "[cron] Service started with 3 jobs\n"
    assert [j.name for j in jobs] == ["c", "a", "b"]
    c = next(j for j in jobs if j.name == "c")
    assert c.state.next_run_at_ms == 1234 and c.state.last_run_at_ms is None
    assert next(j for j in jobs if j.name == "a").state.next_run_at_ms >= a.state.next_run_at_ms


def test_stop_during_a_sleep_ends_start_when_the_sleep_ends(store):
    recorder = Recorder()

    async def main():
        svc = CronService(store, recorder)
        await svc.add_job("later", at(now_ms() + 1200), "m")
        # Saved before start so that the loop loads it.
        started = time.monotonic()
        task = asyncio.ensure_future(svc.start())
        await asyncio.sleep(0.4)
        svc.stop()
        assert svc.status()["enabled"] is False
        await asyncio.sleep(0.3)
        assert not task.done()
        await asyncio.wait_for(task, 5)
        return time.monotonic() - started

    elapsed = run(main())
    assert 1.0 < elapsed < 3.5
    assert recorder.calls == []


def test_cancelling_start_leaves_the_flag_set(store):
    async def main():
        svc = CronService(store)
        task = asyncio.ensure_future(svc.start())
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert svc.status()["enabled"] is True
        svc.stop()

    run(main())


def test_corrupt_store_is_moved_aside_before_the_first_save(store, capfd):
    store.parent.mkdir(parents=True)
    store.write_text('{"version": 1, "jobs": [{"id": "x"}]}')

    async def main():
        svc = CronService(store)
        task = asyncio.ensure_future(svc.start())
        await asyncio.sleep(0.3)
        svc.stop()
        task.cancel()
        job = await svc.add_job("fresh", every(), "m")
        return job

    job = run(main())
    kept = list(store.parent.glob("jobs.json.corrupt-*"))
    assert len(kept) == 1
    assert kept[0].read_text() == '{"version": 1, "jobs": [{"id": "x"}]}'
    assert re.fullmatch(r"jobs\.json\.corrupt-\d+", kept[0].name)
    assert [j["id"] for j in stored(store)] == [job.id]
    assert "[cron] Service started with 0 jobs\n" in capfd.readouterr().err


def test_starting_without_a_store_creates_it(store):
    async def main():
        svc = CronService(store)
        task = asyncio.ensure_future(svc.start())
        await asyncio.sleep(0.3)
        svc.stop()
        task.cancel()

    run(main())
    assert store.read_text() == '{\n  "version": 1,\n  "jobs": []\n}'


def test_set_callback_replaces_and_empties_the_slot(store):
    first, second = Recorder(), Recorder()

    async def main():
        svc = CronService(store, first)
        job = await svc.add_job("j", every(), "m")
        await svc.run_job(job.id)
        svc.set_callback(second)
        await svc.run_job(job.id)
        svc.set_callback(None)
        await svc.run_job(job.id)

    run(main())
    assert len(first.calls) == 1 and len(second.calls) == 1


def test_callback_can_call_the_service_back(store):
    async def main():
        async def on_job(job):
            jobs = await svc.list_jobs(True)
            await svc.enable_job(job.id, False)
            seen.append([j.id for j in jobs])

        seen = []
        svc = CronService(store, on_job)
        job = await svc.add_job("reentrant", every(), "m")
        assert await svc.run_job(job.id)
        assert seen == [[job.id]]
        (after,) = await svc.list_jobs(True)
        # The callback's change stays; the run records its outcome on top of it.
        assert not after.enabled and after.state.last_status == "ok"

    run(main())


def test_a_host_holding_its_service_is_freed_by_the_collector(store):
    class Agent:
        def __init__(self):
            self.cron = CronService(store, self.on_job)

        async def on_job(self, job):
            return None

    async def main():
        agent = Agent()
        job = await agent.cron.add_job("j", every(200), "m")
        assert await agent.cron.run_job(job.id)
        # A loop that has ended no longer holds the callback either.
        task = asyncio.ensure_future(agent.cron.start())
        await asyncio.sleep(0.3)
        agent.cron.stop()
        await asyncio.wait_for(task, 3)
        return weakref.ref(agent)

    ref = run(main())
    gc.collect()
    assert ref() is None


def test_jobs_added_while_start_loads_the_store_are_kept(store):
    async def main():
        svc = CronService(store)
        for i in range(20):
            await svc.add_job(f"saved {i}", every(), "m")
        task = asyncio.ensure_future(svc.start())
        added = await asyncio.gather(*(svc.add_job(f"new {i}", every(), "m") for i in range(50)))
        await asyncio.sleep(0.3)
        ids = {j.id for j in await svc.list_jobs(True)}
        svc.stop()
        task.cancel()
        return added, ids

    for _ in range(5):
        added, ids = run(main())
        assert {j.id for j in added} <= ids
        assert {j.id for j in added} <= {j["id"] for j in stored(store)}
        store.unlink()


def test_a_run_whose_loop_is_closed_fails_and_the_service_goes_on(store, capfd):
    calls = []

    class Ready:
        def __await__(self):
            return iter(())

    def on_job(job):
        calls.append(job.name)
        return Ready()

    async def first():
        svc = CronService(store, on_job)
        await svc.add_job("tick", every(200), "m")
        asyncio.ensure_future(svc.start())  # left running when the loop closes
        await asyncio.sleep(0.1)
        return svc

    svc = run(first())
    time.sleep(0.8)

    async def second():
        jobs = await svc.list_jobs()
        svc.stop()
        return jobs

    (job,) = run(second())
    time.sleep(0.5)  # the loop ends after its sleep; its outcome cannot reach the closed loop
    assert len(calls) >= 2
    assert job.state.last_status == "error"
    assert job.state.last_error == "RuntimeError: Event loop is closed"
    err = capfd.readouterr().err
    assert "[cron] Job 'tick' failed: RuntimeError: Event loop is closed\n" in err
    assert err.endswith("RuntimeError: Event loop is closed\n")  # the undeliverable outcome


def test_a_restart_during_the_sleep_leaves_one_loop(store):
    recorder = Recorder()

    async def main():
        svc = CronService(store, recorder)
        await svc.add_job("every", every(1000), "m")
        first = asyncio.ensure_future(svc.start())
        await asyncio.sleep(0.1)
        svc.stop()
        second = asyncio.ensure_future(svc.start())
        await asyncio.wait_for(first, 3)  # ends when its sleep does, without running the job
        await asyncio.sleep(0.5)
        svc.stop()
        await asyncio.wait_for(second, 3)

    run(main())
    assert len(recorder.calls) == 1


def test_a_plain_callback_may_return_an_awaitable_of_the_module(store):
    # Called on a runtime thread, where no loop runs: the method binds to the run's loop.
    async def main():
        svc = CronService(store, lambda job: svc.enable_job(job.id, False))
        job = await svc.add_job("self-disabling", every(), "m")
        assert await svc.run_job(job.id)
        return await svc.list_jobs(True)

    (job,) = run(main())
    assert not job.enabled and job.state.last_status == "ok"


def test_the_process_exits_cleanly_with_a_loop_still_running(tmp_path):
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(
        f"""
        import asyncio, threading, time
        from tovik_core import CronSchedule, CronService

        def on_job(job):
            time.sleep(0.05)
            return asyncio.sleep(0)

        async def main():
            svc = CronService({str(tmp_path / "jobs.json")!r}, on_job)
            await svc.add_job("busy", CronSchedule("every", every_ms=1), "m")
            asyncio.ensure_future(svc.start())
            await asyncio.sleep(0.3)

        asyncio.run(main())
        time.sleep(0.2)  # runs keep failing on the closed loop meanwhile
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr.decode()[-2000:]
    assert b"[cron] Service started with 1 jobs" in result.stderr

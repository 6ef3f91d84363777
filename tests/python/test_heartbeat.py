import asyncio
import contextvars
import gc
import threading
import time
import weakref

import pytest

from conftest import run
from tovik_core import HeartbeatService

PROMPT = (
    "Read HEARTBEAT.md in your workspace (if it exists).\n"
    "Follow any instructions or tasks listed there.\n"
    "If nothing needs attention, reply with just: HEARTBEAT_OK"
)


def test_defaults_repr_and_file(tmp_path):
    hb = HeartbeatService("/w")
    assert (hb.interval_s, hb.enabled, hb.is_running) == (1800, True, False)
    assert hb.heartbeat_file == "/w/HEARTBEAT.md"
    assert repr(hb) == 'HeartbeatService(workspace="/w", interval=1800s, enabled=true, running=false)'
    other = HeartbeatService(tmp_path / 'sp"ace', interval_s=5, enabled=False)
    assert repr(other) == (
        f'HeartbeatService(workspace="{tmp_path}/sp\\"ace", interval=5s, enabled=false, '
        "running=false)"
    )
    assert other.heartbeat_file == str(tmp_path / 'sp"ace' / "HEARTBEAT.md")
    assert len(PROMPT) == 156


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"interval_s": -1}, OverflowError),
        ({"interval_s": 1.5}, TypeError),
        ({"enabled": 1}, TypeError),
        ({"workspace": 3}, TypeError),
    ],
)
def test_constructor_refuses(kwargs, error):
    kwargs.setdefault("workspace", "/w")
    with pytest.raises(error):
        HeartbeatService(**kwargs)


def test_disabled_start_resolves_at_once_and_logs_nothing(capfd):
    async def main():
        hb = HeartbeatService("/w", interval_s=1, enabled=False)
        assert await asyncio.wait_for(hb.start(), 1) is None
        assert not hb.is_running
    run(main())
    assert capfd.readouterr().err == ""


def test_start_without_loop_raises_but_sets_the_flag():
    hb = HeartbeatService("/w")
    with pytest.raises(RuntimeError):
        hb.start()
    assert hb.is_running
    hb.stop()


def test_ticks_call_back_with_the_prompt_and_log_each_outcome(tmp_path, capfd):
    (tmp_path / "HEARTBEAT.md").write_text("# Tasks\n\n- [ ] water the plants\n")
    replies = ["heartbeat_ok.", "Done: watered the plants", RuntimeError("model unavailable"), None]
    seen = []
    var = contextvars.ContextVar("var", default="unset")

    async def on_heartbeat(prompt):
        seen.append((prompt, threading.get_ident(), var.get()))
        reply = replies[len(seen) - 1]
        if len(seen) == len(replies):
            hb.stop()
        if isinstance(reply, Exception):
            raise reply
        return reply

    async def main():
        nonlocal hb
        var.set("captured")
        hb = HeartbeatService(tmp_path, on_heartbeat, interval_s=1)
        started = time.monotonic()
        task = asyncio.ensure_future(hb.start())
        assert hb.is_running
        await asyncio.wait_for(task, 10)
        return time.monotonic() - started

    hb = None
    elapsed = run(main())
    assert 3.9 < elapsed < 8
    loop_thread = threading.get_ident()
    assert [s[0] for s in seen] == [PROMPT] * 4
    assert all(s[1] == loop_thread and s[2] == "captured" for s in seen)
    err = capfd.readouterr().err
    assert err == (
        "[heartbeat] Started (every 1s)\n"
        "[heartbeat] Checking for tasks...\n"
        "[heartbeat] OK (no action needed)\n"
        "[heartbeat] Checking for tasks...\n"
        "[heartbeat] Completed task\n"
        "[heartbeat] Checking for tasks...\n"
        "[heartbeat] Error: Callback error: RuntimeError: model unavailable\n"
        "[heartbeat] Checking for tasks...\n"
        "[heartbeat] Error: Callback error: TypeError: 'NoneType' object cannot be converted "
        "to 'str'\n"
    )


@pytest.mark.parametrize(
    "content",
    [None, "", "# Tasks\n\n<!-- nothing yet -->\n- [ ]\r\n* [x]\n   \t\n## more"],
)
def test_a_file_without_tasks_calls_nothing(tmp_path, capfd, content):
    if content is not None:
        (tmp_path / "HEARTBEAT.md").write_text(content)
    calls = []

    async def on_heartbeat(prompt):
        calls.append(prompt)
        return "x"

    async def main():
        hb = HeartbeatService(tmp_path, on_heartbeat, interval_s=1)
        task = asyncio.ensure_future(hb.start())
        await asyncio.sleep(1.5)
        hb.stop()
        await asyncio.wait_for(task, 3)

    run(main())
    assert calls == []
    assert capfd.readouterr().err == "[heartbeat] Started (every 1s)\n"


def test_without_callback_a_tick_logs_only_the_check(tmp_path, capfd):
    (tmp_path / "HEARTBEAT.md").write_text("ok")

    async def main():
        hb = HeartbeatService(tmp_path, interval_s=1)
        task = asyncio.ensure_future(hb.start())
        await asyncio.sleep(1.5)
        hb.stop()
        await asyncio.wait_for(task, 3)

    run(main())
    assert capfd.readouterr().err == (
        "[heartbeat] Started (every 1s)\n[heartbeat] Checking for tasks...\n"
    )


def test_stop_during_the_sleep_ends_the_loop_when_the_sleep_ends(tmp_path):
    (tmp_path / "HEARTBEAT.md").write_text("- [ ] task")
    calls = []

    async def on_heartbeat(prompt):
        calls.append(prompt)
        return "HEARTBEAT_OK"

    async def main():
        hb = HeartbeatService(tmp_path, on_heartbeat, interval_s=1)
        started = time.monotonic()
        task = asyncio.ensure_future(hb.start())
        await asyncio.sleep(0.2)
        hb.stop()
        assert not hb.is_running
        await asyncio.sleep(0.3)
        assert not task.done()  # the sleep is not cut short
        await asyncio.wait_for(task, 3)
        return time.monotonic() - started

    elapsed = run(main())
    assert 0.9 < elapsed < 2.5
    assert calls == []


def test_trigger_now_returns_the_reply_whatever_the_state(tmp_path):
    async def on_heartbeat(prompt):
        assert prompt == PROMPT
        return "done"

    async def main():
        assert await HeartbeatService(tmp_path).trigger_now() is None
        hb = HeartbeatService(tmp_path, on_heartbeat, enabled=False)
        assert await hb.trigger_now() == "done"
        hb.set_callback(None)
        assert await hb.trigger_now() is None
        hb.set_callback(lambda p: asyncio.sleep(0, result=p[:4]))
        assert await hb.trigger_now() == "Read"

    run(main())


def test_trigger_now_raises_what_the_callback_raised(tmp_path):
    class Boom(Exception):
        pass

    async def failing(prompt):
        raise Boom("no model")

    def raising_at_call(prompt):
        raise ValueError("at call")

    async def not_text(prompt):
        return 42

    async def main():
        with pytest.raises(Boom, match="no model"):
            await HeartbeatService(tmp_path, failing).trigger_now()
        with pytest.raises(ValueError, match="at call"):
            await HeartbeatService(tmp_path, raising_at_call).trigger_now()
        with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
            await HeartbeatService(tmp_path, not_text).trigger_now()
        with pytest.raises(TypeError):
            await HeartbeatService(tmp_path, lambda p: "not awaitable").trigger_now()

    run(main())


def test_a_host_holding_its_service_is_freed_by_the_collector(tmp_path):
    class Agent:
        def __init__(self):
            self.heartbeat = HeartbeatService(tmp_path, self.on_heartbeat)

        async def on_heartbeat(self, prompt):
            return "HEARTBEAT_OK"

    async def main():
        agent = Agent()
        assert await agent.heartbeat.trigger_now() == "HEARTBEAT_OK"
        return weakref.ref(agent)

    ref = run(main())
    gc.collect()
    assert ref() is None


def test_a_restart_during_the_sleep_leaves_one_loop(tmp_path):
    (tmp_path / "HEARTBEAT.md").write_text("- [ ] task")
    calls = []

    async def on_heartbeat(prompt):
        calls.append(time.monotonic())
        return "HEARTBEAT_OK"

    async def main():
        hb = HeartbeatService(tmp_path, on_heartbeat, interval_s=1)
        first = asyncio.ensure_future(hb.start())
        await asyncio.sleep(0.5)
        hb.stop()
        second = asyncio.ensure_future(hb.start())  # ticks 1 s from now
        await asyncio.wait_for(first, 3)  # superseded: ends after its sleep, without a tick
        assert calls == [] and hb.is_running
        await asyncio.sleep(1.0)
        hb.stop()
        await asyncio.wait_for(second, 3)

    run(main())
    assert len(calls) == 1

"""MessageBus hand-offs under failure: a failed allocation while a waiting consumer is
served, and a consumer whose loop runs on a different thread from the one that first used it.
No published message may be lost and no waiting consumer may be left hanging."""

import asyncio
import subprocess
import sys
import textwrap
import threading

import pytest

from tovik_core import InboundMessage, MessageBus, OutboundMessage

_testcapi = pytest.importorskip("_testcapi")


def run_script(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=240)


# Each script fails the k-th allocation after a point, for every k in a range that covers the
# whole hand-off, and prints one verdict per k: "ok" (the consumer got the message), "kept"
# (the consumer failed and the message is back in the queue) or "loop died" (asyncio's own
# code failed).
# "lost" and "hung" are the faults.

SAME_THREAD = """
    import asyncio, _testcapi
    from tovik_core import MessageBus, InboundMessage
    async def one(k):
        bus = MessageBus()
        fut = asyncio.ensure_future(bus.consume_inbound())
        await asyncio.sleep(0)
        msg = InboundMessage("c", "s", "x", "hello", metadata={"a": [1, 2]})
        raised = False
        _testcapi.set_nomemory(k, k + 1)
        try:
            bus.publish_inbound(msg)
        except MemoryError:
            raised = True  # then nothing may have been published
        finally:
            _testcapi.remove_mem_hooks()
        await asyncio.sleep(0)
        # A consumer still waiting takes this one; otherwise it queues.
        await bus.publish_inbound(InboundMessage("c", "s", "x", "again"))
        for _ in range(3):
            await asyncio.sleep(0)
        if not fut.done():
            return "hung"
        got = 1 if fut.exception() is None else 0
        if got == 0 and not isinstance(fut.exception(), MemoryError):
            return repr(fut.exception())
        expected = 1 if raised else 2
        if got + bus.inbound_size != expected:
            return "lost"
        return "ok" if got else "kept"
    for k in range(0, 60):
        try:
            print(k, asyncio.run(one(k)), flush=True)
        except MemoryError:
            print(k, "loop died", flush=True)
"""

OTHER_THREAD = """
    import asyncio, gc, threading, _testcapi
    from tovik_core import MessageBus, InboundMessage
    def one(k):
        bus = MessageBus()
        loop = asyncio.new_event_loop()
        waiting, inside, go, ended = (threading.Event() for _ in range(4))
        futs = []
        def blocker():
            inside.set()
            go.wait()
            _testcapi.set_nomemory(k, k + 1)  # the delivery callback runs next
        async def consume():
            futs.append(asyncio.ensure_future(bus.consume_inbound()))
            await asyncio.sleep(0)
            waiting.set()
            await futs[0]
        def run_loop():
            try:
                loop.run_until_complete(consume())
            except BaseException:
                pass
            finally:
                _testcapi.remove_mem_hooks()
                ended.set()
        thread = threading.Thread(target=run_loop)
        thread.start()
        waiting.wait(10)
        loop.call_soon_threadsafe(blocker)
        inside.wait(10)
        async def publish():
            await bus.publish_inbound(InboundMessage("c", "s", "x", "hello"))
        asyncio.run(publish())
        go.set()
        if not ended.wait(1):  # asyncio's own machinery failed to wake or run the loop
            loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()  # drops a delivery the loop never ran: its message goes back
        gc.collect()  # ... also one a failed callback's traceback still holds
        fut = futs[0]
        if fut.done() and not fut.cancelled() and fut.exception() is None:
            return "ok" if bus.inbound_size == 0 else "duplicated"
        if fut.done() and not isinstance(fut.exception(), MemoryError):
            return repr(fut.exception())
        return "kept" if bus.inbound_size == 1 else "lost"
    for k in range(0, 60):
        print(k, one(k), flush=True)
"""


@pytest.mark.parametrize("script", [SAME_THREAD, OTHER_THREAD], ids=["same thread", "other thread"])
def test_failed_allocation_during_a_hand_off_loses_nothing(script):
    result = run_script(script)
    assert result.returncode == 0, result.stderr[-3000:]
    verdicts = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert len(verdicts) == 60, result.stdout
    faults = {k: v for k, v in verdicts.items() if v not in ("ok", "kept", "loop died")}
    assert not faults, faults
    assert "ok" in verdicts.values()


def test_consumer_whose_loop_moved_to_another_thread_is_woken():
    bus = MessageBus()
    loop = asyncio.new_event_loop()

    async def first_use():
        await bus.publish_outbound(OutboundMessage("c", "x", "warm"))
    loop.run_until_complete(first_use())  # this thread is the first to use the loop

    loop.set_debug(True)  # a future set from the wrong thread then raises
    waiting = threading.Event()
    got = []

    async def consume():
        fut = bus.consume_inbound()
        waiting.set()
        got.append((await asyncio.wait_for(fut, 5)).content)

    def run_elsewhere():
        try:
            loop.run_until_complete(consume())
        except BaseException as e:  # reported below
            got.append(repr(e))

    thread = threading.Thread(target=run_elsewhere)
    thread.start()
    assert waiting.wait(10)

    async def publish():
        await bus.publish_inbound(InboundMessage("c", "s", "x", "moved"))
    asyncio.run(publish())
    thread.join(10)
    loop.close()
    assert got == ["moved"]

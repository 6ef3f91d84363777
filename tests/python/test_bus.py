import asyncio
import gc
import subprocess
import sys
import textwrap

import pytest

from conftest import run
from tovik_core import InboundMessage, MessageBus, OutboundMessage


def inbound(content, **kw):
    return InboundMessage("cli", "user", "chat", content, **kw)


def test_fifo_order_and_counts():
    async def main():
        bus = MessageBus()
        for c in "ABC":
            await bus.publish_inbound(inbound(c))
        sizes, got = [], []
        for _ in range(3):
            sizes.append(bus.inbound_size)
            got.append((await bus.consume_inbound()).content)
        assert got == ["A", "B", "C"]
        assert sizes == [3, 2, 1] and bus.inbound_size == 0 and bus.outbound_size == 0
        assert repr(bus) == "MessageBus(inbound_size=0, outbound_size=0)"
    run(main())


def test_waiting_consumers_are_served_in_call_order():
    async def main():
        bus = MessageBus()
        first = asyncio.ensure_future(bus.consume_outbound())
        second = asyncio.ensure_future(bus.consume_outbound())
        await asyncio.sleep(0)
        await bus.publish_outbound(OutboundMessage("c", "x", "one"))
        await bus.publish_outbound(OutboundMessage("c", "x", "two"))
        assert (await first).content == "one"
        assert (await second).content == "two"
    run(main())


def test_consumer_gets_a_copy_with_shared_metadata_objects():
    async def main():
        bus = MessageBus()
        shared = [1]
        sent = inbound("before", metadata={"k": shared})
        await bus.publish_inbound(sent)
        sent.content = "after"
        got = await bus.consume_inbound()
        assert got is not sent
        assert got.content == "before"
        assert got.metadata["k"] is shared
    run(main())


def test_cancelled_consume_takes_nothing():
    async def main():
        bus = MessageBus()
        pending = bus.consume_inbound()
        waiting = asyncio.ensure_future(bus.consume_inbound())
        await asyncio.sleep(0)
        pending.cancel()
        await asyncio.sleep(0)
        assert bus.inbound_size == 0
        await bus.publish_inbound(inbound("next"))
        assert (await waiting).content == "next"
        await bus.publish_inbound(inbound("later"))
        assert bus.inbound_size == 1
        assert (await bus.consume_inbound()).content == "later"
    run(main())


def test_publish_in_a_never_awaited_coroutine_still_publishes():
    async def main():
        bus = MessageBus()
        bus.publish_inbound(inbound("fire and forget"))  # awaitable dropped
        assert (await bus.consume_inbound()).content == "fire and forget"
    run(main())


def test_without_running_loop_nothing_is_taken_or_published():
    bus = MessageBus()
    with pytest.raises(RuntimeError):
        bus.publish_inbound(inbound("x"))
    assert bus.inbound_size == 0

    async def fill():
        await bus.publish_inbound(inbound("kept"))
    run(fill())
    with pytest.raises(RuntimeError, match="no running event loop"):
        bus.consume_inbound()
    assert bus.inbound_size == 1


def test_wrong_message_class_raises_at_the_call():
    async def main():
        bus = MessageBus()
        with pytest.raises(TypeError, match="^argument 'msg': "):
            bus.publish_inbound(OutboundMessage("c", "x", "y"))
        with pytest.raises(TypeError, match="^argument 'msg': "):
            bus.publish_outbound(inbound("x"))
    run(main())


def test_stop_changes_nothing():
    async def main():
        bus = MessageBus()
        await bus.publish_inbound(inbound("a"))
        for _ in range(3):
            assert bus.stop() is None
        assert bus.inbound_size == 1
        await bus.publish_inbound(inbound("b"))
        assert [(await bus.consume_inbound()).content for _ in range(2)] == ["a", "b"]
    run(main())


def test_pending_consume_fails_when_the_bus_is_released():
    async def main():
        bus = MessageBus()
        waiting = asyncio.ensure_future(bus.consume_inbound())
        await asyncio.sleep(0)
        del bus
        gc.collect()
        with pytest.raises(RuntimeError, match="^Inbound queue closed$"):
            await waiting
    run(main())


def test_consumers_on_other_threads_loops():
    """A message published on one loop reaches a consumer waiting on another thread's loop."""
    import threading

    bus = MessageBus()
    received = []
    ready = threading.Event()

    def consumer():
        async def main():
            task = asyncio.ensure_future(bus.consume_inbound())
            await asyncio.sleep(0)
            ready.set()
            for _ in range(100):
                if _ == 0:
                    received.append((await task).content)
                else:
                    received.append((await bus.consume_inbound()).content)
        asyncio.run(main())

    thread = threading.Thread(target=consumer)
    thread.start()
    ready.wait(10)

    async def produce():
        for i in range(100):
            await bus.publish_inbound(inbound(str(i)))
    run(produce())
    thread.join(20)
    assert received == [str(i) for i in range(100)]
    assert bus.inbound_size == 0


def run_script(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


def test_exit_with_pending_consumes_is_clean():
    result = run_script("""
        import asyncio, threading
        from tovik_core import MessageBus
        bus = MessageBus()
        def other():
            async def main():
                await bus.consume_inbound()
            try:
                asyncio.run(main())
            except BaseException:
                pass
        threading.Thread(target=other, daemon=True).start()
        async def main():
            asyncio.ensure_future(bus.consume_outbound())
            await asyncio.sleep(0.1)
        asyncio.run(main())
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def test_delivery_to_a_closed_loop_is_reported_not_fatal():
    result = run_script("""
        import asyncio, threading, time
        from tovik_core import MessageBus, InboundMessage
        bus = MessageBus()
        loop = asyncio.new_event_loop()
        async def wait():
            return bus.consume_inbound()
        fut = loop.run_until_complete(wait())
        loop.close()
        async def publish():
            await bus.publish_inbound(InboundMessage("c", "s", "x", "late"))
        threading.Thread(target=lambda: asyncio.run(publish())).start()
        time.sleep(0.5)
        print("alive", bus.inbound_size)
    """)
    assert result.returncode == 0, result.stderr
    assert "Event loop is closed" in result.stderr
    # the undeliverable message went back to the queue instead of being lost
    assert result.stdout.strip() == "alive 1"


def test_consumer_on_a_closed_loop_of_the_same_thread_does_not_swallow_a_message():
    result = run_script("""
        import asyncio
        from tovik_core import MessageBus, InboundMessage
        bus = MessageBus()
        loop = asyncio.new_event_loop()
        async def wait():
            return bus.consume_inbound()
        abandoned = loop.run_until_complete(wait())
        loop.close()
        async def main():
            await bus.publish_inbound(InboundMessage("c", "s", "x", "late"))
            print("queued", bus.inbound_size)
            print("got", (await asyncio.wait_for(bus.consume_inbound(), 5)).content)
        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert "Event loop is closed" in result.stderr
    assert result.stdout.split("\n")[:2] == ["queued 1", "got late"]


def test_bus_released_while_an_exception_propagates_keeps_that_exception():
    async def main():
        holder = [MessageBus()]
        waiting = asyncio.ensure_future(holder[0].consume_inbound())
        await asyncio.sleep(0)
        with pytest.raises(ZeroDivisionError):
            # The popped bus is released while the division error unwinds the stack.
            print(holder.pop(), 1 / 0)
        with pytest.raises(RuntimeError, match="^Inbound queue closed$"):
            await waiting
    run(main())


def test_loop_closed_after_accepting_the_delivery_gives_the_message_back():
    """The consumer's loop takes the delivery callback, then closes without running it."""
    import threading

    bus = MessageBus()
    loop = asyncio.new_event_loop()

    async def start_waiting():
        return bus.consume_inbound()

    pending = loop.run_until_complete(start_waiting())  # waits; the loop is now stopped

    def publish_elsewhere():
        async def main():
            await bus.publish_inbound(inbound("kept"))
        asyncio.run(main())

    thread = threading.Thread(target=publish_elsewhere)
    thread.start()
    thread.join(10)
    loop.close()  # drops the queued delivery unrun
    del pending
    gc.collect()
    assert bus.inbound_size == 1

    async def take():
        return (await bus.consume_inbound()).content
    assert run(take()) == "kept"


def test_internal_error_types_are_reachable_but_not_exported():
    import tovik_core
    assert issubclass(tovik_core.InternalError, BaseException)
    assert not issubclass(tovik_core.InternalError, Exception)
    assert issubclass(tovik_core.BackgroundTaskError, Exception)
    assert "InternalError" not in tovik_core.__all__


def test_bus_with_an_abandoned_waiting_consumer_is_freed():
    """bus -> waiter -> future -> task -> frame -> bus, as asyncio.Queue frees it."""
    freed = []

    class Canary:
        def __del__(self):
            freed.append(True)

    async def consumer(bus, canary):
        await bus.consume_inbound()

    async def main():
        bus = MessageBus()
        asyncio.ensure_future(consumer(bus, Canary()))
        await asyncio.sleep(0)

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed ..." is expected
    loop.run_until_complete(main())
    loop.close()
    gc.collect()
    assert freed == [True]


def test_collected_bus_with_queued_messages_that_refer_to_it():
    freed = []

    class Canary:
        def __del__(self):
            freed.append(True)

    async def main():
        bus = MessageBus()
        msg = inbound("x")
        msg.metadata = {"bus": bus, "canary": Canary()}
        await bus.publish_inbound(msg)
    run(main())
    gc.collect()
    assert freed == [True]

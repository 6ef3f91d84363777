"""Message bus throughput and memory against asyncio.Queue and an off-loop Python bus."""
import asyncio
import gc
import os
import queue
import subprocess
import sys
import textwrap
import time

import tovik_core
from tovik_core import InboundMessage, MessageBus

N_SINGLE = 100_000
N_MANY = 200_000
PRODUCERS, CONSUMERS = 100, 4


class OffLoopBus:
    """A pure-Python bus that, like ours, keeps its queue off the event loop."""

    def __init__(self):
        self.inbound = queue.Queue()

    async def publish_inbound(self, msg):
        self.inbound.put(msg)

    async def consume_inbound(self):
        return await asyncio.to_thread(self.inbound.get)


class LoopQueueBus:
    def __init__(self):
        self.inbound = asyncio.Queue()

    async def publish_inbound(self, msg):
        await self.inbound.put(msg)

    async def consume_inbound(self):
        return await self.inbound.get()


def one_to_one(make_bus, n):
    async def main():
        bus = make_bus()
        msg = InboundMessage("cli", "user", "chat", "x" * 100)

        async def producer():
            for _ in range(n):
                await bus.publish_inbound(msg)

        async def consumer():
            for _ in range(n):
                await bus.consume_inbound()

        start = time.perf_counter()
        await asyncio.gather(producer(), consumer())
        return time.perf_counter() - start
    return asyncio.run(main())


def many_to_few(make_bus, n):
    async def main():
        bus = make_bus()
        msg = InboundMessage("cli", "user", "chat", "x" * 100)
        per_producer = n // PRODUCERS
        per_consumer = n // CONSUMERS

        async def producer():
            for _ in range(per_producer):
                await bus.publish_inbound(msg)

        async def consumer():
            for _ in range(per_consumer):
                await bus.consume_inbound()

        start = time.perf_counter()
        await asyncio.gather(*[producer() for _ in range(PRODUCERS)],
                             *[consumer() for _ in range(CONSUMERS)])
        return time.perf_counter() - start
    return asyncio.run(main())


MEMORY_SCRIPT = textwrap.dedent("""
    import asyncio, gc, sys, time
    def rss_kb():
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    kind, n = sys.argv[1], int(sys.argv[2])
    import tovik_core
    class PyInbound:
        __slots__ = ('channel', 'sender_id', 'chat_id', 'content', 'media', 'metadata', 'timestamp')
        def __init__(self, channel, sender_id, chat_id, content):
            self.channel, self.sender_id, self.chat_id, self.content = channel, sender_id, chat_id, content
            self.media, self.metadata, self.timestamp = [], {}, time.time()
    gc.collect()
    before = rss_kb()
    if kind == 'native':
        async def main():
            bus = tovik_core.MessageBus()
            for i in range(n):
                await bus.publish_inbound(tovik_core.InboundMessage('cli', 'user', 'chat', '%0100d' % i))
            gc.collect()
            print(rss_kb() - before)
        asyncio.run(main())
    else:
        keep = [PyInbound('cli', 'user', 'chat', '%0100d' % i) for i in range(n)]
        gc.collect()
        print(rss_kb() - before)
""")


def rss_growth(kind, n):
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, kind, str(n)],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def best(fn, *args, repeat=3):
    return min(fn(*args) for _ in range(repeat))


def main():
    native = best(one_to_one, MessageBus, N_SINGLE)
    in_loop = best(one_to_one, LoopQueueBus, N_SINGLE)
    off_loop = best(one_to_one, OffLoopBus, N_SINGLE // 10, repeat=1) * 10
    print(f"1 producer / 1 consumer, {N_SINGLE} messages: native {N_SINGLE / native:,.0f} msg/s, "
          f"asyncio.Queue {N_SINGLE / in_loop:,.0f} msg/s, off-loop Python bus "
          f"{N_SINGLE / off_loop:,.0f} msg/s (measured on {N_SINGLE // 10})")
    print(f"  ratio vs off-loop Python bus: {off_loop / native:.1f}x faster; "
          f"vs asyncio.Queue: {native / in_loop:.2f}x its time")

    native = best(many_to_few, MessageBus, N_MANY)
    in_loop = best(many_to_few, LoopQueueBus, N_MANY)
    off_loop = best(many_to_few, OffLoopBus, N_MANY // 10, repeat=1) * 10
    print(f"{PRODUCERS} producers / {CONSUMERS} consumers, {N_MANY} messages: native "
          f"{N_MANY / native:,.0f} msg/s, asyncio.Queue {N_MANY / in_loop:,.0f} msg/s, off-loop "
          f"Python bus {N_MANY / off_loop:,.0f} msg/s (measured on {N_MANY // 10})")
    print(f"  ratio vs off-loop Python bus: {off_loop / native:.1f}x faster; "
          f"vs asyncio.Queue: {native / in_loop:.2f}x its time")

    n = 1_000_000
    native_kb = rss_growth("native", n)
    python_kb = rss_growth("python", n)
    print(f"RSS growth with {n:,} queued 100-byte messages: native {native_kb / 1024:.0f} MB, "
          f"Python __slots__ objects {python_kb / 1024:.0f} MB, ratio {native_kb / python_kb:.2f}x")

    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c",
                          "import time, os; t = time.perf_counter(); import tovik_core; "
                          "print(time.perf_counter() - t, len(os.listdir('/proc/self/task')))"],
                         capture_output=True, text=True, check=True)
    seconds, threads = out.stdout.split()
    base = subprocess.run([sys.executable, "-c", "import os; print(len(os.listdir('/proc/self/task')))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    print(f"import tovik_core: {float(seconds) * 1000:.2f} ms; threads after import {threads} "
          f"(interpreter alone {base}), extra {int(threads) - int(base)}")


if __name__ == "__main__":
    main()

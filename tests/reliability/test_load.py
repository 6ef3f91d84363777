"""Load: the bus, the shell tool, web fetches and session saves under many concurrent calls.

Each test runs a warm-up round of the same size (so that caches and the allocator reach their
high-water mark), takes the process gauges, runs the round again and checks
that nothing was lost or duplicated, that no child or descriptor is left behind, that RSS
came back within 10% and that the runtime's threads went back to their idle number.
"""
import asyncio
import json
import subprocess
import sys
import threading
import time

import pytest

import tovik_core as t
from load_support import (children, fd_count, figures, native_threads, runtime_idle_threads,
                          scale, settle_threads, settled_rss, wait_no_children)


class Gauges:
    def __init__(self):
        self.rss = settled_rss()
        self.fds = fd_count()

    def check(self, name, **extra):
        rss = settled_rss()
        fds = fd_count()
        threads = settle_threads()
        figures(name, rss_before_kib=self.rss, rss_after_kib=rss,
                rss_change=f"{(rss - self.rss) / self.rss:+.1%}", fds_before=self.fds,
                fds_after=fds, native_threads=threads, idle=runtime_idle_threads(), **extra)
        assert fds <= self.fds
        assert rss <= self.rss * 1.10
        assert threads <= runtime_idle_threads()


PRODUCERS, CONSUMERS = 100, 8


def bus_round(total):
    """`total` messages from 100 producers to 8 consumers, half of each on two loops."""
    bus = t.MessageBus()
    per_producer = total // PRODUCERS
    total = per_producer * PRODUCERS
    seen = bytearray(total)
    state = {"taken": 0, "duplicates": 0, "out_of_order": 0, "stops": 0}
    lock = threading.Lock()

    async def producer(p):
        for i in range(per_producer):
            await bus.publish_inbound(t.InboundMessage("load", str(p), "chat", f"{p} {i}"))

    async def consumer():
        last = {}
        while True:
            msg = await bus.consume_inbound()
            if msg.content == "stop":
                return
            p, i = map(int, msg.content.split())
            # One producer awaits each publish, so one consumer sees its messages in order.
            out_of_order = last.get(p, -1) >= i
            last[p] = i
            with lock:
                index = p * per_producer + i
                state["duplicates"] += seen[index]
                state["out_of_order"] += out_of_order
                seen[index] = 1
                state["taken"] += 1
                finished = state["taken"] == total
            if finished:
                for _ in range(CONSUMERS):
                    await bus.publish_inbound(t.InboundMessage("load", "-", "chat", "stop"))

    def side(first_producer):
        async def main():
            await asyncio.gather(
                *[producer(p) for p in range(first_producer, first_producer + PRODUCERS // 2)],
                *[consumer() for _ in range(CONSUMERS // 2)])
        asyncio.run(main())

    start = time.perf_counter()
    threads = [threading.Thread(target=side, args=(k * PRODUCERS // 2,)) for k in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    elapsed = time.perf_counter() - start
    assert state["duplicates"] == 0 and state["out_of_order"] == 0
    assert seen.count(0) == 0 and state["taken"] == total
    assert bus.inbound_size == 0
    return total, elapsed


def test_bus_many_producers_two_loops():
    bus_round(scale(20_000, 100_000))
    gauges = Gauges()
    total, elapsed = bus_round(scale(50_000, 1_000_000))
    gauges.check("bus", messages=total, seconds=f"{elapsed:.1f}",
                 messages_per_s=f"{total / elapsed:,.0f}")


def exec_round(total, in_flight=64):
    tool = t.ExecTool(30)
    gate = asyncio.Semaphore(in_flight)
    peak = 0
    running = 0

    async def one():
        nonlocal peak, running
        async with gate:
            running += 1
            peak = max(peak, running)
            try:
                return await tool.execute("true")
            finally:
                running -= 1

    async def main():
        return await asyncio.gather(*[one() for _ in range(total)])

    start = time.perf_counter()
    results = asyncio.run(main())
    elapsed = time.perf_counter() - start
    assert results == ["(no output)"] * total
    assert peak == in_flight
    return elapsed


def test_exec_many_in_flight():
    total = scale(500, 10_000)
    exec_round(total)
    assert wait_no_children() == []
    gauges = Gauges()
    elapsed = exec_round(total)
    left = wait_no_children()
    assert left == [], f"children left (pid, state): {left}"
    gauges.check("exec", runs=total, seconds=f"{elapsed:.1f}", runs_per_s=f"{total / elapsed:,.0f}")


# The page server runs in a child process: its thousand threads are not ours to count.
PAGE_SERVER = r"""
import http.server, sys


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 2048


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        number = self.path.rsplit("/", 1)[-1]
        body = (f"<html><head><title>Page {number}</title></head>"
                f"<body><p>This is page number {number}.</p></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = PageServer(("127.0.0.1", 0), PageHandler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


@pytest.fixture
def page_server():
    child = subprocess.Popen([sys.executable, "-c", PAGE_SERVER], stdout=subprocess.PIPE, text=True)
    port = int(child.stdout.readline())
    yield port
    child.kill()
    child.wait()
    child.stdout.close()


def fetch_round(port, total):
    tool = t.WebFetchTool()
    base = f"http://127.0.0.1:{port}/page/"

    async def main():
        return await asyncio.gather(*[tool.execute(base + str(i)) for i in range(total)])

    start = time.perf_counter()
    results = [json.loads(r) for r in asyncio.run(main())]
    elapsed = time.perf_counter() - start
    failed = [r for r in results if r.get("status") != 200]
    assert failed == [], failed[:3]
    for i, r in enumerate(results):
        assert r["url"] == base + str(i)
        assert f"This is page number {i}." in r["text"]
    return elapsed


def test_concurrent_web_fetches(page_server):
    total = scale(200, 1_000)
    fetch_round(page_server, total)
    gauges = Gauges()
    elapsed = fetch_round(page_server, total)
    gauges.check("web_fetch", fetches=total, seconds=f"{elapsed:.2f}",
                 fetches_per_s=f"{total / elapsed:,.0f}")


def session_round(workspace, saves):
    manager = t.SessionManager(str(workspace))
    session = manager.get_or_create("load:growing")
    session.clear()
    start = time.perf_counter()
    for i in range(saves):
        session.add_message("user" if i % 2 == 0 else "assistant", f"message {i} \u00e9\u4e2d",
                            turn=i)
        manager.save(session)
    elapsed = time.perf_counter() - start
    reloaded = t.SessionManager(str(workspace)).get_or_create("load:growing")
    history = reloaded.get_history(max_messages=saves + 1)
    assert [m["content"] for m in history] == [f"message {i} \u00e9\u4e2d" for i in range(saves)]
    assert len(reloaded.messages) == saves
    return elapsed


def test_growing_session_saves(tmp_path):
    saves = scale(500, 10_000)
    session_round(tmp_path, saves // 2)  # half: the round is long and its peak is the end
    gauges = Gauges()
    elapsed = session_round(tmp_path, saves)
    gauges.check("session_saves", saves=saves, seconds=f"{elapsed:.1f}",
                 saves_per_s=f"{saves / elapsed:,.0f}")

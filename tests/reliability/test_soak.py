"""Soak: an agent host built on the module runs for a while under steady random traffic.

Channels publish at random; agent workers run each message through its session, the
context builder, routing, tools and memory, and answer; the channel side checks every reply
(lost, duplicated or sent to the wrong chat); a scheduled job fires every two seconds and
the heartbeat ticks. RSS, descriptors, threads and reply latency are sampled once a second.
SOAK_SECONDS sets the length (25 s by default, 600 s in `make soak`).
"""
import array
import asyncio
import os
import random
import time

import tovik_core as t
from load_support import (LONG, fd_count, figures, native_threads, rss_kib,
                          runtime_idle_threads, settle_threads, slope)

SECONDS = float(os.environ.get("SOAK_SECONDS", 600 if LONG else 25))
CHANNELS = {"telegram": 4, "discord": 3, "cli": 1}  # channel -> number of chats
WORKERS = 4
MAX_SESSION_MESSAGES = 120  # the host starts a session afresh past this, as hosts trim


def make_workspace(root):
    ws = root / "ws"
    (ws / "memory").mkdir(parents=True)
    (ws / "memory" / "MEMORY.md").write_text("# Memory\n\n- The user prefers short answers.\n")
    (ws / "skills" / "weather").mkdir(parents=True)
    (ws / "skills" / "weather" / "SKILL.md").write_text(
        "---\nname: weather\ndescription: Tell the weather\n---\n\nUse the weather tool.\n")
    (ws / "AGENTS.md").write_text("You are a careful assistant.\n")
    (ws / "HEARTBEAT.md").write_text("- look at the inbox\n")
    (ws / "notes.txt").write_text("note " * 200)
    return ws


class Host:
    def __init__(self, ws):
        self.ws = ws
        self.bus = t.MessageBus()
        self.sessions = t.SessionManager(str(ws))
        self.memory = t.MemoryStore(str(ws))
        self.builder = t.ContextBuilder(str(ws))
        self.registry = t.ToolRegistry()
        self.registry.register_read_file(t.ReadFileTool())
        self.registry.register_list_dir(t.ListDirTool())
        self.registry.register_exec(t.ExecTool(10, str(ws)))
        # Bookkeeping stays small so that it does not show as growth: an entry leaves `sent`
        # when its reply arrives, latencies are kept as packed doubles.
        self.sent = {}          # content -> (channel, chat_id, time published), until answered
        self.published = 0
        self.scheduled = set()  # contents of the scheduled job's turns, until answered
        self.latencies = array.array("d")
        self.problems = []
        self.expected = {}      # session key -> [(role, content)] as saved
        self.key_locks = {}
        self.cron_runs = 0
        self.heartbeats = 0
        self.rng = random.Random(1234)

    async def channel(self, name, chats, until):
        seq = 0
        while time.monotonic() < until:
            chat = f"chat{self.rng.randrange(chats)}"
            content = f"{name}|{chat}|{seq} \u00bfqu\u00e9 tal? \u4f60\u597d"
            seq += 1
            self.sent[content] = (name, chat, time.monotonic())
            self.published += 1
            await self.bus.publish_inbound(t.InboundMessage(name, "user", chat, content))
            await asyncio.sleep(self.rng.uniform(0.0, 0.03))

    async def worker(self):
        while True:
            msg = await self.bus.consume_inbound()
            if msg.content == "stop":
                return
            key = msg.session_key
            lock = self.key_locks.setdefault(key, asyncio.Lock())
            async with lock:  # one turn at a time per chat, as an agent loop does
                reply = await self.turn(msg, key)
            await self.bus.publish_outbound(t.OutboundMessage(msg.channel, msg.chat_id, reply,
                                                              reply_to=msg.content))

    async def turn(self, msg, key):
        session = self.sessions.get_or_create(key)
        expected = self.expected.setdefault(key, [])
        if len(session.messages) >= MAX_SESSION_MESSAGES:
            session.clear()
            expected.clear()
        history = session.get_history(max_messages=20)
        messages = self.builder.build_messages(history, msg.content)
        assert messages[-1]["content"] == msg.content
        t.route_text(msg.content, 1000)
        pick = self.rng.random()
        if pick < 0.1:
            await self.registry.execute("exec", {"command": "echo tool"})
        elif pick < 0.3:
            await self.registry.execute("read_file", {"path": str(self.ws / "notes.txt")})
        elif pick < 0.4:
            await self.registry.execute("list_dir", {"path": str(self.ws)})
        elif pick < 0.42:
            self.memory.append_today(f"- {msg.channel} said something")
            self.memory.get_memory_context()
        reply = "re:" + msg.content
        session.add_message("user", msg.content)
        session.add_message("assistant", reply)
        self.sessions.save(session)
        expected += [("user", msg.content), ("assistant", reply)]
        return reply

    async def delivery(self):
        while True:
            out = await self.bus.consume_outbound()
            if out.content == "stop":
                return
            original = out.reply_to
            if original in self.scheduled:
                self.scheduled.discard(original)
                continue
            if original not in self.sent:
                self.problems.append(f"duplicate or unknown reply to {original!r}")
                continue
            channel, chat, published = self.sent.pop(original)
            self.latencies.append(time.monotonic() - published)
            if (out.channel, out.chat_id, out.content) != (channel, chat, "re:" + original):
                self.problems.append(f"misrouted {original!r} to {out.channel}/{out.chat_id}")

    async def on_job(self, job):
        self.cron_runs += 1
        content = f"{job.payload.message} {self.cron_runs}"
        self.scheduled.add(content)
        await self.bus.publish_inbound(t.InboundMessage("cron", "scheduler", job.name, content))
        return "queued"

    async def on_heartbeat(self, prompt):
        self.heartbeats += 1
        return "HEARTBEAT_OK"


async def soak(ws, seconds):
    host = Host(ws)
    cron = t.CronService(str(ws / "cron" / "jobs.json"), on_job=host.on_job)
    heartbeat = t.HeartbeatService(str(ws), on_heartbeat=host.on_heartbeat, interval_s=3)
    await cron.add_job("tick", t.CronSchedule("every", every_ms=2000), "scheduled check")
    services = [asyncio.ensure_future(cron.start()), asyncio.ensure_future(heartbeat.start())]
    workers = [asyncio.ensure_future(host.worker()) for _ in range(WORKERS)]
    delivery = asyncio.ensure_future(host.delivery())
    samples = []
    start = time.monotonic()
    until = start + seconds

    async def sampler():
        while time.monotonic() < until:
            await asyncio.sleep(1.0)
            recent = host.latencies[-200:]
            samples.append((time.monotonic() - start, rss_kib(), fd_count(), native_threads(),
                            sorted(recent)[len(recent) // 2] if recent else 0.0))

    await asyncio.gather(sampler(), *[host.channel(name, chats, until)
                                      for name, chats in CHANNELS.items()])
    # Traffic stops: every reply still in flight must arrive.
    deadline = time.monotonic() + 60
    while (host.sent or host.scheduled) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    cron.stop()
    heartbeat.stop()
    for task in services:  # stop() lets a sleep run out; a host cancels to end at once
        task.cancel()
    await asyncio.gather(*services, return_exceptions=True)
    for _ in workers:
        await host.bus.publish_inbound(t.InboundMessage("x", "x", "x", "stop"))
    await asyncio.gather(*workers)
    await host.bus.publish_outbound(t.OutboundMessage("x", "x", "stop"))
    await delivery
    return host, samples


async def warm_up():
    bus = t.MessageBus()
    await bus.publish_inbound(t.InboundMessage("cli", "u", "c", "hello"))
    await bus.consume_inbound()
    await t.ExecTool(5).execute("true")


def test_agent_host_soak(tmp_path):
    ws = make_workspace(tmp_path)
    asyncio.run(warm_up())  # the runtime's own descriptors (epoll, eventfd, timerfd) exist now
    fds_before = fd_count()
    host, samples = asyncio.run(soak(ws, SECONDS))

    lost = set(host.sent) | host.scheduled
    second_half = [(s[0], s[1]) for s in samples if s[0] >= SECONDS / 2]
    rss_slope = slope(second_half)  # KiB per second
    half = SECONDS / 2
    latencies = sorted(host.latencies)
    threads = settle_threads()
    figures("soak", seconds=SECONDS, messages=host.published,
            messages_per_s=f"{host.published / SECONDS:.0f}", lost=len(lost),
            problems=len(host.problems), cron_runs=host.cron_runs, heartbeats=host.heartbeats,
            rss_first_kib=samples[0][1], rss_mid_kib=second_half[0][1],
            rss_last_kib=samples[-1][1], rss_slope_kib_per_s=f"{rss_slope:.2f}",
            fds_min=min(s[2] for s in samples), fds_max=max(s[2] for s in samples),
            fds_after=fd_count(), threads_max=max(s[3] for s in samples),
            threads_after=threads,
            latency_p50_ms=f"{latencies[len(latencies) // 2] * 1000:.1f}",
            latency_p99_ms=f"{latencies[int(len(latencies) * 0.99)] * 1000:.1f}",
            latency_max_ms=f"{latencies[-1] * 1000:.1f}")

    assert host.problems == []
    assert lost == set()
    assert host.cron_runs >= SECONDS // 2 - 3
    assert host.heartbeats >= SECONDS // 3 - 2
    # Steady growth: what the fitted slope would add over another half of the run.
    assert rss_slope * half <= max(4096, 0.05 * samples[-1][1]), samples
    assert fd_count() <= fds_before
    assert threads <= runtime_idle_threads()
    # Every session file reloads exactly as the host saved it.
    reloaded = t.SessionManager(str(ws))
    for key, expected in host.expected.items():
        messages = reloaded.get_or_create(key).messages
        assert [(m["role"], m["content"]) for m in messages] == expected, key

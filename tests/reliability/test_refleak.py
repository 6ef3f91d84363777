"""Reference leaks: every public callable, called many times, keeps the reference counts of
its arguments and the process RSS flat.

Each case is a step that makes one call (awaited when it returns an awaitable); calls that
start a child, fetch a page or write a file durably run a fraction of the count. RSS is
taken after a warm-up tenth of the calls and again at the end.
"""
import asyncio
import gc
import http.server
import inspect
import os
import sys
import threading

import pytest

import tovik_core as t
from load_support import figures, rss_kib, scale

CALLS = scale(5_000, 100_000)
# Growth allowed over the measured calls: small fixed slack for allocator noise.
RSS_SLACK_KIB = 1536


def fresh(text):
    """A str object of our own (not interned, not shared with the module's constants)."""
    return (text + "\x00")[:-1]


SEARCH_ANSWER = (b'{"web":{"results":[{"title":"A","url":"http://a.example/","description":"x"},'
                 b'{"title":"B","url":"http://b.example/","description":"y"}]}}')


class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/res/v1/web/search"):
            body, kind = SEARCH_ANSWER, "application/json"
        else:
            body, kind = b"<html><body><h1>Title</h1><p>Some text.</p></body></html>", "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/page"
    server.shutdown()
    server.server_close()


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    (ws / "memory").mkdir(parents=True)
    (ws / "memory" / "MEMORY.md").write_text("# Memory\n\nThe user likes tea.\n")
    (ws / "skills" / "notes").mkdir(parents=True)
    (ws / "skills" / "notes" / "SKILL.md").write_text(
        "---\nname: notes\ndescription: Keep notes\nalways: true\n---\n\nWrite notes.\n")
    (ws / "AGENTS.md").write_text("Be helpful.\n")
    (ws / "HEARTBEAT.md").write_text("- check the mail\n")
    (ws / "file.txt").write_text("hello world\n")
    return ws


async def on_event(_):
    return "done"


def cases(ws, url):
    """(label, step, arguments whose counts must stay flat, divisor of CALLS)."""
    path = fresh(str(ws / "file.txt"))
    wpath = fresh(str(ws / "written.txt"))
    content = fresh("some content")
    text = fresh("Explain the proof of the prime number theorem step by step")
    meta = {fresh("k"): [1, 2.5, None, fresh("v")]}
    media = [fresh("a.png")]
    inbound = t.InboundMessage("cli", "u", "c", text, metadata=meta, media=media)
    outbound = t.OutboundMessage("cli", "c", text, reply_to="r", metadata=meta)
    bus = t.MessageBus()
    registry = t.ToolRegistry()
    read, write, edit, ls = t.ReadFileTool(), t.WriteFileTool(), t.EditFileTool(), t.ListDirTool()
    exec_tool = t.ExecTool(10)
    fetch = t.WebFetchTool()
    search = t.WebSearchTool(api_key="key")
    params = {fresh("path"): path}
    session = t.Session(fresh("s:1"), messages=[{"role": "user", "content": text}])
    manager = t.SessionManager(str(ws))
    saved = manager.get_or_create("r:1")
    saved.add_message("user", text)
    memory = t.MemoryStore(str(ws))
    skills = t.SkillsLoader(str(ws))
    builder = t.ContextBuilder(str(ws))
    history = [{"role": "user", "content": text}]
    tool_calls = [{"id": "1", "type": "function",
                   "function": {"name": "read_file", "arguments": "{}"}}]
    heartbeat = t.HeartbeatService(str(ws), on_heartbeat=on_event, interval_s=3600)
    cron = t.CronService(str(ws / "cron" / "jobs.json"), on_job=on_event)
    schedule = t.CronSchedule("every", every_ms=3_600_000)
    provider_list = [fresh("anthropic"), fresh("openai")]
    model = fresh("openai/gpt-4o")
    tier = fresh("MEDIUM")
    job_holder = {}

    async def bus_inbound(msg):
        await bus.publish_inbound(msg)
        return await bus.consume_inbound()

    async def bus_outbound(msg):
        await bus.publish_outbound(msg)
        return await bus.consume_outbound()

    def register_all(tool):
        registry.register_read_file(read)
        registry.register_write_file(write)
        registry.register_edit_file(edit)
        registry.register_list_dir(ls)
        registry.register_exec(exec_tool)
        registry.register(tool)
        registry.unregister("exec")
        return registry.has("read_file"), registry.tool_names()

    async def edit_both_ways(p):
        await edit.execute(p, "hello", "HELLO")
        return await edit.execute(p, "HELLO", "hello")

    async def add_and_remove_job(name):
        job = await cron.add_job(name, schedule, text, deliver=True, channel="cli", to="c")
        await cron.enable_job(job.id, False)
        await cron.enable_job(job.id, True)
        result = await cron.run_job(job.id, force=True)
        await cron.remove_job(job.id)
        return result

    async def start_stop(service):
        # stop() does not cut a sleep short; a host ends the loop at once by cancelling.
        task = asyncio.ensure_future(service.start())
        await asyncio.sleep(0)
        service.stop()
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    def job_records(name):
        job = t.CronJob(name, name, schedule=schedule,
                        payload=t.CronPayload(message=name, channel="cli", to="c"),
                        state=t.CronJobState(next_run_at_ms=5, last_status="ok"))
        job_holder["job"] = job
        return job.schedule, job.payload, job.state, repr(job)

    registry.register_read_file(read)
    return [
        ("InboundMessage", lambda c, m, l: t.InboundMessage("cli", "u", "c", c, metadata=m,
                                                               media=l).session_key,
         (text, meta, media), 1),
        ("OutboundMessage", lambda c, m: repr(t.OutboundMessage("cli", "c", c, metadata=m)),
         (text, meta), 1),
        ("message properties", lambda m: (m.content, m.metadata, m.media, m.timestamp, repr(m)),
         (inbound,), 1),
        ("bus inbound", bus_inbound, (inbound,), 1),
        ("bus outbound", bus_outbound, (outbound,), 1),
        ("bus sizes and stop", lambda b: (b.inbound_size, b.outbound_size, repr(b), b.stop()),
         (bus,), 1),
        ("registry", register_all, (ls,), 1),
        ("registry definitions", lambda r: r.get_definitions(), (registry,), 1),
        ("registry execute", lambda p: registry.execute("read_file", p), (params,), 1),
        ("schemas", lambda a, b, c: (a.to_schema_py(), b.to_schema_py(), c.to_schema_py()),
         (read, fetch, search), 1),
        ("read_file", lambda p: read.execute(p), (path,), 1),
        ("write_file", lambda p, c: write.execute(p, c), (wpath, content), 5),
        ("edit_file", edit_both_ways, (path,), 5),
        ("list_dir", lambda p: ls.execute(p), (fresh(str(ws)),), 1),
        ("exec", lambda c: exec_tool.execute(c, working_dir=str(ws)), (fresh("echo hi"),), 25),
        ("web_fetch", lambda u: fetch.execute(u, extractMode="text", maxChars=1000),
         (fresh(url),), 10),
        ("web_search", lambda q: search.execute(q, count=3), (text,), 10),
        ("Session", lambda k, m: t.Session(k, messages=m).get_history(), (fresh("k"), history), 1),
        ("session methods", lambda s, c: (s.add_message("user", c, extra=c),
                                          s.get_history(max_messages=3),
                                          s.clear() if len(s.messages) > 50 else None),
         (session, text), 1),
        ("manager get/list/delete", lambda k: (manager.get_or_create(k), manager.list_sessions(),
                                               manager.delete(k)), (fresh("d:1"),), 5),
        ("manager save", lambda s: manager.save(s), (saved,), 25),
        ("memory reads", lambda m: (m.get_today_file(), m.read_today(), m.read_long_term(),
                                    m.get_recent_memories(days=3), m.list_memory_files(),
                                    m.get_memory_context()), (memory,), 5),
        ("memory writes", lambda c: (memory.write_long_term(c),
                                     memory.append_today(c) if len(memory.read_today()) < 4000
                                     else None), (content,), 25),
        ("memory index", lambda m: m.build_index(), (memory,), 50),
        ("memory search", lambda q: memory.search(q, max_results=3), (text,), 5),
        ("skills", lambda n: (skills.list_skills(filter_unavailable=False), skills.load_skill(n),
                              skills.load_skills_for_context([n]), skills.build_skills_summary(),
                              skills.get_always_skills(), skills.get_skill_metadata(n)),
         (fresh("notes"),), 5),
        ("context", lambda h, c: (builder.build_messages(h, c, media=None),
                                  builder.add_tool_result(list(h), "1", "read_file", c),
                                  builder.add_assistant_message(list(h), c, tool_calls=tool_calls)),
         (history, text), 5),
        ("system prompt", lambda b: b.build_system_prompt(), (builder,), 5),
        ("heartbeat trigger", lambda h: h.trigger_now(), (heartbeat,), 5),
        ("heartbeat callback", lambda f: heartbeat.set_callback(f), (on_event,), 1),
        ("heartbeat start/stop", start_stop, (heartbeat,), 50),
        ("cron jobs", add_and_remove_job, (fresh("job"),), 50),
        ("cron reads", lambda c: (c.status(), c.list_jobs(include_disabled=True),
                                  c.set_callback(on_event)), (cron,), 1),
        ("cron start/stop", start_stop, (cron,), 50),
        ("job records", job_records, (fresh("job-1"),), 1),
        ("route_text", lambda p: t.route_text(p, 1000), (text,), 1),
        ("router queries", lambda m, tr: (t.get_context_length(m), t.get_model_cost(m),
                                          t.get_fallback_model(tr), t.get_tier_default_model(tr),
                                          t.get_tier_alternatives(tr)), (model, tier), 1),
        ("router providers and metrics", lambda p: (t.configure_providers(p), t.reset_providers(),
                                                    t.record_escalation(), t.get_router_metrics(),
                                                    t.get_router_metrics_count(),
                                                    t.reset_router_metrics()),
         (provider_list,), 1),
    ]



def run_case(step, args, calls):
    async def main():
        for _ in range(calls):
            result = step(*args)
            # A step that makes several calls returns their results as a tuple.
            for each in result if isinstance(result, tuple) else (result,):
                if inspect.isawaitable(each):
                    await each

    asyncio.run(main())


# A debug build of the interpreter counts every live reference (`make refleak-debug`).
total_refs = getattr(sys, "gettotalrefcount", None)


def total_refs_added(step, args, calls):
    """References left alive by `calls` calls; caches filled on first use are not counted
    because the first of two equal runs absorbs them: a leak shows in both."""
    added = []
    for _ in range(2):
        gc.collect()
        before = total_refs()
        run_case(step, args, calls)
        gc.collect()
        added.append(total_refs() - before)
    return min(added)


def test_public_callables_keep_counts_and_rss_flat(workspace, page_url, monkeypatch):
    monkeypatch.setenv("TOVIK_BRAVE_BASE_URL", page_url.rsplit("/", 1)[0])
    failures = []
    for label, step, args, divisor in cases(workspace, page_url):
        calls = max(CALLS // divisor, 100)
        run_case(step, args, max(calls // 10, 10))  # warm-up: caches, pools, arenas
        gc.collect()
        counts = [sys.getrefcount(a) for a in args]
        rss_before = rss_kib()
        run_case(step, args, calls)
        gc.collect()
        rss_after = rss_kib()
        after = [sys.getrefcount(a) for a in args]
        extra = {}
        if total_refs is not None:
            extra["total_refs_added"] = added = total_refs_added(step, args, calls)
            # One reference kept per 20 calls or more is a leak; less is interpreter noise
            # (free lists, the event loop's own caches).
            if added > max(50, calls // 20):
                failures.append(f"{label}: {added} references left over {calls} calls")
        figures("refleak", case=label.replace(" ", "_"), calls=calls,
                rss_before_kib=rss_before, rss_after_kib=rss_after, **extra)
        if after != counts:
            failures.append(f"{label}: argument counts {counts} -> {after}")
        if rss_after - rss_before > RSS_SLACK_KIB:
            failures.append(f"{label}: RSS {rss_before} -> {rss_after} KiB over {calls} calls")
    assert failures == []

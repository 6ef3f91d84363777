"""Start-up, services and shutdown of the demo agent.

Offline by default: a scripted stand-in plays the model, and a web server on 127.0.0.1
serves the page to fetch, the search answers and the model prices. With OPENAI_API_KEY set
(and optionally OPENAI_API_BASE) the same loop talks to a real chat-completions endpoint.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

from tovik_core import (
    CronJob,
    CronSchedule,
    CronService,
    HeartbeatService,
    MessageBus,
    OutboundMessage,
    SessionManager,
    configure_providers,
    get_context_length,
    get_model_cost,
    get_router_metrics,
)

from .agent import Agent
from .channel import CliChannel, from_stdin, scripted
from .model import ChatModel, OpenAIChatModel, ScriptedModel
from .site import SEARCH_KEY, LocalSite, make_workspace
from .transcript import Transcript, shorten

CHAT_ID = "demo"
SCRIPT = [
    "Hello! What is in my workspace?",
    "Remember: the demo meeting with Ana is on Friday at 10:00. Write it down and read it back.",
    "Run a command that shows the system, the date and how many files there are.",
    "Please think step by step and compare the options: fetch the project page from the demo "
    "server, then search the web for it, and explain why a native core is faster.",
    "What do you remember about the meeting?",
]
CRON_MESSAGE = "Run a command that counts the files in the workspace."


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="agent", description=__doc__)
    parser.add_argument("--dir", type=Path, help="where the demo keeps its files "
                        "(default: a new temporary directory, kept after the run)")
    parser.add_argument("--interactive", action="store_true", help="read user lines from stdin")
    parser.add_argument("--offline", action="store_true",
                        help="use the scripted stand-in even when OPENAI_API_KEY is set")
    parser.add_argument("--model", help="always use this model name (real endpoint only)")
    parser.add_argument("--cron-delay", type=float, default=3.0,
                        help="seconds from start until the scheduled job is due")
    parser.add_argument("--heartbeat-interval", type=int, default=2, help="seconds between ticks")
    return parser.parse_args(argv)


def choose_model(args: argparse.Namespace, site: LocalSite, log: Transcript) -> tuple[
        ChatModel, bool]:
    """The model, and whether routed names lose their "openai/" prefix on the wire."""
    api_key = os.environ.get("OPENAI_API_KEY")
    if api_key and not args.offline:
        base = os.environ.get("OPENAI_API_BASE", "")
        official = not base
        if official:
            configure_providers(["openai"])  # only OpenAI's models can be called there
        log.note(f"model:     OpenAI-compatible endpoint {base or 'https://api.openai.com'}")
        return OpenAIChatModel(api_key, base or "https://api.openai.com"), official
    # Offline: no remote embeddings or price list either; the router reads the local one.
    for name in ("OPENAI_API_KEY", "OPENROUTER_API_KEY"):
        os.environ.pop(name, None)
    os.environ["TOVIK_OPENROUTER_BASE_URL"] = site.base_url
    log.note("model:     scripted stand-in (offline; set OPENAI_API_KEY for a real model)")
    return ScriptedModel(out_of_credit=frozenset({"openai/gpt-4o-mini"})), False


def open_sessions(workspace: Path, home: Path) -> SessionManager:
    """The session manager places its files under $HOME when it is created: point HOME at the
    demo's directory for that moment only, so the real home stays untouched."""
    saved = os.environ.get("HOME")
    os.environ["HOME"] = str(home)
    try:
        return SessionManager(str(workspace))
    finally:
        if saved is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = saved


async def wait_all(*events: asyncio.Event) -> None:
    for event in events:
        await event.wait()


async def wait_for_store(store: Path, job_id: str, timeout: float = 5.0) -> dict[str, Any]:
    """The job as the scheduler saved it, once its state records a run."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            data: Any = json.loads(store.read_text(encoding="utf-8"))
            job = next(j for j in data["jobs"] if j["id"] == job_id)
            if job["state"]["lastStatus"] is not None or time.monotonic() > deadline:
                return dict(job)
        except (OSError, ValueError, StopIteration):
            if time.monotonic() > deadline:
                return {}
        await asyncio.sleep(0.05)


async def run(args: argparse.Namespace) -> int:
    log = Transcript()
    root = (args.dir or Path(tempfile.mkdtemp(prefix="tovik-demo-"))).resolve()
    workspace, home, store = root / "workspace", root / "home", root / "cron" / "jobs.json"
    site = LocalSite()
    log.note(f"demo dir:  {root}  (workspace/, home/.tovik/sessions/, cron/jobs.json)")
    model, strip_prefix = choose_model(args, site, log)
    search_key: str | None = None
    if not os.environ.get("BRAVE_API_KEY") or model.label.startswith("scripted"):
        os.environ["TOVIK_BRAVE_BASE_URL"] = site.base_url  # search answered locally
        search_key = SEARCH_KEY
    written = make_workspace(workspace, site.base_url)
    log.step("0", "setup", f"workspace with {len(written)} files; web server {site.base_url}")

    with log.timed() as took:  # the first lookup loads the price list (the demo server's)
        cost, context = get_model_cost("openai/gpt-4o"), get_context_length("openai/gpt-4o")
    log.step("0", "router", f"model catalogue: openai/gpt-4o ${cost}/M tokens, {context:,} "
                            "tokens of context", took[0])
    bus = MessageBus()
    sessions = open_sessions(workspace, home)
    agent = Agent(workspace, bus, sessions, model, log, search_key, args.model, strip_prefix)
    channel = CliChannel(bus, CHAT_ID, log)
    cron_ran, ticked = asyncio.Event(), asyncio.Event()

    async def on_job(job: CronJob) -> None:
        payload = job.payload
        log.note("")
        log.step("", "cron", f"job '{job.name}' ({job.id}) is due: {payload.message}")
        reply = await agent.run_turn(f"cron:{job.id}", payload.message)
        if payload.deliver and payload.channel and payload.to:
            await bus.publish_outbound(OutboundMessage(payload.channel, payload.to,
                                                       f"[{job.name}] {reply}"))
            log.step("8", "cron", f"publish_outbound → {payload.channel}:{payload.to}")
        cron_ran.set()

    async def on_heartbeat(prompt: str) -> str:
        log.note("")
        log.step("", "heartbeat", f"tick: {shorten(prompt, 60)}")
        reply = await agent.run_turn("heartbeat:main", prompt)
        log.step("", "heartbeat", f"reply: {shorten(reply, 100)}")
        ticked.set()
        return reply

    cron = CronService(str(store), on_job)
    # Added before start(): the scheduler loop sleeps until the earliest job it knew when it
    # went to sleep (60 s with none), so a job added later would wait out that sleep. Jobs
    # already in the store are kept: start() loads them together with this one.
    due = int(time.time() * 1000 + args.cron_delay * 1000)
    job = await cron.add_job("workspace check", CronSchedule("at", at_ms=due), CRON_MESSAGE,
                             deliver=True, channel="cli", to=CHAT_ID)
    log.step("0", "cron", f"job '{job.name}' ({job.id}) due in {args.cron_delay:g}s")
    heartbeat = HeartbeatService(str(workspace), on_heartbeat,
                                 interval_s=args.heartbeat_interval)
    log.step("0", "heartbeat", f"every {heartbeat.interval_s}s on {heartbeat.heartbeat_file}")

    background = [asyncio.ensure_future(cron.start()), asyncio.ensure_future(heartbeat.start()),
                  asyncio.ensure_future(agent.serve()), asyncio.ensure_future(channel.deliver())]
    saved_job: dict[str, Any] = {}
    status = 0
    try:
        await channel.send(from_stdin() if args.interactive else scripted(SCRIPT))
        if not args.interactive:
            log.note("")
            log.step("", "demo", "waiting for the scheduled job and a heartbeat tick")
            try:
                await asyncio.wait_for(wait_all(cron_ran, ticked), timeout=60)
            except asyncio.TimeoutError:
                log.step("!", "demo", "the scheduled job or the heartbeat did not run in 60 s")
                status = 1
            saved_job = await wait_for_store(store, job.id)
    finally:
        cron.stop()
        heartbeat.stop()
        for task in background:
            task.cancel()
        await asyncio.gather(*background, return_exceptions=True)
        site.close()
    report(log, root, store, saved_job, agent.turns, channel.replies)
    return status


def report(log: Transcript, root: Path, store: Path, job: dict[str, Any], turns: int,
           replies: int) -> None:
    log.note("")
    log.step("", "demo", f"done: {turns} turns, {replies} replies delivered")
    if job:
        state = job["state"]
        log.note(f"cron store {store}: '{job['name']}' lastStatus={state['lastStatus']} "
                 f"enabled={json.dumps(job['enabled'])} lastRunAtMs={state['lastRunAtMs']}")
    metrics: Any = json.loads(get_router_metrics())
    log.note("router metrics (get_router_metrics()):")
    for key, value in metrics.items():
        log.note(f"  {key}: {json.dumps(value)}")
    log.note("files:")
    for path in sorted(root.rglob("*")):
        if path.is_file():
            log.note(f"  {path.relative_to(root)}  ({path.stat().st_size} bytes)")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return asyncio.run(run(args))
    except KeyboardInterrupt:
        print("\ninterrupted: services stopped, files kept", file=sys.stderr)
        return 130

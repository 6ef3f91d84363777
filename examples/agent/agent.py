"""The agent: consumes inbound messages and runs one turn per message, step by step.

A turn: session, context, routing, model calls with tool calls until the model answers in
text, session save, memory, reply. Scheduled jobs and heartbeat ticks run the same turn.
"""

from __future__ import annotations

import asyncio
import json
import time
from pathlib import Path
from typing import Any

from tovik_core import (
    ContextBuilder,
    EditFileTool,
    ExecTool,
    InboundMessage,
    ListDirTool,
    MemoryStore,
    MessageBus,
    OutboundMessage,
    ReadFileTool,
    SessionManager,
    ToolRegistry,
    WebFetchTool,
    WebSearchTool,
    WriteFileTool,
    get_fallback_model,
    get_tier_alternatives,
    record_escalation,
    route_text,
)

from .model import ChatModel, Message, ModelReply, ModelUnavailable, ToolCall
from .transcript import Transcript, shorten

MAX_MODEL_CALLS = 8
# Headings the context builder puts into the system prompt, to show what went in.
PROMPT_PARTS = [("## Current Time", "identity"), ("## AGENTS.md", "bootstrap files"),
                ("# Memory", "memory"), ("# Active Skills", "always-on skill"),
                ("# Skills", "skills summary")]

# The host's own tool: the module searches memory, the host offers it to the model.
MEMORY_SEARCH: dict[str, Any] = {
    "type": "function",
    "function": {
        "name": "memory_search",
        "description": "Search the agent's memory notes (markdown files in memory/).",
        "parameters": {
            "type": "object",
            "properties": {"query": {"type": "string", "description": "What to look for"}},
            "required": ["query"],
        },
    },
}


class Agent:
    """Owns the tools, the context builder and the memory of one workspace.

    Turns are serialised by one asyncio lock: chat messages, scheduled jobs and heartbeat
    ticks all run on the event loop and take their turn one after the other.
    """

    def __init__(
        self,
        workspace: Path,
        bus: MessageBus,
        sessions: SessionManager,
        model: ChatModel,
        transcript: Transcript,
        search_key: str | None,
        model_override: str | None = None,
        strip_openai_prefix: bool = False,
    ) -> None:
        self.workspace = workspace
        self.bus = bus
        self.sessions = sessions
        self.model = model
        self.log = transcript
        self.model_override = model_override
        self.strip_openai_prefix = strip_openai_prefix
        self.context = ContextBuilder(str(workspace))
        self.memory = MemoryStore(str(workspace))
        self.registry = ToolRegistry()
        self.registry.register_read_file(ReadFileTool())
        self.registry.register_write_file(WriteFileTool())
        self.registry.register_edit_file(EditFileTool())
        self.registry.register_list_dir(ListDirTool())
        self.registry.register_exec(ExecTool(timeout=20, working_dir=str(workspace)))
        self.fetch = WebFetchTool(max_chars=20000)
        self.search = WebSearchTool(api_key=search_key, max_results=5)
        self.turns = 0
        self._turn_lock = asyncio.Lock()

    def tool_definitions(self) -> list[dict[str, Any]]:
        return [
            *self.registry.get_definitions(),
            self.fetch.to_schema_py(),
            self.search.to_schema_py(),
            MEMORY_SEARCH,
        ]

    async def serve(self) -> None:
        """Steps 2 and 8 around each turn: consume an inbound message, publish the reply."""
        while True:
            msg: InboundMessage = await self.bus.consume_inbound()
            self.log.step("2", "agent", f"consume_inbound → {msg.session_key}")
            try:
                reply = await self.run_turn(msg.session_key, msg.content, msg.media)
            except Exception as err:  # one failed turn must not end the chat
                reply = f"Sorry, that turn failed: {type(err).__name__}: {err}"
                self.log.step("!", "agent", reply)
            message_id = msg.metadata.get("message_id")
            out = OutboundMessage(msg.channel, msg.chat_id, reply,
                                  reply_to=str(message_id) if message_id is not None else None)
            await self.bus.publish_outbound(out)
            self.log.step("8", "agent", f"publish_outbound → {msg.channel}:{msg.chat_id}")

    async def run_turn(self, session_key: str, content: str, media: list[str] | None = None) -> str:
        async with self._turn_lock:
            self.turns += 1
            return await self._turn(session_key, content, media or [])

    async def _turn(self, session_key: str, content: str, media: list[str]) -> str:
        with self.log.timed() as took:
            session = self.sessions.get_or_create(session_key)
            history = session.get_history()
        self.log.step("3", "session", f"{session_key}: {len(history)} messages of history", took[0])

        with self.log.timed() as took:
            messages: list[Message] = self.context.build_messages(history, content, media=media)
        prompt = str(messages[0]["content"])
        parts = [name for marker, name in PROMPT_PARTS if marker in prompt]
        self.log.step("4", "context", f"{len(messages)} messages; system prompt {len(prompt):,} "
                                       f"chars: {', '.join(parts)}", took[0])

        decision: Any = json.loads(route_text(content, 0))
        tier, model = str(decision["tier"]), str(decision["model"])
        self.log.step("5", "router", f"{tier} → {model}  ${decision['cost_estimate']}/M tokens, "
                                     f"{decision['explain']}")

        tools = self.tool_definitions()
        used: list[str] = []
        reply = "(no answer)"
        for _ in range(MAX_MODEL_CALLS):
            answer, model, tier = await self._call_model(tier, model, messages, tools)
            if not answer.tool_calls:
                reply = answer.content or ""
                break
            self.context.add_assistant_message(
                messages, answer.content, [c.to_openai() for c in answer.tool_calls])
            for call in answer.tool_calls:
                result = await self._run_tool(call)
                self.context.add_tool_result(messages, call.id, call.name, result)
                used.append(call.name)
        else:
            reply = "I stopped after too many tool calls."

        with self.log.timed() as took:
            session.add_message("user", content)
            session.add_message("assistant", reply, tools_used=used, model=model)
            self.sessions.save(session)
        self.log.step("7", "session", f"saved {len(session.messages)} messages "
                                      f"of {session_key}", took[0])
        with self.log.timed() as took:
            stamp = time.strftime("%H:%M:%S")
            self.memory.append_today(f"- {stamp} [{session_key}] {shorten(content, 80)} → "
                                     f"{shorten(reply, 120)}")
            chunks = self.memory.build_index()
        self.log.step("7", "memory", f"append_today, build_index: {chunks} chunks", took[0])
        return reply

    async def _call_model(
        self, tier: str, model: str, messages: list[Message], tools: list[dict[str, Any]]
    ) -> tuple[ModelReply, str, str]:
        """Step 6: the routed model, then the tier's alternatives, then the next tier up."""
        first = self.model_override or model
        while True:
            alternatives: Any = json.loads(get_tier_alternatives(tier))
            candidates = [first] + [str(a["model"]) for a in alternatives if a["model"] != first]
            if self.model_override:
                candidates = [self.model_override]
            for candidate in candidates:
                answer: ModelReply | None = None
                reason = ""
                with self.log.timed() as took:
                    try:
                        answer = await self.model.complete(self._wire_name(candidate),
                                                           messages, tools)
                    except ModelUnavailable as err:
                        reason = str(err)
                if answer is None:
                    self.log.step("6", "model", f"{candidate} unavailable: {shorten(reason, 70)}",
                                  took[0])
                    continue
                what = (f"{len(answer.tool_calls)} tool call(s)" if answer.tool_calls
                        else f"answer: {shorten(answer.content or '', 60)}")
                self.log.step("6", "model", f"{candidate} ({self.model.label}): {what}", took[0])
                return answer, candidate, tier
            fallback = get_fallback_model(tier)
            if not fallback or self.model_override:
                raise RuntimeError(f"no usable model for tier {tier}")
            up: Any = json.loads(fallback)
            record_escalation()
            self.log.step("6", "router", f"escalate {tier} → {up['tier']}: {up['model']}")
            tier, first = str(up["tier"]), str(up["model"])

    def _wire_name(self, model: str) -> str:
        # The official OpenAI endpoint names its models without the provider prefix.
        if self.strip_openai_prefix and model.startswith("openai/"):
            return model[len("openai/"):]
        return model

    async def _run_tool(self, call: ToolCall) -> str:
        args = call.arguments
        with self.log.timed() as took:
            try:
                if call.name == "web_fetch":
                    limit = args.get("maxChars")
                    result = await self.fetch.execute(
                        str(args.get("url", "")), str(args.get("extractMode", "markdown")),
                        limit if isinstance(limit, int) and limit >= 0 else None)
                elif call.name == "web_search":
                    count = args.get("count")
                    result = await self.search.execute(
                        str(args.get("query", "")), count if isinstance(count, int) and count >= 0
                        else None)
                elif call.name == "memory_search":
                    result = self._memory_search(str(args.get("query", "")))
                else:
                    result = await self.registry.execute(call.name, args)
            except Exception as err:  # a bad argument from the model is the model's problem
                result = f"Error: {type(err).__name__}: {err}"
        shown = ", ".join(f"{k}={shorten(repr(v), 40)}" for k, v in args.items())
        self.log.step("6", "tool", f"{call.name}({shown})", took[0])
        self.log.step("", "", f"   → {shorten(result, 100)}")
        return result

    def _memory_search(self, query: str) -> str:
        hits = self.memory.search(query, max_results=3, min_score=-1.0)
        if not hits:
            return "No memory matches."
        return "\n".join(f"{h['score']:.3f} {h['path']}: {shorten(str(h['snippet']), 200)}"
                         for h in hits)

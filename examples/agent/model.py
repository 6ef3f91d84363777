"""Language models for the demo: a scripted stand-in and an OpenAI-compatible client.

Both take the OpenAI chat message list and function definitions and answer with either text
or tool calls, so the agent loop cannot tell them apart.
"""

from __future__ import annotations

import asyncio
import json
import re
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from typing import Any, Protocol

Message = dict[str, Any]


@dataclass
class ToolCall:
    id: str
    name: str
    arguments: dict[str, Any]

    def to_openai(self) -> dict[str, Any]:
        """The call as it goes back to the model inside the assistant message."""
        return {
            "id": self.id,
            "type": "function",
            "function": {"name": self.name, "arguments": json.dumps(self.arguments)},
        }


@dataclass
class ModelReply:
    content: str | None
    tool_calls: list[ToolCall] = field(default_factory=list)


class ModelUnavailable(Exception):
    """The model cannot be used now (billing, quota, unknown model): try another one."""


class ChatModel(Protocol):
    label: str

    async def complete(
        self, model: str, messages: list[Message], tools: list[dict[str, Any]]
    ) -> ModelReply: ...


def _text_of(message: Message) -> str:
    content = message.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):  # image parts followed by the text part
        return " ".join(str(p.get("text", "")) for p in content if isinstance(p, dict))
    return ""


class ScriptedModel:
    """A rule-based stand-in that answers with real tool calls.

    It reads its context as a model would: the workspace path and the demo server's address
    come from the system prompt, the note to look for from the conversation history, and the
    next step from the tool results so far. Models in `out_of_credit` answer like a provider
    refusing for billing reasons, so the host's fallback path runs too.
    """

    label = "scripted stand-in"

    def __init__(self, out_of_credit: frozenset[str] = frozenset()) -> None:
        self.out_of_credit = out_of_credit
        self._calls = 0

    async def complete(
        self, model: str, messages: list[Message], tools: list[dict[str, Any]]
    ) -> ModelReply:
        if model in self.out_of_credit:
            raise ModelUnavailable(f"402 Payment Required: no credit left for {model}")
        offered = {str(t["function"]["name"]) for t in tools}
        last_user = max(i for i, m in enumerate(messages) if m.get("role") == "user")
        request = _text_of(messages[last_user])
        results = [m for m in messages[last_user + 1 :] if m.get("role") == "tool"]
        call = self._next_call(request, messages, results)
        if call is not None and call.name in offered:
            self._calls += 1
            call.id = f"call_{self._calls}"
            return ModelReply(None, [call])
        return ModelReply(self._answer(request, results))

    def _next_call(
        self, request: str, messages: list[Message], results: list[Message]
    ) -> ToolCall | None:
        system = _text_of(messages[0])
        found = re.search(r"Your workspace is at: (.+)", system)
        workspace = found.group(1).strip() if found else "."
        site = re.search(r"http://127\.0\.0\.1:\d+/", system)
        lower = request.lower()
        done = [str(r.get("name")) for r in results]
        plan: list[ToolCall] = []
        if lower.startswith("read heartbeat.md"):
            heartbeat = f"{workspace}/HEARTBEAT.md"
            plan.append(ToolCall("", "read_file", {"path": heartbeat}))
            task = re.search(r"^- \[ \] (.+)$", _content(results, 0), re.M)
            if task:
                plan.append(ToolCall("", "list_dir", {"path": f"{workspace}/memory"}))
                # A done task leaves the file: a ticked line with text would still count.
                plan.append(ToolCall("", "edit_file", {"path": heartbeat,
                                                       "old_text": task.group(0) + "\n",
                                                       "new_text": ""}))
        if "workspace" in lower and "what" in lower:
            plan.append(ToolCall("", "list_dir", {"path": workspace}))
        if lower.startswith("remember:"):
            note = _note_of(request)
            path = f"{workspace}/memory/meeting.md"
            plan.append(ToolCall("", "write_file", {"path": path, "content": note}))
            plan.append(ToolCall("", "read_file", {"path": path}))
        if "command" in lower:
            command = ("find . -type f | wc -l" if "counts the files" in lower
                       else "uname -sr && date -u +%Y-%m-%dT%H:%M:%SZ && ls | wc -l")
            plan.append(ToolCall("", "exec", {"command": command}))
        if "fetch" in lower and site:
            plan.append(ToolCall("", "web_fetch", {"url": site.group(0) + "tovik.html",
                                                   "extractMode": "markdown", "maxChars": 1200}))
        if "search the web" in lower:
            plan.append(ToolCall("", "web_search", {"query": "tovik agent", "count": 3}))
        if "what do you remember" in lower:
            earlier = [_text_of(m) for m in messages[1:-1] if m.get("role") == "user"]
            notes = [_note_of(t) for t in earlier if t.lower().startswith("remember:")]
            query = notes[-1] if notes else request
            plan.append(ToolCall("", "memory_search", {"query": query}))
        return plan[len(done)] if len(done) < len(plan) else None

    def _answer(self, request: str, results: list[Message]) -> str:
        if request.lower().startswith("read heartbeat.md"):
            if len(results) < 2:
                return "HEARTBEAT_OK"
            entries = [ln for ln in _content(results, 1).splitlines() if ln.strip()]
            return (f"Done: memory/ holds {len(entries)} entries; "
                    "I removed the task from HEARTBEAT.md.")
        if not results:
            return ("(scripted stand-in) I can list the workspace, remember a note, run a "
                    "command, fetch the demo page, search the web and search my memory. "
                    f"You said: {request}")
        lines: list[str] = []
        for r in results:
            name, text = str(r.get("name")), str(r.get("content", ""))
            if name == "web_fetch":
                page = json.loads(text)
                title = str(page.get("text", "")).splitlines()[0] if "text" in page else ""
                text = f"status {page.get('status')}, {page.get('length')} bytes, {title}"
            lines.append(f"- {name}: {_first_lines(text)}")
        return "Here is what I found:\n" + "\n".join(lines)


def _content(results: list[Message], index: int) -> str:
    return str(results[index].get("content", "")) if len(results) > index else ""


def _note_of(request: str) -> str:
    """The sentence after "Remember:", as the note to keep."""
    rest = request.split(":", 1)[1].strip()
    sentence = rest.split(". ")[0].rstrip(".") + "."
    return sentence[:1].upper() + sentence[1:]


def _first_lines(text: str, count: int = 3) -> str:
    lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
    more = " …" if len(lines) > count else ""
    return "; ".join(lines[:count]) + more


class OpenAIChatModel:
    """Any OpenAI-compatible chat-completions endpoint, called with the standard library."""

    label = "OpenAI-compatible endpoint"

    def __init__(self, api_key: str, base_url: str) -> None:
        self.api_key = api_key
        self.url = base_url.rstrip("/") + "/v1/chat/completions"

    async def complete(
        self, model: str, messages: list[Message], tools: list[dict[str, Any]]
    ) -> ModelReply:
        # urllib blocks, so the request runs in a worker thread and the loop keeps serving.
        return await asyncio.to_thread(self._post, model, messages, tools)

    def _post(self, model: str, messages: list[Message], tools: list[dict[str, Any]]) -> ModelReply:
        body = {"model": model, "messages": messages, "tools": tools, "tool_choice": "auto"}
        request = urllib.request.Request(
            self.url,
            data=json.dumps(body).encode(),
            headers={"Authorization": f"Bearer {self.api_key}",
                     "Content-Type": "application/json"},
        )
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                data: Any = json.load(response)
        except urllib.error.HTTPError as err:
            detail = err.read().decode(errors="replace")[:300]
            if err.code in (402, 403, 404, 429):
                raise ModelUnavailable(f"HTTP {err.code}: {detail}") from err
            raise RuntimeError(f"model endpoint answered HTTP {err.code}: {detail}") from err
        message = data["choices"][0]["message"]
        calls: list[ToolCall] = []
        for raw in message.get("tool_calls") or []:
            try:
                arguments = json.loads(raw["function"].get("arguments") or "{}")
            except json.JSONDecodeError:
                arguments = {}
            if not isinstance(arguments, dict):
                arguments = {}
            calls.append(ToolCall(str(raw["id"]), str(raw["function"]["name"]), arguments))
        content = message.get("content")
        return ModelReply(content if isinstance(content, str) else None, calls)

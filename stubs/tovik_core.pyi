"""The native implementation of the tovik core modules.

A Python host builds a personal AI assistant agent from these classes and functions:
the message bus, the tools the model calls, sessions, memory, skills, context assembly,
the model router, the job scheduler and the heartbeat. Methods typed as returning
`asyncio.Future` are awaitable: they must be called while an asyncio event loop runs,
their work runs on the module's own background threads, and the future belongs to the
caller's loop. See the [guide](guide.html) for a whole agent turn.
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Awaitable, Callable, Sequence
from typing import Any, TypeAlias, final

__all__ = [
    "InboundMessage",
    "OutboundMessage",
    "MessageBus",
    "ToolRegistry",
    "ReadFileTool",
    "WriteFileTool",
    "EditFileTool",
    "ListDirTool",
    "ExecTool",
    "WebSearchTool",
    "WebFetchTool",
    "Session",
    "SessionManager",
    "MemoryStore",
    "SkillsLoader",
    "ContextBuilder",
    "HeartbeatService",
    "CronService",
    "CronJob",
    "CronSchedule",
    "CronPayload",
    "CronJobState",
    "route_text",
    "get_context_length",
    "get_fallback_model",
    "get_tier_default_model",
    "get_model_cost",
    "get_tier_alternatives",
    "configure_providers",
    "reset_providers",
    "get_router_metrics",
    "reset_router_metrics",
    "get_router_metrics_count",
    "record_escalation",
]

_StrPath: TypeAlias = str | os.PathLike[str]
# A message in the OpenAI chat format, a function definition, a JSON object.
_JsonDict: TypeAlias = dict[str, Any]

# ---------------------------------------------------------------- messages and bus

@final
class InboundMessage:
    """Message received from a chat channel."""

    def __new__(
        cls,
        channel: str,
        sender_id: str,
        chat_id: str,
        content: str,
        timestamp: float | None = None,
        media: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> InboundMessage: ...
    @property
    def channel(self) -> str:
        """Name of the chat channel the message came from."""
    @channel.setter
    def channel(self, value: str) -> None: ...
    @property
    def sender_id(self) -> str:
        """Identifier of the sender within the channel."""
    @sender_id.setter
    def sender_id(self, value: str) -> None: ...
    @property
    def chat_id(self) -> str:
        """Identifier of the chat (conversation) within the channel."""
    @chat_id.setter
    def chat_id(self, value: str) -> None: ...
    @property
    def content(self) -> str:
        """Message text."""
    @content.setter
    def content(self, value: str) -> None: ...
    @property
    def media(self) -> list[str]:
        """Attached media items (a new list each read; a `str` is refused on assignment)."""
    @media.setter
    def media(self, value: Sequence[str]) -> None: ...
    @property
    def metadata(self) -> dict[str, Any]:
        """Free-form extra data (a new dict each read, holding the stored objects themselves)."""
    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None: ...
    @property
    def timestamp(self) -> float:
        """Seconds since the Unix epoch; the time of construction unless given."""
    @timestamp.setter
    def timestamp(self, value: float) -> None: ...
    @property
    def session_key(self) -> str:
        """Unique key for session identification."""

@final
class OutboundMessage:
    """Message to send to a chat channel."""

    def __new__(
        cls,
        channel: str,
        chat_id: str,
        content: str,
        reply_to: str | None = None,
        media: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> OutboundMessage: ...
    @property
    def channel(self) -> str:
        """Target chat channel."""
    @channel.setter
    def channel(self, value: str) -> None: ...
    @property
    def chat_id(self) -> str:
        """Target chat within the channel."""
    @chat_id.setter
    def chat_id(self, value: str) -> None: ...
    @property
    def content(self) -> str:
        """Message text."""
    @content.setter
    def content(self, value: str) -> None: ...
    @property
    def media(self) -> list[str]:
        """Media items to send (a new list each read; a `str` is refused on assignment)."""
    @media.setter
    def media(self, value: Sequence[str]) -> None: ...
    @property
    def reply_to(self) -> str | None:
        """Identifier of the message this one answers, or None."""
    @reply_to.setter
    def reply_to(self, value: str | None) -> None: ...
    @property
    def metadata(self) -> dict[str, Any]:
        """Free-form extra data (a new dict each read, holding the stored objects themselves)."""
    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None: ...

@final
class MessageBus:
    """Async message bus that decouples chat channels from the agent core.

    Channels push messages to the inbound queue, and the agent processes
    them and pushes responses to the outbound queue.
    """

    def __new__(cls) -> MessageBus: ...
    def publish_inbound(self, msg: InboundMessage) -> asyncio.Future[None]:
        """Publish a message from a channel to the agent."""
    def consume_inbound(self) -> asyncio.Future[InboundMessage]:
        """Consume the next inbound message (blocks until available)."""
    def publish_outbound(self, msg: OutboundMessage) -> asyncio.Future[None]:
        """Publish a response from the agent to channels."""
    def consume_outbound(self) -> asyncio.Future[OutboundMessage]:
        """Consume the next outbound message (blocks until available)."""
    def stop(self) -> None:
        """Stop the dispatcher loop."""
    @property
    def inbound_size(self) -> int:
        """Number of pending inbound messages."""
    @property
    def outbound_size(self) -> int:
        """Number of pending outbound messages."""

# ---------------------------------------------------------------- tools

@final
class ToolRegistry:
    """Registry for agent tools.

    Allows dynamic registration and execution of tools.
    """

    def __new__(cls) -> ToolRegistry: ...
    def __len__(self) -> int: ...
    def __contains__(self, name: str, /) -> bool: ...
    def register_read_file(self, tool: ReadFileTool) -> None:
        """Register a ReadFileTool."""
    def register_write_file(self, tool: WriteFileTool) -> None:
        """Register a WriteFileTool."""
    def register_edit_file(self, tool: EditFileTool) -> None:
        """Register an EditFileTool."""
    def register_list_dir(self, tool: ListDirTool) -> None:
        """Register a ListDirTool."""
    def register_exec(self, tool: ExecTool) -> None:
        """Register an ExecTool."""
    def register(self, tool: object) -> None:
        """Register any tool (generic method for Python compatibility)."""
    def unregister(self, name: str) -> None:
        """Unregister a tool by name."""
    def has(self, name: str) -> bool:
        """Check if a tool is registered."""
    def tool_names(self) -> list[str]:
        """Get list of registered tool names."""
    def get_definitions(self) -> list[_JsonDict]:
        """Get all tool definitions in OpenAI format."""
    def execute(self, name: str, params: dict[str, Any]) -> asyncio.Future[str]:
        """Execute a tool by name with given parameters."""

@final
class ReadFileTool:
    """Tool to read file contents."""

    def __new__(cls) -> ReadFileTool: ...
    def execute(self, path: str) -> asyncio.Future[str]:
        """Resolves to the file's contents, or to a text beginning "Error"."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

@final
class WriteFileTool:
    """Tool to write content to a file."""

    def __new__(cls) -> WriteFileTool: ...
    def execute(self, path: str, content: str) -> asyncio.Future[str]:
        """Resolves to a success text, or to a text beginning "Error"."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

@final
class EditFileTool:
    """Tool to edit a file by replacing text."""

    def __new__(cls) -> EditFileTool: ...
    def execute(self, path: str, old_text: str, new_text: str) -> asyncio.Future[str]:
        """Resolves to a success text, a warning, or a text beginning "Error"."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

@final
class ListDirTool:
    """Tool to list directory contents."""

    def __new__(cls) -> ListDirTool: ...
    def execute(self, path: str) -> asyncio.Future[str]:
        """Resolves to the listing, or to a text beginning "Error"."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

@final
class ExecTool:
    """Tool to execute shell commands."""

    def __new__(cls, timeout: int = 60, working_dir: str | None = None) -> ExecTool: ...
    def execute(self, command: str, working_dir: str | None = None) -> asyncio.Future[str]:
        """Runs `sh -c command`; resolves to its combined output, or to a text beginning "Error"."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

@final
class WebSearchTool:
    """Search the web using Brave Search API."""

    def __new__(cls, api_key: str | None = None, max_results: int = 5) -> WebSearchTool: ...
    def execute(self, query: str, count: int | None = None) -> asyncio.Future[str]:
        """Resolves to the numbered result list, or to a text beginning "Error"."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

@final
class WebFetchTool:
    """Fetch and extract content from a URL."""

    def __new__(cls, max_chars: int = 50000) -> WebFetchTool: ...
    def execute(
        self, url: str, extractMode: str = "markdown", maxChars: int | None = None
    ) -> asyncio.Future[str]:
        """Resolves to a JSON text describing the fetched page, or to an error text."""
    def to_schema_py(self) -> _JsonDict:
        """The tool's function definition in the OpenAI function-calling format."""
    @property
    def name(self) -> str:
        """The tool's name."""
    @property
    def description(self) -> str:
        """The tool's description."""
    @property
    def parameters(self) -> _JsonDict:
        """JSON Schema of the tool's parameters (a new dict each read)."""

# ---------------------------------------------------------------- sessions

@final
class Session:
    """A conversation session."""

    def __new__(
        cls,
        key: str,
        messages: list[_JsonDict] | None = None,
        created_at: str | None = None,
        updated_at: str | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> Session: ...
    def add_message(self, role: str, content: str, **kwargs: Any) -> None:
        """Add a message to the session."""
    def get_history(self, max_messages: int = 50) -> list[_JsonDict]:
        """Get message history for LLM context."""
    def clear(self) -> None:
        """Clear all messages in the session."""
    @property
    def created_at(self) -> str:
        """Get created_at timestamp."""
    @property
    def updated_at(self) -> str:
        """Get updated_at timestamp."""
    @property
    def messages(self) -> list[_JsonDict]:
        """Get messages as Python list."""
    @property
    def metadata(self) -> dict[str, Any]:
        """Get metadata as Python dict.

        Set metadata from Python dict.
        """
    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None: ...

@final
class SessionManager:
    """Manages conversation sessions."""

    def __new__(cls, workspace: _StrPath) -> SessionManager: ...
    def get_or_create(self, key: str) -> Session:
        """Get an existing session or create a new one."""
    def save(self, session: Session) -> None:
        """Save a session to disk."""
    def delete(self, key: str) -> bool:
        """Delete a session."""
    def list_sessions(self) -> list[dict[str, str]]:
        """List all sessions."""

# ---------------------------------------------------------------- memory, skills, context

@final
class MemoryStore:
    """Memory system for the agent.

    Supports daily notes (memory/YYYY-MM-DD.md) and long-term memory (MEMORY.md).
    """

    def __new__(cls, workspace: _StrPath) -> MemoryStore: ...
    def get_today_file(self) -> str:
        """Get path to today's memory file."""
    def read_today(self) -> str:
        """Read today's memory notes."""
    def append_today(self, content: str) -> None:
        """Append content to today's memory notes."""
    def read_long_term(self) -> str:
        """Read long-term memory (MEMORY.md)."""
    def write_long_term(self, content: str) -> None:
        """Write to long-term memory (MEMORY.md)."""
    def get_recent_memories(self, days: int = 7) -> str:
        """Get memories from the last N days."""
    def list_memory_files(self) -> list[str]:
        """List all memory files sorted by date (newest first)."""
    def get_memory_context(self) -> str:
        """Get memory context for the agent."""
    def build_index(self) -> int:
        """Build a simple, local vector index for all markdown memory files.
        This uses a deterministic local embedding (SHA256-based) so no external API is required.
        """
    def search(
        self, query: str, max_results: int = 5, min_score: float = 0.0
    ) -> list[dict[str, Any]]:
        """Search the local index for semantically similar chunks to `query`.
        Returns a list of dict-like tuples: (path, snippet, score)
        """
    @property
    def workspace(self) -> str:
        """Get the workspace path."""
    @property
    def memory_dir(self) -> str:
        """Get the memory directory path."""
    @property
    def memory_file(self) -> str:
        """Get the memory file path."""

@final
class SkillsLoader:
    """Loader for agent skills.

    Skills are markdown files (SKILL.md) that teach the agent how to use
    specific tools or perform certain tasks.
    """

    def __new__(cls, workspace: _StrPath, builtin_skills_dir: _StrPath | None = None) -> SkillsLoader: ...
    def list_skills(self, filter_unavailable: bool = True) -> list[dict[str, str]]:
        """List all available skills."""
    def load_skill(self, name: str) -> str | None:
        """Load a skill by name."""
    def load_skills_for_context(self, skill_names: Sequence[str]) -> str:
        """Load specific skills for inclusion in agent context."""
    def build_skills_summary(self) -> str:
        """Build a summary of all skills (name, description, path, availability)."""
    def get_always_skills(self) -> list[str]:
        """Get skills marked as always=true that meet requirements."""
    def get_skill_metadata(self, name: str) -> dict[str, str] | None:
        """Get metadata from a skill's frontmatter."""

@final
class ContextBuilder:
    """Builds the context (system prompt + messages) for the agent.

    Assembles bootstrap files, memory, skills, and conversation history
    into a coherent prompt for the LLM.
    """

    def __new__(cls, workspace: _StrPath) -> ContextBuilder: ...
    def build_system_prompt(self, skill_names: Sequence[str] | None = None) -> str:
        """Build the system prompt from bootstrap files, memory, and skills."""
    def build_messages(
        self,
        history: list[_JsonDict],
        current_message: str,
        skill_names: Sequence[str] | None = None,
        media: Sequence[str] | None = None,
    ) -> list[_JsonDict]:
        """Build the complete message list for an LLM call."""
    def add_tool_result(
        self, messages: list[_JsonDict], tool_call_id: str, tool_name: str, result: str
    ) -> list[_JsonDict]:
        """Add a tool result to the message list."""
    def add_assistant_message(
        self,
        messages: list[_JsonDict],
        content: str | None,
        tool_calls: list[_JsonDict] | None = None,
    ) -> list[_JsonDict]:
        """Add an assistant message to the message list."""
    @property
    def workspace(self) -> str:
        """Get the workspace path."""

# ---------------------------------------------------------------- scheduling

_HeartbeatCallback: TypeAlias = Callable[[str], Awaitable[str]]
_JobCallback: TypeAlias = Callable[["CronJob"], Awaitable[object]]

@final
class HeartbeatService:
    """Periodic heartbeat service that wakes the agent to check for tasks.

    The agent reads HEARTBEAT.md from the workspace and executes any
    tasks listed there. If nothing needs attention, it replies HEARTBEAT_OK.
    """

    def __new__(
        cls,
        workspace: _StrPath,
        on_heartbeat: _HeartbeatCallback | None = None,
        interval_s: int | None = None,
        enabled: bool = True,
    ) -> HeartbeatService: ...
    def start(self) -> asyncio.Future[None]:
        """Start the heartbeat service."""
    def stop(self) -> None:
        """Stop the heartbeat service."""
    def trigger_now(self) -> asyncio.Future[str | None]:
        """Manually trigger a heartbeat."""
    def set_callback(self, callback: _HeartbeatCallback | None) -> None:
        """Set the callback function."""
    @property
    def enabled(self) -> bool:
        """Check if enabled."""
    @property
    def interval_s(self) -> int:
        """Get interval in seconds."""
    @property
    def is_running(self) -> bool:
        """Check if the service is running."""
    @property
    def heartbeat_file(self) -> str:
        """Get the heartbeat file path."""

@final
class CronService:
    """Service for managing and executing scheduled jobs."""

    def __new__(cls, store_path: _StrPath, on_job: _JobCallback | None = None) -> CronService: ...
    def start(self) -> asyncio.Future[None]:
        """Start the cron service."""
    def stop(self) -> None:
        """Stop the cron service."""
    def status(self) -> dict[str, Any]:
        """Get service status."""
    def list_jobs(self, include_disabled: bool = False) -> asyncio.Future[list[CronJob]]:
        """List all jobs."""
    def add_job(
        self,
        name: str,
        schedule: CronSchedule,
        message: str,
        deliver: bool = False,
        channel: str | None = None,
        to: str | None = None,
        delete_after_run: bool = False,
    ) -> asyncio.Future[CronJob]:
        """Add a new job."""
    def remove_job(self, job_id: str) -> asyncio.Future[bool]:
        """Remove a job by ID."""
    def enable_job(self, job_id: str, enabled: bool = True) -> asyncio.Future[CronJob | None]:
        """Enable or disable a job."""
    def run_job(self, job_id: str, force: bool = False) -> asyncio.Future[bool]:
        """Manually run a job."""
    def set_callback(self, callback: _JobCallback | None) -> None:
        """Set the callback function."""

@final
class CronJob:
    """A scheduled job."""

    def __new__(
        cls,
        id: str,
        name: str,
        enabled: bool = True,
        schedule: CronSchedule | None = None,
        payload: CronPayload | None = None,
        state: CronJobState | None = None,
        created_at_ms: int = 0,
        updated_at_ms: int = 0,
        delete_after_run: bool = False,
    ) -> CronJob: ...
    @property
    def id(self) -> str:
        """Identifier (8 lowercase hexadecimal characters when the scheduler made it)."""
    @id.setter
    def id(self, value: str) -> None: ...
    @property
    def name(self) -> str:
        """Human-readable name, used in the scheduler's log lines."""
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def enabled(self) -> bool:
        """Only enabled jobs are scheduled and listed by default."""
    @enabled.setter
    def enabled(self, value: bool) -> None: ...
    @property
    def schedule(self) -> CronSchedule:
        """When to run (a new copy each read)."""
    @property
    def payload(self) -> CronPayload:
        """What to do (a new copy each read)."""
    @property
    def state(self) -> CronJobState:
        """Run state (a new copy each read)."""
    @property
    def created_at_ms(self) -> int:
        """Creation time, milliseconds since the Unix epoch."""
    @created_at_ms.setter
    def created_at_ms(self, value: int) -> None: ...
    @property
    def updated_at_ms(self) -> int:
        """Time of the last change made by the scheduler, milliseconds since the Unix epoch."""
    @updated_at_ms.setter
    def updated_at_ms(self, value: int) -> None: ...
    @property
    def delete_after_run(self) -> bool:
        """For a one-time job: remove it after its run instead of disabling it."""
    @delete_after_run.setter
    def delete_after_run(self, value: bool) -> None: ...

@final
class CronSchedule:
    """Schedule definition for a cron job."""

    def __new__(
        cls,
        kind: str,
        at_ms: int | None = None,
        every_ms: int | None = None,
        expr: str | None = None,
        tz: str | None = None,
    ) -> CronSchedule: ...
    @property
    def kind(self) -> str:
        """One of "at", "every", "cron"."""
    @kind.setter
    def kind(self, value: str) -> None: ...
    @property
    def at_ms(self) -> int | None:
        """For kind "at": the moment of the single run, milliseconds since the Unix epoch."""
    @at_ms.setter
    def at_ms(self, value: int | None) -> None: ...
    @property
    def every_ms(self) -> int | None:
        """For kind "every": milliseconds from the end of one run to the next."""
    @every_ms.setter
    def every_ms(self, value: int | None) -> None: ...
    @property
    def expr(self) -> str | None:
        """For kind "cron": the expression, seconds field first, evaluated in UTC."""
    @expr.setter
    def expr(self, value: str | None) -> None: ...
    @property
    def tz(self) -> str | None:
        """A time-zone name, stored and saved but not used in computations."""
    @tz.setter
    def tz(self, value: str | None) -> None: ...

@final
class CronPayload:
    """What to do when the job runs."""

    def __new__(
        cls,
        kind: str = "agent_turn",
        message: str = "",
        deliver: bool = False,
        channel: str | None = None,
        to: str | None = None,
    ) -> CronPayload: ...
    @property
    def kind(self) -> str:
        """What sort of action the host should take ("agent_turn")."""
    @kind.setter
    def kind(self, value: str) -> None: ...
    @property
    def message(self) -> str:
        """The text the host should act on."""
    @message.setter
    def message(self, value: str) -> None: ...
    @property
    def deliver(self) -> bool:
        """Whether the host should deliver the outcome to a chat."""
    @deliver.setter
    def deliver(self, value: bool) -> None: ...
    @property
    def channel(self) -> str | None:
        """The chat channel to deliver to."""
    @channel.setter
    def channel(self, value: str | None) -> None: ...
    @property
    def to(self) -> str | None:
        """The recipient (chat) within that channel."""
    @to.setter
    def to(self, value: str | None) -> None: ...

@final
class CronJobState:
    """Runtime state of a job."""

    def __new__(
        cls,
        next_run_at_ms: int | None = None,
        last_run_at_ms: int | None = None,
        last_status: str | None = None,
        last_error: str | None = None,
    ) -> CronJobState: ...
    @property
    def next_run_at_ms(self) -> int | None:
        """When the scheduler runs the job next; None when it is not scheduled."""
    @next_run_at_ms.setter
    def next_run_at_ms(self, value: int | None) -> None: ...
    @property
    def last_run_at_ms(self) -> int | None:
        """When the most recent run started."""
    @last_run_at_ms.setter
    def last_run_at_ms(self, value: int | None) -> None: ...
    @property
    def last_status(self) -> str | None:
        """Outcome of the most recent run: "ok" or "error"."""
    @last_status.setter
    def last_status(self, value: str | None) -> None: ...
    @property
    def last_error(self) -> str | None:
        """The error text of the most recent failed run."""
    @last_error.setter
    def last_error(self, value: str | None) -> None: ...

# ---------------------------------------------------------------- model routing

def route_text(prompt: str, _max_tokens: int) -> str:
    """Scores the prompt, picks a tier and a model, records the decision in the metrics,
    and returns the decision as a JSON object text."""

def get_context_length(model: str) -> int:
    """Returns the context window size (max tokens) for a model, or 0 if unknown."""

def get_fallback_model(current_tier: str) -> str:
    """Returns a JSON object with the next tier's model for escalation, or empty string if at top.
    JSON: {"model": "...", "tier": "...", "cost": ...}
    """

def get_tier_default_model(tier: str) -> str:
    """Returns the default model for a tier without availability filtering."""

def get_model_cost(model: str) -> float:
    """Returns the default price per 1M tokens for a model, or 1.0 if unknown."""

def get_tier_alternatives(tier: str) -> str:
    """Returns a JSON array of alternative models for a tier, sorted by cost ascending.
    Each entry: {"model": "...", "cost": ...}
    Used for billing fallback: try same-tier alternatives before escalating.
    """

def configure_providers(providers: Sequence[str]) -> None:
    """Configure which providers are available (have API keys).
    Models from unavailable providers will be filtered out of routing decisions.
    """

def reset_providers() -> None:
    """Reset provider filtering (all models available). For testing."""

def get_router_metrics() -> str:
    """Return full metrics summary as JSON."""

def reset_router_metrics() -> None:
    """Reset all metrics (useful for tests or session boundaries)."""

def get_router_metrics_count() -> int:
    """Lightweight: return just the total call count."""

def record_escalation() -> None:
    """Record a tier escalation event."""

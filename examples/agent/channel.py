"""The command-line chat channel: user lines in, agent replies out, through the bus.

Lines come from a script (the default) or from standard input (`--interactive`). The channel
publishes each line as an `InboundMessage` and waits for the reply that answers it before
sending the next; replies that answer nothing (a scheduled job's report) are printed too.
"""

from __future__ import annotations

import asyncio
import sys
import threading
from collections.abc import AsyncIterator, Iterable

from tovik_core import InboundMessage, MessageBus, OutboundMessage

from .transcript import Transcript, shorten


class CliChannel:
    name = "cli"

    def __init__(self, bus: MessageBus, chat_id: str, transcript: Transcript) -> None:
        self.bus = bus
        self.chat_id = chat_id
        self.log = transcript
        self.replies = 0
        self._waiting: dict[str, asyncio.Future[OutboundMessage]] = {}
        self._next_id = 0

    async def send(self, lines: AsyncIterator[str]) -> None:
        """Step 1 for every line, then wait for its reply."""
        loop = asyncio.get_running_loop()
        async for text in lines:
            self._next_id += 1
            message_id = str(self._next_id)
            answered: asyncio.Future[OutboundMessage] = loop.create_future()
            self._waiting[message_id] = answered
            self.log.note("")
            self.log.step("1", "cli", f"user> {text}")
            msg = InboundMessage(self.name, "user", self.chat_id, text,
                                 metadata={"message_id": message_id})
            await self.bus.publish_inbound(msg)
            await answered

    async def deliver(self) -> None:
        """The channel's side of step 8: consume every outbound message and show it."""
        while True:
            out: OutboundMessage = await self.bus.consume_outbound()
            self.replies += 1
            waiter = self._waiting.pop(out.reply_to or "", None)
            source = "" if waiter is not None else " (unprompted)"
            self.log.step("8", "cli", f"agent{source}> {shorten(out.content, 300)}")
            if waiter is not None and not waiter.done():
                waiter.set_result(out)


async def scripted(lines: Iterable[str]) -> AsyncIterator[str]:
    for line in lines:
        yield line


async def from_stdin() -> AsyncIterator[str]:
    """Lines typed by the user. A daemon thread reads, so Ctrl-C or the end never waits on it."""
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue[str | None] = asyncio.Queue()

    def read() -> None:
        try:
            for line in sys.stdin:
                loop.call_soon_threadsafe(queue.put_nowait, line.rstrip("\n"))
            loop.call_soon_threadsafe(queue.put_nowait, None)
        except RuntimeError:  # the loop has closed: the demo is over
            pass

    threading.Thread(target=read, name="stdin-reader", daemon=True).start()
    while True:
        print("you> ", end="", flush=True)
        line = await queue.get()
        if line is None:
            return
        if line.strip():
            yield line.strip()

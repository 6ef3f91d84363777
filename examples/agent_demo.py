"""A tiny agent on the tovik_core message bus.

A channel coroutine publishes inbound chat messages; an agent coroutine consumes them and
publishes replies; the channel consumes the replies and prints them.
"""
import asyncio

from tovik_core import InboundMessage, MessageBus, OutboundMessage

CHAT = ["hello", "what can you do?", "bye"]


async def channel(bus: MessageBus) -> None:
    for text in CHAT:
        await bus.publish_inbound(InboundMessage("cli", "user", "direct", text))
        reply = await bus.consume_outbound()
        print(f"user:  {text}")
        print(f"agent: {reply.content}")


async def agent(bus: MessageBus) -> None:
    for _ in CHAT:
        msg = await bus.consume_inbound()
        reply = f"echo from session {msg.session_key}: {msg.content}"
        await bus.publish_outbound(OutboundMessage(msg.channel, msg.chat_id, reply))


async def main() -> None:
    bus = MessageBus()
    await asyncio.gather(channel(bus), agent(bus))
    print(bus)


if __name__ == "__main__":
    asyncio.run(main())

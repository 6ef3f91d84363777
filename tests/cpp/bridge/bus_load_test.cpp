// The built module's MessageBus under load, in this process (so ThreadSanitizer sees the
// module's threads too): publishers on several loops and threads, consumers on two loops that
// forward each message outbound, collectors on two more; every message arrives exactly once.
#include <gtest/gtest.h>

#include "embedded.hpp"

namespace tovik::test {
namespace {

TEST(MessageBusLoad, MessagesCrossFourLoopsExactlyOnce) {
  EXPECT_EQ(run_python(R"(
from tovik_core import InboundMessage, MessageBus, OutboundMessage
bus = MessageBus()
PUBLISHERS, COUNT, FORWARDERS, COLLECTORS = 3, 300, 3, 2
expected = [f"{p}:{i}" for p in range(PUBLISHERS) for i in range(COUNT)]
collected = []

def publisher(p):
    async def main():
        for i in range(COUNT):
            await bus.publish_inbound(InboundMessage("cli", "user", "chat", f"{p}:{i}"))
            if i % 5 == 0:
                await asyncio.sleep(0)
    asyncio.run(main())

def forwarders():
    async def forward():
        while (msg := await bus.consume_inbound()).content != "stop":
            await bus.publish_outbound(OutboundMessage(msg.channel, msg.chat_id, msg.content))
    async def main():
        await asyncio.gather(*(forward() for _ in range(FORWARDERS)))
    asyncio.run(main())

def collectors():
    async def collect():
        while (msg := await bus.consume_outbound()).content != "stop":
            collected.append(msg.content)
    async def main():
        await asyncio.gather(*(collect() for _ in range(COLLECTORS)))
    asyncio.run(main())

consumers = start_threads(forwarders, (), ()) + start_threads(collectors, ())
publishers = start_threads(publisher, *((p,) for p in range(PUBLISHERS)))
join_all(publishers)

async def stop(publish, n):
    for _ in range(n):
        await publish()
asyncio.run(stop(lambda: bus.publish_inbound(InboundMessage("cli", "user", "chat", "stop")),
                 2 * FORWARDERS))
join_all(consumers[:2])
asyncio.run(stop(lambda: bus.publish_outbound(OutboundMessage("cli", "chat", "stop")),
                 COLLECTORS))
join_all(consumers[2:])
check_exactly_once(collected, expected)
assert bus.inbound_size == 0 and bus.outbound_size == 0
assert not unraisable, unraisable
)"),
            "");
}

}  // namespace
}  // namespace tovik::test

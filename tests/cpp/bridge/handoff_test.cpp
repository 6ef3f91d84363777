// Queued items handed to consumers that wait on asyncio loops of other threads: publishers on
// native threads and on the consumers' own loops, consumers cancelled while items are on
// their way, loops closed with deliveries pending, a loop that moved to another thread. Every
// item must reach exactly one consumer. Under ThreadSanitizer (`make test-tsan`) these also
// check the locking of the delivery channels and the queue.
#include <gtest/gtest.h>

#include <string>

#include "embedded.hpp"

namespace tovik::test {
namespace {

// Runs `script` against an empty queue of the probe module (`probe`); what consumers get goes
// to `received`, and `receive_all` ends a run.
std::string run_with_probe(const char* script) {
  return run_python(std::string(R"(
import handoff_probe as probe
probe.reset()
received = []

def receive_all(total, threads):
    """Waits until `total` items were received, closes the queue (also after a failure, so
    that the consumers end), joins `threads` and checks that 0..total-1 each came once."""
    try:
        wait_until(lambda: len(received) >= total, lambda: f"{len(received)} of {total}")
    finally:
        probe.close()
        join_all(threads)
    check_exactly_once(received, range(total))
    assert probe.size() == 0, probe.size()
)") + script);
}

// Consumer loops on two threads, each running consumers and a publisher of its own (served
// directly when its consumers wait on the same loop), while native threads publish.
TEST(HandOff, PublishersOnManyThreadsReachConsumersOnTwoLoopsExactlyOnce) {
  EXPECT_EQ(run_with_probe(R"(
THREADS, COUNT, ON_LOOP = 4, 300, 200
TOTAL = THREADS * COUNT + 2 * ON_LOOP

def loop_thread(index):
    async def publisher():
        first = THREADS * COUNT + index * ON_LOOP
        for i in range(ON_LOOP):
            await probe.publish(first + i)
            if i % 7 == 0:
                await asyncio.sleep(0)
    asyncio.run(consume_until_closed(probe.consume, received, 3, publisher()))

loops = start_threads(loop_thread, (0,), (1,))
probe.publish_from_threads(THREADS, 0, COUNT, 200)
receive_all(TOTAL, loops)
assert not unraisable, unraisable
)"),
            "");
}

// Consumers give up on some of their waits (the future cancelled, at random points) while
// items are on their way to them: an item handed to a consumer that is gone goes to another.
TEST(HandOff, CancelledConsumersLoseNothing) {
  EXPECT_EQ(run_with_probe(R"(
import random
THREADS, COUNT = 4, 300
cancelled = [0]

def loop_thread(seed):
    rng = random.Random(seed)
    async def consumer():
        while True:
            fut = probe.consume()
            await asyncio.wait([fut], timeout=rng.random() * 0.001)
            if not fut.done():
                fut.cancel()
                cancelled[0] += 1
                continue
            try:
                received.append(fut.result())
            except RuntimeError as e:
                assert str(e) == "probe queue closed", e
                return
    async def main():
        await asyncio.gather(*(consumer() for _ in range(4)))
    asyncio.run(main())

loops = start_threads(loop_thread, (1,), (2,))
probe.publish_from_threads(THREADS, 0, COUNT, 300)
receive_all(THREADS * COUNT, loops)
assert cancelled[0] > 0
assert not unraisable, unraisable
)"),
            "");
}

// Items handed to consumers of a loop that stopped: the batched delivery is pending when the
// loop is closed, so the items go back to the front of the queue; consumers whose loop is
// closed are passed over (reported once each) and the items reach a live consumer.
TEST(HandOff, LoopClosedWithDeliveriesPendingGivesItsItemsBack) {
  EXPECT_EQ(run_with_probe(R"(

async def wait_for_items(n):
    return [probe.consume() for _ in range(n)]

stopped = asyncio.new_event_loop()
served = stopped.run_until_complete(wait_for_items(3))  # waiting; the loop no longer runs
gone = asyncio.new_event_loop()
passed_over = gone.run_until_complete(wait_for_items(2))
gone.close()
probe.publish_from_threads(3, 0, 1)  # one item to each consumer of the stopped loop
assert probe.size() == 0 and not any(f.done() for f in served), (probe.size(), served, unraisable)
stopped.close()  # drops the pending delivery
gc.collect()
assert probe.size() == 3, probe.size()
assert unraisable == [repr(RuntimeError("Event loop is closed"))] * 2, unraisable

async def take_all():
    return [await probe.consume() for _ in range(3)]
assert sorted(asyncio.run(take_all())) == [0, 1, 2]
assert probe.size() == 0
)"),
            "");
}

// Another thread closes the loop while a delivery is being scheduled on it: after the loop
// checked that it is open but before it keeps the callback. That callback would never run
// nor be dropped, so the delivery gives its items back itself.
TEST(HandOff, LoopClosedWhileADeliveryIsScheduledGivesItsItemsBack) {
  EXPECT_EQ(run_with_probe(R"(
class ClosedMeanwhile(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, callback, *args, context=None):
        self._check_closed()
        self.close()  # what another thread may do right here
        return self._call_soon(callback, args, context)

loop = ClosedMeanwhile()
async def wait_for_items(n):
    return [probe.consume() for _ in range(n)]
futs = loop.run_until_complete(wait_for_items(2))
probe.publish_from_threads(1, 0, 1)
gc.collect()
assert probe.size() == 1, probe.size()
assert not any(f.done() for f in futs)
assert unraisable == [repr(RuntimeError("Event loop is closed"))], unraisable

async def take():
    return await probe.consume()
assert asyncio.run(take()) == 0
)"),
            "");
}

// The same under load: loops that consume for a while, then close with consumers still
// waiting and deliveries on their way, one after another, beside a steady consumer loop.
TEST(HandOff, LoopsClosedUnderLoadLoseNothing) {
  EXPECT_EQ(run_with_probe(R"(
THREADS, COUNT = 3, 400
publishing = threading.Event()

def steady():
    asyncio.run(consume_until_closed(probe.consume, received, 2))

def short_lived_loops():
    while publishing.is_set():
        loop = asyncio.new_event_loop()
        async def take_one():
            futs = [probe.consume() for _ in range(3)]
            await asyncio.wait(futs, return_when=asyncio.FIRST_COMPLETED)
            return futs
        futs = loop.run_until_complete(take_one())
        loop.close()  # the other consumers still wait, or have deliveries pending
        for f in futs:
            if f.done() and not f.cancelled() and f.exception() is None:
                received.append(f.result())

publishing.set()
threads = start_threads(steady, ()) + start_threads(short_lived_loops, ())
probe.publish_from_threads(THREADS, 0, COUNT, 200)
publishing.clear()
gc.collect()
receive_all(THREADS * COUNT, threads)
assert set(unraisable) <= {repr(RuntimeError("Event loop is closed"))}, unraisable
)"),
            "");
}

// A loop first used on one thread then run on another: a hand-off from the first thread (or
// from native threads) must go through the loop's delivery, never set the future directly.
TEST(HandOff, ConsumerWhoseLoopMovedToAnotherThreadIsServedThroughItsLoop) {
  EXPECT_EQ(run_with_probe(R"(
THREADS, COUNT, HERE = 2, 200, 200
TOTAL = THREADS * COUNT + HERE
loop = asyncio.new_event_loop()

async def first_use():
    await probe.publish(-1)
    assert await probe.consume() == -1
loop.run_until_complete(first_use())  # this thread's first loop
loop.set_debug(True)  # a future set from a thread other than the loop's now raises

def moved():
    loop.run_until_complete(consume_until_closed(probe.consume, received, 3))

thread, = start_threads(moved, ())
async def publish_here():
    for i in range(HERE):
        await probe.publish(THREADS * COUNT + i)
asyncio.run(publish_here())
probe.publish_from_threads(THREADS, 0, COUNT, 200)
receive_all(TOTAL, [thread])
loop.close()
assert not unraisable, unraisable
)"),
            "");
}

// Awaitable work finishing on runtime threads, which deliver without the GIL, to loops on two
// threads, some of whose callers give up meanwhile: each result reaches its own caller.
TEST(Bridge, ResultsFromRuntimeThreadsReachTheirCallersOnTwoLoops) {
  EXPECT_EQ(run_with_probe(R"(
COUNT = 400

def loop_thread(base, results):
    async def main():
        futs = [probe.echo(base + i) for i in range(COUNT)]
        for f in futs[::3]:
            f.cancel()
        await asyncio.wait(futs)
        for i, f in enumerate(futs):
            if not f.cancelled():
                results.append((base + i, f.result()))
    asyncio.run(main())

results = [[], []]
threads = start_threads(loop_thread, (0, results[0]), (COUNT, results[1]))
join_all(threads)
for k in (0, 1):
    assert len(results[k]) == COUNT - len(range(0, COUNT, 3)), len(results[k])
    assert all(asked == got for asked, got in results[k]), results[k][:5]
assert not unraisable, unraisable
)"),
            "");
}

}  // namespace
}  // namespace tovik::test

// Runtime primitives: fairness, cancellation and hand-over of the async locks and queue.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/async_lock.hpp"
#include "runtime/async_queue.hpp"
#include "runtime/task.hpp"

using namespace std::chrono_literals;
using tovik::rt::AsyncMutex;
using tovik::rt::AsyncQueue;
using tovik::rt::AsyncRwLock;

namespace {

// Collects values from tasks running on many threads.
struct Log {
  // Guards v; get returns a copy, so callers read it without holding the lock.
  std::mutex m;
  std::vector<int> v;
  void add(int x) {
    std::lock_guard l(m);
    v.push_back(x);
  }
  std::vector<int> get() {
    std::lock_guard l(m);
    return v;
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // Waits on a timer on the coroutine's own executor, yielding instead of blocking the thread.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class Pred>
bool eventually(Pred p) {
  // Polls up to 500 times at 5 ms, about 2.5 s in all, and reports whether the predicate became
  // true.
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

asio::awaitable<void> lock_and_log(AsyncMutex& m, Log& log, int id) {
  co_await m.lock();
  log.add(id);
  m.unlock();
}

asio::awaitable<void> hold_shared(AsyncRwLock& l, std::atomic<int>& inside,
                                  std::atomic<int>& peak) {
  co_await l.lock_shared();
  int now = ++inside;
  int p = peak.load();
  // compare_exchange_weak reloads p when it fails, so the loop retries only while now still
  // exceeds the stored peak.
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
  // Holding the read lock for 30 ms lets the readers overlap.
  co_await sleep_for(30ms);
  --inside;
  l.unlock_shared();
}

asio::awaitable<void> write_and_log(AsyncRwLock& l, Log& log, int id) {
  co_await l.lock();
  log.add(id);
  l.unlock();
}

asio::awaitable<void> read_and_log(AsyncRwLock& l, Log& log, int id) {
  co_await l.lock_shared();
  log.add(id);
  l.unlock_shared();
}

asio::awaitable<std::optional<int>> pop_one(AsyncQueue<int>& q) {
  // Gives nullopt once the queue is closed and drained.
  co_return co_await q.pop();
}

}  // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  AsyncMutex m;
  // The test thread holds the lock, so every spawned task has to queue.
  ASSERT_TRUE(m.try_lock());
  Log log;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    // The completion handler receives the exception and an optional result.
    tovik::rt::spawn(lock_and_log(m, log, i), [&](std::exception_ptr, auto) { ++done; });
    // Each waiter is queued before the next one starts.
    std::this_thread::sleep_for(10ms);
  }
  m.unlock();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// A waiter cancelled while queued must not end up holding the lock; the next waiter gets it
// instead.
TEST(AsyncMutex, CancelledWaiterTakesNothingAndPassesTheLockOn) {
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  Log log;
  std::atomic<int> done{0};
  std::atomic<bool> aborted{false};
  auto first = tovik::rt::spawn(lock_and_log(m, log, 1), [&](std::exception_ptr e, auto) {
    aborted = e != nullptr;
    ++done;
  });
  std::this_thread::sleep_for(10ms);
  tovik::rt::spawn(lock_and_log(m, log, 2), [&](std::exception_ptr, auto) { ++done; });
  std::this_thread::sleep_for(10ms);
  first.cancel();
  // Waiting for the cancelled task to finish first makes sure the unlock below cannot reach it.
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_TRUE(aborted);
  m.unlock();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(log.get(), (std::vector<int>{2}));
  // The second task unlocked after logging, so the lock is free again.
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock l;
  std::atomic<int> inside{0}, peak{0}, done{0};
  for (int i = 0; i < 4; ++i) {
    tovik::rt::spawn(hold_shared(l, inside, peak), [&](std::exception_ptr, auto) { ++done; });
  }
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  // At least two readers inside at once shows that the lock is shared.
  EXPECT_GE(peak.load(), 2);  // readers overlapped
  EXPECT_TRUE(l.try_lock());
  // The write lock, once held, keeps readers out.
  EXPECT_FALSE(l.try_lock_shared());
  l.unlock();
}

TEST(AsyncRwLock, ReaderArrivingAfterWaitingWriterQueuesBehindIt) {
  AsyncRwLock l;
  ASSERT_TRUE(l.try_lock_shared());
  Log log;
  std::atomic<int> done{0};
  tovik::rt::spawn(write_and_log(l, log, 1), [&](std::exception_ptr, auto) { ++done; });
  std::this_thread::sleep_for(10ms);
  tovik::rt::spawn(read_and_log(l, log, 2), [&](std::exception_ptr, auto) { ++done; });
  std::this_thread::sleep_for(10ms);
  // The reader did not join the held read lock past the waiting writer, so nothing is logged yet.
  EXPECT_TRUE(log.get().empty());
  l.unlock_shared();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  // After the release, the writer runs first and the reader after it.
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2}));
}

TEST(AsyncRwLock, CancelledWriterUnblocksReadersBehindIt) {
  AsyncRwLock l;
  ASSERT_TRUE(l.try_lock_shared());
  Log log;
  std::atomic<int> done{0};
  auto writer =
      tovik::rt::spawn(write_and_log(l, log, 1), [&](std::exception_ptr, auto) { ++done; });
  std::this_thread::sleep_for(10ms);
  tovik::rt::spawn(read_and_log(l, log, 2), [&](std::exception_ptr, auto) { ++done; });
  std::this_thread::sleep_for(10ms);
  // With the writer cancelled, the reader behind it gets in even though the first read lock is
  // still held.
  writer.cancel();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(log.get(), (std::vector<int>{2}));
  l.unlock_shared();
}

TEST(AsyncQueue, ManyProducersOneOrderPerProducerAndCloseDrains) {
  AsyncQueue<int> q;
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p pushes p*500+i in rising order, so v / kEach in the check below recovers the
      // producer.
      for (int i = 0; i < kEach; ++i) q.push(p * kEach + i);
    });
  }
  std::vector<int> got;
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = tovik::rt::block_on(pop_one(q));
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  for (auto& t : producers) t.join();
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    int p = v / kEach;
    // Values from each producer must come out strictly increasing, whatever the interleaving
    // between producers.
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
  q.push(7);
  q.close();
  // After close, push is refused, but items already queued are still popped, and only then does
  // pop give nullopt.
  EXPECT_FALSE(q.push(8));
  EXPECT_EQ(tovik::rt::block_on(pop_one(q)), std::optional<int>(7));
  EXPECT_EQ(tovik::rt::block_on(pop_one(q)), std::nullopt);
}

TEST(AsyncQueue, CancelledConsumerTakesNothing) {
  AsyncQueue<int> q;
  std::atomic<int> done{0};
  std::optional<int> second_got;
  auto first = tovik::rt::spawn(pop_one(q), [&](std::exception_ptr, auto) { ++done; });
  std::this_thread::sleep_for(10ms);
  // The outer optional is the task's result and the inner one is what pop returned.
  tovik::rt::spawn(pop_one(q), [&](std::exception_ptr, std::optional<std::optional<int>> v) {
    if (v) second_got = *v;
    ++done;
  });
  std::this_thread::sleep_for(10ms);
  first.cancel();
  // The cancelled consumer finishes before the push, so 42 can only go to the second consumer.
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  q.push(42);
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(second_got, std::optional<int>(42));
  // Size zero shows that 42 was taken exactly once and not left behind by the cancelled pop.
  EXPECT_EQ(q.size(), 0u);
}

TEST(RunBlocking, ResultsAndFailures) {
  auto ok = []() -> asio::awaitable<int> {
    // run_blocking hands back the callable's result to the coroutine.
    co_return co_await tovik::rt::run_blocking([] { return 41 + 1; });
  };
  EXPECT_EQ(tovik::rt::block_on(ok()), 42);
  auto bad = []() -> asio::awaitable<int> {
    co_return co_await tovik::rt::run_blocking([]() -> int { throw std::runtime_error("x"); });
  };
  // An exception in the callable reaches the caller as BlockingTaskFailed.
  EXPECT_THROW(tovik::rt::block_on(bad()), tovik::rt::BlockingTaskFailed);
}

namespace {
asio::awaitable<int> locked_value(AsyncMutex& m) {
  co_await m.lock();
  m.unlock();
  co_return 7;
}
asio::awaitable<int> wait_inside_worker(AsyncMutex& m) {
  // A synchronous wait from a worker thread, as a host callback would do.
  co_return tovik::rt::block_on(locked_value(m));
}
}  // namespace

// As many tasks as hardware threads each block synchronously on the held lock; if block_on needed
// a free worker to make progress, none of them would finish.
TEST(BlockOn, FromAWorkerThreadDoesNotNeedAnotherWorker) {
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  // Occupy every worker with a synchronous wait; the lock is released from outside.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<int> done{0};
  for (unsigned i = 0; i < n; ++i) {
    tovik::rt::spawn(wait_inside_worker(m), [&](std::exception_ptr e, auto v) {
      // Only a clean completion with the value 7 is counted.
      if (!e && v && *v == 7) ++done;
    });
  }
  std::this_thread::sleep_for(20ms);
  m.unlock();
  ASSERT_TRUE(eventually([&] { return done == int(n); }));
}

namespace {
// Leaves the blocking pool with at least one idle thread.
void settle_blocking_pool() {
  // Runs one job and then waits 20 ms, so the thread that ran it has gone back to idle.
  std::promise<void> ran;
  tovik::rt::Runtime::get().blocking().submit([&ran] { ran.set_value(); });
  ran.get_future().wait();
  std::this_thread::sleep_for(20ms);
}
}  // namespace

// The first job blocks; the second must still run, so it may not queue behind the blocked job.
TEST(BlockingPool, AJobNeverWaitsBehindABlockedOneSubmittedJustBefore) {
  settle_blocking_pool();
  auto& pool = tovik::rt::Runtime::get().blocking();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  pool.submit([released] { released.wait(); });  // a read of a FIFO with no writer
  pool.submit([&second_ran] { second_ran = true; });
  // The outcome is recorded before the release, so the second job has to run while the first is
  // still blocked.
  const bool ran = eventually([&] { return second_ran.load(); });
  release.set_value();
  EXPECT_TRUE(ran);
}

// Jobs beyond kMaxThreads wait in the queue instead of adding threads, and all of them finish once
// released.
TEST(BlockingPool, GrowsToItsCapThenQueues) {
  auto& pool = tovik::rt::Runtime::get().blocking();
  const int cap = tovik::rt::BlockingPool::kMaxThreads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, finished{0};
  for (int i = 0; i < cap + 20; ++i) {
    // Each job holds its own copy of the shared_future, so every one of them waits on the same
    // release.
    pool.submit([&, released] {
      ++running;
      released.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == cap; }));
  // The extra 20 ms checks that no job past the cap starts late.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running.load(), cap);  // the rest queue
  EXPECT_LE(pool.thread_count(), cap);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished.load() == cap + 20; }));
}

namespace {
asio::awaitable<int> nested_wait(AsyncMutex& m) {
  // A synchronous wait inside work that an outer synchronous wait drives on this thread.
  co_return tovik::rt::block_on(locked_value(m)) + 1;
}
asio::awaitable<int> outer_wait(AsyncMutex& m) {
  // Two levels of block_on on one worker thread; the inner value 7 plus one gives 8.
  co_return tovik::rt::block_on(nested_wait(m));
}
}  // namespace

TEST(BlockOn, NestedWaitsOnOneWorkerThread) {
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  std::atomic<int> got{0};
  tovik::rt::spawn(outer_wait(m), [&](std::exception_ptr e, auto v) {
    if (!e && v) got = *v;
  });
  std::this_thread::sleep_for(20ms);
  m.unlock();
  ASSERT_TRUE(eventually([&] { return got.load() == 8; }));
}

// A thread that blocks on a lock (as a synchronous method does, holding the interpreter lock)
// must get it even while every worker is stuck (as workers waiting for that interpreter lock
// to deliver results are): the grant may not need a worker to run.
TEST(BlockOn, LockGrantedWhileEveryWorkerIsBlocked) {
  // One handler per hardware thread is posted to the io context, where each blocks until released.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::promise<void> release_workers;
  std::shared_future<void> released = release_workers.get_future().share();
  std::atomic<unsigned> stuck{0};
  for (unsigned i = 0; i < workers; ++i) {
    asio::post(tovik::rt::Runtime::get().io(), [released, &stuck] {
      ++stuck;
      released.wait();
    });
  }
  while (stuck < workers) std::this_thread::sleep_for(1ms);

  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  std::promise<void> got_it;
  std::thread blocked([&] {
    // A thread outside the pool blocks on the lock while every worker is stuck.
    tovik::rt::block_on(m.lock());
    got_it.set_value();
  });
  std::this_thread::sleep_for(50ms);
  m.unlock();
  // The result is taken before the workers are released, so a grant that only comes once a worker
  // frees up counts as a failure.
  const bool granted = got_it.get_future().wait_for(5s) == std::future_status::ready;
  release_workers.set_value();
  blocked.join();
  // Releases the lock that the blocked thread acquired.
  m.unlock();
  EXPECT_TRUE(granted);
}

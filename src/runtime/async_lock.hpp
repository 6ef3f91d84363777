// FIFO-fair asynchronous mutex and read-write lock for coroutines on the runtime.
//
// Waiters are served strictly in the order they started waiting (a reader that arrives
// while a writer waits queues behind it). A cancelled waiter leaves the queue without
// taking the lock, and the lock passes on as if it had never asked.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tovik::rt {

class AsyncRwLock {
 public:
  AsyncRwLock() : state_(std::make_shared<State>()) {}

  // Completes when the lock is held shared / exclusively; throws operation_aborted when
  // the awaiting coroutine is cancelled while waiting.
  asio::awaitable<void> lock_shared() { return acquire(kReader); }
  asio::awaitable<void> lock() { return acquire(kWriter); }
  bool try_lock_shared() { return try_acquire(kReader); }
  bool try_lock() { return try_acquire(kWriter); }
  void unlock_shared() { release(kReader); }
  void unlock() { release(kWriter); }

  // Shared state; public only for the cancellation hook.
  struct State {
    std::mutex mutex;  // guards every field below
    WaitList waiters;
    int readers = 0;
    bool writer = false;
    std::vector<WaitEntryPtr> grant();
  };

 private:
  static constexpr int kReader = 1;
  static constexpr int kWriter = 2;
  asio::awaitable<void> acquire(int kind);
  bool try_acquire(int kind);
  void release(int kind);
  std::shared_ptr<State> state_;
};

// An exclusive-only lock: the read-write lock used for writers only.
class AsyncMutex {
 public:
  asio::awaitable<void> lock() { return lock_.lock(); }
  bool try_lock() { return lock_.try_lock(); }
  void unlock() { lock_.unlock(); }

 private:
  AsyncRwLock lock_;
};

// Scoped holders for coroutines: `auto hold = co_await ExclusiveHold::take(m);`
template <class Lock, bool Shared>
class LockHold {
 public:
  static asio::awaitable<LockHold> take(Lock& lock) {
    if constexpr (Shared) {
      co_await lock.lock_shared();
    } else {
      co_await lock.lock();
    }
    co_return LockHold(lock);
  }
  LockHold(LockHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  LockHold& operator=(LockHold&&) = delete;
  ~LockHold() { unlock(); }
  void unlock() {
    if (lock_ == nullptr) return;
    if constexpr (Shared) {
      lock_->unlock_shared();
    } else {
      lock_->unlock();
    }
    lock_ = nullptr;
  }

 private:
  explicit LockHold(Lock& lock) : lock_(&lock) {}
  Lock* lock_;
};
using SharedHold = LockHold<AsyncRwLock, true>;
using ExclusiveHold = LockHold<AsyncRwLock, false>;
using MutexHold = LockHold<AsyncMutex, false>;

}  // namespace tovik::rt

/*
 * Implements taking and releasing the read-write lock over the shared State: try_acquire succeeds
 * at once only when nobody is queued, acquire otherwise queues a wait entry, and every change of
 * holders calls grant to pass the lock on in queue order, completing the admitted waiters after
 * the mutex is dropped.
 */
#include "runtime/async_lock.hpp"

#include <asio/this_coro.hpp>

namespace tovik::rt {

// Admits waiters from the queue front: consecutive readers enter together, and a writer enters
// only when nobody holds the lock, then ends the scan. With no holder, queue R, R, W, R admits
// both readers and leaves W first.
std::vector<WaitEntryPtr> AsyncRwLock::State::grant() {
  std::vector<WaitEntryPtr> granted;
  while (!waiters.empty()) {
    const WaitEntryPtr& next = waiters.front();
    if (next->kind == kWriter) {
      if (writer || readers > 0) break;
      writer = true;
      granted.push_back(waiters.pop_front());
      break;
    }
    if (writer) break;
    ++readers;
    granted.push_back(waiters.pop_front());
  }
  return granted;
}

bool AsyncRwLock::try_acquire(int kind) {
  std::lock_guard lock(state_->mutex);
  // Refusing whenever anyone is queued keeps FIFO order, so a reader cannot slip past a waiting
  // writer.
  if (!state_->waiters.empty() || state_->writer) return false;
  if (kind == kWriter) {
    if (state_->readers > 0) return false;
    state_->writer = true;
  } else {
    ++state_->readers;
  }
  return true;
}

asio::awaitable<void> AsyncRwLock::acquire(int kind) {
  if (try_acquire(kind)) co_return;
  auto state = state_;
  auto initiation = [state, kind](auto handler) {
    WaitEntryPtr entry = make_wait_entry(std::move(handler), state, kind);
    std::vector<WaitEntryPtr> granted;
    {
      std::lock_guard lock(state->mutex);
      state->waiters.push_back(entry);
      // The lock may have been released between the fast path and here.
      granted = state->grant();
    }
    for (auto& g : granted) g->complete({});
  };
  // Built outside the co_await expression: see the note on co_await in runtime.hpp.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(initiation), asio::use_awaitable);
  co_await std::move(wait);
}

void AsyncRwLock::release(int kind) {
  std::vector<WaitEntryPtr> granted;
  {
    std::lock_guard lock(state_->mutex);
    if (kind == kWriter) {
      state_->writer = false;
    } else {
      --state_->readers;
    }
    granted = state_->grant();
  }
  for (auto& g : granted) g->complete({});
}

}  // namespace tovik::rt

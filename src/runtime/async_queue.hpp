// An unbounded multi-producer, multi-consumer queue for coroutines on the runtime.
//
// `push` never waits. `pop` waits for the next item; waiting consumers are served in the
// order they started waiting, and a cancelled consumer takes nothing. After `close()`,
// consumers drain what is queued and then fail with `closed`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "runtime/wait_list.hpp"

namespace tovik::rt {

template <class T>
class AsyncQueue {
 public:
  AsyncQueue() : state_(std::make_shared<State>()) {}

  // False if the queue is closed (the item is not queued).
  bool push(T item) {
    WaitEntryPtr waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
      if (!state_->waiters.empty()) {
        waiter = state_->waiters.pop_front();
        ++state_->reserved;
      }
    }
    // The item stays reserved for the woken consumer until it resumes and takes it.
    if (waiter) waiter->complete({});
    return true;
  }

  // The next item, or nullopt once the queue is closed and empty. Throws operation_aborted
  // when the awaiting coroutine is cancelled.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->items.size() > state_->reserved && state_->waiters.empty()) {
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (state_->closed && state_->items.empty()) co_return std::nullopt;
      }
      auto state = state_;
      auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
          [state](auto handler) {
            WaitEntryPtr entry = make_wait_entry(std::move(handler), state);
            bool ready;
            {
              std::lock_guard lock(state->mutex);
              ready = state->waiters.empty() &&
                      (state->items.size() > state->reserved || state->closed);
              if (!ready) state->waiters.push_back(entry);
            }
            if (ready) entry->complete({});
          },
          asio::use_awaitable);
      co_await std::move(wait);  // see the note on co_await in runtime.hpp
      // Woken: take the front item now, ahead of consumers that have not waited.
      std::lock_guard lock(state_->mutex);
      if (state_->reserved > 0) --state_->reserved;
      if (!state_->items.empty()) {
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        co_return std::optional<T>(std::move(item));
      }
      if (state_->closed) co_return std::nullopt;
    }
  }

  void close() {
    std::vector<WaitEntryPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      while (!state_->waiters.empty()) woken.push_back(state_->waiters.pop_front());
    }
    for (auto& w : woken) w->complete({});
  }

  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  struct State {
    std::mutex mutex;  // guards every field below
    WaitList waiters;
    std::deque<T> items;
    size_t reserved = 0;  // items promised to consumers that were woken but not yet resumed
    bool closed = false;
    std::vector<WaitEntryPtr> grant() { return {}; }
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovik::rt

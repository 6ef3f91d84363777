// One direction of the message bus: an unbounded FIFO of messages and a FIFO of waiting
// consumers.
//
// A publish hands its message straight to the longest-waiting live consumer, or queues it.
// A consume takes the front message when no one waits before it, or joins the waiters.
// So concurrent consumers are served in the order they called, and a cancelled consumer
// (removed with `cancel`) takes nothing.
//
// Thread rules: every member is guarded by `mutex_`; `Waiter` callbacks are always invoked
// with the mutex released. The count is atomic so the host can read it at any time: it is
// raised before a message becomes visible and lowered after it has been taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tovik::bus {

template <class Msg>
class MessageQueue {
 public:
  using Item = Msg;
  struct Waiter {
    virtual ~Waiter() = default;
    // Whether the consumer still wants a message (false once its awaitable was cancelled).
    virtual bool alive() = 0;
    virtual void give(Msg msg) = 0;
    virtual void fail_closed() = 0;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  uint64_t size() const noexcept { return count_.load(std::memory_order_acquire); }

  void publish(Msg msg) {
    count_.fetch_add(1, std::memory_order_acq_rel);
    hand_over(std::move(msg), /*front=*/false);
  }

  // Puts back a message whose consumer went away before receiving it, ahead of the rest.
  void requeue_front(Msg msg) {
    count_.fetch_add(1, std::memory_order_acq_rel);
    hand_over(std::move(msg), /*front=*/true);
  }

  enum class Take { Taken, Waiting, Closed };
  // Takes the next message into `out`, or registers the waiter made by `make_waiter()` to
  // receive it later (and stores it in `waiter`).
  template <class MakeWaiter>
  Take take_or_wait(std::optional<Msg>& out, WaiterPtr& waiter, MakeWaiter make_waiter) {
    std::lock_guard lock(mutex_);
    if (!items_.empty() && waiters_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      count_.fetch_sub(1, std::memory_order_acq_rel);
      return Take::Taken;
    }
    if (closed_) return Take::Closed;
    waiter = make_waiter();
    waiters_.push_back(waiter);
    return Take::Waiting;
  }

  void cancel(const WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
  }

  // For the garbage collector's traversal: calls `on_waiter(waiter)` for every waiting
  // consumer and `on_item(msg)` for every queued message until one returns non-zero, which is
  // returned. The mutex is held meanwhile: the callbacks must not call into the queue.
  template <class OnWaiter, class OnItem>
  int visit(OnWaiter on_waiter, OnItem on_item) {
    std::lock_guard lock(mutex_);
    for (const WaiterPtr& w : waiters_) {
      if (int r = on_waiter(*w)) return r;
    }
    for (const Msg& m : items_) {
      if (int r = on_item(m)) return r;
    }
    return 0;
  }

  // Drops every waiter and queued message (the owner is being collected as garbage). They
  // are destroyed after the mutex is released, since that may run arbitrary code.
  void clear() {
    std::list<WaiterPtr> waiters;
    std::deque<Msg> items;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
      items.swap(items_);
      count_.fetch_sub(items.size(), std::memory_order_acq_rel);
    }
  }

  // No publisher remains: waiting consumers fail (they only wait when nothing is queued).
  void close() {
    std::list<WaiterPtr> failed;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      failed.swap(waiters_);
    }
    for (auto& w : failed) w->fail_closed();
  }

 private:
  void hand_over(Msg msg, bool front) {
    for (;;) {
      WaiterPtr w;
      {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
          if (front) {
            items_.push_front(std::move(msg));
          } else {
            items_.push_back(std::move(msg));
          }
          return;
        }
        w = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (!w->alive()) continue;  // cancelled, its removal not yet run: try the next one
      count_.fetch_sub(1, std::memory_order_acq_rel);
      w->give(std::move(msg));
      return;
    }
  }

  std::atomic<uint64_t> count_{0};
  std::mutex mutex_;
  std::deque<Msg> items_;
  std::list<WaiterPtr> waiters_;
  bool closed_ = false;
};

}  // namespace tovik::bus

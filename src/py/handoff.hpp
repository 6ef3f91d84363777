// Handing queued items to asyncio consumers that wait on other threads' loops.
//
// A consumer that finds its queue empty waits on a future of its loop; a later publisher
// (any thread, GIL held) hands it the next item: directly when the publisher runs on the
// consumer's loop thread, otherwise through that loop's batched delivery. Until the consumer
// holds the item wrapped as a Python object, the item stays in the hand-off: an outcome dropped
// unread (consumer cancelled meanwhile, loop closed, wrapping failed) puts it back at the
// front of its queue, so nothing is lost, and nothing wrapped is ever put back, so nothing is
// received twice.
//
// What the protocol needs from its user:
// - a queue shaped like bus/message_queue.hpp's `MessageQueue` (`Item`, a `Waiter` base,
//   `take_or_wait`, `cancel`, `publish`, and `requeue_front` for an item whose consumer went
//   away), owned by a shared_ptr;
// - `Wrap`: `PyObject* wrap(Item&&)`, a new reference, which consumes the item only once the
//   Python object exists (on failure it leaves the item as it was and throws ErrorAlreadySet
//   or returns nullptr with an exception set).
//
// Thread rules: every function here runs with the GIL held, except that a `HandOff` may be
// dropped on any thread (it takes the GIL itself). The queue guards its own state.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <utility>

#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"

namespace tovik::py {

// Runs `requeue()` for an item whose consumer went away, from a destructor on any thread:
// takes the GIL (once the interpreter is finalizing the item goes with it), keeps an
// exception in flight aside, and reports a failure as unraisable. Never throws.
template <class F>
void requeue_dropped(F&& requeue) noexcept {
  GilGuard gil;
  if (!gil.acquired()) return;
  ExceptionStash stash;
  try {
    requeue();
  } catch (...) {
    set_python_error_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
}

// The waiter-side checks that do not depend on the item type (GIL held).
struct FutureWaiterState {
  FutureWaiterState(PyObject* fut, std::shared_ptr<LoopDelivery> d)
      : future(share(fut)), delivery(std::move(d)) {}
  // A consumer whose loop has been closed can never receive anything (setting its future
  // would fail on the closed loop and the item would be lost), so it counts as gone and the
  // item goes to the next one; that is reported like any outcome that cannot reach its loop.
  bool alive() const;
  // Fails the future with RuntimeError(`text`) unless nobody is left to tell.
  void fail(const char* text) const;
  // For the garbage collector: the future's one reference, while this waiter owns it alone.
  int traverse(visitproc visit, void* arg) const;

  SharedObject future;
  std::shared_ptr<LoopDelivery> delivery;
};

// The outcome of a consume handed to a waiting consumer (see the top of this file).
template <class Queue, PyObject* (*Wrap)(typename Queue::Item&&)>
struct HandOff {
  using Item = typename Queue::Item;
  std::optional<Item> item;
  std::weak_ptr<Queue> queue;
  HandOff(Item i, std::weak_ptr<Queue> q) : item(std::move(i)), queue(std::move(q)) {}
  HandOff(HandOff&& o) noexcept : item(std::move(o.item)), queue(std::move(o.queue)) {
    o.item.reset();
  }
  // The last owner of an undelivered batch may be a runtime thread; requeueing may hand the
  // item to another waiter, which calls into Python.
  ~HandOff() {
    if (!item) return;
    requeue_dropped([this] {
      if (auto q = queue.lock()) q->requeue_front(std::move(*item));
    });
  }
  PyObject* operator()() {
    PyObject* obj = Wrap(std::move(*item));
    if (obj != nullptr) item.reset();  // the consumer holds it now
    return obj;
  }
};

// A consumer waiting on `future` of `delivery`'s loop for the next item of a queue.
template <class Queue, PyObject* (*Wrap)(typename Queue::Item&&)>
struct FutureWaiter final : Queue::Waiter {
  using Item = typename Queue::Item;
  FutureWaiter(PyObject* fut, std::shared_ptr<LoopDelivery> d, std::weak_ptr<Queue> q,
               const char* closed)
      : state(fut, std::move(d)), queue(std::move(q)), closed_text(closed) {}

  // Publishers and close() call these with the GIL held.
  bool alive() override { return state.alive(); }
  void give(Item item) override {
    hand_to_future(state.delivery, state.future,
                   HandOff<Queue, Wrap>(std::move(item), std::weak_ptr<Queue>(queue)));
  }
  void fail_closed() override { state.fail(closed_text); }

  FutureWaiterState state;
  std::weak_ptr<Queue> queue;
  const char* closed_text;  // static text
};

// Visits the futures of `queue`'s waiting consumers and, through `on_item(item)`, what its
// queued items hold, for the garbage collector (GIL held).
template <class Queue, PyObject* (*Wrap)(typename Queue::Item&&), class OnItem>
int visit_waiting(Queue& queue, visitproc visit, void* arg, OnItem on_item) {
  return queue.visit(
      [&](typename Queue::Waiter& w) {
        return static_cast<FutureWaiter<Queue, Wrap>&>(w).state.traverse(visit, arg);
      },
      on_item);
}

// Publishes `item` for a caller running an asyncio loop and returns that loop's future,
// already resolved with None (no running loop: raises, nothing published).
template <class Queue>
Ref publish_item(const std::shared_ptr<Queue>& queue, typename Queue::Item item) {
  BoundFuture bound = bind_future(false);
  // Bound to the running loop (not to a callback's work, whose loop runs elsewhere): that
  // loop is running, so a consumer on it needs no check for a closed loop (a Python call on
  // the hot path) and is completed at once.
  RunningLoopScope scope(WorkScope::current() == nullptr ? bound.delivery.get() : nullptr);
  queue->publish(std::move(item));
  return Ref::steal(resolve_with(bound, none()));
}

// Takes the next item of `queue` for a caller running an asyncio loop: a future resolved
// with the wrapped item now, failed with RuntimeError(`closed`) when the queue is closed and
// empty, or waiting for a later hand-off (cancelling it withdraws the consumer). No running
// loop: raises, nothing taken.
template <class Queue, PyObject* (*Wrap)(typename Queue::Item&&)>
Ref consume_item(const std::shared_ptr<Queue>& queue, const char* closed) {
  using Waiter = typename Queue::Waiter;
  BoundFuture bound = bind_future(false);
  std::optional<typename Queue::Item> got;
  std::shared_ptr<Waiter> waiter;
  auto taken = queue->take_or_wait(got, waiter, [&] {
    return std::make_shared<FutureWaiter<Queue, Wrap>>(bound.future.get(), bound.delivery, queue,
                                                       closed);
  });
  switch (taken) {
    case Queue::Take::Taken: {
      PyObject* obj;
      try {
        obj = check(Wrap(std::move(*got)));
      } catch (...) {
        queue->requeue_front(std::move(*got));  // never lose a taken item
        throw;
      }
      return Ref::steal(resolve_with(bound, Ref::steal(obj)));
    }
    case Queue::Take::Closed:
      return Ref::steal(resolve_now(bound, outcome_error(PyExc_RuntimeError, closed)));
    case Queue::Take::Waiting:
      break;
  }
  try {
    on_future_done(bound.future.get(),
                   [weak = std::weak_ptr<Queue>(queue),
                    weak_waiter = std::weak_ptr<Waiter>(waiter)](PyObject* future) {
                     if (!future_cancelled(future)) return;
                     auto q = weak.lock();
                     auto w = weak_waiter.lock();
                     if (q && w) q->cancel(w);
                   });
  } catch (...) {
    queue->cancel(waiter);
    throw;
  }
  return std::move(bound.future);
}

}  // namespace tovik::py

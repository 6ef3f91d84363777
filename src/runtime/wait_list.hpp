// Suspending coroutines on our own synchronisation primitives.
//
// A `WaitList` is a FIFO of suspended operations guarded by the owner's std::mutex. Each
// entry holds the type-erased completion handler of one `co_await`. Completion always
// posts the handler to its own executor (the waiting coroutine's strand), never runs it
// inline, so no lock of ours is held while user code resumes.
//
// Cancellation: the handler's cancellation slot (bound by the coroutine's owner) removes
// the entry if it is still waiting and completes it with operation_aborted. Whichever of
// "granted" and "cancelled" removes the entry from the list under the owner's mutex
// completes it; the other finds it gone and does nothing.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "runtime/unique_function.hpp"

namespace tovik::rt {

struct WaitEntry {
  UniqueFunction<void(std::error_code)> complete;  // posts the handler with the code
  int kind = 0;                                    // owner-defined (reader / writer)
  bool linked = true;                              // still in the owner's list
};
using WaitEntryPtr = std::shared_ptr<WaitEntry>;

class WaitList {
 public:
  bool empty() const { return entries_.empty(); }
  const WaitEntryPtr& front() const { return entries_.front(); }
  // Removes the front entry; the caller completes it after releasing its mutex.
  WaitEntryPtr pop_front() {
    WaitEntryPtr e = std::move(entries_.front());
    entries_.pop_front();
    e->linked = false;
    return e;
  }
  void push_back(WaitEntryPtr e) { entries_.push_back(std::move(e)); }
  // Removes `e` if it is still waiting; true if it was.
  bool remove(const WaitEntryPtr& e) {
    if (!e->linked) return false;
    entries_.remove(e);
    e->linked = false;
    return true;
  }

 private:
  std::list<WaitEntryPtr> entries_;
};

// Wraps a completion handler into a WaitEntry whose `complete` posts it to its executor, and
// hooks the handler's cancellation slot. `Owner` is a shared state with a `mutex`, a
// `WaitList waiters` and `std::vector<WaitEntryPtr> grant()` that hands the primitive to
// waiters that can now proceed (a cancelled waiter may have been blocking them).
template <class Handler, class Owner>
WaitEntryPtr make_wait_entry(Handler handler, const std::shared_ptr<Owner>& owner, int kind = 0) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto entry = std::make_shared<WaitEntry>();
  entry->kind = kind;
  entry->complete = [h = std::move(handler)](std::error_code ec) mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
  if (slot.is_connected()) {
    slot.assign([weak_owner = std::weak_ptr<Owner>(owner),
                 weak_entry = std::weak_ptr<WaitEntry>(entry)](asio::cancellation_type) {
      auto o = weak_owner.lock();
      auto e = weak_entry.lock();
      if (!o || !e) return;
      bool removed;
      std::vector<WaitEntryPtr> granted;
      {
        std::lock_guard lock(o->mutex);
        removed = o->waiters.remove(e);
        if (removed) granted = o->grant();
      }
      if (removed) e->complete(asio::error::operation_aborted);
      for (auto& g : granted) g->complete({});
    });
  }
  return entry;
}

}  // namespace tovik::rt

// Calling a host's Python callback from background work and waiting for what it returns.
//
// The procedure (`invoke_callback`), run inside awaitable work on a runtime thread:
//   1. take the GIL, then the slot's lock just long enough to take a new reference to the
//      callback (the slot's lock is never waited for by a thread that lacks the GIL, and no
//      holder of it ever waits for the GIL);
//   2. call the callback with the argument on this runtime thread, inside a WorkScope, so
//      that awaitable methods it calls bind to the work's loop and context;
//   3. hand the returned object to the work's loop with `call_soon_threadsafe` under the
//      work's context: a loop step wraps it with `asyncio.ensure_future` and adds a
//      done-callback that reports the task's outcome;
//   4. release the GIL and wait for the report as an ordinary asio wait (no GIL, no thread
//      held). Cancelling the work abandons the wait; the task goes on on its loop.
// A callable that never runs (the loop was closed meanwhile) reports a failure when the
// loop drops it, so the wait always ends. Once the interpreter finalizes, the invocation
// ends the work with operation_aborted, as a cancellation would: nothing is recorded for a
// callback that could not be called.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "py/bridge.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/unique_function.hpp"

namespace tovik::py {

// An optional Python callable behind an asynchronous lock. Every member runs with the GIL
// held; the lock is taken only by GIL holders and only to read or replace the slot, so it is
// always free or about to be released when a GIL holder asks for it.
class CallbackSlot {
 public:
  explicit CallbackSlot(PyObject* callback);  // nullptr or None: empty
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  Ref get();                     // a new reference, or empty
  void set(PyObject* callback);  // nullptr or None empties it; the old one is dropped
  // For the owner's GC support (the GC calls these with the GIL held).
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  template <class F>
  auto locked(F&& f);
  rt::AsyncMutex lock_;
  // The callable; a SharedObject because the last owner of the slot may be a runtime
  // thread without the GIL (its reference is then dropped by the next GIL holder).
  SharedObject callback_;
};
using CallbackSlotPtr = std::shared_ptr<CallbackSlot>;

// GC support for a boxed service holding `slot`: the callback counts as the box's own only
// while no pending work shares the slot (a running loop keeps using it, so a cycle through
// it must not be broken under the loop's feet).
int traverse_slot(const CallbackSlotPtr& slot, visitproc visit, void* arg);
void clear_slot(const CallbackSlotPtr& slot);

struct CallbackResult {
  enum class Status { NoCallback, Returned, Failed };
  Status status = Status::NoCallback;
  SharedObject value;      // Returned: the awaitable's value
  SharedObject exception;  // Failed: the exception raised by the call or by the awaitable
  std::string error;       // Failed: "Type: message"
};

// Builds the callback's single argument, GIL held (throws ErrorAlreadySet on failure).
using ArgumentBuilder = rt::UniqueFunction<Ref()>;

asio::awaitable<CallbackResult> invoke_callback(CallbackSlotPtr slot, WorkContextPtr work,
                                                ArgumentBuilder make_argument);

// "Type: message" for an exception instance: the type's qualified name and str() of it, or
// "<exception str() failed>" when str() raises. GIL held.
std::string error_text(PyObject* exc);

// An outcome that raises the failure's exception (a RuntimeError with the error text when
// there is no exception object).
Outcome outcome_raise(const CallbackResult& failed);

}  // namespace tovik::py

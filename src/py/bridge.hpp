// The awaitable bridge: asyncio futures of the caller's loop, completed from native work.
//
// At the call (GIL held, on the caller's thread) `bind_future()` picks the loop, copies the
// context and creates the future. Outcomes are delivered with `call_soon_threadsafe`, but
// batched per loop: a completion appends to the loop's pending list and only the first one
// of a batch wakes the loop; the loop then converts and sets every pending result in one
// callback. Results are converted on the loop thread, so runtime threads rarely take the
// GIL at all.
//
// Thread rules: `LoopDelivery::pending_` is guarded by its mutex; Python objects are only
// touched with the GIL held; no lock of ours is held while taking the GIL.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_function.hpp"

namespace tovik::py {

// Builds the Python outcome on the loop thread with the GIL held: a new reference, or
// nullptr with a Python exception set (then the future fails with it).
using Outcome = rt::UniqueFunction<PyObject*()>;

// Outcome builders for the common cases.
Outcome outcome_none();
Outcome outcome_str(std::string text);
Outcome outcome_bool(bool value);
Outcome outcome_error(PyObject* exc_type, std::string message);  // exc_type: a builtin type

class LoopDelivery {
 public:
  // The delivery channel of `loop` (one per loop while work for it is pending). GIL held.
  static std::shared_ptr<LoopDelivery> for_loop(PyObject* loop);
  explicit LoopDelivery(PyObject* loop);  // through for_loop()
  ~LoopDelivery();
  LoopDelivery(const LoopDelivery&) = delete;
  LoopDelivery& operator=(const LoopDelivery&) = delete;

  // Queues `outcome` for `future`. Callable from any thread, with or without the GIL.
  // A future that is already cancelled when the batch runs drops its outcome silently.
  // Never throws: when even queueing fails, the outcome is dropped (releasing what it
  // carries) and the failure is reported as unraisable.
  static void deliver(const std::shared_ptr<LoopDelivery>& self, SharedObject future,
                      Outcome outcome) noexcept;
  // True when this loop is the one running now on the calling thread (GIL held). A loop may
  // run on different threads in turn, so this is asked each time, never remembered.
  bool running_here() const;
  PyObject* loop() const { return shared_get(loop_); }
  // A new future of this loop (GIL held).
  Ref create_future() const;

 private:
  struct Pending {
    Pending(SharedObject f, Outcome o) noexcept : future(std::move(f)), outcome(std::move(o)) {}
    SharedObject future;
    Outcome outcome;
  };
  // GIL held. `batch` numbers the batch this wake-up is for.
  static void schedule_drain(const std::shared_ptr<LoopDelivery>& self, uint64_t batch) noexcept;
  // GIL held: drops what is pending if `batch` is still the one waiting to run, and allows a
  // new schedule. True when a dropped outcome was awaited (its future not cancelled).
  bool abandon_batch(uint64_t batch) noexcept;
  static PyObject* drain(PyObject* capsule, PyObject* unused);
  void run_batch();  // GIL held, on the loop thread

  SharedObject loop_;
  SharedObject create_future_;  // the loop's bound create_future, looked up once
  std::mutex mutex_;            // guards pending_, scheduled_ and batch_
  std::vector<Pending> pending_;
  bool scheduled_ = false;
  uint64_t batch_ = 0;  // the number of the latest batch scheduled to run
};

// What awaitable work knows about its caller: the loop, the context copied at the call,
// and the loop's delivery channel. Safe to copy and drop on any thread.
struct WorkContext {
  SharedObject loop;
  SharedObject context;
  std::shared_ptr<LoopDelivery> delivery;
};
using WorkContextPtr = std::shared_ptr<const WorkContext>;

// A future bound to the caller's loop.
struct BoundFuture {
  Ref future;
  std::shared_ptr<LoopDelivery> delivery;
  WorkContextPtr work;  // null when bound without the context
};

// Picks the loop (the current work's loop on a runtime thread inside a host callback,
// otherwise asyncio.get_running_loop(), whose RuntimeError propagates), copies the context
// (unless `with_context` is false: work that never calls back into Python needs none) and
// creates the future. Throws ErrorAlreadySet on failure; nothing has started then.
BoundFuture bind_future(bool with_context = true);

// Sets the future's result now (GIL held, on the loop thread) and returns the future (a new
// reference): for work that is complete at the call.
PyObject* resolve_now(BoundFuture& bound, Outcome outcome);
// The same with a result already built (no Outcome to allocate: the bus's fast path).
PyObject* resolve_with(BoundFuture& bound, Ref value);

// Runs `outcome` and sets the future's result or exception (GIL held, loop thread). An
// outcome that throws fails the future with the mapped exception; a failure to set the
// future is reported as unraisable. Never throws.
void complete_future(PyObject* future, Outcome& outcome) noexcept;

// Marks `delivery` as the channel of the loop running the call in progress on this thread
// (the loop its future was just bound to), so that hand-offs made during the call know the
// running loop without asking asyncio. Nested scopes restore the outer one.
class RunningLoopScope {
 public:
  explicit RunningLoopScope(const LoopDelivery* delivery) noexcept;
  ~RunningLoopScope();
  RunningLoopScope(const RunningLoopScope&) = delete;
  RunningLoopScope& operator=(const RunningLoopScope&) = delete;
  static const LoopDelivery* current() noexcept;

 private:
  const LoopDelivery* previous_;
};

// Completes `future` of `delivery`'s loop with `outcome` (GIL held, any thread): at once when
// that loop is running on this thread, otherwise through the loop's batched delivery. Never
// throws: if even queueing fails, `outcome` is dropped (releasing what it carries) and the
// failure is reported as unraisable.
void hand_to_future(const std::shared_ptr<LoopDelivery>& delivery, const SharedObject& future,
                    Outcome outcome) noexcept;

// A Python callable (taking one argument) that runs `hook` on each call, for done-callbacks
// and loop callbacks. The hook is destroyed with the callable (GIL held), also when the
// callable is dropped without ever being called.
using Hook = rt::UniqueFunction<void(PyObject*)>;
Ref make_hook(Hook hook);

// Calls `hook(future)` on the loop thread when the future is done, whatever the outcome.
void on_future_done(PyObject* future, Hook hook);
bool future_cancelled(PyObject* future);  // GIL held
// Whether `loop` has been closed (GIL held). An answer that cannot be had counts as open:
// the delivery then reports its own error.
bool loop_closed(PyObject* loop);

// Marks this runtime thread as running a host callback for `work`, so that awaitable methods
// called from the callback bind to that work's loop and context.
class WorkScope {
 public:
  explicit WorkScope(WorkContextPtr work);
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
  static const WorkContext* current() noexcept;

 private:
  WorkContextPtr work_;
  const WorkScope* previous_;
};

// Runs awaitable work on the task runtime and returns its future (a new reference).
// `make_work` receives the caller's WorkContext and returns the coroutine, which produces
// the Outcome. Cancelling the future cancels the work at its next suspension point; an
// internal fault fails the future with the background panic exception. Throws
// ErrorAlreadySet when no loop is running (the work never starts).
using WorkFactory = rt::UniqueFunction<asio::awaitable<Outcome>(WorkContextPtr)>;
PyObject* spawn_awaitable(WorkFactory make_work);
PyObject* spawn_awaitable(asio::awaitable<Outcome> work);

}  // namespace tovik::py

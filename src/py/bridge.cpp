#include "py/bridge.hpp"

#include <asio/error.hpp>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "common/immortal.hpp"
#include "py/convert.hpp"

namespace tovik::py {
namespace {

// Interned names and asyncio entry points, created on the first awaitable call (not at
// import). Touched only with the GIL held.
struct Names {
  Ref get_running_loop, running_loop_or_none, create_future, set_result, set_exception, cancelled,
      add_done_callback, call_soon_threadsafe, is_closed, cancel;
};
Names* g_names = nullptr;

// Calls `future.<name>(arg...)`. For asyncio's own future type the unbound method is looked
// up once and called directly, which skips the attribute lookup on every call (these calls
// sit on the bus's hot path); other future types take the ordinary route.
struct FutureMethods {
  PyTypeObject* type = nullptr;  // asyncio's future type, kept alive by its module
  Ref set_result, set_exception, cancelled, add_done_callback;
};
FutureMethods g_future_methods;

PyObject* call_future(PyObject* future, const Ref& unbound, const Ref& name, PyObject* arg) {
  if (Py_TYPE(future) == g_future_methods.type) {
    PyObject* argv[2] = {future, arg};
    return PyObject_Vectorcall(unbound.get(), argv, arg ? 2 : 1, nullptr);
  }
  return arg ? PyObject_CallMethodOneArg(future, name.get(), arg)
             : PyObject_CallMethodNoArgs(future, name.get());
}

Names& names() {
  if (g_names != nullptr) return *g_names;
  Ref asyncio = Ref::steal(check(PyImport_ImportModule("asyncio")));
  // Kept for the life of the process: its references must never be dropped at exit.
  static Immortal<Names> kept;
  Names& n = kept.get();
  n.get_running_loop = Ref::steal(check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")));
  n.running_loop_or_none =
      Ref::steal(check(PyObject_GetAttrString(asyncio.get(), "_get_running_loop")));
  auto intern = [](const char* s) { return Ref::steal(check(PyUnicode_InternFromString(s))); };
  n.create_future = intern("create_future");
  n.set_result = intern("set_result");
  n.set_exception = intern("set_exception");
  n.cancelled = intern("cancelled");
  n.add_done_callback = intern("add_done_callback");
  n.call_soon_threadsafe = intern("call_soon_threadsafe");
  n.is_closed = intern("is_closed");
  n.cancel = intern("cancel");
  if (!install_exit_gate()) throw ErrorAlreadySet{};
  Ref future_type = Ref::steal(check(PyObject_GetAttrString(asyncio.get(), "Future")));
  if (PyType_Check(future_type.get())) {
    auto method = [&](const char* m) {
      return Ref::steal(check(PyObject_GetAttrString(future_type.get(), m)));
    };
    g_future_methods.set_result = method("set_result");
    g_future_methods.set_exception = method("set_exception");
    g_future_methods.cancelled = method("cancelled");
    g_future_methods.add_done_callback = method("add_done_callback");
    g_future_methods.type = reinterpret_cast<PyTypeObject*>(future_type.release());
  }
  g_names = &n;
  return n;
}

// loop -> its delivery channel; GIL held for every access.
std::unordered_map<PyObject*, std::weak_ptr<LoopDelivery>>& deliveries() {
  static std::unordered_map<PyObject*, std::weak_ptr<LoopDelivery>> map;
  return map;
}

thread_local const WorkScope* t_scope = nullptr;

constexpr const char* kDeliveryCapsule = "tovik_core.delivery";

// A Python callable that runs a native function once per call, for done-callbacks.
constexpr const char* kHookCapsule = "tovik_core.hook";

PyObject* call_hook(PyObject* capsule, PyObject* arg) {
  auto* hook = static_cast<Hook*>(PyCapsule_GetPointer(capsule, kHookCapsule));
  if (hook == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    (*hook)(arg);
    Py_RETURN_NONE;
  });
}
PyMethodDef g_hook_def = {"_tovik_core_hook", call_hook, METH_O, nullptr};

}  // namespace

Ref make_hook(Hook hook) {
  auto owned = std::make_unique<Hook>(std::move(hook));
  Ref capsule = Ref::steal(check(PyCapsule_New(owned.get(), kHookCapsule, [](PyObject* c) {
    std::unique_ptr<Hook>(static_cast<Hook*>(PyCapsule_GetPointer(c, kHookCapsule)));
  })));
  owned.release();  // now owned by the capsule
  return Ref::steal(check(PyCFunction_New(&g_hook_def, capsule.get())));
}

// ---- outcomes --------------------------------------------------------------------------

Outcome outcome_none() {
  return []() -> PyObject* { Py_RETURN_NONE; };
}
Outcome outcome_str(std::string text) {
  return [text = std::move(text)]() -> PyObject* {
    return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  };
}
Outcome outcome_bool(bool value) {
  return [value]() -> PyObject* { return PyBool_FromLong(value); };
}
Outcome outcome_error(PyObject* exc_type, std::string message) {
  return [exc_type, message = std::move(message)]() -> PyObject* {
    PyErr_SetString(exc_type, message.c_str());
    return nullptr;
  };
}

// ---- delivery --------------------------------------------------------------------------

LoopDelivery::LoopDelivery(PyObject* loop) : loop_(share(loop)) {
  Ref method = Ref::steal(check(PyObject_GetAttrString(loop, "create_future")));
  create_future_ = share(method.get());
}

Ref LoopDelivery::create_future() const {
  return Ref::steal(check(PyObject_CallNoArgs(shared_get(create_future_))));
}

LoopDelivery::~LoopDelivery() = default;

std::shared_ptr<LoopDelivery> LoopDelivery::for_loop(PyObject* loop) {
  auto& map = deliveries();
  auto it = map.find(loop);
  if (it != map.end()) {
    if (auto existing = it->second.lock()) return existing;
  }
  // Forget channels of loops that are gone before adding one.
  for (auto i = map.begin(); i != map.end();) {
    i = i->second.expired() ? map.erase(i) : std::next(i);
  }
  auto created = std::make_shared<LoopDelivery>(loop);
  map[loop] = created;
  return created;
}

namespace {
thread_local const LoopDelivery* t_running = nullptr;
}  // namespace

RunningLoopScope::RunningLoopScope(const LoopDelivery* delivery) noexcept : previous_(t_running) {
  t_running = delivery;
}
RunningLoopScope::~RunningLoopScope() {
  t_running = previous_;
}
const LoopDelivery* RunningLoopScope::current() noexcept {
  return t_running;
}

bool LoopDelivery::running_here() const {
  if (t_running != nullptr) return t_running == this;
  Ref running = Ref::steal(check(PyObject_CallNoArgs(names().running_loop_or_none.get())));
  return running.get() == loop();
}

void hand_to_future(const std::shared_ptr<LoopDelivery>& delivery, const SharedObject& future,
                    Outcome outcome) noexcept {
  bool here = false;
  try {
    here = delivery->running_here();
  } catch (...) {  // unknown: the batched delivery is right on any thread
    set_python_error_from_current_exception();
    report_unraisable(delivery->loop());
  }
  if (here) {
    complete_future(shared_get(future), outcome);
  } else {
    LoopDelivery::deliver(delivery, future, std::move(outcome));
  }
}

void LoopDelivery::deliver(const std::shared_ptr<LoopDelivery>& self, SharedObject future,
                           Outcome outcome) noexcept {
  bool wake = false;
  bool queued = false;
  uint64_t batch = 0;
  {
    std::lock_guard lock(self->mutex_);
    try {
      // emplace_back consumes its arguments only once the room exists: on failure `outcome`
      // is still ours and is dropped below, outside the lock, releasing what it carries.
      self->pending_.emplace_back(std::move(future), std::move(outcome));
      queued = true;
      wake = !self->scheduled_;
      self->scheduled_ = true;
      if (wake) batch = ++self->batch_;
    } catch (...) {
    }
  }
  if (!queued) {
    GilGuard gil;
    if (!gil.acquired()) return;
    PyErr_NoMemory();
    PyErr_WriteUnraisable(self->loop());
    ExceptionStash stash;
    outcome = {};
    return;
  }
  if (!wake) return;  // the loop is already due to run this batch
  GilGuard gil;
  if (!gil.acquired()) return;  // finalizing: the outcome is dropped with the process
  schedule_drain(self, batch);
}

namespace {
// What a scheduled drain callback owns. If the loop drops the callback without running it
// (closed after accepting it), the batch must not stay stuck behind `scheduled_`.
struct DrainTicket {
  std::shared_ptr<LoopDelivery> delivery;
  uint64_t batch;
  bool ran = false;
};
}  // namespace

void LoopDelivery::schedule_drain(const std::shared_ptr<LoopDelivery>& self,
                                  uint64_t batch) noexcept {
  std::unique_ptr<DrainTicket> owned;
  try {
    owned = std::make_unique<DrainTicket>(DrainTicket{self, batch});
  } catch (...) {
    PyErr_NoMemory();
  }
  PyObject* capsule = nullptr;
  if (owned) {
    // The destructor is a C callback: abandoning a batch never throws.
    capsule = PyCapsule_New(owned.get(), kDeliveryCapsule, [](PyObject* c) {
      std::unique_ptr<DrainTicket> ticket(
          static_cast<DrainTicket*>(PyCapsule_GetPointer(c, kDeliveryCapsule)));
      if (ticket && !ticket->ran) ticket->delivery->abandon_batch(ticket->batch);
    });
    if (capsule != nullptr) owned.release();
  }
  static PyMethodDef drain_def = {"_tovik_core_deliver", &LoopDelivery::drain, METH_NOARGS,
                                  nullptr};
  Ref fn = Ref::steal(capsule ? PyCFunction_New(&drain_def, capsule) : nullptr);
  Py_XDECREF(capsule);
  Ref r;
  if (fn) {
    r = Ref::steal(
        PyObject_CallMethodOneArg(self->loop(), g_names->call_soon_threadsafe.get(), fn.get()));
  }
  if (r) {
    // Another thread may close the loop after it checked that it is open but before it kept
    // the callback: then the callback would neither run nor be dropped, and the batch would
    // wait forever (keeping the loop alive through this channel). Cancelling the handle drops
    // the callback, which abandons the batch like a loop closed with the callback pending.
    if (!loop_closed(self->loop())) return;
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(r.get(), g_names->cancel.get()));
    if (!cancelled) report_unraisable(self->loop());
    return;
  }
  // The loop cannot take callbacks (closed), or no callback could be made: drop this batch
  // now (the error's traceback may keep `fn` alive), and report it unless every future in it
  // was cancelled, so nobody waits for what it carried.
  Ref error = take_exception();
  if (self->abandon_batch(batch)) {
    restore_exception(std::move(error));
    report_unraisable(self->loop());
  }
}

bool LoopDelivery::abandon_batch(uint64_t batch) noexcept {
  // Dropping the outcomes (GIL held) lets each release what it carries: a bus message goes
  // back to its queue. The next delivery schedules afresh.
  std::vector<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!scheduled_ || batch != batch_) return false;  // ran, or a later batch is pending
    dropped.swap(pending_);
    scheduled_ = false;
  }
  bool awaited = false;
  for (const Pending& p : dropped) awaited = awaited || !future_cancelled(shared_get(p.future));
  return awaited;
}

PyObject* LoopDelivery::drain(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* ticket = static_cast<DrainTicket*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
    if (ticket == nullptr) return nullptr;
    ticket->ran = true;
    ticket->delivery->run_batch();
    Py_RETURN_NONE;
  });
}

void LoopDelivery::run_batch() {
  drain_deferred_decrefs();
  std::vector<Pending> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    scheduled_ = false;
  }
  for (Pending& p : batch) {
    PyObject* future = shared_get(p.future);
    if (future_cancelled(future)) continue;  // dropped silently
    complete_future(future, p.outcome);
  }
}

void complete_future(PyObject* future, Outcome& outcome) noexcept {
  Ref value;
  try {
    value = Ref::steal(outcome());
  } catch (...) {  // a builder that failed (an allocation, a Python error) fails the future
    set_python_error_from_current_exception();
  }
  Ref r;
  if (g_names == nullptr) {  // futures exist only once the names do
    PyErr_SetString(PyExc_SystemError, "future completed before the bridge was set up");
  } else if (value) {
    r = Ref::steal(
        call_future(future, g_future_methods.set_result, g_names->set_result, value.get()));
  } else {
    Ref e = take_exception();
    if (!e) {
      PyErr_SetString(PyExc_SystemError, "outcome failed without setting an exception");
      e = take_exception();
    }
    r = Ref::steal(
        call_future(future, g_future_methods.set_exception, g_names->set_exception, e.get()));
  }
  if (!r) PyErr_WriteUnraisable(future);
}

// ---- binding ---------------------------------------------------------------------------

bool future_cancelled(PyObject* future) {
  names();
  Ref r = Ref::steal(call_future(future, g_future_methods.cancelled, g_names->cancelled, nullptr));
  if (!r) {  // an answer that cannot be had counts as not cancelled
    report_unraisable(future);
    return false;
  }
  return r.get() == Py_True;
}

bool loop_closed(PyObject* loop) {
  if (g_names == nullptr) return false;  // no loop was ever bound: nothing waits on one
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(loop, g_names->is_closed.get()));
  if (!r) {
    report_unraisable(loop);
    return false;
  }
  return r.get() == Py_True;
}

namespace {
// The delivery channel of the loop this thread used last: the common case is one loop per
// thread, which then needs no map lookup. Holds the loop's channel alive, GIL held.
thread_local std::shared_ptr<LoopDelivery> t_last_delivery;
}  // namespace

BoundFuture bind_future(bool with_context) {
  Names& n = names();
  drain_deferred_decrefs();
  BoundFuture bound;
  if (const WorkContext* current = WorkScope::current()) {
    bound.delivery = current->delivery;
    if (with_context) bound.work = std::make_shared<WorkContext>(*current);
  } else {
    Ref loop = Ref::steal(check(PyObject_CallNoArgs(n.get_running_loop.get())));
    if (!t_last_delivery || t_last_delivery->loop() != loop.get()) {
      t_last_delivery = LoopDelivery::for_loop(loop.get());
    }
    bound.delivery = t_last_delivery;
    if (with_context) {
      Ref context = Ref::steal(check(PyContext_CopyCurrent()));
      bound.work = std::make_shared<WorkContext>(
          WorkContext{share(loop.get()), share(context.get()), bound.delivery});
    }
  }
  bound.future = bound.delivery->create_future();
  return bound;
}

PyObject* resolve_now(BoundFuture& bound, Outcome outcome) {
  complete_future(bound.future.get(), outcome);
  return bound.future.release();
}

PyObject* resolve_with(BoundFuture& bound, Ref value) {
  Ref r = Ref::steal(check(call_future(bound.future.get(), g_future_methods.set_result,
                                       names().set_result, value.get())));
  return bound.future.release();
}

void on_future_done(PyObject* future, Hook hook) {
  Ref fn = make_hook(std::move(hook));
  Ref r = Ref::steal(check(call_future(future, g_future_methods.add_done_callback,
                                       names().add_done_callback, fn.get())));
}

WorkScope::WorkScope(WorkContextPtr work) : work_(std::move(work)), previous_(t_scope) {
  t_scope = this;
}
WorkScope::~WorkScope() {
  t_scope = previous_;
}
const WorkContext* WorkScope::current() noexcept {
  return t_scope ? t_scope->work_.get() : nullptr;
}

// ---- spawning --------------------------------------------------------------------------

namespace {
Outcome outcome_from_failure(std::exception_ptr error) {
  std::string message = "unknown fault";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      // Cancelled: the future is cancelled too, so this outcome is dropped unread.
      return outcome_error(PyExc_RuntimeError, "cancelled");
    }
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  return [message = std::string(kAsyncPanicPrefix) + message]() -> PyObject* {
    PyErr_SetString(async_panic_type(), message.c_str());
    return nullptr;
  };
}
}  // namespace

PyObject* spawn_awaitable(WorkFactory make_work) {
  BoundFuture bound = bind_future();
  auto delivery = bound.delivery;
  SharedObject future = share(bound.future.get());
  rt::CancelHandle cancel = rt::spawn(
      make_work(bound.work),
      [delivery, future](std::exception_ptr error, std::optional<Outcome> outcome) mutable {
        if (error || !outcome) {
          LoopDelivery::deliver(delivery, std::move(future), outcome_from_failure(error));
        } else {
          LoopDelivery::deliver(delivery, std::move(future), std::move(*outcome));
        }
      });
  try {
    on_future_done(bound.future.get(), [cancel](PyObject* fut) {
      if (future_cancelled(fut)) cancel.cancel();
    });
  } catch (...) {
    cancel.cancel();
    throw;
  }
  return bound.future.release();
}

PyObject* spawn_awaitable(asio::awaitable<Outcome> work) {
  auto holder = std::make_shared<asio::awaitable<Outcome>>(std::move(work));
  return spawn_awaitable([holder](WorkContextPtr) mutable { return std::move(*holder); });
}

}  // namespace tovik::py

#include "py/callback.hpp"

#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/immortal.hpp"
#include "py/errors.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tovik::py {

// ---- the slot --------------------------------------------------------------------------

CallbackSlot::CallbackSlot(PyObject* callback) {
  if (callback != nullptr && callback != Py_None) callback_ = share(callback);
}

// The lock is free whenever the GIL is held (see the class comment), so the fast path
// always succeeds; the slow path is kept for correctness should that ever change.
template <class F>
auto CallbackSlot::locked(F&& f) {
  if (!lock_.try_lock()) rt::block_on(lock_.lock());
  struct Release {
    rt::AsyncMutex& lock;
    ~Release() { lock.unlock(); }
  } release{lock_};
  return f();
}

Ref CallbackSlot::get() {
  return locked([&] { return Ref::borrow(shared_get(callback_)); });
}

void CallbackSlot::set(PyObject* callback) {
  SharedObject next;
  if (callback != nullptr && callback != Py_None) next = share(callback);
  // The old callable is released after the lock: its finalizer may run Python code that
  // calls back into this slot.
  locked([&] { callback_.swap(next); });
}

int CallbackSlot::traverse(visitproc visit, void* arg) const {
  Py_VISIT(shared_get(callback_));
  return 0;
}

void CallbackSlot::clear() {
  set(nullptr);
}

int traverse_slot(const CallbackSlotPtr& slot, visitproc visit, void* arg) {
  if (!slot || slot.use_count() != 1) return 0;
  return slot->traverse(visit, arg);
}

void clear_slot(const CallbackSlotPtr& slot) {
  if (slot && slot.use_count() == 1) slot->clear();
}

// ---- error texts -----------------------------------------------------------------------

namespace {

std::string utf8_of(PyObject* text) {
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

std::string error_text(PyObject* exc) {
  ExceptionStash stash;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  std::string text;
  Ref qualname = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    text = utf8_of(qualname.get());
  } else {
    PyErr_Clear();
    text = Py_TYPE(exc)->tp_name;
  }
  text += ": ";
  Ref message = Ref::steal(PyObject_Str(exc));
  if (message) {
    text += utf8_of(message.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

Outcome outcome_raise(const CallbackResult& failed) {
  return [exception = failed.exception, error = failed.error]() -> PyObject* {
    if (PyObject* exc = shared_get(exception)) {
      restore_exception(Ref::borrow(exc));
    } else {
      PyErr_SetString(PyExc_RuntimeError, error.c_str());
    }
    return nullptr;
  };
}

// ---- the invocation --------------------------------------------------------------------

namespace {

CallbackResult failed_with(Ref exc) {
  CallbackResult r;
  r.status = CallbackResult::Status::Failed;
  if (exc) {
    r.error = error_text(exc.get());
    r.exception = share(exc.get());
  } else {
    r.error = "RuntimeError: unknown failure";
  }
  return r;
}

// The exception in flight (GIL held), also after a C++ exception was thrown.
CallbackResult failed_now() {
  return failed_with(take_exception());
}

// A failure made here, as a RuntimeError with `message` (GIL held).
CallbackResult failed_runtime(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return failed_now();
}

// Ends the work as if it had been cancelled (the interpreter is finalizing).
[[noreturn]] void throw_abandoned() {
  throw std::system_error(asio::error::operation_aborted);
}

// The report of one invocation: completed once by whoever finishes first, waited for once.
struct Report {
  std::mutex mutex;  // guards everything below
  rt::WaitList waiters;
  bool ready = false;
  CallbackResult result;
  // The interpreter is finalizing: the run is abandoned like a cancelled one, so a job is
  // never recorded as run (nor an "at" job disabled) when its callback could not be called.
  bool abandoned = false;

  std::vector<rt::WaitEntryPtr> grant() {
    std::vector<rt::WaitEntryPtr> granted;
    if (ready && !waiters.empty()) granted.push_back(waiters.pop_front());
    return granted;
  }
  // Any thread; a second report is ignored.
  void finish(CallbackResult r) { settle(std::move(r), false); }
  void abandon() { settle({}, true); }

 private:
  void settle(CallbackResult r, bool abandon_run) {
    std::vector<rt::WaitEntryPtr> granted;
    {
      std::lock_guard lock(mutex);
      if (ready) return;
      ready = true;
      abandoned = abandon_run;
      result = std::move(r);
      granted = grant();
    }
    for (auto& g : granted) g->complete({});
  }
};
using ReportPtr = std::shared_ptr<Report>;

// Reports a failure if the callable that carries it is dropped without having run: the loop
// was closed with it still queued, or the task was destroyed unfinished. Destroyed with the
// GIL held (it lives inside a Python callable).
struct RunGuard {
  ReportPtr report;
  bool ran = false;
  explicit RunGuard(ReportPtr r) : report(std::move(r)) {}
  RunGuard(RunGuard&& o) noexcept : report(std::move(o.report)), ran(std::exchange(o.ran, true)) {}
  RunGuard& operator=(RunGuard&&) = delete;
  ~RunGuard() {
    if (ran || !report) return;
    if (!gate_open()) {
      report->abandon();  // dropped while the interpreter finalizes
      return;
    }
    ExceptionStash stash;
    report->finish(failed_runtime("Event loop is closed"));
  }
};

struct AsyncioNames {
  Ref ensure_future, call_soon_threadsafe, result, context_kwnames;
};

AsyncioNames& asyncio_names() {
  // Kept for the life of the process (GIL held on first use).
  static AsyncioNames& n = []() -> AsyncioNames& {
    static Immortal<AsyncioNames> kept;
    AsyncioNames& names = kept.get();
    Ref asyncio = Ref::steal(check(PyImport_ImportModule("asyncio")));
    names.ensure_future = Ref::steal(check(PyObject_GetAttrString(asyncio.get(), "ensure_future")));
    names.call_soon_threadsafe =
        Ref::steal(check(PyUnicode_InternFromString("call_soon_threadsafe")));
    names.result = Ref::steal(check(PyUnicode_InternFromString("result")));
    names.context_kwnames = Ref::steal(check(Py_BuildValue("(s)", "context")));
    return names;
  }();
  return n;
}

// The task's outcome, on the loop thread with the GIL held.
CallbackResult outcome_of_task(PyObject* task) {
  Ref value = Ref::steal(PyObject_CallMethodNoArgs(task, asyncio_names().result.get()));
  if (!value) return failed_now();  // its exception, or CancelledError
  CallbackResult r;
  r.status = CallbackResult::Status::Returned;
  r.value = share(value.get());
  return r;
}

// The loop step: wraps the returned object into a task and watches it (loop thread, GIL
// held, run under the work's context).
void wrap_on_loop(const ReportPtr& report, Ref returned) {
  Ref task = Ref::steal(PyObject_CallOneArg(asyncio_names().ensure_future.get(), returned.get()));
  if (!task) {
    report->finish(failed_now());  // not awaitable
    return;
  }
  try {
    on_future_done(task.get(), [guard = RunGuard(report)](PyObject* done) mutable {
      guard.ran = true;
      guard.report->finish(outcome_of_task(done));
    });
  } catch (...) {
    set_python_error_from_current_exception();
    report->finish(failed_now());
  }
}

// Steps 1 to 5 with the GIL held. Returns the result when it is known at once (no
// callback, the call raised, the loop refused the step); otherwise the loop reports it.
std::optional<CallbackResult> call_and_hand_over(CallbackSlot& slot, const WorkContextPtr& work,
                                                 ArgumentBuilder& make_argument,
                                                 const ReportPtr& report) {
  GilGuard gil;
  if (!gil.acquired()) throw_abandoned();
  Ref callback = slot.get();
  if (!callback) return CallbackResult{};
  Ref returned;
  try {
    WorkScope scope(work);
    Ref argument = make_argument();
    returned = Ref::steal(PyObject_CallOneArg(callback.get(), argument.get()));
  } catch (...) {
    set_python_error_from_current_exception();
  }
  if (!returned) return failed_now();
  try {
    AsyncioNames& n = asyncio_names();
    Ref step = make_hook(
        [report, returned = std::move(returned), guard = RunGuard(report)](PyObject*) mutable {
          guard.ran = true;
          wrap_on_loop(report, std::move(returned));
        });
    PyObject* argv[] = {shared_get(work->loop), step.get(), Py_None, shared_get(work->context)};
    Ref r = Ref::steal(PyObject_VectorcallMethod(n.call_soon_threadsafe.get(), argv,
                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 n.context_kwnames.get()));
    if (!r) {
      // Reported before `step` is dropped, so the loop's own error wins over the guard's.
      CallbackResult failure = failed_now();
      return failure;
    }
  } catch (...) {
    set_python_error_from_current_exception();
    return failed_now();
  }
  return std::nullopt;
}

asio::awaitable<CallbackResult> wait_for(ReportPtr report) {
  auto initiation = [report](auto handler) {
    rt::WaitEntryPtr entry = rt::make_wait_entry(std::move(handler), report);
    std::vector<rt::WaitEntryPtr> granted;
    {
      std::lock_guard lock(report->mutex);
      report->waiters.push_back(entry);
      granted = report->grant();
    }
    for (auto& g : granted) g->complete({});
  };
  // Built outside the co_await expression: see the note on co_await in runtime.hpp.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(initiation), asio::use_awaitable);
  co_await std::move(wait);
  CallbackResult result;
  {
    std::lock_guard lock(report->mutex);
    if (report->abandoned) throw_abandoned();
    result = std::move(report->result);
  }
  co_return result;
}

}  // namespace

asio::awaitable<CallbackResult> invoke_callback(CallbackSlotPtr slot, WorkContextPtr work,
                                                ArgumentBuilder make_argument) {
  auto report = std::make_shared<Report>();
  std::optional<CallbackResult> known = call_and_hand_over(*slot, work, make_argument, report);
  if (known) co_return std::move(*known);
  CallbackResult result = co_await wait_for(std::move(report));
  co_return result;
}

}  // namespace tovik::py

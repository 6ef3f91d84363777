// Python class HeartbeatService: a tick loop that reads HEARTBEAT.md and, when it holds a
// task, asks the host's callback to run an agent turn with the heartbeat prompt.
//
// Shared state: the running flag (atomic, see RunFlag) and the callback slot are held through
// shared handles, so a pending loop or trigger keeps them after the Python object is gone. The
// remaining fields are fixed at construction and copied into the work.
#include "heartbeat/heartbeat_py.hpp"

#include <atomic>
#include <memory>

#include "common/result.hpp"
#include "common/text.hpp"
#include "cron/service_clock.hpp"
#include "cron/service_run_flag.hpp"
#include "heartbeat/heartbeat.hpp"
#include "py/args.hpp"
#include "py/callback.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/members.hpp"
#include "py/types.hpp"
#include "runtime/runtime.hpp"

namespace tovik::heartbeat {
namespace {

using py::CallbackResult;
using py::Ref;
using RunningFlag = std::shared_ptr<cron::RunFlag>;

// The boxed state behind each HeartbeatService. workspace, interval_s and enabled are set once in
// heartbeat_new. running and slot are shared pointers: start and trigger_now copy the pointers,
// not the objects, into the work they spawn. A stop() or set_callback() call on the Python object
// therefore still reaches loops that are already running.
struct HeartbeatBox {
  std::string workspace;  // file-system bytes
  // Kept when __new__ is not given interval_s.
  uint64_t interval_s = kDefaultIntervalS;
  bool enabled = true;
  // Each box gets its own flag, so two services never stop each other.
  RunningFlag running = std::make_shared<cron::RunFlag>();
  py::CallbackSlotPtr slot;

  // Hooks for Python's cycle collector (visitproc is its visitor type), forwarded to the slot
  // helpers so a callback that refers back to the service can be collected.
  int traverse(visitproc visit, void* arg) const { return py::traverse_slot(slot, visit, arg); }
  void clear() { py::clear_slot(slot); }
};

HeartbeatBox& box(PyObject* self) {
  return py::unbox<HeartbeatBox>(self);
}

// Converts seconds to milliseconds, saturating at cron::kNever instead of overflowing. For
// example, 30 gives 30000. kMax is kNever/1000 rounded down, so any interval_s up to kMax
// multiplies to at most kNever, and anything larger maps straight to kNever.
int64_t interval_ms(uint64_t interval_s) {
  constexpr uint64_t kMax = uint64_t(cron::kNever) / 1000;
  return interval_s > kMax ? cron::kNever : int64_t(interval_s * 1000);
}

// Calls the callback with the heartbeat prompt.
asio::awaitable<CallbackResult> invoke_with_prompt(py::CallbackSlotPtr slot,
                                                   py::WorkContextPtr work) {
  py::ArgumentBuilder prompt = [] { return py::str(kHeartbeatPrompt); };
  auto op = py::invoke_callback(std::move(slot), std::move(work), std::move(prompt));
  CallbackResult result = co_await std::move(op);
  co_return result;
}

// The "TypeError: ..." text for a reply that is not a str (GIL held).
std::string not_a_str(PyObject* value) {
  return "TypeError: " + py::cannot_convert(value, "str");
}

// The error of a tick whose callback failed or answered something that is not a str.
Error callback_error(std::string text) {
  return Error{Error::Kind::Runtime, 0, "Callback error: " + std::move(text)};
}

// One tick; its error is logged by the loop.
asio::awaitable<Result<>> tick_inner(std::string workspace, py::CallbackSlotPtr slot,
                                     py::WorkContextPtr work) {
  // Reads the file on the blocking pool so disk I/O never stalls the event loop. If
  // is_heartbeat_empty holds, which includes an absent result, the tick succeeds without calling
  // the callback.
  auto read = [workspace = std::move(workspace)] { return read_heartbeat_file(workspace); };
  auto read_op = rt::run_blocking(std::move(read));
  std::optional<std::string> text = co_await std::move(read_op);
  if (is_heartbeat_empty(text)) co_return Result<>();
  log_line("Checking for tasks...");
  auto op = invoke_with_prompt(std::move(slot), std::move(work));
  CallbackResult result = co_await std::move(op);
  // No callback has been set yet: the tick counts as quiet success.
  if (result.status == CallbackResult::Status::NoCallback) co_return Result<>();
  // The loop logs this as "Error: Callback error: <text>" and keeps ticking.
  if (result.status == CallbackResult::Status::Failed) co_return callback_error(result.error);
  std::string reply;
  {
    // Inspecting and converting the Python reply needs the interpreter lock.
    py::GilGuard gil;
    if (!gil.acquired()) co_return Result<>();  // the interpreter is finalizing
    PyObject* value = py::shared_get(result.value);
    // A non-str reply becomes "Callback error: TypeError: ...".
    if (!PyUnicode_Check(value)) co_return callback_error(not_a_str(value));
    Py_ssize_t n = 0;
    // The UTF-8 conversion can fail, for example on a str holding lone surrogates. The pending
    // Python exception is then taken, so none stays set, and its text becomes the tick's error.
    const char* s = PyUnicode_AsUTF8AndSize(value, &n);
    if (s == nullptr) {
      Ref exc = py::take_exception();
      co_return callback_error(py::error_text(exc.get()));
    }
    // The bytes are copied out so the logging below runs without the interpreter lock.
    reply.assign(s, size_t(n));
    result.value.reset();  // dropped with the GIL held
  }
  // is_heartbeat_ok decides which of the two log lines a completed tick writes.
  log_line(is_heartbeat_ok(reply) ? "OK (no action needed)" : "Completed task");
  co_return Result<>();
}

// Runs for as long as running->keeps(generation) holds. The generation is the one start() returned
// when it spawned this loop. Because the sleep comes first, the first tick happens one full
// interval after start. The awaitable resolves to None when the loop ends.
asio::awaitable<py::Outcome> tick_loop(std::string workspace, uint64_t interval_s,
                                       RunningFlag running, uint64_t generation,
                                       py::CallbackSlotPtr slot, py::WorkContextPtr work) {
  log_line("Started (every " + std::to_string(interval_s) + "s)");
  while (running->keeps(generation)) {
    auto sleep = cron::sleep_for_ms(interval_ms(interval_s));
    co_await std::move(sleep);
    // Checked again after the sleep, so a stop during the wait does not run one more tick.
    if (!running->keeps(generation)) break;
    auto tick = tick_inner(workspace, slot, work);
    const Result<> ticked = co_await std::move(tick);
    // A failed tick is only logged; the loop goes on to the next interval.
    if (!ticked) log_line("Error: " + ticked.error().text);
  }
  co_return py::outcome_none();
}

// Unlike a tick, this does not read HEARTBEAT.md. It calls the callback directly and hands its
// reply to the awaiting Python code: None without a callback, the callback's exception when it
// failed, and the str reply otherwise.
asio::awaitable<py::Outcome> trigger_work(py::CallbackSlotPtr slot, py::WorkContextPtr work) {
  auto op = invoke_with_prompt(std::move(slot), std::move(work));
  CallbackResult result = co_await std::move(op);
  switch (result.status) {
    case CallbackResult::Status::NoCallback:
      co_return py::outcome_none();
    case CallbackResult::Status::Failed:
      co_return py::outcome_raise(result);
    case CallbackResult::Status::Returned:
      break;
  }
  // Checked on the loop thread, where the outcome is built with the GIL held.
  co_return [value = std::move(result.value)]() -> PyObject* {
    // A non-str reply raises TypeError in the awaiter, signalled by returning nullptr with the
    // error set. A str gets its own reference because the captured holder drops its reference
    // afterwards.
    PyObject* v = py::shared_get(value);
    if (!PyUnicode_Check(v)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert(v, "str").c_str());
      return nullptr;
    }
    Py_INCREF(v);
    return v;
  };
}

// ---- Python surface --------------------------------------------------------------------

const py::ParamList<4> kNew{
    "HeartbeatService.__new__", {"workspace", "on_heartbeat", "interval_s", "enabled"}, 1};
const py::ParamList<1> kSetCallback{"HeartbeatService.set_callback", {"callback"}, 1};

// Only workspace is needed; interval_s and enabled keep the box defaults when they are not
// supplied.
Ref heartbeat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<4> a(kNew, args, kwargs);
  HeartbeatBox value;
  value.workspace = py::as_path(a[0], "workspace");
  PyObject* callback = a[1];
  if (a.given(2)) value.interval_s = py::as_u64(a[2], "interval_s");
  if (a[3] != nullptr) value.enabled = py::as_bool(a[3], "enabled");
  // The slot is created even when on_heartbeat is absent, so a later set_callback fills the same
  // slot that spawned work already holds.
  value.slot = std::make_shared<py::CallbackSlot>(callback);
  return Ref::steal(py::box(type, std::move(value)));
}

Ref start(PyObject* self, py::Call call) {
  py::parse_no_args("HeartbeatService.start", call);
  HeartbeatBox& b = box(self);
  // A disabled service spawns nothing and leaves the running flag untouched. It returns a future
  // already resolved to None, so callers can await start() either way.
  if (!b.enabled) {
    py::BoundFuture bound = py::bind_future(false);
    return Ref::steal(py::resolve_now(bound, py::outcome_none()));
  }
  // Each call takes a fresh generation and spawns a new loop with copies of the current fields.
  const uint64_t generation = b.running->start();
  return Ref::steal(
      py::spawn_awaitable([workspace = b.workspace, interval_s = b.interval_s, running = b.running,
                           generation, slot = b.slot](py::WorkContextPtr work) mutable {
        return tick_loop(std::move(workspace), interval_s, std::move(running), generation,
                         std::move(slot), std::move(work));
      }));
}

Ref stop(PyObject* self, py::Call call) {
  py::parse_no_args("HeartbeatService.stop", call);
  // Only the flag changes, and None is returned at once. A running loop notices at its next keeps
  // check.
  box(self).running->stop();
  return py::none();
}

// Works whether or not the service is enabled or running; every call spawns its own independent
// callback run.
Ref trigger_now(PyObject* self, py::Call call) {
  py::parse_no_args("HeartbeatService.trigger_now", call);
  return Ref::steal(py::spawn_awaitable([slot = box(self).slot](py::WorkContextPtr work) mutable {
    return trigger_work(std::move(slot), std::move(work));
  }));
}

Ref set_callback(PyObject* self, py::Call call) {
  py::Args<1> a(kSetCallback, call);
  // Replaces the callback inside the shared slot, so running loops use the new one on their later
  // ticks.
  box(self).slot->set(a[0]);
  return py::none();
}

Ref get_is_running(PyObject* self) {
  // Reports the flag, not whether a loop coroutine is still alive.
  return py::boolean(box(self).running->is_set());
}
Ref get_heartbeat_file(PyObject* self) {
  // str_lossy keeps a workspace path with non-UTF-8 bytes readable.
  return py::str_lossy(heartbeat_file(box(self).workspace));
}

// Produces text such as HeartbeatService(workspace=..., interval=30s, enabled=true,
// running=false), with the workspace quoted after a lossy decode.
Ref heartbeat_repr(PyObject* self) {
  const HeartbeatBox& b = box(self);
  std::string text = "HeartbeatService(workspace=";
  text += text::quoted(text::decode_lossy(b.workspace));
  text += ", interval=" + std::to_string(b.interval_s) + "s, enabled=";
  text += b.enabled ? "true" : "false";
  text += ", running=";
  text += b.running->is_set() ? "true" : "false";
  text += ")";
  return py::str(text);
}

PyMethodDef g_methods[] = {
    py::method<start>("start", "start($self)\n--\n\nStart the heartbeat service."),
    py::method<stop>("stop", "stop($self)\n--\n\nStop the heartbeat service."),
    py::method<trigger_now>("trigger_now",
                            "trigger_now($self)\n--\n\nManually trigger a heartbeat."),
    py::method<set_callback>("set_callback",
                             "set_callback($self, callback)\n--\n\nSet the callback function."),
    py::kEndMethods};

// enabled and interval_s are read straight from the box; is_running and heartbeat_file are
// computed on each access.
PyGetSetDef g_getset[] = {
    py::property<py::get_field<HeartbeatBox, &HeartbeatBox::enabled>>("enabled",
                                                                      "Check if enabled."),
    py::property<py::get_field<HeartbeatBox, &HeartbeatBox::interval_s>>(
        "interval_s", "Get interval in seconds."),
    py::property<get_is_running>("is_running", "Check if the service is running."),
    py::property<get_heartbeat_file>("heartbeat_file", "Get the heartbeat file path."),
    py::kEndProperties};

}  // namespace

// Registers the boxed type with a custom repr, the four methods and the four read-only properties.
Ref make_heartbeat_service_type() {
  auto spec = py::class_spec<HeartbeatBox>(
      "HeartbeatService",
      "HeartbeatService(workspace, on_heartbeat=None, interval_s=None, enabled=True)\n--\n\n"
      "Periodic heartbeat service that wakes the agent to check for tasks.\n\n"
      "The agent reads HEARTBEAT.md from the workspace and executes any\n"
      "tasks listed there. If nothing needs attention, it replies HEARTBEAT_OK.",
      &py::new_entry<heartbeat_new>);
  spec.repr = &py::repr_entry<heartbeat_repr>;
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::heartbeat

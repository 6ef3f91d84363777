// Python class HeartbeatService: a tick loop that reads HEARTBEAT.md and, when it holds a
// task, asks the host's callback to run an agent turn with the heartbeat prompt.
//
// Shared state: the running flag (atomic, see RunFlag) and the callback slot are held through
// shared handles, so a pending loop or trigger keeps them after the Python object is gone. The
// remaining fields are fixed at construction and copied into the work.
#include "heartbeat/heartbeat_py.hpp"

#include <atomic>
#include <memory>

#include "common/text.hpp"
#include "cron/service_clock.hpp"
#include "cron/service_run_flag.hpp"
#include "heartbeat/heartbeat.hpp"
#include "py/args.hpp"
#include "py/callback.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"
#include "runtime/runtime.hpp"

namespace tovik::heartbeat {
namespace {

using py::CallbackResult;
using py::Ref;
using RunningFlag = std::shared_ptr<cron::RunFlag>;

struct HeartbeatBox {
  std::string workspace;  // file-system bytes
  uint64_t interval_s = kDefaultIntervalS;
  bool enabled = true;
  RunningFlag running = std::make_shared<cron::RunFlag>();
  py::CallbackSlotPtr slot;

  int traverse(visitproc visit, void* arg) const { return py::traverse_slot(slot, visit, arg); }
  void clear() { py::clear_slot(slot); }
};

HeartbeatBox& box(PyObject* self) {
  return py::unbox<HeartbeatBox>(self);
}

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

// One tick; an error message when it failed.
asio::awaitable<std::optional<std::string>> tick_inner(std::string workspace,
                                                       py::CallbackSlotPtr slot,
                                                       py::WorkContextPtr work) {
  auto read = [workspace = std::move(workspace)] { return read_heartbeat_file(workspace); };
  auto read_op = rt::run_blocking(std::move(read));
  std::optional<std::string> text = co_await std::move(read_op);
  if (is_heartbeat_empty(text)) co_return std::nullopt;
  log_line("Checking for tasks...");
  auto op = invoke_with_prompt(std::move(slot), std::move(work));
  CallbackResult result = co_await std::move(op);
  if (result.status == CallbackResult::Status::NoCallback) co_return std::nullopt;
  if (result.status == CallbackResult::Status::Failed) co_return "Callback error: " + result.error;
  std::string reply;
  {
    py::GilGuard gil;
    if (!gil.acquired()) co_return std::nullopt;  // the interpreter is finalizing
    PyObject* value = py::shared_get(result.value);
    if (!PyUnicode_Check(value)) co_return "Callback error: " + not_a_str(value);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value, &n);
    if (s == nullptr) {
      Ref exc = py::take_exception();
      co_return "Callback error: " + py::error_text(exc.get());
    }
    reply.assign(s, size_t(n));
    result.value.reset();  // dropped with the GIL held
  }
  log_line(is_heartbeat_ok(reply) ? "OK (no action needed)" : "Completed task");
  co_return std::nullopt;
}

asio::awaitable<py::Outcome> tick_loop(std::string workspace, uint64_t interval_s,
                                       RunningFlag running, uint64_t generation,
                                       py::CallbackSlotPtr slot, py::WorkContextPtr work) {
  log_line("Started (every " + std::to_string(interval_s) + "s)");
  while (running->keeps(generation)) {
    auto sleep = cron::sleep_for_ms(interval_ms(interval_s));
    co_await std::move(sleep);
    if (!running->keeps(generation)) break;
    auto tick = tick_inner(workspace, slot, work);
    std::optional<std::string> error = co_await std::move(tick);
    if (error) log_line("Error: " + *error);
  }
  co_return py::outcome_none();
}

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

PyObject* heartbeat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    py::Args<4> a(kNew, args, kwargs);
    HeartbeatBox value;
    value.workspace = py::as_path(a[0], "workspace");
    PyObject* callback = a[1];
    if (a.given(2)) value.interval_s = py::as_u64(a[2], "interval_s");
    if (a[3] != nullptr) value.enabled = py::as_bool(a[3], "enabled");
    value.slot = std::make_shared<py::CallbackSlot>(callback);
    return py::box(type, std::move(value));
  });
}

TOVIK_METHOD(start, {
  (void)args;
  py::parse_no_args("HeartbeatService.start", nargs, kwnames);
  HeartbeatBox& b = box(self);
  if (!b.enabled) {
    py::BoundFuture bound = py::bind_future(false);
    return py::resolve_now(bound, py::outcome_none());
  }
  const uint64_t generation = b.running->start();
  return py::spawn_awaitable([workspace = b.workspace, interval_s = b.interval_s,
                              running = b.running, generation,
                              slot = b.slot](py::WorkContextPtr work) mutable {
    return tick_loop(std::move(workspace), interval_s, std::move(running), generation,
                     std::move(slot), std::move(work));
  });
})

TOVIK_METHOD(stop, {
  (void)args;
  py::parse_no_args("HeartbeatService.stop", nargs, kwnames);
  box(self).running->stop();
  Py_RETURN_NONE;
})

TOVIK_METHOD(trigger_now, {
  (void)args;
  py::parse_no_args("HeartbeatService.trigger_now", nargs, kwnames);
  return py::spawn_awaitable([slot = box(self).slot](py::WorkContextPtr work) mutable {
    return trigger_work(std::move(slot), std::move(work));
  });
})

TOVIK_METHOD(set_callback, {
  py::Args<1> a(kSetCallback, args, nargs, kwnames);
  box(self).slot->set(a[0]);
  Py_RETURN_NONE;
})

PyObject* get_enabled(PyObject* self, void*) {
  return py::guarded([&] { return py::boolean(box(self).enabled).release(); });
}
PyObject* get_interval_s(PyObject* self, void*) {
  return py::guarded([&] { return py::uinteger(box(self).interval_s).release(); });
}
PyObject* get_is_running(PyObject* self, void*) {
  return py::guarded([&] { return py::boolean(box(self).running->is_set()).release(); });
}
PyObject* get_heartbeat_file(PyObject* self, void*) {
  return py::guarded([&] { return py::str_lossy(heartbeat_file(box(self).workspace)).release(); });
}

PyObject* heartbeat_repr(PyObject* self) {
  return py::guarded([&] {
    const HeartbeatBox& b = box(self);
    std::string text = "HeartbeatService(workspace=";
    text += text::quoted(text::decode_lossy(b.workspace));
    text += ", interval=" + std::to_string(b.interval_s) + "s, enabled=";
    text += b.enabled ? "true" : "false";
    text += ", running=";
    text += b.running->is_set() ? "true" : "false";
    text += ")";
    return py::str(text).release();
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef g_methods[] = {
    {"start", TOVIK_FASTCALL(start), kFast, "start($self)\n--\n\nStart the heartbeat service."},
    {"stop", TOVIK_FASTCALL(stop), kFast, "stop($self)\n--\n\nStop the heartbeat service."},
    {"trigger_now", TOVIK_FASTCALL(trigger_now), kFast,
     "trigger_now($self)\n--\n\nManually trigger a heartbeat."},
    {"set_callback", TOVIK_FASTCALL(set_callback), kFast,
     "set_callback($self, callback)\n--\n\nSet the callback function."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_getset[] = {
    {"enabled", get_enabled, nullptr, "Check if enabled.", nullptr},
    {"interval_s", get_interval_s, nullptr, "Get interval in seconds.", nullptr},
    {"is_running", get_is_running, nullptr, "Check if the service is running.", nullptr},
    {"heartbeat_file", get_heartbeat_file, nullptr, "Get the heartbeat file path.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

Ref make_heartbeat_service_type() {
  auto spec = py::class_spec<HeartbeatBox>(
      "HeartbeatService",
      "HeartbeatService(workspace, on_heartbeat=None, interval_s=None, enabled=True)\n--\n\n"
      "Periodic heartbeat service that wakes the agent to check for tasks.\n\n"
      "The agent reads HEARTBEAT.md from the workspace and executes any\n"
      "tasks listed there. If nothing needs attention, it replies HEARTBEAT_OK.",
      heartbeat_new);
  spec.repr = heartbeat_repr;
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::heartbeat

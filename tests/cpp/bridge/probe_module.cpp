// The module `handoff_probe`: one queue of numbers whose consumers wait on asyncio loops,
// served through py/handoff.hpp like the message bus's queues.
//
// Thread rules: `g_queue` is read and replaced with the GIL held; publisher threads copy it
// before they start. The queue guards itself.
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bus/message_queue.hpp"
#include "embedded.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/handoff.hpp"

namespace tovik::test {
namespace {

using py::Call;
using py::Ref;
using Queue = bus::MessageQueue<long>;

PyObject* wrap_number(long&& n) {
  return PyLong_FromLong(n);
}

constexpr const char* kClosed = "probe queue closed";

std::shared_ptr<Queue> g_queue = std::make_shared<Queue>();

// Drops the queue (its waiters and items) and starts an empty one.
Ref reset(PyObject*, Call call) {
  py::parse_no_args("reset", call);
  g_queue->clear();
  g_queue = std::make_shared<Queue>();
  return py::none();
}

// Awaitable: the next number, as MessageBus.consume_inbound.
Ref consume(PyObject*, Call call) {
  py::parse_no_args("consume", call);
  return py::consume_item<Queue, &wrap_number>(g_queue, kClosed);
}

const py::ParamList<1> kPublish{"publish", {"n"}, 1};

// Awaitable, from a running loop: as MessageBus.publish_inbound.
Ref publish(PyObject*, Call call) {
  py::Args<1> a(kPublish, call);
  return py::publish_item(g_queue, long(py::as_i64(a[0], "n")));
}

const py::ParamList<4> kFromThreads{
    "publish_from_threads", {"threads", "first", "count", "pause_us"}, 3};

// Publishes `count` numbers from each of `threads` native threads (thread t publishes
// first + t * count onwards), each number under the GIL taken for it alone, as runtime
// threads do, pausing `pause_us` microseconds between numbers (so that consumers are waiting
// when most arrive); returns once all are published (waiting without the GIL).
Ref publish_from_threads(PyObject*, Call call) {
  py::Args<4> a(kFromThreads, call);
  int64_t threads = py::as_i64(a[0], "threads");
  int64_t first = py::as_i64(a[1], "first");
  int64_t count = py::as_i64(a[2], "count");
  auto pause = std::chrono::microseconds(a.given(3) ? py::as_i64(a[3], "pause_us") : 0);
  std::shared_ptr<Queue> queue = g_queue;
  std::vector<std::thread> publishers;
  for (int64_t t = 0; t < threads; ++t) {
    publishers.emplace_back([queue, start = first + t * count, count, pause] {
      for (int64_t i = 0; i < count; ++i) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        py::GilGuard gil;
        if (!gil.acquired()) return;
        queue->publish(long(start + i));
      }
    });
  }
  py::without_gil([&] {
    for (std::thread& p : publishers) p.join();
  });
  return py::none();
}

asio::awaitable<py::Outcome> number_after_a_hop(long n) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);  // completes on some runtime thread
  py::Outcome outcome = [n]() -> PyObject* { return PyLong_FromLong(n); };
  co_return outcome;
}

const py::ParamList<1> kEcho{"echo", {"n"}, 1};

// Awaitable: `n`, computed on the runtime and delivered from a runtime thread without the GIL.
Ref echo(PyObject*, Call call) {
  py::Args<1> a(kEcho, call);
  return Ref::steal(py::spawn_awaitable(number_after_a_hop(long(py::as_i64(a[0], "n")))));
}

// No publisher remains: waiting consumers fail with RuntimeError("probe queue closed").
Ref close(PyObject*, Call call) {
  py::parse_no_args("close", call);
  g_queue->close();
  return py::none();
}

Ref size(PyObject*, Call call) {
  py::parse_no_args("size", call);
  return py::uinteger(g_queue->size());
}

PyMethodDef g_functions[] = {py::method<reset>("reset", nullptr),
                             py::method<consume>("consume", nullptr),
                             py::method<publish>("publish", nullptr),
                             py::method<publish_from_threads>("publish_from_threads", nullptr),
                             py::method<echo>("echo", nullptr),
                             py::method<close>("close", nullptr),
                             py::method<size>("size", nullptr),
                             py::kEndMethods};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "handoff_probe",
                        nullptr,
                        -1,
                        g_functions,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

PyObject* init_probe_module() {
  return PyModule_Create(&g_module);
}

void drop_probe_queue() {
  g_queue->clear();
  g_queue.reset();
}

}  // namespace tovik::test

// Python class MessageBus: two message queues with awaitable publish and consume.
//
// Publishing and taking a queued message complete at the call (they never wait), on the
// caller's thread with the GIL held, so messages enter a queue in the order of the calls.
// A consume that has to wait registers its future as a waiter; a later publish hands the
// message to it, directly when the publisher runs on the consumer's loop thread, otherwise
// through that loop's batched delivery.
#include "bus/bus_py.hpp"

#include "bus/message_queue.hpp"
#include "messages/messages_py.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"

namespace tovik::bus {
namespace {

using messages::InboundMessage;
using messages::OutboundMessage;
using py::Ref;

template <class Msg>
struct Direction;
template <>
struct Direction<InboundMessage> {
  static constexpr const char* kClosed = "Inbound queue closed";
};
template <>
struct Direction<OutboundMessage> {
  static constexpr const char* kClosed = "Outbound queue closed";
};

template <class Msg>
using QueuePtr = std::shared_ptr<MessageQueue<Msg>>;

// The outcome of a consume handed to a waiting consumer. Until the consumer holds the
// wrapped message, the message stays here: if the outcome is dropped unread (the consumer
// was cancelled meanwhile, its loop is closed, or wrapping failed and the consumer got the
// error instead), the message goes back to the front of the queue instead of being lost.
template <class Msg>
struct HandOff {
  std::optional<Msg> msg;
  std::weak_ptr<MessageQueue<Msg>> queue;
  HandOff(Msg m, std::weak_ptr<MessageQueue<Msg>> q) : msg(std::move(m)), queue(std::move(q)) {}
  HandOff(HandOff&& o) noexcept : msg(std::move(o.msg)), queue(std::move(o.queue)) {
    o.msg.reset();
  }
  // Requeueing may hand the message to another waiter, which calls into Python; the last
  // owner of an undelivered batch may be a runtime thread, so the GIL is taken here. A
  // destructor must not throw: a failure to requeue is reported as unraisable.
  ~HandOff() {
    if (!msg) return;
    py::GilGuard gil;
    if (!gil.acquired()) return;  // the interpreter is finalizing: the message goes with it
    auto q = queue.lock();
    if (!q) return;
    py::ExceptionStash stash;  // an exception in flight is kept aside meanwhile
    try {
      q->requeue_front(std::move(*msg));
    } catch (...) {
      py::set_python_error_from_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
  }
  PyObject* operator()() {
    PyObject* obj = messages::wrap(std::move(*msg));  // moves only once the instance exists
    msg.reset();
    return obj;
  }
};

// Whether `loop` has been closed (GIL held). An answer that cannot be had counts as open:
// the delivery then reports its own error.
bool loop_closed(PyObject* loop) {
  static PyObject* const name = PyUnicode_InternFromString("is_closed");  // kept for life
  if (name == nullptr) {
    py::report_unraisable(nullptr);
    return false;
  }
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(loop, name));
  if (!r) {
    py::report_unraisable(loop);
    return false;
  }
  return r.get() == Py_True;
}

template <class Msg>
struct FutureWaiter final : MessageQueue<Msg>::Waiter {
  FutureWaiter(PyObject* fut, std::shared_ptr<py::LoopDelivery> d,
               std::weak_ptr<MessageQueue<Msg>> q)
      : future(py::share(fut)), delivery(std::move(d)), queue(std::move(q)) {}

  // Publishers and close() run with the GIL held. A consumer whose loop has been closed
  // can never receive anything (setting its future would fail on the closed loop and the
  // message would be lost), so it counts as gone and the message goes to the next one.
  bool alive() override {
    if (py::future_cancelled(py::shared_get(future))) return false;
    if (delivery.get() == py::RunningLoopScope::current() || !loop_closed(delivery->loop())) {
      return true;
    }
    // Reported like any outcome that cannot reach its loop.
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    PyErr_WriteUnraisable(delivery->loop());
    return false;
  }
  void give(Msg msg) override {
    py::hand_to_future(delivery, future, HandOff<Msg>(std::move(msg), queue));
  }
  void fail_closed() override {
    // Nobody to tell: the consumer was cancelled, or its loop is closed and runs nothing.
    if (py::future_cancelled(py::shared_get(future)) || loop_closed(delivery->loop())) return;
    py::hand_to_future(delivery, future,
                       py::outcome_error(PyExc_RuntimeError, Direction<Msg>::kClosed));
  }

  py::SharedObject future;
  std::shared_ptr<py::LoopDelivery> delivery;
  std::weak_ptr<MessageQueue<Msg>> queue;
};

template <class Msg>
int visit_queue(MessageQueue<Msg>& queue, visitproc visit, void* arg) {
  return queue.visit(
      [&](typename MessageQueue<Msg>::Waiter& w) -> int {
        // A waiter's future handle is its own until the waiter is served (then it is no
        // longer listed), so its one reference is visited once.
        const py::SharedObject& future = static_cast<FutureWaiter<Msg>&>(w).future;
        if (future.use_count() == 1) Py_VISIT(py::shared_get(future));
        return 0;
      },
      [&](const Msg& msg) { return messages::visit_metadata(msg.metadata, visit, arg); });
}

// Thread rules: the queues guard themselves (see message_queue.hpp); the collector's calls
// (traverse, clear) come with the GIL held, like every other member.
struct Bus {
  QueuePtr<InboundMessage> inbound = std::make_shared<MessageQueue<InboundMessage>>();
  QueuePtr<OutboundMessage> outbound = std::make_shared<MessageQueue<OutboundMessage>>();
  Bus() = default;
  Bus(Bus&&) = default;
  // A bus takes part in the cyclic GC: a consumer task abandoned while it waits keeps the
  // bus alive through its frame, and the bus keeps the task alive through the waiter's
  // future. Clearing drops the waiters and queued messages of a bus that is garbage.
  int traverse(visitproc visit, void* arg) {
    if (inbound) {
      if (int r = visit_queue(*inbound, visit, arg)) return r;
    }
    if (outbound) return visit_queue(*outbound, visit, arg);
    return 0;
  }
  void clear() {
    if (inbound) inbound->clear();
    if (outbound) outbound->clear();
  }
  // The bus was the only publisher: consumers still waiting learn that the queue is closed.
  // Deallocation may happen while an exception is propagating: it is kept aside meanwhile,
  // since failing the waiters calls into Python.
  ~Bus() {
    if (!inbound && !outbound) return;
    py::ExceptionStash stash;
    if (inbound) inbound->close();
    if (outbound) outbound->close();
  }
};

Bus& bus(PyObject* self) {
  return py::unbox<Bus>(self);
}

template <class Msg>
PyObject* publish(const QueuePtr<Msg>& queue, Msg msg) {
  py::BoundFuture bound = py::bind_future(false);  // no loop: raises, nothing published
  // Bound to the running loop (not to a callback's work, whose loop runs elsewhere): that
  // loop is running, so a consumer on it needs no check for a closed loop (a Python call on
  // the bus's hot path) and is completed at once.
  py::RunningLoopScope scope(py::WorkScope::current() == nullptr ? bound.delivery.get() : nullptr);
  queue->publish(std::move(msg));
  return py::resolve_with(bound, py::none());
}

template <class Msg>
PyObject* consume(const QueuePtr<Msg>& queue) {
  py::BoundFuture bound = py::bind_future(false);  // no loop: raises, nothing taken
  std::optional<Msg> got;
  typename MessageQueue<Msg>::WaiterPtr waiter;
  auto taken = queue->take_or_wait(got, waiter, [&] {
    return std::make_shared<FutureWaiter<Msg>>(bound.future.get(), bound.delivery, queue);
  });
  switch (taken) {
    case MessageQueue<Msg>::Take::Taken: {
      PyObject* obj;
      try {
        obj = messages::wrap(std::move(*got));  // moves only once the instance exists
      } catch (...) {
        queue->requeue_front(std::move(*got));  // never lose a taken message
        throw;
      }
      return py::resolve_with(bound, Ref::steal(obj));
    }
    case MessageQueue<Msg>::Take::Closed:
      return py::resolve_now(bound, py::outcome_error(PyExc_RuntimeError, Direction<Msg>::kClosed));
    case MessageQueue<Msg>::Take::Waiting:
      break;
  }
  try {
    py::on_future_done(bound.future.get(),
                       [weak = std::weak_ptr<MessageQueue<Msg>>(queue),
                        weak_waiter = std::weak_ptr<typename MessageQueue<Msg>::Waiter>(waiter)](
                           PyObject* future) {
                         if (!py::future_cancelled(future)) return;
                         auto q = weak.lock();
                         auto w = weak_waiter.lock();
                         if (q && w) q->cancel(w);
                       });
  } catch (...) {
    queue->cancel(waiter);
    throw;
  }
  return bound.future.release();
}

const py::ParamList<1> kPublishIn{"MessageBus.publish_inbound", {"msg"}, 1};
const py::ParamList<1> kPublishOut{"MessageBus.publish_outbound", {"msg"}, 1};

TOVIK_METHOD(publish_inbound, {
  py::Args<1> a(kPublishIn, args, nargs, kwnames);
  InboundMessage* msg = messages::inbound_of(a[0]);
  if (msg == nullptr)
    py::raise_type_error_for_arg("msg", py::cannot_convert(a[0], "InboundMessage"));
  return publish(bus(self).inbound, InboundMessage(*msg));
})

TOVIK_METHOD(publish_outbound, {
  py::Args<1> a(kPublishOut, args, nargs, kwnames);
  OutboundMessage* msg = messages::outbound_of(a[0]);
  if (msg == nullptr)
    py::raise_type_error_for_arg("msg", py::cannot_convert(a[0], "OutboundMessage"));
  return publish(bus(self).outbound, OutboundMessage(*msg));
})

TOVIK_METHOD(consume_inbound, {
  (void)args;
  py::parse_no_args("MessageBus.consume_inbound", nargs, kwnames);
  return consume(bus(self).inbound);
})

TOVIK_METHOD(consume_outbound, {
  (void)args;
  py::parse_no_args("MessageBus.consume_outbound", nargs, kwnames);
  return consume(bus(self).outbound);
})

TOVIK_METHOD(stop, {
  (void)self;
  (void)args;
  py::parse_no_args("MessageBus.stop", nargs, kwnames);
  Py_RETURN_NONE;
})

PyObject* get_inbound_size(PyObject* self, void*) {
  return py::guarded([&] { return py::uinteger(bus(self).inbound->size()).release(); });
}
PyObject* get_outbound_size(PyObject* self, void*) {
  return py::guarded([&] { return py::uinteger(bus(self).outbound->size()).release(); });
}

PyObject* bus_repr(PyObject* self) {
  return py::guarded([&] {
    return py::str("MessageBus(inbound_size=" + std::to_string(bus(self).inbound->size()) +
                   ", outbound_size=" + std::to_string(bus(self).outbound->size()) + ")")
        .release();
  });
}

const py::ParamList<0> kNew{"MessageBus.__new__", {}, 0};

PyObject* bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    py::Args<0> a(kNew, args, kwargs);
    return py::box(type, Bus{});
  });
}

PyMethodDef g_methods[] = {
    {"publish_inbound", TOVIK_FASTCALL(publish_inbound), METH_FASTCALL | METH_KEYWORDS,
     "publish_inbound($self, msg)\n--\n\nPublish a message from a channel to the agent."},
    {"consume_inbound", TOVIK_FASTCALL(consume_inbound), METH_FASTCALL | METH_KEYWORDS,
     "consume_inbound($self)\n--\n\nConsume the next inbound message (blocks until available)."},
    {"publish_outbound", TOVIK_FASTCALL(publish_outbound), METH_FASTCALL | METH_KEYWORDS,
     "publish_outbound($self, msg)\n--\n\nPublish a response from the agent to channels."},
    {"consume_outbound", TOVIK_FASTCALL(consume_outbound), METH_FASTCALL | METH_KEYWORDS,
     "consume_outbound($self)\n--\n\nConsume the next outbound message (blocks until "
     "available)."},
    {"stop", TOVIK_FASTCALL(stop), METH_FASTCALL | METH_KEYWORDS,
     "stop($self)\n--\n\nStop the dispatcher loop."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_getset[] = {{"inbound_size", get_inbound_size, nullptr,
                           const_cast<char*>("Number of pending inbound messages."), nullptr},
                          {"outbound_size", get_outbound_size, nullptr,
                           const_cast<char*>("Number of pending outbound messages."), nullptr},
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

Ref make_message_bus_type() {
  auto spec = py::class_spec<Bus>(
      "MessageBus",
      "MessageBus()\n--\n\nAsync message bus that decouples chat channels from the agent "
      "core.\n\nChannels push messages to the inbound queue, and the agent processes\nthem and "
      "pushes responses to the outbound queue.",
      bus_new);
  spec.repr = bus_repr;
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::bus

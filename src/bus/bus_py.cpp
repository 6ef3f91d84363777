// Python class MessageBus: two message queues with awaitable publish and consume.
//
// Publishing and taking a queued message complete at the call (they never wait), on the
// caller's thread with the GIL held, so messages enter a queue in the order of the calls.
// A consume that has to wait registers its future as a waiter; a later publish hands the
// message to it (py/handoff.hpp).
#include "bus/bus_py.hpp"

#include "bus/message_queue.hpp"
#include "messages/messages_py.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/handoff.hpp"
#include "py/types.hpp"

namespace tovik::bus {
namespace {

using messages::InboundMessage;
using messages::OutboundMessage;
using py::Call;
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

template <class Msg>
int visit_queue(MessageQueue<Msg>& queue, visitproc visit, void* arg) {
  return py::visit_waiting<MessageQueue<Msg>, &messages::wrap>(
      queue, visit, arg,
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
Ref consume(const QueuePtr<Msg>& queue) {
  return py::consume_item<MessageQueue<Msg>, &messages::wrap>(queue, Direction<Msg>::kClosed);
}

const py::ParamList<1> kPublishIn{"MessageBus.publish_inbound", {"msg"}, 1};
const py::ParamList<1> kPublishOut{"MessageBus.publish_outbound", {"msg"}, 1};

Ref publish_inbound(PyObject* self, Call call) {
  py::Args<1> a(kPublishIn, call);
  InboundMessage* msg = messages::inbound_of(a[0]);
  if (msg == nullptr)
    py::raise_type_error_for_arg("msg", py::cannot_convert(a[0], "InboundMessage"));
  return py::publish_item(bus(self).inbound, InboundMessage(*msg));
}

Ref publish_outbound(PyObject* self, Call call) {
  py::Args<1> a(kPublishOut, call);
  OutboundMessage* msg = messages::outbound_of(a[0]);
  if (msg == nullptr)
    py::raise_type_error_for_arg("msg", py::cannot_convert(a[0], "OutboundMessage"));
  return py::publish_item(bus(self).outbound, OutboundMessage(*msg));
}

Ref consume_inbound(PyObject* self, Call call) {
  py::parse_no_args("MessageBus.consume_inbound", call);
  return consume(bus(self).inbound);
}

Ref consume_outbound(PyObject* self, Call call) {
  py::parse_no_args("MessageBus.consume_outbound", call);
  return consume(bus(self).outbound);
}

Ref stop(PyObject*, Call call) {
  py::parse_no_args("MessageBus.stop", call);
  return py::none();
}

Ref get_inbound_size(PyObject* self) {
  return py::uinteger(bus(self).inbound->size());
}
Ref get_outbound_size(PyObject* self) {
  return py::uinteger(bus(self).outbound->size());
}

Ref bus_repr(PyObject* self) {
  return py::str("MessageBus(inbound_size=" + std::to_string(bus(self).inbound->size()) +
                 ", outbound_size=" + std::to_string(bus(self).outbound->size()) + ")");
}

const py::ParamList<0> kNew{"MessageBus.__new__", {}, 0};

Ref bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<0> a(kNew, args, kwargs);
  return Ref::steal(py::box(type, Bus{}));
}

const char* const kPublishInboundDoc =
    "publish_inbound($self, msg)\n--\n\nPublish a message from a channel to the agent.";
const char* const kConsumeInboundDoc =
    "consume_inbound($self)\n--\n\nConsume the next inbound message (blocks until available).";
const char* const kPublishOutboundDoc =
    "publish_outbound($self, msg)\n--\n\nPublish a response from the agent to channels.";
const char* const kConsumeOutboundDoc =
    "consume_outbound($self)\n--\n\nConsume the next outbound message (blocks until "
    "available).";

PyMethodDef g_methods[] = {py::method<publish_inbound>("publish_inbound", kPublishInboundDoc),
                           py::method<consume_inbound>("consume_inbound", kConsumeInboundDoc),
                           py::method<publish_outbound>("publish_outbound", kPublishOutboundDoc),
                           py::method<consume_outbound>("consume_outbound", kConsumeOutboundDoc),
                           py::method<stop>("stop", "stop($self)\n--\n\nStop the dispatcher loop."),
                           py::kEndMethods};

PyGetSetDef g_getset[] = {
    py::property<get_inbound_size>("inbound_size", "Number of pending inbound messages."),
    py::property<get_outbound_size>("outbound_size", "Number of pending outbound messages."),
    py::kEndProperties};

}  // namespace

Ref make_message_bus_type() {
  auto spec = py::class_spec<Bus>(
      "MessageBus",
      "MessageBus()\n--\n\nAsync message bus that decouples chat channels from the agent "
      "core.\n\nChannels push messages to the inbound queue, and the agent processes\nthem and "
      "pushes responses to the outbound queue.",
      &py::new_entry<bus_new>);
  spec.repr = &py::repr_entry<bus_repr>;
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::bus

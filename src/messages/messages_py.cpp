#include "messages/messages_py.hpp"

#include "common/text.hpp"
#include "common/time.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/types.hpp"

namespace tovik::messages {
namespace {

using py::Ref;
PyTypeObject* g_inbound = nullptr;
PyTypeObject* g_outbound = nullptr;

// The boxed value: a message that takes part in the cyclic garbage collector through the
// host objects its metadata holds (a message whose metadata refers back to it is freed).
template <class Msg>
struct Collected : Msg {
  explicit Collected(Msg&& m) noexcept : Msg(std::move(m)) {}
  int traverse(visitproc visit, void* arg) { return visit_metadata(this->metadata, visit, arg); }
  void clear() { Metadata().swap(this->metadata); }
};

template <class Msg>
Msg& msg_of(PyObject* self) {
  return py::unbox<Collected<Msg>>(self);
}
InboundMessage& in(PyObject* self) {
  return msg_of<InboundMessage>(self);
}
OutboundMessage& out(PyObject* self) {
  return msg_of<OutboundMessage>(self);
}

// ---- shared property bodies ------------------------------------------------------------

template <class Msg, std::string Msg::*Field>
PyObject* get_text(PyObject* self, void*) {
  return py::guarded([&] { return py::str(msg_of<Msg>(self).*Field).release(); });
}

template <class Msg, std::string Msg::*Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        std::string v = py::as_string(value, static_cast<const char*>(closure));
        msg_of<Msg>(self).*Field = std::move(v);
        return 0;
      },
      -1);
}

template <class Msg>
PyObject* get_media(PyObject* self, void*) {
  return py::guarded([&] { return py::str_list(msg_of<Msg>(self).media).release(); });
}

template <class Msg>
int set_media(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        auto v = py::as_str_list(value, "media");
        msg_of<Msg>(self).media = std::move(v);
        return 0;
      },
      -1);
}

template <class Msg>
PyObject* get_metadata(PyObject* self, void*) {
  return py::guarded([&] { return metadata_to_dict(msg_of<Msg>(self).metadata).release(); });
}

template <class Msg>
int set_metadata(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        Metadata m = metadata_from_dict(py::as_dict(value, "value"));
        msg_of<Msg>(self).metadata = std::move(m);  // replaced whole, only on success
        return 0;
      },
      -1);
}

std::vector<std::string> media_arg(PyObject* o) {
  return py::present(o) ? py::as_str_list(o, "media") : std::vector<std::string>{};
}

Metadata metadata_arg(PyObject* o) {
  return py::present(o) ? metadata_from_dict(py::as_dict(o, "metadata")) : Metadata{};
}

// ---- InboundMessage ----------------------------------------------------------------------

const py::ParamList<7> kInboundParams{
    "InboundMessage.__new__",
    {"channel", "sender_id", "chat_id", "content", "timestamp", "media", "metadata"},
    4};

PyObject* inbound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<7> a(kInboundParams, args, kwargs);
    InboundMessage msg;
    msg.channel = py::as_string(a[0], "channel");
    msg.sender_id = py::as_string(a[1], "sender_id");
    msg.chat_id = py::as_string(a[2], "chat_id");
    msg.content = py::as_string(a[3], "content");
    std::optional<double> ts = py::optional_of(a[4], "timestamp", py::as_double);
    msg.media = media_arg(a[5]);
    if (py::present(a[6])) py::as_dict(a[6], "metadata");
    msg.timestamp = ts ? *ts : timefmt::now_seconds();
    msg.metadata = metadata_arg(a[6]);
    return py::box_as<Collected<InboundMessage>>(type, std::move(msg));
  });
}

PyObject* inbound_repr(PyObject* self) {
  return py::guarded([&] {
    const InboundMessage& m = in(self);
    std::string r = "InboundMessage(channel=" + text::quoted(m.channel) +
                    ", sender_id=" + text::quoted(m.sender_id) +
                    ", chat_id=" + text::quoted(m.chat_id) +
                    ", content=" + text::quoted(m.content) + ")";
    return py::str(r).release();
  });
}

PyObject* inbound_get_timestamp(PyObject* self, void*) {
  return py::guarded([&] { return py::floating(in(self).timestamp).release(); });
}
int inbound_set_timestamp(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        in(self).timestamp = py::as_double(value, "timestamp");
        return 0;
      },
      -1);
}
PyObject* inbound_get_session_key(PyObject* self, void*) {
  return py::guarded([&] { return py::str(in(self).session_key()).release(); });
}

#define TEXT_PROP(Msg, field)                                                    \
  {                                                                              \
#field, get_text < Msg, &Msg::field>, set_text < Msg, &Msg::field>, nullptr, \
        const_cast < char*>(#field)                                              \
  }

PyGetSetDef g_inbound_getset[] = {
    TEXT_PROP(InboundMessage, channel),
    TEXT_PROP(InboundMessage, sender_id),
    TEXT_PROP(InboundMessage, chat_id),
    TEXT_PROP(InboundMessage, content),
    {"media", get_media<InboundMessage>, set_media<InboundMessage>, nullptr, nullptr},
    {"metadata", get_metadata<InboundMessage>, set_metadata<InboundMessage>, nullptr, nullptr},
    {"timestamp", inbound_get_timestamp, inbound_set_timestamp, nullptr, nullptr},
    {"session_key", inbound_get_session_key, nullptr,
     const_cast<char*>("Unique key for session identification."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- OutboundMessage ---------------------------------------------------------------------

const py::ParamList<6> kOutboundParams{
    "OutboundMessage.__new__",
    {"channel", "chat_id", "content", "reply_to", "media", "metadata"},
    3};

PyObject* outbound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<6> a(kOutboundParams, args, kwargs);
    OutboundMessage msg;
    msg.channel = py::as_string(a[0], "channel");
    msg.chat_id = py::as_string(a[1], "chat_id");
    msg.content = py::as_string(a[2], "content");
    msg.reply_to = py::optional_of(a[3], "reply_to", py::as_string);
    msg.media = media_arg(a[4]);
    msg.metadata = metadata_arg(a[5]);
    return py::box_as<Collected<OutboundMessage>>(type, std::move(msg));
  });
}

PyObject* outbound_repr(PyObject* self) {
  return py::guarded([&] {
    const OutboundMessage& m = out(self);
    std::string r = "OutboundMessage(channel=" + text::quoted(m.channel) +
                    ", chat_id=" + text::quoted(m.chat_id) +
                    ", content=" + text::quoted(m.content) + ")";
    return py::str(r).release();
  });
}

PyObject* outbound_get_reply_to(PyObject* self, void*) {
  return py::guarded([&] { return py::optional_str(out(self).reply_to).release(); });
}
int outbound_set_reply_to(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  return py::guarded(
      [&] {
        out(self).reply_to = py::optional_of(value, "reply_to", py::as_string);
        return 0;
      },
      -1);
}

PyGetSetDef g_outbound_getset[] = {
    TEXT_PROP(OutboundMessage, channel),
    TEXT_PROP(OutboundMessage, chat_id),
    TEXT_PROP(OutboundMessage, content),
    {"media", get_media<OutboundMessage>, set_media<OutboundMessage>, nullptr, nullptr},
    {"reply_to", outbound_get_reply_to, outbound_set_reply_to, nullptr, nullptr},
    {"metadata", get_metadata<OutboundMessage>, set_metadata<OutboundMessage>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int visit_metadata(const Metadata& metadata, visitproc visit, void* arg) {
  // A handle may be shared by copies of a message (the one queued in a bus and the one the
  // host holds) while the Python reference behind it is one: it is visited only while this
  // map holds its sole handle, so the collector never counts a reference twice. (A count
  // that reads 1 cannot grow meanwhile: copying a handle takes this map, hence the GIL.)
  for (const auto& [key, value] : metadata) {
    if (value.use_count() == 1) Py_VISIT(py::shared_get(value));
  }
  return 0;
}

Metadata metadata_from_dict(PyObject* dict) {
  Metadata m;
  m.reserve(size_t(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) py::raise(PyExc_TypeError, py::cannot_convert(k, "str"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k, &n);
    if (s == nullptr) throw py::ErrorAlreadySet{};
    m.insert_or_assign(std::string(s, size_t(n)), py::share(v));
  }
  return m;
}

Ref metadata_to_dict(const Metadata& metadata) {
  Ref d = Ref::steal(py::check(PyDict_New()));
  for (const auto& [key, value] : metadata) {
    Ref k = py::str(key);
    if (PyDict_SetItem(d.get(), k.get(), py::shared_get(value)) < 0) throw py::ErrorAlreadySet{};
  }
  return d;
}

Ref make_inbound_message_type() {
  auto spec = py::class_spec<Collected<InboundMessage>>(
      "InboundMessage",
      "InboundMessage(channel, sender_id, chat_id, content, timestamp=None, media=None, "
      "metadata=None)\n--\n\nMessage received from a chat channel.",
      inbound_new);
  spec.repr = inbound_repr;
  spec.getset = g_inbound_getset;
  Ref t = py::make_class(spec);
  g_inbound = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

Ref make_outbound_message_type() {
  auto spec = py::class_spec<Collected<OutboundMessage>>(
      "OutboundMessage",
      "OutboundMessage(channel, chat_id, content, reply_to=None, media=None, metadata=None)\n--"
      "\n\nMessage to send to a chat channel.",
      outbound_new);
  spec.repr = outbound_repr;
  spec.getset = g_outbound_getset;
  Ref t = py::make_class(spec);
  g_outbound = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

PyObject* wrap(InboundMessage&& msg) {
  return py::box_as<Collected<InboundMessage>>(g_inbound, std::move(msg));
}
PyObject* wrap(OutboundMessage&& msg) {
  return py::box_as<Collected<OutboundMessage>>(g_outbound, std::move(msg));
}

InboundMessage* inbound_of(PyObject* o) {
  return py::is_instance(o, g_inbound) ? &in(o) : nullptr;
}
OutboundMessage* outbound_of(PyObject* o) {
  return py::is_instance(o, g_outbound) ? &out(o) : nullptr;
}

}  // namespace tovik::messages

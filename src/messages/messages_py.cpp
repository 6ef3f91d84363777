/*
 * Exposes InboundMessage and OutboundMessage to Python as classes whose instances box the C++
 * records. Constructors parse the call's arguments into a fresh record and box it. Properties then
 * read and write its fields in place. Metadata crosses the boundary by converting a dict into a
 * map of shared handles and back. make_inbound_message_type and make_outbound_message_type must
 * run before wrap, inbound_of or outbound_of, because those use the type pointers the two
 * functions store.
 */
#include "messages/messages_py.hpp"

#include <array>

#include "common/text.hpp"
#include "common/time.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/members.hpp"
#include "py/types.hpp"

namespace tovik::messages {
namespace {

using py::Ref;
// Set by the make_*_type functions and null until then; they hold no reference of their own.
PyTypeObject* g_inbound = nullptr;
PyTypeObject* g_outbound = nullptr;

// The boxed value: a message that takes part in the cyclic garbage collector through the
// host objects its metadata holds (a message whose metadata refers back to it is freed).
template <class Msg>
struct Collected : Msg {
  // The record is moved in, so the boxed object owns every field.
  explicit Collected(Msg&& m) noexcept : Msg(std::move(m)) {}
  int traverse(visitproc visit, void* arg) { return visit_metadata(this->metadata, visit, arg); }
  // Swapping with a temporary empties the member before the old handles are released, so anything
  // run by those releases finds an empty map.
  void clear() { Metadata().swap(this->metadata); }
};

// self must be an instance of the class that boxes Collected<Msg>; the result is the record inside
// it.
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

using Inbound = Collected<InboundMessage>;
using Outbound = Collected<OutboundMessage>;

// ---- properties shared by both classes ---------------------------------------------------

template <class Msg>
Ref get_metadata(PyObject* self) {
  return metadata_to_dict(msg_of<Msg>(self).metadata);
}

template <class Msg>
void set_metadata(PyObject* self, PyObject* value) {
  // A non-dict value or a non-str key raises here, before the field is touched.
  Metadata m = metadata_from_dict(py::as_dict(value, "value"));
  msg_of<Msg>(self).metadata = std::move(m);  // replaced whole, only on success
}

template <class Msg>
PyGetSetDef metadata_property() {
  return py::property<get_metadata<Msg>, set_metadata<Msg>>("metadata", nullptr);
}

// An absent argument gives an empty list; otherwise every item must be a str.
std::vector<std::string> media_arg(PyObject* o) {
  return py::present(o) ? py::as_str_list(o, "media") : std::vector<std::string>{};
}

// The leading str arguments, in parameter order, into the message's text fields.
template <class Msg, size_t N, int P>
void read_texts(Msg& msg, const std::array<std::string Msg::*, N>& fields,
                const py::ParamList<P>& params, const py::Args<P>& a) {
  // fields[i] takes argument i, and errors name params.names[i], so the field list must follow the
  // parameter order.
  static_assert(N <= size_t(P));
  for (size_t i = 0; i < N; ++i) msg.*fields[i] = py::as_string(a[int(i)], params.names[i]);
}

// An absent argument gives an empty map.
Metadata metadata_arg(PyObject* o) {
  return py::present(o) ? metadata_from_dict(py::as_dict(o, "metadata")) : Metadata{};
}

// A read-write property named like the message field.
#define MESSAGE_FIELD(Box, Msg, name) py::field<Box, &Msg::name, #name>()

// ---- InboundMessage ----------------------------------------------------------------------

const py::ParamList<7> kInboundParams{
    "InboundMessage.__new__",
    {"channel", "sender_id", "chat_id", "content", "timestamp", "media", "metadata"},
    4};

Ref inbound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<7> a(kInboundParams, args, kwargs);
  InboundMessage msg;
  read_texts(msg,
             std::array{&InboundMessage::channel, &InboundMessage::sender_id,
                        &InboundMessage::chat_id, &InboundMessage::content},
             kInboundParams, a);
  std::optional<double> ts = py::optional_of(a[4], "timestamp", py::as_double);
  msg.media = media_arg(a[5]);
  // A non-dict metadata is refused before the timestamp is filled in; its keys are only converted
  // later, by metadata_arg.
  if (py::present(a[6])) py::as_dict(a[6], "metadata");
  // With no timestamp given, the record gets the current time in seconds when it is built.
  msg.timestamp = ts ? *ts : timefmt::now_seconds();
  msg.metadata = metadata_arg(a[6]);
  // Ref::steal takes over the reference that box_as returns.
  return Ref::steal(py::box_as<Inbound>(type, std::move(msg)));
}

// Only the four text fields appear, each quoted; media, metadata and timestamp are left out.
Ref inbound_repr(PyObject* self) {
  const InboundMessage& m = in(self);
  return py::str("InboundMessage(channel=" + text::quoted(m.channel) + ", sender_id=" +
                 text::quoted(m.sender_id) + ", chat_id=" + text::quoted(m.chat_id) +
                 ", content=" + text::quoted(m.content) + ")");
}

// session_key has only a getter and is rebuilt from channel and chat_id at each read.
PyGetSetDef g_inbound_getset[] = {
    MESSAGE_FIELD(Inbound, InboundMessage, channel),
    MESSAGE_FIELD(Inbound, InboundMessage, sender_id),
    MESSAGE_FIELD(Inbound, InboundMessage, chat_id),
    MESSAGE_FIELD(Inbound, InboundMessage, content),
    MESSAGE_FIELD(Inbound, InboundMessage, media),
    metadata_property<InboundMessage>(),
    MESSAGE_FIELD(Inbound, InboundMessage, timestamp),
    py::property<py::get_result<Inbound, &InboundMessage::session_key>>(
        "session_key", "Unique key for session identification."),
    py::kEndProperties};

// ---- OutboundMessage ---------------------------------------------------------------------

const py::ParamList<6> kOutboundParams{
    "OutboundMessage.__new__",
    {"channel", "chat_id", "content", "reply_to", "media", "metadata"},
    3};

Ref outbound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<6> a(kOutboundParams, args, kwargs);
  OutboundMessage msg;
  read_texts(
      msg,
      std::array{&OutboundMessage::channel, &OutboundMessage::chat_id, &OutboundMessage::content},
      kOutboundParams, a);
  // An absent reply_to stays nullopt; otherwise it must be a str.
  msg.reply_to = py::optional_of(a[3], "reply_to", py::as_string);
  msg.media = media_arg(a[4]);
  msg.metadata = metadata_arg(a[5]);
  return Ref::steal(py::box_as<Outbound>(type, std::move(msg)));
}

Ref outbound_repr(PyObject* self) {
  const OutboundMessage& m = out(self);
  return py::str("OutboundMessage(channel=" + text::quoted(m.channel) + ", chat_id=" +
                 text::quoted(m.chat_id) + ", content=" + text::quoted(m.content) + ")");
}

// Unlike the inbound class, there is no timestamp or session_key here.
PyGetSetDef g_outbound_getset[] = {MESSAGE_FIELD(Outbound, OutboundMessage, channel),
                                   MESSAGE_FIELD(Outbound, OutboundMessage, chat_id),
                                   MESSAGE_FIELD(Outbound, OutboundMessage, content),
                                   MESSAGE_FIELD(Outbound, OutboundMessage, media),
                                   MESSAGE_FIELD(Outbound, OutboundMessage, reply_to),
                                   metadata_property<OutboundMessage>(),
                                   py::kEndProperties};

#undef MESSAGE_FIELD

}  // namespace

int visit_metadata(const Metadata& metadata, visitproc visit, void* arg) {
  // A handle may be shared by copies of a message (the one queued in a bus and the one the
  // host holds) while the Python reference behind it is one: it is visited only while this
  // map holds its sole handle, so the collector never counts a reference twice. (A count
  // that reads 1 cannot grow meanwhile: copying a handle takes this map, hence the GIL.)
  for (const auto& [key, value] : metadata) {
    // Py_VISIT returns from this function at once with the visitor's result when that result is
    // nonzero.
    if (value.use_count() == 1) Py_VISIT(py::shared_get(value));
  }
  return 0;
}

// Keys are stored as their UTF-8 bytes with explicit length, so embedded NULs survive. A key that
// cannot be encoded leaves the Python error set and throws.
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
    // py::share wraps the value as a PyValue handle rather than converting it.
    m.insert_or_assign(std::string(s, size_t(n)), py::share(v));
  }
  return m;
}

// Builds a new dict in the map's iteration order, which follows the seeded hash rather than
// insertion order. PyDict_SetItem takes its own reference to each value.
Ref metadata_to_dict(const Metadata& metadata) {
  Ref d = Ref::steal(py::check(PyDict_New()));
  for (const auto& [key, value] : metadata) {
    Ref k = py::str(key);
    if (PyDict_SetItem(d.get(), k.get(), py::shared_get(value)) < 0) throw py::ErrorAlreadySet{};
  }
  return d;
}

Ref make_inbound_message_type() {
  // The docstring's first line, followed by "--", gives Python the constructor's text signature.
  auto spec = py::class_spec<Inbound>(
      "InboundMessage",
      "InboundMessage(channel, sender_id, chat_id, content, timestamp=None, media=None, "
      "metadata=None)\n--\n\nMessage received from a chat channel.",
      &py::new_entry<inbound_new>);
  spec.repr = &py::repr_entry<inbound_repr>;
  spec.getset = g_inbound_getset;
  Ref t = py::make_class(spec);
  // Borrowed pointer: the returned type must stay alive for as long as wrap or inbound_of may be
  // called.
  g_inbound = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

Ref make_outbound_message_type() {
  auto spec = py::class_spec<Outbound>(
      "OutboundMessage",
      "OutboundMessage(channel, chat_id, content, reply_to=None, media=None, metadata=None)\n--"
      "\n\nMessage to send to a chat channel.",
      &py::new_entry<outbound_new>);
  spec.repr = &py::repr_entry<outbound_repr>;
  spec.getset = g_outbound_getset;
  Ref t = py::make_class(spec);
  g_outbound = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

// Boxes the record into a new instance of the registered class.
PyObject* wrap(InboundMessage&& msg) {
  return py::box_as<Inbound>(g_inbound, std::move(msg));
}
PyObject* wrap(OutboundMessage&& msg) {
  return py::box_as<Outbound>(g_outbound, std::move(msg));
}

// Returns a pointer into o's box, valid only while o lives, or null for any other object.
InboundMessage* inbound_of(PyObject* o) {
  return py::is_instance(o, g_inbound) ? &in(o) : nullptr;
}
OutboundMessage* outbound_of(PyObject* o) {
  return py::is_instance(o, g_outbound) ? &out(o) : nullptr;
}

}  // namespace tovik::messages

// Python class Session: one conversation, its messages, timestamps and metadata.
//
// add_message, clear and the metadata setter take the instance's borrow flag exclusively, the
// other members take it shared: converting values may run Python code (__str__, __float__,
// __index__) that reaches this same session again.
#include "session/session_py.hpp"

#include <span>

#include "py/args.hpp"
#include "py/containers.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/json_convert.hpp"
#include "py/types.hpp"

namespace tovik::session {
namespace {

using py::json_map_to_python;
using py::json_to_python;
using py::python_dict_to_json_map;
using py::python_to_json;
using py::Ref;

PyTypeObject* g_session = nullptr;
// Interned dict keys, made once with the type and kept for the life of the process.
PyObject* g_role = nullptr;
PyObject* g_content = nullptr;
PyObject* g_timestamp = nullptr;

SessionObject& obj(PyObject* self) {
  return py::unbox<SessionObject>(self);
}

// The text of a message field read from a dict; TypeError without an argument name.
std::string field_text(PyObject* v) {
  if (!PyUnicode_Check(v)) py::raise(PyExc_TypeError, py::cannot_convert(v, "str"));
  return std::string(py::as_str_view(v, ""));
}

PyObject* lookup(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (v == nullptr && PyErr_Occurred()) throw py::ErrorAlreadySet{};
  return v;
}

// A message given to the constructor as a dict: "role" and "content" required, "timestamp"
// optional, every other key an extra field.
MessagePtr message_from_dict(PyObject* item, const std::string& now) {
  if (!PyDict_Check(item)) py::raise(PyExc_TypeError, py::cannot_convert(item, "dict"));
  Ref dict = Ref::borrow(item);  // held while converting values may run Python code
  auto msg = std::make_shared<Message>();
  PyObject* role = lookup(item, g_role);
  if (role == nullptr) py::raise(PyExc_KeyError, "missing 'role'");
  msg->role = field_text(role);
  PyObject* content = lookup(item, g_content);
  if (content == nullptr) py::raise(PyExc_KeyError, "missing 'content'");
  msg->content = field_text(content);
  PyObject* ts = lookup(item, g_timestamp);
  msg->timestamp = ts == nullptr ? now : field_text(ts);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(item, &pos, &k, &v)) {
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (!PyUnicode_Check(k)) py::raise(PyExc_TypeError, py::cannot_convert(k, "str"));
    std::string_view name = py::as_str_view(k, "");
    if (name == "role" || name == "content" || name == "timestamp") continue;
    // Dict keys are unique, so a plain append keeps the extra fields' keys unique.
    msg->extra.emplace_back(std::string(name), python_to_json(value.get()));
  }
  return msg;
}

// {"role": ..., "content": ...}, the fields every message has, in this order.
Ref role_content_dict(const Message& m) {
  Ref d = py::new_dict();
  py::set_item(d.get(), g_role, py::str(m.role).get());
  py::set_item(d.get(), g_content, py::str(m.content).get());
  return d;
}

Ref message_dict(const Message& m) {
  Ref d = role_content_dict(m);
  py::set_item(d.get(), g_timestamp, py::str(m.timestamp).get());
  for (const auto& [k, v] : m.extra) {
    Ref key = py::str(k);
    py::set_item(d.get(), key.get(), json_to_python(v).get());
  }
  return d;
}

// ---- construction ------------------------------------------------------------------------

const py::ParamList<5> kNewParams{
    "Session.__new__", {"key", "messages", "created_at", "updated_at", "metadata"}, 1};

Ref session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<5> a(kNewParams, args, kwargs);
  SessionData s;
  s.key = py::as_string(a[0], "key");
  PyObject* messages = a.given(1) ? a[1] : nullptr;
  if (messages != nullptr && !PyList_Check(messages)) {
    py::raise_type_error_for_arg("messages", py::cannot_convert(messages, "list"));
  }
  auto created = py::optional_of(a[2], "created_at", py::as_string);
  auto updated = py::optional_of(a[3], "updated_at", py::as_string);
  PyObject* metadata = a.given(4) ? py::as_dict(a[4], "metadata") : nullptr;

  const std::string now = now_timestamp();
  if (messages != nullptr) {
    Ref hold = Ref::borrow(messages);
    s.messages.reserve(size_t(PyList_GET_SIZE(messages)));
    // The size is re-read every step: converting an extra may run code that edits the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(messages, i));
      s.messages.push_back(message_from_dict(item.get(), now));
    }
  }
  if (metadata != nullptr) s.metadata = python_dict_to_json_map(metadata);
  s.created_at = created ? std::move(*created) : now;
  s.updated_at = updated ? std::move(*updated) : now;
  return Ref::steal(py::box(type, SessionObject{std::move(s), {}}));
}

// ---- methods -----------------------------------------------------------------------------

const py::ParamList<2> kAddParams{"Session.add_message", {"role", "content"}, 2, true};

Ref session_add_message(PyObject* self, py::Call call) {
  SessionObject& s = obj(self);
  py::ExclusiveBorrow borrow(s.borrow);
  py::Args<2> a(kAddParams, call);
  auto msg = std::make_shared<Message>();
  msg->role = py::as_string(a[0], "role");
  msg->content = py::as_string(a[1], "content");
  std::string now = now_timestamp();
  bool own_timestamp = false;
  if (a.extra) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    msg->extra.reserve(size_t(PyDict_GET_SIZE(a.extra.get())));
    while (PyDict_Next(a.extra.get(), &pos, &k, &v)) {
      Ref value = Ref::borrow(v);
      std::string_view name = py::as_str_view(k, "");
      if (name == "timestamp") {
        // The message's own timestamp, given by the host: a text, stored as given, so the
        // saved record keeps one "timestamp" member that always loads back.
        msg->timestamp = py::as_string(value.get(), "timestamp");
        own_timestamp = true;
        continue;
      }
      // Keyword names are unique, so a plain append keeps the map's keys unique.
      msg->extra.emplace_back(std::string(name), python_to_json(value.get()));
    }
  }
  if (!own_timestamp) msg->timestamp = now;
  decode_messages(s.data);
  s.data.messages.push_back(std::move(msg));
  s.data.updated_at = std::move(now);
  return py::none();
}

const py::ParamList<1> kHistoryParams{"Session.get_history", {"max_messages"}, 0};

Ref session_get_history(PyObject* self, py::Call call) {
  SessionObject& s = obj(self);
  py::SharedBorrow borrow(s.borrow);
  py::Args<1> a(kHistoryParams, call);
  uint64_t max = a[0] != nullptr ? py::as_u64(a[0], "max_messages") : 50;
  const auto& msgs = messages_of(s.data);
  const size_t count = std::min<uint64_t>(max, msgs.size());
  const std::span<const MessagePtr> last(msgs.end() - ptrdiff_t(count), msgs.end());
  return py::list_of(last, [](const MessagePtr& m) { return role_content_dict(*m); });
}

Ref session_clear(PyObject* self, py::Call call) {
  SessionObject& s = obj(self);
  py::ExclusiveBorrow borrow(s.borrow);
  py::parse_no_args("Session.clear", call);
  s.data.messages.clear();
  s.data.from_file.reset();
  s.data.updated_at = now_timestamp();
  return py::none();
}

PyMethodDef g_methods[] = {
    py::method<session_add_message>(
        "add_message",
        "add_message($self, role, content, **kwargs)\n--\n\nAdd a message to the session."),
    py::method<session_get_history>(
        "get_history",
        "get_history($self, max_messages=50)\n--\n\nGet message history for LLM context."),
    py::method<session_clear>("clear", "clear($self)\n--\n\nClear all messages in the session."),
    py::kEndMethods};

// ---- properties --------------------------------------------------------------------------

// The session's timestamps, read under the shared borrow.
template <std::string SessionData::*Field>
Ref get_timestamp(PyObject* self) {
  py::SharedBorrow borrow(obj(self).borrow);
  return py::str(obj(self).data.*Field);
}

Ref get_messages(PyObject* self) {
  SessionObject& s = obj(self);
  py::SharedBorrow borrow(s.borrow);
  return py::list_of(messages_of(s.data), [](const MessagePtr& m) { return message_dict(*m); });
}

Ref get_metadata(PyObject* self) {
  SessionObject& s = obj(self);
  py::SharedBorrow borrow(s.borrow);
  return json_map_to_python(s.data.metadata);
}

void set_metadata(PyObject* self, PyObject* value) {
  SessionObject& s = obj(self);
  py::ExclusiveBorrow borrow(s.borrow);
  json::Object m = python_dict_to_json_map(py::as_dict(value, "value"));
  s.data.metadata = std::move(m);  // replaced whole, only when the conversion succeeded
}

PyGetSetDef g_getset[] = {
    py::property<get_timestamp<&SessionData::created_at>>("created_at",
                                                          "Get created_at timestamp."),
    py::property<get_timestamp<&SessionData::updated_at>>("updated_at",
                                                          "Get updated_at timestamp."),
    py::property<get_messages>("messages", "Get messages as Python list."),
    py::property<get_metadata, set_metadata>(
        "metadata", "Get metadata as Python dict.\n\nSet metadata from Python dict."),
    py::kEndProperties};

}  // namespace

Ref make_session_type() {
  if (g_role == nullptr) {
    g_role = py::intern("role");
    g_content = py::intern("content");
    g_timestamp = py::intern("timestamp");
  }
  auto spec = py::class_spec<SessionObject>(
      "Session",
      "Session(key, messages=None, created_at=None, updated_at=None, metadata=None)\n--\n\n"
      "A conversation session.",
      &py::new_entry<session_new>);
  spec.methods = g_methods;
  spec.getset = g_getset;
  Ref t = py::make_class(spec);
  g_session = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

PyObject* wrap_session(SessionData&& data) {
  return py::box(g_session, SessionObject{std::move(data), {}});
}

SessionObject* session_of(PyObject* o) {
  return py::is_instance(o, g_session) ? &obj(o) : nullptr;
}

}  // namespace tovik::session

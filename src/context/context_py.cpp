// Python class ContextBuilder over context::ContextBuilder.
//
// The native value holds paths only, no Python object. The message lists and dicts are built
// here; history items and tool-call lists are the caller's own objects, put in unchanged.
// Methods run on the caller's thread with the interpreter lock held.
#include "context/context_py.hpp"

#include "context/builder.hpp"
#include "context/prompt.hpp"
#include "py/args.hpp"
#include "py/containers.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/members.hpp"
#include "py/types.hpp"
#include "py/unwrap.hpp"

namespace tovik::context {
namespace {

using py::Ref;

// Interned dict keys, made once with the type and kept for the life of the process.
PyObject* g_role = nullptr;
PyObject* g_content = nullptr;
PyObject* g_type = nullptr;

ContextBuilder& builder(PyObject* self) {
  return py::unbox<ContextBuilder>(self);
}

using py::set_item;

// Only a list or a list subclass passes; tuples and other sequences are refused with a type error
// that names the argument. The object itself is returned, not a copy.
PyObject* as_list(PyObject* o, const char* arg) {
  if (!PyList_Check(o)) py::raise_type_error_for_arg(arg, py::cannot_convert(o, "list"));
  return o;
}

// Builds {"role": role, "content": content} with the interned keys. content is stored as given, so
// either a str or a list of parts works.
Ref role_dict(const char* role, PyObject* content) {
  Ref d = py::new_dict();
  Ref r = py::str(role);
  set_item(d.get(), g_role, r.get());
  set_item(d.get(), g_content, content);
  return d;
}

// A failed append leaves the Python error set, and ErrorAlreadySet carries it out as a C++
// exception.
void append(PyObject* list, const Ref& item) {
  if (PyList_Append(list, item.get()) < 0) throw py::ErrorAlreadySet{};
}

// Appends `message` to the caller's list and returns that same list.
Ref appended(PyObject* messages, const Ref& message) {
  append(messages, message);
  // The caller's list is changed in place. The returned reference is a new one to that same
  // object, so a caller may ignore it or chain on it.
  return Ref::borrow(messages);
}

// The user message's content: the text, or image parts followed by a text part when at
// least one attached file is an image that could be read.
Ref user_content(PyObject* text, const std::vector<std::string>& media) {
  // Image parts are collected first. A path whose extension is not an image type, or whose file
  // cannot be read, yields no URL and is skipped silently; for example, media ["a.png",
  // "notes.txt"] gives at most one image part.
  Ref parts = Ref::steal(py::check(PyList_New(0)));
  for (const std::string& path : media) {
    std::optional<std::string> url = image_data_url(path);
    if (!url) continue;
    Ref image_url = py::new_dict();
    set_item(image_url.get(), "url", py::str(*url).get());
    Ref part = py::new_dict();
    set_item(part.get(), g_type, py::str("image_url").get());
    set_item(part.get(), "image_url", image_url.get());
    append(parts.get(), part);
  }
  // With no usable image, the original text object is returned, so the content stays a plain
  // string rather than a one-element list.
  if (PyList_GET_SIZE(parts.get()) == 0) return Ref::borrow(text);
  Ref part = py::new_dict();
  set_item(part.get(), g_type, py::str("text").get());
  set_item(part.get(), "text", text);
  append(parts.get(), part);
  return parts;
}

const py::ParamList<1> kNewParams{"ContextBuilder.__new__", {"workspace"}, 1};

Ref builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a(kNewParams, args, kwargs);
  std::string workspace = py::as_path(a[0], "workspace");
  // The workspace is converted as a path before open runs. The result of open passes through
  // py::unwrap before py::box wraps it in a new instance of type.
  return Ref::steal(py::box(type, py::unwrap(ContextBuilder::open(std::move(workspace)))));
}

const py::ParamList<1> kPromptParams{"ContextBuilder.build_system_prompt", {"skill_names"}, 0};

Ref builder_build_system_prompt(PyObject* self, py::Call call) {
  py::Args<1> a(kPromptParams, call);
  std::vector<std::string> names;
  // Without skill_names the list stays empty, and the prompt holds only the always skills.
  if (a.given(0)) names = py::as_str_list(a[0], "skill_names");
  return py::str(builder(self).build_system_prompt(names));
}

const py::ParamList<4> kMessagesParams{
    "ContextBuilder.build_messages", {"history", "current_message", "skill_names", "media"}, 2};

Ref builder_build_messages(PyObject* self, py::Call call) {
  py::Args<4> a(kMessagesParams, call);
  PyObject* history = as_list(a[0], "history");
  // This only checks that current_message is a str. The original object, not a converted copy,
  // later goes into the user message.
  py::as_str_view(a[1], "current_message");
  std::vector<std::string> names;
  if (a.given(2)) names = py::as_str_list(a[2], "skill_names");
  std::vector<std::string> media;
  if (a.given(3)) media = py::as_str_list(a[3], "media");

  // The system prompt is rebuilt on every call, rereading the bootstrap files, memory and skills.
  Ref prompt = py::str(builder(self).build_system_prompt(names));
  Ref system = role_dict("system", prompt.get());
  Ref content = user_content(a[1], media);
  Ref user = role_dict("user", content.get());
  // A copy of the history's item references taken in one step: allocating above may have run
  // a collector finaliser that changed the list.
  Ref out = Ref::steal(py::check(PyList_GetSlice(history, 0, PY_SSIZE_T_MAX)));
  // The result is a new list: the system message first, then the history items in order, then the
  // user message. The caller's history list is not modified.
  if (PyList_Insert(out.get(), 0, system.get()) < 0) throw py::ErrorAlreadySet{};
  append(out.get(), user);
  return out;
}

const py::ParamList<4> kToolResultParams{
    "ContextBuilder.add_tool_result", {"messages", "tool_call_id", "tool_name", "result"}, 4};

Ref builder_add_tool_result(PyObject*, py::Call call) {
  py::Args<4> a(kToolResultParams, call);
  PyObject* messages = as_list(a[0], "messages");
  // The three strings are only type-checked. The caller's own objects are stored as the dict
  // values.
  py::as_str_view(a[1], "tool_call_id");
  py::as_str_view(a[2], "tool_name");
  py::as_str_view(a[3], "result");
  Ref role = py::str("tool");
  Ref d = py::new_dict();
  set_item(d.get(), g_role, role.get());
  set_item(d.get(), "tool_call_id", a[1]);
  set_item(d.get(), "name", a[2]);
  set_item(d.get(), g_content, a[3]);
  return appended(messages, d);
}

const py::ParamList<3> kAssistantParams{
    "ContextBuilder.add_assistant_message", {"messages", "content", "tool_calls"}, 2};

Ref builder_add_assistant_message(PyObject*, py::Call call) {
  py::Args<3> a(kAssistantParams, call);
  PyObject* messages = as_list(a[0], "messages");
  if (a.given(1)) py::as_str_view(a[1], "content");
  // An absent content becomes an empty string, so the dict always has a content key.
  Ref content = a.given(1) ? Ref::borrow(a[1]) : py::str("");
  PyObject* tool_calls = a.given(2) ? as_list(a[2], "tool_calls") : nullptr;
  Ref d = role_dict("assistant", content.get());
  // The tool_calls key is added only when a list was passed, and then the caller's list object
  // itself is stored.
  if (tool_calls != nullptr) set_item(d.get(), "tool_calls", tool_calls);
  return appended(messages, d);
}

PyMethodDef g_methods[] = {
    py::method<builder_build_system_prompt>(
        "build_system_prompt",
        "build_system_prompt($self, skill_names=None)\n--\n\n"
        "Build the system prompt from bootstrap files, memory, and skills."),
    py::method<builder_build_messages>(
        "build_messages",
        "build_messages($self, history, current_message, skill_names=None, media=None)\n--\n\n"
        "Build the complete message list for an LLM call."),
    py::method<builder_add_tool_result>(
        "add_tool_result",
        "add_tool_result($self, messages, tool_call_id, tool_name, result)\n--\n\n"
        "Add a tool result to the message list."),
    py::method<builder_add_assistant_message>(
        "add_assistant_message",
        "add_assistant_message($self, messages, content, tool_calls=None)\n--\n\n"
        "Add an assistant message to the message list."),
    py::kEndMethods};

PyGetSetDef g_getset[] = {
    py::property<py::get_result<ContextBuilder, &ContextBuilder::workspace, py::AsPath>>(
        "workspace", "Get the workspace path."),
    py::kEndProperties};

}  // namespace

Ref make_context_builder_type() {
  // The keys are interned on the first call only. Later calls reuse them, and they are never
  // released.
  if (g_role == nullptr) {
    g_role = py::intern("role");
    g_content = py::intern("content");
    g_type = py::intern("type");
  }
  auto spec = py::class_spec<ContextBuilder>(
      "ContextBuilder",
      "ContextBuilder(workspace)\n--\n\n"
      "Builds the context (system prompt + messages) for the agent.\n\n"
      "Assembles bootstrap files, memory, skills, and conversation history\n"
      "into a coherent prompt for the LLM.",
      &py::new_entry<builder_new>);
  spec.methods = g_methods;
  spec.getset = g_getset;
  return py::make_class(spec);
}

}  // namespace tovik::context

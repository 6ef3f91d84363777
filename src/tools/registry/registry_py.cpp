// Python class ToolRegistry: registration of the five built-in tool kinds, their function
// definitions, and `execute(name, params)` dispatching to the tool without calling back into
// Python. The map and its lock live in a shared Registry, so pending calls keep it alive
// after the Python object is gone.
#include "tools/registry/registry_py.hpp"

#include <optional>
#include <string>

#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/dispatch/dispatch_py.hpp"
#include "tools/registry/registry.hpp"

namespace tovik::tools {
namespace {

using py::Ref;

struct RegistryBox {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

Registry& reg(PyObject* self) {
  return *py::unbox<RegistryBox>(self).registry;
}

// A parameter value as text: str as it is, 64-bit integers (bool included) in decimal,
// NumPy bools as "true"/"false", anything else as str(value).
std::string value_text(PyObject* v) {
  if (PyUnicode_Check(v)) return py::utf8_lossy(v);
  if (std::optional<int64_t> n = py::fitting_i64(v)) return std::to_string(*n);
  if (py::is_numpy_bool(v)) {
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw py::ErrorAlreadySet{};
    return t ? "true" : "false";
  }
  Ref s = Ref::steal(py::check(PyObject_Str(v)));
  return py::utf8_lossy(s.get());
}

// True when every key is exactly a str and every value exactly a str or an int: converting
// those runs no Python code, so the dict cannot change while it is walked in place (the usual
// call, from a model's tool arguments, and the cheap one).
bool plain_items(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k) || !(PyUnicode_CheckExact(v) || PyLong_CheckExact(v))) {
      return false;
    }
  }
  return true;
}

ParamMap params_from_dict(PyObject* dict) {
  if (plain_items(dict)) {
    ParamMap params;
    params.reserve(size_t(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v))
      params.insert_or_assign(py::utf8_lossy(k), value_text(v));
    return params;
  }
  // A snapshot of the items: str() of a value may run code that changes the dict.
  Ref items = Ref::steal(py::check(PyDict_Items(dict)));
  ParamMap params;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(key)) py::raise(PyExc_TypeError, py::cannot_convert(key, "str"));
    params.insert_or_assign(py::utf8_lossy(key), value_text(PyTuple_GET_ITEM(item, 1)));
  }
  return params;
}

asio::awaitable<py::Outcome> execute_work(std::shared_ptr<Registry> registry, std::string name,
                                          ParamMap params, std::optional<std::string> home,
                                          std::shared_ptr<const rt::Environment> env) {
  std::optional<ToolEntry> entry;
  if (!registry->try_lookup(name, entry)) entry = co_await registry->lookup(name);
  if (!entry) co_return py::outcome_str("Error: Tool '" + name + "' not found");
  co_return co_await tool_outcome(std::move(*entry), std::move(params), std::move(home),
                                  std::move(env));
}

// ---- registration ----------------------------------------------------------------------

template <ToolKind K>
const char* kind_class() {
  switch (K) {
    case ToolKind::ReadFile:
      return "ReadFileTool";
    case ToolKind::WriteFile:
      return "WriteFileTool";
    case ToolKind::EditFile:
      return "EditFileTool";
    case ToolKind::ListDir:
      return "ListDirTool";
    default:
      return "ExecTool";
  }
}

const py::ParamList<1> kRegRead{"ToolRegistry.register_read_file", {"tool"}, 1};
const py::ParamList<1> kRegWrite{"ToolRegistry.register_write_file", {"tool"}, 1};
const py::ParamList<1> kRegEdit{"ToolRegistry.register_edit_file", {"tool"}, 1};
const py::ParamList<1> kRegList{"ToolRegistry.register_list_dir", {"tool"}, 1};
const py::ParamList<1> kRegExec{"ToolRegistry.register_exec", {"tool"}, 1};
const py::ParamList<1> kRegister{"ToolRegistry.register", {"tool"}, 1};
const py::ParamList<1> kUnregister{"ToolRegistry.unregister", {"name"}, 1};
const py::ParamList<1> kHas{"ToolRegistry.has", {"name"}, 1};
const py::ParamList<2> kExecute{"ToolRegistry.execute", {"name", "params"}, 2};

template <ToolKind K, const py::ParamList<1>& List>
Ref register_kind(PyObject* self, py::Call call) {
  py::Args<1> a(List, call);
  std::optional<ToolEntry> entry = tool_entry_of(a[0]);
  if (!entry || entry->kind != K) {
    py::raise_type_error_for_arg("tool", py::cannot_convert(a[0], kind_class<K>()));
  }
  reg(self).put(std::move(*entry));
  return py::none();
}

Ref register_any(PyObject* self, py::Call call) {
  py::Args<1> a(kRegister, call);
  if (std::optional<ToolEntry> entry = tool_entry_of(a[0])) reg(self).put(std::move(*entry));
  return py::none();
}

Ref unregister(PyObject* self, py::Call call) {
  py::Args<1> a(kUnregister, call);
  reg(self).remove(py::as_string(a[0], "name"));
  return py::none();
}

Ref has(PyObject* self, py::Call call) {
  py::Args<1> a(kHas, call);
  return py::boolean(reg(self).has(py::as_string(a[0], "name")));
}

Ref tool_names(PyObject* self, py::Call call) {
  py::parse_no_args("ToolRegistry.tool_names", call);
  return py::str_list(reg(self).names());
}

Ref get_definitions(PyObject* self, py::Call call) {
  py::parse_no_args("ToolRegistry.get_definitions", call);
  // The kinds are copied under the lock and the dicts built after releasing it: building
  // them allocates Python objects (which may run the garbage collector, and so any code),
  // which must never happen while our lock is held.
  std::vector<ToolKind> kinds = reg(self).kinds();
  Ref list = Ref::steal(py::check(PyList_New(0)));
  for (ToolKind kind : kinds) {
    Ref def = function_definition_py(kind);
    if (PyList_Append(list.get(), def.get()) < 0) throw py::ErrorAlreadySet{};
  }
  return list;
}

Ref execute(PyObject* self, py::Call call) {
  py::Args<2> a(kExecute, call);
  std::string name = py::as_string(a[0], "name");
  ParamMap params = params_from_dict(py::as_dict(a[1], "params"));
  // Only the shell tool (always under "exec") starts a child and needs the environment.
  std::shared_ptr<const rt::Environment> env;
  if (name == tool_name(ToolKind::Exec)) env = environment_for_call();
  return Ref::steal(py::check(
      py::spawn_awaitable(execute_work(py::unbox<RegistryBox>(self).registry, std::move(name),
                                       std::move(params), fs::home_variable(), std::move(env)))));
}

Py_ssize_t registry_len(PyObject* self) {
  return Py_ssize_t(reg(self).size());
}

bool registry_contains(PyObject* self, PyObject* key) {
  return reg(self).has(py::as_string(key, "name"));
}

Ref registry_repr(PyObject* self) {
  return py::str("ToolRegistry(tools=" + std::to_string(reg(self).size()) + ")");
}

const py::ParamList<0> kNew{"ToolRegistry.__new__", {}, 0};

Ref registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<0> a(kNew, args, kwargs);
  return Ref::steal(py::box(type, RegistryBox{}));
}

PyMethodDef g_methods[] = {
    py::method<register_kind<ToolKind::ReadFile, kRegRead>>(
        "register_read_file", "register_read_file($self, tool)\n--\n\nRegister a ReadFileTool."),
    py::method<register_kind<ToolKind::WriteFile, kRegWrite>>(
        "register_write_file", "register_write_file($self, tool)\n--\n\nRegister a WriteFileTool."),
    py::method<register_kind<ToolKind::EditFile, kRegEdit>>(
        "register_edit_file", "register_edit_file($self, tool)\n--\n\nRegister an EditFileTool."),
    py::method<register_kind<ToolKind::ListDir, kRegList>>(
        "register_list_dir", "register_list_dir($self, tool)\n--\n\nRegister a ListDirTool."),
    py::method<register_kind<ToolKind::Exec, kRegExec>>(
        "register_exec", "register_exec($self, tool)\n--\n\nRegister an ExecTool."),
    py::method<register_any>("register",
                             "register($self, tool)\n--\n\nRegister any tool (generic method for "
                             "Python compatibility)."),
    py::method<unregister>("unregister",
                           "unregister($self, name)\n--\n\nUnregister a tool by name."),
    py::method<has>("has", "has($self, name)\n--\n\nCheck if a tool is registered."),
    py::method<tool_names>("tool_names",
                           "tool_names($self)\n--\n\nGet list of registered tool names."),
    py::method<get_definitions>(
        "get_definitions",
        "get_definitions($self)\n--\n\nGet all tool definitions in OpenAI format."),
    py::method<execute>(
        "execute",
        "execute($self, name, params)\n--\n\nExecute a tool by name with given parameters."),
    py::kEndMethods};

}  // namespace

Ref make_tool_registry_type() {
  auto spec = py::class_spec<RegistryBox>(
      "ToolRegistry",
      "ToolRegistry()\n--\n\nRegistry for agent tools.\n\nAllows dynamic registration and "
      "execution of tools.",
      &py::new_entry<registry_new>);
  spec.repr = &py::repr_entry<registry_repr>;
  spec.methods = g_methods;
  spec.extra_slots = {
      {Py_sq_length, reinterpret_cast<void*>(&py::len_entry<registry_len>)},
      {Py_sq_contains, reinterpret_cast<void*>(&py::contains_entry<registry_contains>)}};
  return py::make_class(spec);
}

}  // namespace tovik::tools

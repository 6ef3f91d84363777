// Python class ToolRegistry: registration of the five built-in tool kinds, their function
// definitions, and `execute(name, params)` dispatching to the tool without calling back into
// Python. The map and its lock live in a shared Registry, so pending calls keep it alive
// after the Python object is gone.
#include "tools/registry/registry_py.hpp"

#include <initializer_list>
#include <string_view>

#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/filesystem/filesystem_py.hpp"
#include "tools/registry/dispatch_py.hpp"
#include "tools/registry/registry.hpp"
#include "tools/shell/shell_py.hpp"

namespace tovik::tools {
namespace {

using py::Ref;

struct RegistryBox {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

Registry& reg(PyObject* self) {
  return *py::unbox<RegistryBox>(self).registry;
}

// UTF-8 of a str; lone surrogates (which UTF-8 cannot carry) become U+FFFD.
std::string utf8_lossy(PyObject* s) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, size_t(n));
  PyErr_Clear();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  std::string out;
  for (Py_ssize_t i = 0, len = PyUnicode_GET_LENGTH(s); i < len; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The decimal text of an int (or __index__ object) that fits 64 bits signed.
std::optional<std::string> as_i64_text(PyObject* v) {
  Ref index;
  if (PyLong_Check(v)) {
    index = Ref::borrow(v);
  } else if (Py_TYPE(v)->tp_as_number != nullptr && Py_TYPE(v)->tp_as_number->nb_index) {
    index = Ref::steal(PyNumber_Index(v));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::to_string(n);
}

// NumPy's bool scalar (`numpy.bool_`, named `numpy.bool` since NumPy 2), found by name: the
// module does not depend on NumPy.
bool is_numpy_bool(PyObject* v) {
  auto attr_is = [v](const char* attr, std::initializer_list<std::string_view> names) {
    Ref value = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), attr));
    if (!value || !PyUnicode_Check(value.get())) {
      PyErr_Clear();
      return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value.get(), &n);
    if (s == nullptr) {
      PyErr_Clear();
      return false;
    }
    for (std::string_view name : names) {
      if (name == std::string_view(s, size_t(n))) return true;
    }
    return false;
  };
  return attr_is("__name__", {"bool_", "bool"}) && attr_is("__module__", {"numpy"});
}

// A parameter value as text: str as it is, 64-bit integers (bool included) in decimal,
// NumPy bools as "true"/"false", anything else as str(value).
std::string value_text(PyObject* v) {
  if (PyUnicode_Check(v)) return utf8_lossy(v);
  if (auto digits = as_i64_text(v)) return std::move(*digits);
  if (is_numpy_bool(v)) {
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw py::ErrorAlreadySet{};
    return t ? "true" : "false";
  }
  Ref s = Ref::steal(py::check(PyObject_Str(v)));
  return utf8_lossy(s.get());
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
    while (PyDict_Next(dict, &pos, &k, &v)) params.insert_or_assign(utf8_lossy(k), value_text(v));
    return params;
  }
  // A snapshot of the items: str() of a value may run code that changes the dict.
  Ref items = Ref::steal(py::check(PyDict_Items(dict)));
  ParamMap params;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(key)) py::raise(PyExc_TypeError, py::cannot_convert(key, "str"));
    params.insert_or_assign(utf8_lossy(key), value_text(PyTuple_GET_ITEM(item, 1)));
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

// The entry for `tool` if it is exactly one of the five registrable classes.
std::optional<ToolEntry> entry_of(PyObject* tool) {
  if (auto kind = file_tool_kind(tool)) return ToolEntry{*kind, {}};
  if (const ExecConfig* config = exec_config_of(tool)) return ToolEntry{ToolKind::Exec, *config};
  return std::nullopt;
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

template <ToolKind K>
PyObject* register_kind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const py::ParamList<1>& list) {
  py::Args<1> a(list, args, nargs, kwnames);
  std::optional<ToolEntry> entry = entry_of(a[0]);
  if (!entry || entry->kind != K) {
    py::raise_type_error_for_arg("tool", py::cannot_convert(a[0], kind_class<K>()));
  }
  reg(self).put(std::move(*entry));
  Py_RETURN_NONE;
}

TOVIK_METHOD(register_read_file,
             { return register_kind<ToolKind::ReadFile>(self, args, nargs, kwnames, kRegRead); })
TOVIK_METHOD(register_write_file,
             { return register_kind<ToolKind::WriteFile>(self, args, nargs, kwnames, kRegWrite); })
TOVIK_METHOD(register_edit_file,
             { return register_kind<ToolKind::EditFile>(self, args, nargs, kwnames, kRegEdit); })
TOVIK_METHOD(register_list_dir,
             { return register_kind<ToolKind::ListDir>(self, args, nargs, kwnames, kRegList); })
TOVIK_METHOD(register_exec,
             { return register_kind<ToolKind::Exec>(self, args, nargs, kwnames, kRegExec); })

TOVIK_METHOD(register_any, {
  py::Args<1> a(kRegister, args, nargs, kwnames);
  if (std::optional<ToolEntry> entry = entry_of(a[0])) reg(self).put(std::move(*entry));
  Py_RETURN_NONE;
})

TOVIK_METHOD(unregister, {
  py::Args<1> a(kUnregister, args, nargs, kwnames);
  reg(self).remove(py::as_string(a[0], "name"));
  Py_RETURN_NONE;
})

TOVIK_METHOD(has, {
  py::Args<1> a(kHas, args, nargs, kwnames);
  return py::boolean(reg(self).has(py::as_string(a[0], "name"))).release();
})

TOVIK_METHOD(tool_names, {
  (void)args;
  py::parse_no_args("ToolRegistry.tool_names", nargs, kwnames);
  return py::str_list(reg(self).names()).release();
})

TOVIK_METHOD(get_definitions, {
  (void)args;
  py::parse_no_args("ToolRegistry.get_definitions", nargs, kwnames);
  // The kinds are copied under the lock and the dicts built after releasing it: building
  // them runs Python code (json.loads), which must never happen while our lock is held.
  std::vector<ToolKind> kinds = reg(self).kinds();
  Ref list = Ref::steal(py::check(PyList_New(0)));
  for (ToolKind kind : kinds) {
    Ref def = function_definition_py(kind);
    if (PyList_Append(list.get(), def.get()) < 0) throw py::ErrorAlreadySet{};
  }
  return list.release();
})

TOVIK_METHOD(execute, {
  py::Args<2> a(kExecute, args, nargs, kwnames);
  std::string name = py::as_string(a[0], "name");
  ParamMap params = params_from_dict(py::as_dict(a[1], "params"));
  // Only the shell tool (always under "exec") starts a child and needs the environment.
  std::shared_ptr<const rt::Environment> env;
  if (name == tool_name(ToolKind::Exec)) env = environment_for_call();
  return py::spawn_awaitable(execute_work(py::unbox<RegistryBox>(self).registry, std::move(name),
                                          std::move(params), fs::home_variable(), std::move(env)));
})

Py_ssize_t registry_len(PyObject* self) {
  return py::guarded([&] { return Py_ssize_t(reg(self).size()); }, Py_ssize_t(-1));
}

int registry_contains(PyObject* self, PyObject* key) {
  return py::guarded([&] { return reg(self).has(py::as_string(key, "name")) ? 1 : 0; }, -1);
}

PyObject* registry_repr(PyObject* self) {
  return py::guarded([&] {
    return py::str("ToolRegistry(tools=" + std::to_string(reg(self).size()) + ")").release();
  });
}

const py::ParamList<0> kNew{"ToolRegistry.__new__", {}, 0};

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    py::Args<0> a(kNew, args, kwargs);
    return py::box(type, RegistryBox{});
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef g_methods[] = {
    {"register_read_file", TOVIK_FASTCALL(register_read_file), kFast,
     "register_read_file($self, tool)\n--\n\nRegister a ReadFileTool."},
    {"register_write_file", TOVIK_FASTCALL(register_write_file), kFast,
     "register_write_file($self, tool)\n--\n\nRegister a WriteFileTool."},
    {"register_edit_file", TOVIK_FASTCALL(register_edit_file), kFast,
     "register_edit_file($self, tool)\n--\n\nRegister an EditFileTool."},
    {"register_list_dir", TOVIK_FASTCALL(register_list_dir), kFast,
     "register_list_dir($self, tool)\n--\n\nRegister a ListDirTool."},
    {"register_exec", TOVIK_FASTCALL(register_exec), kFast,
     "register_exec($self, tool)\n--\n\nRegister an ExecTool."},
    {"register", TOVIK_FASTCALL(register_any), kFast,
     "register($self, tool)\n--\n\nRegister any tool (generic method for Python compatibility)."},
    {"unregister", TOVIK_FASTCALL(unregister), kFast,
     "unregister($self, name)\n--\n\nUnregister a tool by name."},
    {"has", TOVIK_FASTCALL(has), kFast, "has($self, name)\n--\n\nCheck if a tool is registered."},
    {"tool_names", TOVIK_FASTCALL(tool_names), kFast,
     "tool_names($self)\n--\n\nGet list of registered tool names."},
    {"get_definitions", TOVIK_FASTCALL(get_definitions), kFast,
     "get_definitions($self)\n--\n\nGet all tool definitions in OpenAI format."},
    {"execute", TOVIK_FASTCALL(execute), kFast,
     "execute($self, name, params)\n--\n\nExecute a tool by name with given parameters."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

Ref make_tool_registry_type() {
  auto spec = py::class_spec<RegistryBox>(
      "ToolRegistry",
      "ToolRegistry()\n--\n\nRegistry for agent tools.\n\nAllows dynamic registration and "
      "execution of tools.",
      registry_new);
  spec.repr = registry_repr;
  spec.methods = g_methods;
  spec.extra_slots = {{Py_sq_length, reinterpret_cast<void*>(registry_len)},
                      {Py_sq_contains, reinterpret_cast<void*>(registry_contains)}};
  return py::make_class(spec);
}

}  // namespace tovik::tools

#include "tools/dispatch/dispatch_py.hpp"

#include <array>

#include "py/errors.hpp"
#include "tools/filesystem/file_tools.hpp"

namespace tovik::tools {
namespace {

// Decodes the file's bytes on the loop thread; contents that are not UTF-8 give read_file's
// error text, exactly as a separate check would have.
struct DecodeFile {
  FileBytes bytes;
  PyObject* operator()() {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data.get(), Py_ssize_t(bytes.size), "strict");
    bytes = FileBytes{};
    if (s != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
    PyErr_Clear();
    const std::string text = invalid_utf8_text();
    return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  }
};

struct ToolClass {
  PyTypeObject* type = nullptr;  // borrowed: the module keeps its classes alive
  EntryOf entry_of = nullptr;
};
// Indexed by ToolKind. Guarded by the interpreter lock.
std::array<ToolClass, size_t(ToolKind::WebFetch) + 1> g_tool_classes;

}  // namespace

asio::awaitable<py::Outcome> tool_outcome(ToolEntry entry, ParamMap params,
                                          std::shared_ptr<const rt::Environment> env) {
  if (entry.kind == ToolKind::ReadFile) {
    ReadResult read = co_await read_file_bytes(std::move(params));
    if (auto* text = std::get_if<std::string>(&read)) co_return py::outcome_str(std::move(*text));
    co_return DecodeFile{std::move(std::get<FileBytes>(read))};
  }
  std::string text = co_await run_tool(std::move(entry), std::move(params), std::move(env));
  co_return py::outcome_str(std::move(text));
}

py::Ref spawn_tool_call(ToolEntry entry, ParamMap params) {
  // The coroutine starts suspended: if no loop is running it is dropped without running.
  std::shared_ptr<const rt::Environment> env;
  if (entry.kind == ToolKind::Exec) env = environment_for_call();
  return py::Ref::steal(py::check(
      py::spawn_awaitable(tool_outcome(std::move(entry), std::move(params), std::move(env)))));
}

std::shared_ptr<const rt::Environment> environment_for_call() {
  return std::make_shared<const rt::Environment>(rt::copy_environment());
}

void announce_tool_class(ToolKind kind, PyTypeObject* type, EntryOf entry_of) {
  g_tool_classes[size_t(kind)] = ToolClass{type, entry_of};
}

std::optional<ToolEntry> tool_entry_of(PyObject* tool) {
  for (const ToolClass& c : g_tool_classes) {
    if (c.type != nullptr && Py_TYPE(tool) == c.type) return c.entry_of(tool);
  }
  return std::nullopt;
}

}  // namespace tovik::tools

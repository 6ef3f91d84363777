#include "tools/registry/dispatch_py.hpp"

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

}  // namespace

asio::awaitable<py::Outcome> tool_outcome(ToolEntry entry, ParamMap params,
                                          std::optional<std::string> home,
                                          std::shared_ptr<const rt::Environment> env) {
  if (entry.kind == ToolKind::ReadFile) {
    Result<FileBytes> read = co_await read_file_bytes(std::move(params), std::move(home));
    if (!read) co_return py::outcome_str(std::move(read).error().text);
    co_return DecodeFile{std::move(*read)};
  }
  std::string text =
      co_await run_tool(std::move(entry), std::move(params), std::move(home), std::move(env));
  co_return py::outcome_str(std::move(text));
}

PyObject* spawn_tool_call(ToolEntry entry, ParamMap params) {
  // The coroutine starts suspended: if no loop is running it is dropped without running.
  std::shared_ptr<const rt::Environment> env;
  if (entry.kind == ToolKind::Exec) env = environment_for_call();
  return py::spawn_awaitable(
      tool_outcome(std::move(entry), std::move(params), fs::home_variable(), std::move(env)));
}

std::shared_ptr<const rt::Environment> environment_for_call() {
  return std::make_shared<const rt::Environment>(rt::copy_environment());
}

}  // namespace tovik::tools

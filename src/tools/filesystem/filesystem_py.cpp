// The four file tools carry no state: each Python method builds the parameter map from its
// arguments and runs the same operation the registry dispatches to.
#include "tools/filesystem/filesystem_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/registry/dispatch_py.hpp"

namespace tovik::tools {
namespace {

struct Stateless {};

PyTypeObject* g_read = nullptr;
PyTypeObject* g_write = nullptr;
PyTypeObject* g_edit = nullptr;
PyTypeObject* g_list = nullptr;

// Converts every argument before anything starts, then spawns the call.
template <int N>
PyObject* execute(ToolKind kind, const py::ParamList<N>& list, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<N> a(list, args, nargs, kwnames);
  ParamMap params;
  for (int i = 0; i < N; ++i) params.emplace(list.names[i], py::as_string(a[i], list.names[i]));
  return spawn_tool_call(ToolEntry{kind, {}}, std::move(params));
}

const py::ParamList<1> kReadExec{"ReadFileTool.execute", {"path"}, 1};
const py::ParamList<2> kWriteExec{"WriteFileTool.execute", {"path", "content"}, 2};
const py::ParamList<3> kEditExec{"EditFileTool.execute", {"path", "old_text", "new_text"}, 3};
const py::ParamList<1> kListExec{"ListDirTool.execute", {"path"}, 1};

TOVIK_METHOD(read_execute, {
  (void)self;
  return execute(ToolKind::ReadFile, kReadExec, args, nargs, kwnames);
})
TOVIK_METHOD(write_execute, {
  (void)self;
  return execute(ToolKind::WriteFile, kWriteExec, args, nargs, kwnames);
})
TOVIK_METHOD(edit_execute, {
  (void)self;
  return execute(ToolKind::EditFile, kEditExec, args, nargs, kwnames);
})
TOVIK_METHOD(list_execute, {
  (void)self;
  return execute(ToolKind::ListDir, kListExec, args, nargs, kwnames);
})

template <const char* Callable>
PyObject* stateless_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&] {
    static const py::ParamList<0> kNew{Callable, {}, 0};
    py::Args<0> a(kNew, args, kwargs);
    return py::box(type, Stateless{});
  });
}

constexpr char kReadNew[] = "ReadFileTool.__new__";
constexpr char kWriteNew[] = "WriteFileTool.__new__";
constexpr char kEditNew[] = "EditFileTool.__new__";
constexpr char kListNew[] = "ListDirTool.__new__";

#define TOVIK_FILE_TOOL_TABLES(prefix, K, exec_fn, exec_doc)                         \
  PyMethodDef prefix##_methods[] = {                                                 \
      {"execute", TOVIK_FASTCALL(exec_fn), METH_FASTCALL | METH_KEYWORDS, exec_doc}, \
      TOVIK_TOOL_TO_SCHEMA(K),                                                       \
      {nullptr, nullptr, 0, nullptr}};                                               \
  PyGetSetDef prefix##_getset[] = {TOVIK_TOOL_GETSET(K),                             \
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

TOVIK_FILE_TOOL_TABLES(g_read, ToolKind::ReadFile, read_execute, "execute($self, path)\n--\n\n")
TOVIK_FILE_TOOL_TABLES(g_write, ToolKind::WriteFile, write_execute,
                       "execute($self, path, content)\n--\n\n")
TOVIK_FILE_TOOL_TABLES(g_edit, ToolKind::EditFile, edit_execute,
                       "execute($self, path, old_text, new_text)\n--\n\n")
TOVIK_FILE_TOOL_TABLES(g_list, ToolKind::ListDir, list_execute, "execute($self, path)\n--\n\n")

py::Ref make_type(PyTypeObject*& slot, const char* name, const char* doc, newfunc tp_new,
                  PyMethodDef* methods, PyGetSetDef* getset) {
  auto spec = py::class_spec<Stateless>(name, doc, tp_new);
  spec.methods = methods;
  spec.getset = getset;
  py::Ref t = py::make_class(spec);
  slot = reinterpret_cast<PyTypeObject*>(t.get());
  return t;
}

}  // namespace

py::Ref make_read_file_tool_type() {
  return make_type(g_read, "ReadFileTool", "ReadFileTool()\n--\n\nTool to read file contents.",
                   stateless_new<kReadNew>, g_read_methods, g_read_getset);
}

py::Ref make_write_file_tool_type() {
  return make_type(g_write, "WriteFileTool",
                   "WriteFileTool()\n--\n\nTool to write content to a file.",
                   stateless_new<kWriteNew>, g_write_methods, g_write_getset);
}

py::Ref make_edit_file_tool_type() {
  return make_type(g_edit, "EditFileTool",
                   "EditFileTool()\n--\n\nTool to edit a file by replacing text.",
                   stateless_new<kEditNew>, g_edit_methods, g_edit_getset);
}

py::Ref make_list_dir_tool_type() {
  return make_type(g_list, "ListDirTool", "ListDirTool()\n--\n\nTool to list directory contents.",
                   stateless_new<kListNew>, g_list_methods, g_list_getset);
}

std::optional<ToolKind> file_tool_kind(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == g_read) return ToolKind::ReadFile;
  if (t == g_write) return ToolKind::WriteFile;
  if (t == g_edit) return ToolKind::EditFile;
  if (t == g_list) return ToolKind::ListDir;
  return std::nullopt;
}

}  // namespace tovik::tools

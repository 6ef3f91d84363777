// The four file tools carry no state: each Python method builds the parameter map from its
// arguments and runs the same operation the registry dispatches to.
#include "tools/filesystem/filesystem_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/types.hpp"
#include "tools/base/tool_py.hpp"
#include "tools/dispatch/dispatch_py.hpp"

namespace tovik::tools {
namespace {

using py::Ref;

// The boxed payload of every file tool instance; it is empty, so instances of one class differ in
// nothing.
struct Stateless {};

// Each list holds the callable's name for argument errors and the parameter names in order;
// execute also uses those names as the ParamMap keys that the file operations look up.
const py::ParamList<1> kReadExec{"ReadFileTool.execute", {"path"}, 1};
const py::ParamList<2> kWriteExec{"WriteFileTool.execute", {"path", "content"}, 2};
const py::ParamList<3> kEditExec{"EditFileTool.execute", {"path", "old_text", "new_text"}, 3};
const py::ParamList<1> kListExec{"ListDirTool.execute", {"path"}, 1};

// Converts every argument before anything starts, then spawns the call.
template <ToolKind K, int N, const py::ParamList<N>& List>
Ref execute(PyObject*, py::Call call) {
  py::Args<N> a(List, call);
  ParamMap params;
  // Every value is converted to a string here, on the caller's thread, so a bad argument raises
  // before spawn_tool_call starts anything; for WriteFileTool, for example, the map gets the keys
  // path and content.
  for (int i = 0; i < N; ++i) params.emplace(List.names[i], py::as_string(a[i], List.names[i]));
  return spawn_tool_call(ToolEntry{K, {}}, std::move(params));
}

// Callable is a template argument so that each class gets its own __new__ that names itself in
// errors, which is why the names below are constexpr arrays.
template <const char* Callable>
Ref stateless_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const py::ParamList<0> kNew{Callable, {}, 0};
  py::Args<0> a(kNew, args, kwargs);
  return Ref::steal(py::box(type, Stateless{}));
}

// Given to announce_tool_class; because an instance holds no state, every instance of the class
// maps to the same entry.
template <ToolKind K>
ToolEntry file_tool_entry(PyObject*) {
  return ToolEntry{K, {}};
}

constexpr char kReadNew[] = "ReadFileTool.__new__";
constexpr char kWriteNew[] = "WriteFileTool.__new__";
constexpr char kEditNew[] = "EditFileTool.__new__";
constexpr char kListNew[] = "ListDirTool.__new__";

// Defines one tool's method table (execute bound to its list, plus the schema method for K) and
// its property table, each ending with its end marker.
#define TOVIK_FILE_TOOL_TABLES(prefix, K, N, list, exec_doc)                              \
  PyMethodDef prefix##_methods[] = {py::method<execute<K, N, list>>("execute", exec_doc), \
                                    TOVIK_TOOL_TO_SCHEMA(K), py::kEndMethods};            \
  PyGetSetDef prefix##_getset[] = {TOVIK_TOOL_GETSET(K), py::kEndProperties};

TOVIK_FILE_TOOL_TABLES(g_read, ToolKind::ReadFile, 1, kReadExec, "execute($self, path)\n--\n\n")
TOVIK_FILE_TOOL_TABLES(g_write, ToolKind::WriteFile, 2, kWriteExec,
                       "execute($self, path, content)\n--\n\n")
TOVIK_FILE_TOOL_TABLES(g_edit, ToolKind::EditFile, 3, kEditExec,
                       "execute($self, path, old_text, new_text)\n--\n\n")
TOVIK_FILE_TOOL_TABLES(g_list, ToolKind::ListDir, 1, kListExec, "execute($self, path)\n--\n\n")

template <ToolKind K, const char* Callable>
Ref make_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset) {
  auto spec = py::class_spec<Stateless>(name, doc, &py::new_entry<stateless_new<Callable>>);
  spec.methods = methods;
  spec.getset = getset;
  Ref t = py::make_class(spec);
  // The table only borrows this pointer, so the class must stay alive through the returned
  // reference; announcing it here lets tool_entry_of recognise instances of exactly this class.
  announce_tool_class(K, reinterpret_cast<PyTypeObject*>(t.get()), &file_tool_entry<K>);
  return t;
}

}  // namespace

Ref make_read_file_tool_type() {
  return make_type<ToolKind::ReadFile, kReadNew>(
      "ReadFileTool", "ReadFileTool()\n--\n\nTool to read file contents.", g_read_methods,
      g_read_getset);
}

Ref make_write_file_tool_type() {
  return make_type<ToolKind::WriteFile, kWriteNew>(
      "WriteFileTool", "WriteFileTool()\n--\n\nTool to write content to a file.", g_write_methods,
      g_write_getset);
}

Ref make_edit_file_tool_type() {
  return make_type<ToolKind::EditFile, kEditNew>(
      "EditFileTool", "EditFileTool()\n--\n\nTool to edit a file by replacing text.",
      g_edit_methods, g_edit_getset);
}

Ref make_list_dir_tool_type() {
  return make_type<ToolKind::ListDir, kListNew>(
      "ListDirTool", "ListDirTool()\n--\n\nTool to list directory contents.", g_list_methods,
      g_list_getset);
}

}  // namespace tovik::tools

/*
 * Turns a tool kind's schema into Python objects: the parameters dict, and the function definition
 * that to_schema_py returns. It also supplies the callable name used in argument errors. Every
 * call builds new dicts, so no Python object is shared between callers.
 */
#include "tools/base/tool_py.hpp"

#include "py/errors.hpp"
#include "py/json_convert.hpp"

namespace tovik::tools {

py::Ref parameters_py(ToolKind kind) {
  return py::json_map_to_python(tool_parameters(kind));
}

py::Ref function_definition_py(ToolKind kind) {
  py::Ref params = parameters_py(kind);
  py::Ref outer = py::Ref::steal(py::check(PyDict_New()));
  // PyDict_SetItemString does not steal the value, so the temporary str Refs passed below keep and
  // release their own references.
  auto set = [](PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) throw py::ErrorAlreadySet{};
  };
  set(outer.get(), "type", py::str("function").get());
  // Outer keys go in as "type", then "function", and inner keys as name, description, parameters;
  // dicts keep that insertion order.
  py::Ref inner = py::Ref::steal(py::check(PyDict_New()));
  set(inner.get(), "name", py::str(tool_name(kind)).get());
  set(inner.get(), "description", py::str(tool_description(kind)).get());
  set(inner.get(), "parameters", params.get());
  set(outer.get(), "function", inner.get());
  return outer;
}

const char* to_schema_callable(ToolKind kind) {
  switch (kind) {
    case ToolKind::ReadFile:
      return "ReadFileTool.to_schema_py";
    case ToolKind::WriteFile:
      return "WriteFileTool.to_schema_py";
    case ToolKind::EditFile:
      return "EditFileTool.to_schema_py";
    case ToolKind::ListDir:
      return "ListDirTool.to_schema_py";
    case ToolKind::Exec:
      return "ExecTool.to_schema_py";
    case ToolKind::WebSearch:
      return "WebSearchTool.to_schema_py";
    case ToolKind::WebFetch:
      return "WebFetchTool.to_schema_py";
  }
  // Fallback name, used only for a kind outside the enumeration.
  return "to_schema_py";
}

}  // namespace tovik::tools

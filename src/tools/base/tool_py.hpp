// Python members shared by every tool class: the properties `name`, `description` and
// `parameters` and the method `to_schema_py()`, generated per tool kind.
#pragma once

#include <Python.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/ref.hpp"
#include "tools/base/tool.hpp"

namespace tovik::tools {

// A new dict each call, built from the schema's JSON value, so the dict keeps the schema's
// member order and a caller may change what it gets.
py::Ref parameters_py(ToolKind kind);
// The function definition {"type": "function", "function": {name, description, parameters}}.
py::Ref function_definition_py(ToolKind kind);
// "ReadFileTool.to_schema_py" and so on, the callable's name in argument errors.
const char* to_schema_callable(ToolKind kind);

template <ToolKind K>
py::Ref tool_name_py(PyObject*) {
  return py::str(tool_name(K));
}
template <ToolKind K>
py::Ref tool_description_py(PyObject*) {
  return py::str(tool_description(K));
}
template <ToolKind K>
py::Ref tool_parameters_py(PyObject*) {
  return parameters_py(K);
}
template <ToolKind K>
py::Ref to_schema_py(PyObject*, py::Call call) {
  py::parse_no_args(to_schema_callable(K), call);
  return function_definition_py(K);
}

}  // namespace tovik::tools

// The three common properties, for a class's PyGetSetDef table.
#define TOVIK_TOOL_GETSET(K)                                                                    \
  ::tovik::py::property<::tovik::tools::tool_name_py<K>>("name", "The tool's name."),           \
      ::tovik::py::property<::tovik::tools::tool_description_py<K>>("description",              \
                                                                    "The tool's description."), \
      ::tovik::py::property<::tovik::tools::tool_parameters_py<K>>(                             \
          "parameters", "JSON Schema of the tool's parameters (a new dict each read).")

// The to_schema_py method entry, for a class's PyMethodDef table.
#define TOVIK_TOOL_TO_SCHEMA(K)                                        \
  ::tovik::py::method<::tovik::tools::to_schema_py<K>>("to_schema_py", \
                                                       "to_schema_py($self)\n--\n\n")

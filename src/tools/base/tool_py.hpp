// Python members shared by every tool class: the properties `name`, `description` and
// `parameters` and the method `to_schema_py()`, generated per tool kind.
#pragma once

#include <Python.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"
#include "tools/base/tool.hpp"

namespace tovik::tools {

// A new dict each call: the schema written as JSON text and read back with json.loads, so
// the dict keeps the schema's member order.
py::Ref parameters_py(ToolKind kind);
// The function definition {"type": "function", "function": {name, description, parameters}}.
py::Ref function_definition_py(ToolKind kind);
// "ReadFileTool.to_schema_py" and so on, the callable's name in argument errors.
const char* to_schema_callable(ToolKind kind);

template <ToolKind K>
struct ToolMembers {
  static PyObject* name(PyObject*, void*) {
    return py::guarded([] { return py::str(tool_name(K)).release(); });
  }
  static PyObject* description(PyObject*, void*) {
    return py::guarded([] { return py::str(tool_description(K)).release(); });
  }
  static PyObject* parameters(PyObject*, void*) {
    return py::guarded([] { return parameters_py(K).release(); });
  }
  static PyObject* to_schema_py(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&] {
      py::parse_no_args(to_schema_callable(K), nargs, kwnames);
      return function_definition_py(K).release();
    });
  }
};

}  // namespace tovik::tools

// The three common properties, for a class's PyGetSetDef table.
#define TOVIK_TOOL_GETSET(K)                                                                       \
  {"name", &::tovik::tools::ToolMembers<K>::name, nullptr, const_cast<char*>("The tool's name."),  \
   nullptr},                                                                                       \
      {"description", &::tovik::tools::ToolMembers<K>::description, nullptr,                       \
       const_cast<char*>("The tool's description."), nullptr},                                     \
  {                                                                                                \
    "parameters", &::tovik::tools::ToolMembers<K>::parameters, nullptr,                            \
        const_cast<char*>("JSON Schema of the tool's parameters (a new dict each read)."), nullptr \
  }

// The to_schema_py method entry, for a class's PyMethodDef table.
#define TOVIK_TOOL_TO_SCHEMA(K)                                                    \
  {                                                                                \
    "to_schema_py", TOVIK_FASTCALL(&::tovik::tools::ToolMembers<K>::to_schema_py), \
        METH_FASTCALL | METH_KEYWORDS, "to_schema_py($self)\n--\n\n"               \
  }

// Python class ExecTool.
#pragma once

#include <Python.h>

#include "py/ref.hpp"
#include "tools/shell/exec.hpp"

namespace tovik::tools {

py::Ref make_exec_tool_type();

// The configuration inside `o`, or nullptr if `o` is not an ExecTool.
const ExecConfig* exec_config_of(PyObject* o);

}  // namespace tovik::tools

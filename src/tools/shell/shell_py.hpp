// Python class ExecTool.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tovik::tools {

py::Ref make_exec_tool_type();

}  // namespace tovik::tools

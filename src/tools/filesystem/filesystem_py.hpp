// Python classes ReadFileTool, WriteFileTool, EditFileTool and ListDirTool.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tovik::tools {

py::Ref make_read_file_tool_type();
py::Ref make_write_file_tool_type();
py::Ref make_edit_file_tool_type();
py::Ref make_list_dir_tool_type();

}  // namespace tovik::tools

// Python classes ReadFileTool, WriteFileTool, EditFileTool and ListDirTool.
#pragma once

#include <Python.h>

#include <optional>

#include "py/ref.hpp"
#include "tools/base/tool.hpp"

namespace tovik::tools {

py::Ref make_read_file_tool_type();
py::Ref make_write_file_tool_type();
py::Ref make_edit_file_tool_type();
py::Ref make_list_dir_tool_type();

// The kind of file tool `o` is an instance of (exactly), if any.
std::optional<ToolKind> file_tool_kind(PyObject* o);

}  // namespace tovik::tools

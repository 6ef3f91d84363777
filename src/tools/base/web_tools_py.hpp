// Python classes WebSearchTool and WebFetchTool: construction and the members common to all
// tools. The host calls these tools itself; the registry does not take them.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tovik::tools {

py::Ref make_web_search_tool_type();
py::Ref make_web_fetch_tool_type();

}  // namespace tovik::tools

// Python classes WebSearchTool and WebFetchTool: construction and the members common to all
// tools. The host calls these tools itself; the registry does not take them.
#pragma once

#include <Python.h>

#include "py/ref.hpp"
#include "tools/base/web_tools.hpp"

namespace tovik::tools {

py::Ref make_web_search_tool_type();
py::Ref make_web_fetch_tool_type();

// The settings inside `o`, or nullptr if `o` is not an instance of the class.
const WebSearchConfig* web_search_config_of(PyObject* o);
const WebFetchConfig* web_fetch_config_of(PyObject* o);

}  // namespace tovik::tools

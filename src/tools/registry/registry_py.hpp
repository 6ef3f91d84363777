// Python class ToolRegistry.
#pragma once

#include "py/ref.hpp"

namespace tovik::tools {

py::Ref make_tool_registry_type();

}  // namespace tovik::tools

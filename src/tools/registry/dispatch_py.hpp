// Tool calls as awaitables of the caller's asyncio loop.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>

#include "py/bridge.hpp"
#include "tools/registry/registry.hpp"

namespace tovik::tools {

// Runs the tool; the outcome is its result text as a str. read_file's contents reach Python
// through its strict UTF-8 decoder, which checks them in the same pass as it converts them.
asio::awaitable<py::Outcome> tool_outcome(ToolEntry entry, ParamMap params);

// Starts tool_outcome on the task runtime and returns the caller's future (a new reference).
// Raises, with nothing started, when no event loop is running.
PyObject* spawn_tool_call(ToolEntry entry, ParamMap params);

}  // namespace tovik::tools

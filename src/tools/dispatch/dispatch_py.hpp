// Tool calls as awaitables of the caller's asyncio loop, and the tool classes the registry
// takes. The tool bindings and the registry's binding use this; it includes neither.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "py/bridge.hpp"
#include "py/ref.hpp"
#include "tools/dispatch/dispatch.hpp"

namespace tovik::tools {

// Runs the tool; the outcome is its result text as a str. read_file's contents reach Python
// through its strict UTF-8 decoder, which checks them in the same pass as it converts them.
//
// `env` is the environment for the shell tool: take it with environment_for_call() at the
// call, on the caller's thread, where reading the environment is safe.
asio::awaitable<py::Outcome> tool_outcome(ToolEntry entry, ParamMap params,
                                          std::shared_ptr<const rt::Environment> env);

// Starts tool_outcome on the task runtime and returns the caller's future. Raises, with
// nothing started, when no event loop is running.
py::Ref spawn_tool_call(ToolEntry entry, ParamMap params);

// A copy of the process environment, for a call that will start a child process. Call with
// the interpreter lock held (changes from Python hold it too).
std::shared_ptr<const rt::Environment> environment_for_call();

// The registrable tool classes. Each tool binding announces its class when it creates it, so
// that the registry finds the entry of an instance without knowing the tool folders. Both
// run with the interpreter lock held, which guards the table.
using EntryOf = ToolEntry (*)(PyObject* tool);  // `tool` is an instance of the class
void announce_tool_class(ToolKind kind, PyTypeObject* type, EntryOf entry_of);
// The entry of `tool` when its class is exactly one of the announced ones.
std::optional<ToolEntry> tool_entry_of(PyObject* tool);

}  // namespace tovik::tools

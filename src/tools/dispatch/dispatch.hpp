// Running a tool by kind: what the registry stores for a tool, and the one dispatch of a call
// to the tool's execute operation. The tool folders' bindings and the registry both call
// through here; nothing here knows the registry.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "runtime/process.hpp"
#include "tools/base/tool.hpp"
#include "tools/shell/exec.hpp"

namespace tovik::tools {

// A runnable tool: its kind, and for the shell tool a copy of its configuration.
struct ToolEntry {
  ToolKind kind = ToolKind::ReadFile;
  ExecConfig exec;  // for ToolKind::Exec only
};

// Runs the tool's execute operation; the result text carries every failure. Must run on a
// strand (the shell tool requires it). `env` goes to the shell tool (see exec_command).
asio::awaitable<std::string> run_tool(ToolEntry entry, ParamMap params,
                                      std::shared_ptr<const rt::Environment> env = nullptr);

}  // namespace tovik::tools

// The shell tool: runs one command line through `sh -c` and returns one text combining
// stdout, stderr and a non-zero exit status. Every outcome is that text; nothing throws for
// a failed start, a time-out or a failing command.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/process.hpp"
#include "tools/base/tool.hpp"

namespace tovik::tools {

// Fixed at construction; the registry keeps a copy.
struct ExecConfig {
  std::optional<std::string> working_dir;  // default working directory of commands
  uint64_t timeout = 60;                   // seconds, counted from the start attempt
};

// Parameters: `command` (required), `working_dir` (optional, wins over the configuration).
// Must run on a strand (every task the runtime spawns does).
//
// On time-out or cancellation the child is left running (it is reaped by the runtime when it
// exits) and its further output is read and dropped, so that writing does not end it. When `sh` has
// exited but something it started in the background still holds the output pipes, reading stops one
// second later and the result carries the output read so far and sh's exit status.
//
// `home` is $HOME as the caller read it at the call (fs::home_variable()): a working
// directory beginning with "~/" expands against it. `env` is the child's environment,
// copied where reading it is safe (see copy_environment); unset, the process's own is read
// when the child starts.
asio::awaitable<std::string> exec_command(ParamMap params, ExecConfig config,
                                          std::optional<std::string> home,
                                          std::shared_ptr<const rt::Environment> env = nullptr);

}  // namespace tovik::tools

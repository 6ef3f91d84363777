/*
 * Sends a call to the coroutine for its entry's kind and returns that coroutine's result text
 * unchanged; only the shell tool also gets the entry's configuration and `env`.
 */
#include "tools/dispatch/dispatch.hpp"

#include "tools/filesystem/file_tools.hpp"

namespace tovik::tools {

asio::awaitable<std::string> run_tool(ToolEntry entry, ParamMap params,
                                      std::shared_ptr<const rt::Environment> env) {
  switch (entry.kind) {
    case ToolKind::ReadFile:
      co_return co_await read_file(std::move(params));
    case ToolKind::WriteFile:
      co_return co_await write_file(std::move(params));
    case ToolKind::EditFile:
      co_return co_await edit_file(std::move(params));
    case ToolKind::ListDir:
      co_return co_await list_dir(std::move(params));
    case ToolKind::Exec:
      co_return co_await exec_command(std::move(params), std::move(entry.exec), std::move(env));
    case ToolKind::WebSearch:
    case ToolKind::WebFetch:
      break;  // never registered: the host calls the web tools itself
  }
  // Reached by both web kinds and by any kind value the switch does not name.
  co_return "Error: Tool '" + std::string(tool_name(entry.kind)) + "' not found";
}

}  // namespace tovik::tools

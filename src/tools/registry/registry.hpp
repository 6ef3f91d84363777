// The tool registry's core: a map from tool name to the entry of the tool registered under
// it (its kind, with a copy of the shell tool's configuration), behind an asynchronous
// read-write lock. Running an entry is the dispatch layer's (tools/dispatch/).
//
// Lock rules: `tools_` is guarded by `lock_`. Synchronous callers (which hold the Python
// interpreter lock) take it on their own thread; tasks take it with co_await. A holder only
// reads or changes the map: it never runs a tool, never calls into Python and never waits
// for the interpreter lock, so a synchronous caller waiting for it always gets it.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/async_lock.hpp"
#include "tools/base/tool.hpp"
#include "tools/dispatch/dispatch.hpp"

namespace tovik::tools {

class Registry {
 public:
  // Synchronous members: they wait for the lock on the calling thread.
  void put(ToolEntry entry);  // under the kind's name, replacing what was there
  void remove(const std::string& name);
  bool has(const std::string& name);
  size_t size();
  std::vector<std::string> names();
  std::vector<ToolKind> kinds();  // in the same order as names()

  // For tasks: a copy of the entry under `name`, taken under the read lock. try_lookup is
  // the common case without suspending: false when the lock is not free at once.
  bool try_lookup(const std::string& name, std::optional<ToolEntry>& out);
  asio::awaitable<std::optional<ToolEntry>> lookup(std::string name);

 private:
  template <bool Exclusive, class F>
  auto locked(F&& f);
  rt::AsyncRwLock lock_;
  std::unordered_map<std::string, ToolEntry> tools_;
};

}  // namespace tovik::tools

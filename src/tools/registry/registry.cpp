/*
 * Keeps a name-to-entry map of tools behind one read-write lock and offers two ways to take that
 * lock: the synchronous members go through `locked`, which blocks the calling thread only when the
 * lock is busy, while `try_lookup` and `lookup` serve tasks, first trying without waiting and then
 * waiting by suspending. Every member holds the lock only for the map operation itself and returns
 * copies, so no reference into the map outlives the lock.
 */
#include "tools/registry/registry.hpp"

#include "runtime/task.hpp"

namespace tovik::tools {

// Runs `f` with the lock held on the calling thread. The fast path takes it at once; under
// contention the wait runs on the runtime and this thread blocks until it is granted.
template <bool Exclusive, class F>
auto Registry::locked(F&& f) {
  if constexpr (Exclusive) {
    // Exclusive holders are writers (put, remove); the shared branch below serves the readers.
    if (!lock_.try_lock()) rt::block_on(lock_.lock());
  } else {
    if (!lock_.try_lock_shared()) rt::block_on(lock_.lock_shared());
  }
  // The guard releases the lock whether `f` returns or throws, so an exception from the map or a
  // copy cannot leave it held.
  struct Release {
    rt::AsyncRwLock& lock;
    ~Release() {
      if constexpr (Exclusive) {
        lock.unlock();
      } else {
        lock.unlock_shared();
      }
    }
  } release{lock_};
  return f();
}

void Registry::put(ToolEntry entry) {
  // The name is computed before locking, so the exclusive hold covers only the map change; a
  // second entry of the same kind replaces the first.
  std::string name(tool_name(entry.kind));
  locked<true>([&] { tools_.insert_or_assign(std::move(name), std::move(entry)); });
}

void Registry::remove(const std::string& name) {
  locked<true>([&] { tools_.erase(name); });
}

bool Registry::has(const std::string& name) {
  return locked<false>([&] { return tools_.count(name) > 0; });
}

size_t Registry::size() {
  return locked<false>([&] { return tools_.size(); });
}

std::vector<std::string> Registry::names() {
  return locked<false>([&] {
    std::vector<std::string> out;
    out.reserve(tools_.size());
    // Each read hold sees one unchanged map, so names() and kinds() list entries in the same order
    // only while no put or remove runs between the two calls.
    for (const auto& [name, entry] : tools_) out.push_back(name);
    return out;
  });
}

std::vector<ToolKind> Registry::kinds() {
  return locked<false>([&] {
    std::vector<ToolKind> out;
    out.reserve(tools_.size());
    for (const auto& [name, entry] : tools_) out.push_back(entry.kind);
    return out;
  });
}

bool Registry::try_lookup(const std::string& name, std::optional<ToolEntry>& out) {
  // Returns false at once when a writer holds or waits for the lock, leaving `out` untouched; when
  // the name is absent, `out` also stays as the caller passed it.
  if (!lock_.try_lock_shared()) return false;
  try {
    // Copying the entry can throw, so the handler releases the shared lock before rethrowing.
    if (auto it = tools_.find(name); it != tools_.end()) out = it->second;
  } catch (...) {
    lock_.unlock_shared();
    throw;
  }
  lock_.unlock_shared();
  return true;
}

asio::awaitable<std::optional<ToolEntry>> Registry::lookup(std::string name) {
  co_await lock_.lock_shared();
  std::optional<ToolEntry> found;
  try {
    if (auto it = tools_.find(name); it != tools_.end()) found = it->second;
  } catch (...) {
    lock_.unlock_shared();
    throw;
  }
  lock_.unlock_shared();
  co_return found;
}

}  // namespace tovik::tools

#include "common/stale_temps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/fs.hpp"
#include "common/unique_fd.hpp"

namespace tovik::fs {

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kSuffixDigits = 12;

// When each directory was last cleared by this process. Guarded by its mutex; the listing
// itself runs without it.
std::mutex g_scan_mutex;
std::unordered_map<std::string, time_t> g_last_scan;

bool due_for_scan(const std::string& dir, time_t now) {
  const std::lock_guard<std::mutex> hold(g_scan_mutex);
  auto [it, fresh] = g_last_scan.try_emplace(dir, now);
  if (!fresh && now - it->second < kStaleTempSeconds && now >= it->second) return false;
  it->second = now;
  return true;
}

}  // namespace

bool is_temp_name(std::string_view name) {
  if (name.size() < 1 + kTempMark.size() + kSuffixDigits || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixDigits);
  for (const char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kSuffixDigits - kTempMark.size(), kTempMark.size()) == kTempMark;
}

void remove_stale_temps(const std::string& dir) {
  const time_t now = ::time(nullptr);
  if (!due_for_scan(dir, now)) return;
  const std::string base = dir.empty() ? "." : dir;
  std::vector<std::string> candidates;
  if (Result<DirReader> listing = DirReader::open(base)) {
    while (const auto entry = listing->next()) {
      if (is_temp_name(entry->name)) candidates.emplace_back(entry->name);
    }
  }
  for (const std::string& name : candidates) {
    const std::string path = base + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kStaleTempSeconds) continue;
    // A live writer holds the lock: then this is not ours to remove.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name (not replaced since it was opened).
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev) {
      continue;
    }
    ::unlink(path.c_str());
  }
}

}  // namespace tovik::fs

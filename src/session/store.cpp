#include "session/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unique_fd.hpp"
#include "session/file_reader.hpp"

namespace tovik::session {
namespace {

Error os_failure(const char* what, const Error& err) {
  return Error{Error::Kind::OS, err.errnum, std::string(what) + err.text};
}

// First line of a file (without its line break); false when there is none or it is unreadable.
bool read_first_line(const std::string& path, std::string& line) {
  // Non-blocking and regular files only: a FIFO named like a session never stalls a listing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  line.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t nl = chunk.find('\n');
    line.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  return !line.empty() && text::is_valid_utf8(line);
}

// The extension is what follows the last dot of the name, unless that dot starts the name.
bool has_jsonl_extension(std::string_view name, std::string_view& stem) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (name.substr(dot + 1) != "jsonl") return false;
  stem = name.substr(0, dot);
  return true;
}

}  // namespace

SessionStore::SessionStore(std::string workspace, std::string sessions_dir)
    : workspace_(std::move(workspace)), sessions_dir_(std::move(sessions_dir)) {}

SessionStore::SessionStore(SessionStore&& other) noexcept
    : workspace_(std::move(other.workspace_)),
      sessions_dir_(std::move(other.sessions_dir_)),
      cache_(std::move(other.cache_)),
      last_prepared_(other.last_prepared_),
      committed_(std::move(other.committed_)),
      damaged_(std::move(other.damaged_)) {}

Result<SessionStore> SessionStore::open(std::string workspace) {
  std::optional<std::string> home = fs::home_dir();
  if (!home) return Error{Error::Kind::Runtime, 0, "Cannot find home directory"};
  std::string dir = fs::join(fs::join(*home, ".tovik"), "sessions");
  if (Result<void> made = fs::create_dir_all(dir); !made) {
    return os_failure("Failed to create sessions directory: ", made.error());
  }
  return SessionStore(std::move(workspace), std::move(dir));
}

std::string SessionStore::session_path(std::string_view key) const {
  return fs::join(sessions_dir_, safe_key(key) + ".jsonl");
}

SessionData SessionStore::load(const std::string& key) {
  const std::string path = session_path(key);
  SessionData s;
  s.key = key;
  FileLoad file = read_session_file(path);
  Loaded& loaded = file.loaded;
  // An ordinary file we could not read, or one whose reading lost lines, is kept aside before
  // a save would replace it with what little was loaded.
  bool damaged = file.read == ReadStatus::Failed && file.is_regular;
  std::optional<std::string> created;
  if (file.read == ReadStatus::Ok) {
    damaged = loaded.status != LoadStatus::Loaded;
    if (loaded.status != LoadStatus::Malformed) {
      s.messages = std::move(loaded.messages);
      if (!loaded.pending.empty()) {
        s.from_file = std::make_shared<const LazyMessages>(std::move(loaded.pending),
                                                           std::move(loaded.buffers));
      }
      s.metadata = std::move(loaded.metadata);
      if (loaded.has_created_at) created = std::move(loaded.created_at);
    }
  }
  if (damaged) {
    std::lock_guard lock(mutex_);
    damaged_.insert(path);
  }
  s.updated_at = now_timestamp();
  s.created_at = created ? std::move(*created) : s.updated_at;
  return s;
}

SessionData SessionStore::get_or_create(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  SessionData s = load(key);
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(key, s);
  return s;
}

Result<> SessionStore::keep_damaged_file(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (damaged_.find(path) == damaged_.end()) return {};
  }
  struct stat st {};
  if (!fs::contains_nul(path) && ::lstat(path.c_str(), &st) == 0) {
    // Never replace an earlier copy kept aside in the same millisecond.
    int64_t ms = timefmt::now_ms();
    std::string aside;
    do {
      aside = path + ".corrupt-" + std::to_string(ms++);
    } while (fs::exists(aside));
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      // Saving now would destroy the only copy of the damaged conversation.
      return os_failure("Failed to create session file: ", fs::error_from_errno(errno));
    }
  }
  std::lock_guard lock(mutex_);
  damaged_.erase(path);
  return {};
}

Result<> SessionStore::save(const SessionData& session) {
  return commit_save(prepare_save(session));
}

SessionStore::PreparedSave SessionStore::prepare_save(const SessionData& session) {
  PreparedSave prepared{session_path(session.key), serialize(session), session, 0};
  std::lock_guard lock(mutex_);
  prepared.sequence = ++last_prepared_;
  return prepared;
}

Result<> SessionStore::commit_save(PreparedSave save) {
  std::lock_guard commit(commit_mutex_);
  uint64_t& committed = committed_[save.path];
  // A save prepared later has already made its text durable: it is the one that stays.
  if (save.sequence < committed) return {};
  const std::string& path = save.path;
  const SessionData& session = save.session;
  if (Result<> kept = keep_damaged_file(path); !kept) return kept;
  fs::WriteStage stage = fs::WriteStage::Create;
  if (Result<void> written = fs::write_file_atomic(path, save.text, &stage); !written) {
    const Error& err = written.error();
    switch (stage) {
      case fs::WriteStage::Write:
        // The text is written in one go; an empty session has only its metadata record.
        return os_failure(messages_of(session).empty() ? "Failed to write metadata: "
                                                       : "Failed to write message: ",
                          err);
      case fs::WriteStage::Create:
      case fs::WriteStage::Rename:
        break;
    }
    return os_failure("Failed to create session file: ", err);
  }
  committed = save.sequence;
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(session.key, std::move(save.session));
  return {};
}

Result<bool> SessionStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    cache_.erase(key);
  }
  const std::string path = session_path(key);
  if (!fs::exists(path)) return false;  // also for a path holding NUL
  if (::unlink(path.c_str()) != 0) {
    return os_failure("Failed to delete session: ", fs::error_from_errno(errno));
  }
  {
    std::lock_guard lock(mutex_);
    damaged_.erase(path);  // the user chose to remove it
  }
  return true;
}

Result<std::vector<ListedSession>> SessionStore::list() const {
  std::vector<ListedSession> out;
  Result<fs::DirReader> dir = fs::DirReader::open(sessions_dir_);
  if (!dir) return os_failure("Failed to read sessions directory: ", dir.error());
  std::string line;
  while (const auto entry = dir->next()) {
    std::string_view name = entry->name;
    std::string_view stem;
    if (!has_jsonl_extension(name, stem)) continue;
    const std::string path = fs::join(sessions_dir_, name);
    ListedHeader header;
    if (!read_first_line(path, line) || !parse_header_line(line, header)) continue;
    ListedSession item;
    if (text::is_valid_utf8(stem)) {
      item.key.assign(stem);
      std::replace(item.key.begin(), item.key.end(), '_', ':');
    }
    item.created_at = std::move(header.created_at);
    item.updated_at = std::move(header.updated_at);
    item.path = path;
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(), [](const ListedSession& a, const ListedSession& b) {
    return b.updated_at < a.updated_at;  // std::string compares bytes as unsigned
  });
  return out;
}

}  // namespace tovik::session

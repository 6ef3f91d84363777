// The session manager's core: session files under `<home>/.tovik/sessions` and a cache of the
// sessions loaded or saved through one manager.
//
// Thread rules: the cache and the set of files to keep aside are guarded by `mutex_`, held only
// to look up, insert or remove one entry; files are read and written outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "session/session.hpp"

namespace tovik::session {

struct ListedSession {
  std::string key;  // "" when the file name is not UTF-8
  std::string created_at;
  std::string updated_at;
  std::string path;  // file system bytes; may not be UTF-8
};

class SessionStore {
 public:
  // Finds the home directory (Runtime error "Cannot find home directory") and creates the
  // sessions directory (OS error "Failed to create sessions directory: ...").
  static Result<SessionStore> open(std::string workspace);

  SessionStore(SessionStore&& other) noexcept;

  const std::string& sessions_dir() const { return sessions_dir_; }
  std::string session_path(std::string_view key) const;

  // The cached session, or the one in its file, or a new one; never fails.
  SessionData get_or_create(const std::string& key);
  // Replaces the file atomically, then the cache entry: prepare_save then commit_save.
  Result<> save(const SessionData& session);

  // A save split in two so that the slow, durable part runs without the caller's locks:
  // prepare_save serialises and copies the session (cheap, on the caller's thread);
  // commit_save writes, fsyncs and renames, then updates the cache (may block on the disk;
  // any thread). Concurrent saves of one key leave the file and the cache holding the save
  // that was prepared last: a commit overtaken by a later-prepared one writes nothing.
  struct PreparedSave {
    std::string path;
    std::string text;
    SessionData session;
    uint64_t sequence = 0;
  };
  PreparedSave prepare_save(const SessionData& session);
  Result<> commit_save(PreparedSave save);
  // True when a file was removed.
  Result<bool> remove(const std::string& key);
  // The sessions whose file starts with a readable header, newest update first.
  Result<std::vector<ListedSession>> list() const;

 private:
  SessionStore(std::string workspace, std::string sessions_dir);
  SessionData load(const std::string& key);
  Result<> keep_damaged_file(const std::string& path);

  std::string workspace_;  // kept as given; sessions do not live in the workspace
  std::string sessions_dir_;
  std::mutex mutex_;
  std::unordered_map<std::string, SessionData> cache_;
  uint64_t last_prepared_ = 0;  // guarded by mutex_
  // Held through a commit (the disk write included; never while waiting for the GIL): the
  // sequence number of the last save committed per file.
  std::mutex commit_mutex_;
  std::unordered_map<std::string, uint64_t> committed_;
  // Files whose last load lost data (malformed, or lines that were not UTF-8): they are renamed
  // to "<file>.corrupt-<ms>" before a save replaces them.
  std::unordered_set<std::string> damaged_;
};

}  // namespace tovik::session

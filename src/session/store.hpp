// The session manager's core: session files under `<home>/.tovik/sessions` and a cache of the
// sessions loaded or saved through one manager.
//
// Thread rules: the cache and the set of files to keep aside are guarded by `mutex_`, held only
// to look up, insert or remove one entry; files are read and written outside it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/session.hpp"

namespace tovik::session {

// A failure the caller turns into an exception of the given kind with this exact message.
struct Failure {
  enum class Kind { Runtime, OS };
  Kind kind;
  std::string message;
};

struct ListedSession {
  std::string key;  // "" when the file name is not UTF-8
  std::string created_at;
  std::string updated_at;
  std::string path;  // file system bytes; may not be UTF-8
};

class SessionStore {
 public:
  // Finds the home directory and creates the sessions directory.
  static std::optional<Failure> open(std::string workspace, std::optional<SessionStore>& out);

  SessionStore(SessionStore&& other) noexcept;

  const std::string& sessions_dir() const { return sessions_dir_; }
  std::string session_path(std::string_view key) const;

  // The cached session, or the one in its file, or a new one; never fails.
  SessionData get_or_create(const std::string& key);
  // Replaces the file atomically, then the cache entry.
  std::optional<Failure> save(const SessionData& session);
  // True when a file was removed.
  std::optional<Failure> remove(const std::string& key, bool& removed);
  std::optional<Failure> list(std::vector<ListedSession>& out) const;

 private:
  SessionStore(std::string workspace, std::string sessions_dir);
  SessionData load(const std::string& key);
  std::optional<Failure> keep_damaged_file(const std::string& path);

  std::string workspace_;  // kept as given; sessions do not live in the workspace
  std::string sessions_dir_;
  std::mutex mutex_;
  std::unordered_map<std::string, SessionData> cache_;
  // Files whose last load lost data (malformed, or lines that were not UTF-8): they are renamed
  // to "<file>.corrupt-<ms>" before a save replaces them.
  std::unordered_set<std::string> damaged_;
};

}  // namespace tovik::session

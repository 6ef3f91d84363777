// The scheduler's store file: one JSON object {"version": 1, "jobs": [...]} with camel-case
// member names, written pretty-printed (two-space indent, no trailing newline).
//
// Reading is strict about what it knows and lenient about the rest: a required member that
// is missing, a known member given twice or a value of the wrong JSON type makes the whole
// file unreadable; unknown members are ignored. Reading and writing never report anything.
//
// Thread rules: `StoreFile` may be used from any thread. Its mutex serialises whole saves
// (held across the file write, never while waiting for anything else) so that the file
// always ends up holding the newest snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cron/job.hpp"

namespace tovik::cron {

enum class StoreStatus {
  Missing,     // nothing at the path (or its metadata cannot be read): an empty store
  Loaded,      // read and parsed
  Unreadable,  // something is there but it is not a store we can read: an empty store
};

struct StoreLoad {
  StoreStatus status = StoreStatus::Missing;
  std::vector<CronJob> jobs;  // in file order; empty unless Loaded
  // The path names a regular file whose content could not be read as a store: it must be
  // kept (moved aside) before a save replaces it.
  bool keep_aside = false;
};

// Parses store text; false when it is not a readable store (`jobs` is then unspecified).
bool parse_store(std::string_view text, std::vector<CronJob>& jobs);
// The file's exact bytes for `jobs`.
std::string serialize_store(const std::vector<CronJob>& jobs);

// Reads the store at `path`; never fails (see StoreStatus).
StoreLoad read_store(const std::string& path);

// Renames the file at `path` to "<path>.corrupt-<ms>" (a free name, the milliseconds counted
// up past any existing one). True when it was moved or is no longer there.
bool move_store_aside(const std::string& path);

// Creates the parent directories (0777 less the umask, errors ignored) and replaces the file
// atomically with `serialize_store(jobs)`. True when the file now holds this text.
bool write_store(const std::string& path, const std::vector<CronJob>& jobs);

// One store path and what its saves must remember between calls.
class StoreFile {
 public:
  explicit StoreFile(std::string path) : path_(std::move(path)) {}
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const { return path_; }

  // Reads the jobs (empty when missing or unreadable). When the file is there but could not
  // be read as a store, the next save moves it aside first, so the user's jobs survive.
  std::vector<CronJob> load();

  // A number for the snapshot about to be copied: take it while holding the job list's
  // lock, in the same hold as the copy, and pass it to save() with that copy.
  uint64_t snapshot_ticket() { return ++tickets_; }

  // Writes a snapshot taken with `ticket`. A snapshot older than one already written is
  // skipped (the file keeps the newer list). A snapshot copied before load() (a job added
  // before the service started) is written after the jobs the file already held, so saving
  // it never drops the user's stored jobs. A damaged file waiting to be kept is moved
  // aside first; if that fails the save is skipped, as overwriting would destroy it.
  // Silent; true when the file holds this snapshot. Blocking file I/O: call it on the
  // blocking pool, without holding the job list's lock.
  bool save(const std::vector<CronJob>& jobs, uint64_t ticket);

 private:
  const std::string path_;
  std::atomic<uint64_t> tickets_{0};
  std::mutex save_mutex_;  // guards the two fields below and serialises writes
  uint64_t written_ticket_ = 0;
  bool keep_aside_ = false;
  // The jobs the file held when this service first looked at it (at its first save or its
  // load, whichever came first). Saves of lists copied before the load keep them.
  std::vector<CronJob> file_jobs_;
  bool looked_ = false;
  bool loaded_ = false;
  uint64_t loaded_at_ticket_ = 0;
};

}  // namespace tovik::cron

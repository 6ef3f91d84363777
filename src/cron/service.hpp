// The job scheduler: an ordered job list mirrored into the store file, a loop that sleeps
// until the earliest next run and runs the due jobs, and the operations of the Python class.
//
// Thread and lock rules: `CronCore` is shared (std::shared_ptr) by the Python object and all
// pending work. `jobs_` is guarded by the asynchronous `lock_`, which is held only for
// in-memory reads and writes of the list: never across file I/O, a callback, a sleep or a
// wait for the interpreter lock (so a GIL holder may wait for it, as status() does).
// `running` is atomic. Store writes are serialised by the StoreFile itself.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "cron/job.hpp"
#include "cron/service_run_flag.hpp"
#include "cron/store.hpp"
#include "runtime/async_lock.hpp"

namespace tovik::cron {

inline constexpr int64_t kIdleWaitMs = 60000;

// Runs the host's callback for one run of `job` (a copy taken when the run began): ok on
// success (also when there is no callback), otherwise an error whose text the job records.
using JobRunner = std::function<asio::awaitable<Result<>>(CronJob)>;

struct AddJobRequest {
  std::string name;
  CronSchedule schedule;
  std::string message;
  bool deliver = false;
  std::optional<std::string> channel;
  std::optional<std::string> to;
  bool delete_after_run = false;
};

struct CronStatus {
  bool enabled = false;
  size_t jobs = 0;
  std::optional<int64_t> next_wake_at_ms;
};

class CronCore {
 public:
  explicit CronCore(std::string store_path) : store_(std::move(store_path)) {}
  CronCore(const CronCore&) = delete;
  CronCore& operator=(const CronCore&) = delete;

  const std::string& store_path() const { return store_.path(); }
  RunFlag running;

  // Synchronous, for a thread that may hold the GIL: waits for the lock on this thread.
  CronStatus status();

  // The work of the awaitable operations. Each takes its own reference to the core.
  // The loop of start number `generation` (from running.start()).
  static asio::awaitable<void> run_loop(std::shared_ptr<CronCore> core, uint64_t generation,
                                        JobRunner runner);
  static asio::awaitable<void> execute_job(std::shared_ptr<CronCore> core, std::string id,
                                           JobRunner runner);
  static asio::awaitable<std::vector<CronJob>> list_jobs(std::shared_ptr<CronCore> core,
                                                         bool include_disabled);
  static asio::awaitable<CronJob> add_job(std::shared_ptr<CronCore> core, AddJobRequest request);
  static asio::awaitable<bool> remove_job(std::shared_ptr<CronCore> core, std::string id);
  static asio::awaitable<std::optional<CronJob>> enable_job(std::shared_ptr<CronCore> core,
                                                            std::string id, bool enabled);
  static asio::awaitable<bool> run_job(std::shared_ptr<CronCore> core, std::string id, bool force,
                                       JobRunner runner);

 private:
  // Copies the list under the lock and writes the copy on the blocking pool.
  static asio::awaitable<void> save(std::shared_ptr<CronCore> core);
  static asio::awaitable<void> startup(std::shared_ptr<CronCore> core);
  static asio::awaitable<void> sleep_until_next(std::shared_ptr<CronCore> core);
  void prune_recent_adds();  // lock_ held, no store read in progress

  rt::AsyncMutex lock_;
  std::vector<CronJob> jobs_;  // guarded by lock_
  // Jobs added by add_job whose save may not be in the file yet, with the number of their
  // add (guarded by lock_). start() keeps those its read of the store may have missed when
  // the loaded list replaces jobs_: a job whose add_job succeeded is never dropped.
  struct RecentAdd {
    std::string id;
    uint64_t number;
  };
  std::vector<RecentAdd> recent_adds_;
  uint64_t adds_ = 0;    // guarded by lock_
  int store_reads_ = 0;  // start() reads in progress (guarded by lock_): no pruning meanwhile
  std::atomic<uint64_t> saved_adds_{0};  // every add up to this number is in the file
  StoreFile store_;
};

// "xxxxxxxx": the first 8 characters of a new random UUID version 4 (lowercase hex).
std::string new_job_id();

}  // namespace tovik::cron

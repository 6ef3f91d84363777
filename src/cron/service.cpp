/*
 * Keeps the scheduler's job list and performs each operation on it as a coroutine that holds lock_
 * only while it reads or changes the list. run_loop first calls startup, which loads the store
 * file and recomputes next runs. It then repeatedly sleeps until the earliest next run, runs each
 * due job through execute_job and starts a save. The add, remove, enable and run operations change
 * the list the same way and then await a save, which copies the list under the lock and writes it
 * on the blocking pool. recent_adds_, adds_, saved_adds_ and store_reads_ let startup's read of
 * the file keep jobs that were added while the read was in flight.
 */
#include "cron/service.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <random>

#include "cron/schedule.hpp"
#include "cron/service_clock.hpp"
#include "cron/service_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace tovik::cron {
namespace {

using Hold = rt::MutexHold;

CronJob* find_job(std::vector<CronJob>& jobs, const std::string& id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const CronJob& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

std::optional<int64_t> earliest_next_run(const std::vector<CronJob>& jobs) {
  std::optional<int64_t> earliest;
  for (const CronJob& job : jobs) {
    if (!job.enabled || !job.state.next_run_at_ms) continue;
    if (!earliest || *job.state.next_run_at_ms < *earliest) earliest = job.state.next_run_at_ms;
  }
  return earliest;
}

}  // namespace

std::string new_job_id() {
  // The canonical text of a UUID begins with its first four bytes, which are all random in
  // version 4 (the version and variant bits come later).
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  // The engine is seeded once per thread; the low 32 bits of one draw give the eight hex digits.
  uint32_t bits = uint32_t(rng());
  std::string id(8, '0');
  // Digits are filled from the right, lowest nibble first: bits 0x1a2b3c4d give "1a2b3c4d".
  for (int i = 7; i >= 0; --i, bits >>= 4) id[size_t(i)] = kHex[bits & 0xF];
  return id;
}

void CronCore::prune_recent_adds() {
  // Every add numbered up to saved_adds_ is already in the file, so startup no longer needs its
  // entry.
  const uint64_t saved = saved_adds_.load();
  std::erase_if(recent_adds_, [&](const RecentAdd& a) { return a.number <= saved; });
}

CronStatus CronCore::status() {
  // The uncontended case takes the lock directly; only when it is busy does block_on wait for it.
  if (!lock_.try_lock()) rt::block_on(lock_.lock());
  CronStatus s;
  s.jobs = jobs_.size();
  s.next_wake_at_ms = earliest_next_run(jobs_);
  lock_.unlock();
  s.enabled = running.is_set();
  return s;
}

asio::awaitable<void> CronCore::save(std::shared_ptr<CronCore> core) {
  std::vector<CronJob> snapshot;
  uint64_t ticket, adds;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    // The ticket and the add count are read in the same hold as the copy, so they describe exactly
    // this snapshot.
    ticket = core->store_.snapshot_ticket();
    adds = core->adds_;
    snapshot = core->jobs_;
  }
  auto write = [core, snapshot = std::move(snapshot), ticket, adds] {
    // When the store does not write this snapshot, saved_adds_ stays as it was, and the adds it
    // holds stay in recent_adds_.
    if (!core->store_.save(snapshot, ticket)) return;
    uint64_t saved = core->saved_adds_.load();
    // saved_adds_ only ever rises: if another save already recorded 7 and this one carries 5, the
    // loop does not run, so a slower write of an older snapshot cannot lower it.
    while (saved < adds && !core->saved_adds_.compare_exchange_weak(saved, adds)) {
    }
  };
  auto op = rt::run_blocking(std::move(write));
  co_await std::move(op);
}

asio::awaitable<void> CronCore::startup(std::shared_ptr<CronCore> core) {
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    // While the count is above zero, add_job does not prune, so an add whose save lands after the
    // file was read stays listed for the merge below.
    ++core->store_reads_;
  }
  // Adds up to `saved` were in the file before it was read; later ones may be missing.
  auto read = [core] {
    const uint64_t saved = core->saved_adds_.load();
    return std::make_pair(saved, core->store_.load());
  };
  auto load = rt::run_blocking(std::move(read));
  auto [saved, loaded] = co_await std::move(load);
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    for (const RecentAdd& add : core->recent_adds_) {
      // An add is restored only when the read may have missed it and it is still in jobs_; a job
      // removed in the meantime is not brought back.
      if (add.number <= saved || find_job(loaded, add.id) != nullptr) continue;
      if (const CronJob* job = find_job(core->jobs_, add.id)) loaded.push_back(*job);
    }
    core->jobs_ = std::move(loaded);
    // Only the last of several overlapping reads prunes, since an earlier read may still need the
    // entries.
    if (--core->store_reads_ == 0) core->prune_recent_adds();
  }
  {
    // Next runs come from a fresh clock reading. Disabled jobs keep whatever next run the file
    // held, and a past "at" job loses its next run.
    const int64_t now = wall_now_ms();
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    for (CronJob& job : core->jobs_) {
      if (job.enabled) job.state.next_run_at_ms = compute_next_run(job.schedule, now);
    }
  }
  auto saving = save(core);
  co_await std::move(saving);
  size_t count;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    count = core->jobs_.size();
  }
  log_line("Service started with " + std::to_string(count) + " jobs");
}

asio::awaitable<void> CronCore::sleep_until_next(std::shared_ptr<CronCore> core) {
  std::optional<int64_t> earliest;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    earliest = earliest_next_run(core->jobs_);
  }
  const int64_t now = wall_now_ms();
  int64_t target, delay;
  if (earliest) {
    target = *earliest;
    // A job that is already overdue gives a delay of 0, so the sleep returns at once.
    delay = std::max<int64_t>(0, saturating_sub(*earliest, now));
  } else {
    delay = kIdleWaitMs;
    target = saturating_add(now, kIdleWaitMs);
  }
  auto sleep = sleep_until_wall(target, delay);
  co_await std::move(sleep);
}

asio::awaitable<void> CronCore::run_loop(std::shared_ptr<CronCore> core, uint64_t generation,
                                         JobRunner runner) {
  using namespace asio::experimental::awaitable_operators;
  auto start = startup(core);
  co_await std::move(start);
  // The save that ends a wake-up runs alongside the next sleep, so a slow durable write
  // never delays a job due right after it. Its snapshot is taken as it starts, before the
  // sleep's first wait; the loop does not end before it has finished.
  std::optional<asio::awaitable<void>> pending_save;
  while (core->running.keeps(generation)) {
    auto sleep = sleep_until_next(core);
    if (pending_save) {
      // The && operator runs the save and the sleep together and finishes only when both have
      // finished.
      auto both = std::move(*pending_save) && std::move(sleep);
      pending_save.reset();
      co_await std::move(both);
    } else {
      co_await std::move(sleep);
    }
    if (!core->running.keeps(generation)) break;
    std::vector<std::string> due;
    {
      const int64_t now = wall_now_ms();
      auto take = Hold::take(core->lock_);
      auto hold = co_await std::move(take);
      for (const CronJob& job : core->jobs_) {
        // Only ids are collected under the lock; the jobs run afterwards with the lock free.
        if (job.enabled && job.state.next_run_at_ms && *job.state.next_run_at_ms <= now) {
          due.push_back(job.id);
        }
      }
    }
    for (std::string& id : due) {
      auto run = execute_job(core, std::move(id), runner);
      co_await std::move(run);
    }
    pending_save.emplace(save(core));
  }
  if (pending_save) co_await std::move(*pending_save);
}

asio::awaitable<void> CronCore::execute_job(std::shared_ptr<CronCore> core, std::string id,
                                            JobRunner runner) {
  const int64_t started = wall_now_ms();
  std::optional<CronJob> copy;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    // The job is looked up by id because it may have been removed since it was found due; the
    // runner gets a copy, so the list can change during the run.
    if (CronJob* job = find_job(core->jobs_, id)) copy = *job;
  }
  if (!copy) co_return;
  log_line("Executing job '" + copy->name + "' (" + copy->id + ")");
  auto run = runner(std::move(*copy));
  const Result<> ran = co_await std::move(run);

  std::string line;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    CronJob* job = find_job(core->jobs_, id);
    if (job == nullptr) co_return;  // removed during the run: nothing is recorded
    job->state.last_run_at_ms = started;
    job->updated_at_ms = wall_now_ms();
    if (!ran) {
      job->state.last_status = "error";
      job->state.last_error = ran.error().text;
      line = "Job '" + job->name + "' failed: " + ran.error().text;
    } else {
      job->state.last_status = "ok";
      job->state.last_error.reset();
      line = "Job '" + job->name + "' completed";
    }
    if (job->schedule.kind == "at") {
      if (job->delete_after_run) {
        std::erase_if(core->jobs_, [&](const CronJob& j) { return j.id == id; });
      } else {
        // Without delete_after_run, an "at" job that has run stays listed but is disabled and
        // unscheduled.
        job->enabled = false;
        job->state.next_run_at_ms.reset();
      }
    } else {
      // The next run is computed from the end of the run: an "every" job of 60000 ms that finishes
      // at 1000 is next due at 61000.
      job->state.next_run_at_ms = compute_next_run(job->schedule, wall_now_ms());
    }
  }
  log_line(line);
}

asio::awaitable<std::vector<CronJob>> CronCore::list_jobs(std::shared_ptr<CronCore> core,
                                                          bool include_disabled) {
  std::vector<CronJob> out;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    out.reserve(core->jobs_.size());
    for (const CronJob& job : core->jobs_) {
      if (include_disabled || job.enabled) out.push_back(job);
    }
  }
  // Jobs without a next run sort last as kNever; stable_sort keeps list order among equal keys.
  auto key = [](const CronJob& j) { return j.state.next_run_at_ms.value_or(kNever); };
  std::stable_sort(out.begin(), out.end(),
                   [&](const CronJob& a, const CronJob& b) { return key(a) < key(b); });
  co_return out;
}

asio::awaitable<CronJob> CronCore::add_job(std::shared_ptr<CronCore> core, AddJobRequest request) {
  const int64_t now = wall_now_ms();
  CronJob job;
  job.id = new_job_id();
  job.name = std::move(request.name);
  job.enabled = true;
  job.schedule = std::move(request.schedule);
  job.payload.kind = "agent_turn";
  job.payload.message = std::move(request.message);
  job.payload.deliver = request.deliver;
  job.payload.channel = std::move(request.channel);
  job.payload.to = std::move(request.to);
  // Computed outside the lock from the same clock reading as the creation time; an "at" moment
  // already past leaves the new job enabled but unscheduled.
  job.state.next_run_at_ms = compute_next_run(job.schedule, now);
  job.created_at_ms = now;
  job.updated_at_ms = now;
  job.delete_after_run = request.delete_after_run;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    core->jobs_.push_back(job);
    // Pruning happens before this add is recorded, and not at all while a startup read is in
    // flight.
    if (core->store_reads_ == 0) core->prune_recent_adds();
    // Add numbers start at 1, so while saved_adds_ is 0 no add counts as saved.
    core->recent_adds_.push_back(RecentAdd{job.id, ++core->adds_});
  }
  auto saving = save(core);
  co_await std::move(saving);
  log_line("Added job '" + job.name + "' (" + job.id + ")");
  co_return job;
}

asio::awaitable<bool> CronCore::remove_job(std::shared_ptr<CronCore> core, std::string id) {
  bool removed;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    removed = std::erase_if(core->jobs_, [&](const CronJob& j) { return j.id == id; }) > 0;
  }
  if (!removed) co_return false;
  auto saving = save(core);
  co_await std::move(saving);
  log_line("Removed job " + id);
  co_return true;
}

asio::awaitable<std::optional<CronJob>> CronCore::enable_job(std::shared_ptr<CronCore> core,
                                                             std::string id, bool enabled) {
  std::optional<CronJob> copy;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    CronJob* job = find_job(core->jobs_, id);
    if (job == nullptr) co_return std::nullopt;
    const int64_t now = wall_now_ms();
    job->enabled = enabled;
    job->updated_at_ms = now;
    if (enabled) {
      // Re-enabling computes from now, so an "every" job starts a full interval again, and a past
      // "at" job stays unscheduled.
      job->state.next_run_at_ms = compute_next_run(job->schedule, now);
    } else {
      job->state.next_run_at_ms.reset();
    }
    copy = *job;
  }
  auto saving = save(core);
  co_await std::move(saving);
  co_return copy;
}

asio::awaitable<bool> CronCore::run_job(std::shared_ptr<CronCore> core, std::string id, bool force,
                                        JobRunner runner) {
  bool found;
  {
    auto take = Hold::take(core->lock_);
    auto hold = co_await std::move(take);
    found = std::any_of(core->jobs_.begin(), core->jobs_.end(),
                        [&](const CronJob& j) { return j.id == id && (force || j.enabled); });
  }
  if (!found) co_return false;
  auto run = execute_job(core, id, std::move(runner));
  co_await std::move(run);
  // execute_job does not save, so a manual run saves its recorded result here.
  auto saving = save(core);
  co_await std::move(saving);
  co_return true;
}

}  // namespace tovik::cron

// The job records of the scheduler: plain values, copied whenever they cross the Python
// boundary or leave the scheduler's list. Times are milliseconds since the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovik::cron {

// When a job runs. `kind` is "at", "every" or "cron" (compared byte for byte); any other
// kind is kept as given and never yields a next run. Fields of other kinds ride along.
struct CronSchedule {
  std::string kind = "every";
  std::optional<int64_t> at_ms;     // "at": the one moment to run
  std::optional<int64_t> every_ms;  // "every": interval after the end of a run (>= 1 to run)
  std::optional<std::string> expr;  // "cron": seconds-first expression, evaluated in UTC
  std::optional<std::string> tz;    // stored and saved, never used for computing
};

// What the host is asked to do; never interpreted here.
struct CronPayload {
  std::string kind = "agent_turn";
  std::string message;
  bool deliver = false;
  std::optional<std::string> channel;
  std::optional<std::string> to;
};

struct CronJobState {
  std::optional<int64_t> next_run_at_ms;  // no value: not scheduled
  std::optional<int64_t> last_run_at_ms;
  std::optional<std::string> last_status;  // "ok" or "error"
  std::optional<std::string> last_error;
};

struct CronJob {
  std::string id;
  std::string name;
  bool enabled = true;
  CronSchedule schedule;
  CronPayload payload;
  CronJobState state;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  bool delete_after_run = false;  // "at" jobs: removed after their run instead of disabled
};

}  // namespace tovik::cron

// Next run of a schedule, and the saturating millisecond arithmetic the scheduler uses so that
// an overflow can never make a job due.
#pragma once

#include <cstdint>
#include <optional>

#include "cron/job.hpp"

namespace tovik::cron {

// a + b and a - b clamped to the int64 range.
int64_t saturating_add(int64_t a, int64_t b);
int64_t saturating_sub(int64_t a, int64_t b);

// The next run of `schedule` for a reading `now_ms` of the wall clock:
// - "at": `at_ms` when it is later than now_ms;
// - "every": now_ms + every_ms (saturating) when every_ms >= 1;
// - "cron": the first whole second strictly later than now_ms that matches `expr`, when the
//   expression is accepted and has such an occurrence. The caller passes a fresh reading of
//   the clock (the occurrence is the first one after "now", in UTC; `tz` is never read);
// - anything else, or a missing field: no value.
std::optional<int64_t> compute_next_run(const CronSchedule& schedule, int64_t now_ms);

}  // namespace tovik::cron

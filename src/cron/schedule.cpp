/*
 * Turns a schedule into the time of its next run, and provides int64 addition and subtraction that
 * clamp at the limits instead of wrapping.
 */
#include "cron/schedule.hpp"

#include <limits>

#include "cron/cron_expr.hpp"

namespace tovik::cron {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Addition can only overflow past the top when b is positive: saturating_add(max - 5, 10) gives
  // max.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::optional<int64_t> compute_next_run(const CronSchedule& schedule, int64_t now_ms) {
  if (schedule.kind == "at") {
    // Strictly later: an at_ms equal to now_ms gives no value, so a moment that has already
    // arrived is never scheduled.
    if (schedule.at_ms && *schedule.at_ms > now_ms) return schedule.at_ms;
    return std::nullopt;
  }
  if (schedule.kind == "every") {
    if (schedule.every_ms && *schedule.every_ms >= 1) {
      return saturating_add(now_ms, *schedule.every_ms);
    }
    return std::nullopt;
  }
  if (schedule.kind == "cron") {
    if (!schedule.expr) return std::nullopt;
    const std::optional<CronExpr> expr = CronExpr::parse(*schedule.expr);
    if (!expr) return std::nullopt;
    return expr->next_after(now_ms);
  }
  return std::nullopt;
}

}  // namespace tovik::cron

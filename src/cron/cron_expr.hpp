// Cron expressions with a seconds field, evaluated in UTC.
//
// Syntax: six or seven fields separated by white space, in the order seconds (0-59),
// minutes (0-59), hours (0-23), day of month (1-31), month (1-12 or JAN-DEC), day of week
// (1-7, 1 = Sunday, or SUN-SAT) and an optional year (1970-2100). A field is a
// comma-separated list of items; an item is `*`, a value or a range `a-b`, optionally
// followed by a step `/n`; the two day fields also take `?` (any). Names are
// case-insensitive. An occurrence must match every field, both day fields included. The
// shorthands @yearly, @monthly, @weekly (Sundays), @daily and @hourly stand for second 0 at
// the start of each period. Refused: five-field expressions, values outside their field,
// ranges whose start is after their end, a step of 0, empty items.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::cron {

class CronExpr {
 public:
  static constexpr int kMinYear = 1970;
  static constexpr int kMaxYear = 2100;

  // The parsed expression, or no value when it is refused.
  static std::optional<CronExpr> parse(std::string_view text);

  // The first occurrence strictly later than `after_ms` (milliseconds since the epoch), in
  // milliseconds; no value when there is none up to the end of kMaxYear. Skips whole years,
  // months, days, hours and minutes that cannot match: the cost follows the number of
  // periods skipped, never the number of seconds in between.
  std::optional<int64_t> next_after(int64_t after_ms) const;

  // Matching sets, exposed for tests: bit i set when value i matches.
  std::bitset<60> seconds, minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;               // 1..31
  std::bitset<13> months;                      // 1..12
  std::bitset<8> days_of_week;                 // 1..7, 1 = Sunday
  std::bitset<kMaxYear - kMinYear + 1> years;  // bit 0 = kMinYear

 private:
  CronExpr() = default;

  // False when no selected month has any selected day of month (February 30): there is then
  // no occurrence in any year, which next_after answers without searching.
  bool has_month_day_ = true;
};

}  // namespace tovik::cron

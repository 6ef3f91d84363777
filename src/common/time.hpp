// Wall-clock time and the fixed date/time text formats used across the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::timefmt {

int64_t now_ms();      // milliseconds since the Unix epoch, wall clock
double now_seconds();  // seconds + nanoseconds / 1e9 since the epoch; 0.0 before the epoch

// UTC "%Y-%m-%dT%H:%M:%S%.6f" without a zone, e.g. "2026-12-12T15:04:05.123456".
std::string utc_timestamp_now();
std::string format_utc_micros(int64_t unix_micros);

// Parses "%Y-%m-%dT%H:%M:%S" with an optional fraction of 1 to 9 digits and no zone,
// read as UTC; fractions finer than a microsecond are truncated. False on any error.
bool parse_naive_timestamp(std::string_view s, int64_t& unix_micros);

std::string local_date_today();                 // local "%Y-%m-%d"
std::string local_date(int64_t unix_seconds);   // local "%Y-%m-%d"
std::string local_datetime_with_weekday_now();  // local "%Y-%m-%d %H:%M (%A)", English weekday

}  // namespace tovik::timefmt

/*
 * Reads the wall clock, formats and parses UTC timestamps, and formats local dates. UTC
 * conversions work on day counts since 1970-01-01 through civil_from_days and days_from_civil,
 * with floor division throughout so that times before 1970 still split into non-negative fields.
 * Local output goes through localtime_r and strftime, so it follows the process time zone.
 * format_utc_micros writes the same YYYY-MM-DDTHH:MM:SS layout that parse_naive_timestamp reads,
 * always with six fraction digits.
 */
#include "common/time.hpp"

#include <time.h>

#include <array>
#include <cstdio>

namespace tovik::timefmt {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

timespec wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Floor division for possibly negative values.
int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero; subtracting one when there is a remainder and the signs
  // differ turns it into floor division, so floor_div(-1, 86400) is -1, not 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Proleptic Gregorian calendar conversions (days since 1970-01-01), valid for any year that
// fits; they avoid gmtime's time_t range and are thread-safe.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives d 1, m 1 and y 1970.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March (0 = March), so mp 10 and 11 become January and February, which
  // belong to the next calendar year; hence the + (m <= 2) below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // This mirrors civil_from_days: January and February count in the previous year, so the leap day
  // is the last day of a computational year.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, because kDays[m - 1] is not bounds-checked; parse_naive_timestamp checks
  // the month before it calls this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at s[pos].
bool read_digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  // On a non-digit the function fails, and out may then hold a partial value.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string format_local(time_t t, const char* fmt) {
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  // strftime returns 0 when the result does not fit in the buffer, which yields an empty string.
  const size_t n = strftime(buf, sizeof buf, fmt, &local);
  return std::string(buf, n);
}

}  // namespace

int64_t now_ms() {
  const timespec ts = wall_clock();
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

double now_seconds() {
  const timespec ts = wall_clock();
  // Times before 1970 read as 0.0.
  if (ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string format_utc_micros(int64_t unix_micros) {
  // Floor division keeps micros and sod non-negative: -1 µs gives secs -1, micros 999999, days -1
  // and sod 86399, which formats as 1969-12-31T23:59:59.999999.
  const int64_t secs = floor_div(unix_micros, kMicrosPerSecond);
  const int64_t micros = unix_micros - secs * kMicrosPerSecond;
  const int64_t days = floor_div(secs, kSecondsPerDay);
  const int64_t sod = secs - days * kSecondsPerDay;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lld",
                              static_cast<long long>(y), m, d, static_cast<long long>(sod / 3600),
                              static_cast<long long>(sod / 60 % 60),
                              static_cast<long long>(sod % 60), static_cast<long long>(micros));
  return std::string(buf, static_cast<size_t>(n));
}

std::string utc_timestamp_now() {
  const timespec ts = wall_clock();
  return format_utc_micros(static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000);
}

bool parse_naive_timestamp(std::string_view s, int64_t& unix_micros) {
  // YYYY-MM-DDTHH:MM:SS, then optionally '.' and 1 to 9 digits.
  int64_t y, mo, d, h, mi, sec;
  // The size check comes first, so every fixed index read below is in range.
  if (s.size() < 19 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) ||
      s[7] != '-' || !read_digits(s, 8, 2, d) || s[10] != 'T' || !read_digits(s, 11, 2, h) ||
      s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec)) {
    return false;
  }
  // days_in_month rejects dates such as 2023-02-29, and a seconds value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || sec > 59) {
    return false;
  }
  int64_t micros = 0;
  if (s.size() > 19) {
    const size_t frac_len = s.size() - 20;
    // Anything after the seconds must be '.' followed by 1 to 9 digits: ".5" scales to 500000000
    // ns, which is 500000 µs, and ".1234567" truncates to 123456 µs.
    if (s[19] != '.' || frac_len < 1 || frac_len > 9) return false;
    int64_t frac;
    if (!read_digits(s, 20, frac_len, frac)) return false;
    // Scale to nanoseconds, then truncate to microseconds.
    for (size_t i = frac_len; i < 9; ++i) frac *= 10;
    micros = frac / 1000;
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are read as UTC; no time zone offset is applied.
  unix_micros = ((days * kSecondsPerDay) + h * 3600 + mi * 60 + sec) * kMicrosPerSecond + micros;
  return true;
}

std::string local_date(int64_t unix_seconds) {
  return format_local(static_cast<time_t>(unix_seconds), "%Y-%m-%d");
}

std::string local_date_today() {
  return local_date(wall_clock().tv_sec);
}

std::string local_datetime_with_weekday_now() {
  // Weekday names are spelled out here: strftime's %A follows the process locale.
  static constexpr std::array<const char*, 7> kWeekdays = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const time_t t = wall_clock().tv_sec;
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  std::string out(buf, n);
  out += " (";
  out += kWeekdays[static_cast<size_t>(local.tm_wday) % 7];
  out += ")";
  return out;
}

}  // namespace tovik::timefmt

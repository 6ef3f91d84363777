/*
 * Parses six- or seven-field cron expressions into one bitset per field and searches for the next
 * matching UTC second. parse trims the text, expands shorthands, splits on white space and hands
 * each field to parse_field. parse_field splits on commas, and parse_item marks values using
 * parse_value. next_after walks a civil date and time forward, converting with days_from_civil and
 * civil_from_days and using next_set to jump to the next allowed value. Whenever a larger unit
 * moves, every smaller unit is reset.
 */
#include "cron/cron_expr.hpp"

#include <array>
#include <string>
#include <vector>

namespace tovik::cron {
namespace {

constexpr std::array<const char*, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<const char*, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
  int min;
  int max;
  const char* const* names;  // names[i] stands for min + i; nullptr: numbers only
  int name_count;
  bool any_mark;  // `?` accepted as "any"
};

constexpr FieldSpec kSeconds{0, 59, nullptr, 0, false};
constexpr FieldSpec kMinutes{0, 59, nullptr, 0, false};
constexpr FieldSpec kHours{0, 23, nullptr, 0, false};
constexpr FieldSpec kDaysOfMonth{1, 31, nullptr, 0, true};
constexpr FieldSpec kMonths{1, 12, kMonthNames.data(), 12, false};
// Day-of-week names count from min, so SUN is 1 and SAT is 7, matching day_of_week.
constexpr FieldSpec kDaysOfWeek{1, 7, kDayNames.data(), 7, true};
// Years are counted from kMinYear, so parse passes bit_offset kMinYear and 1970 is stored in bit
// 0.
constexpr FieldSpec kYears{CronExpr::kMinYear, CronExpr::kMaxYear, nullptr, 0, false};

char upper(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A number or (where the field has them) a name; the whole of `text` must be used.
bool parse_value(std::string_view text, const FieldSpec& spec, int& out) {
  if (text.empty()) return false;
  if (is_digit(text[0])) {
    long v = 0;
    for (char c : text) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
      // The cap keeps the accumulator from overflowing on long digit strings. For example,
      // "0000000000000005" still parses as 5, but "999999" fails.
      if (v > 100000) return false;  // far outside every field
    }
    if (v < spec.min || v > spec.max) return false;
    out = int(v);
    return true;
  }
  for (int i = 0; i < spec.name_count; ++i) {
    const char* name = spec.names[i];
    // Names are exactly three letters, so any other length fails on the first iteration. A field
    // without names never enters the loop.
    if (text.size() != 3) break;
    if (upper(text[0]) == name[0] && upper(text[1]) == name[1] && upper(text[2]) == name[2]) {
      out = spec.min + i;
      return true;
    }
  }
  return false;
}

// One item: `*`, `?`, a value or a range, with an optional step `/n`. Marks the values it
// stands for in `marks` (index = value - spec.min).
bool parse_item(std::string_view item, const FieldSpec& spec, std::vector<bool>& marks) {
  int step = 1;
  bool stepped = false;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    std::string_view step_text = item.substr(slash + 1);
    if (step_text.empty()) return false;
    long s = 0;
    for (char c : step_text) {
      if (!is_digit(c)) return false;
      s = s * 10 + (c - '0');
      if (s > 100000) return false;
    }
    // A zero step would never advance the marking loop below, so it is refused.
    if (s == 0) return false;
    step = int(s);
    stepped = true;
    item = item.substr(0, slash);
  }
  int first, last;
  if (item == "*" || (spec.any_mark && item == "?")) {
    first = spec.min;
    last = spec.max;
  } else if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
    if (!parse_value(item.substr(0, dash), spec, first) ||
        !parse_value(item.substr(dash + 1), spec, last) || first > last) {
      return false;
    }
  } else {
    if (!parse_value(item, spec, first)) return false;
    last = stepped ? spec.max : first;  // "a/n": from a to the end of the field, every n
  }
  // This marks values from first in steps of step while they stay at or below last. For example,
  // "10-20/4" marks 10, 14 and 18, and "5/20" in minutes marks 5, 25 and 45.
  for (int v = first; v <= last; v += step) marks[size_t(v - spec.min)] = true;
  return true;
}

template <size_t N>
bool parse_field(std::string_view field, const FieldSpec& spec, std::bitset<N>& out,
                 int bit_offset) {
  // The marks for the whole field are collected first and copied to the bitset only when every
  // item has parsed, so a failing field leaves out untouched.
  std::vector<bool> marks(size_t(spec.max - spec.min + 1), false);
  size_t pos = 0;
  for (;;) {
    const size_t comma = field.find(',', pos);
    const std::string_view item =
        field.substr(pos, comma == std::string_view::npos ? field.npos : comma - pos);
    if (!parse_item(item, spec, marks)) return false;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  for (size_t i = 0; i < marks.size(); ++i) {
    // The bit index is the value minus bit_offset. With offset 0 the bit equals the value, which
    // is why days_of_month, months and days_of_week keep an unused bit 0.
    if (marks[i]) out.set(size_t(spec.min + int(i) - bit_offset));
  }
  return true;
}

// These are six-field forms: second, minute, hour, day, month, weekday. An unknown name gives an
// empty view, which parse refuses.
std::string_view shorthand(std::string_view text) {
  if (text == "@yearly") return "0 0 0 1 1 *";
  if (text == "@monthly") return "0 0 0 1 * *";
  if (text == "@weekly") return "0 0 0 * * 1";
  if (text == "@daily") return "0 0 0 * * *";
  if (text == "@hourly") return "0 0 * * * *";
  return {};
}

// Civil calendar <-> days since 1970-01-01 (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
  // The count starts years in March so that the leap day ends the year. For 1970-01-01: y is 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
  // This inverts days_from_civil. It shifts to eras that start on 0000-03-01, recovers the year of
  // era, the day of year and the month, then moves January and February into the following year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// 1 = Sunday ... 7 = Saturday; 1970-01-01 was a Thursday.
int day_of_week(int64_t days_since_epoch) {
  // For day 0: (4 % 7 + 7) % 7 + 1 = 5, which is Thursday. The added 7 keeps negative day counts
  // in range.
  return int(((days_since_epoch + 4) % 7 + 7) % 7) + 1;
}

// The first set bit at or after `from` below `end`, or -1.
template <size_t N>
int next_set(const std::bitset<N>& bits, int from, int end) {
  for (int i = from; i < end; ++i) {
    if (bits.test(size_t(i))) return i;
  }
  return -1;
}

}  // namespace

std::optional<CronExpr> CronExpr::parse(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '@') {
    text = shorthand(text);
    if (text.empty()) return std::nullopt;
  }
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    fields.push_back(text.substr(pos, end - pos));
    // The split stops as soon as an eighth field appears, without scanning the rest.
    if (fields.size() > 7) return std::nullopt;
    pos = end;
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  if (fields.size() != 6 && fields.size() != 7) return std::nullopt;
  CronExpr e;
  if (!parse_field(fields[0], kSeconds, e.seconds, 0) ||
      !parse_field(fields[1], kMinutes, e.minutes, 0) ||
      !parse_field(fields[2], kHours, e.hours, 0) ||
      !parse_field(fields[3], kDaysOfMonth, e.days_of_month, 0) ||
      !parse_field(fields[4], kMonths, e.months, 0) ||
      !parse_field(fields[5], kDaysOfWeek, e.days_of_week, 0)) {
    return std::nullopt;
  }
  if (fields.size() == 7) {
    if (!parse_field(fields[6], kYears, e.years, kMinYear)) return std::nullopt;
  } else {
    e.years.set();
  }
  // February counts 29 days here, so day 29 in February is accepted even when the chosen years
  // hold no leap year. next_after then runs through the years and finds no occurrence.
  static constexpr int kLongestMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  e.has_month_day_ = false;
  for (int m = 1; m <= 12 && !e.has_month_day_; ++m) {
    if (!e.months.test(size_t(m))) continue;
    for (int d = 1; d <= kLongestMonth[m]; ++d) {
      if (e.days_of_month.test(size_t(d))) {
        e.has_month_day_ = true;
        break;
      }
    }
  }
  return e;
}

std::optional<int64_t> CronExpr::next_after(int64_t after_ms) const {
  if (!has_month_day_) return std::nullopt;
  // The first whole second strictly later than after_ms (floor division for negative times).
  int64_t start = after_ms / 1000 - (after_ms % 1000 < 0 ? 1 : 0) + 1;
  if (start < 0) start = 0;  // nothing matches before the first year of the field
  // This is the end of kMaxYear in seconds; a start at or beyond it can have no occurrence.
  const int64_t max_seconds = (days_from_civil(kMaxYear + 1, 1, 1)) * 86400;
  if (start >= max_seconds) return std::nullopt;
  int64_t days = start / 86400;
  int64_t secs = start % 86400;
  int y, mo, d;
  civil_from_days(days, y, mo, d);
  int h = int(secs / 3600), mi = int(secs / 60 % 60), s = int(secs % 60);

  // Each step either returns or moves the candidate forward to the start of the next
  // period that can still match, so the loop ends within the year range.
  for (;;) {
    if (y > kMaxYear) return std::nullopt;
    // A year outside the set is skipped whole by jumping to January 1 of the next allowed year.
    if (!years.test(size_t(y - kMinYear))) {
      const int next = next_set(years, y - kMinYear + 1, kMaxYear - kMinYear + 1);
      if (next < 0) return std::nullopt;
      y = next + kMinYear, mo = 1, d = 1, h = 0, mi = 0, s = 0;
      continue;
    }
    if (!months.test(size_t(mo))) {
      const int next = next_set(months, mo + 1, 13);
      if (next < 0) {
        ++y, mo = 1;
      } else {
        mo = next;
      }
      d = 1, h = 0, mi = 0, s = 0;
      continue;
    }
    const int month_days = days_in_month(y, mo);
    const int64_t month_start = days_from_civil(y, mo, 1);
    // A day must match both day fields. The scan starts at d, which may already be past month_days
    // after an hour or minute overflow; the month step then takes over.
    int day = d;
    while (day <= month_days && !(days_of_month.test(size_t(day)) &&
                                  days_of_week.test(size_t(day_of_week(month_start + day - 1))))) {
      ++day;
    }
    if (day > month_days) {  // no day left in this month
      if (++mo > 12) ++y, mo = 1;
      d = 1, h = 0, mi = 0, s = 0;
      continue;
    }
    // The time resets to midnight only when the day actually moved, so a candidate inside the
    // starting day keeps its time.
    if (day != d) d = day, h = 0, mi = 0, s = 0;
    const int hour = next_set(hours, h, 24);
    if (hour < 0) {
      d += 1, h = 0, mi = 0, s = 0;  // past the month's end is handled by the day step
      continue;
    }
    if (hour != h) h = hour, mi = 0, s = 0;
    const int minute = next_set(minutes, mi, 60);
    if (minute < 0) {
      h += 1, mi = 0, s = 0;
      if (h == 24) d += 1, h = 0;
      continue;
    }
    if (minute != mi) mi = minute, s = 0;
    const int second = next_set(seconds, s, 60);
    if (second < 0) {
      mi += 1, s = 0;
      if (mi == 60) {
        h += 1, mi = 0;
        if (h == 24) d += 1, h = 0;
      }
      continue;
    }
    // month_start + d - 1 is the day count since the epoch. The returned milliseconds are always a
    // whole second.
    const int64_t at = (month_start + d - 1) * 86400 + int64_t(h) * 3600 + mi * 60 + second;
    return at * 1000;
  }
}

}  // namespace tovik::cron

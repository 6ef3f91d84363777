/*
 * Checks the timefmt helpers: formatting UTC microseconds and parsing that text back, reading the
 * clock compared with std::time, and local dates that follow the TZ environment variable. ScopedTz
 * sets TZ and calls tzset for one block. On destruction it restores the previous value, or removes
 * TZ, so a zone change does not carry into later tests. The tests that read the current time check
 * the result against readings taken before and after the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace {

namespace timefmt = tovik::timefmt;

// Sets TZ for the scope of one test.
class ScopedTz {
 public:
  // Saves any existing TZ before overwriting it. tzset must follow setenv so that the C library
  // rereads the zone before local times are computed.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, FormatUtcMicros) {
  struct Case {
    int64_t micros;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000000"},
      {1, "1970-01-01T00:00:00.000001"},
      {-1, "1969-12-31T23:59:59.999999"},
      {1741338902048113, "2025-03-07T09:15:02.048113"},
      {951782400000000, "2000-02-29T00:00:00.000000"},
      {4107542399999999, "2100-02-28T23:59:59.999999"},
      {253402300799000000, "9999-12-31T23:59:59.000000"},
  };
  // Each case checks both directions, so -1 must format as the last microsecond of the previous
  // day and parse back to -1.
  for (const auto& c : cases) {
    EXPECT_EQ(timefmt::format_utc_micros(c.micros), c.text);
    int64_t back = 0;
    ASSERT_TRUE(timefmt::parse_naive_timestamp(c.text, back)) << c.text;
    EXPECT_EQ(back, c.micros) << c.text;
  }
}

TEST(Time, ParseNaiveTimestamp) {
  int64_t us = 0;
  ASSERT_TRUE(timefmt::parse_naive_timestamp("2025-03-07T09:15:02", us));
  EXPECT_EQ(us, 1741338902000000);
  ASSERT_TRUE(timefmt::parse_naive_timestamp("2025-03-07T09:15:02.5", us));
  EXPECT_EQ(us, 1741338902500000);
  ASSERT_TRUE(timefmt::parse_naive_timestamp("2025-03-07T09:15:02.123456789", us));
  EXPECT_EQ(us, 1741338902123456);  // nanoseconds truncated
  // Rejected: no time part, a space separator, zone suffixes, an empty or ten-digit fraction,
  // fields out of range (including 29 February in a non-leap year), a one-digit month and a
  // non-digit in the seconds.
  for (const char* bad :
       {"", "2025-03-07", "2025-03-07 09:15:02", "2025-03-07T09:15:02Z", "2025-03-07T09:15:02.",
        "2025-03-07T09:15:02.1234567890", "2025-02-29T00:00:00", "2025-13-01T00:00:00",
        "2025-00-01T00:00:00", "2025-01-32T00:00:00", "2025-01-01T24:00:00", "2025-01-01T00:60:00",
        "2025-01-01T00:00:60", "2025-1-01T00:00:00", "2025-01-01T00:00:00+01:00",
        "2025-01-01T00:00:0x"}) {
    EXPECT_FALSE(timefmt::parse_naive_timestamp(bad, us)) << bad;
  }
  EXPECT_TRUE(timefmt::parse_naive_timestamp("2024-02-29T00:00:00", us));
}

TEST(Time, NowAgreesWithSystemClock) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t ms = timefmt::now_ms();
  const double secs = timefmt::now_seconds();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  // Dividing by 1000 truncates to whole seconds, so the value must lie between the two std::time
  // readings. secs may carry a fraction, which is why its upper bound is after + 1.
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
  EXPECT_GE(secs, static_cast<double>(before));
  EXPECT_LT(secs, static_cast<double>(after + 1));

  const std::string ts = timefmt::utc_timestamp_now();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})"))) << ts;
  int64_t us = 0;
  ASSERT_TRUE(timefmt::parse_naive_timestamp(ts, us));
  EXPECT_GE(us / 1000000, before);
  // Takes a fresh std::time reading, because utc_timestamp_now ran after `after` was read.
  EXPECT_LE(us / 1000000, std::time(nullptr));
}

TEST(Time, LocalDatesFollowTimeZone) {
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(timefmt::local_date(0), "1970-01-01");
    EXPECT_EQ(timefmt::local_date(1741338902), "2025-03-07");
  }
  {
    ScopedTz tz("EST5");  // POSIX rule: UTC-5, no zone database needed
    // At UTC-5, epoch zero is 19:00 local time on the day before.
    EXPECT_EQ(timefmt::local_date(0), "1969-12-31");
  }
  {
    ScopedTz tz("JST-9");
    // JST-9 is UTC+9, so 23:00 UTC becomes 08:00 on the next local day.
    EXPECT_EQ(timefmt::local_date(1741363200 - 3600), "2025-03-08");  // 23:00 UTC on 7 March
  }
  const std::string today = timefmt::local_date_today();
  EXPECT_TRUE(std::regex_match(today, std::regex(R"(\d{4}-\d\d-\d\d)"))) << today;
}

TEST(Time, LocalDatetimeWithEnglishWeekday) {
  const std::string now = timefmt::local_datetime_with_weekday_now();
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d \((Monday|Tuesday|Wednesday|Thursday|)"
                      R"(Friday|Saturday|Sunday)\))")))
      << now;
  // The first ten characters are the date part. It must agree with local_date_today, which ties
  // both functions to the same local zone.
  EXPECT_EQ(now.substr(0, 10), timefmt::local_date_today());
}

}  // namespace

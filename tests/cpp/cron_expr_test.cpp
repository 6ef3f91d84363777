// Cron expressions: what is accepted, and next occurrences checked against a reference that
// steps second by second.
#include "cron/cron_expr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "cron/schedule.hpp"

namespace tovik::cron {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// Converts a date and time to milliseconds since the Unix epoch through the day count of sys_days.
// For example, utc_ms(1970, 1, 2) is 86400 * 1000 = 86400000. Hours, minutes and seconds are only
// added arithmetically.
int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  const int64_t days =
      sys_days(year_month_day(year(y), month(mo), day(d))).time_since_epoch().count();
  return ((days * 86400 + h * 3600 + mi * 60 + s) * 1000) + ms;
}

// Parses and asks for the next occurrence in one step. A refused expression and one with no
// occurrence both give nullopt, so tests that use only this helper cannot tell the two apart.
std::optional<int64_t> next(std::string_view expr, int64_t after_ms) {
  auto e = CronExpr::parse(expr);
  if (!e) return std::nullopt;
  return e->next_after(after_ms);
}

// The fields are seconds, minutes, hours, day of month, month and day of week, with an optional
// seventh year field. Accepted here: names in any case, ? in either day field, steps on *, on
// ranges and on single values, extra spaces and tabs, and the five listed shorthands.
TEST(CronExprParse, AcceptsTheDocumentedSyntax) {
  for (const char* text : {
           "0 0 9 * * *",
           "* * * * * *",
           "0 0 9 * * * 2030",
           "*/15 * * * * *",
           "5/20 * * * * *",
           "0 10-20/5 * * * *",
           "0 0 9 ? * *",
           "0 0 9 * * ?",
           "0 0 9 ? JAN,jul MON-fri",
           "0 0 0 1 Jan-Mar/2 *",
           "0 0 0 * * SUN/2",
           "1,2,3-5,10-30/10 * * * * *",
           "  0  0\t9 * * *  ",
           "0 0 0 29 2 * 2024-2100/4",
           "59 59 23 31 12 7",
           "@yearly",
           "@monthly",
           "@weekly",
           "@daily",
           "@hourly",
       }) {
    EXPECT_TRUE(CronExpr::parse(text).has_value()) << text;
  }
}

// Refused: five or eight fields, values outside a field's range (years outside 1970 to 2100,
// weekday 0 or 8), zero or missing steps, reversed ranges (named ones too), empty list items, ?
// outside the day fields, names in the wrong field or spelled in full, shorthands in upper case or
// not on the list, and trailing junk.
TEST(CronExprParse, RefusesWhatTheSyntaxDoesNotAllow) {
  for (const char* text : {
           "",
           "0 9 * * *",
           "0 0 0 9 * * * 2030",
           "60 * * * * *",
           "* 60 * * * *",
           "* * 24 * * *",
           "* * * 0 * *",
           "* * * 32 * *",
           "* * * * 0 *",
           "* * * * 13 *",
           "* * * * * 0",
           "* * * * * 8",
           "* * * * * * 1969",
           "* * * * * * 2101",
           "*/0 * * * * *",
           "5-1 * * * * *",
           "0 0 0 * * FRI-MON",
           "1,,2 * * * * *",
           "1, * * * * *",
           "? * * * * *",
           "* * ? * * *",
           "* * * * ? *x",
           "a * * * * *",
           "-1 * * * * *",
           "1-2-3 * * * * *",
           "*/ * * * * *",
           "/5 * * * * *",
           "*/x * * * * *",
           "* * * * MON *",
           "* * * * * JAN",
           "* * * * JANUARY *",
           "* * * * * MONDAY",
           "@every 5m",
           "@reboot",
           "@DAILY",
           "@",
           "0 0 0 * * 1 *x",
           "1/2/3 * * * * *",
           "*-5 * * * * *",
       }) {
    EXPECT_FALSE(CronExpr::parse(text).has_value()) << text;
  }
}

// An instant exactly on an occurrence does not match itself, because the search starts at the next
// whole second after after_ms.
TEST(CronExprNext, OccurrencesAreStrictlyLaterWholeSeconds) {
  const int64_t nine = utc_ms(2026, 3, 10, 9, 0, 0);
  EXPECT_EQ(next("0 0 9 * * *", nine - 1), nine);
  EXPECT_EQ(next("0 0 9 * * *", nine), nine + 86400000);  // not the same instant
  EXPECT_EQ(next("0 0 9 * * *", nine + 500), nine + 86400000);
  EXPECT_EQ(next("* * * * * *", nine), nine + 1000);
  EXPECT_EQ(next("* * * * * *", nine + 999), nine + 1000);
  // Before the epoch: the floor of the second, not its truncation towards zero.
  EXPECT_EQ(next("* * * * * *", -1), 0);
  EXPECT_EQ(next("* * * * * *", -1000), 0);
  // Even the smallest input gives the first midnight of a January 1st in range, which is the epoch
  // itself, since years start at 1970.
  EXPECT_EQ(next("0 0 0 1 1 *", INT64_MIN), 0);
}

// Rare matches are found across many years. The answer is nullopt when no later second exists:
// beyond year 2100, for day and month pairs that never occur, or when the year field is already
// past.
TEST(CronExprNext, SkipsToFarOccurrencesAndGivesUpOnImpossibleOnes) {
  const int64_t now = utc_ms(2026, 12, 13, 6, 30);
  EXPECT_EQ(next("0 0 0 29 2 *", now), utc_ms(2028, 2, 29));
  EXPECT_EQ(next("0 0 12 29 FEB MON", now), utc_ms(2044, 2, 29, 12));
  EXPECT_EQ(next("0 0 0 31 * *", utc_ms(2026, 4, 1)), utc_ms(2026, 5, 31));
  EXPECT_EQ(next("30 15 10 1 1 * 2099", now), utc_ms(2099, 1, 1, 10, 15, 30));
  EXPECT_EQ(next("0 0 0 1 1 * 2100", now), utc_ms(2100, 1, 1));
  EXPECT_EQ(next("59 59 23 31 12 * 2100", now), utc_ms(2100, 12, 31, 23, 59, 59));
  // The last second of year 2100 ends the range, so even an every-second expression has nothing
  // after it.
  EXPECT_EQ(next("* * * * * *", utc_ms(2100, 12, 31, 23, 59, 59)), std::nullopt);
  EXPECT_EQ(next("0 0 0 30 2 *", now), std::nullopt);
  EXPECT_EQ(next("0 0 0 31 4,6,9,11 *", now), std::nullopt);
  EXPECT_EQ(next("0 0 0 1 1 * 2000", now), std::nullopt);
  EXPECT_EQ(next("0 0 0 1 1 * 2026", now), std::nullopt);
  EXPECT_EQ(next("0 0 0 29 2 * 2027", now), std::nullopt);
  // Both day fields must hold: the 13th that is a Friday (1 = Sunday, so 6 = Friday).
  EXPECT_EQ(next("0 0 0 13 * 6", now), utc_ms(2027, 8, 13));
  EXPECT_EQ(next("0 0 0 13 * FRI", now), utc_ms(2027, 8, 13));
}

// Each shorthand fires at the midnight, or the top of the hour, that starts its next period.
// @weekly starts on Sunday, so from the last second of a Saturday the next occurrence is one
// second later.
TEST(CronExprNext, ShorthandsStartTheirPeriods) {
  const int64_t now = utc_ms(2026, 12, 13, 6, 30, 15);  // a Sunday
  EXPECT_EQ(next("@yearly", now), utc_ms(2027, 1, 1));
  EXPECT_EQ(next("@monthly", now), utc_ms(2027, 1, 1));
  EXPECT_EQ(next("@weekly", now), utc_ms(2026, 12, 20));
  EXPECT_EQ(next("@daily", now), utc_ms(2026, 12, 14));
  EXPECT_EQ(next("@hourly", now), utc_ms(2026, 12, 13, 7));
  EXPECT_EQ(next("@weekly", utc_ms(2026, 12, 12, 23, 59, 59)), utc_ms(2026, 12, 13));
}

// Only the lowercase kinds at, every and cron are recognised. A missing or non-positive field
// gives nullopt. at returns at_ms only when it is strictly after now. every adds every_ms to now
// with saturation. For cron the result here is 09:00 UTC whatever tz holds, including empty and
// unknown names.
TEST(ComputeNextRun, FollowsTheScheduleKind) {
  const int64_t now = utc_ms(2026, 12, 13, 6, 30, 0, 250);
  auto sched = [](std::string kind) {
    CronSchedule s;
    s.kind = std::move(kind);
    return s;
  };
  CronSchedule at = sched("at");
  EXPECT_EQ(compute_next_run(at, now), std::nullopt);
  at.at_ms = now;
  EXPECT_EQ(compute_next_run(at, now), std::nullopt);  // not in the future
  at.at_ms = now + 1;
  EXPECT_EQ(compute_next_run(at, now), now + 1);

  CronSchedule every = sched("every");
  EXPECT_EQ(compute_next_run(every, now), std::nullopt);
  for (int64_t bad : {int64_t(0), int64_t(-5), INT64_MIN}) {
    every.every_ms = bad;
    EXPECT_EQ(compute_next_run(every, now), std::nullopt);
  }
  every.every_ms = 60000;
  EXPECT_EQ(compute_next_run(every, now), now + 60000);
  every.every_ms = INT64_MAX;  // saturates: never due instead of due in the past
  EXPECT_EQ(compute_next_run(every, now), INT64_MAX);

  CronSchedule cron = sched("cron");
  EXPECT_EQ(compute_next_run(cron, now), std::nullopt);
  cron.expr = "0 9 * * *";  // five fields
  EXPECT_EQ(compute_next_run(cron, now), std::nullopt);
  cron.expr = "0 0 9 * * *";
  for (const char* tz : {"", "America/New_York", "Asia/Kolkata", "not a zone"}) {
    cron.tz = tz;
    EXPECT_EQ(compute_next_run(cron, now), utc_ms(2026, 12, 13, 9));
  }

  // Kind matching is exact: a different case, a trailing space, an empty kind or an unknown kind
  // all give nullopt, even with every schedule field set.
  for (const char* kind : {"weekly", "AT", "Every", "", "cron "}) {
    CronSchedule other = sched(kind);
    other.at_ms = now + 10;
    other.every_ms = 10;
    other.expr = "* * * * * *";
    EXPECT_EQ(compute_next_run(other, now), std::nullopt) << kind;
  }
}

// Results beyond the int64 range clamp to the nearest end. Results within the range are ordinary
// sums and differences.
TEST(SaturatingArithmetic, ClampsAtTheEnds) {
  EXPECT_EQ(saturating_add(INT64_MAX - 1, 5), INT64_MAX);
  EXPECT_EQ(saturating_add(INT64_MIN + 1, -5), INT64_MIN);
  EXPECT_EQ(saturating_add(3, -5), -2);
  EXPECT_EQ(saturating_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(saturating_sub(INT64_MAX, -1), INT64_MAX);
  EXPECT_EQ(saturating_sub(10, 3), 7);
}

// ---- random expressions against a second-by-second reference ----------------------------

struct Field {
  // Inclusive range of values for one field. When names is present it gives a spelling for each
  // value, and any_mark marks the two day fields, where ? may stand for all values.
  int min, max;
  std::vector<const char*> names;  // names[i] stands for min + i
  bool any_mark;
};

struct Generated {
  std::string text;
  // Each vector is indexed by the value itself, up to 2100, so years need no offset.
  std::array<std::vector<bool>, 7> sets;  // sets[f][v]: field f matches value v
};

class ExprGenerator {
 public:
  explicit ExprGenerator(uint32_t seed) : rng_(seed) {}

  // Builds the text field by field while marking in sets exactly which values each part covers.
  // The reference can then judge matches without parsing.
  Generated make() {
    static const Field kFields[] = {
        {0, 59, {}, false},
        {0, 59, {}, false},
        {0, 23, {}, false},
        {1, 31, {}, true},
        {1,
         12,
         {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
         false},
        {1, 7, {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}, true},
        {1970, 2100, {}, false},
    };
    Generated g;
    // Every set has 2101 entries so that any year up to 2100 indexes directly; the smaller fields
    // leave the rest unused.
    for (auto& set : g.sets) set.assign(2101, false);
    const bool with_year = chance(0.3);
    for (int f = 0; f < (with_year ? 7 : 6); ++f) {
      // The day, month and year fields stay open more often, so that most expressions have
      // an occurrence within the reference's window.
      const double open = f >= 3 ? 0.6 : 0.25;
      // One separator in four is doubled, to exercise white space handling.
      if (f > 0) g.text += pick(0, 3) == 0 ? "  " : " ";
      g.text += field(kFields[f], open, g.sets[f]);
    }
    if (!with_year) {
      // Without a year field, every year in the accepted range matches.
      for (int y = 1970; y <= 2100; ++y) g.sets[6][size_t(y)] = true;
    }
    return g;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // With a 40% chance, a field that has names uses one, lowercasing each letter independently to
  // test case insensitivity. Names start at min, hence the index v - f.min.
  std::string value(const Field& f, int v) {
    if (!f.names.empty() && chance(0.4)) {
      std::string n = f.names[size_t(v - f.min)];
      for (char& c : n) {
        if (chance(0.5)) c = char(c - 'A' + 'a');
      }
      return n;
    }
    return std::to_string(v);
  }

  // With probability `open` the field matches everything, written as * or sometimes as ? in a day
  // field. Otherwise it has one to three comma-separated items, and six picks in ten use the
  // value/step form.
  std::string field(const Field& f, double open, std::vector<bool>& out) {
    if (chance(open)) {
      for (int v = f.min; v <= f.max; ++v) out[size_t(v)] = true;
      return f.any_mark && chance(0.3) ? "?" : "*";
    }
    std::string text;
    const int items = pick(1, 3);
    for (int i = 0; i < items; ++i) {
      if (i > 0) text += ",";
      int first, last, step = 1;
      switch (pick(0, 9)) {
        case 0:  // a value
          first = last = pick(f.min, f.max);
          text += value(f, first);
          break;
        case 1:  // a range
          first = pick(f.min, f.max);
          last = pick(first, f.max);
          text += value(f, first) + "-" + value(f, last);
          break;
        case 2:  // a stepped range
          first = pick(f.min, f.max);
          last = pick(first, f.max);
          // The step is at most half the field's span, so minutes (0 to 59) get steps from 1 to
          // 29.
          step = pick(1, std::max(1, (f.max - f.min) / 2));
          text += value(f, first) + "-" + value(f, last) + "/" + std::to_string(step);
          break;
        case 3:  // every n
          first = f.min, last = f.max, step = pick(1, std::max(1, (f.max - f.min) / 3));
          text += "*/" + std::to_string(step);
          break;
        // A single value followed by /step runs to the field's maximum. For example, 5/20 on
        // seconds marks 5, 25 and 45.
        default:  // from a value to the end, every n
          first = pick(f.min, f.max), last = f.max,
          step = pick(1, std::max(1, (f.max - f.min) / 3));
          text += value(f, first) + "/" + std::to_string(step);
          break;
      }
      // Marks each value the item covers: from first, every step-th value, never past last. This
      // mirrors the stepping the parser is expected to do.
      for (int v = first; v <= last; v += step) out[size_t(v)] = true;
    }
    return text;
  }

  std::mt19937 rng_;
};

// The first matching second after `after_ms` found by trying every second up to `window_s`
// seconds later; no value when none matches in the window.
std::optional<int64_t> reference_next(const Generated& g, int64_t after_ms, int64_t window_s) {
  // Floors after_ms to a whole second and adds one, which keeps the strictly-later rule. after_ms
  // = -1 gives second 0, and 999 gives second 1.
  int64_t t = after_ms / 1000 - (after_ms % 1000 < 0 ? 1 : 0) + 1;
  // Date fields are recomputed only when t enters a new day. INT64_MIN forces the first
  // computation.
  int64_t cached_day = INT64_MIN;
  int y = 0, mo = 0, d = 0, dow = 0;
  for (int64_t end = t + window_s; t <= end; ++t) {
    const int64_t days = t / 86400;
    if (days != cached_day) {
      cached_day = days;
      const year_month_day ymd{sys_days(std::chrono::days(days))};
      y = int(ymd.year()), mo = int(unsigned(ymd.month())), d = int(unsigned(ymd.day()));
      // c_encoding counts Sunday as 0, so adding 1 gives the field's numbering, where 1 is Sunday.
      dow = int(std::chrono::weekday(sys_days(std::chrono::days(days))).c_encoding()) + 1;
    }
    const int64_t s = t % 86400;
    // Both day fields must match, as the fixed tests above require.
    if (g.sets[0][size_t(s % 60)] && g.sets[1][size_t(s / 60 % 60)] &&
        g.sets[2][size_t(s / 3600)] && g.sets[3][size_t(d)] && g.sets[4][size_t(mo)] &&
        g.sets[5][size_t(dow)] && g.sets[6][size_t(y)]) {
      return t * 1000;
    }
  }
  return std::nullopt;
}

// Compares 400 random expressions at random instants against the reference over a three-day
// window. When the reference finds nothing, the parser's answer, if any, must lie beyond that
// window.
TEST(CronExprNext, MatchesSecondBySecondReferenceOnRandomExpressions) {
  ExprGenerator gen(20261213);
  std::mt19937_64 rng(7);
  constexpr int64_t kWindowS = 3 * 86400;
  const int64_t from = utc_ms(2024, 1, 1), to = utc_ms(2031, 1, 1);
  int found = 0;
  for (int i = 0; i < 400; ++i) {
    const Generated g = gen.make();
    const auto expr = CronExpr::parse(g.text);
    ASSERT_TRUE(expr.has_value()) << g.text;
    const int64_t after = std::uniform_int_distribution<int64_t>(from, to)(rng);
    const auto want = reference_next(g, after, kWindowS);
    const auto got = expr->next_after(after);
    if (want) {
      ++found;
      EXPECT_EQ(got, want) << g.text << " after " << after;
    } else if (got) {
      // The reference's window ends kWindowS seconds after the second after_ms lies in, so a
      // genuine occurrence it missed must come later than that.
      EXPECT_GT(*got, (after / 1000 + kWindowS) * 1000) << g.text << " after " << after;
    }
  }
  // Guards against a generator that produces mostly expressions with no match in the window.
  EXPECT_GT(found, 200);  // the comparison mostly covers occurrences, not only their absence
}

// Arbitrary texts made of expression pieces: parsing never fails badly, and whatever an
// accepted expression yields is a later whole second that every field matches.
TEST(CronExprParse, ArbitraryTextsParseSafelyAndOccurrencesMatch) {
  // Random pieces, some of them invalid, form 5 to 8 fields. For each accepted text, the answer
  // must be a later whole second whose fields are all set in the parsed expression's own tables.
  std::mt19937 rng(99);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* const pieces[] = {"*",   "?",   "-",   "/",   ",", "",
                                "jan", "Dec", "MON", "sun", "x", "@daily"};
  auto item = [&]() -> std::string {
    switch (pick(0, 11)) {
      case 0:
        return std::to_string(pick(0, 70));
      case 1:
        return std::to_string(pick(0, 31)) + "-" + std::to_string(pick(0, 31));
      case 2:
        return (pick(0, 1) ? "*" : std::to_string(pick(0, 12))) + "/" + std::to_string(pick(0, 9));
      case 3:
        return std::to_string(pick(1969, 2102));
      case 4:
        return pieces[pick(0, 11)];
      default:
        return "*";
    }
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int fields = pick(5, 8);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) text += pick(0, 5) == 0 ? "\t" : " ";
      const int items = pick(1, 3);
      for (int k = 0; k < items; ++k) text += (k > 0 ? "," : "") + item();
    }
    const auto expr = CronExpr::parse(text);
    if (!expr) continue;
    ++accepted;
    const int64_t after = std::uniform_int_distribution<int64_t>(0, utc_ms(2100, 1, 1))(rng);
    const auto at = expr->next_after(after);
    if (!at) continue;
    ASSERT_GT(*at, after) << text;
    ASSERT_EQ(*at % 1000, 0) << text;
    const int64_t t = *at / 1000, days = t / 86400, s = t % 86400;
    const year_month_day ymd{sys_days(std::chrono::days(days))};
    const unsigned dow = std::chrono::weekday(sys_days(std::chrono::days(days))).c_encoding() + 1;
    // years is offset by kMinYear, unlike the other tables, which are indexed by the value itself.
    EXPECT_TRUE(expr->seconds[size_t(s % 60)] && expr->minutes[size_t(s / 60 % 60)] &&
                expr->hours[size_t(s / 3600)] && expr->days_of_month[unsigned(ymd.day())] &&
                expr->months[unsigned(ymd.month())] && expr->days_of_week[dow] &&
                expr->years[size_t(int(ymd.year()) - CronExpr::kMinYear)])
        << text;
  }
  // Ensures enough random texts parse for the occurrence checks to mean something.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace tovik::cron

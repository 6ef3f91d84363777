// The cron-expression parser: any text parses or is refused; an accepted expression's next
// occurrence after any instant is later than it, matches every field, and none lies between.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cron/cron_expr.hpp"
#include "fuzz_check.hpp"

namespace {

using tovik::cron::CronExpr;

bool matches(const CronExpr& e, int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&secs, &t);
  const int year = t.tm_year + 1900;
  return ms % 1000 == 0 && e.seconds[t.tm_sec] && e.minutes[t.tm_min] && e.hours[t.tm_hour] &&
         e.days_of_month[t.tm_mday] && e.months[t.tm_mon + 1] && e.days_of_week[t.tm_wday + 1] &&
         year >= CronExpr::kMinYear && year <= CronExpr::kMaxYear &&
         e.years[year - CronExpr::kMinYear];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes, when there are that many, choose the instant to search from.
  int64_t after = 1'700'000'000'000;
  if (size >= 8) {
    std::memcpy(&after, data, 8);
    data += 8;
    size -= 8;
  }
  const auto expr = CronExpr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!expr) return 0;
  const auto next = expr->next_after(after);
  if (!next) return 0;
  FUZZ_CHECK(*next > after);
  FUZZ_CHECK(matches(*expr, *next));
  // Nothing earlier: the search from just before the occurrence finds it again.
  const auto again = expr->next_after(*next - 1);
  FUZZ_CHECK(again && *again == *next);
  return 0;
}

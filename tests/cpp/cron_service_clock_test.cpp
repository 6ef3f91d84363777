// The scheduler's sleeps end at a wall-clock time or after a length on the boot clock,
// whichever comes first.
#include <gtest/gtest.h>

#include <chrono>

#include "cron/service_clock.hpp"
#include "runtime/task.hpp"

using namespace tovik::cron;

namespace {

int64_t slept_ms(int64_t wall_target, int64_t delay) {
  const int64_t start = boot_now_ms();
  tovik::rt::block_on(sleep_until_wall(wall_target, delay));
  return boot_now_ms() - start;
}

}  // namespace

TEST(ServiceClock, EndsAtTheWallClockTarget) {
  const int64_t slept = slept_ms(wall_now_ms() + 300, kNever);
  EXPECT_GE(slept, 290);
  EXPECT_LT(slept, 2000);
}

TEST(ServiceClock, EndsAfterItsLengthWhateverTheWallClockSays) {
  // A target far ahead stands for a wall clock stepped back: the length still bounds it.
  const int64_t slept = slept_ms(kNever, 300);
  EXPECT_GE(slept, 290);
  EXPECT_LT(slept, 2000);
}

TEST(ServiceClock, PastTargetsAndSaturatedLengthsDoNotSleep) {
  EXPECT_LT(slept_ms(0, kNever), 100);
  EXPECT_LT(slept_ms(kNever, 0), 100);
  EXPECT_LT(slept_ms(wall_now_ms() - 5000, 100000), 100);
  EXPECT_GT(wall_now_ms(), 1'700'000'000'000);
}

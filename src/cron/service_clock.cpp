/*
 * Reads the wall and boot clocks in milliseconds, and sleeps in short timer slices until either a
 * wall-clock target or a boot-clock delay is reached.
 */
#include "cron/service_clock.hpp"

#include <time.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/time.hpp"
#include "cron/schedule.hpp"

namespace tovik::cron {

int64_t wall_now_ms() {
  return std::max<int64_t>(0, timefmt::now_ms());
}

int64_t boot_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Seconds and nanoseconds are combined into milliseconds with truncation: 5 s and 250000000 ns
  // give 5250.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

asio::awaitable<void> sleep_until_wall(int64_t wall_target_ms, int64_t delay_ms) {
  const int64_t boot_start = boot_now_ms();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const int64_t by_wall = saturating_sub(wall_target_ms, wall_now_ms());
    const int64_t by_boot = saturating_sub(delay_ms, saturating_sub(boot_now_ms(), boot_start));
    const int64_t remaining = std::min(by_wall, by_boot);
    if (remaining <= 0) co_return;
    timer.expires_after(std::chrono::milliseconds(std::min(remaining, kSleepSlice)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> sleep_for_ms(int64_t delay_ms) {
  // A wall target of kNever is never reached, so only the boot-clock delay ends this sleep.
  auto op = sleep_until_wall(kNever, delay_ms);
  co_await std::move(op);
}

}  // namespace tovik::cron

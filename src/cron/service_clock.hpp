// Clocks and sleeps of the scheduler and the heartbeat.
//
// Timers of the task runtime run on the monotonic clock, which stops while the machine is
// suspended and ignores steps of the wall clock. A long sleep is therefore cut into slices of
// at most `kSleepSlice`, and after each slice both the wall clock and the boot clock (which
// keeps counting during suspend) are read again:
//  - a job due at a wall-clock time runs within one slice of that time after a resume or a
//    forward step of the clock, instead of a whole sleep later;
//  - a backward step of the wall clock cannot stretch a sleep: it also ends once its length
//    has passed on the boot clock, and the caller then works out the next sleep afresh.
// Millisecond arithmetic saturates: an overflow never makes anything due.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tovik::cron {

inline constexpr int64_t kSleepSlice = 2000;  // ms
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Wall clock in whole milliseconds since the Unix epoch (truncated), 0 before the epoch.
int64_t wall_now_ms();
// Milliseconds on the boot clock (monotonic, counts suspended time).
int64_t boot_now_ms();

// Sleeps until the wall clock reads at least `wall_target_ms`, or until `delay_ms` have
// passed on the boot clock, whichever comes first. Cancellation ends it with
// operation_aborted at the current slice.
asio::awaitable<void> sleep_until_wall(int64_t wall_target_ms, int64_t delay_ms);
// Sleeps for `delay_ms` measured on the boot clock.
asio::awaitable<void> sleep_for_ms(int64_t delay_ms);

}  // namespace tovik::cron

// The running flag of a service loop (scheduler or heartbeat).
//
// Besides the flag that start() sets and stop() clears, it counts the starts: a loop keeps
// going only while the flag is set and no later start() has begun another loop. A stop()
// followed by a start() while the first loop still sleeps therefore ends the first loop at
// its next check, instead of leaving two loops that both run every due job.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovik::cron {

class RunFlag {
 public:
  // Sets the flag; returns the number of this start, for the loop it begins.
  uint64_t start() {
    const uint64_t generation = starts_.fetch_add(1) + 1;
    running_.store(true);
    return generation;
  }
  void stop() { running_.store(false); }
  bool is_set() const { return running_.load(); }
  // Whether the loop begun by start number `generation` goes on.
  bool keeps(uint64_t generation) const { return running_.load() && starts_.load() == generation; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> starts_{0};
};

}  // namespace tovik::cron

// Timing program for bench_cron.py: reads lines "<after_ms>\t<expression>" from standard
// input, prints the next run of each ("none" when there is none), then the best time of
// `repeats` passes over all of them as "best_ns <n>". A pass parses each expression and
// computes its next run, the whole of what a scheduler does per job.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cron/schedule.hpp"

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<std::pair<int64_t, tovik::cron::CronSchedule>> cases;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    tovik::cron::CronSchedule s;
    s.kind = "cron";
    s.expr = line.substr(tab + 1);
    cases.emplace_back(std::stoll(line.substr(0, tab)), std::move(s));
  }
  for (const auto& [after, schedule] : cases) {
    const auto next = tovik::cron::compute_next_run(schedule, after);
    if (next) {
      std::printf("%lld\n", static_cast<long long>(*next));
    } else {
      std::printf("none\n");
    }
  }
  int64_t best = INT64_MAX;
  int64_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& [after, schedule] : cases) {
      sink += tovik::cron::compute_next_run(schedule, after).value_or(0);
    }
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (ns < best) best = ns;
  }
  std::printf("best_ns %lld\n", static_cast<long long>(best));
  return sink == 42 ? 1 : 0;  // keeps the timed work from being optimised away
}

// Process-wide routing metrics: counters of the routing decisions, the summed cost estimates,
// the escalations and the most recent decision, reported as a JSON summary.
//
// Thread rule: one mutex guards the whole store; every operation holds it for its full
// duration and takes no other lock meanwhile. A C++ exception thrown while the lock is held
// poisons the store for good: reading and resetting then throw MetricsPoisoned, recording
// silently does nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::router {

struct RoutingRecord {
  std::string model;
  std::string tier;
  double cost_estimate = 0.0;
  uint64_t timestamp_ms = 0;
  float confidence = 0.0f;
};

// The store's state. Only the latest decision is kept: it is the only one ever reported.
struct MetricsState {
  uint64_t total_calls = 0;
  uint64_t escalation_count = 0;
  double total_estimated_cost = 0.0;
  std::map<std::string, uint64_t, std::less<>> tier_counts;   // byte order, as written
  std::map<std::string, uint64_t, std::less<>> model_counts;  // byte order, as written
  std::optional<RoutingRecord> last_decision;
};

// Raised by the reading operations once the store is poisoned; what() is the whole message.
class MetricsPoisoned : public std::runtime_error {
 public:
  MetricsPoisoned();
};

class Metrics {
 public:
  // Records one decision stamped with the current time. False (nothing recorded) when the
  // store is poisoned.
  bool record_decision(std::string_view model, std::string_view tier, double cost_estimate,
                       float confidence);
  // Compact JSON summary, built entirely under the lock. Throws MetricsPoisoned.
  std::string summary_json();
  void reset();              // throws MetricsPoisoned
  uint64_t total_calls();    // throws MetricsPoisoned
  void record_escalation();  // does nothing when poisoned

  // Runs `fn(state)` under the lock; an exception escaping `fn` poisons the store and is
  // rethrown. Throws MetricsPoisoned (without running `fn`) when already poisoned.
  template <class F>
  auto locked(F&& fn) -> decltype(fn(std::declval<MetricsState&>())) {
    std::lock_guard lock(mu_);
    if (poisoned_) throw MetricsPoisoned();
    try {
      return fn(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  bool poisoned();

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  MetricsState state_;
};

// The process-wide store, created empty on first use.
Metrics& get_metrics();

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t wall_clock_ms();

}  // namespace tovik::router

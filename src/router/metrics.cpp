/*
 * Collects routing statistics: counts per tier and per model, total calls, estimated cost,
 * escalations and the last decision. Every reader and writer goes through locked, which runs a
 * lambda on the MetricsState and may throw MetricsPoisoned. The recorders catch it
 * (record_decision then returns false); summary_json, reset and total_calls let it propagate.
 * summary_json writes its JSON by hand with keys in sorted order.
 */
#include "router/metrics.hpp"

#include <chrono>

#include "common/immortal.hpp"
#include "common/json.hpp"

namespace tovik::router {
namespace {

template <class Map>
void write_counts(std::string& out, const Map& counts) {
  if (counts.empty()) {
    out += "{}";
    return;
  }
  // The first pushed separator opens the object, and later ones become commas.
  char sep = '{';
  for (const auto& [name, n] : counts) {
    out.push_back(sep);
    sep = ',';
    json::write_string(out, name);
    out.push_back(':');
    out += std::to_string(n);
  }
  out.push_back('}');
}

// The lookup by view allocates no string for a key already present. A new key is inserted at 0,
// then incremented to 1.
void bump(std::map<std::string, uint64_t, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
  ++it->second;
}

}  // namespace

MetricsPoisoned::MetricsPoisoned()
    : std::runtime_error("lock poisoned: poisoned lock: another task failed inside") {}

uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives 0 instead of wrapping around.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

bool Metrics::record_decision(std::string_view model, std::string_view tier, double cost_estimate,
                              float confidence) {
  // Built before taking the lock, so the critical section only moves it in.
  RoutingRecord record{std::string(model), std::string(tier), cost_estimate, wall_clock_ms(),
                       confidence};
  // Returns false when locked throws MetricsPoisoned, so the caller can tell the decision was not
  // counted.
  try {
    locked([&](MetricsState& s) {
      bump(s.tier_counts, tier);
      bump(s.model_counts, model);
      s.total_calls += 1;
      s.total_estimated_cost += cost_estimate;
      s.last_decision = std::move(record);
    });
  } catch (const MetricsPoisoned&) {
    return false;
  }
  return true;
}

std::string Metrics::summary_json() {
  return locked([](MetricsState& s) {
    std::string out;
    out.reserve(256);
    // Keys are written in alphabetical order by hand.
    out += "{\"escalation_count\":";
    out += std::to_string(s.escalation_count);
    out += ",\"last_decision\":";
    if (s.last_decision) {
      const RoutingRecord& r = *s.last_decision;
      out += "{\"confidence\":";
      // The float confidence is widened to double before it is written.
      json::write_double(out, static_cast<double>(r.confidence));
      out += ",\"cost_estimate\":";
      json::write_double(out, r.cost_estimate);
      out += ",\"model\":";
      json::write_string(out, r.model);
      out += ",\"tier\":";
      json::write_string(out, r.tier);
      out += ",\"timestamp_ms\":";
      out += std::to_string(r.timestamp_ms);
      out.push_back('}');
    } else {
      out += "null";
    }
    out += ",\"model_counts\":";
    write_counts(out, s.model_counts);
    out += ",\"tier_counts\":";
    write_counts(out, s.tier_counts);
    out += ",\"total_calls\":";
    out += std::to_string(s.total_calls);
    out += ",\"total_estimated_cost\":";
    json::write_double(out, s.total_estimated_cost);
    out.push_back('}');
    return out;
  });
}

void Metrics::reset() {
  // Swapping with a default-constructed state zeroes every counter and clears the last decision.
  MetricsState old;  // released after the lock, outside the critical section
  locked([&](MetricsState& s) { std::swap(s, old); });
}

uint64_t Metrics::total_calls() {
  return locked([](MetricsState& s) { return s.total_calls; });
}

void Metrics::record_escalation() {
  // When locked throws MetricsPoisoned, the escalation is dropped without a signal.
  try {
    locked([](MetricsState& s) { s.escalation_count += 1; });
  } catch (const MetricsPoisoned&) {
  }
}

// Reads the flag under mu_ directly rather than through locked, so it answers without throwing.
bool Metrics::poisoned() {
  std::lock_guard lock(mu_);
  return poisoned_;
}

Metrics& get_metrics() {
  // Immortal, so the metrics stay usable after static destruction begins.
  static Immortal<Metrics> metrics;
  return metrics.get();
}

}  // namespace tovik::router

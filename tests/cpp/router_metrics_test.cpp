/*
 * Tests the Metrics store: the summary_json output, reset, poisoning after a failure inside
 * locked, and counts under concurrent recording. It also checks that route_text still answers
 * while the store is poisoned. For that check the catalogue fetch is pointed at a closed local
 * port through the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "router/metrics.hpp"
#include "router/router.hpp"

namespace {

using namespace tovik::router;

// Compact JSON with keys in sorted order; last_decision is null until something is recorded.
constexpr const char* kEmpty =
    R"({"escalation_count":0,"last_decision":null,"model_counts":{},"tier_counts":{},)"
    R"("total_calls":0,"total_estimated_cost":0.0})";

TEST(RouterMetrics, SummaryKeepsCountsAndTheLatestDecision) {
  Metrics m;
  EXPECT_EQ(m.summary_json(), kEmpty);
  // record_decision returns true when the decision was stored.
  EXPECT_TRUE(m.record_decision("openai/o3", "REASONING", 8.0, 0.43f));
  EXPECT_TRUE(m.record_decision("openai/gpt-3.5-turbo", "SIMPLE", 1.5, 0.2f));
  m.record_escalation();
  const std::string s = m.summary_json();
  // last_decision holds the most recent call; the float confidence 0.2f is printed as its exact
  // double value, 0.20000000298023224.
  const std::string head =
      R"({"escalation_count":1,"last_decision":{"confidence":0.20000000298023224,)"
      R"("cost_estimate":1.5,"model":"openai/gpt-3.5-turbo","tier":"SIMPLE","timestamp_ms":)";
  ASSERT_EQ(s.substr(0, head.size()), head);
  const std::string tail =
      R"(},"model_counts":{"openai/gpt-3.5-turbo":1,"openai/o3":1},)"
      R"("tier_counts":{"REASONING":1,"SIMPLE":1},"total_calls":2,"total_estimated_cost":9.5})";
  // The count maps are sorted by key, and the total cost is 8.0 + 1.5 = 9.5.
  ASSERT_EQ(s.substr(s.size() - tail.size()), tail);
  // stoull reads the digits after the head and stops at the closing brace; the value must look
  // like a current epoch time in milliseconds.
  EXPECT_GT(std::stoull(s.substr(head.size())), 1'600'000'000'000ull);
  m.reset();
  EXPECT_EQ(m.summary_json(), kEmpty);
  EXPECT_EQ(m.total_calls(), 0u);
}

TEST(RouterMetrics, AFailureUnderTheLockPoisonsTheStore) {
  Metrics m;
  m.record_decision("a/b", "SIMPLE", 1.0, 0.0f);
  // locked runs the callback on MetricsState under the lock; the exception passes through to the
  // caller and leaves the store poisoned.
  EXPECT_THROW(m.locked([](MetricsState&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  const std::string msg = "lock poisoned: poisoned lock: another task failed inside";
  // The unary + turns each captureless lambda into a function pointer, so the initializer list has
  // a single element type.
  for (auto op : {+[](Metrics& x) { x.summary_json(); }, +[](Metrics& x) { x.reset(); },
                  +[](Metrics& x) { x.total_calls(); }}) {
    try {
      op(m);
      FAIL() << "expected MetricsPoisoned";
    } catch (const MetricsPoisoned& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  // Once poisoned, record_escalation does nothing and raises nothing, while record_decision
  // reports false.
  EXPECT_NO_THROW(m.record_escalation());
  EXPECT_FALSE(m.record_decision("a/b", "SIMPLE", 1.0, 0.0f));
  // Routing still answers, unrecorded. (The catalogue it consults is fetched from a closed
  // local port, never from the network.)
  setenv("TOVIK_OPENROUTER_BASE_URL", "http://127.0.0.1:1", 1);
  const std::string routed = route_text("", m);
  // Empty text is routed to the SIMPLE tier.
  EXPECT_NE(routed.find(R"("tier":"SIMPLE")"), std::string::npos);
}

// 4 threads × 5000 iterations gives 20000 decisions and escalations, and 20000 × 0.5 gives a cost
// of exactly 10000.0.
TEST(RouterMetrics, ConcurrentRecordingLosesNothing) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 5000; ++i) {
        m.record_decision("m/x", "MEDIUM", 0.5, 0.2f);
        m.record_escalation();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.total_calls(), 20000u);
  const std::string s = m.summary_json();
  EXPECT_NE(s.find(R"("escalation_count":20000,)"), std::string::npos);
  EXPECT_NE(s.find(R"("total_estimated_cost":10000.0})"), std::string::npos);
}

}  // namespace

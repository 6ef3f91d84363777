// The prompt scorer: any text scores, every feature lies in [0, 1], and the single-pass
// matcher agrees with the plain one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "router/scorer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovik::router;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FeatureMap fast = score_text(text);
  const FeatureMap plain = score_text_plain(text);
  for (size_t i = 0; i < kFeatureCount; ++i) {
    FUZZ_CHECK(fast[i] >= 0.0f && fast[i] <= 1.0f);
    FUZZ_CHECK(fast[i] == plain[i]);
  }
  WeightTable weights{};
  weights.fill(0.1f);
  const float score = weighted_score(fast, weights);
  FUZZ_CHECK(score >= 0.0f && score <= 1.0f + 1e-6f);
  return 0;
}

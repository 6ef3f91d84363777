#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "router/config.hpp"
#include "router/router.hpp"
#include "router/scorer.hpp"

namespace {

using namespace tovik::router;

// Texts assembled from keyword pieces, boundary characters, upper case and non-ASCII, so the
// single-pass scan meets literals at block edges, at the very end, split and overlapping.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"prove",
                                                  "theorem",
                                                  "step by step",
                                                  "formal",
                                                  "function",
                                                  "import",
                                                  "async",
                                                  "```",
                                                  "class",
                                                  "story",
                                                  "poem",
                                                  "brainstorm",
                                                  "build",
                                                  "create",
                                                  "implement",
                                                  "json",
                                                  "yaml",
                                                  "schema",
                                                  "kubernetes",
                                                  "algorithm",
                                                  "distributed",
                                                  "don't",
                                                  "avoid",
                                                  "without",
                                                  "first",
                                                  "then",
                                                  "step ",
                                                  "step",
                                                  "3",
                                                  "\xD9\xA3" /* ARABIC-INDIC 3 */,
                                                  " ",
                                                  "ly",
                                                  "_",
                                                  "\xC3\xA9" /* é */,
                                                  "?",
                                                  "th",
                                                  "fi",
                                                  "st",
                                                  "``",
                                                  "PROVE",
                                                  "Then",
                                                  "FIRST",
                                                  "\xC4\xB0" /* İ */,
                                                  ",",
                                                  "\xE2\x93\x90" /* ⓐ */,
                                                  "the quick brown fox ",
                                                  "\xE2\x80\x99" /* ’ */,
                                                  "don",
                                                  "'t",
                                                  "x"};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(0, 60);
  std::string out;
  for (int n = len(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

TEST(RouterScorer, SinglePassAgreesWithPlainSearches) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng);
    ASSERT_EQ(score_text(text), score_text_plain(text)) << text;
  }
  // Long texts cross the scan's block boundaries.
  for (int i = 0; i < 200; ++i) {
    std::string text;
    while (text.size() < 9000) text += random_text(rng);
    ASSERT_EQ(score_text(text), score_text_plain(text));
  }
}

TEST(RouterScorer, LiteralsAcrossBlockEdgesAndAtTheEnd) {
  for (size_t pad = 2040; pad < 2056; ++pad) {
    for (const char* kw : {"json", "```", "then", "step 7"}) {
      const std::string text = std::string(pad, '.') + kw;
      EXPECT_EQ(score_text(text), score_text_plain(text)) << pad << kw;
      const FeatureMap f = score_text(text);
      EXPECT_TRUE(at(f, Feature::format) == 1.0f || at(f, Feature::code) > 0.0f ||
                  at(f, Feature::multistep) == 1.0f)
          << pad << kw;
    }
  }
}

TEST(RouterScorer, WeightsAddUpToOneInNameOrder) {
  FeatureMap ones;
  ones.fill(1.0f);
  EXPECT_EQ(weighted_score(ones, default_weights()), 1.0f);
  FeatureMap none{};
  WeightTable zero{};
  EXPECT_EQ(weighted_score(none, zero), 0.0f);  // no weights: the plain weighted total
}

TEST(RouterScorer, LowercaseMatchesFullMapping) {
  EXPECT_EQ(lowercase("ABC xyz 09@[`{"), "abc xyz 09@[`{");
  EXPECT_EQ(lowercase("\xC4\xB0X"), "i\xCC\x87x");  // İ -> i + combining dot above
  EXPECT_EQ(lowercase(std::string(17, 'Q') + "\xC3\x89"), std::string(17, 'q') + "\xC3\xA9");
}

}  // namespace

namespace {

TEST(RouterDecision, ExplanationRoundsTiesToEven) {
  EXPECT_EQ(tovik::router::explain(0.0625f), "weighted_score=0.062");
  EXPECT_EQ(tovik::router::explain(0.3125f), "weighted_score=0.312");
  EXPECT_EQ(tovik::router::explain(0.1875f), "weighted_score=0.188");
  EXPECT_EQ(tovik::router::explain(0.43f), "weighted_score=0.430");
  EXPECT_EQ(tovik::router::explain(0.0f), "weighted_score=0.000");
  EXPECT_EQ(tovik::router::explain(1.0f), "weighted_score=1.000");
  // 0.0005f lies just above 0.0005, so it rounds up.
  EXPECT_EQ(tovik::router::explain(0.0005f), "weighted_score=0.001");
}

TEST(RouterDecision, TierThresholdsAreStrict) {
  using tovik::router::Tier;
  using tovik::router::tier_for_score;
  EXPECT_EQ(tier_for_score(0.12f), Tier::simple);
  EXPECT_EQ(tier_for_score(std::nextafter(0.12f, 1.0f)), Tier::medium);
  EXPECT_EQ(tier_for_score(0.26f), Tier::medium);
  EXPECT_EQ(tier_for_score(std::nextafter(0.26f, 1.0f)), Tier::complex);
  EXPECT_EQ(tier_for_score(0.36f), Tier::complex);
  EXPECT_EQ(tier_for_score(std::nextafter(0.36f, 1.0f)), Tier::reasoning);
}

}  // namespace

/*
 * Tests the single-pass feature scorer against score_text_plain, a plain search over the
 * per-code-point lowercase, on random and crafted texts, with and without SIMD. Also covered:
 * weighted_score, lowercase, how explain rounds, the tier_for_score thresholds and concurrent
 * scoring. Every scorer comparison goes through expect_like_plain, so any disagreement stops the
 * test and prints the text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "router/config.hpp"
#include "router/router.hpp"
#include "router/scorer.hpp"

namespace {

using namespace tovik::router;

// Texts assembled from keyword pieces, boundary characters, upper case and non-ASCII, so the
// single-pass scan meets literals at block edges, at the very end, split and overlapping.
std::string random_text(std::mt19937& rng) {
  // Whole keywords, fragments of them, boundary characters, mixed case and multibyte sequences, so
  // that joined pieces form, split and overlap matches.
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
                                                  "x",
                                                  "\n",
                                                  "`",
                                                  "\xE2\x84\xAA" /* Kelvin sign: k */,
                                                  "\xCE\xA3" /* capital sigma */,
                                                  "\xCE\x9F\xCE\x94" /* Greek capitals */,
                                                  "\xD0\x9C\xD0\xBE" /* Cyrillic */,
                                                  "\xC4\xB1" /* dotless i */,
                                                  "\xC3\x9F" /* sharp s */,
                                                  "\xE1\xBA\x9E" /* capital sharp s */,
                                                  "\xCC\x81" /* combining acute */,
                                                  "\xE2\x80\x8D" /* zero width joiner */,
                                                  "\xEF\xBC\x93" /* fullwidth 3 */,
                                                  "\xEF\xBC\x8C" /* fullwidth comma */,
                                                  "\xE4\xB8\xAD\xE6\x96\x87" /* CJK */,
                                                  "\xF0\x9F\x9A\x80" /* emoji */,
                                                  "\xC2\xB2" /* superscript two */,
                                                  "\xFF" /* not UTF-8 */};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  // Between 0 and 60 pieces, so the empty text is produced too.
  std::uniform_int_distribution<int> len(0, 60);
  std::string out;
  // len(rng) is drawn once and then counted down.
  for (int n = len(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

// The single-pass scorer, with vectors and without, against the plain searches over the
// per-code-point lowercase.
void expect_like_plain(const std::string& text) {
  const FeatureMap plain = score_text_plain(text);
  // ASSERT stops at the first disagreement and prints the offending text.
  ASSERT_EQ(score_text(text), plain) << text;
  ASSERT_EQ(score_text(text, tovik::text::Simd::never), plain) << text;
}

TEST(RouterScorer, SinglePassAgreesWithPlainSearches) {
  // A fixed seed makes every run see the same texts.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) expect_like_plain(random_text(rng));
  // Long texts cross the scan's block boundaries.
  for (int i = 0; i < 200; ++i) {
    std::string text;
    while (text.size() < 9000) text += random_text(rng);
    expect_like_plain(text);
  }
}

TEST(RouterScorer, LiteralsAcrossBlockEdgesAndAtTheEnd) {
  // pad runs 0 to 70, then jumps by 1970 to 2040 and runs to 2055, so each keyword straddles and
  // ends at both kinds of block edge.
  for (size_t pad = 0; pad < 2056; pad += pad == 70 ? 1970 : 1) {  // 32- and 2048-byte edges
    for (const char* kw : {"json", "```", "then", "step 7"}) {
      const std::string text = std::string(pad, '.') + kw;
      expect_like_plain(text);
      const FeatureMap f = score_text(text);
      // Each keyword must raise at least one of format, code or multistep.
      EXPECT_TRUE(at(f, Feature::format) == 1.0f || at(f, Feature::code) > 0.0f ||
                  at(f, Feature::multistep) == 1.0f)
          << pad << kw;
    }
  }
}

TEST(RouterScorer, WeightsAddUpToOneInNameOrder) {
  FeatureMap ones;
  ones.fill(1.0f);
  // With every feature at 1 the default weights give exactly 1.0f, so in float arithmetic they sum
  // to one.
  EXPECT_EQ(weighted_score(ones, default_weights()), 1.0f);
  FeatureMap none{};
  WeightTable zero{};
  EXPECT_EQ(weighted_score(none, zero), 0.0f);  // no weights: the plain weighted total
}

TEST(RouterScorer, LowercaseMatchesFullMapping) {
  // Only ASCII letters change; the neighbours of 'A'-'Z' and 'a'-'z' ('@', '[', '`', '{') are left
  // as they are.
  EXPECT_EQ(lowercase("ABC xyz 09@[`{"), "abc xyz 09@[`{");
  EXPECT_EQ(lowercase("\xC4\xB0X"), "i\xCC\x87x");  // İ -> i + combining dot above
  // The two-byte capital comes after seventeen upper-case ASCII bytes and must still be lowered.
  EXPECT_EQ(lowercase(std::string(17, 'Q') + "\xC3\x89"), std::string(17, 'q') + "\xC3\xA9");
}

}  // namespace

namespace {

// explain prints three decimals and rounds exact ties to even: 0.0625 gives 0.062, 0.3125 gives
// 0.312, and 0.1875 gives 0.188.
TEST(RouterDecision, ExplanationRoundsTiesToEven) {
  EXPECT_EQ(tovik::router::explain(0.0625f), "weighted_score=0.062");
  EXPECT_EQ(tovik::router::explain(0.3125f), "weighted_score=0.312");
  EXPECT_EQ(tovik::router::explain(0.1875f), "weighted_score=0.188");
  // 0.43f is not exact in binary but still prints as 0.430.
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

namespace {

TEST(RouterScorer, ManyUndecidedLiteralsBeforeTheMatch) {
  // Every "then" is followed by a non-ASCII letter (no match) until the last one.
  for (const char* last : {"then \xCE\xBB", "then\xCE\xBB", "step \xD9\xA3", "first"}) {
    std::string text;
    // Forty repeats of near-matches, each followed by a multibyte sequence, leave many candidate
    // matches open until the final piece decides them.
    for (int i = 0; i < 40; ++i) text += "then\xCE\xBB first\xC3\xA9 step \xCE\xBB ";
    text += last;
    expect_like_plain(text);
  }
}

}  // namespace

namespace {

TEST(RouterScorer, ThreadsScoreAtTheSameTime) {
  // Each thread keeps its own lowercase buffer; the tables are shared read-only. Texts of
  // very different sizes make the buffers grow, and one past the kept size is released.
  std::vector<std::string> texts;
  std::mt19937 rng(99);
  for (int i = 0; i < 64; ++i) {
    std::string text;
    // Every eighth text is about 1.5 MB, which forces the per-thread buffer past its kept size;
    // the others are under 5000 bytes.
    const size_t size = i % 8 == 0 ? 1'500'000 : static_cast<size_t>(rng() % 5000);
    while (text.size() < size) text += random_text(rng);
    texts.push_back(std::move(text));
  }
  std::vector<FeatureMap> expected;
  // The expected results are computed on one thread before any scoring thread starts.
  for (const std::string& t : texts) expected.push_back(score_text_plain(t));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Thread t takes indices t, t+2, …, so threads 0 and 2 share the even texts and threads 1
        // and 3 the odd ones; every text is scored by two threads at once, three rounds over.
        for (size_t i = t; i < texts.size(); i += 2) {
          // mismatches is atomic because all four threads may increment it.
          if (score_text(texts[i]) != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

// Prompt complexity scoring: ten features between 0 and 1 computed from the lowercased text,
// combined with a weight table into one score. Pure computation; the only shared state is the
// compiled matcher, built once per process and read-only afterwards (safe on any thread).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tovik::router {

// Features in ascending byte order of their names: the order of the "scores" object.
enum class Feature : unsigned char {
  code,
  creative,
  format,
  imperative,
  multistep,
  negation,
  question,
  reasoning,
  technical,
  token_count,
};
inline constexpr size_t kFeatureCount = 10;
inline constexpr std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "code",     "creative", "format",    "imperative", "multistep",
    "negation", "question", "reasoning", "technical",  "token_count",
};

// Feature name -> single-precision value; indexed by Feature. Always all ten entries.
using FeatureMap = std::array<float, kFeatureCount>;
// Feature name -> single-precision weight; indexed by Feature.
using WeightTable = std::array<float, kFeatureCount>;

inline float& at(FeatureMap& m, Feature f) {
  return m[static_cast<size_t>(f)];
}
inline float at(const FeatureMap& m, Feature f) {
  return m[static_cast<size_t>(f)];
}

// Scores a UTF-8 prompt (any length). Never fails. `simd` chooses between the vector and
// the portable code, which give the same result.
FeatureMap score_text(std::string_view text, text::Simd simd = text::Simd::when_available);

// The same result computed the plain way: the lowercase mapping one code point at a time, one
// substring search per keyword and one search of the multistep expression over the whole
// text. The reference the single-pass result is checked against.
FeatureMap score_text_plain(std::string_view text);

// Sum of weight x value over the table, divided by the sum of the weights (when positive).
// Both sums are single precision and visit the entries in name order, which makes the ten
// default weights add up to exactly 1.0.
float weighted_score(const FeatureMap& features, const WeightTable& weights);

// The lowercase copy every test runs on: the full Unicode lowercase mapping.
std::string lowercase(std::string_view text);

}  // namespace tovik::router

#include "router/scorer.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/immortal.hpp"
#include "common/text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovik::router {
namespace {

struct Keyword {
  std::string_view text;
  Feature feature;
};

// Plain substring keywords; each counts at most once however often it occurs. "?" stays last.
constexpr Keyword kKeywords[] = {
    {"prove", Feature::reasoning},
    {"theorem", Feature::reasoning},
    {"step by step", Feature::reasoning},
    {"formal", Feature::reasoning},
    {"function", Feature::code},
    {"import", Feature::code},
    {"async", Feature::code},
    {"```", Feature::code},
    {"class", Feature::code},
    {"story", Feature::creative},
    {"poem", Feature::creative},
    {"brainstorm", Feature::creative},
    {"build", Feature::imperative},
    {"create", Feature::imperative},
    {"implement", Feature::imperative},
    {"json", Feature::format},
    {"yaml", Feature::format},
    {"schema", Feature::format},
    {"kubernetes", Feature::technical},
    {"algorithm", Feature::technical},
    {"distributed", Feature::technical},
    {"don't", Feature::negation},
    {"avoid", Feature::negation},
    {"without", Feature::negation},
    {"?", Feature::question},
};
constexpr int kKeywordCount = static_cast<int>(std::size(kKeywords));

// "first\b|then\b|step \d" with Unicode word boundaries and digits. RE2's own \b and \d are
// ASCII-only, so the boundary after "first"/"then" (both end in a word character) is spelled
// out as "followed by a non-word character or the end": the word characters are Alphabetic,
// marks, decimal digits, connector punctuation and the join controls. Alphabetic is the
// letters, letter numbers and the few Other_Alphabetic symbols outside the marks (the
// circled, parenthesised and squared Latin letters).
constexpr const char* kWordClass =
    R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9})"
    R"(\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";

std::string multistep_pattern() {
  return std::string("(?:first|then)(?:[^") + kWordClass + R"(]|\z)|step \p{Nd})";
}

RE2::Options matcher_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Every match of the multistep expression begins with one of these literals.
constexpr std::string_view kMultistepStarts[] = {"first", "then", "step "};
constexpr int kMultistepStartCount = static_cast<int>(std::size(kMultistepStarts));
constexpr int kQuestionIndex = kKeywordCount - 1;  // "?", found with memchr

// Up to the first four bytes of `p` (fewer at the end of the text), zero-padded.
uint32_t head_of(const unsigned char* p, size_t available) {
  uint32_t w = 0;
  if (available >= 4) {
    std::memcpy(&w, p, 4);  // a fixed size compiles to one load
  } else {
    std::memcpy(&w, p, available);
  }
  return w;
}

// The vector prefilter sorts the literals into eight buckets by their first letter, so that
// the letters sharing a bucket keep the accepted byte combinations few.
int bucket_of(std::string_view literal) {
  switch (literal[0]) {
    case 't':
      return 0;
    case 's':
      return 1;
    case 'a':
    case 'y':
      return 2;
    case 'f':
    case 'w':
      return 3;
    case 'p':
      return 4;
    case 'i':
    case 'j':
    case 'k':
      return 5;
    case 'b':
    case 'c':
    case 'd':
      return 6;
    default:
      return 7;
  }
}

// Finds every keyword in one pass: a table indexed by the text's byte pairs names the few
// literals that begin with that pair; their first four bytes are compared as one word and
// only then the rest. Members 0..kKeywordCount-1 are keywords (without "?"), the multistep
// starts follow them. Where the processor has 256-bit vectors, a prefilter over 32 positions
// at a time (per bucket, the accepted low and high nibbles of each of the first four bytes)
// leaves only the few positions where a literal may begin.
struct Matcher {
  struct Literal {
    uint32_t head = 0;       // first bytes, zero-padded
    uint32_t head_mask = 0;  // which bytes of `head` count (literals shorter than four)
    std::string_view text;
    int member = 0;
  };
  struct Group {  // the literals sharing one first byte pair (at most three: "st")
    int count = 0;
    Literal literals[4];
  };
  RE2 multistep{multistep_pattern(), matcher_options()};
  std::array<unsigned char, 65536> slot{};  // byte pair -> 1 + group index, 0 for none
  std::vector<Group> groups;
  // Prefilter: bucket bits accepted for byte k of a literal, by low and by high nibble.
  alignas(16) uint8_t low_nibble[4][16] = {};
  alignas(16) uint8_t high_nibble[4][16] = {};

  Matcher() {
    for (int m = 0; m < kKeywordCount + kMultistepStartCount; ++m) {
      if (m == kQuestionIndex) continue;
      const std::string_view text =
          m < kKeywordCount ? kKeywords[m].text : kMultistepStarts[m - kKeywordCount];
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      const size_t pair = size_t(bytes[0]) << 8 | bytes[1];
      if (slot[pair] == 0) {
        groups.emplace_back();
        slot[pair] = static_cast<unsigned char>(groups.size());
      }
      Group& g = groups[slot[pair] - 1];
      if (g.count == static_cast<int>(std::size(g.literals))) throw std::logic_error("group full");
      const uint32_t ones = 0xFFFFFFFFu;
      g.literals[g.count++] = {head_of(bytes, text.size()),
                               head_of(reinterpret_cast<const unsigned char*>(&ones), text.size()),
                               text, m};
      const auto bit = static_cast<uint8_t>(1u << bucket_of(text));
      for (size_t k = 0; k < 4; ++k) {
        for (int v = 0; v < 16; ++v) {
          // Past the end of a short literal any byte is accepted.
          if (k >= text.size() || (bytes[k] & 0x0F) == v) low_nibble[k][v] |= bit;
          if (k >= text.size() || (bytes[k] >> 4) == v) high_nibble[k][v] |= bit;
        }
      }
    }
  }
};

// Built by exactly one thread on first use (others wait), then shared read-only.
const Matcher& matcher() {
  static Immortal<Matcher> m;
  return m.get();
}

// What the scan has found so far.
struct Scan {
  const Matcher& m;
  std::string_view text;  // lowercased, followed by at least four readable bytes
  bool hit[kKeywordCount] = {};
  int hits = 0;
  bool multistep = false;
  bool multistep_known = false;  // decided for the whole text
  int expression_calls = 0;

  // Everything that can be found is found: the rest of the text cannot change the result.
  bool complete() const { return multistep_known && hits == kKeywordCount - 1; }

  // Checks the literals that may begin at byte i.
  void at(size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char group_slot = m.slot[size_t(p[i]) << 8 | p[i + 1]];
    if (group_slot == 0) return;
    const Matcher::Group& group = m.groups[group_slot - 1];
    const uint32_t head = head_of(p + i, 4);  // the text is followed by readable bytes
    for (int k = 0; k < group.count; ++k) {
      const Matcher::Literal& lit = group.literals[k];
      if ((head & lit.head_mask) != lit.head) continue;
      const size_t size = lit.text.size();
      if (size > 4 &&
          (n - i < size || std::memcmp(p + i + 4, lit.text.data() + 4, size - 4) != 0)) {
        continue;
      }
      if (lit.member < kKeywordCount) {
        hits += !hit[lit.member];
        hit[lit.member] = true;
      } else if (!multistep_known && i + size <= n) {
        multistep = multistep_at(i, size, lit.member == kKeywordCount + 2);
        if (multistep) multistep_known = true;
      }
    }
  }

  // Whether the multistep expression matches at i, where "first", "then" or "step " (`size`
  // bytes) begins. An ASCII byte after it decides at once (the word characters among ASCII
  // are the letters, the digits and "_"; the digits are 0-9); the expression decides the rest.
  // Text made to hold many such places costs one search of the rest instead: every match
  // begins at a literal and the expression looks at nothing before its start, so the rest
  // holds a match exactly when some later literal begins one.
  bool multistep_at(size_t i, size_t size, bool step) {
    const size_t after = i + size;
    if (after == text.size()) return !step;
    const auto c = static_cast<unsigned char>(text[after]);
    if (c < 0x80) {
      const bool digit = c >= '0' && c <= '9';
      if (step) return digit;
      return !(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
    }
    if (++expression_calls > kExpressionCalls) {
      multistep_known = true;
      return RE2::PartialMatch(text.substr(i), m.multistep);
    }
    return m.multistep.Match(text, i, text.size(), RE2::ANCHOR_START, nullptr, 0);
  }
  static constexpr int kExpressionCalls = 16;
};

// Positions where a byte pair of the table begins, collected in blocks without branching
// (few places in ordinary text), then checked.
void scan_portable(Scan& scan) {
  const auto* p = reinterpret_cast<const unsigned char*>(scan.text.data());
  const size_t n = scan.text.size();
  constexpr size_t kBlock = 2048;
  uint32_t candidates[kBlock];
  for (size_t start = 0; start + 1 < n && !scan.complete(); start += kBlock) {
    const size_t end = std::min(n - 1, start + kBlock);
    size_t found = 0;
    for (size_t i = start; i < end; ++i) {
      candidates[found] = static_cast<uint32_t>(i - start);
      found += scan.m.slot[size_t(p[i]) << 8 | p[i + 1]] != 0;
    }
    for (size_t c = 0; c < found; ++c) scan.at(start + candidates[c]);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void scan_avx2(Scan& scan) {
  const auto* p = reinterpret_cast<const unsigned char*>(scan.text.data());
  const size_t n = scan.text.size();
  __m256i low[4];
  __m256i high[4];
  for (int k = 0; k < 4; ++k) {
    low[k] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(scan.m.low_nibble[k])));
    high[k] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(scan.m.high_nibble[k])));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i before_backtick = _mm256_set1_epi8('`' - 1);
  const __m256i after_z = _mm256_set1_epi8('z' + 1);
  // Loads reach up to 34 bytes past a block start: the text is followed by zero bytes.
  for (size_t i = 0; i < n; i += 32) {
    // Every literal begins with a lowercase ASCII letter or "`" (0x60-0x7A): a block without
    // any (CJK, Greek or Cyrillic words, digits, spaces) has none of them. Bytes of 0x80 and
    // more are negative in these comparisons.
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpgt_epi8(x, before_backtick),
                                              _mm256_cmpgt_epi8(after_z, x))) == 0) {
      continue;
    }
    __m256i buckets = _mm256_set1_epi8(-1);
    for (int k = 0; k < 4; ++k) {
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
      const __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(y, nibble));
      const __m256i hi =
          _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(y, 4), nibble));
      buckets = _mm256_and_si256(buckets, _mm256_and_si256(lo, hi));
    }
    auto mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, zero)));
    if (n - i < 32) mask &= (1u << (n - i)) - 1;
    for (; mask != 0; mask &= mask - 1) scan.at(i + static_cast<size_t>(__builtin_ctz(mask)));
    if (scan.complete()) return;
  }
}

bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return yes;
}
#endif

FeatureMap features_from(const bool (&hit)[kKeywordCount], bool multistep, size_t length) {
  int count[kFeatureCount] = {};
  for (int i = 0; i < kKeywordCount; ++i) {
    if (hit[i]) ++count[static_cast<size_t>(kKeywords[i].feature)];
  }
  FeatureMap f{};
  for (size_t i = 0; i < kFeatureCount; ++i) f[i] = count[i] > 0 ? 1.0f : 0.0f;
  at(f, Feature::reasoning) =
      static_cast<float>(std::min(count[size_t(Feature::reasoning)], 3)) / 3.0f;
  at(f, Feature::code) = static_cast<float>(std::min(count[size_t(Feature::code)], 3)) / 3.0f;
  at(f, Feature::multistep) = multistep ? 1.0f : 0.0f;
  // Single-precision ramp, discontinuous at 100 bytes by design.
  float tokens = 0.2f;
  if (length >= 100) tokens = length <= 1000 ? static_cast<float>(length - 100) / 900.0f : 1.0f;
  at(f, Feature::token_count) = tokens;
  return f;
}

// The lowercase copy of each call goes into a buffer of the thread, kept between calls; one
// grown past this size by a huge prompt is released afterwards.
constexpr size_t kKeptScratch = size_t{1} << 20;

}  // namespace

std::string lowercase(std::string_view text) {
  return text::to_lower_full(text);
}

FeatureMap score_text(std::string_view text, text::Simd simd) {
  thread_local std::string scratch;
  Scan scan{matcher(), text::to_lower_full(text, scratch, simd)};
#if defined(__x86_64__)
  if (simd == text::Simd::when_available && has_avx2()) {
    scan_avx2(scan);
  } else {
    scan_portable(scan);
  }
#else
  scan_portable(scan);
#endif
  const size_t n = scan.text.size();
  scan.hit[kQuestionIndex] = std::memchr(scan.text.data(), '?', n) != nullptr;
  const FeatureMap features = features_from(scan.hit, scan.multistep, n);
  if (scratch.size() > kKeptScratch) std::string().swap(scratch);
  return features;
}

FeatureMap score_text_plain(std::string_view text) {
  const std::string lower = text::to_lower_full_per_code_point(text);
  bool hit[kKeywordCount] = {};
  for (int i = 0; i < kKeywordCount; ++i) {
    hit[i] = lower.find(kKeywords[i].text) != std::string::npos;
  }
  const bool multistep = RE2::PartialMatch(lower, matcher().multistep);
  return features_from(hit, multistep, lower.size());
}

float weighted_score(const FeatureMap& features, const WeightTable& weights) {
  float total = 0.0f;
  float weighted = 0.0f;
  for (size_t i = 0; i < kFeatureCount; ++i) {
    total += weights[i];
    weighted += weights[i] * features[i];
  }
  return total > 0.0f ? weighted / total : weighted;
}

}  // namespace tovik::router

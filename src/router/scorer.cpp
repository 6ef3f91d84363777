#include "router/scorer.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "router/immortal.hpp"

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

// One pass over the text finds every keyword: a table indexed by the text's byte pairs
// names the few literals that begin with that pair; their first four bytes are compared as
// one word and only then the rest. Members 0..kKeywordCount-1 are keywords (without "?"),
// the multistep starts follow them.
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
    }
  }
};

// Built by exactly one thread on first use (others wait), then shared read-only.
const Matcher& matcher() {
  static Immortal<Matcher> m;
  return m.get();
}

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

FeatureMap plain_from_lower(const std::string& lower) {
  bool hit[kKeywordCount] = {};
  for (int i = 0; i < kKeywordCount; ++i) {
    hit[i] = lower.find(kKeywords[i].text) != std::string::npos;
  }
  bool multistep = RE2::PartialMatch(lower, matcher().multistep);
  return features_from(hit, multistep, lower.size());
}

}  // namespace

std::string lowercase(std::string_view text) {
  // ASCII fold eight bytes at a time; any byte with the high bit set sends the whole text to
  // the full Unicode mapping instead (which gives the same bytes on ASCII, only slower).
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  std::string out(text.size(), '\0');
  const char* src = text.data();
  char* dst = out.data();
  const size_t n = text.size();
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    seen |= w;
    const uint64_t low7 = w & ~kHigh;
    const uint64_t ge_a = low7 + (0x80 - 'A') * kOnes;  // high bit: byte >= 'A'
    const uint64_t gt_z = low7 + (0x7F - 'Z') * kOnes;  // high bit: byte > 'Z'
    const uint64_t upper = ge_a & ~gt_z & ~w & kHigh;   // high bit: ASCII 'A'..'Z'
    w |= upper >> 2;                                    // 0x80 >> 2 == 0x20
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    seen |= c;
    dst[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if ((seen & kHigh) == 0) return out;
  return text::to_lower_full(text);
}

FeatureMap score_text(std::string_view text) {
  const std::string lower = lowercase(text);
  const Matcher& m = matcher();
  const auto* p = reinterpret_cast<const unsigned char*>(lower.data());
  const size_t n = lower.size();
  bool hit[kKeywordCount] = {};
  size_t multistep_from = std::string::npos;  // earliest literal a multistep match can start at
  // Blocks of positions: first collect, without branching, where a listed byte pair starts
  // (few places in ordinary text), then check just those.
  constexpr size_t kBlock = 2048;
  uint32_t candidates[kBlock];
  for (size_t start = 0; start + 1 < n; start += kBlock) {
    const size_t end = std::min(n - 1, start + kBlock);
    size_t found = 0;
    for (size_t i = start; i < end; ++i) {
      candidates[found] = static_cast<uint32_t>(i - start);
      found += m.slot[size_t(p[i]) << 8 | p[i + 1]] != 0;
    }
    for (size_t c = 0; c < found; ++c) {
      const size_t i = start + candidates[c];
      const Matcher::Group& group = m.groups[m.slot[size_t(p[i]) << 8 | p[i + 1]] - 1];
      const uint32_t head = head_of(p + i, n - i);
      for (int k = 0; k < group.count; ++k) {
        const Matcher::Literal& lit = group.literals[k];
        if ((head & lit.head_mask) != lit.head) continue;
        if (lit.text.size() > 4 &&
            (n - i < lit.text.size() ||
             std::memcmp(p + i + 4, lit.text.data() + 4, lit.text.size() - 4) != 0)) {
          continue;
        }
        if (lit.member < kKeywordCount) {
          hit[lit.member] = true;
        } else if (multistep_from == std::string::npos) {
          multistep_from = i;
        }
      }
    }
  }
  hit[kQuestionIndex] = std::memchr(p, '?', n) != nullptr;
  // The expression has no look-behind, so searching from the earliest possible start is the
  // same as searching the whole text.
  const bool multistep =
      multistep_from != std::string::npos &&
      RE2::PartialMatch(std::string_view(lower).substr(multistep_from), m.multistep);
  return features_from(hit, multistep, n);
}

FeatureMap score_text_plain(std::string_view text) {
  return plain_from_lower(lowercase(text));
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

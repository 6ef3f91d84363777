// The full lowercase mapping in one pass over the bytes. Most bytes of real text in any
// script cannot change: ASCII other than A-Z, continuation bytes, and every lead byte of a
// range without case (CJK, Hangul, Indic, Arabic, Hebrew, emoji planes...). Runs of those are
// copied (A-Z folded on the way) 32 bytes at a time; only a lead byte that can start a
// character with a lowercase form stops the run, and that character goes through the
// tables. The tables are filled once and only read afterwards, so any thread may call this.
#include <utf8proc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovik::text {
namespace {

// Lead bytes of the characters whose lowercase form differs from them: U+00C3.. (C3-D5:
// Latin-1 capitals to Armenian), E1 (U+1000-1FFF), E2 (U+2000-2FFF), EA (U+A000-AFFF),
// EF (U+F000-FFFF) and F0 (U+10000-3FFFF). No other lead byte starts a character that the
// mapping changes (checked against the tables by the unit tests).
constexpr bool is_cased_lead(unsigned char b) {
  return (b >= 0xC3 && b <= 0xD5) || b == 0xE1 || b == 0xE2 || b == 0xEA || b == 0xEF || b == 0xF0;
}

unsigned char* put_utf8(unsigned char* o, char32_t c) {
  if (c < 0x80) {
    *o++ = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
    *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
    *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    *o++ = static_cast<unsigned char>(0xF0 | (c >> 18));
    *o++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
  return o;
}

// The lowercase form of every code point below U+0800 as UTF-8: bytes in the low three bytes
// of an entry, their count in the high byte. Count 0 marks the capital sigma, whose form
// depends on its neighbours.
struct TwoByteTable {
  std::array<uint32_t, 0x800> lower{};
  TwoByteTable() {
    for (char32_t c = 0; c < 0x800; ++c) {
      unsigned char bytes[4] = {};
      unsigned char* end = bytes;
      if (c == 0x130) {  // the one unconditional multi-character lowercase mapping
        std::memcpy(bytes, "i\xCC\x87", 3);
        end += 3;
      } else if (c != 0x3A3) {
        end = put_utf8(bytes,
                       static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
      }
      lower[c] = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                 uint32_t(end - bytes) << 24;
    }
  }
};

const TwoByteTable& two_byte() {
  static const TwoByteTable table;  // built once; the first callers wait for it
  return table;
}

// Per block of 64 code points: 0 not looked at yet, 1 nothing in it changes, 2 something
// does. Filled on first sight; threads that race compute the same value, so relaxed order is
// enough.
std::atomic<uint8_t> g_block_state[0x110000 >> 6];

bool block_may_change(char32_t cp) {
  std::atomic<uint8_t>& slot = g_block_state[cp >> 6];
  uint8_t state = slot.load(std::memory_order_relaxed);
  if (state == 0) {
    state = 1;
    const auto first = static_cast<utf8proc_int32_t>(cp & ~char32_t{63});
    for (utf8proc_int32_t c = first; c < first + 64; ++c) {
      if (utf8proc_tolower(c) != c) state = 2;
    }
    slot.store(state, std::memory_order_relaxed);
  }
  return state == 2;
}

// A character of three or four bytes at p (n readable): its lowercase form, or the bytes
// unchanged when they are not UTF-8. Returns how many bytes were read.
size_t lower_long(const unsigned char* p, size_t n, unsigned char*& o) {
  char32_t cp;
  size_t len;
  if (decode_utf8(p, n, cp, len) != Utf8Step::Valid || !block_may_change(cp)) {
    std::memcpy(o, p, len);
    o += len;
  } else {
    o = put_utf8(o, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return len;
}

// Lowercases the run of characters with a cased lead byte that begins at s[i]; returns where
// the run ends.
[[gnu::always_inline]] inline size_t lower_cased_run(std::string_view s, size_t i,
                                                     unsigned char*& o, const TwoByteTable& table) {
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  do {
    const unsigned char* p = src + i;
    if (p[0] <= 0xDF && i + 1 < n && (p[1] & 0xC0) == 0x80) {
      const uint32_t entry = table.lower[(p[0] & 0x1F) << 6 | (p[1] & 0x3F)];
      if (entry >> 24 == 0) {  // capital sigma
        std::memcpy(o, is_final_sigma(s, i) ? "\xCF\x82" : "\xCF\x83", 2);
        o += 2;
      } else {
        std::memcpy(o, &entry, 4);  // the output has slack past the result
        o += entry >> 24;
      }
      i += 2;
    } else {
      i += lower_long(p, n - i, o);
    }
  } while (i < n && is_cased_lead(src[i]));
  return i;
}

// Copies src[i..) to o, folding A-Z, up to the first cased lead byte (or the end); returns
// where it stopped.
[[gnu::always_inline]] inline size_t copy_run_portable(const unsigned char* src, size_t n, size_t i,
                                                       unsigned char*& o) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      if ((w & kHigh) == 0) {                            // eight ASCII bytes: fold them together
        const uint64_t ge_a = w + (0x80 - 'A') * kOnes;  // high bit: byte >= 'A'
        const uint64_t gt_z = w + (0x7F - 'Z') * kOnes;  // high bit: byte > 'Z'
        w |= (ge_a & ~gt_z & kHigh) >> 2;                // 0x80 >> 2 == 0x20
        std::memcpy(o, &w, 8);
        i += 8;
        o += 8;
        continue;
      }
    }
    const unsigned char b = src[i];
    if (b >= 0x80 && is_cased_lead(b)) break;
    *o++ = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    ++i;
  }
  return i;
}

// Writes the lowercase form of s to out; returns its length.
size_t lower_portable(std::string_view s, unsigned char* out, const TwoByteTable& table) {
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char* o = out;
  size_t i = 0;
  while (i < n) {
    i = copy_run_portable(src, n, i, o);
    if (i < n) i = lower_cased_run(s, i, o, table);
  }
  return static_cast<size_t>(o - out);
}

#if defined(__x86_64__)
// A lead byte and the byte after it decide whether a character may change: each cased lead
// has a class whose range of second bytes holds every character of it that has a lowercase
// form (for example D0 80-AF: U+0400-042F, the Cyrillic capitals; F0 80-9E: everything below
// the emoji planes). Class 0 has an empty range. The tests check the ranges against the
// tables for every code point.
struct SecondByteRange {
  uint8_t low, high;
};
constexpr SecondByteRange kRanges[16] = {
    {0xFF, 0x00},  // 0: nothing changes
    {0x00, 0xFF},  // 1: C4-C9, CD, D2-D4, E1: any
    {0x00, 0x9F},  // 2: C3
    {0x00, 0xAB},  // 3: CE
    {0x8F, 0xFF},  // 4: CF
    {0x00, 0xAF},  // 5: D0
    {0xA0, 0xFF},  // 6: D1
    {0x00, 0x96},  // 7: D5
    {0x84, 0xBF},  // 8: E2
    {0x99, 0x9F},  // 9: EA
    {0xBC, 0xBC},  // 10: EF
    {0x00, 0x9E},  // 11: F0
    {0xFF, 0x00}, {0xFF, 0x00}, {0xFF, 0x00}, {0xFF, 0x00},
};
// Class of a lead byte, in three tables of sixteen: C3-D2, D3-E2 and E3-F2.
constexpr uint8_t kLeadClasses[3][16] = {
    {2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 3, 4, 5, 6, 1},
    {1, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8},
    {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 10, 11, 0, 0},
};
constexpr std::array<uint8_t, 16> kRangeLows = [] {
  std::array<uint8_t, 16> t{};
  for (size_t c = 0; c < 16; ++c) t[c] = kRanges[c].low;
  return t;
}();
constexpr std::array<uint8_t, 16> kRangeHighs = [] {
  std::array<uint8_t, 16> t{};
  for (size_t c = 0; c < 16; ++c) t[c] = kRanges[c].high;
  return t;
}();

// The same with 32 bytes at a time: each block is stored with A-Z folded, and only the
// position of its first character that may change (if any) matters.
__attribute__((target("avx2"))) size_t lower_avx2(std::string_view s, unsigned char* out,
                                                  const TwoByteTable& table) {
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  __m256i lead_classes[3];
  for (int t = 0; t < 3; ++t) {
    lead_classes[t] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadClasses[t])));
  }
  const __m256i range_lows = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRangeLows.data())));
  const __m256i range_highs = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRangeHighs.data())));
  const __m256i to_index = _mm256_set1_epi8(0x70);
  const __m256i before_a = _mm256_set1_epi8('A' - 1);
  const __m256i after_z = _mm256_set1_epi8('Z' + 1);
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  unsigned char* o = out;
  size_t i = 0;
  while (i + 33 <= n) {  // the byte after the block is read too
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    // Bytes >= 0x80 are negative here, so only A-Z pass both signed comparisons.
    const __m256i upper =
        _mm256_and_si256(_mm256_cmpgt_epi8(x, before_a), _mm256_cmpgt_epi8(after_z, x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_or_si256(x, _mm256_and_si256(upper, case_bit)));
    if (_mm256_movemask_epi8(x) == 0) {  // all ASCII
      i += 32;
      o += 32;
      continue;
    }
    // Class of each lead byte: an index of 0x70-0x7F picks an entry of a table, one of 0x80
    // or more (bytes outside the table's sixteen, pushed there by the saturating add) gives 0.
    __m256i cls = _mm256_setzero_si256();
    for (int t = 0; t < 3; ++t) {
      const __m256i index = _mm256_adds_epu8(
          _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(0xC3 + 16 * t))), to_index);
      cls = _mm256_or_si256(cls, _mm256_shuffle_epi8(lead_classes[t], index));
    }
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 1));
    const __m256i lo = _mm256_shuffle_epi8(range_lows, cls);
    const __m256i hi = _mm256_shuffle_epi8(range_highs, cls);
    const __m256i may_change =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(second, lo), second),
                         _mm256_cmpeq_epi8(_mm256_min_epu8(second, hi), second));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(may_change));
    if (mask == 0) {
      i += 32;
      o += 32;
      continue;
    }
    // Two-byte characters whose lowercase form has two bytes too (most capitals) are patched
    // into the stored block; the first other one, or one whose second byte lies past the
    // block, ends the block there and goes the one-by-one way.
    size_t stop = 32;
    for (uint32_t m = mask; m != 0; m &= m - 1) {
      const auto j = static_cast<size_t>(__builtin_ctz(m));
      const unsigned char lead = src[i + j];
      const unsigned char next = src[i + j + 1];
      const uint32_t entry = table.lower[(lead & 0x1F) << 6 | (next & 0x3F)];
      if (j == 31 || lead > 0xDF || (next & 0xC0) != 0x80 || entry >> 24 != 2) {
        stop = j;
        break;
      }
      std::memcpy(o + j, &entry, 2);
    }
    o += stop;
    i = stop == 32 ? i + 32 : lower_cased_run(s, i + stop, o, table);
  }
  while (i < n) {  // the last bytes
    i = copy_run_portable(src, n, i, o);
    if (i < n) i = lower_cased_run(s, i, o, table);
  }
  return static_cast<size_t>(o - out);
}

bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return yes;
}
#endif

}  // namespace

std::string_view to_lower_full(std::string_view s, std::string& scratch, Simd simd) {
  const size_t n = s.size();
  // The longest lowercase forms take 3 bytes for 2 (U+0130, U+023A, U+023E); a block store
  // writes up to 32 bytes ahead.
  const size_t need = n + n / 2 + 32 + kLowerSlack;
  if (scratch.size() < need) scratch.resize(need);
  auto* const out = reinterpret_cast<unsigned char*>(scratch.data());
  const TwoByteTable& table = two_byte();
#if defined(__x86_64__)
  const size_t length = simd == Simd::when_available && has_avx2() ? lower_avx2(s, out, table)
                                                                   : lower_portable(s, out, table);
#else
  (void)simd;
  const size_t length = lower_portable(s, out, table);
#endif
  std::memset(out + length, 0, kLowerSlack);
  return {scratch.data(), length};
}

std::string to_lower_full(std::string_view s) {
  std::string scratch;
  const size_t length = to_lower_full(s, scratch).size();
  scratch.resize(length);
  return scratch;
}

}  // namespace tovik::text

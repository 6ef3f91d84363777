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

// Lowercase of every code point below U+0800, the one- and two-byte forms.
struct TwoByteTable {
  std::array<char32_t, 0x800> lower{};
  TwoByteTable() {
    for (char32_t c = 0; c < 0x800; ++c) {
      lower[c] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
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

// One decoding step at s[i] (a lead byte of `is_cased_lead`): writes the lowercase form, or
// the bytes unchanged when they are not UTF-8, and returns how many bytes were read.
size_t lower_one(std::string_view s, size_t i, unsigned char*& o) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  if (p[0] <= 0xDF && n >= 2 && (p[1] & 0xC0) == 0x80) {
    const char32_t cp = char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    if (cp == 0x130) {  // the one unconditional multi-character lowercase mapping
      std::memcpy(o, "i\xCC\x87", 3);
      o += 3;
    } else if (cp == 0x3A3) {
      std::memcpy(o, is_final_sigma(s, i) ? "\xCF\x82" : "\xCF\x83", 2);
      o += 2;
    } else {
      o = put_utf8(o, two_byte().lower[cp]);
    }
    return 2;
  }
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

// Copies src[i..) to o, folding A-Z, up to the first cased lead byte (or the end); returns
// where it stopped.
size_t copy_run_portable(const unsigned char* src, size_t n, size_t i, unsigned char*& o) {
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

#if defined(__x86_64__)
// Nibble classes: a byte is a cased lead or A-Z exactly when the class bits of its low and
// high nibble share a bit. Bits 0-3: C3-CF, D0-D5, E1/E2/EA/EF, F0; bits 4-5: 41-4F, 50-5A.
constexpr std::array<uint8_t, 16> kLowClasses = [] {
  std::array<uint8_t, 16> t{};
  for (int l = 0; l < 16; ++l) {
    t[l] = static_cast<uint8_t>((l >= 3 ? 1 : 0) | (l <= 5 ? 2 : 0) |
                                (l == 1 || l == 2 || l == 0xA || l == 0xF ? 4 : 0) |
                                (l == 0 ? 8 : 0) | (l >= 1 ? 0x10 : 0) | (l <= 0xA ? 0x20 : 0));
  }
  return t;
}();
constexpr std::array<uint8_t, 16> kHighClasses = {0, 0, 0, 0, 0x10, 0x20, 0, 0,
                                                  0, 0, 0, 0, 1,    2,    4, 8};

__attribute__((target("avx2"))) size_t copy_run_avx2(const unsigned char* src, size_t n, size_t i,
                                                     unsigned char*& o) {
  const __m256i low_classes = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowClasses.data())));
  const __m256i high_classes = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighClasses.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i upper_bits = _mm256_set1_epi8(0x30);
  const __m256i lead_bits = _mm256_set1_epi8(0x0F);
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i zero = _mm256_setzero_si256();
  while (i + 32 <= n) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i low = _mm256_and_si256(x, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(low_classes, low),
                                             _mm256_shuffle_epi8(high_classes, high));
    const __m256i not_upper = _mm256_cmpeq_epi8(_mm256_and_si256(classes, upper_bits), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_or_si256(x, _mm256_andnot_si256(not_upper, case_bit)));
    const auto not_lead = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(classes, lead_bits), zero)));
    if (not_lead != 0xFFFFFFFFu) {
      const auto k = static_cast<size_t>(__builtin_ctz(~not_lead));
      o += k;
      return i + k;
    }
    i += 32;
    o += 32;
  }
  return copy_run_portable(src, n, i, o);
}

bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return yes;
}
#endif

size_t copy_run(const unsigned char* src, size_t n, size_t i, unsigned char*& o) {
#if defined(__x86_64__)
  if (has_avx2()) return copy_run_avx2(src, n, i, o);
#endif
  return copy_run_portable(src, n, i, o);
}

}  // namespace

std::string_view to_lower_full(std::string_view s, std::string& scratch) {
  const size_t n = s.size();
  // The longest lowercase forms take 3 bytes for 2 (U+0130, U+023A, U+023E); a run store
  // writes up to 32 bytes ahead.
  const size_t need = n + n / 2 + 32 + kLowerSlack;
  if (scratch.size() < need) scratch.resize(need);
  auto* const out = reinterpret_cast<unsigned char*>(scratch.data());
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char* o = out;
  size_t i = 0;
  while (i < n) {
    i = copy_run(src, n, i, o);
    while (i < n && is_cased_lead(src[i])) i += lower_one(s, i, o);
  }
  const auto length = static_cast<size_t>(o - out);
  std::memset(o, 0, kLowerSlack);
  return {scratch.data(), length};
}

std::string to_lower_full(std::string_view s) {
  std::string scratch;
  const size_t length = to_lower_full(s, scratch).size();
  scratch.resize(length);
  return scratch;
}

}  // namespace tovik::text

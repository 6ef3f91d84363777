/*
 * Implements the UTF-8 and Unicode helpers declared in text.hpp, with utf8proc supplying
 * categories, case mappings and grapheme classes, and simdjson the whole-string validity check.
 * decode_utf8 is the one decoder: decode_at wraps it for string views, and decode_lossy, the trim
 * functions, is_final_sigma, the per-code-point lowercase mapping and quoted all walk their input
 * through it, so each treats a maximal invalid subpart as one unit. Backward walks use
 * last_char_start to find where the previous character begins. No state is kept between calls.
 */
#include "common/text.hpp"

#include <simdjson.h>
#include <utf8proc.h>

#include <cstdint>

namespace tovik::text {

namespace {

// Decodes the sequence starting at s[i]; on failure `len` is the maximal subpart.
bool decode_at(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  return decode_utf8(p, s.size() - i, cp, len) == Utf8Step::Valid;
}

void append_utf8(std::string& out, char32_t cp) {
  uint8_t buf[4];
  // utf8proc_encode_char returns how many bytes it wrote (1 to 4), so only that many bytes of buf
  // are appended.
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Start of the code point that ends at `end` (exclusive); `end` - 1 when the bytes before
// `end` do not form a valid sequence.
size_t last_char_start(std::string_view s, size_t end) {
  // Requires end > 0; callers check this before calling.
  size_t start = end - 1;
  // A sequence has at most four bytes, so the scan back stops at end - 4; for example end = 10
  // looks no further back than s[6].
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t cp;
  size_t len;
  // The candidate counts only when it decodes and ends exactly at end; otherwise the single byte
  // before end is treated as its own unit, so callers always step back by at least one byte.
  if (decode_at(s, start, cp, len) && start + len == end) return start;
  return end - 1;
}

utf8proc_category_t category(char32_t c) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

// Letters that have case (the Unicode "Cased" property, approximated from categories and the
// case mappings, which also covers Other_Lowercase/Other_Uppercase letters like U+2170).
bool is_cased(char32_t c) {
  const auto cat = category(c);
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) {
    return true;
  }
  const auto cp = static_cast<utf8proc_int32_t>(c);
  // Characters outside Lu/Ll/Lt still count as cased when either case mapping changes them.
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// The Unicode "Case_Ignorable" property: marks, format characters, modifiers and the word
// break MidLetter / MidNumLet / Single_Quote characters.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
         cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

void append_escaped_code_point(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('}');
}

bool needs_unicode_escape(char32_t c) {
  if (c == 0x20) return false;
  if (c >= 0x21 && c < 0x7F) return false;  // fast path for printable ASCII
  // Space is handled above, so it is the only Zs character left unescaped.
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      break;
  }
  // Grapheme_Extend characters outside Mn/Me (e.g. U+09BE, U+200C). utf8proc's Extend class
  // also holds the emoji skin-tone modifiers, which are ordinary printable symbols.
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Utf8Step decode_utf8(const unsigned char* p, size_t n, char32_t& cp, size_t& len) {
  // Requires n >= 1, because the first byte is read unconditionally.
  const unsigned char b0 = p[0];
  len = 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 < 0x80) {
    cp = b0;
    return Utf8Step::Valid;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return Utf8Step::Invalid;
  }
  for (size_t k = 0; k < need; ++k) {
    // Running out of input before any wrong byte is Incomplete, and len then counts the bytes
    // checked so far.
    if (len >= n) return Utf8Step::Incomplete;
    const unsigned char b = p[len];
    // Only the second byte uses the narrowed lo..hi range. On a bad byte, len already counts the
    // accepted prefix, which is the maximal subpart: E0 80 gives Invalid with len 1, because 80 is
    // below A0, and E2 82 41 gives len 2.
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return Utf8Step::Invalid;
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return Utf8Step::Valid;
}

bool is_valid_utf8(std::string_view s) {
  return simdjson::validate_utf8(s.data(), s.size());
}

std::string decode_lossy(std::string_view bytes) {
  // Valid input costs one validation pass and one copy; only invalid input is rebuilt piece by
  // piece.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    size_t len;
    if (decode_at(bytes, i, cp, len)) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    // Invalid bytes end the trim, so they are never removed.
    if (!decode_at(s, i, cp, len) || !is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const size_t start = last_char_start(s, end);
    char32_t cp;
    size_t len;
    // The start + len check rejects the one-byte fallback of last_char_start when that byte begins
    // a longer sequence that does not end at end.
    if (!decode_at(s, start, cp, len) || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

// Final_Sigma condition for the capital sigma at [pos, pos + 2): a cased letter before it
// (skipping case-ignorable characters) and none after it.
bool is_final_sigma(std::string_view s, size_t pos) {
  bool cased_before = false;
  // Walks back over case-ignorable characters. The first other character decides cased_before,
  // while an invalid byte or reaching the start leaves it false.
  for (size_t end = pos; end > 0;) {
    const size_t start = last_char_start(s, end);
    char32_t cp;
    size_t len;
    if (!decode_at(s, start, cp, len)) break;
    if (!is_case_ignorable(cp)) {
      cased_before = is_cased(cp);
      break;
    }
    end = start;
  }
  if (!cased_before) return false;
  // pos + 2 skips the two-byte sigma. After it, the first character that is not case-ignorable
  // must be uncased, and reaching the end or an invalid byte counts as the end of the word. So a
  // cased letter followed by sigma is final, while a sigma alone is not.
  for (size_t i = pos + 2; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!decode_at(s, i, cp, len)) break;
    if (!is_case_ignorable(cp)) return !is_cased(cp);
    i += len;
  }
  return true;
}

std::string to_lower_full_per_code_point(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    if (!decode_at(s, i, cp, len)) {  // not UTF-8: keep the bytes as they are
      out.append(s.substr(i, len));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // the one unconditional multi-character lowercase mapping
    } else if (cp == 0x3A3) {
      out += is_final_sigma(s, i) ? "\xCF\x82" : "\xCF\x83";
    } else {
      // Every other code point takes utf8proc's simple lowercase mapping, which is a single code
      // point.
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += len;
  }
  return out;
}

size_t char_count(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) {
    // Counts every byte that is not 10xxxxxx: C3 A9 counts once, and in invalid input each stray
    // lead byte also counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

size_t floor_char_boundary(std::string_view s, size_t byte_index) {
  if (byte_index >= s.size()) return s.size();
  // Backs over continuation bytes to the lead byte; for "a" C3 A9, byte_index 2 gives 1. Index 0
  // is always returned as is.
  while (byte_index > 0 && (static_cast<unsigned char>(s[byte_index]) & 0xC0) == 0x80) {
    --byte_index;
  }
  return byte_index;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    // The code still advances by len, so a whole maximal invalid subpart renders as one U+FFFD
    // character, which needs_unicode_escape leaves unescaped.
    if (!decode_at(s, i, cp, len)) cp = 0xFFFD;  // stray bytes render as U+FFFD
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          append_escaped_code_point(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tovik::text

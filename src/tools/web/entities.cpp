/*
 * Replaces HTML character references in text with their UTF-8 characters in one left-to-right
 * pass. Text between ampersands is copied in runs. At each "&" the code tries a numeric reference
 * (decimal or "x" hex) or a named one looked up in a sorted table, and any reference that fails to
 * decode is kept exactly as written.
 */
#include "tools/web/entities.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tovik::web {
namespace {

struct NamedReference {
  std::string_view name;   // without "&" and ";"
  std::string_view value;  // UTF-8
};

// Sorted by name in byte order, generated at build time.
constexpr NamedReference kNamedReferences[] = {
#include "html_entities_table.inc"
};

// Binary search, correct only because the table is sorted in the same byte order that string_view
// comparison uses; an empty view means the name is not there.
std::string_view lookup_named(std::string_view name) {
  auto it =
      std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it != std::end(kNamedReferences) && it->name == name) return it->value;
  return {};
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for a non-hex character, which ends the digit loop.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard UTF-8 encoding, 1 to 4 bytes by range: U+00E9 gives 0xC3 0xA9, and U+1F600 gives F0 9F
// 98 80.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A numeric reference at text[i] == '&', text[i + 1] == '#'. On success appends the
// character and returns the index after ";"; otherwise returns 0 (kept as written).
size_t decode_numeric(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 2;
  const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const size_t digits_start = j;
  // Saturates above the Unicode range so any number of digits is safe.
  uint32_t value = 0;
  for (; j < text.size(); ++j) {
    const int d =
        hex ? hex_value(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
    if (d < 0) break;
    // Once the value passes 0x10FFFF it stops growing; the largest step taken is 0x10FFFF*16+15,
    // which still fits in 32 bits, so "&#99999999999;" stays rejectable.
    if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  // The reference needs at least one digit and a closing ";", so "&#65" and "&#;" are kept as
  // written, while "&#65;" decodes to "A".
  if (j == digits_start || j >= text.size() || text[j] != ';') return 0;
  // Values past U+10FFFF and the surrogate range cannot be encoded as UTF-8 scalars, so those
  // references are kept as written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  append_utf8(out, value);
  return j + 1;
}

}  // namespace

std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  while (true) {
    // memchr jumps straight to the next "&"; the bytes skipped are copied in one append below.
    const void* found =
        i < text.size() ? std::memchr(text.data() + i, '&', text.size() - i) : nullptr;
    if (found == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    out.append(text.substr(copied, i - copied));
    copied = i;
    size_t next = 0;
    if (i + 1 < text.size() && text[i + 1] == '#') {
      next = decode_numeric(text, i, out);
    } else {
      size_t j = i + 1;
      while (j < text.size() && is_ascii_alnum(text[j])) ++j;
      // A named reference needs at least one letter or digit and a closing ";": "&amp;" decodes,
      // while "&amp " and "&;" stay as written.
      if (j > i + 1 && j < text.size() && text[j] == ';') {
        const std::string_view value = lookup_named(text.substr(i + 1, j - i - 1));
        // Unknown names leave `next` at 0, keeping the text as written.
        if (!value.empty()) {
          out.append(value);
          next = j + 1;
        }
      }
    }
    if (next != 0) {
      copied = next;
      i = next;
    } else {
      // For "&&amp;", the first "&" fails and the scan resumes at the second, which then decodes.
      ++i;  // a lone "&": the text after it may still hold a reference
    }
  }
  // Copies everything after the last decoded reference, including any undecoded "&" text.
  out.append(text.substr(copied));
  return out;
}

}  // namespace tovik::web

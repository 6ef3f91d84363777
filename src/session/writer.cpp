// Writing session files: the metadata record, then one compact line per message.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "session/session.hpp"

namespace tovik::session {
namespace {

// Escaped JSON strings, byte for byte what json::write_string writes, but looking for the
// bytes that need escaping 16 (or 8) at a time: message contents make up most of a file.
bool is_special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// A byte below 0x20, a quote or a backslash among eight bytes (exact for "any").
bool any_special(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
  const uint64_t q = x ^ (kOnes * '"');
  const uint64_t b = x ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0;
}

// The first byte in [p, end) that needs escaping, or end.
const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i high3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_and_si128(v, high3), zero));  // below 0x20
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (any_special(x)) break;
    p += 8;
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

void write_text(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  out.push_back('"');
  for (;;) {
    const char* special = find_special(p, end);
    out.append(p, static_cast<size_t>(special - p));
    if (special == end) break;
    append_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  out.push_back('"');
}

void write_extras_and_close(std::string& out, const Extras& extras) {
  for (const auto& [k, v] : extras) {
    out.push_back(',');
    json::write_string(out, k);
    out.push_back(':');
    json::write(out, v);
  }
  out += "}\n";
}

}  // namespace

std::string serialize(const SessionData& s) {
  // Escapes rarely add much; reserving the plain size avoids most regrowth of a large text.
  size_t estimate = 160 + s.created_at.size() + s.updated_at.size();
  for (const MessagePtr& m : s.messages) {
    estimate +=
        48 + m->role.size() + m->content.size() + m->timestamp.size() + 24 * m->extra.size();
  }
  std::string out;
  out.reserve(estimate + estimate / 32);

  out += R"({"_type":"metadata","created_at":)";
  write_text(out, s.created_at);
  out += R"(,"updated_at":)";
  write_text(out, s.updated_at);
  out += R"(,"metadata":{)";
  bool first = true;
  for (const auto& [k, v] : s.metadata) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, k);
    out.push_back(':');
    json::write(out, v);
  }
  out += "}}\n";

  for (const MessagePtr& m : s.messages) {
    out += R"({"role":)";
    write_text(out, m->role);
    out += R"(,"content":)";
    write_text(out, m->content);
    out += R"(,"timestamp":)";
    write_text(out, m->timestamp);
    write_extras_and_close(out, m->extra);
  }
  return out;
}

}  // namespace tovik::session

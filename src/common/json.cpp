/*
 * Implements the JSON value helpers, writers and reader declared in json.hpp. write_value recurses
 * over the Value variant, handing strings to write_string (a vectorised scan for bytes that need
 * escaping) and floating values to write_floating (shortest to_chars digits laid out again). The
 * streaming Writer reuses the same primitives and keeps a stack of open containers to place commas
 * and indentation. Reading uses a per-thread simdjson DOM parser, retries once with oversized
 * integers rewritten as doubles, and converts the DOM tree through Converter, which also applies
 * the duplicate-key rule.
 */
#include "common/json.hpp"

#include <cstdint>
#include <cstring>

#include "common/json_dom.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace tovik::json {

// ---------------------------------------------------------------------------------------------
// Value helpers

bool Value::get_number(double& out) const {
  // Every numeric alternative converts; int64 and uint64 magnitudes above 2^53 may round to the
  // nearest double.
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = static_cast<double>(*u);
  } else if (auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else {
    return false;
  }
  return true;
}

bool Value::get_int64(int64_t& out) const {
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return true;
  }
  if (auto* u = std::get_if<uint64_t>(&v)) {
    // A uint64 above INT64_MAX has no int64 form, so the call fails rather than wrapping to a
    // negative number.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(*u);
    return true;
  }
  if (auto* d = std::get_if<double>(&v)) {
    // -2^63 is exact; 2^63 is the first value out of range.
    if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0) || std::trunc(*d) != *d) {
      // Also reached for NaN, because both comparisons with NaN are false, and for 3.5, whose
      // trunc is 3.0.
      return false;
    }
    out = static_cast<int64_t>(*d);
    return true;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  // Object is a std::map keyed by std::string, so the view is copied into a string for each
  // lookup.
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {
// String escaping looks for the bytes that need it 16 (or 8) at a time: long texts such
// as message contents make up most of what is written.
bool is_special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// A byte below 0x20, a quote or a backslash among eight bytes (exact for "any").
bool any_special(uint64_t x) {
  // Per byte, subtracting 0x20 borrows into the high bit only for bytes below 0x20, and & ~x drops
  // bytes whose high bit was already set. XOR with the quote or backslash pattern turns a matching
  // byte into zero, which the subtraction by one then flags. Borrows can set false bits in higher
  // bytes only after a true hit, so the any-answer is exact.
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
  // Each compare yields 0xFF in matching lanes. high3 keeps the top three bits, so a lane is zero
  // after the AND exactly when the byte is below 0x20. Bytes 0x80 and above keep their top bit and
  // are copied unescaped.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i high3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                        _mm_cmpeq_epi8(_mm_and_si128(v, high3), zero));  // below 0x20
  };
  // 64 bytes a round while nothing is found: most text needs no escaping at all.
  while (end - p >= 64) {
    const __m128i a = hits(p), b = hits(p + 16), c = hits(p + 32), d = hits(p + 48);
    // The four 16-byte hit vectors are ORed so one movemask decides the whole 64-byte block. On a
    // hit the loop stops at the block start, and the 16-byte loop below finds the byte.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(p));
    // Bit i of the mask is set for lane i, so the trailing-zero count is the offset of the first
    // special byte.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // A hit only says the eight bytes contain one; the byte loop below finds which.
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

}  // namespace

void write_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  out.push_back('"');
  for (;;) {
    // Runs of plain bytes are appended in one piece. Each special byte is replaced by its escape
    // and the scan resumes just after it, so an empty string writes only the two quotes.
    const char* special = find_special(p, end);
    out.append(p, static_cast<size_t>(special - p));
    if (special == end) break;
    append_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  out.push_back('"');
}

namespace {

// Decimal exponents (of the first significant digit) written in plain notation:
// 0.00001 (1e-5) up to 999999999999999.9 (< 1e16). Outside this range: scientific.
constexpr int kMinPlainExponent = -5;
constexpr int kMaxPlainExponent = 15;

// Lays out the shortest round-trip digits produced by std::to_chars in scientific form
// ("d.ddde±XX") in this module's layout.
template <typename F>
void write_floating(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // 64 characters holds any shortest scientific form of a double or float, sign and exponent
  // included.
  std::array<char, 64> buf;
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));

  bool negative = false;
  // The sign is split off so that digit and exponent parsing below see only the magnitude.
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  // The significant digits without the point, kept on the stack (at most 17 of them).
  std::array<char, 32> digit_buf;
  size_t digit_count = 0;
  for (char c : sci.substr(0, epos)) {
    // For 1234.5, to_chars gives 1.2345e+03, leaving digits 12345 and, below, exponent 3.
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf.data(), digit_count);
  int exponent = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  // from_chars accepts no leading plus, so it is removed; leading zeros such as those in -07 still
  // parse to -7.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  const int ndigits = static_cast<int>(digits.size());
  if (exponent >= kMinPlainExponent && exponent <= kMaxPlainExponent) {
    if (exponent < 0) {
      // Negative exponent: 1e-04 becomes "0.", then three zeros, then 1, giving 0.0001.
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (ndigits <= exponent + 1) {
      // All digits sit before the point, padded with zeros and given ".0": 3e+00 gives 3.0, and
      // 1.2e+03 gives 1200.0.
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - ndigits), '0');
      out += ".0";
    } else {
      // The point goes after exponent+1 digits: 12345 with exponent 3 gives 1234.5.
      out.append(digits.substr(0, static_cast<size_t>(exponent + 1)));
      out.push_back('.');
      out.append(digits.substr(static_cast<size_t>(exponent + 1)));
    }
    return;
  }
  // Scientific layout: one digit, the rest after a point only if there are more, then the exponent
  // as a plain integer, giving 1.5e-7 or 1e16.
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  char exp_buf[8];
  auto exp_end = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent).ptr;
  out.append(exp_buf, exp_end);
}

void write_int(std::string& out, int64_t i) {
  // 24 bytes fits the longest int64 or uint64 text, which is 20 characters including the sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void write_uint(std::string& out, uint64_t u) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, res.ptr);
}

void indent(std::string& out, int level) {
  out.push_back('\n');
  // Two spaces per level after a line break; the caller passes the depth of the line being
  // started.
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Writes a value of any kind; containers are compact when `pretty` is false.
void write_value(std::string& out, const Value& v, bool pretty, int level) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          write_int(out, x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          write_uint(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          write_floating(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          // Empty containers come out as [] or {} even when pretty, with no line break inside.
          if (x.empty()) {
            out += "[]";
            return;
          }
          out.push_back('[');
          bool first = true;
          for (const Value& e : x) {
            // A comma goes before every element but the first. When pretty, each element starts
            // its own line one level deeper, and the closing bracket returns to the container's
            // own level.
            if (!first) out.push_back(',');
            first = false;
            if (pretty) indent(out, level + 1);
            write_value(out, e, pretty, level + 1);
          }
          if (pretty) indent(out, level);
          out.push_back(']');
        } else {
          if (x.empty()) {
            out += "{}";
            return;
          }
          out.push_back('{');
          bool first = true;
          // Members come out in the map's key order, so the output is sorted by key bytes.
          for (const auto& [k, e] : x) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) indent(out, level + 1);
            write_string(out, k);
            out += pretty ? ": " : ":";
            write_value(out, e, pretty, level + 1);
          }
          if (pretty) indent(out, level);
          out.push_back('}');
        }
      },
      v.v);
}

}  // namespace

void write_double(std::string& out, double d) {
  write_floating(out, d);
}
void write_float(std::string& out, float f) {
  write_floating(out, f);
}
void write(std::string& out, const Value& v) {
  write_value(out, v, false, 0);
}
void write_pretty(std::string& out, const Value& v, int indent_level) {
  write_value(out, v, true, indent_level);
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  write_pretty(out, v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Streaming writer

Writer::Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

void Writer::newline_indent() {
  indent(out_, static_cast<int>(stack_.size()));
}

void Writer::before_value() {
  // key() has already written the comma, indentation and colon, so the value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at top level needs no separator.
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Each frame records whether anything has been written yet, which decides the comma and whether
  // a closing line break is needed.
  stack_.push_back({true, true});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::end_object() {
  // The frame is popped before indenting, so the brace lands at the parent's depth: pretty
  // begin_object, key a, int64 1, end_object gives {, a line with two spaces and "a": 1, then } on
  // its own line.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  // Requires an open container, since stack_.back() is read here. The key takes the separator role
  // that before_value plays for values.
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::int64(int64_t i) {
  before_value();
  write_int(out_, i);
}
void Writer::uint64(uint64_t u) {
  before_value();
  write_uint(out_, u);
}
void Writer::number(double d) {
  before_value();
  write_floating(out_, d);
}
void Writer::number_f32(float f) {
  before_value();
  write_floating(out_, f);
}
void Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}
void Writer::value(const Value& v) {
  before_value();
  // The current stack depth is the starting level, so nested containers indent in line with the
  // surrounding Writer output.
  write_value(out_, v, pretty_, static_cast<int>(stack_.size()));
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

namespace dom = simdjson::dom;

struct Converter {
  const ParseOptions& opts;
  std::string error;

  // Recursive conversion of one DOM element into out. It returns false with error set, and a
  // failure anywhere in a subtree aborts the whole conversion.
  bool convert(dom::element el, Value& out) {
    switch (el.type()) {
      case dom::element_type::NULL_VALUE:
        out.v = nullptr;
        return true;
      case dom::element_type::BOOL:
        out.v = bool(el);
        return true;
      case dom::element_type::INT64:
        out.v = int64_t(el);
        return true;
      case dom::element_type::UINT64:
        out.v = uint64_t(el);
        return true;
      case dom::element_type::DOUBLE:
        out.v = double(el);
        return true;
      case dom::element_type::STRING:
        out.v = std::string(std::string_view(el));
        return true;
      case dom::element_type::ARRAY: {
        dom::array arr;
        if (el.get_array().get(arr) != simdjson::SUCCESS) break;
        Array items;
        // Each child is converted directly into its slot in the reserved vector, so no extra move
        // is needed per element.
        items.reserve(arr.size());
        for (dom::element child : arr) {
          items.emplace_back();
          if (!convert(child, items.back())) return false;
        }
        out.v = std::move(items);
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object obj;
        if (el.get_object().get(obj) != simdjson::SUCCESS) break;
        Object members;
        for (dom::key_value_pair kv : obj) {
          Value member;
          if (!convert(kv.value, member)) return false;
          // The member is converted before insertion, so a duplicate key can either fail or
          // replace the earlier value.
          auto [it, inserted] = members.try_emplace(std::string(kv.key), std::move(member));
          if (!inserted) {
            if (opts.reject_duplicates) {
              error = "duplicate field `" + it->first + "`";
              return false;
            }
            it->second = std::move(member);  // the last occurrence wins
          }
        }
        out.v = std::move(members);
        return true;
      }
    }
    // Reached when get_array or get_object fails, or for a type the switch does not cover.
    error = "unexpected JSON element";
    return false;
  }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// Scans text once, skipping string literals, and checks each token that starts with a minus or a
// digit. Only plain integer tokens are tested, and rewritten is appended to only when something
// changes.
bool rewrite_big_integers(std::string_view text, std::string& rewritten) {
  bool changed = false;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A backslash skips the next character, so an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    std::string_view tok = text.substr(i, end - i);
    // A lone minus leaves digits empty; it is not rewritten and is left for the parser to reject.
    std::string_view digits = tok.front() == '-' ? tok.substr(1) : tok;
    const bool integer =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (integer) {
      bool fits;
      if (tok.front() == '-') {
        int64_t x;
        // A negative token outside int64 fails here; for example, -9223372036854775809 becomes
        // -9223372036854775809.0.
        fits = std::from_chars(tok.data(), tok.data() + tok.size(), x).ec == std::errc();
      } else {
        uint64_t x;
        // A token beyond uint64, such as 18446744073709551616, fails and is rewritten as
        // 18446744073709551616.0, which the parser reads as a double.
        fits = std::from_chars(tok.data(), tok.data() + tok.size(), x).ec == std::errc();
      }
      if (!fits) {
        // copied marks how much of text is already in rewritten; everything from there to the
        // token end is copied before the suffix.
        rewritten.append(text.substr(copied, end - copied));
        rewritten += ".0";
        copied = end;
        changed = true;
      }
    }
    i = end;
  }
  // The tail after the last rewritten token is appended only when a rewrite happened; otherwise
  // rewritten is left as passed.
  if (changed) rewritten.append(text.substr(copied));
  return changed;
}

namespace {

// Parsers keep their buffers between calls; one per thread avoids locking. Very large
// documents use a throw-away parser so a thread does not hold their memory forever.
constexpr size_t kKeepParserCapacity = 4u << 20;

Error value_error(std::string text) {
  return Error{Error::Kind::Value, 0, std::move(text)};
}

}  // namespace

Result<Value> from_dom(simdjson::dom::element el, const ParseOptions& opts) {
  // Converter holds opts and collects the text of the first failure.
  Converter conv{opts, {}};
  // Converted in place: building a Value apart and moving it in costs a move of the whole
  // tree's root (and trips g++ 12's maybe-uninitialized analysis of nested variants).
  Result<Value> out = Value();
  // On failure the partly filled value is dropped and only the error text is returned.
  if (conv.convert(el, out.value())) return out;
  return value_error(std::move(conv.error));
}

Result<Value> parse(std::string_view text, const ParseOptions& opts) {
  if (text.empty()) {  // also spares the parser a null data pointer
    return value_error(simdjson::error_message(simdjson::EMPTY));
  }
  // Kept per thread, so its buffers survive between calls.
  thread_local dom::parser cached_parser;
  std::unique_ptr<dom::parser> big_parser;
  dom::parser* parser = &cached_parser;
  // Above 4 MiB a parser local to this call is used and freed on return, so the cached parser
  // never grows to that size.
  if (text.size() > kKeepParserCapacity) {
    big_parser = std::make_unique<dom::parser>();
    parser = big_parser.get();
  }

  dom::element root;
  auto code = parser->parse(text.data(), text.size()).get(root);
  if (code != simdjson::SUCCESS) {
    std::string rewritten;
    // Only a failed parse triggers the scan, so valid input pays nothing extra. A UTF-8 error
    // cannot be cured by the rewrite and is reported directly.
    if (code != simdjson::UTF8_ERROR && rewrite_big_integers(text, rewritten)) {
      auto retry = parser->parse(rewritten.data(), rewritten.size()).get(root);
      // If the retry also fails, code keeps the first attempt's error, and that is the one
      // reported.
      if (retry == simdjson::SUCCESS) code = retry;
    }
    if (code != simdjson::SUCCESS) return value_error(simdjson::error_message(code));
  }
  // root belongs to whichever parser was used, and that parser is still alive here.
  return from_dom(root, opts);
}

}  // namespace tovik::json

/*
 * Turns the host part of a URL into its serialised form, and percent-encodes single bytes for the
 * URL parser. parse_host takes one of three routes. Bracketed text is parsed as eight IPv6 pieces
 * and written back in the shortest form. A non-special host is kept, with controls and non-ASCII
 * bytes encoded. A special host is percent-decoded, mapped to ASCII label by label through
 * libidn2, and parsed again as IPv4 when its last label is a number. Every failure is a value
 * error carrying one of five fixed messages.
 */
#include "common/url_host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace tovik::url::detail {
namespace {

// These texts reach callers as the parse error, so changing one changes the reported reason.
constexpr char kInvalidDomainCharacter[] = "invalid domain character";
constexpr char kInvalidIdn[] = "invalid international domain name";
constexpr char kInvalidIpv4[] = "invalid IPv4 address";
constexpr char kInvalidIpv6[] = "invalid IPv6 address";
constexpr char kEmptyHost[] = "empty host";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// -1 marks a non-hex byte, and callers test for >= 0 before using the value.
int hex_digit(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may not appear in any host; domains forbid more bytes through
// is_forbidden_domain_code_point.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A valid escape becomes one byte, so "%41" gives "A". Malformed escapes such as "%4" or "%zz" are
// kept as they are.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_digit(input[i + 1]) >= 0 &&
        hex_digit(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(input[i + 1]) * 16 + hex_digit(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Eight 16-bit pieces, filled with zeros so that compressed pieces read as 0.
  std::array<uint16_t, 8> address{};
  int piece = 0;
  // Index of the piece where "::" stood; pieces parsed after it are moved to the end afterwards.
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ":" must be "::"; a single one fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits, so in "12345" the "5" is left over and fails as an
    // unexpected byte.
    while (length < 4 && at(p) != -1 && hex_digit(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(in[p]));
      ++p;
      ++length;
    }
    // A "." means the digits just read begin a dotted IPv4 tail, so p rewinds over them and reads
    // them again as decimal. The tail needs two free pieces, so piece must be 6 or less.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(in[p])) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(in[p])) {
          const int number = in[p] - '0';
          // A zero followed by more digits fails, so "01" is rejected while "0" is accepted.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ":" can't end the text, so "1:" fails. "1::" is still read, because its second ":"
      // starts compression.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Pieces after the "::" move to the end, filled from index 7 backwards. For "1::2", the 2 lands
  // at index 7 and the address is 1,0,0,0,0,0,0,2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  int compress = -1;
  // Starting best at 1 means a single zero piece is written as "0", never as "::".
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // Zero pieces inside the compressed run are skipped, and the first nonzero piece ends the run.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 both colons are written; elsewhere the previous piece has already written one.
      // This gives "[::1]" and "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (address[i] >> shift) & 0xF;
      // Leading zero digits are dropped but the last digit always prints, so 0x00ab gives "ab" and
      // 0 gives "0".
      if (leading && d == 0 && shift != 0) continue;
      leading = false;
      out += kHex[d];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// Values above 2^32 saturate: they fail the range checks all the same.
constexpr uint64_t kIpv4Saturated = uint64_t{1} << 40;

// Reads decimal, octal with a leading "0", or hex with "0x". "0x" alone gives 0, and "08" fails
// because 8 is not an octal digit.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : in) {
    const int d = hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

// There is always at least one part: "a..b" gives "a", "" and "b", and a trailing dot leaves an
// empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a special host must be IPv4. A trailing dot is ignored; then the last label
// counts when it is all digits or any valid IPv4 number, so "example.0x10" counts and
// "example.com" does not.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    // "All digits" is decided before parsing, so "09" counts even though it fails as octal, and
    // parse_host then reports an invalid IPv4 address.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // More than four parts can't be IPv4; with fewer parts, the last number covers the remaining
  // bytes.
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number may span (5 minus the count of numbers) bytes. With two numbers it must be
  // under 2^24, so "127.1" reads as 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  // Each earlier number fills one byte from the top, so "0x7f.1" gives 127 << 24 plus 1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- domains ----

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

void ascii_lowercase(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Labels end at "." and at the three other full stops that map to it (U+3002, U+FF0E,
// U+FF61); splitting first keeps the library's whole-name length limits out of the way.
std::vector<std::string> split_labels(std::string_view domain) {
  // Starts with one empty label, so an empty domain or a leading dot gives an empty first label.
  std::vector<std::string> labels(1);
  for (size_t i = 0; i < domain.size(); ++i) {
    const std::string_view rest = domain.substr(i);
    if (rest[0] == '.') {
      labels.emplace_back();
    } else if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
               rest.starts_with("\xEF\xBD\xA1")) {
      labels.emplace_back();
      // Each of those full stops is three UTF-8 bytes; this step and the loop's increment together
      // skip all three.
      i += 2;
    } else {
      labels.back() += rest[0];
    }
  }
  return labels;
}

struct FreeDeleter {
  // libidn2 returns its output in a buffer allocated with malloc, which is released with free.
  void operator()(char* p) const { std::free(p); }
};

// UTS #46 processing of one label with non-transitional mapping (STD3 rules off). nullopt
// when the label is not a valid IDN label.
std::optional<std::string> idna_label_to_ascii(std::string label) {
  // Capital sharp s maps to the small one (kept under non-transitional processing); the
  // library's older table maps it to "ss".
  static constexpr std::string_view kCapitalSharpS = "\xE1\xBA\x9E";
  for (size_t at = label.find(kCapitalSharpS); at != std::string::npos;
       at = label.find(kCapitalSharpS, at))
    label.replace(at, kCapitalSharpS.size(), "\xC3\x9F");
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &raw, IDN2_NONTRANSITIONAL);
  // Ownership is taken before the return code is checked, so the buffer is released on failure as
  // well as on success.
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc != IDN2_OK) return std::nullopt;
  return std::string(owned.get());
}

// Browsers' domain to ASCII. An all-ASCII name is only lower-cased; otherwise each label
// that is not plain ASCII goes through IDNA, and A-labels are checked to decode to a valid
// label.
Error host_error(const char* text) {
  return Error{Error::Kind::Value, 0, text};
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  std::string ascii;
  if (is_ascii(domain)) {
    ascii = domain;
    ascii_lowercase(ascii);
  } else {
    bool first = true;
    for (std::string& label : split_labels(domain)) {
      if (!first) ascii += '.';
      first = false;
      // ASCII labels are only lower-cased, unless they start with "xn--"; those go through IDNA so
      // that an invalid A-label is rejected.
      if (is_ascii(label) && !has_ace_prefix(label)) {
        ascii_lowercase(label);
        ascii += label;
        continue;
      }
      std::optional<std::string> mapped = idna_label_to_ascii(label);
      if (!mapped) {
        // A forbidden ASCII character is the more useful description when there is one.
        bool forbidden = false;
        for (unsigned char c : label) forbidden = forbidden || is_forbidden_domain_code_point(c);
        return host_error(forbidden ? kInvalidDomainCharacter : kInvalidIdn);
      }
      ascii += *mapped;
    }
  }
  // A domain that ends up empty fails as an empty host.
  if (ascii.empty()) return host_error(kEmptyHost);
  // Forbidden bytes are checked on the final ASCII form, so a bad byte in an all-ASCII domain also
  // fails here.
  for (unsigned char c : ascii)
    if (is_forbidden_domain_code_point(c)) return host_error(kInvalidDomainCharacter);
  return ascii;
}

}  // namespace

// C0Control encodes only bytes below 0x20 and from 0x7F up; the other sets also encode the ASCII
// bytes below, each case naming the sets that encode it. Escapes use upper-case hex, so a space
// gives "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  bool encode = c < 0x20 || c > 0x7E;
  if (!encode && set != EncodeSet::C0Control) {
    switch (c) {
      case ' ':
      case '"':
      case '<':
      case '>':
        encode = true;
        break;
      case '`':
        // A backtick is encoded in paths, userinfo and fragments, but kept in queries.
        encode = set != EncodeSet::Query && set != EncodeSet::SpecialQuery;
        break;
      case '#':
        encode = set != EncodeSet::Fragment;
        break;
      case '\'':
        encode = set == EncodeSet::SpecialQuery;
        break;
      case '?':
      case '^':
      case '{':
      case '}':
        // A "?" must be encoded in a path, because written raw it would start the query.
        encode = set == EncodeSet::Path || set == EncodeSet::Userinfo;
        break;
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '|':
        encode = set == EncodeSet::Userinfo;
        break;
      default:
        break;
    }
  }
  if (!encode) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

Result<std::string> parse_host(std::string_view input, bool special) {
  // Bracketed text is IPv6 in every scheme; a missing closing "]" fails as an invalid IPv6
  // address.
  if (!input.empty() && input.front() == '[') {
    std::optional<std::array<uint16_t, 8>> address;
    if (input.size() >= 2 && input.back() == ']')
      address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return host_error(kInvalidIpv6);
    return serialize_ipv6(*address);
  }
  // Non-special hosts stay opaque: forbidden bytes fail, while "%" is kept and non-ASCII bytes are
  // percent-encoded.
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host_code_point(c)) return host_error(kInvalidDomainCharacter);
      append_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // Escapes are decoded before the domain checks, so the checks see the decoded bytes rather than
  // "%" sequences.
  const std::string domain = text::decode_lossy(percent_decode(input));
  Result<std::string> ascii = domain_to_ascii(domain);
  // A failed domain, or one whose last label isn't numeric, is returned as it is; otherwise the
  // whole host must parse as IPv4.
  if (!ascii || !ends_in_number(*ascii)) return ascii;
  std::optional<std::string> ipv4 = parse_ipv4(*ascii);
  if (!ipv4) return host_error(kInvalidIpv4);
  return std::move(*ipv4);
}

}  // namespace tovik::url::detail

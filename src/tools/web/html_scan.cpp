#include "tools/web/html_scan.hpp"

#include <cstring>
#include <vector>

namespace tovik::web::scan {
namespace {

size_t find_byte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return npos;
  if (text[from] == c) return from;
  const void* p = std::memchr(text.data() + from, c, text.size() - from);
  return p == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(p) - text.data());
}

size_t find_quote(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] == '"' || text[i] == '\'') return i;
  return npos;
}

// Start of the last match of `lower` in the text, or npos.
size_t rfind_folded(std::string_view text, std::string_view lower) {
  size_t end = text.size();
  while (end > 0) {
    const void* p = memrchr(text.data(), lower[0], end);
    if (p == nullptr) return npos;
    const size_t i = static_cast<size_t>(static_cast<const char*>(p) - text.data());
    if (match_folded(text, i, lower) != 0) return i;
    end = i;
  }
  return npos;
}

}  // namespace

size_t white_space_length(std::string_view t, size_t i) {
  if (i >= t.size()) return 0;
  const auto b = [&](size_t k) {
    return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u;
  };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (c0 == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (c0 == 0xE2) {
    if (b(1) == 0x80) {
      const unsigned c2 = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
      return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
    }
    return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
  }
  if (c0 == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

size_t match_folded(std::string_view text, size_t i, std::string_view lower) {
  const char* data = text.data();
  const size_t n = text.size();
  size_t j = i;
  for (const char c : lower) {
    if (j >= n) return 0;
    const unsigned char t = static_cast<unsigned char>(data[j]);
    if (t == static_cast<unsigned char>(c) ||
        ((t | 0x20) == static_cast<unsigned char>(c) && t >= 'A')) {
      ++j;
    } else if (c == 's' && t == 0xC5 && j + 1 < n &&
               static_cast<unsigned char>(data[j + 1]) == 0xBF) {
      j += 2;
    } else {
      return 0;
    }
  }
  return j - i;
}

// Could `second` (a lower-case letter or punctuation) start at a byte `b` under folding?
inline bool may_start(unsigned char b, char second) {
  return (b | 0x20) == static_cast<unsigned char>(second) || (second == 's' && b == 0xC5);
}

Found find_folded(std::string_view text, size_t from, std::string_view lower) {
  const char* data = text.data();
  const size_t n = text.size();
  for (size_t i = from; i < n; ++i) {
    if (data[i] != lower[0]) {  // dense "<" runs skip the call
      const void* p = std::memchr(data + i, lower[0], n - i);
      if (p == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(p) - data);
    }
    if (i + 1 < n && may_start(static_cast<unsigned char>(data[i + 1]), lower[1]))
      if (const size_t len = match_folded(text, i, lower)) return {i, len};
  }
  return {};
}

std::optional<Element> find_element(std::string_view text, size_t from, std::string_view open,
                                    std::string_view close) {
  // The first opening candidate decides: a later one ends its tag at the same ">" or a
  // later one, so it cannot find a closing tag the first one did not.
  const Found opening = find_folded(text, from, open);
  if (opening.pos == npos) return std::nullopt;
  const size_t tag_end = find_byte(text, opening.pos + opening.len, '>');
  if (tag_end == npos) return std::nullopt;
  const Found closing = find_folded(text, tag_end + 1, close);
  if (closing.pos == npos) return std::nullopt;
  return Element{opening.pos, tag_end + 1, closing.pos, closing.pos + closing.len};
}

LinkFinder::LinkFinder(std::string_view text)
    : text_(text), last_close_(rfind_folded(text, "</a>")) {}

// Among the "href=" in [region_start, region_end), the one a backtracking match prefers is
// the last whose quoted address and tag end leave room for a "</a>" after the tag.
std::optional<LinkFinder::Opening> LinkFinder::best_opening(size_t region_start,
                                                            size_t region_end) const {
  std::vector<size_t> hrefs;
  for (size_t i = region_start; i + 5 <= region_end; ++i)
    if ((text_[i] | 0x20) == 'h' && match_folded(text_, i, "href=") != 0) hrefs.push_back(i);
  for (auto it = hrefs.rbegin(); it != hrefs.rend(); ++it) {
    const size_t quote = *it + 5;
    if (quote >= text_.size() || (text_[quote] != '"' && text_[quote] != '\'')) continue;
    const size_t address_end = find_quote(text_, quote + 1);
    if (address_end == npos || address_end == quote + 1) continue;
    // Inside the region the tag ends at its ">"; only an address running past it (at most
    // one per region) needs a search, so the region is not rescanned for every "href=".
    const size_t tag_end =
        address_end < region_end ? region_end : find_byte(text_, address_end + 1, '>');
    if (tag_end == npos || tag_end + 1 > last_close_) continue;
    return Opening{quote + 1, address_end, tag_end + 1, *it};
  }
  return std::nullopt;
}

std::optional<Link> LinkFinder::next(size_t from) {
  if (last_close_ == npos) return std::nullopt;
  for (size_t s = find_byte(text_, from, '<'); s != npos; s = find_byte(text_, s + 1, '<')) {
    if (s + 2 >= text_.size() || (text_[s + 1] | 0x20) != 'a') continue;
    const size_t space = white_space_length(text_, s + 2);
    if (space == 0) continue;
    const size_t region_start = s + 2 + space;
    // Candidates before the same ">" share the region: no search for it again.
    const size_t region_end =
        region_end_ != npos && s < region_end_ ? region_end_ : find_byte(text_, region_start, '>');
    if (region_end == npos) return std::nullopt;  // no tag can end: nothing matches from here
    if (region_end != region_end_) {
      region_end_ = region_end;
      region_opening_ = best_opening(region_start, region_end);
    }
    if (!region_opening_ || region_opening_->href < region_start) continue;
    const Opening o = *region_opening_;
    const Found closing = find_folded(text_, o.text_start, "</a>");
    region_end_ = npos;
    return Link{s,           o.address_start,          o.address_end, o.text_start,
                closing.pos, closing.pos + closing.len};
  }
  return std::nullopt;
}

}  // namespace tovik::web::scan

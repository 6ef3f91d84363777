// Exact, linear-time matchers for the few fixed patterns the HTML conversions use. Each one
// finds the same leftmost-first matches a Unicode-aware regular-expression engine finds for
// its pattern (written above each function), with memchr-driven scans instead of an
// automaton: the per-match cost of a general engine dominates on tag-dense pages.
// Input is valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovik::web::scan {

inline constexpr size_t npos = std::string_view::npos;

// Length of the Unicode White_Space character at text[i] (what a Unicode "\s" matches),
// or 0.
size_t white_space_length(std::string_view text, size_t i);

// Case-insensitive match of `lower` (ASCII, lower-case) at text[i] under Unicode simple
// case folding, where "s" also matches U+017F, the only non-ASCII character that folds
// onto a letter of these patterns. Returns the matched length in bytes, or 0.
size_t match_folded(std::string_view text, size_t i, std::string_view lower);

struct Found {
  size_t pos = npos;
  size_t len = 0;
};
// First match of `lower` (starting with "<") at or after `from`.
Found find_folded(std::string_view text, size_t from, std::string_view lower);

// "(?is)<name[^>]*>([\s\S]*?)</name>": `open` is "<name", `close` is "</name>".
struct Element {
  size_t start, content_start, content_end, end;
};
std::optional<Element> find_element(std::string_view text, size_t from, std::string_view open,
                                    std::string_view close);

// "(?is)<a\s+[^>]*href=["']([^"']+)["'][^>]*>([\s\S]*?)</a>": address is group 1, text
// group 2.
struct Link {
  size_t start, address_start, address_end, text_start, text_end, end;
};
class LinkFinder {
 public:
  explicit LinkFinder(std::string_view text);
  std::optional<Link> next(size_t from);

 private:
  struct Opening {
    size_t address_start, address_end, text_start;
    size_t href;
  };
  std::optional<Opening> best_opening(size_t region_start, size_t region_end) const;

  std::string_view text_;
  size_t last_close_;  // start of the last "</a>", npos when there is none
  // The tag region [.., region_end_) shared by candidates before the same ">", with the
  // best opening found in it (the same for every candidate in the region).
  size_t region_end_ = npos;
  std::optional<Opening> region_opening_;
};

}  // namespace tovik::web::scan

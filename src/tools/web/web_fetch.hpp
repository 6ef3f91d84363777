// The web fetch tool's execute: one GET of an http(s) URL, the body made readable (JSON
// pretty-printed, HTML converted to markdown or plain text under its title, anything else
// as it is), cut to a byte budget and answered as a compact JSON object.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/web/web_result.hpp"

namespace tovik::tools::web {

inline constexpr const char* kFetchUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36";

struct FetchArgs {
  std::string url;             // as the caller passed it, echoed in every result
  bool markdown = true;        // HTML as markdown; plain text otherwise
  uint64_t max_chars = 50000;  // byte budget of the returned text
};

// What the body became and how.
struct Extracted {
  std::string text;
  const char* extractor;  // "json", "readability" or "raw"
};

// The content type as the tool reads it: empty when absent or holding bytes outside
// visible ASCII and tab.
std::string_view usable_content_type(bool present, std::string_view value);
// Whether a body without an HTML content type still looks like HTML: after leading white
// space it begins with "<!doctype" or "<html", in any letter case.
bool looks_like_html(std::string_view body);
// Extraction of a body (valid UTF-8) by content type and mode.
Extracted extract(std::string_view content_type, std::string body, bool markdown);
// Objects with their members sorted by key, two-space indent; nothing when `body` is not JSON.
std::optional<std::string> pretty_json(std::string_view body);
// Cuts `text` to at most `budget` bytes, back to the start of a character cut in two.
// Returns whether anything was cut.
bool truncate_to_budget(std::string& text, uint64_t budget);

// The success result, members in key order.
std::string fetch_result(const Extracted& extracted, std::string_view final_url, long status,
                         bool truncated, std::string_view url);
std::string fetch_error(std::string_view error, std::string_view url);

asio::awaitable<ToolResult> web_fetch(FetchArgs args);

}  // namespace tovik::tools::web

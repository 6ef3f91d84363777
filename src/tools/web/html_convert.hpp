// Text conversions of HTML pages for the web tools: plain text (tags removed, character
// references decoded) and a light markdown (links, headings, list items and block ends
// rewritten first). Both are regular-expression rewrites that run in linear time on any
// input; neither builds a tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::web {

// Removes scripts, styles and every tag, then decodes character references. No trimming.
std::string strip_tags(std::string_view html);

// Links, headings, list items, block ends and line breaks to markdown, then strip_tags,
// space and line-feed collapsing and a Unicode white-space trim of both ends.
std::string html_to_markdown(std::string_view html);

// Raw content of the first title element (case-insensitive, may span lines), if any.
std::optional<std::string> find_title(std::string_view html);

}  // namespace tovik::web

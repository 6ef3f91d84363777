#include "tools/web/html_convert.hpp"

#include <re2/re2.h>

#include "common/text.hpp"
#include "tools/web/entities.hpp"

namespace tovik::web {
namespace {

// Unicode White_Space, as a Unicode-aware "\s" matches it (RE2's own "\s" is ASCII-only
// and lacks U+000B).
#define TOVIK_UNICODE_SPACE R"([\t\n\x{0B}\f\r\x{85}\p{Z}])"

// Compiled once; RE2 objects are safe to share between threads for matching.
const RE2& compiled(const char* pattern) {
  // Callers keep the returned reference in a function-local static.
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return *new RE2(pattern, options);  // lives for the whole process, by design
}

const RE2& script_element() {
  static const RE2& re = compiled(R"((?is)<script[\s\S]*?</script>)");
  return re;
}
const RE2& style_element() {
  static const RE2& re = compiled(R"((?is)<style[\s\S]*?</style>)");
  return re;
}
const RE2& any_tag() {
  static const RE2& re = compiled(R"(<[^>]+>)");
  return re;
}
const RE2& link_element() {
  static const RE2& re = compiled(R"((?is)<a)" TOVIK_UNICODE_SPACE
                                  R"(+[^>]*href=["']([^"']+)["'][^>]*>([\s\S]*?)</a>)");
  return re;
}
const RE2& heading_element(int level) {
  static const RE2* const re[6] = {
      &compiled(R"((?is)<h1[^>]*>([\s\S]*?)</h1>)"), &compiled(R"((?is)<h2[^>]*>([\s\S]*?)</h2>)"),
      &compiled(R"((?is)<h3[^>]*>([\s\S]*?)</h3>)"), &compiled(R"((?is)<h4[^>]*>([\s\S]*?)</h4>)"),
      &compiled(R"((?is)<h5[^>]*>([\s\S]*?)</h5>)"), &compiled(R"((?is)<h6[^>]*>([\s\S]*?)</h6>)")};
  return *re[level - 1];
}
const RE2& list_item_element() {
  static const RE2& re = compiled(R"((?is)<li[^>]*>([\s\S]*?)</li>)");
  return re;
}
const RE2& block_end_tag() {
  static const RE2& re = compiled(R"((?i)</(p|div|section|article)>)");
  return re;
}
const RE2& line_break_tag() {
  static const RE2& re = compiled(R"((?i)<(br|hr))" TOVIK_UNICODE_SPACE R"(*/?>)");
  return re;
}
const RE2& title_element() {
  static const RE2& re = compiled(R"((?is)<title[^>]*>(.*?)</title>)");
  return re;
}

// Replaces every non-overlapping match, left to right, by what `replacement` appends for
// it. Each search resumes where the previous match ended, so the text is scanned once.
// None of these patterns can match the empty text.
template <typename Replacement>
std::string replace_all(std::string_view text, const RE2& re, int groups,
                        Replacement&& replacement) {
  std::string out;
  re2::StringPiece match[3];
  size_t pos = 0;
  size_t copied = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos < text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, match, 1 + groups)) {
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, start - copied));
    replacement(out, match);
    pos = copied = start + match[0].size();
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string_view view(re2::StringPiece s) {
  return {s.data(), s.size()};
}

// The element content of a match of "<name[^>]*>(content)</name>": the opening tag ends at
// the first ">" and the closing tag starts at the last "<" (it holds no other "<").
std::string_view element_content(re2::StringPiece match) {
  const std::string_view m = view(match);
  const size_t open_end = m.find('>');
  const size_t close_start = m.rfind('<');
  return m.substr(open_end + 1, close_start - open_end - 1);
}

std::string remove_all(std::string_view text, const RE2& re) {
  return replace_all(text, re, 0, [](std::string&, const re2::StringPiece*) {});
}

std::string collapse_spaces_and_line_feeds(std::string_view text) {
  std::string spaces;
  spaces.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      spaces += ' ';
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    } else {
      spaces += c;
    }
  }
  std::string out;
  out.reserve(spaces.size());
  for (size_t i = 0; i < spaces.size(); ++i) {
    if (spaces[i] != '\n') {
      out += spaces[i];
      continue;
    }
    size_t run = 1;
    while (i + run < spaces.size() && spaces[i + run] == '\n') ++run;
    out.append(run >= 3 ? 2 : run, '\n');
    i += run - 1;
  }
  return out;
}

}  // namespace

std::string strip_tags(std::string_view html) {
  std::string text = remove_all(html, script_element());
  text = remove_all(text, style_element());
  text = remove_all(text, any_tag());
  return decode_references(text);
}

std::string html_to_markdown(std::string_view html) {
  std::string text =
      replace_all(html, link_element(), 2, [](std::string& out, const re2::StringPiece* m) {
        out += '[';
        out += strip_tags(view(m[2]));
        out += "](";
        out.append(m[1].data(), m[1].size());
        out += ')';
      });
  for (int level = 1; level <= 6; ++level) {
    text = replace_all(text, heading_element(level), 0,
                       [level](std::string& out, const re2::StringPiece* m) {
                         out += '\n';
                         out.append(static_cast<size_t>(level), '#');
                         out += ' ';
                         out += strip_tags(element_content(m[0]));
                         out += '\n';
                       });
  }
  text = replace_all(text, list_item_element(), 0, [](std::string& out, const re2::StringPiece* m) {
    out += "\n- ";
    out += strip_tags(element_content(m[0]));
  });
  text = replace_all(text, block_end_tag(), 0,
                     [](std::string& out, const re2::StringPiece*) { out += "\n\n"; });
  text = replace_all(text, line_break_tag(), 0,
                     [](std::string& out, const re2::StringPiece*) { out += '\n'; });
  text = strip_tags(text);
  text = collapse_spaces_and_line_feeds(text);
  return std::string(text::trim(text));
}

std::optional<std::string> find_title(std::string_view html) {
  re2::StringPiece match[1];
  if (!title_element().Match(re2::StringPiece(html.data(), html.size()), 0, html.size(),
                             RE2::UNANCHORED, match, 1))
    return std::nullopt;
  return std::string(element_content(match[0]));
}

}  // namespace tovik::web

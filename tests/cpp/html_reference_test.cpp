// The conversions checked against a plain rendering of their regular expressions through
// RE2 (Unicode-aware: "\s" spelled out as the White_Space set, since RE2's own is ASCII),
// on many random documents built from the tokens that matter to the patterns.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "tools/web/entities.hpp"
#include "tools/web/html_convert.hpp"

namespace {

// Spells out the White_Space set: tab, LF, VT, FF, CR, a further control character and every
// character of Unicode category Z.
#define UNICODE_SPACE R"([\t\n\x{0B}\f\r\x{85}\p{Z}])"

// Replaces each non-overlapping match with replacement(m), scanning left to right, and copies the
// text between matches unchanged. m[0] is the whole match and m[1], m[2] are its groups.
template <typename Replacement>
std::string replace_all(const std::string& text, const RE2& re, Replacement replacement) {
  std::string out;
  re2::StringPiece m[3];
  size_t pos = 0, copied = 0;
  // m has room for three pieces, which covers the link pattern's two groups plus the whole match.
  const int groups = 1 + re.NumberOfCapturingGroups();
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, groups)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text, copied, start - copied);
    out += replacement(m);
    // The search resumes right after the match, so a replacement's output is never matched again.
    pos = copied = start + m[0].size();
  }
  out.append(text, copied);
  return out;
}

// Script blocks go first, then style blocks, each up to the nearest closing tag and in any case.
// Then every other "<...>" with at least one character inside is removed. Decoding comes last, so
// "&lt;b&gt;" becomes "<b>" and stays in the text.
std::string reference_strip_tags(const std::string& html) {
  static const RE2 script(R"((?is)<script[\s\S]*?</script>)"),
      style(R"((?is)<style[\s\S]*?</style>)"), tag(R"(<[^>]+>)");
  auto nothing = [](const re2::StringPiece*) { return std::string(); };
  return tovik::web::decode_references(
      replace_all(replace_all(replace_all(html, script, nothing), style, nothing), tag, nothing));
}

// For example, "<h1>Title</h1><p>One</p>" becomes "\n# Title\n" + "One\n\n" once the stray "<p>"
// is stripped, and trimming leaves "# Title\nOne".
std::string reference_markdown(const std::string& html) {
  // A link needs at least one white-space character after "<a" and a quoted href value without
  // quotes. It takes the shortest text up to "</a>"; group 1 is the address and group 2 the text.
  static const RE2 link(R"((?is)<a)" UNICODE_SPACE
                        R"(+[^>]*href=["']([^"']+)["'][^>]*>([\s\S]*?)</a>)");
  static const RE2 item(R"((?is)<li[^>]*>([\s\S]*?)</li>)");
  static const RE2 block(R"((?i)</(p|div|section|article)>)");
  static const RE2 line_break(R"((?i)<(br|hr))" UNICODE_SPACE R"(*/?>)");
  std::string text = replace_all(html, link, [](const re2::StringPiece* m) {
    return "[" + reference_strip_tags(std::string(m[2])) + "](" + std::string(m[1]) + ")";
  });
  for (int level = 1; level <= 6; ++level) {
    const std::string n = std::to_string(level);
    // The closing level must equal the opening one, so "<h3>x</h4>" is not a heading and only its
    // tags are stripped.
    const RE2 heading("(?is)<h" + n + R"([^>]*>([\s\S]*?)</h)" + n + ">");
    text = replace_all(text, heading, [level](const re2::StringPiece* m) {
      return "\n" + std::string(static_cast<size_t>(level), '#') + " " +
             reference_strip_tags(std::string(m[1])) + "\n";
    });
  }
  text = replace_all(text, item, [](const re2::StringPiece* m) {
    return "\n- " + reference_strip_tags(std::string(m[1]));
  });
  text = replace_all(text, block, [](const re2::StringPiece*) { return std::string("\n\n"); });
  text = replace_all(text, line_break, [](const re2::StringPiece*) { return std::string("\n"); });
  text = reference_strip_tags(text);
  // Only runs of spaces and tabs collapse; newlines and non-ASCII spaces are kept.
  RE2::GlobalReplace(&text, R"([ \t]+)", " ");
  RE2::GlobalReplace(&text, R"(\n{3,})", "\n\n");
  return std::string(tovik::text::trim(text));
}

// Returns group 1 of the first title as written, without decoding; the s flag lets it span
// newlines.
std::optional<std::string> reference_title(const std::string& html) {
  static const RE2 title(R"((?is)<title[^>]*>(.*?)</title>)");
  std::string group;
  if (!RE2::PartialMatch(html, title, &group)) return std::nullopt;
  return group;
}

// Fragments chosen to hit the patterns' edges: partial and cased tags, the long s (U+017F) that
// case folding maps onto "s", non-ASCII spaces, references nested or left unterminated, and the
// empty "<>".
const std::vector<std::string> kTokens = {
    "<",
    ">",
    "/",
    "a",
    "A",
    "h",
    " ",
    "\t",
    "\n",
    "\n\n\n",
    "\xc2\xa0",
    "\xe3\x80\x80",
    "\x0b",
    "x",
    "\xc3\xa9",
    "\"",
    "'",
    "=",
    "href=",
    "HREF=",
    "href=\"",
    "href='u'",
    "<a ",
    "<A\n",
    "<a\xc2\x85",
    "<a",
    "</a>",
    "</A>",
    "<li>",
    "<LI class=x>",
    "</li>",
    "<h1>",
    "</h1>",
    "<H2 id=y>",
    "</h2>",
    "<h6>",
    "</h6>",
    "<h3",
    "</p>",
    "</DIV>",
    "</section>",
    "</\xc5\xbf"
    "ection>",
    "</article>",
    "<br>",
    "<br/>",
    "<BR />",
    "<hr\xe2\x80\x83>",
    "<br class=c>",
    "<script>",
    "</script>",
    "<\xc5\xbf"
    "cript>",
    "<style>",
    "</style>",
    "&amp;",
    "&lt;",
    "&gt;",
    "&lt;h2&gt;",
    "&lt;/h2&gt;",
    "&amp;lt;",
    "&#65;",
    "&#x41",
    "&",
    "<title>",
    "</title>",
    "<TITLE x>",
    "<>",
    "<!-- c -->",
    "<b>",
    "</b>",
};

// Draws `tokens` picks uniformly, with repetition allowed.
std::string random_document(std::mt19937& rng, size_t tokens) {
  std::uniform_int_distribution<size_t> pick(0, kTokens.size() - 1);
  std::string doc;
  for (size_t i = 0; i < tokens; ++i) doc += kTokens[pick(rng)];
  return doc;
}

TEST(HtmlReference, RandomDocumentsConvertLikeThePatterns) {
  // The fixed seed makes every run check the same 4000 documents, of 1 to 60 tokens by round % 60.
  // Each ASSERT stops at the first mismatch and prints the document.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 4000; ++round) {
    const std::string doc = random_document(rng, 1 + static_cast<size_t>(round % 60));
    ASSERT_EQ(tovik::web::strip_tags(doc), reference_strip_tags(doc)) << "document: " << doc;
    ASSERT_EQ(tovik::web::html_to_markdown(doc), reference_markdown(doc)) << "document: " << doc;
    ASSERT_EQ(tovik::web::find_title(doc), reference_title(doc)) << "document: " << doc;
  }
}

}  // namespace

#include "tools/web/html_convert.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tovik::web::find_title;
using tovik::web::html_to_markdown;
using tovik::web::strip_tags;

struct Case {
  const char* input;
  const char* expected;
};

class StripTags : public ::testing::TestWithParam<Case> {};

TEST_P(StripTags, RemovesTagsThenDecodes) {
  EXPECT_EQ(strip_tags(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripTags,
    ::testing::Values(
        Case{"<p>Fish &amp; Chips</p>", "Fish & Chips"},
        Case{"a<script type=x>if (a < b) { c(); }</script>b", "ab"},
        Case{"a<STYLE>p > b {}</style>b<Script>x</SCRIPT>c", "abc"},
        // Case-insensitive matching folds U+017F (long s) onto "s", as Unicode does.
        Case{"<\xc5\xbf"
             "cript>x</script>y",
             "y"},
        Case{"a < b", "a < b"}, Case{"a <b> c", "a  c"}, Case{"<!-- note -->x<!DOCTYPE html>", "x"},
        Case{"  <b>x</b>\n\n\n", "  x\n\n\n"},  // no trimming, no collapsing
        // Only complete references decode; numeric ones only to Unicode scalar values.
        Case{"&#65;&#x41;&#X41;&#0065;", "AAAA"},
        Case{"&#xD800;&#x110000;&#99999999999999999999;",
             "&#xD800;&#x110000;&#99999999999999999999;"},
        Case{"&amp &foo; & &#; &#x; &#65 &Amp;", "&amp &foo; & &#; &#x; &#65 &Amp;"},
        Case{"&AMP;&lt&gt;&&amp;", "&&lt>&&"}, Case{"&amp;lt;", "&lt;"},
        Case{"&NotEqualTilde;&eacute;&frac12;", "\xe2\x89\x82\xcc\xb8\xc3\xa9\xc2\xbd"},
        Case{"&lt;b&gt;", "<b>"}));

TEST(StripTags, DecodesTheNulCharacterReference) {
  EXPECT_EQ(strip_tags("a&#0;b"), std::string("a\0b", 3));
}

class HtmlToMarkdown : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToMarkdown, FollowsTheRewriteSteps) {
  EXPECT_EQ(html_to_markdown(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Structure, HtmlToMarkdown,
    ::testing::Values(
        Case{"<h1>Title</h1><p>One</p><p>Two</p>", "# Title\nOne\n\nTwo"},
        Case{"<H2 id=a>Two</h2><h6>Six</h6><h3>x</h4>", "## Two\n\n###### Six\nx"},
        Case{"<h1>  Spaced  </h1>", "# Spaced"}, Case{"<p> x </p><p> y</p>", "x \n\n y"},
        Case{"<div>a</div><section>b</section><article>c</ARTICLE>d", "a\n\nb\n\nc\n\nd"},
        Case{"a<br>b<br/>c<BR />d<hr>e<br class=\"x\">f<br\xc2\xa0/>g", "a\nb\nc\nd\nef\ng"},
        Case{"a \t  b\n\n\n\nc\xc2\xa0\xc2\xa0"
             "d",
             "a b\n\nc\xc2\xa0\xc2\xa0"
             "d"},
        // Unicode white space is trimmed from both ends, not from inside.
        Case{"\xc2\xa0\xe3\x80\x80<p>x</p>\xe2\x80\x83", "x"}, Case{"", ""},
        Case{"<div> <br> </div>\n<span></span>", ""}));

INSTANTIATE_TEST_SUITE_P(
    Links, HtmlToMarkdown,
    ::testing::Values(
        Case{"<a href='/x'><b>Go</b></a>", "[Go](/x)"}, Case{"<a name=\"n\">Here</a>", "Here"},
        Case{"<a href=/x>t</a>", "t"},
        Case{"<A CLASS=c\nHREF=\"u\" rel=x>multi\nline</A>", "[multi\nline](u)"},
        // The address is kept as written; the final decoding pass still sees it.
        Case{"<a href=\"/a?b=1&amp;c=2\">t</a>", "[t](/a?b=1&c=2)"},
        Case{"<a href=\"u\">  spaced  </a>", "[ spaced ](u)"},
        // The space after "<a" may be any Unicode white space.
        Case{"<a\xc2\xa0href='u'>t</a><a\xc2\x85href='v'>w</a><a\xe3\x80\x80href='x'>y</a>",
             "[t](u)[w](v)[y](x)"},
        // Links are rewritten before headings, so a heading inside a link loses its "#".
        Case{"<a href=\"/u\"><h1>T</h1></a>", "[T](/u)"}));

INSTANTIATE_TEST_SUITE_P(
    ListsAndReferences, HtmlToMarkdown,
    ::testing::Values(
        Case{"<ul><li>one</li><LI class=x>two</li></ul>", "- one\n- two"},
        // Each item ends at the first closing tag after it: the inner item's text joins the
        // outer item's line and the outer closing tag is left for the final pass.
        Case{"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- ab\n- c"},
        // Headings are rewritten before list items.
        Case{"<li><h2>x</h2></li>", "- \n## x"},
        // Inside an item references are decoded twice, outside once.
        Case{"<ul><li>&lt;b&gt;bold&lt;/b&gt;</li></ul>&lt;b&gt;", "- bold<b>"},
        Case{"<li>&amp;lt;</li>&amp;lt;", "- <&lt;"}, Case{"<h1>&amp;lt;i&amp;gt;</h1>", "# <i>"},
        Case{"<a href=\"u\">&lt;i&gt;x</a>", "[x](u)"}));

TEST(HtmlToMarkdown, HostileInputStaysCorrect) {
  std::string unclosed_script;
  std::string unclosed_link;
  std::string nested_items;
  std::string nested_closes;
  for (int i = 0; i < 20000; ++i) {
    unclosed_script += "<script";
    unclosed_link += "<a href=\"x\">";
    nested_items += "<li>";
    nested_closes += "</li>";
  }
  EXPECT_EQ(html_to_markdown(unclosed_script), unclosed_script);
  EXPECT_EQ(html_to_markdown(unclosed_link), "");
  EXPECT_EQ(html_to_markdown(nested_items + "x" + nested_closes), "- x");
  EXPECT_EQ(strip_tags(std::string(100000, '<')), std::string(100000, '<'));
  // Many candidates and many addresses inside one tag, with the only "</a>" before them.
  std::string many_openings = "</a>";
  std::string many_addresses = "</a><a ";
  for (int i = 0; i < 20000; ++i) {
    many_openings += "<a ";
    many_addresses += "href='a' ";
  }
  EXPECT_EQ(html_to_markdown(many_openings + ">x"), "x");
  EXPECT_EQ(html_to_markdown(many_addresses + ">x"), "x");
}

TEST(FindTitle, ReturnsTheRawTextOfTheFirstTitle) {
  EXPECT_EQ(find_title("<html><TITLE lang=en>My\nPage &amp; co</Title><title>2</title>"),
            std::optional<std::string>("My\nPage &amp; co"));
  EXPECT_EQ(find_title("<title></title>"), std::optional<std::string>(""));
  EXPECT_EQ(find_title("<title>never closed"), std::nullopt);
  EXPECT_EQ(find_title("<p>no title</p>"), std::nullopt);
}

}  // namespace

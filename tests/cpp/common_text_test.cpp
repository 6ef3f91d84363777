#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace {

using namespace std::string_literals;
namespace text = tovik::text;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextUtf8, Validation) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("a\0b"s));
  EXPECT_TRUE(text::is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  for (const char* bad : {"\x80", "\xC0\xAF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF8\x88\x80\x80\x80", "\xE0\x80\xAF", "a\xFF"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

TEST(TextUtf8, DecodeLossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      // A truncated 3-byte sequence is one maximal subpart: one replacement.
      {"\xE2\x82"
       "x",
       kFffd + "x"},
      // Truncated 4-byte sequence at the end.
      {"\xF0\x9F\x98", kFffd},
      // Overlong lead bytes and surrogates: every byte is its own subpart.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      // Stray continuation bytes.
      {"\x80\x80", kFffd + kFffd},
      // A valid character right after a broken one survives.
      {"\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
      {"\xF1\x80\x80\xE1\x80\xC2", kFffd + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_lossy(c.in), c.out) << c.in;
  }
}

TEST(TextTrim, UnicodeWhiteSpace) {
  const std::string ws =
      " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  const std::string core = "a \xC3\xA9 b";
  EXPECT_EQ(text::trim(ws + core + ws), core);
  EXPECT_EQ(text::trim_start(ws + core + ws), core + ws);
  EXPECT_EQ(text::trim_end(ws + core + ws), ws + core);
  EXPECT_EQ(text::trim(ws), "");
  EXPECT_EQ(text::trim(""), "");
  // Zero-width space (U+200B) and BOM (U+FEFF) are not White_Space.
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // A stray byte at an end is not white space and must not be stepped over.
  EXPECT_EQ(text::trim_end("x \x80"), "x \x80");
  EXPECT_EQ(text::trim("\xA0 x"), "\xA0 x");
}

TEST(TextLower, FullMapping) {
  EXPECT_EQ(text::to_lower_full("HeLLo WORLD 123"), "hello world 123");
  // U+0130 lowercases to "i" plus combining dot above: 3 bytes from 2.
  EXPECT_EQ(text::to_lower_full("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(text::to_lower_full("\xC3\x89\xC3\x80\xC3\x96"), "\xC3\xA9\xC3\xA0\xC3\xB6");
  EXPECT_EQ(text::to_lower_full("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");
  // Kelvin sign to k, Roman numeral to its small form.
  EXPECT_EQ(text::to_lower_full("\xE2\x84\xAA\xE2\x85\xA0"), "k\xE2\x85\xB0");
  // Capital sigma: final form at the end of a word, ordinary form elsewhere.
  EXPECT_EQ(text::to_lower_full("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3"),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83");
  EXPECT_EQ(text::to_lower_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  EXPECT_EQ(text::to_lower_full("\xCE\x91\xCE\xA3'."), "\xCE\xB1\xCF\x82'.");
  // Invalid bytes pass through.
  EXPECT_EQ(text::to_lower_full("A\xFF"
                                "B"),
            "a\xFF"
            "b");
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Both code paths of the one-pass mapping, into a reused buffer, give the bytes of the
// per-code-point mapping, followed by zero bytes.
::testing::AssertionResult same_lowercase(const std::string& s) {
  static std::string scratch;
  const std::string expected = text::to_lower_full_per_code_point(s);
  for (const text::Simd simd : {text::Simd::when_available, text::Simd::never}) {
    const std::string_view got = text::to_lower_full(s, scratch, simd);
    if (got != expected) {
      return ::testing::AssertionFailure()
             << text::quoted(s) << " gave " << text::quoted(got) << " (simd " << int(simd) << ")";
    }
    if (scratch.size() < got.size() + text::kLowerSlack ||
        scratch.find_first_not_of('\0', got.size()) < got.size() + text::kLowerSlack) {
      return ::testing::AssertionFailure() << "no zero bytes after " << text::quoted(s);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TextLower, EveryCodePointAloneAndAtBlockEdges) {
  // Alone (the short tail), and with its first byte at the end of a 32-byte block, so that
  // the character crosses into the next block.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string ch = utf8_of(c);
    ASSERT_TRUE(same_lowercase(ch));
    for (size_t offset : {0, 29, 30, 31}) {
      ASSERT_TRUE(same_lowercase(std::string(offset, 'A') + ch + std::string(40, 'Z')));
    }
  }
}

TEST(TextLower, RandomTextInManyScriptsAndInvalidBytes) {
  const std::vector<std::string> pieces = {"A",
                                           "z",
                                           " ",
                                           "'",
                                           ".",
                                           "\xC3\x89",
                                           "\xC3\xA9",
                                           "\xC3\x97",
                                           "\xC3\x9F",
                                           "\xC4\xB0",
                                           "\xC4\xB1",
                                           "\xC5\x81",
                                           "\xC8\xBA",
                                           "\xCE\xA3",
                                           "\xCE\x86",
                                           "\xCE\x90",
                                           "\xCE\xA2",
                                           "\xCE\x91\xCE\xA3",
                                           "\xCF\x82",
                                           "\xCF\x8F",
                                           "\xD0\x81",
                                           "\xD0\x9F",
                                           "\xD0\xAF",
                                           "\xD1\xA0",
                                           "\xD4\xB1",
                                           "\xD5\x96",
                                           "\xD5\xA1",
                                           "\xCC\x81",
                                           "\xE1\xBA\xA0",
                                           "\xE2\x84\xAA",
                                           "\xE2\x80\x94",
                                           "\xE2\x80\x99",
                                           "\xE2\x93\x90",
                                           "\xE2\x92\xB6",
                                           "\xEA\x99\x80",
                                           "\xEF\xBC\xA1",
                                           "\xEF\xBC\x8C",
                                           "\xE4\xB8\xAD",
                                           "\xF0\x90\x90\x80",
                                           "\xF0\x9F\x9A\x80",
                                           "\xF0\x9E\xA4\x80",
                                           "\xFF",
                                           "\xC3",
                                           "\xE2\x84",
                                           "\x80",
                                           "\xF0\x9F",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int count = static_cast<int>(rng() % (i < 19900 ? 60 : 3000));
    for (int k = 0; k < count; ++k) s += pieces[pick(rng)];
    ASSERT_TRUE(same_lowercase(s));
  }
  for (int i = 0; i < 2000; ++i) {  // arbitrary bytes
    std::string s(rng() % 100, '\0');
    for (char& b : s) b = static_cast<char>(rng());
    ASSERT_TRUE(same_lowercase(s));
  }
}

TEST(TextBoundaries, CharCountAndFloor) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(text::char_count(s), 4u);
  EXPECT_EQ(text::char_count(""), 0u);
  const std::vector<std::pair<size_t, size_t>> floors = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto [index, expected] : floors) {
    EXPECT_EQ(text::floor_char_boundary(s, index), expected) << index;
  }
}

TEST(TextQuoted, Escapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain 'x'", R"("plain 'x'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n"s + '\0', R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      // Printable non-ASCII stays; NBSP (Zs), soft hyphen (Cf), line separator (Zl),
      // private use (Co) and an unassigned code point (Cn) are escaped.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD\""},
      {"\xC2\xA0\xC2\xAD\xE2\x80\xA8\xEE\x80\x80\xF4\x8F\xBF\xBF",
       R"("\u{a0}\u{ad}\u{2028}\u{e000}\u{10ffff}")"},
      // Combining marks are escaped even after a base letter.
      {"e\xCC\x81", R"("e\u{301}")"},
      // Grapheme-extending spacing mark U+09BE and ZWJ; skin-tone modifier stays.
      {"\xE0\xA6\xBE\xE2\x80\x8D\xF0\x9F\x8F\xBB", "\"\\u{9be}\\u{200d}\xF0\x9F\x8F\xBB\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
  }
}

}  // namespace

// The shell tool's bounded output collection must produce exactly the text that decoding and
// combining the whole output would, however the bytes arrive and however many there are.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "tools/filesystem/file_tools.hpp"
#include "tools/shell/output.hpp"

namespace {

namespace text = tovik::text;
namespace tools = tovik::tools;

// The result computed the direct way, from the whole streams.
std::string reference(const std::string& out, const std::string& err, std::optional<int> code) {
  // Stdout is shown whenever it has bytes. Stderr is shown only if its decoded text is not blank
  // after trimming, so stderr made only of white space adds nothing.
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back(text::decode_lossy(out));
  const std::string e = text::decode_lossy(err);
  if (!err.empty() && !text::trim(e).empty()) parts.push_back("STDERR:\n" + e);
  if (code) parts.push_back("\nExit code: " + std::to_string(*code));
  if (parts.empty()) return "(no output)";
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
  // Truncation counts characters, not bytes, and reports how many characters were left out.
  const size_t n = text::char_count(joined);
  if (n <= tools::kMaxOutputChars) return joined;
  // Each outer step moves past one lead byte and then skips continuation bytes (10xxxxxx), so the
  // cut never splits a character. For example, with "\xC3\xA9x" and a one-character limit, cut
  // stops at 2.
  size_t cut = 0;
  for (size_t c = 0; c < tools::kMaxOutputChars; ++c) {
    ++cut;
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
  }
  return joined.substr(0, cut) + "... (truncated, " + std::to_string(n - tools::kMaxOutputChars) +
         " more chars)";
}

// Feeds the data in random pieces of 1 to max_chunk bytes, so multi-byte sequences are split
// across feed calls. finish() then handles any unfinished sequence at the end.
tools::StreamCollector collect(const std::string& data, std::mt19937& rng, size_t max_chunk) {
  tools::StreamCollector c;
  std::uniform_int_distribution<size_t> len(1, max_chunk);
  for (size_t i = 0; i < data.size();) {
    const size_t n = std::min(len(rng), data.size() - i);
    c.feed(std::string_view(data).substr(i, n));
    i += n;
  }
  c.finish();
  return c;
}

// Text mixing ASCII, white space (also multi-byte), valid multi-byte characters and
// invalid or cut-short sequences.
enum class Mix { Any, White, Wide };
// Mix::White draws only white-space pieces, so stderr is often entirely blank and takes the
// not-shown path. Mix::Wide draws only four-byte and cut-short pieces, which need the most bytes
// per shown character.
std::string random_bytes(std::mt19937& rng, size_t pieces, Mix mix) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "xyz",
                                                   " ",
                                                   "\n",
                                                   "\t",
                                                   "\xC2\x85",
                                                   "\xE3\x80\x80",
                                                   "\xC3\xA9",
                                                   "\xE2\x82\xAC",
                                                   "\xF0\x9F\x98\x80",
                                                   "\xFF",
                                                   "\xC0\xAF",
                                                   "\xE2\x82",
                                                   "\xF0\x9F\x98",
                                                   "\xED\xA0\x80",
                                                   "\xF4\x90\x80\x80",
                                                   "\x80"};
  static const std::vector<std::string> kWhite = {" ",        "\n",           "\t",
                                                  "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\xA8"};
  // Four-byte characters: the shown text then needs the most bytes.
  static const std::vector<std::string> kWide = {"\xF0\x9F\x98\x80", "\xF0\x9F\x93\x81",
                                                 "\xF0\x9F\x98"};
  std::string s;
  for (size_t i = 0; i < pieces; ++i) {
    const auto& from = mix == Mix::White ? kWhite : mix == Mix::Wide ? kWide : kPieces;
    s += from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  }
  return s;
}

// The sizes sit on both sides of the truncation limit. A max_chunk of 7 gives many tiny feeds,
// while 70000 usually feeds a whole stream at once. The exit code is either absent or between -1
// and 254.
TEST(ExecOutput, MatchesWholeStreamDecodingForAnySplit) {
  std::mt19937 rng(12345);
  const std::vector<size_t> sizes = {0, 1, 3, 50, 2000, 4990, 5000, 9000, 9999, 12000, 40000};
  for (int round = 0; round < 300; ++round) {
    const size_t out_pieces = sizes[rng() % sizes.size()];
    const size_t err_pieces = sizes[rng() % sizes.size()];
    const std::string out = random_bytes(rng, out_pieces, rng() % 3 == 0 ? Mix::Wide : Mix::Any);
    const std::string err = random_bytes(rng, err_pieces, rng() % 3 == 0 ? Mix::White : Mix::Any);
    const std::optional<int> code =
        rng() % 2 ? std::nullopt : std::optional<int>(int(rng() % 256) - 1);
    const size_t max_chunk = rng() % 2 ? 7 : 70000;
    const auto o = collect(out, rng, max_chunk);
    const auto e = collect(err, rng, max_chunk);
    ASSERT_EQ(tools::combine_output(o, e, code), reference(out, err, code))
        << "round " << round << " sizes " << out.size() << "/" << err.size();
  }
}

// 200 chunks of 65536 bytes make 13,107,200 bytes, all counted in bytes() and chars(), while
// kept() stays within kKeepBytes. The result shows 10,000 of them and reports 13,097,200 more.
TEST(ExecOutput, KeepsBoundedMemoryAndCountsTheRest) {
  tools::StreamCollector c;
  const std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 200; ++i) c.feed(chunk);
  c.finish();
  EXPECT_EQ(c.bytes(), 200u << 16);
  EXPECT_EQ(c.chars(), 200u << 16);
  EXPECT_LE(c.kept().size(), tools::kKeepBytes);
  tools::StreamCollector none;
  const std::string result = tools::combine_output(c, none, std::nullopt);
  EXPECT_EQ(result, std::string(10000, 'x') + "... (truncated, " +
                        std::to_string((200u << 16) - 10000) + " more chars)");
}

// The sequence is split across two feeds and never finished. It counts as one replacement
// character, so "ok" plus it is 3 characters. In stderr the unfinished sequence also becomes a
// replacement, so stderr is not blank and is shown.
TEST(ExecOutput, SequenceCutAtTheEndCountsAsOneReplacement) {
  tools::StreamCollector out, err;
  out.feed("ok\xF0\x9F");
  out.feed("\x98");
  out.finish();
  err.feed(" \xE2\x80");  // white space, then an unfinished sequence: not blank
  err.finish();
  EXPECT_EQ(out.chars(), 3u);
  EXPECT_EQ(tools::combine_output(out, err, std::nullopt),
            "ok\xEF\xBF\xBD\nSTDERR:\n \xEF\xBF\xBD");
}

// Matches do not overlap: "aaa" holds "aa" once. An empty needle matches at every character
// boundary, so a 5-character string gives 6 and the empty string gives 1.
TEST(FileTools, CountsNonOverlappingOccurrences) {
  EXPECT_EQ(tools::count_occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(tools::count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(tools::count_occurrences("abcabc", "abc"), 2u);
  EXPECT_EQ(tools::count_occurrences("", ""), 1u);
  EXPECT_EQ(tools::count_occurrences("h\xC3\xA9llo", ""), 6u);  // one per char boundary
}

}  // namespace

// The session file format: the exact bytes written and the lenient reading of lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "session/file_reader.hpp"
#include "session/session.hpp"

namespace tovik::session {
namespace {

// Wraps the Message in a shared pointer. The extras default to empty, so most calls give only the
// role, the content and the timestamp.
MessagePtr msg(std::string role, std::string content, std::string ts, Extras extra = {}) {
  return std::make_shared<Message>(
      Message{std::move(role), std::move(content), std::move(ts), std::move(extra)});
}

// The parser may read a little past the text it is given.
Loaded parse(std::string text) {
  // Only the capacity grows; the size stays the same. The parser therefore sees exactly the given
  // text, and any read past its end still falls inside the string's own allocation.
  text.reserve(text.size() + kParsePadding);
  return parse_session_text(text);
}

// The expected bytes fix the layout. The metadata record comes first with _type, created_at,
// updated_at and metadata in that order, then one line per message. The nested metadata object
// comes out with its keys sorted ("a" before "z"), while a message's extras follow role, content
// and timestamp in the order they were given.
TEST(SessionFile, WritesMetadataRecordThenOneLinePerMessage) {
  SessionData s;
  s.key = "k";
  s.created_at = "2025-03-07T09:15:02.048113";
  s.updated_at = "2025-03-07T09:16:40.501277";
  s.metadata["lang"] = "en";
  s.metadata["nested"] = json::Object{{"z", 1}, {"a", 1.5}};
  s.messages.push_back(msg("user", "hello", "2025-03-07T09:16:40.501277",
                           {{"channel", "cli"}, {"n", 3}, {"ok", true}, {"none", nullptr}}));
  // The quote and newline must come out as \" and \n, while the non-ASCII bytes are written
  // through unescaped.
  s.messages.push_back(msg("assistant", "caf\xc3\xa9 \"q\"\n", "t2"));
  EXPECT_EQ(
      serialize(s),
      "{\"_type\":\"metadata\",\"created_at\":\"2025-03-07T09:15:02.048113\","
      "\"updated_at\":\"2025-03-07T09:16:40.501277\","
      "\"metadata\":{\"lang\":\"en\",\"nested\":{\"a\":1.5,\"z\":1}}}\n"
      "{\"role\":\"user\",\"content\":\"hello\",\"timestamp\":\"2025-03-07T09:16:40.501277\","
      "\"channel\":\"cli\",\"n\":3,\"ok\":true,\"none\":null}\n"
      "{\"role\":\"assistant\",\"content\":\"caf\xc3\xa9 \\\"q\\\"\\n\",\"timestamp\":\"t2\"}\n");
}

// Compares serialize against json::write_string for the same content, so the session writer must
// agree with the general JSON writer byte for byte.
TEST(SessionFile, EscapesEveryByteLikeTheJsonWriter) {
  // Every byte value that needs escaping, at every offset within an 8-byte block.
  std::string content;
  // Each block is 11 bytes: the byte c (1 to 0x7F), seven ASCII letters and one three-byte
  // sequence, giving 127 blocks in all.
  for (int c = 1; c < 0x80; ++c) {
    content.push_back(static_cast<char>(c));
    content += "abcdefg\xe2\x82\xac";
  }
  // Dropping 0 to 8 leading bytes moves every byte to a different offset relative to 8-byte
  // boundaries. Nine cuts cover all positions once.
  for (size_t cut = 0; cut < 9; ++cut) {
    SessionData s;
    s.messages.push_back(msg("r", content.substr(cut), ""));
    // A default SessionData writes empty created_at and updated_at strings and an empty metadata
    // object in its header line.
    std::string expected = R"({"_type":"metadata","created_at":"","updated_at":"","metadata":{}})";
    expected += "\n{\"role\":\"r\",\"content\":";
    json::write_string(expected, content.substr(cut));
    expected += ",\"timestamp\":\"\"}\n";
    EXPECT_EQ(serialize(s), expected) << "cut " << cut;
  }
}

// Checks that serialize and the reader are inverses. The content is long (3000 bytes) and ends in
// a tab and a control byte, which must survive escaping. The largest 64-bit unsigned integer and
// 0.1 must come back equal, so big integers stay exact and doubles round-trip.
TEST(SessionFile, RoundTripsThroughTheReader) {
  SessionData s;
  s.created_at = "c";
  s.metadata["m"] = json::Array{1, "x", nullptr};
  s.messages.push_back(msg("user", std::string(3000, 'x') + "\t\x01", "t",
                           {{"big", json::Value(18446744073709551615ull)}, {"f", 0.1}}));
  Loaded l = parse(serialize(s));
  ASSERT_EQ(l.status, LoadStatus::Loaded);
  ASSERT_EQ(l.messages.size(), 1u);
  EXPECT_EQ(l.messages[0]->content, s.messages[0]->content);
  EXPECT_EQ(l.messages[0]->extra, s.messages[0]->extra);
  EXPECT_EQ(l.metadata, s.metadata);
  EXPECT_TRUE(l.has_created_at);
  EXPECT_EQ(l.created_at, "c");
}

// A line with only spaces, tabs or a carriage return is skipped without effect. The CRLF ending of
// the first message is accepted. The line starting with invalid bytes is dropped. Message "b"
// survives, so the multi-byte sequences around its object are trimmed rather than making the line
// bad.
TEST(SessionFile, SkipsBlankLinesAndLinesThatAreNotUtf8) {
  Loaded l = parse(
      "\n   \n\t\r\n"
      "{\"role\":\"u\",\"content\":\"a\",\"timestamp\":\"t\"}\r\n"
      "\xff\xfe{\"role\":\"u\",\"content\":\"lost\",\"timestamp\":\"t\"}\n"
      "\xc2\xa0 {\"role\":\"u\",\"content\":\"b\",\"timestamp\":\"t\"} \xe3\x80\x80\n");
  // Lossy, not Loaded, reports that a line was dropped while the other lines were still used.
  EXPECT_EQ(l.status, LoadStatus::Lossy);
  ASSERT_EQ(l.messages.size(), 2u);
  EXPECT_EQ(l.messages[0]->content, "a");
  EXPECT_EQ(l.messages[1]->content, "b");
}

// Unlike a non-UTF-8 line, a line that is valid text but not a valid message voids the whole file:
// status Malformed, no messages and even the earlier metadata cleared. The last case shows that a
// repeated key is checked by its later value, here a null timestamp.
TEST(SessionFile, AnyBadLineDiscardsEverything) {
  const std::string good = "{\"role\":\"u\",\"content\":\"a\",\"timestamp\":\"t\"}\n";
  for (const char* bad : {
           "not json",
           "{\"role\":\"u\",\"content\":\"a\"}",                     // no timestamp
           "{\"role\":\"u\",\"content\":\"a\",\"timestamp\":5}",     // not a string
           "{\"role\":\"u\",\"content\":\"a\",\"timestamp\":\"t\"",  // cut short
           "[1,2]",                                                  // not an object
           "{\"role\":\"u\",\"content\":\"a\",\"timestamp\":\"t\",\"timestamp\":null}",
       }) {
    Loaded l =
        parse("{\"_type\":\"metadata\",\"metadata\":{\"k\":1}}\n" + good + bad + "\n" + good);
    EXPECT_EQ(l.status, LoadStatus::Malformed) << bad;
    EXPECT_TRUE(l.messages.empty()) << bad;
    EXPECT_TRUE(l.metadata.empty()) << bad;
  }
}

// Metadata objects from several records merge key by key, with a later record winning ("b" ends as
// 2). created_at takes the value from the last record.
TEST(SessionFile, MergesMetadataRecordsAndKeepsTheLastCreatedAt) {
  Loaded l = parse(
      "{\"_type\":\"metadata\",\"created_at\":\"first\",\"metadata\":{\"a\":1,\"b\":1}}\n"
      "{\"_type\":\"metadata\",\"created_at\":\"second\",\"metadata\":{\"b\":2,\"c\":3}}\n");
  EXPECT_EQ(l.metadata, (json::Object{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_TRUE(l.has_created_at);
  EXPECT_EQ(l.created_at, "second");

  // The later created_at of 7 is not a string, and it clears the earlier "first" instead of being
  // ignored. The array metadata adds nothing. Neither makes the file malformed.
  l = parse(
      "{\"_type\":\"metadata\",\"created_at\":\"first\"}\n"
      "{\"_type\":\"metadata\",\"created_at\":7,\"metadata\":[1]}\n");
  EXPECT_EQ(l.status, LoadStatus::Loaded);
  EXPECT_FALSE(l.has_created_at);
  EXPECT_TRUE(l.metadata.empty());
}

// Any member other than role, content and timestamp becomes an extra. A _type other than
// "metadata" leaves the line an ordinary message and keeps _type as an extra. The repeated "z"
// stays in its first position but takes its last value, 2.
TEST(SessionFile, OtherMembersBecomeExtraFieldsInFileOrder) {
  Loaded l = parse(
      "{\"_type\":\"note\",\"role\":\"user\",\"content\":\"x\",\"z\":1,\"timestamp\":\"t\","
      "\"a\":{\"y\":1,\"b\":2},\"z\":2}\n");
  ASSERT_EQ(l.messages.size(), 1u);
  const Extras expected = {{"_type", "note"}, {"z", 2}, {"a", json::Object{{"b", 2}, {"y", 1}}}};
  EXPECT_EQ(l.messages[0]->extra, expected);
}

// The value is above 18446744073709551615, so it cannot be held as a 64-bit integer. The reader
// keeps it as a double instead of rejecting the line.
TEST(SessionFile, ReadsIntegersBeyondSixtyFourBitsAsDoubles) {
  Loaded l = parse(
      "{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\",\"n\":1180591620717411303424}\n");
  ASSERT_EQ(l.status, LoadStatus::Loaded);
  ASSERT_EQ(l.messages.size(), 1u);
  ASSERT_TRUE(l.messages[0]->extra.at(0).second.is_double());
  EXPECT_DOUBLE_EQ(l.messages[0]->extra.at(0).second.as_double(), 1180591620717411303424.0);
}

// Each of the nine listed characters becomes one underscore. White space at both ends, including
// multi-byte sequences, is trimmed first, so "   " gives an empty key. ".." is returned unchanged.
TEST(SessionFile, SafeKey) {
  EXPECT_EQ(safe_key("telegram:12345"), "telegram_12345");
  EXPECT_EQ(safe_key(" a/b "), "a_b");
  EXPECT_EQ(safe_key("<>:\"/\\|?*"), "_________");
  EXPECT_EQ(safe_key("   "), "");
  EXPECT_EQ(safe_key("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(safe_key(".."), "..");
}

// The same header object is reused. The second call resets created_at from "c" to "", and a
// non-string updated_at also gives "". A message line or broken JSON returns false.
TEST(SessionFile, HeaderLine) {
  ListedHeader h;
  EXPECT_TRUE(parse_header_line(R"({"_type":"metadata","created_at":"c","updated_at":"u"})", h));
  EXPECT_EQ(h.created_at, "c");
  EXPECT_EQ(h.updated_at, "u");
  EXPECT_TRUE(parse_header_line(R"({"_type":"metadata","updated_at":1})", h));
  EXPECT_EQ(h.created_at, "");
  EXPECT_EQ(h.updated_at, "");
  EXPECT_FALSE(parse_header_line(R"({"role":"u","content":"x","timestamp":"t"})", h));
  EXPECT_FALSE(parse_header_line("{", h));
}

// ---- reading files in parts ------------------------------------------------------------------

class TempFile {
 public:
  // mkstemp overwrites the XXXXXX in the local array with a unique name and creates the file. The
  // name is copied only afterwards. EXPECT rather than ASSERT lets the test go on if the write
  // comes up short.
  explicit TempFile(const std::string& contents) {
    char name[] = "/tmp/session_file_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
    ::close(fd);
  }
  // Removing the file in the destructor deletes each round's file when the loop body ends.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ASSERT on the message counts returns before the loop, so the loop never indexes past the shorter
// list.
void expect_same(const Loaded& a, const Loaded& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  ASSERT_EQ(a.messages.size(), b.messages.size()) << what;
  for (size_t i = 0; i < a.messages.size(); ++i) {
    EXPECT_EQ(a.messages[i]->content, b.messages[i]->content) << what;
    EXPECT_EQ(a.messages[i]->extra, b.messages[i]->extra) << what;
  }
  EXPECT_EQ(a.metadata, b.metadata) << what;
  EXPECT_EQ(a.has_created_at, b.has_created_at) << what;
  EXPECT_EQ(a.created_at, b.created_at) << what;
}

// Uses 300 rounds from the fixed seed 12345, so any failure reproduces. Line kinds 0–2 are
// messages, 3–4 metadata records, 5 blank lines and 6 non-UTF-8 lines. pick(9) in every third
// round also allows kind 7 (not JSON) and the default case (no timestamp), which make the file
// Malformed.
TEST(SessionFile, ReadingInPartsGivesTheSameResult) {
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int lines = 1 + pick(12);
    for (int i = 0; i < lines; ++i) {
      const int kind = pick(round % 3 == 0 ? 9 : 7);  // bad lines in a third of the files
      const std::string pad(static_cast<size_t>(pick(40)), 'p');
      switch (kind) {
        case 0:
        case 1:
        case 2:
          text += R"({"role":"u","content":")" + pad + std::to_string(i) +
                  R"(","timestamp":"t","n":)" + std::to_string(i) + "}";
          break;
        case 3:
          text += R"({"_type":"metadata","created_at":"c)" + std::to_string(i) +
                  R"(","metadata":{"k)" + std::to_string(pick(3)) + R"(":)" + std::to_string(i) +
                  "}}";
          break;
        case 4:
          text += R"({"_type":"metadata","metadata":{"x":1}})";
          break;
        case 5:
          text += pick(2) ? "" : "   \r";
          break;
        case 6:
          text += "\xff" + pad;  // not UTF-8: skipped
          break;
        case 7:
          text += "{" + pad;  // not JSON
          break;
        default:
          text += R"({"role":"u","content":"x"})";  // no timestamp
      }
      // Every line but the last gets an ending, and the last gets one half the time. A quarter of
      // the endings are CRLF.
      if (i + 1 < lines || pick(2)) text += pick(4) ? "\n" : "\r\n";
    }
    const Loaded whole = parse(text);
    TempFile file(text);
    // Reading the file split into 1 to 7 parts must give exactly what parsing the whole text at
    // once gives.
    for (unsigned parts = 1; parts <= 7; ++parts) {
      FileLoad got = read_session_file(file.path(), parts);
      ASSERT_EQ(got.read, ReadStatus::Ok);
      // Message lines are kept as text until first asked for: decode them to compare.
      ASSERT_TRUE(got.loaded.messages.empty());
      // The pending lines and their buffers are moved into LazyMessages, and get() decodes them.
      const LazyMessages lazy(std::move(got.loaded.pending), std::move(got.loaded.buffers));
      got.loaded.messages = lazy.get();
      expect_same(got.loaded, whole, "parts " + std::to_string(parts) + " of:\n" + text);
    }
  }
}

// A path under a missing directory reports Missing, and is_regular is false.
TEST(SessionFile, MissingFile) {
  FileLoad got = read_session_file("/nonexistent/dir/x.jsonl");
  EXPECT_EQ(got.read, ReadStatus::Missing);
  EXPECT_FALSE(got.is_regular);
}

}  // namespace
}  // namespace tovik::session

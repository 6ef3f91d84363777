// The heartbeat file's emptiness rules and the test of the agent's reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "heartbeat/heartbeat.hpp"

using tovik::heartbeat::is_heartbeat_empty;
using tovik::heartbeat::is_heartbeat_ok;

// In these cases, headings, HTML comments (even one never closed) and bare boxes "- [ ]", "* [ ]",
// "- [x]" and "* [x]" hold no task once each line is trimmed of white space, including CR, tab and
// non-ASCII spaces. A missing file (nullopt) also counts as empty.
TEST(HeartbeatRules, LinesThatHoldNoTask) {
  for (const char* text : {
           "",
           "\n\n",
           "# Tasks\n",
           "#no space heading",
           "<!-- nothing yet -->",
           "<!-- opens only",
           "- [ ]\n* [ ]\n- [x]\n* [x]",
           "  - [ ]  \r\n\t# indented heading\r\n",
           "\u3000# ideographic space trimmed\n\u00a0",
       }) {
    EXPECT_TRUE(is_heartbeat_empty(std::string(text))) << text;
  }
  EXPECT_TRUE(is_heartbeat_empty(std::nullopt));
}

// A task is anything else, such as an uppercase "[X]", two spaces before the box, a lone "*", or a
// line that sits between comment markers placed on separate lines.
TEST(HeartbeatRules, LinesThatHoldATask) {
  for (const char* text : {
           "ok",
           "-->",
           "# Tasks\n- [ ] water the plants\n",
           "- [X]",
           "-  [ ]",
           "<!--\ninner line\n-->",
           "# heading\n\n \u00e9crire le rapport",
           "[ ]",
           "*",
       }) {
    EXPECT_FALSE(is_heartbeat_empty(std::string(text))) << text;
  }
}

// Matching ignores case and extra underscores, and the token may sit inside other text. A space, a
// hyphen or split letters break it.
TEST(HeartbeatRules, ReplyOkTest) {
  for (const char* reply :
       {"HEARTBEAT_OK", "heartbeat_ok.", "HeartbeatOK", "Nothing to do. HEARTBEAT_OK",
        "heart_beat__ok", "\u00e9t\u00e9 HEARTBEAT_OK \u00fc"}) {
    EXPECT_TRUE(is_heartbeat_ok(reply)) << reply;
  }
  for (const char* reply : {"HEARTBEAT OK", "HEARTBEAT-OK", "", "HEARTBEAT", "HEARTBEATO K"}) {
    EXPECT_FALSE(is_heartbeat_ok(reply)) << reply;
  }
}

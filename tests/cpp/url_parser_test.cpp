/*
 * Checks url::parse against outside conformance data and checks validate_url's results for chosen
 * inputs. Two data tests load JSON case lists through load_testdata, skip cases listed in
 * kIdnaLibraryDifferences, compare each outcome and component, and print pass counts. They call
 * GTEST_SKIP when the data cannot be loaded. A parameterised suite fixes the exact error text and
 * kind for rejected inputs, and a table test fixes the normalised href for accepted ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "common/url.hpp"

namespace {

namespace url = tovik::url;

#ifndef TOVIK_SHARED_TESTDATA
// With no directory defined, the path is "/" plus the file name. If no file is there, the data
// tests skip instead of failing.
#define TOVIK_SHARED_TESTDATA ""
#endif

// The outside conformance data lives beside the clone; without it the data tests skip.
bool load_testdata(const std::string& name, tovik::json::Value& out, std::string& why) {
  // Returns false with why filled in for two cases: the file cannot be opened, or its contents are
  // not valid JSON.
  const std::string path = std::string(TOVIK_SHARED_TESTDATA) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    why = "URL test data not found at " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  tovik::Result<tovik::json::Value> parsed = tovik::json::parse(text.str());
  if (!parsed) {
    why = "cannot read " + path + ": " + parsed.error().text;
    return false;
  }
  out = std::move(*parsed);
  return true;
}

// Hosts where the IDNA library's rules differ from the browsers' (it applies IDNA2008's
// stricter validity, hyphen and label-length rules and an older Unicode table): symbols
// such as U+2603 and U+2665 are refused there. Listed so that any other difference fails.
const std::set<std::string> kIdnaLibraryDifferences = {
    "ftp://%e2%98%83",    // U+2603
    "https://%e2%98%83",  // U+2603
    "a\xe2\x80\xa0--",    // U+2020, hyphens at 3 and 4
    "-\xe2\x80\xa0",      // leading hyphen
    "x01234567890123456789012345678901234567890123456789012345678901\xe2\x80\xa0",  // 64 code
                                                                                    // points
    "www.lookout\xe2\x80\xa7net",                                                   // U+2027
    "look\xe1\xa0\x8eout.net",                                                      // U+180E
    "look\xe2\x81\xabout.net",                                                      // U+206B
    "\xe2\x99\xa5.net",                                                             // U+2665
    "\xd3\x80.com",                                                                 // U+04C0
    "\xf0\xaf\xa1\xa8.com",                                                         // U+2F868
    "\xe2\x86\x83.com",                                                             // U+2183
};

// Returns "" for a missing or non-string member, so a component the data leaves out compares equal
// to an empty parser field.
std::string field(const tovik::json::Value& c, std::string_view key) {
  const tovik::json::Value* v = c.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Only cases with no base, or a null base, are absolute. Inputs in the difference set are counted
// in cases but then skipped, so outcome_ok cannot reach cases when any are listed.
TEST(UrlTestData, AbsoluteUrlsParseOrFailAsTheDataSays) {
  tovik::json::Value data;
  std::string why;
  if (!load_testdata("urltestdata.json", data, why)) GTEST_SKIP() << why;
  int cases = 0, outcome_ok = 0, web_cases = 0, web_href_ok = 0, other_href_ok = 0, other_cases = 0;
  for (const tovik::json::Value& c : data.as_array()) {
    if (!c.is_object()) continue;  // comments
    const tovik::json::Value* base = c.find("base");
    if (base != nullptr && !base->is_null()) continue;
    ++cases;
    const std::string input = field(c, "input");
    if (kIdnaLibraryDifferences.count(input) != 0) continue;
    const bool should_fail = c.find("failure") != nullptr;
    const tovik::Result<url::Url> r = url::parse(input);
    const url::Url* u = r ? &*r : nullptr;
    EXPECT_EQ(u == nullptr, should_fail) << "input: " << input;
    if ((u == nullptr) == should_fail) ++outcome_ok;
    // Components are compared only when both the data and the parser agree the input parses.
    if (should_fail || u == nullptr) continue;
    const std::string protocol = field(c, "protocol");
    const bool web = protocol == "http:" || protocol == "https:";
    (web ? web_cases : other_cases)++;
    if (u->href == field(c, "href")) (web ? web_href_ok : other_href_ok)++;
    EXPECT_EQ(u->href, field(c, "href")) << "input: " << input;
    EXPECT_EQ(u->scheme + ":", protocol) << "input: " << input;
    EXPECT_EQ(u->username, field(c, "username")) << "input: " << input;
    EXPECT_EQ(u->password, field(c, "password")) << "input: " << input;
    EXPECT_EQ(u->host, field(c, "hostname")) << "input: " << input;
    // An absent port must match "", so the parser must leave out a port the data omits, such as a
    // scheme's default.
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", field(c, "port")) << "input: " << input;
    EXPECT_EQ(u->path, field(c, "pathname")) << "input: " << input;
    // A present but empty query maps to "", as does an absent one, because the data gives "" for
    // search in both cases.
    EXPECT_EQ(u->query && !u->query->empty() ? "?" + *u->query : "", field(c, "search"))
        << "input: " << input;
    EXPECT_EQ(u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "", field(c, "hash"))
        << "input: " << input;
  }
  std::printf("absolute cases: %d/%d outcomes; href http(s) %d/%d, other schemes %d/%d\n",
              outcome_ok, cases, web_href_ok, web_cases, other_href_ok, other_cases);
}

// Each host is placed in an https URL. A missing or null output means parsing must fail; otherwise
// the parsed host must equal the output.
TEST(UrlTestData, HostsConvertToAsciiAsTheDataSays) {
  tovik::json::Value data;
  std::string why;
  if (!load_testdata("toascii.json", data, why)) GTEST_SKIP() << why;
  int cases = 0, ok = 0;
  for (const tovik::json::Value& c : data.as_array()) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = field(c, "input");
    if (kIdnaLibraryDifferences.count(input) != 0) continue;
    const tovik::json::Value* output = c.find("output");
    const tovik::Result<url::Url> r = url::parse("https://" + input + "/x");
    const url::Url* u = r ? &*r : nullptr;
    const bool agrees = output == nullptr || output->is_null()
                            ? u == nullptr
                            : u != nullptr && u->host == output->as_string();
    // r.error() is read only when parsing failed, because the ternary picks u->host whenever u is
    // set.
    EXPECT_TRUE(agrees) << "input: " << input << " got: " << (u ? u->host : r.error().text);
    ok += agrees;
  }
  std::printf("host cases: %d/%d\n", ok, cases);
}

struct Rejected {
  const char* input;
  const char* message;
};

// Each Rejected case supplies an input and the exact error text validate_url must return.
class ValidateUrlRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(ValidateUrlRejects, WithTheParsersDescription) {
  const auto r = url::validate_url(GetParam().input);
  ASSERT_FALSE(r.ok()) << GetParam().input;
  EXPECT_EQ(r.error().text, GetParam().message);
  // Every rejection, whether of the scheme or of the URL's syntax, is reported with the Value
  // kind.
  EXPECT_EQ(r.error().kind, tovik::Error::Kind::Value);
}

// The scheme in the message is lower-cased ("FILE" gives 'file'). An empty input and a
// scheme-relative input fail as relative before any scheme check.
INSTANTIATE_TEST_SUITE_P(
    Messages, ValidateUrlRejects,
    ::testing::Values(Rejected{"ftp://example.com/", "Only http/https allowed, got 'ftp'"},
                      Rejected{"mailto:x", "Only http/https allowed, got 'mailto'"},
                      Rejected{"FILE:///etc/passwd", "Only http/https allowed, got 'file'"},
                      Rejected{"example.com", "relative URL without a base"},
                      Rejected{"//example.com/", "relative URL without a base"},
                      Rejected{"", "relative URL without a base"},
                      Rejected{"http://", "empty host"}, Rejected{"https://user@/", "empty host"},
                      Rejected{"http://:80/", "empty host"},
                      Rejected{"http://a:65536/", "invalid port number"},
                      Rejected{"http://a:8o/", "invalid port number"},
                      Rejected{"http://1.2.3.256/", "invalid IPv4 address"},
                      Rejected{"http://0x100000000/", "invalid IPv4 address"},
                      Rejected{"http://[1::2::3]/", "invalid IPv6 address"},
                      Rejected{"http://[::1/", "invalid IPv6 address"},
                      Rejected{"http://exa mple.com/", "invalid domain character"},
                      Rejected{"http://a%25b/", "invalid domain character"},
                      Rejected{"http://xn--te\xc5\xa1la/", "invalid international domain name"},
                      Rejected{"http://\xef\xbf\xbd.com/", "invalid international domain name"}));

// Covers case folding of scheme and host, trimming of surrounding white space, removal of dot
// segments, encoding of spaces in the query and fragment and of "@" in the password, dropping of a
// default port, numeric IPv4 forms, compressing of IPv6, punycode for a non-ASCII host, and
// backslashes read as slashes.
TEST(ValidateUrl, AcceptsAndNormalisesHttpUrls) {
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"  https://Example.com:443/a/./b/../c?q r#f g\n", "https://example.com/a/c?q%20r#f%20g"},
      {"http://user:p@ss@h:8080/%7e", "http://user:p%40ss@h:8080/%7e"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"https://B\xc3\xbc"
       "cher.de/",
       "https://xn--bcher-kva.de/"},
      {"http:\\\\example.com\\x", "http://example.com/x"},
  };
  for (const auto& c : cases) {
    const auto r = url::validate_url(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text;
    EXPECT_EQ(r->href, c.href);
  }
}

}  // namespace

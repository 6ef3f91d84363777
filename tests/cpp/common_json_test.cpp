/*
 * Tests the JSON module: number and string writing, compact and pretty output, parsing, and value
 * accessors. Doubles and floats are written in the fewest digits that read back exactly, in plain
 * notation across a middle range and in scientific notation outside it. Whole Values are written
 * with object keys sorted by unsigned byte, while Writer keeps keys in the order they are given.
 * Parsing is checked for which numeric kind each number becomes, for strictness on malformed input
 * and for handling of duplicate keys. parse_into is the shared entry point for every parse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

using tovik::json::Array;
using tovik::json::Object;
using tovik::json::ParseOptions;
using tovik::json::Value;

// Parses `text` into `out`; false, with the error text in `message`, on failure.
bool parse_into(std::string_view text, Value& out, std::string& message,
                const ParseOptions& opts = {}) {
  // Any failure must have Error::Kind::Value. On failure out is left unchanged and only message is
  // set.
  tovik::Result<Value> parsed = tovik::json::parse(text, opts);
  if (!parsed) {
    EXPECT_EQ(parsed.error().kind, tovik::Error::Kind::Value);
    message = parsed.error().text;
    return false;
  }
  out = std::move(*parsed);
  return true;
}

// Writes into a fresh string, so the result is exactly what write_double emits for d.
std::string dbl(double d) {
  std::string out;
  tovik::json::write_double(out, d);
  return out;
}

std::string flt(float f) {
  std::string out;
  tovik::json::write_float(out, f);
  return out;
}

struct DoubleCase {
  double value;
  const char* text;
};

// Values from 1e-5 up to 1e15 are written in plain form, always with a fractional digit (".0").
// Below and above that range the form is scientific, with no "+" and no leading zeros in the
// exponent. 9007199254740993.0 cannot be held as a double and becomes ...992, which is what gets
// written. The widened floats show the double's digits, not the float's.
TEST(JsonWriteDouble, LayoutAcrossDecades) {
  const std::vector<DoubleCase> cases = {
      {1e-7, "1e-7"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {1e-4, "0.0001"},
      {1e-3, "0.001"},
      {0.01, "0.01"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {10.0, "10.0"},
      {100.0, "100.0"},
      {1e3, "1000.0"},
      {1e6, "1000000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {1e21, "1e21"},
      {1e22, "1e22"},
      {-1e-7, "-1e-7"},
      {-1e15, "-1000000000000000.0"},
      {-1e16, "-1e16"},
      {-0.0001, "-0.0001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {1.5e-7, "1.5e-7"},
      {1.5e-5, "0.000015"},
      {123.456, "123.456"},
      {1e100, "1e100"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567.125, "1234567.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {static_cast<double>(0.2f), "0.20000000298023224"},
      {static_cast<double>(1.0f / 3.0f), "0.3333333432674408"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbl(c.value), c.text) << "value " << c.value;
  }
}

TEST(JsonWriteDouble, NonFiniteIsNull) {
  EXPECT_EQ(dbl(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(dbl(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(dbl(std::nan("")), "null");
  EXPECT_EQ(flt(std::numeric_limits<float>::quiet_NaN()), "null");
}

// Exact equality holds only if the writer emits enough digits for every magnitude.
TEST(JsonWriteDouble, EveryWrittenDoubleReadsBackTheSame) {
  // Many digit counts and exponents, including the plain/scientific borders.
  for (double base : {1.0, 1.2345678901234567, 9.999999999999998, 3.3333333333333335}) {
    // Steps of 7 from -320 reach subnormals at the low end, and base * 10^305 stays below the
    // largest double at the top.
    for (int e = -320; e <= 305; e += 7) {
      const double d = base * std::pow(10.0, e);
      Value parsed;
      std::string err;
      ASSERT_TRUE(parse_into(dbl(d), parsed, err)) << dbl(d) << ": " << err;
      double back;
      ASSERT_TRUE(parsed.get_number(back));
      EXPECT_EQ(back, d) << dbl(d);
    }
  }
}

// write_float picks the shortest digits for single precision, so 0.2f is "0.2" here but
// "0.20000000298023224" once widened to double.
TEST(JsonWriteFloat, ShortestForSinglePrecision) {
  EXPECT_EQ(flt(0.2f), "0.2");
  EXPECT_EQ(flt(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(flt(1.0f), "1.0");
  EXPECT_EQ(flt(-0.0f), "-0.0");
  EXPECT_EQ(flt(1e16f), "1e16");
  EXPECT_EQ(flt(1e-7f), "1e-7");
  EXPECT_EQ(flt(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(flt(1e-45f), "1e-45");
}

TEST(JsonWriteString, Escaping) {
  std::string out;
  tovik::json::write_string(out, std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f", 13) + '\0' +
                                     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/");
  EXPECT_EQ(out,
            "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\\u0000"
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\"");
}

// The block scanner must find a byte that needs escaping wherever it falls in a long text.
TEST(JsonWriteString, SpecialByteAtEveryOffsetOfALongText) {
  // A 150-byte text spans several scanner blocks, and each special byte is tried at every offset.
  for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (size_t at = 0; at < 150; ++at) {
      std::string text(150, 'a');
      text[at] = special;
      std::string out;
      tovik::json::write_string(out, text);
      std::string expected = "\"" + std::string(at, 'a');
      switch (special) {
        case '"':
          expected += "\\\"";
          break;
        case '\\':
          expected += "\\\\";
          break;
        case '\n':
          expected += "\\n";
          break;
        case '\x01':
          expected += "\\u0001";
          break;
        default:
          expected += "\\u001f";
          break;
      }
      // 150 bytes minus the at bytes before the special and the special itself leaves 149 - at.
      expected += std::string(149 - at, 'a') + "\"";
      ASSERT_EQ(out, expected) << "offset " << at;
    }
  }
}

// Keys come out sorted (a, b, big, c, d) whatever the construction order. Empty containers stay as
// {} and [] even in pretty form. UINT64_MAX is printed exactly. Pretty form indents two spaces,
// puts ": " after keys and ends without a newline.
TEST(JsonWrite, CompactAndPretty) {
  Value v = Object{
      {"b", Array{1, -2, 2.5, true, false, nullptr, "x"}},
      {"a", Object{}},
      {"c", Array{}},
      {"d", Object{{"z", 1}, {"y", Array{Object{{"k", "v"}}}}}},
      {"big", static_cast<uint64_t>(18446744073709551615ull)},
  };
  EXPECT_EQ(tovik::json::to_string(v),
            R"({"a":{},"b":[1,-2,2.5,true,false,null,"x"],"big":18446744073709551615,)"
            R"("c":[],"d":{"y":[{"k":"v"}],"z":1}})");
  EXPECT_EQ(tovik::json::to_pretty_string(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    true,\n"
            "    false,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"y\": [\n"
            "      {\n"
            "        \"k\": \"v\"\n"
            "      }\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(tovik::json::to_pretty_string(Value(Array{})), "[]");
  EXPECT_EQ(tovik::json::to_pretty_string(Value("s")), "\"s\"");
}

// Bytes compare unsigned, so the 0xC3 that starts "é" sorts after 'z' (0x7A), and 'A' (0x41) sorts
// before '_' (0x5F).
TEST(JsonWrite, ObjectKeysInUnsignedByteOrder) {
  Object o{{"\xC3\xA9", 1}, {"z", 2}, {"A", 3}, {"_", 4}};
  EXPECT_EQ(tovik::json::to_string(o), "{\"A\":3,\"_\":4,\"z\":2,\"\xC3\xA9\":1}");
}

// Keys appear in call order, yet the Object passed to value() is still written with sorted keys
// ("a" before "b"). number_f32 gives float digits, while number(0.2f) gives the widened double's
// digits.
TEST(JsonWriter, DeclaredOrderCompact) {
  std::string out;
  tovik::json::Writer w(out);
  w.begin_object();
  w.key("_type");
  w.string("metadata");
  w.key("n");
  w.int64(-3);
  w.key("u");
  w.uint64(18446744073709551615ull);
  w.key("f");
  w.number_f32(0.2f);
  w.key("d");
  w.number(0.2f);
  w.key("list");
  w.begin_array();
  w.null();
  w.boolean(true);
  w.begin_object();
  w.end_object();
  w.value(Object{{"b", 1}, {"a", Array{}}});
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"_type":"metadata","n":-3,"u":18446744073709551615,"f":0.2,)"
                 R"("d":0.20000000298023224,"list":[null,true,{},{"a":[],"b":1}],"empty":[]})");
}

// The pretty Writer lays out output like to_pretty_string: empty containers stay on one line, and
// a nested Value is indented at the current depth.
TEST(JsonWriter, PrettyMatchesStoreLayout) {
  std::string out;
  tovik::json::Writer w(out, true);
  w.begin_object();
  w.key("version");
  w.int64(1);
  w.key("jobs");
  w.begin_array();
  w.begin_object();
  w.key("id");
  w.string("j\xC3\xA9");
  w.key("state");
  w.begin_object();
  w.key("atMs");
  w.null();
  w.end_object();
  w.key("meta");
  w.value(Object{{"k", Array{1}}});
  w.key("none");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"version\": 1,\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"id\": \"j\xC3\xA9\",\n"
            "      \"state\": {\n"
            "        \"atMs\": null\n"
            "      },\n"
            "      \"meta\": {\n"
            "        \"k\": [\n"
            "          1\n"
            "        ]\n"
            "      },\n"
            "      \"none\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
}

// Integers that fit int64 are held signed, so "-0" is integer 0. Larger values up to UINT64_MAX
// are held unsigned, and anything beyond either range becomes a double. A fraction or exponent
// always gives a double. "1e-400" underflows to 0.0, but "1e400" is rejected.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"0", Value(0)},
      {"-0", Value(0)},
      {"9223372036854775807", Value(INT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"9223372036854775808", Value(static_cast<uint64_t>(9223372036854775808ull))},
      {"18446744073709551615", Value(static_cast<uint64_t>(18446744073709551615ull))},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"100000000000000000000000000000", Value(1e29)},
      {"1.0", Value(1.0)},
      {"1E2", Value(100.0)},
      {"-1.5e-7", Value(-1.5e-7)},
      {"1e-400", Value(0.0)},
  };
  for (const auto& c : cases) {
    Value v;
    std::string err;
    ASSERT_TRUE(parse_into(c.text, v, err)) << c.text << ": " << err;
    // Comparing the variant index pins the stored kind, not just the numeric value.
    EXPECT_EQ(v.v.index(), c.expected.v.index()) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

// Long digit runs inside strings stay text. The same digits as a number inside an array become the
// nearest double.
TEST(JsonParse, BigIntegersInsideStructuresAndStringsLeftAlone) {
  Value v;
  std::string err;
  ASSERT_TRUE(parse_into(
      R"({"s":"123456789012345678901234567890","n":[123456789012345678901234567890,-1]})", v, err))
      << err;
  EXPECT_EQ(v.find("s")->as_string(), "123456789012345678901234567890");
  EXPECT_EQ(v.find("n")->as_array()[0], Value(1.2345678901234568e29));
  EXPECT_EQ(v.find("n")->as_array()[1], Value(-1));
}

TEST(JsonParse, StructuresStringsAndRoundTrip) {
  const std::string text =
      R"( {"b":[true,false,null,"x\u00e9\n\"",{"k":{}}],"a":-1.25,"\u20ac":[]} )";
  Value v;
  std::string err;
  ASSERT_TRUE(parse_into(text, v, err)) << err;
  EXPECT_EQ(tovik::json::to_string(v),
            "{\"a\":-1.25,\"b\":[true,false,null,\"x\xC3\xA9\\n\\\"\",{\"k\":{}}],"
            "\"\xE2\x82\xAC\":[]}");
  Value again;
  ASSERT_TRUE(parse_into(tovik::json::to_pretty_string(v), again, err));
  EXPECT_EQ(again, v);
}

TEST(JsonParse, EscapedNulAndSurrogatePairs) {
  Value v;
  std::string err;
  ASSERT_TRUE(parse_into(R"("a\u0000b\ud83d\ude00")", v, err)) << err;
  EXPECT_EQ(v.as_string(), std::string("a\0b\xF0\x9F\x98\x80", 7));
}

// By default the last duplicate wins (a = 3). reject_duplicates fails at any depth and names the
// key, while the same key in separate objects is still allowed.
TEST(JsonParse, DuplicateKeys) {
  Value v;
  std::string err;
  ASSERT_TRUE(parse_into(R"({"a":1,"b":2,"a":3})", v, err));
  EXPECT_EQ(v, Value(Object{{"a", 3}, {"b", 2}}));

  ParseOptions strict;
  strict.reject_duplicates = true;
  EXPECT_FALSE(parse_into(R"({"x":{"a":1,"a":3}})", v, err, strict));
  EXPECT_EQ(err, "duplicate field `a`");
  EXPECT_TRUE(parse_into(R"([{"a":1},{"a":2}])", v, err, strict));
}

// Covers truncation, trailing commas and trailing data, leading zeros, bare dots, overflow, bad
// literals, raw tabs, lone surrogate escapes and invalid UTF-8 (stray, truncated, encoded
// surrogate, overlong). Every entry must fail with a non-empty message.
TEST(JsonParse, RejectsInvalidDocuments) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "1e400",
      "-",
      "tru",
      "truex",
      "nul",
      "1 2",
      "[1] x",
      "{}}",
      "'a'",
      "\"tab\there\"",
      "\"\\ud800\"",
      "\"\\x\"",
      "\"unterminated",
      "\"\xff\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "[\"ok\", \"\xC0\xAF\"]",
      "NaN",
      "[123456789012345678901234567890",
  };
  for (const auto& text : bad) {
    Value v;
    std::string err;
    EXPECT_FALSE(parse_into(text, v, err)) << "accepted: " << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// A default string_view, with zero length, must fail and give a message just as "" does.
TEST(JsonParse, EmptyViewAndMessages) {
  Value v;
  std::string err;
  EXPECT_FALSE(parse_into(std::string_view(), v, err));
  EXPECT_FALSE(err.empty());
}

// 100000 levels of nesting must come back as a parse failure.
TEST(JsonParse, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Value v;
  std::string err;
  EXPECT_FALSE(parse_into(deep, v, err));
}

// get_int64 accepts the integral double 2.0. It refuses 2^63, which is outside int64, and refuses
// strings. find returns nullptr for a missing key and when called on a non-object.
TEST(JsonValue, Accessors) {
  Value v = Object{{"n", 2.0}, {"i", 7}, {"u", static_cast<uint64_t>(1) << 63}, {"s", "x"}};
  int64_t i;
  EXPECT_TRUE(v.find("n")->get_int64(i));
  EXPECT_EQ(i, 2);
  EXPECT_FALSE(v.find("u")->get_int64(i));
  EXPECT_FALSE(v.find("s")->get_int64(i));
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value("x").find("a"), nullptr);
  // Unsigned values that fit a signed integer are held as signed, like the reader does.
  EXPECT_TRUE(Value(static_cast<uint64_t>(5)).is_int64());
  EXPECT_TRUE(Value(static_cast<size_t>(5)) == Value(5));
}

}  // namespace

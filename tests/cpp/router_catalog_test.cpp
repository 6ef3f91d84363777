/*
 * Tests the router catalogue: strict decimal parsing of price texts, merging a JSON model list
 * into a Catalog, overlaying built-in values, and building the model-list URL. merge_model_list
 * either accepts a whole body and applies its entries in order, or rejects it and leaves the
 * catalogue untouched. price and context_length return empty optionals for models that are absent
 * or unusable. model_list_url reads an environment variable on each call, so the last test sets it
 * and unsets it around its checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "router/catalog.hpp"

namespace {

using namespace tovik::router;

// Accepted forms include a leading sign, digits missing on one side of the point, an upper-case
// exponent and spellings of infinity; an overflowing exponent gives HUGE_VAL and an underflowing
// one gives 0.0 rather than a failure.
TEST(RouterCatalog, DecimalTextsReadTheStrictWay) {
  struct Case {
    const char* text;
    double value;
  };
  for (const Case& c :
       {Case{"0.00001", 0.00001}, Case{"+2", 2.0}, Case{"-1.5e-3", -0.0015}, Case{"5.", 5.0},
        Case{".5", 0.5}, Case{"1E2", 100.0}, Case{"1e400", HUGE_VAL}, Case{"1e-400", 0.0},
        Case{"Infinity", HUGE_VAL}, Case{"-inf", -HUGE_VAL}}) {
    auto v = parse_decimal(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // The comparison is exact; this holds because each expected literal is rounded by the compiler
    // to the same nearest double, e.g. "-1.5e-3" and -0.0015.
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN never compares equal to itself, so it is checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
  // The parser takes no partial match: surrounding spaces, a lone sign or point, an exponent
  // without digits, hex, comma or underscore separators, a doubled sign and a cut-off infinity
  // spelling are all refused.
  for (const char* bad : {"", " 1", "1 ", "abc", "1e", "e5", ".", "+", "0x10", "1,5", "--1", "1e+",
                          "infin", "1_000"}) {
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
  }
}

TEST(RouterCatalog, ModelListEntriesApplyInOrder) {
  Catalog c;
  // The body is accepted even though one completion text is unusable, one id repeats, and unknown
  // keys appear at both levels.
  ASSERT_TRUE(merge_model_list(R"({"data":[
      {"id":"a/x","context_length":4096,"pricing":{"prompt":"0.000001","completion":"0.00001"}},
      {"id":"a/prompt-only","pricing":{"prompt":"0.000002","completion":null}},
      {"id":"a/bad-completion","pricing":{"prompt":"0.000002","completion":"n/a"}},
      {"id":"a/no-pricing","context_length":77},
      {"id":"a/null-pricing","context_length":88,"pricing":null},
      {"id":"a/dup","context_length":1},{"id":"a/dup","context_length":2},
      {"id":"a/extra","architecture":{"modality":5},"context_length":null}
    ],"other":[1,2]})",
                               c));
  // The price is the completion price per token scaled by one million: "0.00001" gives 10.0.
  EXPECT_NEAR(*c.price("a/x"), 10.0, 1e-9);
  EXPECT_EQ(*c.context_length("a/x"), 4096u);
  // A null completion falls back to the prompt price, so "0.000002" gives 2.0.
  EXPECT_NEAR(*c.price("a/prompt-only"), 2.0, 1e-9);
  EXPECT_FALSE(c.price("a/bad-completion").has_value());  // no fallback to the prompt price
  // Entries without pricing, or with null pricing, still record their context length.
  EXPECT_EQ(*c.context_length("a/no-pricing"), 77u);
  EXPECT_EQ(*c.context_length("a/null-pricing"), 88u);
  // For a repeated id the later entry wins, so the length is 2 rather than 1.
  EXPECT_EQ(*c.context_length("a/dup"), 2u);
  // A null context_length is accepted but records no length.
  EXPECT_FALSE(c.context_length("a/extra").has_value());
  EXPECT_FALSE(c.price("A/X").has_value());  // names are exact
}

// Each bad entry follows a good one, and the good one must not survive, so merging is all or
// nothing.
TEST(RouterCatalog, AWrongTypeAnywhereDiscardsTheWholeBody) {
  const std::string good = R"({"id":"ok/model","context_length":5})";
  for (const std::string& bad : {
           // Rules shown by these cases: context_length must be a plain non-negative JSON integer
           // (no fraction, no exponent, not a string) that fits in 64 bits; id must be a present
           // string; pricing must be an object or null, and its fields strings or null; each entry
           // must be an object.
           std::string(R"({"id":"m","context_length":4096.5})"),
           std::string(R"({"id":"m","context_length":4096.0})"),
           std::string(R"({"id":"m","context_length":-1})"),
           std::string(R"({"id":"m","context_length":"4096"})"),
           std::string(R"({"id":"m","context_length":1e3})"),
           std::string(R"({"id":"m","context_length":18446744073709551616})"),
           std::string(R"({"id":7})"),
           std::string(R"({"name":"m"})"),
           std::string(R"({"id":"m","pricing":{"completion":0.00001}})"),
           std::string(R"({"id":"m","pricing":{"prompt":true}})"),
           std::string(R"({"id":"m","pricing":"free"})"),
           std::string(R"(["m"])"),
       }) {
    Catalog c;
    EXPECT_FALSE(merge_model_list(R"({"data":[)" + good + "," + bad + "]}", c)) << bad;
    // An empty context_lengths shows that nothing from the good entry was kept.
    EXPECT_TRUE(c.context_lengths.empty()) << bad;
  }
  // Whole bodies are refused when they are empty, are not an object, lack a data array, have
  // trailing text, or are not valid JSON at all.
  for (const char* body : {"", "null", "[]", R"({"data":null})", R"({"data":{}})", R"({})",
                           R"({"data":[]} trailing)", "\xFF"}) {
    Catalog c;
    EXPECT_FALSE(merge_model_list(body, c)) << body;
  }
  Catalog big;
  EXPECT_TRUE(
      merge_model_list(R"({"data":[{"id":"m","context_length":18446744073709551615}]})", big));
  // 2^64 - 1 is the largest length accepted; one more is refused in the loop above.
  EXPECT_EQ(*big.context_length("m"), UINT64_MAX);
}

// Built-in values replace fetched ones for the listed models, but for the meta-llama model a
// fetched price and length are kept.
TEST(RouterCatalog, BuiltInValuesOverrideExceptTheDefaultOnlyModel) {
  Catalog c;
  ASSERT_TRUE(merge_model_list(R"({"data":[
      {"id":"openai/gpt-4o-mini","context_length":1,"pricing":{"completion":"0.5"}},
      {"id":"meta-llama/Llama-3.1-8B-Instruct","context_length":8192,
       "pricing":{"completion":"0.0000001"}}]})",
                               c));
  apply_builtin_values(c);
  // The built-in 0.6 replaces the fetched 0.5 per token, which would scale to 500000.
  EXPECT_EQ(*c.price("openai/gpt-4o-mini"), 0.6);
  EXPECT_EQ(*c.context_length("openai/gpt-4o-mini"), 128000u);
  // The fetched 0.0000001 per token scales to 0.1 and is kept over the built-in 0.0.
  EXPECT_NEAR(*c.price("meta-llama/Llama-3.1-8B-Instruct"), 0.1, 1e-12);
  EXPECT_EQ(*c.context_length("meta-llama/Llama-3.1-8B-Instruct"), 8192u);

  Catalog empty;
  apply_builtin_values(empty);
  // Applied to an empty catalogue, the built-ins hold eight prices.
  EXPECT_EQ(empty.prices.size(), 8u);
  EXPECT_EQ(*empty.price("meta-llama/Llama-3.1-8B-Instruct"), 0.0);
  EXPECT_EQ(*empty.context_length("moonshotai/kimi-k2.5"), 131072u);
}

TEST(RouterCatalog, UrlComesFromTheEnvironmentAtRequestTime) {
  setenv("TOVIK_OPENROUTER_BASE_URL", "http://127.0.0.1:1/", 1);
  // A trailing slash on the base is not doubled when the path is appended.
  EXPECT_EQ(model_list_url(), "http://127.0.0.1:1/api/v1/models");
  unsetenv("TOVIK_OPENROUTER_BASE_URL");
  // With the variable unset, the default public host is used.
  EXPECT_EQ(model_list_url(), "https://openrouter.ai/api/v1/models");
  // Only http and https are spoken.
  EXPECT_FALSE(fetch("file:///etc/hostname").has_value());
  EXPECT_FALSE(fetch("ftp://127.0.0.1:1/x").has_value());
}

}  // namespace

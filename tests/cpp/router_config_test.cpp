/*
 * Tests which models count as available for a configured list of providers, and which tier map
 * follows from it. set_available_providers keeps process-wide state that is read by
 * is_model_available and available_tier_model_map. Each test therefore resets that state
 * afterwards, through TearDown or an explicit reset_available_providers, so later tests see the
 * unset default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/config.hpp"

namespace {

using namespace tovik::router;

// One table row: the providers to set, the model ids that must then be available, and those that
// must not.
struct ProviderCase {
  std::vector<std::string> providers;
  std::vector<std::string> available;
  std::vector<std::string> unavailable;
};

class RouterProviders : public ::testing::TestWithParam<ProviderCase> {
 protected:
  // The provider list is global, so it is cleared after every row.
  void TearDown() override { reset_available_providers(); }
};

TEST_P(RouterProviders, PrefixRule) {
  set_available_providers(GetParam().providers);
  for (const std::string& m : GetParam().available) EXPECT_TRUE(is_model_available(m)) << m;
  for (const std::string& m : GetParam().unavailable) EXPECT_FALSE(is_model_available(m)) << m;
}

// Rules shown by the rows: a name admits ids that start with that exact name plus "/", matched
// case-sensitively with no trimming; "gemini" also admits "google/" ids; "nvidia" admits
// moonshotai ids but not its own prefix; "openrouter" admits every id, even an empty one; an empty
// list admits nothing; an unknown name admits nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterProviders,
    ::testing::Values(
        ProviderCase{{"openai"}, {"openai/o3", "openai/"}, {"OpenAI/o3", "anthropic/x", ""}},
        ProviderCase{{"gemini"}, {"google/gemma-3", "gemini/pro"}, {"googl/x", "openai/o3"}},
        ProviderCase{{"nvidia"}, {"moonshotai/kimi-k2.5"}, {"nvidia/x"}},
        ProviderCase{{"moonshotai"}, {"moonshotai/kimi-k2.5"}, {"nvidia/x"}},
        ProviderCase{{"zhipu", "minimax"}, {"zhipu/glm", "minimax/minimax-m2"}, {"openai/o3"}},
        ProviderCase{{"openrouter", "whatever"}, {"meta-llama/Llama-3.1-8B-Instruct", "", "x"}, {}},
        ProviderCase{{}, {}, {"openai/o3", "", "meta-llama/Llama-3.1-8B-Instruct"}},
        ProviderCase{{"OpenAI", " openai", "openai "}, {}, {"openai/o3"}},
        ProviderCase{{"unknown"}, {}, {"unknown/model"}}));

// In the reset state every id is available, and the tier map is the default one.
TEST(RouterConfig, UnsetMeansEverythingAndTheDefaults) {
  reset_available_providers();
  for (const char* m : {"meta-llama/Llama-3.1-8B-Instruct", "", "anything"}) {
    EXPECT_TRUE(is_model_available(m));
  }
  EXPECT_EQ(available_tier_model_map(), tier_model_map());
}

// Each expected map has four model ids; deepseek borrows an anthropic model for the third slot,
// while gemini, nvidia and an empty list fall back to the default map.
TEST(RouterConfig, TierMapsPerProviderSet) {
  struct Case {
    std::vector<std::string> providers;
    TierModelMap expected;
  };
  const Case cases[] = {
      {{"openai"}, {"openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "openai/gpt-4o", "openai/o3"}},
      {{"anthropic"},
       {"anthropic/claude-haiku-3-5", "anthropic/claude-haiku-3-5", "anthropic/claude-opus-4-5",
        "anthropic/claude-opus-4-5"}},
      {{"groq"},
       {"groq/llama-3.3-70b-versatile", "groq/llama-3.3-70b-versatile",
        "groq/llama-3.3-70b-versatile", "groq/llama-3.3-70b-versatile"}},
      {{"deepseek"},
       {"deepseek/deepseek-chat", "deepseek/deepseek-chat", "anthropic/claude-opus-4-5",
        "deepseek/deepseek-reasoner"}},
      {{"gemini"}, tier_model_map()},
      {{"nvidia"}, tier_model_map()},
      {{}, tier_model_map()},
  };
  for (const Case& c : cases) {
    set_available_providers(c.providers);
    // The failure message names only the first provider of the row.
    EXPECT_EQ(available_tier_model_map(), c.expected)
        << (c.providers.empty() ? "" : c.providers[0]);
  }
  // Restores the unset state for the tests that follow.
  reset_available_providers();
}

// parse_tier takes only the exact upper-case name; next_tier moves up one tier and gives nothing
// above reasoning.
TEST(RouterConfig, TierNamesAreExact) {
  EXPECT_EQ(parse_tier("COMPLEX"), Tier::complex);
  EXPECT_FALSE(parse_tier("complex").has_value());
  EXPECT_FALSE(parse_tier("COMPLEX ").has_value());
  EXPECT_EQ(next_tier(Tier::complex), Tier::reasoning);
  EXPECT_FALSE(next_tier(Tier::reasoning).has_value());
}

}  // namespace

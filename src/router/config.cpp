/*
 * Holds the router's constant tables (tier names, default and alternative models per tier, feature
 * weights) and its one piece of mutable state, the provider set. Tier-indexed arrays follow Tier's
 * underlying values, so their order must match the enum. is_model_available checks a model against
 * the provider set. available_model and available_tier_model_map use it to pick, per tier, the
 * default model or the first available alternative.
 */
#include "router/config.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/immortal.hpp"

namespace tovik::router {
namespace {

// Indexed by Tier's underlying value, so the order must match the enum's.
constexpr std::array<std::string_view, kTierCount> kTierNames = {"SIMPLE", "MEDIUM", "COMPLEX",
                                                                 "REASONING"};

constexpr TierModelMap kTierModels = {"openai/gpt-3.5-turbo", "openai/gpt-4o-mini",
                                      "anthropic/claude-opus-4-5", "openai/o3"};

// Tried in the listed order by available_model, but only after the tier's default model.
constexpr std::string_view kSimpleAlternatives[] = {
    "groq/llama-3.3-70b-versatile", "deepseek/deepseek-chat", "openai/gpt-4o-mini",
    "openai/gpt-3.5-turbo", "anthropic/claude-haiku-3-5"};
constexpr std::string_view kMediumAlternatives[] = {
    "groq/llama-3.3-70b-versatile", "deepseek/deepseek-chat", "openai/gpt-4o-mini",
    "minimax/minimax-m2", "anthropic/claude-haiku-3-5"};
constexpr std::string_view kComplexAlternatives[] = {"groq/llama-3.3-70b-versatile",
                                                     "openai/gpt-4o", "anthropic/claude-sonnet-4-5",
                                                     "anthropic/claude-opus-4-5"};
constexpr std::string_view kReasoningAlternatives[] = {
    "groq/llama-3.3-70b-versatile", "deepseek/deepseek-reasoner", "openai/o3-mini", "openai/o3",
    "anthropic/claude-opus-4-5"};

// Maps a provider name to the model-name prefixes it serves; a provider may serve models under a
// prefix other than its own name.
struct ProviderPrefixes {
  std::string_view provider;
  std::array<std::string_view, 2> prefixes;  // unused slots are empty
};
// "openrouter" is absent on purpose: it serves every model and is handled before this table.
constexpr ProviderPrefixes kProviderPrefixes[] = {
    {"anthropic", {"anthropic/"}},
    {"openai", {"openai/"}},
    {"groq", {"groq/"}},
    {"nvidia", {"moonshotai/"}},
    {"moonshotai", {"moonshotai/"}},
    {"deepseek", {"deepseek/"}},
    {"gemini", {"gemini/", "google/"}},
    {"zhipu", {"zhipu/"}},
    {"minimax", {"minimax/"}},
};

// Empty slots are skipped because every model starts with an empty prefix and would match. An
// unknown provider serves nothing.
bool provider_serves(std::string_view provider, std::string_view model) {
  for (const ProviderPrefixes& p : kProviderPrefixes) {
    if (p.provider != provider) continue;
    for (std::string_view prefix : p.prefixes) {
      if (!prefix.empty() && model.starts_with(prefix)) return true;
    }
  }
  return false;
}

// AVAILABLE_PROVIDERS: unset (no filtering) or a set of provider names.
struct ProviderConfig {
  std::mutex mu;
  // Kept separate from `names` so that an unset configuration (every model available) differs from
  // one set to an empty list, where no model is available.
  bool configured = false;
  std::set<std::string, std::less<>> names;
};

// Immortal, so the configuration stays usable from any thread after static destruction begins.
ProviderConfig& providers() {
  static Immortal<ProviderConfig> config;
  return config.get();
}

}  // namespace

std::string_view tier_name(Tier t) {
  return kTierNames[static_cast<size_t>(t)];
}

std::optional<Tier> parse_tier(std::string_view name) {
  for (Tier t : kTiers) {
    if (kTierNames[static_cast<size_t>(t)] == name) return t;
  }
  return std::nullopt;
}

// Relies on the enumerators being consecutive: simple (0) gives medium (1).
std::optional<Tier> next_tier(Tier t) {
  if (t == Tier::reasoning) return std::nullopt;
  return static_cast<Tier>(static_cast<unsigned char>(t) + 1);
}

const TierModelMap& tier_model_map() {
  return kTierModels;
}

std::span<const std::string_view> tier_alternatives(Tier t) {
  switch (t) {
    case Tier::simple:
      return kSimpleAlternatives;
    case Tier::medium:
      return kMediumAlternatives;
    case Tier::complex:
      return kComplexAlternatives;
    // Reasoning breaks out to the shared return below.
    case Tier::reasoning:
      break;
  }
  return kReasoningAlternatives;
}

WeightTable default_weights() {
  // Value-initialised, so any feature not set below weighs zero. The listed weights add up to
  // 1.00.
  WeightTable w{};
  w[size_t(Feature::reasoning)] = 0.22f;
  w[size_t(Feature::code)] = 0.18f;
  w[size_t(Feature::multistep)] = 0.15f;
  w[size_t(Feature::technical)] = 0.12f;
  w[size_t(Feature::token_count)] = 0.10f;
  w[size_t(Feature::creative)] = 0.06f;
  w[size_t(Feature::question)] = 0.05f;
  w[size_t(Feature::imperative)] = 0.04f;
  w[size_t(Feature::format)] = 0.04f;
  w[size_t(Feature::negation)] = 0.04f;
  return w;
}

void set_available_providers(const std::vector<std::string>& names) {
  // The set is built before the lock, so duplicate names collapse and allocation happens outside
  // the critical section. The swapped-out old names are freed when `next` dies, after the lock
  // guard declared later has already released the lock.
  std::set<std::string, std::less<>> next(names.begin(), names.end());
  ProviderConfig& c = providers();
  std::lock_guard lock(c.mu);
  c.names.swap(next);
  c.configured = true;
}

void reset_available_providers() {
  // As in set_available_providers, the old names are freed after the lock is released.
  std::set<std::string, std::less<>> old;
  ProviderConfig& c = providers();
  {
    std::lock_guard lock(c.mu);
    c.names.swap(old);
    c.configured = false;
  }
}

bool is_model_available(std::string_view model) {
  ProviderConfig& c = providers();
  std::lock_guard lock(c.mu);
  if (!c.configured) return true;
  // "openrouter" in the set makes every model available.
  if (c.names.contains(std::string_view("openrouter"))) return true;
  return std::any_of(c.names.begin(), c.names.end(),
                     [&](const std::string& p) { return provider_serves(p, model); });
}

std::string_view available_model(Tier t) {
  const std::string_view fallback = kTierModels[static_cast<size_t>(t)];
  // Each is_model_available call takes the lock on its own, so the configuration can change
  // between checks.
  if (is_model_available(fallback)) return fallback;
  for (std::string_view alt : tier_alternatives(t)) {
    if (is_model_available(alt)) return alt;
  }
  // The default is returned even when it is unavailable, so the caller always gets a model name.
  return fallback;
}

TierModelMap available_tier_model_map() {
  TierModelMap out{};
  for (Tier t : kTiers) out[static_cast<size_t>(t)] = available_model(t);
  return out;
}

}  // namespace tovik::router

// Tiers, the constant model tables, the weight table and the process-wide provider
// configuration that decides which models count as available.
//
// Thread rule: `AVAILABLE_PROVIDERS` (ProviderConfig below) is guarded by one mutex. Setting,
// resetting and each single availability check hold it for their whole duration and take no
// other lock meanwhile. Everything else here is constant.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "router/scorer.hpp"

namespace tovik::router {

// In escalation order: each tier escalates to the next; REASONING is the top.
enum class Tier : unsigned char { simple, medium, complex, reasoning };
inline constexpr size_t kTierCount = 4;
inline constexpr std::array<Tier, kTierCount> kTiers = {Tier::simple, Tier::medium, Tier::complex,
                                                        Tier::reasoning};

std::string_view tier_name(Tier t);
// Exact, byte-for-byte: "SIMPLE", "MEDIUM", "COMPLEX", "REASONING"; anything else is none.
std::optional<Tier> parse_tier(std::string_view name);
std::optional<Tier> next_tier(Tier t);

using TierModelMap = std::array<std::string_view, kTierCount>;  // indexed by Tier

const TierModelMap& tier_model_map();
std::span<const std::string_view> tier_alternatives(Tier t);

// The fixed weight table, visited in feature-name order by weighted_score.
WeightTable default_weights();

// Replaces the configuration with the set of `providers` (stored byte for byte).
void set_available_providers(const std::vector<std::string>& providers);
// Back to unset: no filtering, every model available.
void reset_available_providers();
bool is_model_available(std::string_view model);

// Per tier: the default model when available, else its first available alternative, else the
// default all the same. The configuration is read once per model check.
TierModelMap available_tier_model_map();
// The entry of one tier of available_tier_model_map().
std::string_view available_model(Tier t);

}  // namespace tovik::router

// The routing operations behind the module's router functions: score a prompt and pick a tier
// and model, name the escalation target, list a tier's alternatives by price. Results are
// compact JSON texts whose members come out in byte order of their keys.
#pragma once

#include <string>
#include <string_view>

#include "router/config.hpp"
#include "router/metrics.hpp"

namespace tovik::router {

// The tier of a weighted score: strict single-precision comparisons against 0.36, 0.26, 0.12.
Tier tier_for_score(float score);

// "weighted_score=" and the exact single-precision score rounded half-to-even to three
// decimals ("weighted_score=0.430").
std::string explain(float score);

// Scores the prompt, picks tier and model, records the decision in `metrics` (skipped when
// the store is poisoned) and returns the JSON object.
std::string route_text(std::string_view prompt, Metrics& metrics);

// {"cost":...,"model":"...","tier":"..."} for the next tier, or "" at the top or for a text
// that is not a tier name.
std::string fallback_model_json(std::string_view current_tier);

// [{"cost":...,"model":"..."},...] of the tier's available alternatives, cheapest first
// (stable; a non-finite price sorts last). "[]" for an unknown tier.
std::string tier_alternatives_json(std::string_view tier);

// The tier's default model regardless of providers, or "" for an unknown tier.
std::string_view tier_default_model(std::string_view tier);

}  // namespace tovik::router

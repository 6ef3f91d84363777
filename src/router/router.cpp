#include "router/router.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/json.hpp"
#include "router/catalog.hpp"
#include "router/scorer.hpp"

namespace tovik::router {
namespace {

// The writer for these results: single-precision values are widened to double first, so
// 0.2f comes out as 0.20000000298023224.
void write_f32_widened(std::string& out, float v) {
  // Most feature values are exactly 0 or 1: skip the general shortest-digits conversion.
  if (v == 0.0f && !std::signbit(v)) {
    out += "0.0";
  } else if (v == 1.0f) {
    out += "1.0";
  } else {
    json::write_double(out, static_cast<double>(v));
  }
}

}  // namespace

Tier tier_for_score(float score) {
  if (score > 0.36f) return Tier::reasoning;
  if (score > 0.26f) return Tier::complex;
  if (score > 0.12f) return Tier::medium;
  return Tier::simple;
}

std::string explain(float score) {
  // to_chars with a precision rounds the exact binary value, ties to even, like printf.
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(score), std::chars_format::fixed, 3);
  std::string out = "weighted_score=";
  out.append(buf, res.ptr);
  return out;
}

std::string route_text(std::string_view prompt, Metrics& metrics) {
  const FeatureMap features = score_text(prompt);
  const float score = weighted_score(features, default_weights());
  const Tier tier = tier_for_score(score);
  const std::string_view model = available_model(tier);
  const double cost = model_price_or_default(model);

  // Poisoned store: the decision goes unrecorded and routing still answers.
  metrics.record_decision(model, tier_name(tier), cost, score);

  std::string out;
  out.reserve(400);
  out += "{\"confidence\":";
  write_f32_widened(out, score);
  out += ",\"cost_estimate\":";
  json::write_double(out, cost);
  out += ",\"explain\":";
  json::write_string(out, explain(score));
  out += ",\"model\":";
  json::write_string(out, model);
  out += ",\"scores\":";
  char sep = '{';
  for (size_t i = 0; i < kFeatureCount; ++i) {  // kFeatureNames is in byte order
    out.push_back(sep);
    sep = ',';
    out.push_back('"');
    out += kFeatureNames[i];
    out += "\":";
    write_f32_widened(out, features[i]);
  }
  out += "},\"tier\":";
  json::write_string(out, tier_name(tier));
  out.push_back('}');
  return out;
}

std::string fallback_model_json(std::string_view current_tier) {
  const std::optional<Tier> tier = parse_tier(current_tier);
  if (!tier) return {};
  const std::optional<Tier> next = next_tier(*tier);
  if (!next) return {};
  const std::string_view model = available_model(*next);
  std::string out = "{\"cost\":";
  json::write_double(out, model_price_or_default(model));
  out += ",\"model\":";
  json::write_string(out, model);
  out += ",\"tier\":";
  json::write_string(out, tier_name(*next));
  out.push_back('}');
  return out;
}

std::string tier_alternatives_json(std::string_view tier_text) {
  struct Alternative {
    std::string_view model;
    double cost;
  };
  std::vector<Alternative> alternatives;
  if (const std::optional<Tier> tier = parse_tier(tier_text)) {
    for (std::string_view model : tier_alternatives(*tier)) {
      if (is_model_available(model)) alternatives.push_back({model, 0.0});
    }
  }
  for (Alternative& a : alternatives) a.cost = model_price_or_default(a.model);
  // A price that is not a finite number (written null) counts as the largest value.
  auto key = [](double c) { return std::isfinite(c) ? c : HUGE_VAL; };
  std::stable_sort(
      alternatives.begin(), alternatives.end(),
      [&](const Alternative& a, const Alternative& b) { return key(a.cost) < key(b.cost); });
  std::string out = "[";
  for (const Alternative& a : alternatives) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"cost\":";
    json::write_double(out, a.cost);
    out += ",\"model\":";
    json::write_string(out, a.model);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string_view tier_default_model(std::string_view tier) {
  const std::optional<Tier> t = parse_tier(tier);
  return t ? tier_model_map()[static_cast<size_t>(*t)] : std::string_view{};
}

}  // namespace tovik::router

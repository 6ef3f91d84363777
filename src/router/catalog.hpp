// The model catalogue: price per one million tokens and context window size per model name.
//
// Built once per process on first use (one GET of the public model list, then the built-in
// values laid over it) and never changed afterwards. The one-time build is a function-local
// static: the first caller builds while any concurrent caller waits, then everyone reads the
// published tables without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovik::router {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Catalog {
  NameMap<double> prices;             // per one million tokens
  NameMap<uint64_t> context_lengths;  // tokens

  std::optional<double> price(std::string_view model) const;
  std::optional<uint64_t> context_length(std::string_view model) const;
};

// The process-wide catalogue, built on the first call.
const Catalog& get_catalog();

// Lookups with the documented defaults: 1.0 for an unknown price, 0 for an unknown size.
double model_price_or_default(std::string_view model);
uint64_t context_length_or_zero(std::string_view model);

// --- the build steps, separately usable ---------------------------------------------------

// "{TOVIK_OPENROUTER_BASE_URL or https://openrouter.ai}/api/v1/models", read now.
std::string model_list_url();
// One GET with a 6-second limit, http/https only; the body whatever the status, or nothing
// when the request fails. Silent.
std::optional<std::string> fetch(const std::string& url);
// Decodes a model list strictly and applies its entries in order; a member of the wrong type
// anywhere leaves `into` untouched and returns false.
bool merge_model_list(std::string_view body, Catalog& into);
// Lays the built-in prices and context sizes over the tables.
void apply_builtin_values(Catalog& into);
// Parses a decimal number the strict way: optional sign, digits with optional fraction and
// exponent, or inf/infinity/nan; no surrounding white space.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace tovik::router

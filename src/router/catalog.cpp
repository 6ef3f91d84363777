/*
 * Builds and serves the process-wide model catalogue, which maps a model name to its price per
 * million tokens and its context size. get_catalog runs build_catalog once: fetch downloads the
 * model list, merge_model_list decodes every entry before it applies any, and apply_builtin_values
 * then lays the built-in values over the result. The list gives prices as per-token decimal
 * strings, which parse_decimal reads and which are then scaled by one million. After the build,
 * lookups only read the two maps.
 */
#include "router/catalog.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/immortal.hpp"
#include "common/json.hpp"

namespace tovik::router {
namespace {

constexpr std::string_view kDefaultBaseUrl = "https://openrouter.ai";
constexpr std::string_view kModelsPath = "/api/v1/models";
// Limit for the blocking model-list request, which runs inside the first get_catalog call and so
// delays that caller.
constexpr long kTimeoutMs = 6000;

struct BuiltIn {
  std::string_view model;
  double price;
  uint64_t context_length;
};
// These prices are per million tokens and overwrite whatever the model list said for the same
// names (see apply_builtin_values).
constexpr BuiltIn kBuiltIns[] = {
    {"openai/gpt-3.5-turbo", 1.5, 16384},
    {"openai/gpt-4o-mini", 0.6, 128000},
    {"openai/o3", 8.0, 200000},
    {"anthropic/claude-opus-4-5", 25.0, 200000},
    {"deepseek/deepseek-chat", 0.42, 128000},
    {"minimax/minimax-m2", 1.2, 1000000},
    {"moonshotai/kimi-k2.5", 1.4, 131072},
};
// Filled in only where the model list said nothing about it.
constexpr BuiltIn kDefaultOnly = {"meta-llama/Llama-3.1-8B-Instruct", 0.0, 131072};

// Only `a` is lower-cased, so `b` must already be lower case, as every caller's literal is:
// iequals("INF", "inf") is true, iequals("inf", "INF") is false.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One model-list entry after decoding, applied only once the whole body has decoded.
struct Entry {
  std::string id;
  std::optional<uint64_t> context_length;
  std::optional<std::string> price_text;  // completion, else prompt
};

// An optional string member: absent or null gives nothing; any other type is a decode error.
bool optional_string(const json::Value& obj, std::string_view key,
                     std::optional<std::string>& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Rejects an item that is not an object or has no string id. On any false return merge_model_list
// discards every entry, so a partly filled `e` is never applied.
bool decode_entry(const json::Value& item, Entry& e) {
  if (!item.is_object()) return false;
  const json::Value* id = item.find("id");
  if (id == nullptr || !id->is_string()) return false;
  e.id = id->as_string();
  if (const json::Value* n = item.find("context_length"); n != nullptr && !n->is_null()) {
    // A non-negative integer; fractional, negative or non-numeric values are errors.
    if (n->is_int64() && n->as_int64() >= 0) {
      // A non-negative value that fits int64 takes this branch (131072 gives 131072). A negative
      // one falls through, and unless the value also reads as a uint64, the entry is rejected.
      e.context_length = static_cast<uint64_t>(n->as_int64());
    } else if (n->is_uint64()) {
      e.context_length = n->as_uint64();
    } else {
      return false;
    }
  }
  if (const json::Value* p = item.find("pricing"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return false;
    std::optional<std::string> prompt, completion;
    if (!optional_string(*p, "prompt", prompt) || !optional_string(*p, "completion", completion)) {
      return false;
    }
    // No fallback to the prompt price when a completion price is given but malformed.
    e.price_text = completion ? std::move(completion) : std::move(prompt);
  }
  return true;
}

// A failed fetch or a rejected body still yields a catalogue that holds the built-in values.
Catalog build_catalog() {
  Catalog c;
  if (std::optional<std::string> body = fetch(model_list_url())) merge_model_list(*body, c);
  apply_builtin_values(c);
  return c;
}

}  // namespace

std::optional<double> Catalog::price(std::string_view model) const {
  auto it = prices.find(model);
  if (it == prices.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Catalog::context_length(std::string_view model) const {
  auto it = context_lengths.find(model);
  if (it == context_lengths.end()) return std::nullopt;
  return it->second;
}

// A function-local static is initialised exactly once even when first callers race. Immortal keeps
// it readable after static destruction begins.
const Catalog& get_catalog() {
  static Immortal<Catalog> catalog{build_catalog()};
  return catalog.get();
}

// An unknown model costs 1.0 per million tokens.
double model_price_or_default(std::string_view model) {
  return get_catalog().price(model).value_or(1.0);
}

uint64_t context_length_or_zero(std::string_view model) {
  return get_catalog().context_length(model).value_or(0);
}

// The variable is read on every call, not cached. Trailing slashes are stripped, so a base with or
// without a final '/' gives the same URL, and an empty variable gives the path alone.
std::string model_list_url() {
  const char* env = std::getenv("TOVIK_OPENROUTER_BASE_URL");
  std::string base(env != nullptr ? std::string_view(env) : kDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kModelsPath);
}

std::optional<std::string> fetch(const std::string& url) {
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(kTimeoutMs);
  request.max_redirects = 10;
  http::Response response = http::perform_blocking(request);
  // Any response that is not ok gives nothing, and the catalogue then keeps only the built-in
  // values.
  if (!response.ok()) return std::nullopt;
  return std::move(response.body);
}

bool merge_model_list(std::string_view body, Catalog& into) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value& root = *parsed;
  const json::Value* data = root.find("data");
  if (data == nullptr || !data->is_array()) return false;
  // Every entry is decoded into this side vector first, so a bad entry at any position returns
  // false before `into` changes. An empty data array applies nothing and returns true.
  std::vector<Entry> entries(data->as_array().size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!decode_entry(data->as_array()[i], entries[i])) return false;
  }
  for (Entry& e : entries) {  // in order: a later entry with the same id wins
    if (e.context_length) into.context_lengths[e.id] = *e.context_length;
    if (e.price_text) {
      // A price string that does not parse is skipped without failing the merge, so an earlier
      // price for that id stays. For example, "0.0000015" per token becomes 1.5 per million.
      if (std::optional<double> per_token = parse_decimal(*e.price_text)) {
        into.prices[e.id] = *per_token * 1'000'000.0;
      }
    }
  }
  return true;
}

// Plain assignment, so the built-ins always win. The default-only model uses try_emplace, so a
// value the list gave survives.
void apply_builtin_values(Catalog& into) {
  for (const BuiltIn& b : kBuiltIns) {
    into.prices[std::string(b.model)] = b.price;
    into.context_lengths[std::string(b.model)] = b.context_length;
  }
  into.prices.try_emplace(std::string(kDefaultOnly.model), kDefaultOnly.price);
  into.context_lengths.try_emplace(std::string(kDefaultOnly.model), kDefaultOnly.context_length);
}

std::optional<double> parse_decimal(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  // The sign is removed up front so inf, nan and digits share it. strtod later sees unsigned text,
  // and the sign is applied at the end.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // "-nan" gives a NaN with its sign bit set.
  if (iequals(rest, "nan")) return negative ? -NAN : NAN;
  // digits [ '.' digits ] [ ('e'|'E') [sign] digits ], with at least one mantissa digit.
  size_t i = 0, mantissa_digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++mantissa_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++mantissa_digits;
  }
  // "" and "." are rejected here, while ".5" and "5." pass.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are rejected because the exponent has no digits.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any leftover text, such as a trailing space in "1 " or the "x" in "1x", rejects the whole
  // string.
  if (i != rest.size()) return std::nullopt;
  // Validated above, so strtod reads exactly this text; the C locale keeps '.' the decimal
  // point whatever the host process set. Overflow gives infinity, underflow zero.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  std::string text(rest);
  double v = c_locale != locale_t(nullptr) ? strtod_l(text.c_str(), nullptr, c_locale)
                                           : std::strtod(text.c_str(), nullptr);
  return negative ? -v : v;
}

}  // namespace tovik::router

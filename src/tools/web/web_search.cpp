/*
 * Runs one web search and formats the answer as numbered text. web_search checks the API key,
 * clamps the count, builds and validates the URL, then sends the key as a header with a 10-second
 * timeout and at most ten redirects. search_answer then turns the status and the JSON body into
 * the text shown. Most failures come back as "Error: " result text; set-up failures, unreadable
 * bodies and undecodable JSON become runtime errors.
 */
#include "tools/web/web_search.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "tools/web/web_http.hpp"

namespace tovik::tools::web {
namespace {

constexpr std::string_view kDefaultBaseUrl = "https://api.search.brave.com";
constexpr std::string_view kSearchPath = "/res/v1/web/search";

std::string_view string_member(const json::Value& item, std::string_view key) {
  const json::Value* v = item.find(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

}  // namespace

// The caller's count wins over the configured maximum, then is held to 1..10: 0 gives 1, 25 gives
// 10, none with max_results 5 gives 5.
uint64_t search_count(std::optional<uint64_t> count, uint64_t max_results) {
  return std::clamp<uint64_t>(count.value_or(max_results), 1, 10);
}

std::string search_base_url() {
  // A set but empty variable gives an empty base, so the path alone is not an absolute URL and
  // web_search answers with the builder error text.
  const char* env = std::getenv("TOVIK_BRAVE_BASE_URL");
  return std::string(env != nullptr ? std::string_view(env) : kDefaultBaseUrl);
}

std::string search_url(std::string_view base_url, std::string_view query, uint64_t count) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += kSearchPath;
  url += "?q=";
  url += http::form_urlencode(query);
  url += "&count=";
  url += std::to_string(count);
  return url;
}

ToolResult search_answer(const http::Response& response, std::string_view query, uint64_t count) {
  // The status is checked before ok(), so a non-2xx answer reports its status code and reason
  // phrase even when its body failed.
  if (response.status < 200 || response.status > 299) {
    std::string_view reason = http::reason_phrase(response.status);
    std::string text = "Error: HTTP " + std::to_string(response.status) + " ";
    text += reason.empty() ? std::string_view("<unknown status code>") : reason;
    return text;
  }
  if (!response.ok()) return runtime_error(kBodyError);
  Result<json::Value> parsed = json::parse(response.body);
  if (!parsed) return runtime_error("error decoding response body");
  const json::Value& root = *parsed;
  const json::Value* web = root.find("web");
  const json::Value* results = web != nullptr ? web->find("results") : nullptr;
  // A missing "web" or "results", a non-array or an empty array all give the same no-results text.
  if (results == nullptr || !results->is_array() || results->as_array().empty()) {
    return "No results for: " + std::string(query);
  }
  const json::Array& items = results->as_array();
  std::string text = "Results for: " + std::string(query) + "\n";
  // Fewer items than the count shows them all; a missing or non-string title or url adds nothing,
  // and the description line appears only for a string.
  size_t shown = std::min<uint64_t>(count, items.size());
  for (size_t i = 0; i < shown; ++i) {
    const json::Value& item = items[i];
    text += '\n';
    text += std::to_string(i + 1);
    text += ". ";
    text += string_member(item, "title");
    text += "\n   ";
    text += string_member(item, "url");
    const json::Value* description = item.find("description");
    if (description != nullptr && description->is_string()) {
      text += "\n   ";
      text += description->as_string();
    }
  }
  return text;
}

asio::awaitable<ToolResult> web_search(WebSearchConfig config, std::string base_url,
                                       std::string query, std::optional<uint64_t> count) {
  // No request is sent without a key; the message is result text, not a runtime error.
  if (config.api_key.empty()) co_return std::string("Error: BRAVE_API_KEY not configured");
  uint64_t n = search_count(count, config.max_results);
  std::optional<std::string> url = http_url(search_url(base_url, query, n));
  if (!url) co_return std::string("Error: ") + kBuilderError;
  http::Request request;
  request.url = std::move(*url);
  request.headers = {"Accept: application/json", "X-Subscription-Token: " + config.api_key};
  request.timeout = std::chrono::seconds(10);
  request.max_redirects = 10;
  auto exchange = http::perform(std::move(request));
  http::Response response = co_await std::move(exchange);
  if (response.failure == http::Failure::setup) co_return runtime_error(kBuilderError);
  if (std::optional<std::string> failure = request_failure_text(response)) {
    co_return "Error: " + *failure;
  }
  co_return search_answer(response, query, n);
}

}  // namespace tovik::tools::web

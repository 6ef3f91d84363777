// The web search tool's execute: one GET to the Brave Search API, answered as a numbered
// text list. Never logs or echoes the API key.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "tools/base/web_tools.hpp"
#include "tools/web/web_result.hpp"

namespace tovik::tools::web {

// The result count actually requested: `count` or the default, clamped to 1..10.
uint64_t search_count(std::optional<uint64_t> count, uint64_t max_results);
// TOVIK_BRAVE_BASE_URL, or the public API's base when unset. Read it on the calling thread
// with the interpreter lock held (Python may change the environment at any other moment).
std::string search_base_url();
// "{base_url}/res/v1/web/search?q=...&count=N".
std::string search_url(std::string_view base_url, std::string_view query, uint64_t count);
// The answer's text for a response that arrived (any status, body read).
ToolResult search_answer(const http::Response& response, std::string_view query, uint64_t count);

asio::awaitable<ToolResult> web_search(WebSearchConfig config, std::string base_url,
                                       std::string query, std::optional<uint64_t> count);

}  // namespace tovik::tools::web

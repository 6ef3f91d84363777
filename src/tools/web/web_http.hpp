// Pieces the two web tools share: URLs in their serialised form and the result texts of
// requests that failed before a response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace tovik::tools::web {

// The outcome of checking a URL for the fetch tool: its serialised form, or why it is refused
// (without the "URL validation failed: " prefix).
struct UrlCheck {
  std::optional<std::string> href;
  std::string error;
};
UrlCheck check_url(std::string_view text);

// The serialised form of an absolute http or https URL with a host; nothing otherwise.
std::optional<std::string> http_url(std::string_view text);
// The serialised form of `text` when it parses as a URL, else `text` unchanged.
std::string serialized_url(std::string_view text);
// "error sending request for url ({})" or "error following redirect for url ({})" for a
// request that failed before its final response; nothing for any other outcome.
std::optional<std::string> request_failure_text(const http::Response& response);

}  // namespace tovik::tools::web

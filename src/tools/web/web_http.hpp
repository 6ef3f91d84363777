// Pieces the two web tools share: URLs in their serialised form and the result texts of
// requests that failed before a response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/result.hpp"

namespace tovik::tools::web {

// The serialised form of a URL the fetch tool may request, or why it is refused (a value
// error, without the "URL validation failed: " prefix).
Result<std::string> check_url(std::string_view text);

// The serialised form of an absolute http or https URL with a host; nothing otherwise.
std::optional<std::string> http_url(std::string_view text);
// The serialised form of `text` when it parses as a URL, else `text` unchanged.
std::string serialized_url(std::string_view text);
// "error sending request for url ({})" or "error following redirect for url ({})" for a
// request that failed before its final response; nothing for any other outcome.
std::optional<std::string> request_failure_text(const http::Response& response);

}  // namespace tovik::tools::web

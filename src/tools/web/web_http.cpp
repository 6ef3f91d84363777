/*
 * Wraps the URL library for the web tools: check_url and http_url give the serialised href of a
 * validated URL, serialized_url normalises a URL when it parses, and request_failure_text builds
 * the messages both tools return for send and redirect failures.
 */
#include "tools/web/web_http.hpp"

#include "common/url.hpp"

namespace tovik::tools::web {

Result<std::string> check_url(std::string_view text) {
  Result<url::Url> checked = url::validate_url(text);
  if (!checked) return std::move(checked).error();
  return std::move(checked->href);
}

std::optional<std::string> http_url(std::string_view text) {
  return check_url(text).value_or_none();
}

std::string serialized_url(std::string_view text) {
  Result<url::Url> parsed = url::parse(text);
  if (parsed) return std::move(parsed->href);
  return std::string(text);
}

// Set-up and every other failure give nothing here, so callers test for set-up first.
std::optional<std::string> request_failure_text(const http::Response& response) {
  switch (response.failure) {
    case http::Failure::send:
      return "error sending request for url (" + serialized_url(response.effective_url) + ")";
    case http::Failure::redirect:
      return "error following redirect for url (" + serialized_url(response.effective_url) + ")";
    default:
      return std::nullopt;
  }
}

}  // namespace tovik::tools::web

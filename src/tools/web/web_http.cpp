#include "tools/web/web_http.hpp"

#include <variant>

#include "common/url.hpp"

namespace tovik::tools::web {

UrlCheck check_url(std::string_view text) {
  std::variant<url::Url, std::string> checked = url::validate_url(text);
  if (auto* u = std::get_if<url::Url>(&checked)) return {std::move(u->href), {}};
  return {std::nullopt, std::move(std::get<std::string>(checked))};
}

std::optional<std::string> http_url(std::string_view text) {
  return check_url(text).href;
}

std::string serialized_url(std::string_view text) {
  url::Result parsed = url::parse(text);
  if (auto* u = std::get_if<url::Url>(&parsed)) return std::move(u->href);
  return std::string(text);
}

std::optional<std::string> request_failure_text(const http::Response& response) {
  switch (response.failure) {
    case http::Failure::send:
      return "error sending request for url (" + serialized_url(response.effective_url) + ")";
    case http::Failure::redirect_limit:
      return "error following redirect for url (" + serialized_url(response.effective_url) + ")";
    default:
      return std::nullopt;
  }
}

}  // namespace tovik::tools::web

#include "common/url.hpp"

namespace tovik::url {

Result parse(std::string_view) {
  return std::string("relative URL without a base");
}

std::optional<std::string> parse_special_host(std::string_view, std::string& error) {
  error = "empty host";
  return std::nullopt;
}

std::variant<Url, std::string> validate_url(std::string_view input) {
  Result r = parse(input);
  if (auto* err = std::get_if<std::string>(&r)) return *err;
  Url u = std::get<Url>(std::move(r));
  if (u.scheme != "http" && u.scheme != "https")
    return "Only http/https allowed, got '" + u.scheme + "'";
  if (!u.has_host) return std::string("Missing domain");
  return u;
}

}  // namespace tovik::url

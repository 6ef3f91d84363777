#include "tools/web/html_convert.hpp"

namespace tovik::web {

std::string strip_tags(std::string_view html) {
  return std::string(html);
}

std::string html_to_markdown(std::string_view html) {
  return std::string(html);
}

std::optional<std::string> find_title(std::string_view) {
  return std::nullopt;
}

}  // namespace tovik::web

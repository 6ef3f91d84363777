// The URL parser: any text parses or is refused with a reason; the serialised form of an
// http(s) URL parses again to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/url.hpp"
#include "common/url_host.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace url = tovik::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const url::Result parsed = url::parse(text);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(!reason->empty());
  } else {
    const url::Url& u = std::get<url::Url>(parsed);
    if (u.scheme == "http" || u.scheme == "https") {
      const url::Result again = url::parse(u.href);
      const auto* reparsed = std::get_if<url::Url>(&again);
      FUZZ_CHECK(reparsed != nullptr && reparsed->href == u.href);
    }
  }
  (void)url::validate_url(text);
  std::string error;
  (void)url::detail::parse_host(text, /*special=*/true, error);
  return 0;
}

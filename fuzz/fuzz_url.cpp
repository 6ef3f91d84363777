// The URL parser: any text parses or is refused with a reason; the serialised form of an
// http(s) URL parses again to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "common/url_host.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace url = tovik::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tovik::Result<url::Url> parsed = url::parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text.empty());
  } else if (parsed->scheme == "http" || parsed->scheme == "https") {
    const tovik::Result<url::Url> again = url::parse(parsed->href);
    FUZZ_CHECK(again.ok() && again->href == parsed->href);
  }
  (void)url::validate_url(text);
  (void)url::detail::parse_host(text, true);
  return 0;
}

// HTML conversion: any page converts to text and markdown and yields its title or none,
// without failing and in linear time (libFuzzer's -timeout catches a slow input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "tools/web/html_convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovik::web;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = strip_tags(html);
  const std::string markdown = html_to_markdown(html);
  const auto title = find_title(html);
  // Valid text in, valid text out: the conversions never cut a character or decode a
  // reference into something that is not UTF-8.
  if (tovik::text::is_valid_utf8(html)) {
    FUZZ_CHECK(tovik::text::is_valid_utf8(text));
    FUZZ_CHECK(tovik::text::is_valid_utf8(markdown));
    FUZZ_CHECK(!title || tovik::text::is_valid_utf8(*title));
  }
  return 0;
}

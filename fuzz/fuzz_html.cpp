// HTML conversion: any page converts to text and markdown and yields its title or none,
// without failing and in linear time (libFuzzer's -timeout catches a slow input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tools/web/html_convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovik::web;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)strip_tags(html);
  (void)html_to_markdown(html);
  (void)find_title(html);
  return 0;
}

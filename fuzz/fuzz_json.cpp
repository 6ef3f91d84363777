// The JSON reader: any bytes parse or fail cleanly; a parsed value written back (compact and
// pretty) reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = tovik::json;
  for (const bool strict : {false, true}) {
    const tovik::Result<json::Value> value = json::parse(text, json::ParseOptions{strict});
    if (!value) {
      FUZZ_CHECK(!value.error().text.empty());
      continue;
    }
    const std::string compact = json::to_string(*value);
    const std::string pretty = json::to_pretty_string(*value);
    for (const std::string* again : {&compact, &pretty}) {
      const tovik::Result<json::Value> reread = json::parse(*again);
      FUZZ_CHECK(reread.ok());
      // NaN never comes out of the reader, so equality is exact; -0.0 == 0.0 is fine.
      FUZZ_CHECK(json::to_string(*reread) == compact);
    }
  }
  return 0;
}

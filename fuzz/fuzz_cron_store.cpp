// The scheduler store reader: any text is read as a store or refused; a store that was read
// writes out as text that reads back to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cron/store.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovik::cron;
  std::vector<CronJob> jobs;
  if (!parse_store(std::string_view(reinterpret_cast<const char*>(data), size), jobs)) return 0;
  const std::string text = serialize_store(jobs);
  std::vector<CronJob> again;
  FUZZ_CHECK(parse_store(text, again));
  FUZZ_CHECK(again.size() == jobs.size());
  FUZZ_CHECK(serialize_store(again) == text);
  return 0;
}

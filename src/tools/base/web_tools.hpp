// Settings of the two web tools, fixed at construction. Their execute operations live with
// the web subsystem; this is the state their Python classes box.
#pragma once

#include <cstdint>
#include <string>

namespace tovik::tools {

struct WebSearchConfig {
  std::string api_key;       // may be empty: every search then answers with an error text
  uint64_t max_results = 5;  // default result count of a call that gives none
};

struct WebFetchConfig {
  uint64_t max_chars = 50000;  // default size budget of a fetch
};

}  // namespace tovik::tools

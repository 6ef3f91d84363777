// The memory index reader: any bytes in memory/.index.json make a search answer hits or a
// failure, never crash; hits are at most as many as asked, best first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "memory/index.hpp"
#include "memory/notes.hpp"

namespace {

using namespace tovik::memory;

const MemoryNotes& notes() {
  static const MemoryNotes opened = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string workspace = dir != nullptr ? dir : "/tmp";
    workspace += "/fuzz_memory_index." + std::to_string(::getpid());
    tovik::Result<MemoryNotes> out = MemoryNotes::open(workspace);
    FUZZ_CHECK(out.ok());
    // Local embeddings only: a remote service is never asked.
    ::unsetenv("OPENAI_API_KEY");
    return *out;
  }();
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryNotes& n = notes();
  FILE* f = std::fopen(n.index_file().c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
  tovik::Result<std::vector<SearchHit>> found = search(
      n, tovik::memory::EmbeddingSource{}, "what did we decide about the deployment", 5, -1.0f);
  if (!found) {
    FUZZ_CHECK(!found.error().text.empty());
    return 0;
  }
  const std::vector<SearchHit>& hits = *found;
  FUZZ_CHECK(hits.size() <= 5);
  for (size_t i = 1; i < hits.size(); ++i) FUZZ_CHECK(!(hits[i].score > hits[i - 1].score));
  return 0;
}

// The memory index: every markdown file of the memory directory cut into overlapping chunks,
// one embedding per chunk, kept as the pretty-printed JSON array memory/.index.json; and the
// similarity search over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/embedding.hpp"
#include "memory/notes.hpp"

namespace tovik::memory {

inline constexpr size_t kChunkWindow = 800;  // bytes per chunk
inline constexpr size_t kChunkStep = 700;    // bytes between chunk starts (100 overlap)

// [begin, end) byte ranges of the chunks of `text`. The window and the step are counted in
// bytes from the start; a boundary that falls inside a UTF-8 character moves back to the
// start of that character, so every chunk is valid text and the 800/700 spacing holds.
std::vector<std::pair<size_t, size_t>> chunk_ranges(std::string_view text);

// Rebuilds the index from the memory files; the number of entries written. The file is
// replaced atomically, so a failed build keeps the previous index. Errors (OS):
// "Failed to create index file: ...", "Failed to write index file: ...".
Result<uint64_t> build_index(const MemoryNotes& notes, const EmbeddingSource& source);

struct SearchHit {
  std::string path;
  std::string snippet;
  float score;
};

// The entries scoring at least `min_score` against the query's embedding, best first (equal
// scores in index order), at most `max_results`; none when there is no index. Errors:
// "Failed to read index file: ..." (OS), "Failed to parse index: ..." (Value).
Result<std::vector<SearchHit>> search(const MemoryNotes& notes, const EmbeddingSource& source,
                                      std::string_view query, uint64_t max_results,
                                      float min_score);

// Dot product summed in index order in single precision, starting from -0.0; 0.0 when `q` is
// empty or the lengths differ.
float score_vector(const std::vector<float>& q, const float* v, size_t n);

}  // namespace tovik::memory

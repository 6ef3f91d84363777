// Text embeddings for the memory index: the embeddings service when an API key is set in the
// environment, otherwise (or when the service fails in any way) a deterministic local vector
// made from the text's SHA-256 digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::memory {

inline constexpr size_t kLocalEmbeddingSize = 64;

// 64 components, unit length: component i is digest[i % 32] / 127.5 - 1, divided by the
// Euclidean norm (summed in index order, all in single precision, at least 1e-6).
std::vector<float> local_embedding(std::string_view text);

// Where vectors come from: the service's key (OPENAI_API_KEY, else OPENROUTER_API_KEY; none:
// local vectors only) and base URL (OPENAI_API_BASE). Read from the environment on the
// calling thread with the interpreter lock held, before any work runs without it: Python
// may change the environment at any other moment.
struct EmbeddingSource {
  std::optional<std::string> api_key;
  std::string api_base;
};
EmbeddingSource embedding_source_from_environment();

// The service's vector when the source has a key and the request to
// "{api_base}/v1/embeddings" succeeds with at least one number; otherwise the local
// embedding. Never fails. Blocks for up to 30 seconds per request.
std::vector<float> embed_text(const EmbeddingSource& source, std::string_view text);

}  // namespace tovik::memory

// Text embeddings for the memory index: the embeddings service when an API key is set in the
// environment, otherwise (or when the service fails in any way) a deterministic local vector
// made from the text's SHA-256 digest.
#pragma once

#include <string_view>
#include <vector>

namespace tovik::memory {

inline constexpr size_t kLocalEmbeddingSize = 64;

// 64 components, unit length: component i is digest[i % 32] / 127.5 - 1, divided by the
// Euclidean norm (summed in index order, all in single precision, at least 1e-6).
std::vector<float> local_embedding(std::string_view text);

// The service's vector when OPENAI_API_KEY or OPENROUTER_API_KEY is set and the request to
// "{OPENAI_API_BASE}/v1/embeddings" succeeds with at least one number; otherwise the local
// embedding. Never fails. Blocks for up to 30 seconds per request.
std::vector<float> embed_text(std::string_view text);

}  // namespace tovik::memory

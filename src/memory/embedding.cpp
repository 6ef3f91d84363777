#include "memory/embedding.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tovik::memory {

namespace {

constexpr const char* kDefaultApiBase = "https://api.openai.com";
constexpr const char* kEmbeddingModel = "text-embedding-3-small";

// An environment variable that is set and valid UTF-8 (an unset or undecodable one is absent).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A header value may not hold control characters; a key that does would let the environment
// add header lines to the request, so it is treated like a failed request.
bool usable_in_header(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

struct EmbeddingRequest {
  std::string url;
  std::string authorization;  // "Bearer <key>"
  std::string body;           // {"input": text, "model": ...}
};

// The request for `text` when a key is configured; none otherwise.
std::optional<EmbeddingRequest> remote_request(const EmbeddingSource& source,
                                               std::string_view text) {
  if (!source.api_key) return std::nullopt;
  std::string base = source.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();

  EmbeddingRequest req;
  req.url = base + "/v1/embeddings";
  req.authorization = "Bearer " + *source.api_key;
  json::Writer w(req.body);
  w.begin_object();
  w.key("input");
  w.string(text);
  w.key("model");
  w.string(kEmbeddingModel);
  w.end_object();
  return req;
}

// The numbers of data[0].embedding in single precision (other elements skipped); empty when
// the body does not have that shape.
std::vector<float> vector_from_response(std::string_view body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed) return {};
  const json::Value& doc = *parsed;
  const json::Value* data = doc.find("data");
  if (data == nullptr || !data->is_array() || data->as_array().empty()) return {};
  const json::Value* embedding = data->as_array().front().find("embedding");
  if (embedding == nullptr || !embedding->is_array()) return {};
  std::vector<float> out;
  out.reserve(embedding->as_array().size());
  for (const json::Value& item : embedding->as_array()) {
    double number = 0;
    if (item.get_number(number)) out.push_back(static_cast<float>(number));
  }
  return out;
}

// POSTs the request; true with the body of a 2xx answer.
bool post_embedding_request(const EmbeddingRequest& req, std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = req.url;
  request.headers = {"Content-Type: application/json", "Authorization: " + req.authorization};
  request.body = req.body;
  request.timeout = std::chrono::seconds(30);
  http::Response response = http::perform_blocking(request);
  if (!response.ok() || response.status < 200 || response.status > 299) return false;
  body = std::move(response.body);
  return true;
}

std::vector<float> remote_embedding(const EmbeddingSource& source, std::string_view text) {
  std::optional<EmbeddingRequest> req = remote_request(source, text);
  if (!req || !usable_in_header(req->authorization)) return {};
  std::string body;
  if (!post_embedding_request(*req, body)) return {};
  return vector_from_response(body);
}

}  // namespace

std::vector<float> local_embedding(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr);

  std::vector<float> v(kLocalEmbeddingSize);
  for (size_t i = 0; i < kLocalEmbeddingSize; ++i) {
    v[i] = static_cast<float>(digest[i % 32]) / 127.5f - 1.0f;
  }
  // Summed strictly in index order, in single precision, so every build gives the same bits.
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::max(std::sqrt(sum), 1e-6f);
  for (float& x : v) x /= norm;
  return v;
}

EmbeddingSource embedding_source_from_environment() {
  EmbeddingSource source;
  source.api_key = env_text("OPENAI_API_KEY");
  if (!source.api_key) source.api_key = env_text("OPENROUTER_API_KEY");
  source.api_base = env_text("OPENAI_API_BASE").value_or(kDefaultApiBase);
  return source;
}

std::vector<float> embed_text(const EmbeddingSource& source, std::string_view text) {
  std::vector<float> remote = remote_embedding(source, text);
  if (!remote.empty()) return remote;
  return local_embedding(text);
}

}  // namespace tovik::memory

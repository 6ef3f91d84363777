// Similarity search over the index file: the file is read and checked whole at every call
// with simdjson's DOM parser, then every entry is scored.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "common/fs.hpp"
#include "common/regular_file.hpp"
#include "common/unique_fd.hpp"
#include "memory/embedding.hpp"
#include "memory/index.hpp"

namespace tovik::memory {

namespace {

namespace dom = simdjson::dom;

// A read buffer with room for the parser's padding past the data; it grows and is reused.
class PaddedBuffer {
 public:
  char* reserve(size_t size) {
    if (data_ == nullptr || capacity_ < size) {
      data_ = std::make_unique_for_overwrite<char[]>(size + simdjson::SIMDJSON_PADDING);
      capacity_ = size;
    }
    return data_.get();
  }
  const char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// The whole file into `buffer` (read straight into it); returns its size, or "Failed to read
// index file: <error text>". Opened without blocking, so that a FIFO under the index's name
// never stalls a search.
Result<size_t> read_padded(const std::string& path, PaddedBuffer& buffer) {
  auto read_failure = [](const Error& err) {
    return memory_error(Error::Kind::OS, "Failed to read index file", err.text, err.errnum);
  };
  Result<fs::RegularFile> file = fs::open_regular_file(path);
  if (!file) return read_failure(file.error());
  auto grow = [&buffer](size_t needed, size_t kept) {
    if (kept == 0) return buffer.reserve(needed);
    // The file grew while it was read: keep what was read (rare, so a copy is fine).
    const std::string read(buffer.data(), kept);
    char* data = buffer.reserve(needed);
    std::copy(read.begin(), read.end(), data);
    return data;
  };
  Result<size_t> length = fs::read_to_end(file->fd.get(), file->size, grow);
  if (!length) return read_failure(length.error());
  return length;
}

// The entries of a parsed index, in file order: paths and texts point into the parser's
// string buffer, vectors are stored back to back.
struct ParsedIndex {
  std::vector<std::string_view> paths;
  std::vector<std::string_view> texts;
  std::vector<std::pair<size_t, size_t>> spans;  // (offset, length) in `vectors`
  std::vector<float> vectors;
};

constexpr std::array<std::string_view, 6> kFields = {"id",       "path", "start_line",
                                                     "end_line", "text", "vector"};

const char* kind_name(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "sequence";
    case dom::element_type::OBJECT:
      return "map";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      return "integer";
    case dom::element_type::DOUBLE:
      return "floating point";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

std::string invalid_type(dom::element el, std::string_view expected) {
  std::string out = "invalid type: ";
  out += kind_name(el.type());
  out += ", expected ";
  out += expected;
  return out;
}

bool is_unsigned(dom::element el) {
  int64_t i = 0;
  return el.type() == dom::element_type::UINT64 ||
         (el.type() == dom::element_type::INT64 && el.get_int64().get(i) == simdjson::SUCCESS &&
          i >= 0);
}

// "Failed to parse index: <what is wrong>".
Error parse_failure(std::string what) {
  return memory_error(Error::Kind::Value, "Failed to parse index", what);
}

// One entry: all six members with their types (others ignored, repeats refused).
Result<> read_entry(dom::element el, ParsedIndex& index) {
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) {
    return parse_failure(invalid_type(el, "struct IndexEntry"));
  }
  std::array<bool, 6> seen{};
  std::string_view path, text;
  const size_t offset = index.vectors.size();
  for (dom::key_value_pair member : obj) {
    const auto it = std::find(kFields.begin(), kFields.end(), member.key);
    if (it == kFields.end()) continue;
    const size_t field = static_cast<size_t>(it - kFields.begin());
    if (seen[field]) {
      return parse_failure("duplicate field `" + std::string(member.key) + "`");
    }
    seen[field] = true;
    const dom::element value = member.value;
    bool ok = true;
    const char* expected = "a string";
    switch (field) {
      case 0:
        ok = value.is_string();
        break;
      case 1:
        ok = value.get_string().get(path) == simdjson::SUCCESS;
        break;
      case 2:
      case 3:
        ok = is_unsigned(value);
        expected = "usize";
        break;
      case 4:
        ok = value.get_string().get(text) == simdjson::SUCCESS;
        break;
      default: {
        dom::array items;
        ok = value.get_array().get(items) == simdjson::SUCCESS;
        expected = "a sequence";
        if (!ok) break;
        index.vectors.resize(offset);  // a repeated member was refused above; this is the one
        for (dom::element item : items) {
          double number = 0;
          if (item.get_double().get(number) != simdjson::SUCCESS) {
            return parse_failure(invalid_type(item, "f32"));
          }
          index.vectors.push_back(static_cast<float>(number));
        }
      }
    }
    if (!ok) {
      return parse_failure(invalid_type(value, expected));
    }
  }
  for (size_t field = 0; field < kFields.size(); ++field) {
    if (!seen[field]) {
      return parse_failure("missing field `" + std::string(kFields[field]) + "`");
    }
  }
  index.paths.push_back(path);
  index.texts.push_back(text);
  index.spans.emplace_back(offset, index.vectors.size() - offset);
  return {};
}

Result<> parse_index(dom::parser& parser, const char* data, size_t length, ParsedIndex& index) {
  dom::element root;
  if (const auto code = parser.parse(data, length, /*realloc_if_needed=*/false).get(root);
      code != simdjson::SUCCESS) {
    return parse_failure(simdjson::error_message(code));
  }
  dom::array entries;
  if (root.get_array().get(entries) != simdjson::SUCCESS) {
    return parse_failure(invalid_type(root, "a sequence"));
  }
  for (dom::element el : entries) {
    if (Result<> entry = read_entry(el, index); !entry) return entry;
  }
  return {};
}

// The read buffer and the parser keep their memory between searches on a thread (an index is
// searched again and again, and setting fresh buffers up costs as much as parsing); those for
// a very large index are dropped after use so that a thread does not hold its memory for good.
constexpr size_t kKeepParserCapacity = size_t{128} << 20;

}  // namespace

float score_vector(const std::vector<float>& q, const float* v, size_t n) {
  if (q.empty() || q.size() != n) return 0.0f;
  // In index order, single precision, from -0.0 (the additive identity that keeps the sign
  // of an all-negative-zero product), so scores are the same bits on every machine.
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum += q[i] * v[i];
  return sum;
}

Result<std::vector<SearchHit>> search(const MemoryNotes& notes, const EmbeddingSource& source,
                                      std::string_view query, uint64_t max_results,
                                      float min_score) {
  std::vector<SearchHit> hits;
  const std::string& path = notes.index_file();
  if (!fs::exists(path)) return hits;
  thread_local PaddedBuffer cached_buffer;
  thread_local dom::parser cached_parser;
  PaddedBuffer big_buffer;
  std::optional<dom::parser> big_parser;
  PaddedBuffer* buffer = &cached_buffer;
  dom::parser* parser = &cached_parser;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kKeepParserCapacity) {
    buffer = &big_buffer;
    parser = &big_parser.emplace();
  }
  const Result<size_t> read = read_padded(path, *buffer);
  if (!read) return read.error();
  // Every entry is read and checked before the query is embedded: a bad index fails
  // whatever the query.
  ParsedIndex index;
  if (Result<> parsed = parse_index(*parser, buffer->data(), read.value(), index); !parsed) {
    return std::move(parsed).error();
  }

  struct Scored {
    float score;
    size_t position;
  };
  const std::vector<float> q = embed_text(source, query);
  std::vector<Scored> kept;
  for (size_t i = 0; i < index.spans.size(); ++i) {
    const auto [offset, length] = index.spans[i];
    const float score = score_vector(q, index.vectors.data() + offset, length);
    if (score >= min_score) kept.push_back({score, i});  // a NaN score never passes
  }
  // Best first; equal scores keep index order.
  const auto better = [](const Scored& a, const Scored& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  const size_t take = static_cast<size_t>(std::min<uint64_t>(max_results, kept.size()));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(take), kept.end(), better);
  hits.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    const size_t at = kept[i].position;
    hits.push_back(
        SearchHit{std::string(index.paths[at]), std::string(index.texts[at]), kept[i].score});
  }
  return hits;
}

}  // namespace tovik::memory

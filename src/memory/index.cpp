#include "memory/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "memory/embedding.hpp"

namespace tovik::memory {

namespace {

namespace dom = simdjson::dom;

Failure failure(Failure::Kind kind, std::string_view what, std::string_view detail) {
  std::string message(what);
  message += ": ";
  message += detail;
  return Failure{kind, std::move(message)};
}

// Random version-4 UUIDs in lower-case hyphenated form. Bytes come from the kernel's
// generator in batches; without it, from a generator seeded by std::random_device.
class UuidSource {
 public:
  std::string next() {
    if (pos_ + 16 > buffer_.size()) refill();
    unsigned char b[16];
    std::memcpy(b, buffer_.data() + pos_, 16);
    pos_ += 16;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(kHex[b[i] >> 4]);
      out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
  }

 private:
  void refill() {
    size_t filled = 0;
    while (filled < buffer_.size()) {
      const ssize_t n = ::getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled < buffer_.size()) {
      std::random_device seed;
      std::mt19937_64 gen((static_cast<uint64_t>(seed()) << 32) ^ seed());
      for (size_t i = filled; i < buffer_.size(); ++i)
        buffer_[i] = static_cast<unsigned char>(gen());
    }
    pos_ = 0;
  }

  std::array<unsigned char, 4096> buffer_{};
  size_t pos_ = 4096;
};

// Markdown files of the memory directory in listing order: regular files (links followed)
// whose names are UTF-8 and end with ".md". An unlistable directory gives none.
std::vector<std::string> markdown_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() < 3 || name.substr(name.size() - 3) != ".md") continue;
    if (!text::is_valid_utf8(name)) continue;
    if (!fs::is_file(fs::join(dir, name))) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

void write_entry(json::Writer& w, const std::string& id, std::string_view path,
                 std::string_view chunk, const std::vector<float>& vector) {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("path");
  w.string(path);
  w.key("start_line");
  w.uint64(0);
  w.key("end_line");
  w.uint64(0);
  w.key("text");
  w.string(chunk);
  w.key("vector");
  w.begin_array();
  for (float x : vector) w.number_f32(x);
  w.end_array();
  w.end_object();
}

// The one place the index file is written: replaced whole, so a failure keeps the old index.
std::optional<Failure> replace_index_file(const std::string& path, std::string_view data) {
  fs::Error err;
  fs::WriteStage stage = fs::WriteStage::Create;
  if (fs::write_file_atomic(path, data, err, &stage)) return std::nullopt;
  if (stage == fs::WriteStage::Create) {
    return failure(Failure::Kind::OS, "Failed to create index file", err.text);
  }
  return failure(Failure::Kind::OS, "Failed to write index file", err.text);
}

// The whole file into a buffer with the parser's padding.
bool read_padded(const std::string& path, simdjson::padded_string& out, fs::Error& err) {
  if (fs::contains_nul(path)) {
    err = fs::error_fixed(fs::kNulInPath);
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    err = fs::error_from_errno(errno);
    return false;
  }
  std::string data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fs::error_from_errno(errno);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  out = simdjson::padded_string(data);
  return true;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> chunk_ranges(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t length = text.size();
  size_t start = 0;  // nominal byte offsets; the ranges use their character boundaries
  for (;;) {
    const size_t end = std::min(start + kChunkWindow, length);
    ranges.emplace_back(text::floor_char_boundary(text, start),
                        text::floor_char_boundary(text, end));
    if (start + kChunkWindow >= length) break;
    start = end - (kChunkWindow - kChunkStep);
    if (start >= length) break;
  }
  return ranges;
}

std::optional<Failure> build_index(const MemoryNotes& notes, uint64_t& count) {
  count = 0;
  const std::string& dir = notes.memory_dir();
  if (!fs::exists(dir)) return std::nullopt;

  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_array();
  UuidSource ids;
  std::string content;
  for (const std::string& name : markdown_names(dir)) {
    fs::Error err;
    if (!fs::read_file(fs::join(dir, name), content, err) || content.empty()) continue;
    const std::string path = "memory/" + name;
    for (const auto& [begin, end] : chunk_ranges(content)) {
      const std::string_view chunk = std::string_view(content).substr(begin, end - begin);
      write_entry(w, ids.next(), path, chunk, embed_text(chunk));
      ++count;
    }
  }
  w.end_array();
  if (auto failed = replace_index_file(notes.index_file(), out)) {
    count = 0;
    return failed;
  }
  return std::nullopt;
}

namespace {

// One entry of a parsed index; the views point into the parser's buffers.
struct ScoredEntry {
  float score;
  size_t position;
  std::string_view path;
  std::string_view text;
};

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

// Reads one entry: all six members with their types (others ignored, repeats refused); the
// vector goes to `vector` in single precision.
bool read_entry(dom::element el, ScoredEntry& entry, std::vector<float>& vector,
                std::string& error) {
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) {
    error = invalid_type(el, "struct IndexEntry");
    return false;
  }
  static constexpr std::array<std::string_view, 6> kFields = {"id",       "path", "start_line",
                                                              "end_line", "text", "vector"};
  std::array<bool, 6> seen{};
  for (dom::key_value_pair member : obj) {
    const auto it = std::find(kFields.begin(), kFields.end(), member.key);
    if (it == kFields.end()) continue;
    const size_t field = static_cast<size_t>(it - kFields.begin());
    if (seen[field]) {
      error = "duplicate field `" + std::string(member.key) + "`";
      return false;
    }
    seen[field] = true;
    const dom::element value = member.value;
    bool ok = true;
    switch (field) {
      case 0:
        ok = value.is_string();
        break;
      case 1:
        ok = value.get_string().get(entry.path) == simdjson::SUCCESS;
        break;
      case 2:
      case 3:
        ok = is_unsigned(value);
        break;
      case 4:
        ok = value.get_string().get(entry.text) == simdjson::SUCCESS;
        break;
      case 5: {
        dom::array items;
        ok = value.get_array().get(items) == simdjson::SUCCESS;
        if (!ok) break;
        vector.clear();
        for (dom::element item : items) {
          double number = 0;
          if (item.get_double().get(number) != simdjson::SUCCESS) {
            error = invalid_type(item, "f32");
            return false;
          }
          vector.push_back(static_cast<float>(number));
        }
        break;
      }
    }
    if (!ok) {
      error = invalid_type(value, field == 2 || field == 3 ? "usize"
                                  : field == 5             ? "a sequence"
                                                           : "a string");
      return false;
    }
  }
  for (size_t field = 0; field < kFields.size(); ++field) {
    if (!seen[field]) {
      error = "missing field `" + std::string(kFields[field]) + "`";
      return false;
    }
  }
  return true;
}

}  // namespace

float score_vector(const std::vector<float>& q, const float* v, size_t n) {
  if (q.empty() || q.size() != n) return 0.0f;
  // In index order, single precision, from -0.0 (the additive identity that keeps the sign
  // of an all-negative-zero product), so scores are the same bits on every machine.
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum += q[i] * v[i];
  return sum;
}

std::optional<Failure> search(const MemoryNotes& notes, std::string_view query,
                              uint64_t max_results, float min_score, std::vector<SearchHit>& hits) {
  hits.clear();
  const std::string& path = notes.index_file();
  if (!fs::exists(path)) return std::nullopt;
  simdjson::padded_string data;
  fs::Error err;
  if (!read_padded(path, data, err)) {
    return failure(Failure::Kind::OS, "Failed to read index file", err.text);
  }
  // A parser per call: an index can be large and its buffers are not worth keeping.
  dom::parser parser;
  dom::element root;
  if (const auto code = parser.parse(data).get(root); code != simdjson::SUCCESS) {
    return failure(Failure::Kind::Value, "Failed to parse index", simdjson::error_message(code));
  }
  dom::array entries;
  if (root.get_array().get(entries) != simdjson::SUCCESS) {
    return failure(Failure::Kind::Value, "Failed to parse index", invalid_type(root, "a sequence"));
  }

  // Every entry is read (and checked) before the query is embedded, as a bad index must fail
  // whatever the query.
  std::vector<ScoredEntry> scored;
  std::vector<float> vectors;  // all vectors back to back
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<float> vector;
  std::string error;
  for (dom::element el : entries) {
    ScoredEntry entry{0.0f, scored.size(), {}, {}};
    if (!read_entry(el, entry, vector, error)) {
      return failure(Failure::Kind::Value, "Failed to parse index", error);
    }
    spans.emplace_back(vectors.size(), vector.size());
    vectors.insert(vectors.end(), vector.begin(), vector.end());
    scored.push_back(entry);
  }

  const std::vector<float> q = embed_text(query);
  std::vector<ScoredEntry> kept;
  for (size_t i = 0; i < scored.size(); ++i) {
    ScoredEntry& entry = scored[i];
    entry.score = score_vector(q, vectors.data() + spans[i].first, spans[i].second);
    if (entry.score >= min_score) kept.push_back(entry);  // NaN never passes
  }
  // Best first; equal scores keep index order.
  const auto better = [](const ScoredEntry& a, const ScoredEntry& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  const size_t take = static_cast<size_t>(std::min<uint64_t>(max_results, kept.size()));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(take), kept.end(), better);
  hits.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    hits.push_back(SearchHit{std::string(kept[i].path), std::string(kept[i].text), kept[i].score});
  }
  return std::nullopt;
}

}  // namespace tovik::memory

#include "memory/index.hpp"

#include <dirent.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "memory/embedding.hpp"

namespace tovik::memory {

namespace {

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
  Result<fs::DirReader> listing = fs::DirReader::open(dir);
  if (!listing) return names;
  while (const auto entry = listing->next()) {
    const std::string_view name = entry->name;
    if (name.size() < 3 || name.substr(name.size() - 3) != ".md") continue;
    if (!text::is_valid_utf8(name)) continue;
    if (!fs::is_file(fs::join(dir, name))) continue;
    names.emplace_back(name);
  }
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
// Putting the new file in place (creating the temporary file, or renaming it over the target)
// counts as creating the index file; writing and syncing its bytes as writing it.
Result<> replace_index_file(const std::string& path, std::string_view data) {
  fs::WriteStage stage = fs::WriteStage::Create;
  Result<void> written = fs::write_file_atomic(path, data, &stage);
  if (written) return {};
  const char* what =
      stage == fs::WriteStage::Write ? "Failed to write index file" : "Failed to create index file";
  return memory_error(Error::Kind::OS, what, written.error().text, written.error().errnum);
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

Result<uint64_t> build_index(const MemoryNotes& notes, const EmbeddingSource& source) {
  uint64_t count = 0;
  const std::string& dir = notes.memory_dir();
  if (!fs::exists(dir)) return count;

  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_array();
  UuidSource ids;
  for (const std::string& name : markdown_names(dir)) {
    Result<std::string> read = fs::read_regular_file(fs::join(dir, name), true);
    if (!read || read->empty()) continue;
    const std::string& content = *read;
    const std::string path = "memory/" + name;
    for (const auto& [begin, end] : chunk_ranges(content)) {
      const std::string_view chunk = std::string_view(content).substr(begin, end - begin);
      write_entry(w, ids.next(), path, chunk, embed_text(source, chunk));
      ++count;
    }
  }
  w.end_array();
  if (Result<> replaced = replace_index_file(notes.index_file(), out); !replaced) {
    return std::move(replaced).error();
  }
  return count;
}

}  // namespace tovik::memory

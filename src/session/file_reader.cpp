#include "session/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/unique_fd.hpp"

namespace tovik::session {
namespace {

struct Part {
  Loaded loaded;
  bool read_failed = false;
};

// Reads the lines of a file that begin at offsets in [from, to) through a line reader, with a
// buffer of modest size that stays warm in the cache (grown only for a longer line). A line
// that begins before `from` belongs to the previous part and is skipped; one that begins
// before `to` is read to its end.
Part read_lines(int fd, uint64_t from, uint64_t to) {
  Part part;
  LineReader reader;
  size_t capacity = 256 * 1024;
  // Left uninitialised: every byte the reader looks at has been read into it first.
  auto buf = std::make_unique_for_overwrite<char[]>(capacity + kParsePadding);
  uint64_t buf_offset = from == 0 ? 0 : from - 1;  // file offset of buf[0]
  uint64_t next_read = buf_offset;
  size_t begin = 0, end = 0;  // unread bytes are [begin, end)
  bool skipping = from > 0;
  bool eof = false;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.get() + begin, '\n', end - begin));
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(nl - buf.get());
      if (!skipping) {
        if (buf_offset + begin >= to) break;  // this line is the next part's
        if (!reader.feed(std::string_view(buf.get() + begin, at - begin))) break;
      }
      skipping = false;
      begin = at + 1;
      continue;
    }
    if (eof) {
      if (!skipping && begin < end && buf_offset + begin < to) {
        reader.feed(std::string_view(buf.get() + begin, end - begin));
      }
      break;
    }
    if (skipping) begin = end;  // still inside the previous part's line: drop it
    if (begin > 0) {            // keep a partial line, moved to the front
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      buf_offset += begin;
      end -= begin;
      begin = 0;
    }
    if (end == capacity) {  // one line fills the buffer: make room for more of it
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2 + kParsePadding);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::pread(fd, buf.get() + end, capacity - end, static_cast<off_t>(next_read));
    if (n < 0) {
      if (errno == EINTR) continue;
      part.read_failed = true;
      break;
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
    next_read += static_cast<uint64_t>(n);
  }
  part.loaded = reader.finish();
  return part;
}

// Large files are read in parts on several threads (parsing dominates loading); a part
// touches no shared state, and its results are merged in file order.
constexpr uint64_t kBytesPerPart = 4u << 20;
constexpr unsigned kMaxParts = 4;

}  // namespace

FileLoad read_session_file(const std::string& path, unsigned parts) {
  FileLoad result;
  if (!fs::exists(path)) return result;
  // Non-blocking: a FIFO under a session's name must not stall the load.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0) {
    result.is_regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    result.read = ReadStatus::Failed;
    return result;
  }
  result.is_regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!result.is_regular) {  // a FIFO, socket, device or directory is unreadable
    result.read = ReadStatus::Failed;
    return result;
  }
  const uint64_t size = result.is_regular ? static_cast<uint64_t>(st.st_size) : 0;
  if (parts == 0) {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    parts = static_cast<unsigned>(
        std::clamp<uint64_t>(size / kBytesPerPart, 1, std::min(cpus, kMaxParts)));
  }
  parts = static_cast<unsigned>(std::clamp<uint64_t>(parts, 1, std::max<uint64_t>(size, 1)));
  std::vector<std::future<Part>> others;
  for (unsigned i = 1; i < parts; ++i) {
    const uint64_t to = i + 1 == parts ? UINT64_MAX : size / parts * (i + 1);
    const uint64_t from = size / parts * i;
    try {
      others.push_back(std::async(std::launch::async, read_lines, fd.get(), from, to));
    } catch (const std::system_error&) {  // no thread to be had: read that part here
      others.push_back(std::async(std::launch::deferred, read_lines, fd.get(), from, to));
    }
  }
  Part first = read_lines(fd.get(), 0, parts == 1 ? UINT64_MAX : size / parts);
  bool failed = first.read_failed;
  result.loaded = std::move(first.loaded);
  for (auto& f : others) {
    Part p = f.get();
    failed = failed || p.read_failed;
    append_part(result.loaded, std::move(p.loaded));
  }
  result.read = failed ? ReadStatus::Failed : ReadStatus::Ok;
  return result;
}

}  // namespace tovik::session

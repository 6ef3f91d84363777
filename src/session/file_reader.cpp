#include "session/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Reads the lines of a file that begin at offsets in [from, to): the bytes from `from` - 1 to
// the end of the last such line are read into one buffer, which the part keeps (its message
// lines stay there as text until they are decoded). A line that begins before `from` belongs
// to the previous part and is skipped; one that begins before `to` is read to its end.
Part read_lines(int fd, uint64_t from, uint64_t to, uint64_t size_hint) {
  Part part;
  const uint64_t start = from == 0 ? 0 : from - 1;  // file offset of buf[0]
  const uint64_t want = std::min(to, std::max(size_hint, start)) - start;
  size_t capacity = static_cast<size_t>(want) + 64 * 1024;
  // Left uninitialised: every byte the reader looks at has been read into it first.
  auto buf = std::make_shared_for_overwrite<char[]>(capacity + kParsePadding);
  size_t end = 0;       // bytes read
  size_t line_end = 0;  // bytes up to the end of the part's last line
  for (;;) {
    if (end == capacity) {  // the part's last line goes on: make room for more of it
      auto bigger = std::make_shared_for_overwrite<char[]>(capacity * 2 + kParsePadding);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::pread(fd, buf.get() + end, capacity - end, static_cast<off_t>(start + end));
    if (n < 0) {
      if (errno == EINTR) continue;
      part.read_failed = true;
      return part;
    }
    const size_t old_end = end;
    end += static_cast<size_t>(n);
    if (n == 0) {
      line_end = end;
      break;
    }
    // Done once a line break at or after the part's end (file offset to - 1) is in.
    if (start + end >= to) {
      const size_t from_here =
          to - start > old_end + 1 ? static_cast<size_t>(to - start - 1) : old_end;
      const void* nl = std::memchr(buf.get() + from_here, '\n', end - from_here);
      if (nl != nullptr) {
        line_end = static_cast<size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
        break;
      }
    }
  }
  LineReader reader;
  reader.keep_lines();
  size_t begin = 0;
  if (from > 0) {  // still inside the previous part's line: drop it
    const void* nl = std::memchr(buf.get(), '\n', line_end);
    begin = nl == nullptr ? line_end
                          : static_cast<size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
  }
  while (begin < line_end && start + begin < to) {
    const void* nl = std::memchr(buf.get() + begin, '\n', line_end - begin);
    const size_t at =
        nl == nullptr ? line_end : static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
    if (!reader.feed(std::string_view(buf.get() + begin, at - begin))) break;
    begin = at + 1;
  }
  part.loaded = reader.finish();
  if (!part.loaded.pending.empty()) part.loaded.buffers.push_back(std::move(buf));
  return part;
}

// Large files are read in parts of about a megabyte: the calling thread and up to
// kMaxHelpers helper threads each take the next unread part until none is left (parsing
// dominates loading), so a helper that a busy machine does not run soon delays the load by
// one part at most. A part touches no shared state but its own slot; the results are merged
// in file order.
constexpr uint64_t kBytesPerPart = 1u << 20;
constexpr uint64_t kMaxParts = 4096;
constexpr uint64_t kBytesForHelpers = 4u << 20;
constexpr unsigned kMaxHelpers = 3;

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
  if (parts == 0)
    parts = static_cast<unsigned>(std::clamp<uint64_t>(size / kBytesPerPart, 1, kMaxParts));
  parts = static_cast<unsigned>(std::clamp<uint64_t>(parts, 1, std::max<uint64_t>(size, 1)));

  std::vector<Part> done(parts);
  std::atomic<unsigned> next{0};
  const int file = fd.get();
  auto work = [&done, &next, file, parts, size] {
    for (unsigned i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      const uint64_t from = size / parts * i;
      const uint64_t to = i + 1 == parts ? UINT64_MAX : size / parts * (i + 1);
      done[i] = read_lines(file, from, to, size);
    }
  };
  unsigned helpers = 0;
  if (size >= kBytesForHelpers && parts > 1) {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    helpers = std::min({cpus - 1, kMaxHelpers, parts - 1});
  }
  // Declared after what the helpers use: on an exception their futures wait for them first.
  std::vector<std::future<void>> running;
  for (unsigned h = 0; h < helpers; ++h) {
    try {
      running.push_back(std::async(std::launch::async, work));
    } catch (const std::system_error&) {  // no thread to be had: this thread reads it all
      break;
    }
  }
  work();
  for (auto& f : running) f.get();

  bool failed = false;
  for (unsigned i = 0; i < parts; ++i) {
    failed = failed || done[i].read_failed;
    if (i == 0) {
      result.loaded = std::move(done[i].loaded);
    } else {
      append_part(result.loaded, std::move(done[i].loaded));
    }
  }
  result.read = failed ? ReadStatus::Failed : ReadStatus::Ok;
  return result;
}

}  // namespace tovik::session

// File-system helpers: error texts, home directory expansion, the one read loop, the one
// write loop, the one directory listing, whole-file reads and atomic whole-file replacement.
// Failures come back as tovik::Result (kind OS: the errno text, or one of the fixed texts).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tovik::fs {

// The C library's description of `errnum` followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// An OS error from an errno value, with its os_error_text.
Error error_from_errno(int errnum);
// An OS error with a fixed text and no error number.
Error error_fixed(const char* text);

// The value of $HOME now, unset or not. Read it where reading the environment is safe (with
// the interpreter lock held, on the caller's thread) and hand it to work on other threads.
std::optional<std::string> home_variable();
// `home_var` (a value of $HOME) if non-empty, else the user database's home directory if
// non-empty, else none.
std::optional<std::string> home_dir(const std::optional<std::string>& home_var);
// The same for the current $HOME.
std::optional<std::string> home_dir();

// A path longer than one character beginning with "~/" becomes home joined with the rest
// (an absolute rest replaces home), home being home_dir(home_var). Anything else, or no known
// home, is returned unchanged.
std::string expand_home(std::string_view path, const std::optional<std::string>& home_var);

bool contains_nul(std::string_view path);

// Joins two path texts: `b` absolute replaces `a`; otherwise a '/' is inserted unless `a` is
// empty or already ends with one.
std::string join(std::string_view a, std::string_view b);
// Directory part of a path text ("" when there is none; "/" for entries of the root).
std::string parent_dir(std::string_view path);

// The one read loop: reads `fd` to its end into storage the caller owns, so that each
// reader keeps the buffer it needs (a string, an unfilled heap block, a padded parser
// buffer). `grow(needed, kept)` returns storage of at least `needed` bytes whose first
// `kept` bytes are those read so far; it is first called with kept == 0. `expected` is the
// size the file should have: one byte of room beyond it lets the loop see the end without
// growing. Returns the number of bytes read.
template <class Grow>
Result<size_t> read_to_end(int fd, size_t expected, Grow&& grow) {
  size_t capacity = expected + 1;
  char* data = grow(capacity, size_t{0});
  size_t length = 0;
  for (;;) {
    if (length == capacity) {  // the file grew, or its size was not known
      capacity += std::max<size_t>(capacity, 64 * 1024);
      data = grow(capacity, length);
    }
    const ssize_t n = ::read(fd, data + length, capacity - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_from_errno(errno);
    }
    if (n == 0) return length;
    length += static_cast<size_t>(n);
  }
}

// The size of the open regular file `fd`, or 0 when it is something else or fstat fails.
size_t regular_size(int fd);

// The rest of `fd` as a string.
Result<std::string> read_all(int fd, size_t expected);

// The one write loop: writes all of `data` to `fd`, going on after short writes and
// interrupted calls.
Result<void> write_all(int fd, std::string_view data);

// Whole-file read. Fails with the errno text, kInvalidUtf8 (when require_utf8 and the
// contents are not UTF-8) or kNulInPath.
Result<std::string> read_file(const std::string& path, bool require_utf8 = true);

// Atomic replacement: writes a temporary "<target>.tmp-<random>" in the same directory,
// fsyncs it, keeps the old file's mode (a new file gets 0666 less the umask) and renames it
// over the target. On failure the temp file is removed and the target is left untouched.
// When the target is a symlink, the file it points to is replaced and the link kept.
// The directory must exist (a missing one fails at the Create stage with ENOENT).
// `failed_stage`, when given, receives the step that failed.
enum class WriteStage { Create, Write, Rename };
Result<void> write_file_atomic(const std::string& path, std::string_view data,
                               WriteStage* failed_stage = nullptr);

// Creates the directory and its missing parents with mode 0777 less the umask;
// succeeds when it already exists as a directory.
Result<void> create_dir_all(const std::string& path);

// stat-based checks (following symlinks); false on any error.
bool exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_file(const std::string& path);

// An open directory listing, closed when its owner goes. Every user of opendir goes through
// it. "." and ".." are skipped.
class DirReader {
 public:
  struct Entry {
    std::string_view name;  // valid until the next call of next()
    unsigned char
        type;  // DT_DIR, DT_REG, DT_LNK, ...; DT_UNKNOWN when the file system does not say
  };

  // Fails with kNulInPath or opendir's errno text.
  static Result<DirReader> open(const std::string& path);

  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry, or none at the end of the listing (a failing read ends it as well: what
  // was listed so far stands).
  std::optional<Entry> next();
  // The directory's descriptor, for *at() calls on its entries.
  int fd() const;

 private:
  explicit DirReader(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace tovik::fs

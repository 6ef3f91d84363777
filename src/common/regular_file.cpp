#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tovik::fs {

namespace {

// `opened` tells whether open() succeeded (a path that could not be opened may not exist).
bool read_checked(const std::string& path, std::string& out, Error& err, bool require_utf8,
                  bool& opened) {
  out.clear();
  opened = false;
  if (contains_nul(path)) {
    err = error_fixed(kNulInPath);
    return false;
  }
  // O_NONBLOCK makes opening a FIFO return at once; it changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    err = error_from_errno(errno);
    return false;
  }
  opened = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    err = error_from_errno(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = error_from_errno(EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = error_fixed(kNotRegularFile);
    return false;
  }
  // Read straight into the result; one byte of room past the known size lets the loop see
  // the end of the file without growing the buffer.
  out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = error_from_errno(errno);
      out.clear();
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  if (require_utf8 && !text::is_valid_utf8(out)) {
    out.clear();
    err = error_fixed(kInvalidUtf8);
    return false;
  }
  return true;
}

}  // namespace

bool read_regular_file(const std::string& path, std::string& out, Error& err, bool require_utf8) {
  bool opened = false;
  return read_checked(path, out, err, require_utf8, opened);
}

std::optional<std::string> read_regular_file(const std::string& path, bool require_utf8) {
  bool exists = false;
  return read_regular_file(path, require_utf8, exists);
}

std::optional<std::string> read_regular_file(const std::string& path, bool require_utf8,
                                             bool& exists) {
  std::string out;
  Error err;
  bool opened = false;
  const bool ok = read_checked(path, out, err, require_utf8, opened);
  // Existence only costs a stat on this rarer path; an open file exists.
  exists = opened || (!fs::contains_nul(path) && fs::exists(path));
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tovik::fs

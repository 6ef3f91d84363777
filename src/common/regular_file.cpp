/*
 * Opens a path for reading without blocking on FIFOs, checks on the open descriptor that it is a
 * regular file, and can read it whole and check that it is UTF-8. read_regular_file builds on
 * open_regular_file and passes its failures through unchanged.
 */
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/text.hpp"

namespace tovik::fs {

Result<RegularFile> open_regular_file(const std::string& path) {
  // A NUL would cut the path short at c_str(), so such a path is rejected before open.
  if (contains_nul(path)) return error_fixed(kNulInPath);
  // O_NONBLOCK makes opening a FIFO return at once; it changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return error_from_errno(errno);
  struct stat st {};
  // fstat on the descriptor checks the object actually opened, not whatever the path names later.
  if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno);
  if (S_ISDIR(st.st_mode)) return error_from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return error_fixed(kNotRegularFile);
  // A negative st_size is taken as 0.
  return RegularFile{std::move(fd), st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0};
}

Result<std::string> read_regular_file(const std::string& path, bool require_utf8) {
  Result<RegularFile> file = open_regular_file(path);
  if (!file) return std::move(file).error();
  Result<std::string> text = read_all(file->fd.get(), file->size);
  // The UTF-8 check runs only when the read succeeded.
  if (text && require_utf8 && !text::is_valid_utf8(*text)) return error_fixed(kInvalidUtf8);
  return text;
}

}  // namespace tovik::fs

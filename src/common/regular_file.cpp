#include "skills/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tovik::skills {

std::optional<std::string> read_regular_file(const std::string& path, bool require_utf8) {
  bool exists = false;
  return read_regular_file(path, require_utf8, exists);
}

std::optional<std::string> read_regular_file(const std::string& path, bool require_utf8,
                                             bool& exists) {
  exists = false;
  if (fs::contains_nul(path)) return std::nullopt;
  // O_NONBLOCK makes opening a FIFO return at once; it changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Existence only costs a stat on this rarer path; an open file exists.
    exists = fs::exists(path);
    return std::nullopt;
  }
  exists = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read straight into the result; one byte of room past the known size lets the loop see
  // the end of the file without growing the buffer.
  std::string out(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  if (require_utf8 && !text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace tovik::skills

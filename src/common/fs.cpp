#include "common/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/stale_temps.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tovik::fs {

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer);
// these overloads accept whichever the C library declares.
[[maybe_unused]] const char* strerror_result(const char* r, const char*) {
  return r;
}
[[maybe_unused]] const char* strerror_result(int, const char* buf) {
  return buf;
}

std::string random_suffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's generator fall back to something that still differs per call.
    static std::atomic<unsigned> counter{0};
    const unsigned long long mix = (static_cast<unsigned long long>(getpid()) << 32) ^
                                   counter.fetch_add(1) ^ reinterpret_cast<uintptr_t>(&bytes);
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool fail(Error& err, WriteStage* stage_out, WriteStage stage, int errnum) {
  err = error_from_errno(errnum);
  if (stage_out != nullptr) *stage_out = stage;
  return false;
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_result(strerror_r(errnum, buf, sizeof buf), buf);
  std::string out = text != nullptr ? text : "";
  out += " (os error ";
  out += std::to_string(errnum);
  out += ")";
  return out;
}

Error error_from_errno(int errnum) {
  return Error{errnum, os_error_text(errnum)};
}

Error error_fixed(const char* text) {
  return Error{0, text};
}

std::optional<std::string> home_dir() {
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    return std::string(env);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
  passwd pw{};
  passwd* result = nullptr;
  for (;;) {
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(pw.pw_dir);
  }
}

std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return "";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string expand_home(std::string_view path) {
  if (path.size() > 1 && path.substr(0, 2) == "~/") {
    if (auto home = home_dir()) return join(*home, path.substr(2));
  }
  return std::string(path);
}

bool contains_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

bool read_file(const std::string& path, std::string& out, Error& err, bool require_utf8) {
  out.clear();
  if (contains_nul(path)) {
    err = error_fixed(kNulInPath);
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = error_from_errno(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = error_from_errno(errno);
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (require_utf8 && !text::is_valid_utf8(out)) {
    out.clear();
    err = error_fixed(kInvalidUtf8);
    return false;
  }
  return true;
}

bool write_file_atomic(const std::string& path, std::string_view data, Error& err,
                       WriteStage* failed_stage) {
  if (contains_nul(path)) {
    err = error_fixed(kNulInPath);
    if (failed_stage != nullptr) *failed_stage = WriteStage::Create;
    return false;
  }
  // A symlinked target is replaced where it points, as an in-place write would update it;
  // renaming over the link itself would cut the link and leave the real file stale.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      // Only a regular file is replaced through a link: renaming over a device or a FIFO
      // would swap the node itself for every other user of it. Otherwise the link is replaced.
      struct stat pointed {};
      if (::stat(real, &pointed) == 0 && S_ISREG(pointed.st_mode)) target = real;
      std::free(real);
    }
  }
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // The temporary file sits beside the target under a short hidden name, so that a target
  // whose name is near the file-name length limit can still be written.
  const size_t slash = target.rfind('/');
  const std::string tmp_dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string_view base = std::string_view(target).substr(tmp_dir.size());
  base = base.substr(0, text::floor_char_boundary(base, std::min<size_t>(base.size(), 64)));
  std::string tmp;
  int fd_raw = -1;
  for (int attempt = 0; attempt < 16 && fd_raw < 0; ++attempt) {
    tmp = tmp_dir + "." + std::string(base) + ".tmp-" + random_suffix();
    fd_raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_raw < 0 && errno != EEXIST) break;
  }
  if (fd_raw < 0) return fail(err, failed_stage, WriteStage::Create, errno);
  UniqueFd fd(fd_raw);
  // Marks the temporary file as in use until it is written (see stale_temps.hpp).
  ::flock(fd.get(), LOCK_EX | LOCK_NB);

  auto abandon = [&](WriteStage stage, int errnum) {
    ::unlink(tmp.c_str());
    return fail(err, failed_stage, stage, errnum);
  };
  if (replacing && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    return abandon(WriteStage::Create, errno);
  }
  if (!write_all(fd.get(), data)) return abandon(WriteStage::Write, errno);
  if (::fsync(fd.get()) != 0) return abandon(WriteStage::Write, errno);
  if (fd.close() != 0) return abandon(WriteStage::Write, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(WriteStage::Rename, errno);
  remove_stale_temps(tmp_dir);  // what killed writes into this directory left behind

  // Make the rename itself durable; the data is already safe, so a failure here is ignored.
  std::string dir = parent_dir(target);
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return true;
}

bool create_dir_all(const std::string& path, Error& err) {
  if (contains_nul(path)) {
    err = error_fixed(kNulInPath);
    return false;
  }
  if (path.empty()) return true;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  int e = errno;
  if (e == ENOENT) {
    const std::string parent = parent_dir(path);
    if (!parent.empty() && parent != path) {
      if (!create_dir_all(parent, err)) return false;
      if (::mkdir(path.c_str(), 0777) == 0) return true;
      e = errno;
    }
  }
  if (is_dir(path)) return true;  // it exists (perhaps made by someone else meanwhile)
  err = error_from_errno(e);
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tovik::fs

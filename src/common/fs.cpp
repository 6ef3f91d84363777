/*
 * POSIX helpers for files and directories: errno texts, the home directory, path joining and
 * trimming, whole-file reads and writes, atomic replacement, recursive directory creation and
 * directory listing. Every function that takes a path refuses one holding a NUL byte first,
 * because the C calls would see only the part before it. write_file_atomic writes a temporary file
 * beside the target, syncs it, renames it over the target and then syncs the directory. A caller
 * that passes a WriteStage pointer learns which step failed.
 */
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
#include <utility>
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

// Six random bytes become twelve lowercase hex digits, two per byte, high nibble first: the byte
// 0xa3 gives "a3".
std::string random_suffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's generator fall back to something that still differs per call.
    static std::atomic<unsigned> counter{0};
    // The fallback mixes the process id, a per-process counter and a stack address into eight
    // bytes, and the first six of them in memory are used.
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

// The stage is written only when the caller asked for it; the error is returned so that a call
// site can simply `return fail_at(...)`.
Result<void> fail_at(WriteStage* stage_out, WriteStage stage, Error error) {
  if (stage_out != nullptr) *stage_out = stage;
  return error;
}

}  // namespace

// The result has the form "<library text> (os error N)", with N the raw errno value, so the number
// survives even when the text is empty.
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
  return Error{Error::Kind::OS, errnum, os_error_text(errnum)};
}

Error error_fixed(const char* text) {
  return Error{Error::Kind::OS, 0, text};
}

std::optional<std::string> home_variable() {
  const char* env = std::getenv("HOME");
  if (env == nullptr) return std::nullopt;
  return std::string(env);
}

std::optional<std::string> home_dir() {
  return home_dir(home_variable());
}

// A non-empty HOME wins; otherwise the user's passwd entry is used. Its buffer starts at the
// sysconf hint, or 4096 bytes when there is none, and doubles on ERANGE while it is below 1 MiB.
// After that ERANGE counts as a failure and gives nullopt, as does an empty pw_dir.
std::optional<std::string> home_dir(const std::optional<std::string>& home_var) {
  if (home_var && !home_var->empty()) return *home_var;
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

// An absolute `b` replaces `a` entirely. For example join("a", "b") is "a/b", join("a/", "b") is
// "a/b", join("a", "/x") is "/x", and an empty `a` gives `b` unchanged.
std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Trailing slashes are ignored on both the path and the result. For example "/a/b/" gives "/a",
// "/a" gives "/", "a//b" gives "a", and both "a" and "/" give "", meaning there is no parent.
std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return "";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

// Only a leading "~/" is expanded; "~" alone and "~name/..." stay as given. When no home directory
// can be found, the path is returned unchanged.
std::string expand_home(std::string_view path, const std::optional<std::string>& home_var) {
  if (path.size() > 1 && path.substr(0, 2) == "~/") {
    if (auto home = home_dir(home_var)) return join(*home, path.substr(2));
  }
  return std::string(path);
}

bool contains_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// This is only a size hint for read_all: a pipe, a device or a failed fstat gives 0, and the read
// still runs to end of file.
size_t regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<size_t>(st.st_size);
}

// read_to_end asks `grow` for a buffer of the size it needs; the final resize trims the string to
// the bytes actually read.
Result<std::string> read_all(int fd, size_t expected) {
  std::string out;
  auto grow = [&out](size_t needed, size_t) {
    out.resize(needed);
    return out.data();
  };
  Result<size_t> length = read_to_end(fd, expected, grow);
  if (!length) return std::move(length).error();
  out.resize(*length);
  return out;
}

// Short writes are continued and EINTR is retried; a write that returns 0 is treated as EIO.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_from_errno(errno);
    }
    if (n == 0) return error_from_errno(EIO);  // no progress: never spin on it
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const std::string& path, bool require_utf8) {
  if (contains_nul(path)) return error_fixed(kNulInPath);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return error_from_errno(errno);
  Result<std::string> text = read_all(fd.get(), regular_size(fd.get()));
  // The UTF-8 check runs only after a successful read, so a read error is passed through as it is.
  if (text && require_utf8 && !text::is_valid_utf8(*text)) return error_fixed(kInvalidUtf8);
  return text;
}

Result<void> write_file_atomic(const std::string& path, std::string_view data,
                               WriteStage* failed_stage) {
  if (contains_nul(path)) return fail_at(failed_stage, WriteStage::Create, error_fixed(kNulInPath));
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
  // An existing regular file's permission bits are copied to the temporary file below, so the
  // replacement keeps them; a new file gets 0666 filtered by the umask.
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // The temporary file sits beside the target under a short hidden name, so that a target
  // whose name is near the file-name length limit can still be written.
  const size_t slash = target.rfind('/');
  const std::string tmp_dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string_view base = std::string_view(target).substr(tmp_dir.size());
  // The name is cut to at most 64 bytes at a character boundary. A 100-byte name therefore gives
  // ".<first 64 bytes>.tmp-<12 hex digits>".
  base = base.substr(0, text::floor_char_boundary(base, std::min<size_t>(base.size(), 64)));
  std::string tmp;
  int fd_raw = -1;
  // Only a name collision (EEXIST) earns another try, up to 16 in all; any other error stops the
  // loop at once.
  for (int attempt = 0; attempt < 16 && fd_raw < 0; ++attempt) {
    tmp = tmp_dir + "." + std::string(base) + ".tmp-" + random_suffix();
    fd_raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_raw < 0 && errno != EEXIST) break;
  }
  if (fd_raw < 0) return fail_at(failed_stage, WriteStage::Create, error_from_errno(errno));
  UniqueFd fd(fd_raw);
  // Marks the temporary file as in use until it is written (see stale_temps.hpp).
  ::flock(fd.get(), LOCK_EX | LOCK_NB);

  // Every failure after creation unlinks the temporary file, so the target is either untouched or
  // fully replaced.
  auto abandon = [&](WriteStage stage, Error error) {
    ::unlink(tmp.c_str());
    return fail_at(failed_stage, stage, std::move(error));
  };
  if (replacing && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    return abandon(WriteStage::Create, error_from_errno(errno));
  }
  if (Result<void> written = write_all(fd.get(), data); !written) {
    return abandon(WriteStage::Write, std::move(written).error());
  }
  if (::fsync(fd.get()) != 0) return abandon(WriteStage::Write, error_from_errno(errno));
  // A failing close also abandons the write, before the rename could expose a file whose data may
  // not have been written.
  if (fd.close() != 0) return abandon(WriteStage::Write, error_from_errno(errno));
  // The temporary file is in the target's own directory, so rename replaces the target in one step
  // on the same filesystem.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon(WriteStage::Rename, error_from_errno(errno));
  }
  remove_stale_temps(tmp_dir);  // what killed writes into this directory left behind

  // Make the rename itself durable; the data is already safe, so a failure here is ignored.
  std::string dir = parent_dir(target);
  // An empty parent means the target is in the working directory, so "." is synced.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

// For example, "a/b/c" with nothing existing: mkdir fails with ENOENT, so "a/b" is made first,
// which in turn makes "a"; then each mkdir is retried on the way back.
Result<void> create_dir_all(const std::string& path) {
  if (contains_nul(path)) return error_fixed(kNulInPath);
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    const std::string parent = parent_dir(path);
    // parent_dir gives "" for "/" and for a bare name, so the recursion ends there.
    if (!parent.empty() && parent != path) {
      if (Result<void> made = create_dir_all(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      e = errno;
    }
  }
  // EEXIST on a directory counts as success; an existing file of another kind returns the mkdir
  // error.
  if (is_dir(path)) return {};  // it exists (perhaps made by someone else meanwhile)
  return error_from_errno(e);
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

Result<DirReader> DirReader::open(const std::string& path) {
  if (contains_nul(path)) return error_fixed(kNulInPath);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return error_from_errno(errno);
  return DirReader(dir);
}

// The source is left holding a null handle, so only one object ever closes a given DIR.
DirReader::DirReader(DirReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

// "." and ".." are skipped. The type comes from d_type, which some filesystems leave as
// DT_UNKNOWN.
std::optional<DirReader::Entry> DirReader::next() {
  while (const dirent* entry = ::readdir(dir_)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return Entry{name, entry->d_type};
  }
  return std::nullopt;
}

int DirReader::fd() const {
  return ::dirfd(dir_);
}

}  // namespace tovik::fs

#include "tools/filesystem/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace tovik::tools {
namespace {

// Where a failure's error text goes in the result.
enum class Slot { Read, CreateDirs, Write, Inspect, List };

std::string slot_error(Slot slot, std::string_view error) {
  std::string out;
  switch (slot) {
    case Slot::Read:
      out = "Error reading file: ";
      break;
    case Slot::CreateDirs:
      out = "Error creating directories: ";
      break;
    case Slot::Write:
      out = "Error writing file: ";
      break;
    case Slot::Inspect:
      out = "Error: ";
      break;
    case Slot::List:
      out = "Error listing directory: ";
      break;
  }
  out.append(error);
  return out;
}

bool permission_denied(int errnum) {
  return errnum == EACCES || errnum == EPERM;
}

std::string with_path(const char* prefix, std::string_view path) {
  std::string out(prefix);
  out.append(path);
  return out;
}

// Runs one tool operation on the blocking pool. The operation keeps `slot` current as it
// goes, so a call that ends abnormally is reported where that step's error text belongs.
// (Callers pass `op` as a named object moved in: g++ 12 mishandles a lambda temporary handed
// straight to a coroutine, and its captured short strings end up freed twice.)
template <class Op, class R = std::invoke_result_t<Op&, Slot&>>
asio::awaitable<R> on_pool(Slot first_slot, Op op) {
  auto slot = std::make_shared<Slot>(first_slot);
  auto job = [op = std::move(op), slot]() mutable -> R {
    try {
      return op(*slot);
    } catch (...) {
      return R(slot_error(*slot, fs::kBackgroundTaskFailed));
    }
  };
  try {
    co_return co_await rt::run_blocking(std::move(job));
  } catch (const rt::BlockingTaskFailed&) {
  }
  // Only reached when even building the error text failed on the pool thread.
  co_return R(slot_error(*slot, fs::kBackgroundTaskFailed));
}

// Writes the whole text in place (creating the file, 0666 less the umask). The new size is
// reserved before any old byte is overwritten and the old tail is cut only after the text is
// written, so a full disk fails the write with the old contents whole, never cut short.
bool write_in_place(const std::string& path, std::string_view data, fs::Error& err) {
  if (fs::contains_nul(path)) {
    err = fs::error_fixed(fs::kNulInPath);
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    err = fs::error_from_errno(errno);
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const off_t size = off_t(data.size());
  if (regular && size > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {  // other errors: a file system without it
    err = fs::error_from_errno(errno);
    return false;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fs::error_from_errno(errno);
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  if (regular && ::ftruncate(fd.get(), size) != 0) {
    err = fs::error_from_errno(errno);
    return false;
  }
  if (fd.close() != 0 && errno != EINTR) {
    err = fs::error_from_errno(errno);
    return false;
  }
  return true;
}

// Reads the whole file into a malloc'ed buffer sized from fstat: no zero-fill and no bounce
// buffer, so a large file is copied once, as the kernel hands it over.
bool read_bytes(const std::string& path, FileBytes& out, fs::Error& err) {
  out = FileBytes{};
  if (fs::contains_nul(path)) {
    err = fs::error_fixed(fs::kNulInPath);
    return false;
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    err = fs::error_from_errno(errno);
    return false;
  }
  struct stat st {};
  // One spare byte, so a file of the expected size ends without growing the buffer.
  size_t capacity =
      (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0) + 1;
  out.data.reset(static_cast<char*>(std::malloc(capacity)));
  if (!out.data) throw std::bad_alloc();
  for (;;) {
    if (out.size == capacity) {  // the file grew, or its size was not known
      const size_t bigger_capacity = capacity + std::max<size_t>(capacity, 64 * 1024);
      char* bigger = static_cast<char*>(std::realloc(out.data.get(), bigger_capacity));
      if (bigger == nullptr) throw std::bad_alloc();
      out.data.release();
      out.data.reset(bigger);
      capacity = bigger_capacity;
    }
    const ssize_t n = ::read(file.get(), out.data.get() + out.size, capacity - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fs::error_from_errno(errno);
      out = FileBytes{};
      return false;
    }
    if (n == 0) return true;
    out.size += size_t(n);
  }
}

std::string write_failure(const std::string& given, const fs::Error& err) {
  if (permission_denied(err.errnum)) return with_path("Error: Permission denied: ", given);
  return slot_error(Slot::Write, err.text);
}

ReadResult do_read(const std::string& given) {
  FileBytes bytes;
  fs::Error err;
  if (read_bytes(fs::expand_home(given), bytes, err)) return bytes;
  if (err.errnum == ENOENT) return with_path("Error: File not found: ", given);
  if (permission_denied(err.errnum)) return with_path("Error: Permission denied: ", given);
  return slot_error(Slot::Read, err.text);
}

std::string do_write(const std::string& given, const std::string& content, Slot& slot) {
  slot = Slot::CreateDirs;
  const std::string path = fs::expand_home(given);
  fs::Error err;
  if (std::string parent = fs::parent_dir(path); !parent.empty()) {
    if (!fs::create_dir_all(parent, err)) return slot_error(Slot::CreateDirs, err.text);
  }
  slot = Slot::Write;
  if (!write_in_place(path, content, err)) return write_failure(given, err);
  return "Successfully wrote " + std::to_string(content.size()) + " bytes to " + given;
}

std::string do_edit(const std::string& given, const std::string& old_text,
                    const std::string& new_text, Slot& slot) {
  const std::string path = fs::expand_home(given);
  FileBytes bytes;
  fs::Error err;
  if (!read_bytes(path, bytes, err)) {
    if (err.errnum == ENOENT) return with_path("Error: File not found: ", given);
    return slot_error(Slot::Read, err.text);
  }
  if (!text::is_valid_utf8(bytes.view())) return slot_error(Slot::Read, fs::kInvalidUtf8);
  std::string contents(bytes.view());
  bytes = FileBytes{};
  const size_t at = contents.find(old_text);
  if (at == std::string::npos) {
    return "Error: old_text not found in file. Make sure it matches exactly.";
  }
  if (size_t count = count_occurrences(contents, old_text); count != 1) {
    return "Warning: old_text appears " + std::to_string(count) +
           " times. Please provide more context to make it unique.";
  }
  contents.replace(at, old_text.size(), new_text);
  slot = Slot::Write;
  if (!write_in_place(path, contents, err)) return write_failure(given, err);
  return "Successfully edited " + given;
}

// Closes the directory stream on scope exit.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string do_list(const std::string& given, Slot& slot) {
  const std::string path = fs::expand_home(given);
  struct stat st {};
  if (fs::contains_nul(path)) return slot_error(Slot::Inspect, fs::kNulInPath);
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return with_path("Error: Directory not found: ", given);
    return slot_error(Slot::Inspect, fs::os_error_text(e));
  }
  if (!S_ISDIR(st.st_mode)) return with_path("Error: Not a directory: ", given);

  slot = Slot::List;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    const int e = errno;
    if (permission_denied(e)) return with_path("Error: Permission denied: ", given);
    return slot_error(Slot::List, fs::os_error_text(e));
  }
  std::vector<DirEntry> entries;
  // A failing readdir ends the listing quietly with what was read so far.
  while (dirent* d = ::readdir(dir.get())) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      // The entry's own type, not following a symbolic link; unknown counts as a file.
      struct stat est {};
      is_dir = ::fstatat(::dirfd(dir.get()), d->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(est.st_mode);
    }
    entries.push_back(DirEntry{text::decode_lossy(name), is_dir});
  }
  if (entries.empty()) return "Directory " + given + " is empty";
  return format_listing(std::move(entries));
}

}  // namespace

std::string invalid_utf8_text() {
  return slot_error(Slot::Read, fs::kInvalidUtf8);
}

size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return text::char_count(haystack) + 1;
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string format_listing(std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string out;
  for (const DirEntry& e : entries) {
    if (!out.empty()) out.push_back('\n');
    out.append(e.is_dir ? "\xF0\x9F\x93\x81 " : "\xF0\x9F\x93\x84 ");  // folder / page
    out.append(e.name);
  }
  return out;
}

asio::awaitable<ReadResult> read_file_bytes(ParamMap params) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  auto op = [given = *path](Slot&) { return do_read(given); };
  co_return co_await on_pool(Slot::Read, std::move(op));
}

asio::awaitable<std::string> read_file(ParamMap params) {
  ReadResult read = co_await read_file_bytes(std::move(params));
  if (auto* text = std::get_if<std::string>(&read)) co_return std::move(*text);
  const FileBytes& bytes = std::get<FileBytes>(read);
  if (!text::is_valid_utf8(bytes.view())) co_return slot_error(Slot::Read, fs::kInvalidUtf8);
  co_return std::string(bytes.view());
}

asio::awaitable<std::string> write_file(ParamMap params) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  const std::string* content = find_param(params, "content");
  if (content == nullptr) co_return missing_param("content");
  auto op = [given = *path, text = std::move(params.at("content"))](Slot& slot) {
    return do_write(given, text, slot);
  };
  co_return co_await on_pool(Slot::CreateDirs, std::move(op));
}

asio::awaitable<std::string> edit_file(ParamMap params) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  if (find_param(params, "old_text") == nullptr) co_return missing_param("old_text");
  if (find_param(params, "new_text") == nullptr) co_return missing_param("new_text");
  auto op = [given = *path, old_text = params.at("old_text"), new_text = params.at("new_text")](
                Slot& slot) { return do_edit(given, old_text, new_text, slot); };
  co_return co_await on_pool(Slot::Read, std::move(op));
}

asio::awaitable<std::string> list_dir(ParamMap params) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  auto op = [given = *path](Slot& slot) { return do_list(given, slot); };
  co_return co_await on_pool(Slot::Inspect, std::move(op));
}

}  // namespace tovik::tools

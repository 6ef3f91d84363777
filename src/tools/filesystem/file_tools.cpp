#include "tools/filesystem/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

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

// A failure whose text is the tool's whole result (see read_file_bytes).
Error failure_text(std::string text) {
  return Error{Error::Kind::OS, 0, std::move(text)};
}

// The result of an operation that failed with `text`, in the operation's result type.
template <class R>
R failed_with(std::string text) {
  if constexpr (std::is_same_v<R, std::string>) {
    return text;
  } else {
    return failure_text(std::move(text));
  }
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
      return failed_with<R>(slot_error(*slot, fs::kBackgroundTaskFailed));
    }
  };
  try {
    co_return co_await rt::run_blocking(std::move(job));
  } catch (const rt::BlockingTaskFailed&) {
  }
  // Only reached when even building the error text failed on the pool thread.
  co_return failed_with<R>(slot_error(*slot, fs::kBackgroundTaskFailed));
}

// Writes the whole text in place (creating the file, 0666 less the umask). The new size is
// reserved before any old byte is overwritten and the old tail is cut only after the text is
// written, so a full disk fails the write with the old contents whole, never cut short.
Result<void> write_in_place(const std::string& path, std::string_view data) {
  if (fs::contains_nul(path)) return fs::error_fixed(fs::kNulInPath);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return fs::error_from_errno(errno);
  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const off_t size = off_t(data.size());
  if (regular && size > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {  // other errors: a file system without it
    return fs::error_from_errno(errno);
  }
  if (Result<void> written = fs::write_all(fd.get(), data); !written) return written;
  if (regular && ::ftruncate(fd.get(), size) != 0) return fs::error_from_errno(errno);
  if (fd.close() != 0 && errno != EINTR) return fs::error_from_errno(errno);
  return {};
}

// Reads the whole file into a malloc'ed buffer sized from fstat: no zero-fill and no bounce
// buffer, so a large file is copied once, as the kernel hands it over.
Result<FileBytes> read_bytes(const std::string& path) {
  if (fs::contains_nul(path)) return fs::error_fixed(fs::kNulInPath);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fs::error_from_errno(errno);
  FileBytes out;
  auto grow = [&out](size_t needed, size_t) {
    char* bigger = static_cast<char*>(std::realloc(out.data.get(), needed));
    if (bigger == nullptr) throw std::bad_alloc();
    (void)out.data.release();  // moved into `bigger` by realloc
    out.data.reset(bigger);
    return bigger;
  };
  Result<size_t> size = fs::read_to_end(file.get(), fs::regular_size(file.get()), grow);
  if (!size) return std::move(size).error();
  out.size = *size;
  return out;
}

std::string write_failure(const std::string& given, const Error& err) {
  if (permission_denied(err.errnum)) return with_path("Error: Permission denied: ", given);
  return slot_error(Slot::Write, err.text);
}

Result<FileBytes> do_read(const std::string& given, const std::optional<std::string>& home) {
  Result<FileBytes> bytes = read_bytes(fs::expand_home(given, home));
  if (bytes) return bytes;
  const Error& err = bytes.error();
  if (err.errnum == ENOENT) return failure_text(with_path("Error: File not found: ", given));
  if (permission_denied(err.errnum)) {
    return failure_text(with_path("Error: Permission denied: ", given));
  }
  return failure_text(slot_error(Slot::Read, err.text));
}

std::string do_write(const std::string& given, const std::string& content,
                     const std::optional<std::string>& home, Slot& slot) {
  slot = Slot::CreateDirs;
  const std::string path = fs::expand_home(given, home);
  if (std::string parent = fs::parent_dir(path); !parent.empty()) {
    Result<void> made = fs::create_dir_all(parent);
    if (!made) return slot_error(Slot::CreateDirs, made.error().text);
  }
  slot = Slot::Write;
  Result<void> written = write_in_place(path, content);
  if (!written) return write_failure(given, written.error());
  return "Successfully wrote " + std::to_string(content.size()) + " bytes to " + given;
}

std::string do_edit(const std::string& given, const std::string& old_text,
                    const std::string& new_text, const std::optional<std::string>& home,
                    Slot& slot) {
  const std::string path = fs::expand_home(given, home);
  Result<FileBytes> bytes = read_bytes(path);
  if (!bytes) {
    if (bytes.error().errnum == ENOENT) return with_path("Error: File not found: ", given);
    return slot_error(Slot::Read, bytes.error().text);
  }
  if (!text::is_valid_utf8(bytes->view())) return slot_error(Slot::Read, fs::kInvalidUtf8);
  std::string contents(bytes->view());
  *bytes = FileBytes{};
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
  Result<void> written = write_in_place(path, contents);
  if (!written) return write_failure(given, written.error());
  return "Successfully edited " + given;
}

std::string do_list(const std::string& given, const std::optional<std::string>& home, Slot& slot) {
  const std::string path = fs::expand_home(given, home);
  struct stat st {};
  if (fs::contains_nul(path)) return slot_error(Slot::Inspect, fs::kNulInPath);
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return with_path("Error: Directory not found: ", given);
    return slot_error(Slot::Inspect, fs::os_error_text(e));
  }
  if (!S_ISDIR(st.st_mode)) return with_path("Error: Not a directory: ", given);

  slot = Slot::List;
  Result<fs::DirReader> dir = fs::DirReader::open(path);
  if (!dir) {
    if (permission_denied(dir.error().errnum)) {
      return with_path("Error: Permission denied: ", given);
    }
    return slot_error(Slot::List, dir.error().text);
  }
  std::vector<DirEntry> entries;
  // A failing read ends the listing quietly with what was read so far.
  while (const auto entry = dir->next()) {
    bool is_dir = entry->type == DT_DIR;
    if (entry->type == DT_UNKNOWN) {
      // The entry's own type, not following a symbolic link; unknown counts as a file.
      const std::string name(entry->name);
      struct stat est {};
      is_dir = ::fstatat(dir->fd(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(est.st_mode);
    }
    entries.push_back(DirEntry{text::decode_lossy(entry->name), is_dir});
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

asio::awaitable<Result<FileBytes>> read_file_bytes(ParamMap params,
                                                   std::optional<std::string> home) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return failure_text(missing_param("path"));
  auto op = [given = *path, home = std::move(home)](Slot&) { return do_read(given, home); };
  co_return co_await on_pool(Slot::Read, std::move(op));
}

asio::awaitable<std::string> read_file(ParamMap params, std::optional<std::string> home) {
  Result<FileBytes> read = co_await read_file_bytes(std::move(params), std::move(home));
  if (!read) co_return std::move(read).error().text;
  if (!text::is_valid_utf8(read->view())) co_return slot_error(Slot::Read, fs::kInvalidUtf8);
  co_return std::string(read->view());
}

asio::awaitable<std::string> write_file(ParamMap params, std::optional<std::string> home) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  const std::string* content = find_param(params, "content");
  if (content == nullptr) co_return missing_param("content");
  auto op = [given = *path, text = std::move(params.at("content")),
             home = std::move(home)](Slot& slot) { return do_write(given, text, home, slot); };
  co_return co_await on_pool(Slot::CreateDirs, std::move(op));
}

asio::awaitable<std::string> edit_file(ParamMap params, std::optional<std::string> home) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  if (find_param(params, "old_text") == nullptr) co_return missing_param("old_text");
  if (find_param(params, "new_text") == nullptr) co_return missing_param("new_text");
  auto op = [given = *path, old_text = params.at("old_text"), new_text = params.at("new_text"),
             home = std::move(home)](Slot& slot) {
    return do_edit(given, old_text, new_text, home, slot);
  };
  co_return co_await on_pool(Slot::Read, std::move(op));
}

asio::awaitable<std::string> list_dir(ParamMap params, std::optional<std::string> home) {
  const std::string* path = find_param(params, "path");
  if (path == nullptr) co_return missing_param("path");
  auto op = [given = *path, home = std::move(home)](Slot& slot) {
    return do_list(given, home, slot);
  };
  co_return co_await on_pool(Slot::Inspect, std::move(op));
}

}  // namespace tovik::tools

// File-system helpers: error texts, home directory expansion, whole-file reads and atomic
// whole-file replacement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::fs {

// The C library's description of `errnum` followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

struct Error {
  int errnum = 0;    // 0 for failures without an OS error number
  std::string text;  // full error text: os_error_text(errnum) or a fixed text
};

// An error from an errno value, with its os_error_text.
Error error_from_errno(int errnum);
// An error with a fixed text and no error number.
Error error_fixed(const char* text);

// $HOME if set and non-empty, else the user database's home directory if non-empty, else none.
std::optional<std::string> home_dir();

// A path longer than one character beginning with "~/" becomes home joined with the rest
// (an absolute rest replaces home). Anything else, or no known home, is returned unchanged.
std::string expand_home(std::string_view path);

bool contains_nul(std::string_view path);

// Joins two path texts: `b` absolute replaces `a`; otherwise a '/' is inserted unless `a` is
// empty or already ends with one.
std::string join(std::string_view a, std::string_view b);
// Directory part of a path text ("" when there is none; "/" for entries of the root).
std::string parent_dir(std::string_view path);

// Whole-file read. Fails with the errno text, kInvalidUtf8 (when require_utf8 and the
// contents are not UTF-8; `out` is left empty) or kNulInPath.
bool read_file(const std::string& path, std::string& out, Error& err, bool require_utf8 = true);

// Atomic replacement: writes a temporary "<target>.tmp-<random>" in the same directory,
// fsyncs it, keeps the old file's mode (a new file gets 0666 less the umask) and renames it
// over the target. On failure the temp file is removed and the target is left untouched.
// When the target is a symlink, the file it points to is replaced and the link kept.
// The directory must exist (a missing one fails at the Create stage with ENOENT).
enum class WriteStage { Create, Write, Rename };
bool write_file_atomic(const std::string& path, std::string_view data, Error& err,
                       WriteStage* failed_stage = nullptr);

// Creates the directory and its missing parents with mode 0777 less the umask;
// succeeds when it already exists as a directory.
bool create_dir_all(const std::string& path, Error& err);

// stat-based checks (following symlinks); false on any error.
bool exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_file(const std::string& path);

}  // namespace tovik::fs

// Reading a whole file that must be a regular file.
//
// Skill files, bootstrap files, attached images, memory notes, the memory index, session
// files and the scheduler's store are named by whatever sits in a directory: a FIFO or a
// device under such a name would block an open() or read() forever (or never end). The file
// is opened non-blocking and checked on its descriptor, so anything but a regular file counts
// as unreadable and the caller is never stalled.
#pragma once

#include <string>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tovik::fs {

// The failure text of something that exists but is not a regular file (directories fail
// with their own OS error, as a read of one does).
inline constexpr const char* kNotRegularFile = "not a regular file";

struct RegularFile {
  UniqueFd fd;      // open for reading
  size_t size = 0;  // as fstat saw it when it was opened
};

// Opens the regular file at `path` (symbolic links followed) for reading. Fails with
// kNulInPath, the errno text of open or fstat, the EISDIR text for a directory, or
// kNotRegularFile for a FIFO, socket or device.
Result<RegularFile> open_regular_file(const std::string& path);

// The whole contents, with open_regular_file's failures, read_all's, or kInvalidUtf8 (with
// `require_utf8`, when the contents are not UTF-8).
Result<std::string> read_regular_file(const std::string& path, bool require_utf8);

}  // namespace tovik::fs

// Reading a whole file that must be a regular file.
//
// Skill files, bootstrap files, attached images, memory notes, the memory index, session
// files and the scheduler's store are named by whatever sits in a directory: a FIFO or a
// device under such a name would block an open() or read() forever (or never end). The file
// is opened non-blocking and checked on its descriptor, so anything but a regular file counts
// as unreadable and the caller is never stalled.
#pragma once

#include <optional>
#include <string>

#include "common/fs.hpp"

namespace tovik::fs {

// The failure text of something that exists but is not a regular file (directories fail
// with their own OS error, as a read of one does).
inline constexpr const char* kNotRegularFile = "not a regular file";

// Whole-file read of a regular file (symbolic links followed), with read_file's failure
// texts, kNotRegularFile for a FIFO, socket or device, or the EISDIR text for a directory.
bool read_regular_file(const std::string& path, std::string& out, Error& err, bool require_utf8);

// The bytes of the regular file at `path`, or none when it is missing, not a regular file,
// cannot be read, or (with `require_utf8`) is not UTF-8.
std::optional<std::string> read_regular_file(const std::string& path, bool require_utf8);

// The same, telling a path that does not exist (stat fails) from one that exists but cannot
// be read: `exists` is set either way.
std::optional<std::string> read_regular_file(const std::string& path, bool require_utf8,
                                             bool& exists);

}  // namespace tovik::fs

// The four file tools: read, write, edit and list. Every outcome is the returned text, so the
// language model can read it; nothing here throws for a file-system failure. The blocking
// calls run on the runtime's blocking pool, never on a worker thread or the event loop.
//
// Files are written in place (truncate and rewrite), as a user's editor would: these are the
// user's files, and replacing them by rename would change their identity (hard links, owner).
//
// `home` is $HOME as the caller read it at the call (fs::home_variable(), with the interpreter
// lock held): a path beginning with "~/" expands against it. The pool threads never read the
// environment, which Python may be changing meanwhile.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tools/base/tool.hpp"

namespace tovik::tools {

asio::awaitable<std::string> read_file(ParamMap params, std::optional<std::string> home);

// A whole file's bytes, not yet checked as UTF-8.
struct FileBytes {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
// read_file up to, not including, the UTF-8 check: the file's bytes, or an error whose text
// is the result text of the failure. For the Python layer, whose decoding of the bytes checks
// them in the same pass (a separate check would read a large file's contents once more).
asio::awaitable<Result<FileBytes>> read_file_bytes(ParamMap params,
                                                   std::optional<std::string> home);
// The read_file result text when the contents are not UTF-8.
std::string invalid_utf8_text();
asio::awaitable<std::string> write_file(ParamMap params, std::optional<std::string> home);
asio::awaitable<std::string> edit_file(ParamMap params, std::optional<std::string> home);
asio::awaitable<std::string> list_dir(ParamMap params, std::optional<std::string> home);

// Building blocks, exposed for unit tests.
// Non-overlapping occurrences of `needle` in `haystack`; an empty needle occurs at every
// character boundary (character count plus one).
size_t count_occurrences(std::string_view haystack, std::string_view needle);
// The listing lines for entries (name, is_directory), sorted by name.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
std::string format_listing(std::vector<DirEntry> entries);

}  // namespace tovik::tools

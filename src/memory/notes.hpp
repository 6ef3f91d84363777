// The workspace memory's notes: one markdown file per local day (memory/YYYY-MM-DD.md) and one
// long-term file (memory/MEMORY.md). Plain C++, usable without the interpreter (the context
// builder calls `get_memory_context()` directly).
//
// Thread rules: a MemoryNotes holds only its paths, fixed at construction; every call reads
// the files afresh and may run on any thread. Writers replace files atomically; appends to a
// daily note are serialised across threads and processes by an advisory lock on the memory
// directory (see notes.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tovik::memory {

// "<what>: <detail>" as an error of the given kind (the caller raises it with this text).
inline Error memory_error(Error::Kind kind, std::string_view what, std::string_view detail,
                          int errnum = 0) {
  std::string text(what);
  text += ": ";
  text += detail;
  return Error{kind, errnum, std::move(text)};
}

class MemoryNotes {
 public:
  // Creates `<workspace>/memory` and its missing parents. Error (OS):
  // "Failed to create memory directory: <error text>".
  static Result<MemoryNotes> open(std::string workspace);

  // Paths as file-system bytes (not necessarily UTF-8): the workspace as given,
  // workspace/memory, memory/MEMORY.md and memory/.index.json.
  const std::string& workspace() const { return workspace_; }
  const std::string& memory_dir() const { return memory_dir_; }
  const std::string& memory_file() const { return memory_file_; }
  const std::string& index_file() const { return index_file_; }

  // memory_dir/<local date today>.md
  std::string today_file() const;
  // Today's note; "" when missing or not UTF-8.
  std::string read_today() const;
  // Creates today's note as "# DATE\n\n<content>" or adds "\n<content>" to it. Errors (OS):
  // "Failed to read today's file: ..." / "Failed to write today's file: ...".
  Result<> append_today(std::string_view content) const;

  // MEMORY.md; "" when missing or unreadable.
  std::string read_long_term() const;
  // Replaces MEMORY.md. Error (OS): "Failed to write long-term memory: ...".
  Result<> write_long_term(std::string_view content) const;

  // The notes of the last `days` local days that exist, today's first, joined with
  // "\n\n---\n\n"; "" for days <= 0.
  std::string get_recent_memories(int64_t days) const;
  // Paths of the files named like YYYY-MM-DD.md, newest (greatest name) first.
  std::vector<std::string> list_memory_files() const;
  // "## Long-term Memory\n<MEMORY.md>" and "## Today's Notes\n<today>", the non-empty ones,
  // joined with "\n\n".
  std::string get_memory_context() const;

 private:
  explicit MemoryNotes(std::string workspace);
  std::string day_file(std::string_view date) const;

  std::string workspace_;
  std::string memory_dir_;
  std::string memory_file_;
  std::string index_file_;
};

}  // namespace tovik::memory

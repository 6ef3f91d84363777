// Reading a whole session file through the lenient line reader.
#pragma once

#include <string>

#include "session/session.hpp"

namespace tovik::session {

enum class ReadStatus { Ok, Missing, Failed };

struct FileLoad {
  ReadStatus read = ReadStatus::Missing;
  bool is_regular = false;  // the path names an ordinary file (also when it failed to read)
  Loaded loaded;            // meaningful when `read` is Ok
};

// Large files are read in `parts` byte ranges on as many threads, each part's lines parsed on
// its own; 0 chooses from the file size and the processor count. The result does not depend
// on the number of parts.
FileLoad read_session_file(const std::string& path, unsigned parts = 0);

}  // namespace tovik::session

// The session line reader: any file text loads as a session, a lossy one or a malformed one,
// the first line reads as a header or not, and reading the text from a file in several
// parts gives the same result as reading it in one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "session/file_reader.hpp"
#include "session/session.hpp"

namespace {

namespace session = tovik::session;

std::string scratch_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr ? dir : "/tmp";
  path += "/fuzz_session_lines." + std::to_string(::getpid()) + ".jsonl";
  return path;
}

bool same(const session::Loaded& a, const session::Loaded& b) {
  if (a.status != b.status || a.messages.size() != b.messages.size() || a.metadata != b.metadata ||
      a.saw_metadata != b.saw_metadata || a.has_created_at != b.has_created_at ||
      a.created_at != b.created_at) {
    return false;
  }
  for (size_t i = 0; i < a.messages.size(); ++i) {
    const auto& x = *a.messages[i];
    const auto& y = *b.messages[i];
    if (x.role != y.role || x.content != y.content || x.timestamp != y.timestamp ||
        x.extra != y.extra) {
      return false;
    }
  }
  return true;
}

// What the session store makes of a file's load: message lines kept as text are decoded on
// first use, and come before any message decoded while reading.
session::Loaded decoded(session::FileLoad file) {
  session::Loaded l = std::move(file.loaded);
  if (!l.pending.empty() && l.status != session::LoadStatus::Malformed) {
    const session::LazyMessages lazy(std::move(l.pending), std::move(l.buffers));
    std::vector<session::MessagePtr> all = lazy.get();
    all.insert(all.end(), l.messages.begin(), l.messages.end());
    l.messages = std::move(all);
  }
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader may look past a line's end by kParsePadding bytes: give it that room, as the
  // file reader does.
  std::string buffer(reinterpret_cast<const char*>(data), size);
  buffer.append(session::kParsePadding, '\0');
  const std::string_view text(buffer.data(), size);
  const session::Loaded whole = session::parse_session_text(text);
  if (whole.status == session::LoadStatus::Malformed) FUZZ_CHECK(whole.messages.empty());

  // A session that was read whole saves as text that reads back to the same messages and
  // metadata.
  if (whole.status == session::LoadStatus::Loaded) {
    session::SessionData data;
    data.key = "fuzz";
    data.messages = whole.messages;
    data.metadata = whole.metadata;
    data.created_at = whole.created_at;
    std::string saved = session::serialize(data);
    const size_t saved_size = saved.size();
    saved.append(session::kParsePadding, '\0');
    const session::Loaded again = session::parse_session_text({saved.data(), saved_size});
    FUZZ_CHECK(again.status == session::LoadStatus::Loaded);
    session::Loaded expected = whole;
    expected.saw_metadata = again.saw_metadata;  // the saved file always has its record
    expected.has_created_at = again.has_created_at;
    expected.created_at = again.created_at;
    FUZZ_CHECK(same(again, expected));
  }

  session::ListedHeader header;
  (void)session::parse_header_line(text.substr(0, text.find('\n')), header);

  static const std::string path = scratch_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
  const session::FileLoad one = session::read_session_file(path, 1);
  const session::FileLoad several = session::read_session_file(path, 3);
  FUZZ_CHECK(one.read == session::ReadStatus::Ok && several.read == session::ReadStatus::Ok);
  FUZZ_CHECK(same(decoded(one), whole));
  FUZZ_CHECK(same(decoded(several), whole));
  return 0;
}

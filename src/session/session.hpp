// Conversation session records and their JSON Lines file format.
//
// A session file holds one compact JSON object per line: first the metadata record
// {"_type":"metadata","created_at":..,"updated_at":..,"metadata":{..}}, then one record per
// message {"role":..,"content":..,"timestamp":.., <extra fields>}.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tovik::session {

// Extra fields of a message in the order they were attached; keys are unique and never
// "role", "content" or "timestamp".
using Extras = std::vector<std::pair<std::string, json::Value>>;

struct Message {
  std::string role;
  std::string content;
  std::string timestamp;
  Extras extra;
};

// Messages never change once made (a session only appends to or empties its list), so copies
// of a session share them: copying a session copies pointers, yet behaves as a deep copy.
using MessagePtr = std::shared_ptr<const Message>;

// A message line of a loaded file, already checked to be a valid record and kept as text until
// the messages are first asked for; or a message decoded already (`ready`).
struct PendingLine {
  std::string_view text;  // inside one of the owning LazyMessages' buffers
  MessagePtr ready;
};

// The messages of a loaded file, decoded from their lines on first use. Loading only checks
// each line (as strictly as decoding would), so a session that is loaded and never read, or
// only partly read, skips building every message. Shared between copies of a session;
// decoding happens once, under `once_`, whichever thread asks first.
class LazyMessages {
 public:
  LazyMessages(std::vector<PendingLine> lines, std::vector<std::shared_ptr<char[]>> buffers)
      : lines_(std::move(lines)), buffers_(std::move(buffers)) {}
  const std::vector<MessagePtr>& get() const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<PendingLine> lines_;
  mutable std::vector<std::shared_ptr<char[]>> buffers_;
  mutable std::vector<MessagePtr> decoded_;
};

struct SessionData {
  std::string key;
  // The session's messages are those of `from_file` (when set) followed by `messages`; the
  // members below keep `messages` empty while `from_file` is set.
  std::shared_ptr<const LazyMessages> from_file;
  std::vector<MessagePtr> messages;
  std::string created_at;
  std::string updated_at;
  json::Object metadata;
};

// Every message of the session, in order.
const std::vector<MessagePtr>& messages_of(const SessionData& s);
// Decodes the messages still kept as file lines into `messages`, before the list changes.
void decode_messages(SessionData& s);

// Current UTC time as "%Y-%m-%dT%H:%M:%S%.6f", the one timestamp format of sessions.
std::string now_timestamp();

// File name stem for a key: ':' and the characters < > " / \ | ? * become '_', then the
// surrounding Unicode white space is trimmed. Different keys can share a stem ("a:b", "a_b").
std::string safe_key(std::string_view key);

// The whole file text for a session: metadata record and one line per message.
std::string serialize(const SessionData& session);

enum class LoadStatus {
  Loaded,     // every line was read
  Lossy,      // read, but lines that were not valid UTF-8 were skipped
  Malformed,  // a line was not JSON or not a valid record: nothing was kept
};

struct Loaded {
  LoadStatus status = LoadStatus::Loaded;
  std::vector<MessagePtr> messages;  // when lines are decoded as they are read
  // When lines are kept (LineReader::keep_lines): every message, in order, and the buffers
  // their text lies in.
  std::vector<PendingLine> pending;
  std::vector<std::shared_ptr<char[]>> buffers;
  json::Object metadata;
  bool saw_metadata = false;    // at least one metadata record was read
  bool has_created_at = false;  // created_at of the last metadata record, when a string
  std::string created_at;
};

// The JSON parser may read this many bytes past the end of a line (their contents do not
// matter): lines handed to the reader must lie in a buffer that extends that far.
inline constexpr size_t kParsePadding = 64;

// Reads a session file's lines leniently: blank lines and lines that are not UTF-8 are
// skipped; a line that is not JSON, or a message record without string role, content and
// timestamp, makes the whole file count as malformed.
class LineReader {
 public:
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Message lines are then checked only, and kept as text for LazyMessages; the caller keeps
  // the lines' buffer alive (and adds it to the result's `buffers`).
  void keep_lines() { keep_lines_ = true; }
  // One line without its line break. False once the file counts as malformed.
  bool feed(std::string_view line);
  Loaded finish();

 private:
  struct Parser;  // keeps the JSON parser's header out of this one
  std::unique_ptr<Parser> parser_;
  Loaded acc_;
  bool keep_lines_ = false;
};

// A whole file text, split at "\n" (followed by kParsePadding readable bytes).
Loaded parse_session_text(std::string_view text);

// Appends what a later part of the same file held: its messages follow, its metadata members
// overwrite, its last metadata record decides created_at.
void append_part(Loaded& whole, Loaded&& part);

// What `list_sessions` reports for one file, taken from its first line.
struct ListedHeader {
  std::string created_at;
  std::string updated_at;
};
// False when the line is not JSON or not a metadata record.
bool parse_header_line(std::string_view line, ListedHeader& out);

}  // namespace tovik::session

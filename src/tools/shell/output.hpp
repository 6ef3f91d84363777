// Collecting a command's output with bounded memory, and combining stdout, stderr and the
// exit status into the one result text of the shell tool.
//
// The result shows at most kMaxOutputChars characters (Unicode scalar values after lossy
// UTF-8 decoding) and counts the rest. A character takes at most four bytes, so keeping the
// first kKeepBytes bytes of a stream is enough to produce the shown text exactly; for the
// rest only counts are kept, however much the command writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::tools {

inline constexpr size_t kMaxOutputChars = 10000;
inline constexpr size_t kKeepBytes = 4 * kMaxOutputChars + 4;

class StreamCollector {
 public:
  // Appends the next bytes of the stream (any split, also inside a UTF-8 sequence).
  void feed(std::string_view chunk);
  // End of the stream, or of reading it: settles an unfinished sequence at the end.
  void finish();

  uint64_t bytes() const { return bytes_; }
  // Characters of the lossy decoding (each invalid sequence counts as one U+FFFD).
  uint64_t chars() const { return chars_; }
  // Whether the decoded text holds a character outside Unicode White_Space.
  bool has_non_white() const { return non_white_; }
  // The first bytes of the stream (all of it when bytes() <= kKeepBytes).
  std::string_view kept() const { return kept_; }

 private:
  void scan(const unsigned char* p, size_t n, size_t& consumed);
  std::string kept_;
  uint64_t bytes_ = 0;
  uint64_t chars_ = 0;
  bool non_white_ = false;
  unsigned char pending_[4] = {};  // a valid but unfinished sequence at the end of a chunk
  size_t pending_len_ = 0;
};

// The result text: stdout (if any), "STDERR:\n" + stderr (if it holds more than white
// space), "\nExit code: N" (if `exit_code` is set), joined with "\n"; "(no output)" when
// nothing; cut to kMaxOutputChars characters with "... (truncated, N more chars)".
std::string combine_output(const StreamCollector& out, const StreamCollector& err,
                           std::optional<int> exit_code);

}  // namespace tovik::tools

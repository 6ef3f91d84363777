#include "tools/shell/output.hpp"

#include <cstring>
#include <vector>

#include "common/text.hpp"

namespace tovik::tools {
namespace {

using Step = text::Utf8Step;

// Length of the run of ASCII bytes at the start of p[0..n), a word at a time.
size_t ascii_run(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// The first `n` characters of valid UTF-8 (all of it when shorter).
std::string_view first_chars(std::string_view s, uint64_t n) {
  size_t i = 0;
  for (uint64_t c = 0; c < n && i < s.size(); ++c) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

void StreamCollector::scan(const unsigned char* p, size_t n, size_t& consumed) {
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const size_t run = ascii_run(p + i, n - i);
      if (!non_white_) {
        for (size_t k = i; k < i + run; ++k) {
          if (!text::is_white_space(p[k])) {
            non_white_ = true;
            break;
          }
        }
      }
      chars_ += run;
      i += run;
      continue;
    }
    char32_t cp;
    size_t len;
    const Step step = text::decode_utf8(p + i, n - i, cp, len);
    if (step == Step::Incomplete) break;
    ++chars_;
    if (step == Step::Invalid || !text::is_white_space(cp)) non_white_ = true;
    i += len;
  }
  consumed = i;
}

void StreamCollector::feed(std::string_view chunk) {
  bytes_ += chunk.size();
  if (kept_.size() < kKeepBytes) {
    kept_.append(chunk.substr(0, kKeepBytes - kept_.size()));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  size_t n = chunk.size();
  if (pending_len_ > 0) {
    // Finish the sequences that begin in the carried bytes, with a few bytes of this chunk.
    unsigned char tmp[8];
    std::memcpy(tmp, pending_, pending_len_);
    const size_t take = n < 4 ? n : 4;
    std::memcpy(tmp + pending_len_, p, take);
    const size_t carried = pending_len_;
    size_t pos = 0;
    while (pos < carried) {
      char32_t cp;
      size_t len;
      const Step step = text::decode_utf8(tmp + pos, carried + take - pos, cp, len);
      if (step == Step::Incomplete) {  // the chunk was too short to settle it
        pending_len_ = carried + take - pos;
        std::memmove(pending_, tmp + pos, pending_len_);
        return;
      }
      ++chars_;
      if (step == Step::Invalid || !text::is_white_space(cp)) non_white_ = true;
      pos += len;
    }
    pending_len_ = 0;
    p += pos - carried;
    n -= pos - carried;
  }
  size_t consumed = 0;
  scan(p, n, consumed);
  pending_len_ = n - consumed;  // fewer than four bytes of an unfinished sequence
  std::memcpy(pending_, p + consumed, pending_len_);
}

void StreamCollector::finish() {
  if (pending_len_ == 0) return;
  // A valid but unfinished prefix is one maximal subpart: one U+FFFD.
  ++chars_;
  non_white_ = true;
  pending_len_ = 0;
}

std::string combine_output(const StreamCollector& out, const StreamCollector& err,
                           std::optional<int> exit_code) {
  struct Part {
    std::string text;  // complete, or at least its first kMaxOutputChars characters
    uint64_t chars;
  };
  std::vector<Part> parts;
  auto stream_text = [](const StreamCollector& s) {
    std::string decoded = text::decode_lossy(s.kept());
    if (s.bytes() > s.kept().size()) {
      // Cut short: only the first characters are certain (a sequence may be split).
      decoded.resize(first_chars(decoded, kMaxOutputChars).size());
    }
    return decoded;
  };
  if (out.bytes() > 0) parts.push_back({stream_text(out), out.chars()});
  if (err.bytes() > 0 && err.has_non_white()) {
    parts.push_back({"STDERR:\n" + stream_text(err), 8 + err.chars()});
  }
  if (exit_code) {
    std::string line = "\nExit code: " + std::to_string(*exit_code);
    const uint64_t n = line.size();
    parts.push_back({std::move(line), n});
  }
  if (parts.empty()) return "(no output)";

  uint64_t total = parts.size() - 1;  // the joining line breaks
  for (const Part& p : parts) total += p.chars;
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(parts[i].text);
    // Past the limit the later parts cannot show.
    if (total > kMaxOutputChars && joined.size() >= 4 * kMaxOutputChars) break;
  }
  if (total <= kMaxOutputChars) return joined;
  std::string result(first_chars(joined, kMaxOutputChars));
  result += "... (truncated, " + std::to_string(total - kMaxOutputChars) + " more chars)";
  return result;
}

}  // namespace tovik::tools

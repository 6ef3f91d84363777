#include "heartbeat/heartbeat.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "cron/service_log.hpp"

namespace tovik::heartbeat {

std::string heartbeat_file(std::string_view workspace) {
  return fs::join(workspace, kHeartbeatFileName);
}

std::optional<std::string> read_heartbeat_file(std::string_view workspace) {
  return fs::read_file(heartbeat_file(workspace)).value_or_none();
}

namespace {
bool ignorable(std::string_view line) {
  line = text::trim(line);
  return line.empty() || line.starts_with("#") || line.starts_with("<!--") || line == "- [ ]" ||
         line == "* [ ]" || line == "- [x]" || line == "* [x]";
}
}  // namespace

bool is_heartbeat_empty(const std::optional<std::string>& text) {
  if (!text) return true;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // A carriage return before the line feed is white space and goes with the trimming.
    if (!ignorable(rest.substr(0, end))) return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

bool is_heartbeat_ok(std::string_view reply) {
  // Only ASCII letters matter here: no other character's upper-case form (full mapping)
  // yields a run of the letters of HEARTBEATOK (the dotless i and the long s, the only
  // non-ASCII characters mapping to ASCII letters, give I and S), so ASCII upper-casing
  // answers exactly as the full mapping would.
  static constexpr std::string_view kNeedle = "HEARTBEATOK";
  std::string folded;
  folded.reserve(reply.size());
  for (char c : reply) {
    if (c == '_') continue;
    folded.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  return folded.find(kNeedle) != std::string::npos;
}

void log_line(std::string_view message) {
  cron::write_log_line("[heartbeat] ", message);
}

}  // namespace tovik::heartbeat

// The heartbeat's plain logic: the task file, its emptiness rules, the prompt, the test of
// the agent's reply and the log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::heartbeat {

inline constexpr uint64_t kDefaultIntervalS = 1800;
inline constexpr const char* kHeartbeatFileName = "HEARTBEAT.md";
inline constexpr std::string_view kHeartbeatPrompt =
    "Read HEARTBEAT.md in your workspace (if it exists).\n"
    "Follow any instructions or tasks listed there.\n"
    "If nothing needs attention, reply with just: HEARTBEAT_OK";

std::string heartbeat_file(std::string_view workspace);

// The whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_heartbeat_file(std::string_view workspace);

// True when no line holds a task: every line, trimmed of white space, is empty, a heading
// ("#..."), an opening HTML comment ("<!--...") or a bare checkbox ("- [ ]", "* [ ]",
// "- [x]", "* [x]").
bool is_heartbeat_empty(const std::optional<std::string>& text);

// Whether the reply says nothing needed attention: upper-cased and without underscores it
// contains "HEARTBEATOK".
bool is_heartbeat_ok(std::string_view reply);

// Writes one "[heartbeat] ..." line to standard error.
void log_line(std::string_view message);

}  // namespace tovik::heartbeat

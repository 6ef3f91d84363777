// The log lines of the scheduler and the heartbeat: one line on standard error per event.
#pragma once

#include <string_view>

namespace tovik::cron {

// Writes prefix + message + "\n" to file descriptor 2 in one write, so lines from different
// threads never interleave. Errors are ignored: logging never fails an operation.
void write_log_line(std::string_view prefix, std::string_view message);

// "[cron] " lines.
inline void log_line(std::string_view message) {
  write_log_line("[cron] ", message);
}

}  // namespace tovik::cron

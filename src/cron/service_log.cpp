#include "cron/service_log.hpp"

#include <unistd.h>

#include <string>

#include "common/fs.hpp"

namespace tovik::cron {

void write_log_line(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  (void)fs::write_all(STDERR_FILENO, line);  // a log line that cannot be written is dropped
}

}  // namespace tovik::cron

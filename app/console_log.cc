#include "app/console_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/calendar.h"

namespace tov {

std::string logPrefix(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = localCalendar(secs);
  char buf[80];  // wide enough for any int in each field, so nothing can be cut
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line += message;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere left to report to
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tov

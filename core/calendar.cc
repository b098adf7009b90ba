/*
 * Converts between seconds since the epoch and calendar fields, and builds the HTTP date and its
 * strict parse on the UTC pair.
 */
#include "core/calendar.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace tov {

// The reentrant conversions carry other names on Windows.
std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  return tm;
}

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

std::time_t fromUtcCalendar(std::tm tm) {
#ifdef _WIN32
  return ::_mkgmtime(&tm);
#else
  return ::timegm(&tm);
#endif
}

std::string httpDate(std::time_t t) {
  std::tm tm = utcCalendar(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  // Keeps the day and month names English whatever the global locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  // Text left after "GMT" is refused, even a single space.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return fromUtcCalendar(tm);
}

}  // namespace tov
